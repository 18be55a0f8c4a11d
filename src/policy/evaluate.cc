// Finding decisions: the match properties of each effect kind, the seven conditions in their
// order, and the verdict over all findings.
#include <algorithm>
#include <optional>
#include <string>

#include "model/path_pattern.h"
#include "policy/policy.h"
#include "support/overloaded.h"

namespace vantorquill::policy {
namespace {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;

/// What the conditions of a matcher look at; each is absent for effects that have none.
struct MatchProperties {
  const CanonicalPath* path = nullptr;
  const std::string* family = nullptr;
  const std::string* ip = nullptr;
  std::optional<std::uint16_t> port = std::nullopt;
  const std::string* dns_name = nullptr;
};

const std::string* family_of(const std::optional<CanonicalExecutable>& actor) {
  return actor ? &actor->family : nullptr;
}

MatchProperties properties_of(const CanonicalEffect& effect) {
  return std::visit(support::Overloaded{
                        [](const model::ProcessSpawn& e) {
                          return MatchProperties{.path = e.actor ? &e.actor->path : nullptr,
                                                 .family = family_of(e.actor)};
                        },
                        // The newly executed program, not the one it replaced.
                        [](const model::ProcessExec& e) {
                          return MatchProperties{.path = &e.executable.path,
                                                 .family = &e.executable.family};
                        },
                        [](const model::FilePathAccess& e) {
                          return MatchProperties{.path = &e.target, .family = family_of(e.actor)};
                        },
                        // The destination: a rename into a watched tree matches even from outside
                        // it. The source is judged as well, by decide_finding.
                        [](const model::FileRename& e) {
                          return MatchProperties{.path = &e.to, .family = family_of(e.actor)};
                        },
                        [](const model::NetworkConnectAttempt& e) {
                          MatchProperties p{.family = family_of(e.actor)};
                          if (e.name) p.dns_name = &*e.name;
                          std::visit(support::Overloaded{
                                         [&](const model::Inet& inet) {
                                           p.ip = &inet.ip;
                                           p.port = inet.port;
                                         },
                                         [&](const model::Inet6& inet6) {
                                           p.ip = &inet6.ip;
                                           p.port = inet6.port;
                                         },
                                         [&](const model::Unix& unix_socket) {
                                           if (unix_socket.path) p.path = &*unix_socket.path;
                                         },
                                         [](const model::Other&) {},
                                     },
                                     e.endpoint);
                          return p;
                        },
                        [](const model::DnsQuery& e) {
                          return MatchProperties{.family = family_of(e.actor), .dns_name = &e.name};
                        },
                    },
                    effect);
}

/// `prefix` covers `value` as whole path components: equal, or followed in `value` by "/", or
/// itself ending in "/".
bool has_component_prefix(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) return false;
  return value.size() == prefix.size() || prefix.ends_with('/') || value[prefix.size()] == '/';
}

/// True when `broad` leaves the condition open or sets it to the same value as `narrow`.
template <typename T>
bool covers_condition(const std::optional<T>& broad, const std::optional<T>& narrow) {
  return !broad || broad == narrow;
}

/// `pattern` names `name` exactly, or, with a leading ".", names it or a name below it.
bool matches_dns_name(std::string_view name, std::string_view pattern) {
  if (!pattern.starts_with('.')) return name == pattern;
  const std::string_view apex = pattern.substr(1);
  return name == apex || name.ends_with(pattern);
}

/// Every name `narrow` matches, `broad` matches too.
bool covers_dns_name(std::string_view broad, std::string_view narrow) {
  const std::string_view name = narrow.starts_with('.') ? narrow.substr(1) : narrow;
  return broad == narrow || (broad.starts_with('.') && matches_dns_name(name, broad));
}

/// A validated policy's pattern always parses; one that does not matches nothing.
bool matches_path_pattern(std::string_view value, std::string_view text) {
  const auto pattern = model::parse_pattern(text);
  return pattern && model::matches(*pattern, value);
}

/// The directory that every path of `text` lies in, with its final "/": its leading literal up
/// to the last "/" (wildcards never stand for a "/"); the whole text when it has no wildcard;
/// none when it starts with a wildcard or has no "/" before its first.
std::optional<std::string> pattern_directory(std::string_view text) {
  const auto pattern = model::parse_pattern(text);
  if (!pattern || pattern->parts.empty()) return std::nullopt;
  const auto* head = std::get_if<std::string>(&pattern->parts.front());
  if (!head) return std::nullopt;
  if (pattern->parts.size() == 1) return *head;
  const std::size_t slash = head->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return head->substr(0, slash + 1);
}

bool matches(const RuleMatcher& m, ChangeKind change, EffectKind kind, const MatchProperties& p) {
  if (m.change && *m.change != change) return false;
  if (m.effect && *m.effect != kind) return false;
  if (m.path_class && (!p.path || p.path->path_class != *m.path_class)) return false;
  if (m.path_prefix && (!p.path || !has_component_prefix(p.path->value, *m.path_prefix)))
    return false;
  if (m.executable_family && (!p.family || *p.family != *m.executable_family)) return false;
  if (m.network_ip && (!p.ip || *p.ip != *m.network_ip)) return false;
  if (m.network_port && (!p.port || *p.port != *m.network_port)) return false;
  if (m.dns_name && (!p.dns_name || !matches_dns_name(*p.dns_name, *m.dns_name))) return false;
  if (m.path_pattern && (!p.path || !matches_path_pattern(p.path->value, *m.path_pattern)))
    return false;
  return true;
}

constexpr EffectKind FILE_ACCESS_KINDS[] = {EffectKind::FileOpen, EffectKind::FileCreate,
                                            EffectKind::FileDelete, EffectKind::FileRead,
                                            EffectKind::FileWrite};

}  // namespace

