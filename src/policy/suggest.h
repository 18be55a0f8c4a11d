#pragma once
// Suggesting a policy from the drift of unchanged runs: which findings come back only because a
// program makes up a fresh name on every run, and the narrowest allow rules that cover them.
// Pure: it reads diff reports and a policy and returns a new policy.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "model/canonical.h"
#include "policy/policy.h"
#include "support/result.h"

namespace vantorquill::policy {

/// Why a finding that varies is never allowed by a suggested rule.
enum class UnstableReason : std::uint8_t {
  CredentialPath,        // a path of the effect is credential-sensitive
  NetworkConnect,        // any connection attempt
  ProgramNotInEveryRun,  // an execution that varies, or an effect of a program executed so
  WriteOutsideRoots,     // a write, create, delete or rename outside the declared roots
  UnknownProgram,        // an effect of a task whose program is unknown: nothing to narrow by
  LongPath,              // a path longer than SUGGEST_PATH_LIMIT: it may have been cut on reading
  DnsQuery,              // a name a program resolved: the name itself may carry data out
};

/// Reports are read for suggest with every string longer than this cut on reading
/// (model::json::Input::cut_strings_at), far above any path the observer records, so that a
/// hostile value is never copied whole; a path this long gets no rule (UnstableReason::LongPath).
inline constexpr std::size_t SUGGEST_PATH_LIMIT = std::size_t{64} << 10;

/// A finding left for review, with the effect that a rule would have matched (the `after`
/// side of a change).
struct UnstableFinding {
  ChangeKind change;
  EffectKind effect_kind;
  model::CanonicalEffect effect;
  UnstableReason reason;
  bool operator==(const UnstableFinding&) const = default;
};

/// A new rule and the number of findings of the drifts that it covers.
struct SuggestedRule {
  PolicyRule rule;
  std::size_t findings;
  bool operator==(const SuggestedRule&) const = default;
};

struct Suggestion {
  /// Schema 2 (3 with pattern rules or a given schema 3 policy), the given default action, the
  /// given rules unchanged and first, then the rules of `suggested` in their order.
  Policy policy;
  std::vector<SuggestedRule> suggested;
  std::vector<UnstableFinding> unstable;  // in drift order, each distinct finding once
  std::size_t findings = 0;               // every finding of every drift
  std::size_t decided_by_given = 0;       // matched a given rule, or allowed by its default
};

/// Builds the suggestion from `drifts`, the diff reports of unchanged runs (each run against
/// the one before it, or reports of such checks). A finding that a rule of `given` matches, or
/// that its default action allows, is left to `given`. Every other finding gets an allow rule
/// for its change, effect kind, path class and acting family, under the stable directory
/// above the varying name (`model::stable_prefix` of the parent directory; of the path itself
/// for a change, whose path is the same on both sides, and for a spawn, which matches on its
/// program), unless it is unstable. A rename is covered at both of its ends. Rule ids are
/// "volatile-{class}-{family}[-{prefix}]-{change}-{effect}" in lower case, made unique with a
/// "-2", "-3" suffix; rules come in the order of their (class, family, prefix, change, effect).
/// Fails only when `given` does not validate.
///
/// With `patterns`, the paths of one kind of effect by one family that vary between the runs
/// are folded as a baseline learned from several runs folds them (model::fold_values): where
/// they fold into a pattern with a wildcard, their rule matches `path_pattern` (policy schema
/// 3) instead of the directory above them, so a rule for gcc's $TMP/ccAb12Cd.o allows
/// $TMP/cc{alnum:6}.o and not all of $TMP. Paths that do not fold keep their prefix rule.
struct SuggestOptions {
  bool patterns = false;
};
[[nodiscard]] Result<Suggestion, PolicyError> suggest_policy(
    std::span<const diff::DiffReport> drifts, const Policy& given, SuggestOptions options = {});

/// "credential-sensitive path", "network connection", "program not in every run", "write
/// outside the declared roots", "unknown program", "DNS query".
[[nodiscard]] std::string_view describe(UnstableReason reason);

/// The drift that a verdict report's findings hold: added, removed and changed evidence back
/// in the lists of a diff report, with the report's digest and target where it has them.
[[nodiscard]] diff::DiffReport drift_of(const VerdictReport& report);

}  // namespace vantorquill::policy
