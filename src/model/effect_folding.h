#pragma once
// Folding the canonical surfaces of several runs of one step into one baseline: effects that
// every run has stay exact; effects that differ between the runs only in names a program makes
// up afresh (model/volatile_names.h) become one effect whose file paths are patterns
// (model/path_pattern.h); effects that only some runs have become optional. Security-relevant
// effects (model/never_allowed.h) are never folded and never made optional: one that not every
// run has is reported as unstable and left out, so a check that sees it reports it. Two
// exceptions fold only when every run had one and are unstable otherwise: one whose paths under a
// temp root vary (a connect to a Unix socket there, a program run from a random directory; the
// rest stays exact), and DNS queries whose names differ only in a made-up first label
// (model/dns_name_folding.h). Used by learn --runs and merge (to build the baseline), by check (to
// match a run against it) and by suggest (for its rules), so that all three fold the same way.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/canonical.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/path_pattern.h"
#include "support/function_ref.h"

namespace vantorquill::model {

/// The most runs one folding takes (merge's limit too).
inline constexpr std::size_t MAX_FOLDED_RUNS = 64;

/// An effect of a baseline learned from several runs that is folded, optional or both. Its file
/// paths (the target of a file access, both ends of a rename, the path of a Unix socket), a DNS
/// query's name and the paths of its programs under a temp root hold pattern texts
/// (`pattern_text`), literal ones where nothing varied; every other field is exact.
struct VariableEffect {
  bool optional;  // some runs lacked it: a check that does not see it reports nothing
  CanonicalEffect effect;
  auto operator<=>(const VariableEffect&) const = default;
};

/// What the folding of several runs produced.
struct FoldedRuns {
  std::vector<CanonicalEffect> exact;     // in every run, unchanged: ascending
  std::vector<VariableEffect> variable;   // ascending
  std::vector<CanonicalEffect> unstable;  // security-relevant and not in every run: ascending
};

/// True for the effects that are never folded and never made optional: those of
/// model::never_allowed (the rule suggest keeps too).
[[nodiscard]] bool security_relevant(const CanonicalEffect& effect);

/// Folds the effects of 1 to MAX_FOLDED_RUNS runs (each list in any order, repeats allowed).
/// Effects with the same fields but pattern values of the same `fold_key` fold into one when
/// `fold_values` folds each value; what a group leaves is grouped again by each finer key
/// (KeyedRuns, coarse to fine), then split by the text of one keyed run; what still does not
/// fold stays exact (optional, as it is not in every run).
[[nodiscard]] FoldedRuns fold_runs(std::span<const std::vector<CanonicalEffect>> runs);

/// Variable effects prepared for matching observed effects against them.
class VariableMatcher {
 public:
  /// `effects` must outlive the matcher; a path that is not a valid pattern text matches
  /// nothing (readers reject such lockfiles before this).
  explicit VariableMatcher(std::span<const VariableEffect> effects);
  /// Calls `matched(i)` for every variable effect i that `effect` matches: same kind and the
  /// same fields, every file path matched by its pattern.
  void match(const CanonicalEffect& effect, support::FunctionRef<void(std::size_t)> matched) const;

 private:
  struct Entry {
    CanonicalEffect key;                // the effect with its file path values emptied
    std::vector<PathPattern> patterns;  // its file paths' patterns, in field order
    std::size_t index;
  };
  std::vector<Entry> entries_;  // sorted by key
};

/// The values of an effect that a variable effect holds as pattern texts, in field order: the
/// file path (target; from, to; socket path) or a DNS query's name, then every program path under
/// a temp root (actor or parent, executed program, execution chain).
[[nodiscard]] std::vector<std::string_view> pattern_values(const CanonicalEffect& effect);

// JSON: {"optional": bool, "effect": {...}}, keys in this order. The reader also checks that
// every pattern value is a valid pattern text.
void write_json(JsonWriter& out, const VariableEffect& effect);
[[nodiscard]] Result<VariableEffect, json::Error> read_variable_effect(json::Value& value);

}  // namespace vantorquill::model