std::vector<DriftFinding> drift_findings(const diff::DiffReport& drift) {
  std::vector<DriftFinding> findings;
  findings.reserve(drift.added.size() + drift.removed.size() + drift.changed.size());
  for (const CanonicalEffect& e : drift.added) findings.push_back({ChangeKind::Added, &e, nullptr});
  for (const CanonicalEffect& e : drift.removed)
    findings.push_back({ChangeKind::Removed, &e, nullptr});
  for (const diff::ChangedEffect& c : drift.changed)
    findings.push_back({ChangeKind::Changed, &c.after, &c.before});
  return findings;
}

EffectKind effect_kind(const CanonicalEffect& effect) {
  return std::visit(
      support::Overloaded{
          [](const model::ProcessSpawn&) { return EffectKind::ProcessSpawn; },
          [](const model::ProcessExec&) { return EffectKind::ProcessExec; },
          [](const model::FilePathAccess& e) {
            return FILE_ACCESS_KINDS[static_cast<std::size_t>(e.operation)];
          },
          [](const model::FileRename&) { return EffectKind::FileRename; },
          [](const model::NetworkConnectAttempt&) { return EffectKind::NetworkConnect; },
          [](const model::DnsQuery&) { return EffectKind::DnsQuery; },
      },
      effect);
}

bool matches(const RuleMatcher& matcher, ChangeKind change, EffectKind kind,
             const CanonicalEffect& effect) {
  return matches(matcher, change, kind, properties_of(effect));
}

FindingDecision decide_finding(ChangeKind change, const CanonicalEffect& effect,
                               FindingEvidence evidence, const Policy& policy) {
  const EffectKind kind = effect_kind(effect);
  std::vector<const PolicyRule*> matched;
  // The most severe action of the rules matching on these properties, or the default action.
  auto decide_side = [&](const MatchProperties& properties) {
    std::optional<FindingAction> worst;
    for (const PolicyRule& rule : policy.rules) {
      if (!matches(rule.match, change, kind, properties)) continue;
      matched.push_back(&rule);
      worst = std::max(worst.value_or(rule.action), rule.action);
    }
    return worst.value_or(policy.default_action);
  };
  FindingAction action = decide_side(properties_of(effect));
  // A rename empties its source as much as it fills its destination: a credential moved into
  // an allowed place is still a credential taken from its store. Each end gets its own
  // decision and the stricter one stands.
  if (const auto* rename = std::get_if<model::FileRename>(&effect))
    action =
        std::max(action, decide_side({.path = &rename->from, .family = family_of(rename->actor)}));
  std::ranges::sort(matched, {}, &PolicyRule::id);  // ids are unique after validation
  const auto repeated = std::ranges::unique(matched);
  matched.erase(repeated.begin(), repeated.end());

  FindingDecision decision{change, kind, action, {}, std::move(evidence)};
  decision.matched_rules.reserve(matched.size());
  for (const PolicyRule* rule : matched) decision.matched_rules.push_back(rule->id);
  return decision;
}

Result<VerdictReport, PolicyError> evaluate(const diff::DiffReport& report, const Policy& policy,
                                            std::string source) {
  if (auto valid = validate_policy(policy); !valid) return unexpected(valid.error());

  VerdictReport verdict;
  verdict.baseline_digest = report.baseline_digest;
  verdict.target = report.target;
  verdict.policy = PolicySummary{policy.schema_version, std::move(source), policy.default_action};
  verdict.findings.reserve(report.added.size() + report.removed.size() + report.changed.size());
  for (const CanonicalEffect& effect : report.added)
    verdict.findings.push_back(
        decide_finding(ChangeKind::Added, effect, AddedEvidence{effect}, policy));
  for (const CanonicalEffect& effect : report.removed)
    verdict.findings.push_back(
        decide_finding(ChangeKind::Removed, effect, RemovedEvidence{effect}, policy));
  // A change is judged by what the effect became; its `before` side is never matched.
  for (const diff::ChangedEffect& changed : report.changed)
    verdict.findings.push_back(
        decide_finding(ChangeKind::Changed, changed.after, ChangedEvidence{changed}, policy));

  FindingAction worst = FindingAction::Allow;
  for (const FindingDecision& finding : verdict.findings) worst = std::max(worst, finding.action);
  verdict.verdict = verdict_of(worst);  // Pass without findings
  return verdict;
}

bool covers(const RuleMatcher& broad, const RuleMatcher& narrow) {
  if (broad.path_prefix) {
    // Narrow's own prefix, or else the directory its pattern lies in, bounds its paths.
    std::optional<std::string> bound = narrow.path_prefix;
    if (!bound && narrow.path_pattern) bound = pattern_directory(*narrow.path_pattern);
    if (!bound || !has_component_prefix(*bound, *broad.path_prefix)) return false;
  }
  if (broad.path_pattern && broad.path_pattern != narrow.path_pattern) return false;
  return covers_condition(broad.change, narrow.change) &&
         covers_condition(broad.effect, narrow.effect) &&
         covers_condition(broad.path_class, narrow.path_class) &&
         covers_condition(broad.executable_family, narrow.executable_family) &&
         covers_condition(broad.network_ip, narrow.network_ip) &&
         covers_condition(broad.network_port, narrow.network_port) &&
         (!broad.dns_name ||
          (narrow.dns_name && covers_dns_name(*broad.dns_name, *narrow.dns_name)));
}

}  // namespace vantorquill::policy
