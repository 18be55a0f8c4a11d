// Suggested policies: the never-allowed findings, the rule key of every other varying finding,
// and deterministic rule ids.
#include "policy/suggest.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "model/never_allowed.h"
#include "model/path_pattern.h"
#include "model/volatile_names.h"
#include "policy/risk.h"
#include "support/overloaded.h"

namespace vantorquill::policy {
namespace {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::PathClass;

/// What a suggested rule matches. The tuple order is the order of the rules.
struct RuleKey {
  PathClass path_class;
  std::optional<std::string> family;
  std::optional<std::string> prefix;
  std::optional<std::string> pattern;  // instead of the prefix, with SuggestOptions::patterns
  ChangeKind change;
  EffectKind effect;
  auto operator<=>(const RuleKey&) const = default;
};

const std::optional<CanonicalExecutable>* actor_of(const CanonicalEffect& effect) {
  return std::visit(
      support::Overloaded{
          [](const model::ProcessExec&) -> const std::optional<CanonicalExecutable>* {
            return nullptr;
          },
          [](const auto& e) -> const std::optional<CanonicalExecutable>* { return &e.actor; },
      },
      effect);
}

UnstableReason reason_of(model::NeverAllowed never) {
  switch (never) {
    case model::NeverAllowed::CredentialPath:
      return UnstableReason::CredentialPath;
    case model::NeverAllowed::NetworkConnect:
      return UnstableReason::NetworkConnect;
    case model::NeverAllowed::DnsQuery:
      return UnstableReason::DnsQuery;
    case model::NeverAllowed::ProgramExec:
      return UnstableReason::ProgramNotInEveryRun;
    case model::NeverAllowed::WriteOutsideRoots:
      return UnstableReason::WriteOutsideRoots;
  }
  return UnstableReason::WriteOutsideRoots;
}

/// What learn --runs never folds (model/never_allowed.h) gets no rule either; nor do a path a
/// rule could not hold and the effects of a program not run in every run. A credential path
/// is named first, a write outside the roots last.
std::optional<UnstableReason> unstable_reason(
    const CanonicalEffect& effect, const std::set<CanonicalExecutable>& varying_programs) {
  const std::optional<model::NeverAllowed> never = model::never_allowed(effect);
  if (never == model::NeverAllowed::CredentialPath) return UnstableReason::CredentialPath;
  for (const CanonicalPath* path : paths_of(effect))
    if (path->value.size() > SUGGEST_PATH_LIMIT) return UnstableReason::LongPath;
  if (never && *never != model::NeverAllowed::WriteOutsideRoots) return reason_of(*never);
  if (const auto* actor = actor_of(effect); actor && *actor && varying_programs.contains(**actor))
    return UnstableReason::ProgramNotInEveryRun;
  if (never) return reason_of(*never);
  return std::nullopt;
}

/// A value that names only a root: "$WORKSPACE", "$TMP", "$CACHE:pip", or "/".
bool is_root_label(std::string_view value) {
  return value == "/" || (value.starts_with('$') && value.find('/') == std::string_view::npos);
}

std::string_view parent_of(std::string_view value) {
  const std::size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return value.substr(0, 1);
  return value.substr(0, slash);
}

/// The prefix of a rule for `path`: the stable directory above the varying name, or, for a
/// path that does not vary (`whole`), the stable part of the path itself. None when it would
/// only repeat the root that the path class already names.
std::optional<std::string> prefix_for(const CanonicalPath& path, bool whole) {
  const std::string_view base = whole ? std::string_view(path.value) : parent_of(path.value);
  const std::string_view stable = model::stable_prefix(base);
  if (stable.empty() || is_root_label(stable)) return std::nullopt;
  return std::string(stable);
}

std::optional<std::string> family_of(const CanonicalEffect& effect) {
  const auto* actor = actor_of(effect);
  if (actor && *actor) return (*actor)->family;
  return std::nullopt;
}

/// The paths of one effect kind by one family whose values may be one name made up afresh:
/// the same class and `model::fold_key`. The change is left out: the name of an earlier run
/// is a removed finding, the next run's an added one.
using FoldGroup = std::tuple<PathClass, std::optional<std::string>, EffectKind, std::string>;

FoldGroup fold_group(const CanonicalPath& path, const std::optional<std::string>& family,
                     EffectKind kind) {
  return {path.path_class, family, kind, model::fold_key(path.value)};
}

/// The file paths of a finding that a pattern may stand for: a file access's target and both
/// ends of a rename, unless the finding is a change (whose path does not vary).
std::vector<const CanonicalPath*> foldable_paths(const DriftFinding& finding) {
  if (finding.change == ChangeKind::Changed) return {};
  if (const auto* access = std::get_if<model::FilePathAccess>(finding.effect))
    return {&access->target};
  if (const auto* rename = std::get_if<model::FileRename>(finding.effect))
    return {&rename->to, &rename->from};
  return {};
}

/// The pattern text of every group whose values fold into a pattern with a wildcard.
using GroupPatterns = std::map<FoldGroup, std::string>;

GroupPatterns fold_groups(std::span<const DriftFinding> findings) {
  std::map<FoldGroup, std::set<std::string_view>> values;
  for (const DriftFinding& finding : findings) {
    const std::optional<std::string> family = family_of(*finding.effect);
    for (const CanonicalPath* path : foldable_paths(finding))
      values[fold_group(*path, family, effect_kind(*finding.effect))].insert(path->value);
  }
  GroupPatterns patterns;
  for (const auto& [group, names] : values) {
    if (names.size() < 2) continue;  // one name: nothing shows which part varies
    const std::vector<std::string_view> list(names.begin(), names.end());
    const std::optional<model::PathPattern> folded = model::fold_values(list);
    if (folded && std::ranges::any_of(folded->parts, [](const model::PatternPart& part) {
          return std::holds_alternative<model::Wildcard>(part);
        }))
      patterns.emplace(group, model::pattern_text(*folded));
  }
  return patterns;
}

/// The rule keys that together allow a finding: one per matched path, two for a rename whose
/// ends lie in different places.
std::vector<RuleKey> keys_of(const DriftFinding& finding, const GroupPatterns& patterns) {
  const CanonicalEffect& effect = *finding.effect;
  const EffectKind kind = effect_kind(effect);
  const std::optional<std::string> family = family_of(effect);
  const std::vector<const CanonicalPath*> foldable = foldable_paths(finding);
  // A change pairs two effects on the same path, so its path does not vary.
  const auto key = [&](const CanonicalPath& path, bool whole = false) {
    if (std::ranges::find(foldable, &path) != foldable.end())
      if (const auto found = patterns.find(fold_group(path, family, kind)); found != patterns.end())
        return RuleKey{path.path_class, family, std::nullopt, found->second, finding.change, kind};
    return RuleKey{path.path_class,
                   family,
                   prefix_for(path, whole || finding.change == ChangeKind::Changed),
                   std::nullopt,
                   finding.change,
                   kind};
  };
  std::vector<RuleKey> keys;
  std::visit(support::Overloaded{
                 // A spawn matches on the spawning program's own path, which does not vary.
                 [&](const model::ProcessSpawn& e) {
                   if (e.actor) keys.push_back(key(e.actor->path, true));
                 },
                 [&](const model::FilePathAccess& e) { keys.push_back(key(e.target)); },
                 [&](const model::FileRename& e) {
                   keys.push_back(key(e.to));
                   if (RuleKey from = key(e.from); from != keys.front()) keys.push_back(from);
                 },
                 [](const auto&) {},
             },
             effect);
  return keys;
}

/// Lower-case ASCII letters and digits; every other run of bytes becomes one "-".
std::string slug(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool upper = c >= 'A' && c <= 'Z';
    if (keep || upper)
      out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string rule_id(const RuleKey& key) {
  std::string id = "volatile-" + slug(model::to_json_name(key.path_class));
  const std::string family = key.family ? slug(*key.family) : "";
  id += "-" + (family.empty() ? std::string("any") : family);
  if (key.prefix || key.pattern) {
    // The root label is in the class already: "$WORKSPACE/build/tests" gives "build-tests",
    // "$TMP/cc{alnum:6}.o" gives "cc-alnum-6-o".
    std::string_view below = key.prefix ? *key.prefix : *key.pattern;
    if (below.starts_with('$')) {
      const std::size_t slash = below.find('/');
      below = slash == std::string_view::npos ? std::string_view() : below.substr(slash);
    }
    if (const std::string part = slug(below); !part.empty()) id += "-" + part;
  }
  id += "-" + std::string(to_json_name(key.change)) + "-" + slug(to_json_name(key.effect));
  return id;
}

RuleMatcher matcher_of(const RuleKey& key) {
  return {.change = key.change,
          .effect = key.effect,
          .path_class = key.path_class,
          .path_prefix = key.prefix,
          .executable_family = key.family,
          .path_pattern = key.pattern};
}

}  // namespace

std::string_view describe(UnstableReason reason) {
  switch (reason) {
    case UnstableReason::CredentialPath:
      return "credential-sensitive path";
    case UnstableReason::NetworkConnect:
      return "network connection";
    case UnstableReason::ProgramNotInEveryRun:
      return "program not in every run";
    case UnstableReason::WriteOutsideRoots:
      return "write outside the declared roots";
    case UnstableReason::UnknownProgram:
      return "unknown program";
    case UnstableReason::LongPath:
      return "path too long to read whole";
    case UnstableReason::DnsQuery:
      return "DNS query";
  }
  return "";
}

Result<Suggestion, PolicyError> suggest_policy(std::span<const diff::DiffReport> drifts,
                                               const Policy& given, SuggestOptions options) {
  if (auto valid = validate_policy(given); !valid) return unexpected(valid.error());

  // A program whose execution varies anywhere is not in every run; so is everything it does.
  std::set<CanonicalExecutable> varying_programs;
  for (const diff::DiffReport& drift : drifts)
    for (const auto* effects : {&drift.added, &drift.removed})
      for (const CanonicalEffect& effect : *effects)
        if (const auto* exec = std::get_if<model::ProcessExec>(&effect))
          varying_programs.insert(exec->executable);

  Suggestion suggestion;
  std::vector<DriftFinding> allowed;  // the findings that get a rule
  std::set<std::tuple<ChangeKind, CanonicalEffect>> unstable_seen;
  for (const diff::DiffReport& drift : drifts) {
    for (const DriftFinding& finding : drift_findings(drift)) {
      ++suggestion.findings;
      const EffectKind kind = effect_kind(*finding.effect);
      // The given policy's own rules and default stand; an allow beside a review or block
      // rule would change nothing. Only the action and the matched ids are looked at, so the
      // evidence is any.
      const FindingDecision decided =
          decide_finding(finding.change, *finding.effect, AddedEvidence{*finding.effect}, given);
      if (!decided.matched_rules.empty() || decided.action == FindingAction::Allow) {
        ++suggestion.decided_by_given;
        continue;
      }
      std::optional<UnstableReason> reason = unstable_reason(*finding.effect, varying_programs);
      if (!reason && finding.before) reason = unstable_reason(*finding.before, varying_programs);
      // Without an actor a rule could not name the program, and a rule for any program would
      // allow the same effect of every program.
      if (const auto* actor = actor_of(*finding.effect); !reason && actor && !*actor)
        reason = UnstableReason::UnknownProgram;
      if (reason) {
        if (unstable_seen.emplace(finding.change, *finding.effect).second)
          suggestion.unstable.push_back({finding.change, kind, *finding.effect, *reason});
        continue;
      }
      allowed.push_back(finding);
    }
  }
  const GroupPatterns patterns = options.patterns ? fold_groups(allowed) : GroupPatterns{};
  std::map<RuleKey, std::size_t> covered;
  for (const DriftFinding& finding : allowed)
    for (const RuleKey& key : keys_of(finding, patterns)) ++covered[key];

  // A rule that a broader one covers would allow nothing more: the broader one takes its
  // findings. Keys with the same class, family, change and effect differ in the prefix only.
  for (auto narrow = covered.begin(); narrow != covered.end();) {
    const RuleMatcher narrow_match = matcher_of(narrow->first);
    const auto broader = std::ranges::find_if(covered, [&](const auto& candidate) {
      return candidate.first != narrow->first && covers(matcher_of(candidate.first), narrow_match);
    });
    if (broader == covered.end()) {
      ++narrow;
      continue;
    }
    broader->second += narrow->second;
    narrow = covered.erase(narrow);
  }

  // A given schema 3 policy keeps its version: its DNS rules would not validate in schema 2.
  // Pattern rules need schema 3.
  const bool any_pattern = std::ranges::any_of(
      covered, [](const auto& entry) { return entry.first.pattern.has_value(); });
  suggestion.policy = {std::max<std::uint32_t>(any_pattern ? 3 : 2, given.schema_version),
                       given.default_action, given.rules};
  std::set<std::string> ids;
  for (const PolicyRule& rule : given.rules) ids.insert(rule.id);
  for (const auto& [key, count] : covered) {
    const std::string base = rule_id(key);
    std::string id = base;
    for (int n = 2; ids.contains(id); ++n) id = base + "-" + std::to_string(n);
    ids.insert(id);
    PolicyRule rule{id, FindingAction::Allow, matcher_of(key)};
    suggestion.policy.rules.push_back(rule);
    suggestion.suggested.push_back({std::move(rule), count});
  }
  return suggestion;
}

diff::DiffReport drift_of(const VerdictReport& report) {
  diff::DiffReport drift;
  if (report.baseline_digest) drift.baseline_digest = *report.baseline_digest;
  if (report.target) drift.target = *report.target;
  for (const FindingDecision& finding : report.findings)
    std::visit(support::Overloaded{
                   [&](const AddedEvidence& e) { drift.added.push_back(e.effect); },
                   [&](const RemovedEvidence& e) { drift.removed.push_back(e.effect); },
                   [&](const ChangedEvidence& e) { drift.changed.push_back(*e.finding); },
               },
               finding.evidence);
  return drift;
}

}  // namespace vantorquill::policy
