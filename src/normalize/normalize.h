#pragma once
// Normalization: the declared semantic roots, lexical path canonicalization against them, and
// the conversion of a whole raw observation into a canonical surface. Pure text processing:
// nothing here consults the file system, the environment or any other OS state.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/canonical.h"
#include "model/observation.h"
#include "support/result.h"

namespace vantorquill::normalize {

/// The declared roots as given by the user, unvalidated. `build_root_rules` checks them.
struct NormalizationConfig {
  // Defaulted members let callers name only the roots they declare: {.workspace = "/w"}.
  std::optional<std::string> workspace = {};
  std::optional<std::string> home = {};
  std::vector<std::string> tmp = {};  // in the order given
  std::optional<std::string> run_tmp = {};
  std::map<std::string, std::string> caches = {};  // cache name -> root, bytewise by name
  bool operator==(const NormalizationConfig&) const = default;
};

/// One validated root. `root` is lexically clean and absolute ("/" or no trailing "/");
/// paths under it are rewritten to start with `label` and get `path_class`.
struct RootRule {
  std::string root;
  std::string label;  // "$WORKSPACE", "$HOME", "$TMP", "$RUN_TMP", "$CACHE:{name}"
  std::string name;   // "workspace", "home", "tmp", "run_tmp", "cache:{name}"
  model::PathClass path_class;
  bool operator==(const RootRule&) const = default;
};

/// Every failure of normalization. `display()` is the fixed message that `learn` and `check`
/// print unchanged as their error.
class NormalizeError {
 public:
  enum class Kind {
    UnsupportedRawSchemaVersion,
    IncompleteObservation,
    InvalidSemanticRoot,
    DuplicateSemanticRoot,
    DuplicateEventSequence,
    MissingOpenFlags,
    InvalidFdOperation,
    ExecutionChainLimitExceeded,
    NoRootExecutable,
  };

  static NormalizeError unsupported_raw_schema_version(std::uint32_t version);
  static NormalizeError incomplete_observation();
  static NormalizeError invalid_semantic_root(std::string name, std::string reason);
  static NormalizeError duplicate_semantic_root(std::string root, std::vector<std::string> names);
  static NormalizeError duplicate_event_sequence(std::uint64_t sequence);
  static NormalizeError missing_open_flags();
  static NormalizeError invalid_fd_operation(model::FileOperation operation);
  static NormalizeError execution_chain_limit_exceeded(std::int32_t tid, std::uint32_t limit);
  static NormalizeError no_root_executable();

  Kind kind() const { return kind_; }
  /// InvalidSemanticRoot: the root's name; DuplicateSemanticRoot: the cleaned root; else empty.
  const std::string& subject() const { return subject_; }
  /// InvalidSemanticRoot: the reason; else empty.
  const std::string& reason() const { return reason_; }
  /// DuplicateSemanticRoot: the names of the root's rules in rule order; else empty.
  const std::vector<std::string>& names() const { return names_; }
  /// The schema version, the event sequence or the chain limit of those kinds; else 0.
  std::uint64_t number() const { return number_; }
  /// ExecutionChainLimitExceeded: the task id; else 0.
  std::int32_t tid() const { return tid_; }
  /// InvalidFdOperation: the offending operation; else Open.
  model::FileOperation operation() const { return operation_; }

  /// The message, for example "invalid semantic root workspace: root must be absolute".
  std::string display() const;
  bool operator==(const NormalizeError&) const = default;

 private:
  explicit NormalizeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string subject_;
  std::string reason_;
  std::vector<std::string> names_;
  std::uint64_t number_ = 0;
  std::int32_t tid_ = 0;
  model::FileOperation operation_ = model::FileOperation::Open;
};

/// The longest execution chain a task may have; one more exec of a new program fails.
inline constexpr std::uint32_t EXECUTION_CHAIN_LIMIT = 32;
/// The normalization profile and canonical schema versions written into every surface.
inline constexpr std::uint32_t NORMALIZATION_PROFILE_VERSION = 3;
inline constexpr std::uint32_t CANONICAL_SCHEMA_VERSION = 2;
/// The raw observation schema accepted besides model::OBSERVATION_SCHEMA_DNS; a schema 3 record
/// (a run that recorded DNS) gives a surface of schema model::SURFACE_SCHEMA_DNS.
inline constexpr std::uint32_t RAW_SCHEMA_VERSION = 2;

/// Validates one declared root: it must be absolute and free of ".." pieces. The rule's root is
/// the cleaned path; label, class and name are copied. Fails with InvalidSemanticRoot.
[[nodiscard]] Result<RootRule, NormalizeError> root_rule(std::string_view path,
                                                         std::string_view label,
                                                         model::PathClass path_class,
                                                         std::string_view name);

/// Validates the whole configuration and returns its rules in matching order: longest root
/// first, equal lengths by label, otherwise declaration order (workspace, home, tmp entries,
/// run_tmp, caches by name). Fails on the first invalid root, then on a root assigned to two
/// different names, then on a root inside a credential store under the home root.
[[nodiscard]] Result<std::vector<RootRule>, NormalizeError> build_root_rules(
    const NormalizationConfig& config);

/// The distinct names of `rules`, ascending bytewise: the surface's `semantic_roots`.
[[nodiscard]] std::vector<std::string> semantic_root_names(std::span<const RootRule> rules);

/// Drops empty and "." pieces and joins the rest with "/"; keeps "..". An absolute path gives
/// "/" when nothing remains, a relative one ".". Never fails.
[[nodiscard]] std::string clean_lexical_path(std::string_view path);

/// Cleans `path`, rewrites it behind the label of the first matching rule (rules as returned by
/// `build_root_rules`) and classifies it. Relative paths and paths with ".." are cleaned only
/// and classed Unknown. Never fails.
[[nodiscard]] model::CanonicalPath canonical_path(std::string_view path,
                                                  std::span<const RootRule> rules);

/// The canonical path of a program and its family: the last non-empty piece of the value, or
/// the whole value when there is none.
[[nodiscard]] model::CanonicalExecutable canonical_executable(std::string_view path,
                                                              std::span<const RootRule> rules);

/// `canonical_executable` with rules built from `config`; fails only as `build_root_rules`.
[[nodiscard]] Result<model::CanonicalExecutable, NormalizeError> canonicalize_executable(
    std::string_view path, const NormalizationConfig& config);

/// The root program of an observed run: the path of its first "process_exec" event by sequence
/// number (the earliest listed on a tie), as `canonicalize_executable` gives it. Fails with
/// NoRootExecutable when there is no such event, else as `build_root_rules`.
[[nodiscard]] Result<model::CanonicalExecutable, NormalizeError> root_executable(
    const model::Observation& observation, const NormalizationConfig& config);

/// Converts a complete raw observation of schema 2 into a canonical surface: events replayed in
/// sequence order with per-task actor and execution chain, every effect collected once, in
/// ascending order. Refuses, in this order: another schema version, an incomplete observation,
/// invalid roots, a repeated sequence number, then the first failing event in sequence order.
[[nodiscard]] Result<model::CanonicalSurface, NormalizeError> canonicalize(
    const model::Observation& observation, const NormalizationConfig& config);

}  // namespace vantorquill::normalize
