#pragma once
// The drift diff: whether a baseline lockfile and a fresh candidate run are comparable, and
// which canonical effects were added, removed or changed in place. Two effects are the same
// exactly when they compare equal under the CanonicalEffect order; the diff adds no equality
// of its own.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "baseline/baseline.h"
#include "model/canonical.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "support/result.h"

namespace vantorquill::diff {

/// How the candidate's target command ended, copied from the observation's outcome.
struct TargetOutcome {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool operator==(const TargetOutcome&) const = default;
};

/// The candidate side of a diff, built by `check` from the fresh observation. Mirrors the
/// identity sections of the lockfile payload and adds the run's outcome.
struct CandidateSnapshot {
  baseline::CommandIdentity command;
  baseline::PlatformIdentity platform;
  baseline::ObserverIdentity observer;
  model::CanonicalSurface canonical_surface;
  TargetOutcome target;
};

/// One reason why baseline and candidate are not comparable: the dotted name of the compared
/// item ("platform.os", "observer.capabilities", ...) and both values rendered as text.
struct ComparabilityMismatch {
  std::string field;
  std::string baseline;
  std::string candidate;
  bool operator==(const ComparabilityMismatch&) const = default;
};

/// The kinds of EffectSubject. Field order is the JSON order and the comparison order.
namespace subject {
/// "file_access": one path-based or descriptor access by an actor.
struct FileAccess {
  std::optional<model::CanonicalExecutable> actor;
  model::FileOperation operation;
  std::string path;  // the value of the effect's target path
  auto operator<=>(const FileAccess&) const = default;
};
/// "file_rename": a rename from one source by an actor.
struct FileRename {
  std::optional<model::CanonicalExecutable> actor;
  std::string from_path;
  auto operator<=>(const FileRename&) const = default;
};
/// "network_inet": a connection to one inet or inet6 address by an actor.
struct NetworkInet {
  std::optional<model::CanonicalExecutable> actor;
  std::string address_family;  // "inet" or "inet6"
  std::string ip;
  auto operator<=>(const NetworkInet&) const = default;
};
/// "network_unix": a connection to one Unix socket path (or an unnamed one) by an actor.
struct NetworkUnix {
  std::optional<model::CanonicalExecutable> actor;
  std::optional<std::string> path;  // absent sorts first and is written as null
  auto operator<=>(const NetworkUnix&) const = default;
};
}  // namespace subject

/// The identity under which one removed effect may pair with one added effect. Ordered by
/// kind (FileAccess lowest) and then field by field.
using EffectSubject = std::variant<subject::FileAccess, subject::FileRename, subject::NetworkInet,
                                   subject::NetworkUnix>;

/// A removed effect and an added effect with the same subject.
struct ChangedEffect {
  EffectSubject subject;
  model::CanonicalEffect before;  // the baseline's effect
  model::CanonicalEffect after;   // the candidate's effect
  bool operator==(const ChangedEffect&) const = default;
};

/// The drift between a baseline and a candidate. Owns copies of everything it holds.
struct DiffReport {
  std::uint32_t schema_version = 2;
  std::string baseline_digest;                  // the lockfile's "sha256:" text
  TargetOutcome target;                         // the candidate's outcome
  std::vector<model::CanonicalEffect> added;    // ascending, unpaired candidate-only effects
  std::vector<model::CanonicalEffect> removed;  // ascending, unpaired baseline-only effects
  std::vector<ChangedEffect> changed;           // ascending by subject
  bool operator==(const DiffReport&) const = default;
};

/// Why no diff report could be made. `display()` is the one-line message that `check` shows.
class DiffError {
 public:
  enum class Kind { InvalidBaseline, NotComparable };

  static DiffError invalid_baseline(baseline::BaselineError error) {
    return DiffError(Kind::InvalidBaseline, std::move(error));
  }
  /// `mismatches` is non-empty, in the order in which they were found.
  static DiffError not_comparable(std::vector<ComparabilityMismatch> mismatches) {
    return DiffError(Kind::NotComparable, std::move(mismatches));
  }

  Kind kind() const { return kind_; }
  /// The verification failure; only for Kind::InvalidBaseline.
  const baseline::BaselineError& baseline_error() const {
    return std::get<baseline::BaselineError>(detail_);
  }
  /// The mismatches; empty unless Kind::NotComparable.
  const std::vector<ComparabilityMismatch>& mismatches() const;
  /// "invalid baseline: {message}", or "baseline and candidate are not comparable" followed by
  /// "; {field} baseline={text} candidate={text}" per mismatch.
  [[nodiscard]] std::string display() const;

 private:
  using Detail = std::variant<baseline::BaselineError, std::vector<ComparabilityMismatch>>;
  DiffError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  Detail detail_;
};

/// Verifies the lockfile, then does what `diff_verified` does. Both inputs are only read; the
/// report owns copies.
[[nodiscard]] Result<DiffReport, DiffError> diff(const baseline::BaselineLock& lock,
                                                 const CandidateSnapshot& candidate);

/// For a lock that `parse_and_verify` or `verify_lock` has just accepted: checks comparability
/// of every identity item in a fixed order, then diffs the two effect sets and pairs removed
/// and added effects one to one by subject. Never fails with Kind::InvalidBaseline.
[[nodiscard]] Result<DiffReport, DiffError> diff_verified(const baseline::BaselineLock& lock,
                                                          const CandidateSnapshot& candidate);

/// The pairing subject of an effect; nothing for spawns, execs and "other"-family connections.
[[nodiscard]] std::optional<EffectSubject> effect_subject(const model::CanonicalEffect& effect);

// JSON writers: keys in declaration order, every key present, absent values as null.
void write_json(model::JsonWriter& out, const TargetOutcome& target);
void write_json(model::JsonWriter& out, const EffectSubject& subject);
void write_json(model::JsonWriter& out, const ChangedEffect& changed);
void write_json(model::JsonWriter& out, const DiffReport& report);

/// The whole report, pretty-printed with two spaces per level, without a final line feed.
[[nodiscard]] std::string to_pretty_json(const DiffReport& report);
/// One changed effect in the compact layout (the text diff report prints it this way).
[[nodiscard]] std::string to_compact_json(const ChangedEffect& changed);

// Readers of the report JSON, for the commands that work on reports written earlier: keys in
// any order, unknown keys skipped, duplicate and missing required keys rejected, tags and
// enumeration strings matched exactly.
[[nodiscard]] Result<TargetOutcome, model::json::Error> read_target_outcome(
    model::json::Value& value);
[[nodiscard]] Result<EffectSubject, model::json::Error> read_effect_subject(
    model::json::Value& value);
/// Also rejects an entry whose subject is not the subject of both its effects.
[[nodiscard]] Result<ChangedEffect, model::json::Error> read_changed_effect(
    model::json::Value& value);

}  // namespace vantorquill::diff
