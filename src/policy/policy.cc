// Text and Markdown names, PolicyError messages and policy validation.
#include "policy/policy.h"

#include <cstddef>
#include <set>

#include "model/path_pattern.h"
#include "support/text.h"

namespace vantorquill::policy {
namespace {

/// One row per case, in declaration order: text report, Markdown. The JSON names are in
/// policy_json.cc, next to the reader that shares them.
struct Names {
  std::string_view text, markdown;
};

// Enumerator values index these tables, so a new or moved enumerator needs its row at the same
// position.
constexpr Names ACTION_NAMES[] = {{"Allow", "ALLOW"}, {"Review", "REVIEW"}, {"Block", "BLOCK"}};
constexpr Names CHANGE_NAMES[] = {
    {"Added", "ADDED"}, {"Removed", "REMOVED"}, {"Changed", "CHANGED"}};
constexpr Names EFFECT_NAMES[] = {
    {"ProcessSpawn", "PROCESS_SPAWN"},
    {"ProcessExec", "PROCESS_EXEC"},
    {"FileOpen", "FILE_OPEN"},
    {"FileCreate", "FILE_CREATE"},
    {"FileDelete", "FILE_DELETE"},
    {"FileRead", "FILE_READ"},
    {"FileWrite", "FILE_WRITE"},
    {"FileRename", "FILE_RENAME"},
    {"NetworkConnect", "NETWORK_CONNECT"},
    {"DnsQuery", "DNS_QUERY"},
};
// Plain strings instead of Names, as a verdict has no separate text form here. Error is the fourth
// row, without a matching action.
constexpr std::string_view VERDICT_MARKDOWN_NAMES[] = {"PASS", "REVIEW", "BLOCK", "ERROR"};

// Row is deduced, so the same lookup serves the Names tables and the plain string table. The index
// is not checked: the table must have a row for every enumerator.
template <std::size_t N, class Enum, class Row>
const Row& row(const Row (&table)[N], Enum value) {
  return table[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view to_text_name(FindingAction action) { return row(ACTION_NAMES, action).text; }
std::string_view to_text_name(ChangeKind change) { return row(CHANGE_NAMES, change).text; }
std::string_view to_text_name(EffectKind kind) { return row(EFFECT_NAMES, kind).text; }
std::string_view to_markdown_name(FindingAction action) {
  return row(ACTION_NAMES, action).markdown;
}
std::string_view to_markdown_name(ChangeKind change) { return row(CHANGE_NAMES, change).markdown; }
std::string_view to_markdown_name(EffectKind kind) { return row(EFFECT_NAMES, kind).markdown; }
std::string_view to_markdown_name(Verdict verdict) { return row(VERDICT_MARKDOWN_NAMES, verdict); }

// The switch has no default label, which lets a compiler warn when an action is added without a
// verdict.
Verdict verdict_of(FindingAction action) {
  switch (action) {
    case FindingAction::Allow:
      return Verdict::Pass;
    case FindingAction::Review:
      return Verdict::Review;
    case FindingAction::Block:
      return Verdict::Block;
  }
  return Verdict::Block;  // unreachable: every action is listed
}

std::string PolicyError::display() const {
  switch (kind_) {
    case Kind::UnsupportedSchemaVersion:
      return "unsupported policy schema version: " + std::to_string(version_);
    case Kind::EmptyRuleId:
      return "policy rule id must not be empty";
    case Kind::DuplicateRuleId:
      return "duplicate policy rule id: " + id_;
    case Kind::EmptyMatcher:
      return "policy rule " + id_ + " must specify at least one match field";
    case Kind::InvalidMatcher:
      return "invalid matcher for policy rule " + id_ + ": " + reason_;
  }
  return {};  // unreachable: every kind is listed
}

// The version is checked before the rules because several rule checks depend on it. Within a rule
// the order of the checks decides which message a rule with several faults gets.
Result<void, PolicyError> validate_policy(const Policy& policy) {
  if (policy.schema_version < 1 || policy.schema_version > 3)
    return unexpected(PolicyError::unsupported_schema_version(policy.schema_version));
  // The views point into the policy's own rule ids, which outlive the set.
  std::set<std::string_view> seen;
  for (const PolicyRule& rule : policy.rules) {
    const RuleMatcher& m = rule.match;
    if (support::is_blank(rule.id)) return unexpected(PolicyError::empty_rule_id());
    // Exactly as written: ids that differ only in surrounding white space are distinct.
    if (!seen.insert(rule.id).second) return unexpected(PolicyError::duplicate_rule_id(rule.id));
    // With every condition absent the matcher would hold for every finding.
    if (m == RuleMatcher{}) return unexpected(PolicyError::empty_matcher(rule.id));
    // Tested before the pattern is parsed, so a malformed pattern in a version 2 policy is
    // reported as needing version 3.
    if (policy.schema_version < 3 && m.path_pattern)
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(PATTERN_NEEDS_V3)));
    // The parsed pattern is dropped; only its validity matters here.
    if (m.path_pattern)
      if (auto pattern = model::parse_pattern(*m.path_pattern); !pattern)
        return unexpected(PolicyError::invalid_matcher(
            rule.id, std::string(INVALID_PATH_PATTERN) + pattern.error()));
    if (m.path_prefix && m.path_prefix->empty())
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(EMPTY_PATH_PREFIX)));
    // Applies only when an effect is given. A rule with network_port 443 alone is valid.
    if (m.effect && *m.effect != EffectKind::NetworkConnect && (m.network_ip || m.network_port))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(NETWORK_NEEDS_CONNECT)));
    // Only a rule that names these effects is refused; a version 1 rule without an effect passes.
    if (policy.schema_version == 1 && m.effect &&
        (*m.effect == EffectKind::FileRead || *m.effect == EffectKind::FileWrite))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(READ_WRITE_NEED_V2)));
    // Comparing an absent effect with DnsQuery gives false, so no separate presence check is
    // needed.
    if (policy.schema_version < 3 && (m.dns_name || m.effect == EffectKind::DnsQuery))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(DNS_NEEDS_V3)));
    // A lone "." is the suffix form with no name behind it; ".example.com" passes.
    if (m.dns_name && (m.dns_name->empty() || *m.dns_name == "."))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(EMPTY_DNS_NAME)));
    // Queries and connects are the effects that can carry a name, so dns_name with file_open, for
    // example, is refused.
    if (m.dns_name && m.effect && *m.effect != EffectKind::DnsQuery &&
        *m.effect != EffectKind::NetworkConnect)
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(DNS_NAME_EFFECT)));
  }
  return {};
}

}  // namespace vantorquill::policy
