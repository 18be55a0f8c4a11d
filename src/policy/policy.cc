// Enumeration names, PolicyError messages and policy validation.
#include "policy/policy.h"

#include <cstddef>
#include <set>

namespace vantorquill::policy {
namespace {

/// One row per case, in declaration order: JSON, text report, Markdown.
struct Names {
  std::string_view json, text, markdown;
};

constexpr Names ACTION_NAMES[] = {
    {"allow", "Allow", "ALLOW"}, {"review", "Review", "REVIEW"}, {"block", "Block", "BLOCK"}};
constexpr Names CHANGE_NAMES[] = {{"added", "Added", "ADDED"},
                                  {"removed", "Removed", "REMOVED"},
                                  {"changed", "Changed", "CHANGED"}};
constexpr Names EFFECT_NAMES[] = {
    {"process_spawn", "ProcessSpawn", "PROCESS_SPAWN"},
    {"process_exec", "ProcessExec", "PROCESS_EXEC"},
    {"file_open", "FileOpen", "FILE_OPEN"},
    {"file_create", "FileCreate", "FILE_CREATE"},
    {"file_delete", "FileDelete", "FILE_DELETE"},
    {"file_read", "FileRead", "FILE_READ"},
    {"file_write", "FileWrite", "FILE_WRITE"},
    {"file_rename", "FileRename", "FILE_RENAME"},
    {"network_connect", "NetworkConnect", "NETWORK_CONNECT"},
};
constexpr Names VERDICT_NAMES[] = {{"pass", "PASS", "PASS"},
                                   {"review", "REVIEW", "REVIEW"},
                                   {"block", "BLOCK", "BLOCK"},
                                   {"error", "ERROR", "ERROR"}};

template <std::size_t N, class Enum>
const Names& row(const Names (&table)[N], Enum value) {
  return table[static_cast<std::size_t>(value)];
}

/// The next code point of well-formed UTF-8 at `at`, advancing it; nullopt (and one byte
/// consumed) for a malformed sequence, which never counts as white space.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length - 1 > text.size()) return std::nullopt;
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
    ++at;
  }
  return point;
}

/// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// True when nothing is left after trimming white space from both ends.
bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto point = next_code_point(text, at);
    if (!point || !is_unicode_space(*point)) return false;
  }
  return true;
}

bool is_empty(const RuleMatcher& m) {
  return !m.change && !m.effect && !m.path_class && !m.path_prefix && !m.executable_family &&
         !m.network_ip && !m.network_port;
}

}  // namespace

std::string_view to_json_name(FindingAction action) { return row(ACTION_NAMES, action).json; }
std::string_view to_json_name(ChangeKind change) { return row(CHANGE_NAMES, change).json; }
std::string_view to_json_name(EffectKind kind) { return row(EFFECT_NAMES, kind).json; }
std::string_view to_json_name(Verdict verdict) { return row(VERDICT_NAMES, verdict).json; }
std::string_view to_text_name(FindingAction action) { return row(ACTION_NAMES, action).text; }
std::string_view to_text_name(ChangeKind change) { return row(CHANGE_NAMES, change).text; }
std::string_view to_text_name(EffectKind kind) { return row(EFFECT_NAMES, kind).text; }
std::string_view to_markdown_name(FindingAction action) {
  return row(ACTION_NAMES, action).markdown;
}
std::string_view to_markdown_name(ChangeKind change) { return row(CHANGE_NAMES, change).markdown; }
std::string_view to_markdown_name(EffectKind kind) { return row(EFFECT_NAMES, kind).markdown; }
std::string_view to_markdown_name(Verdict verdict) { return row(VERDICT_NAMES, verdict).markdown; }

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

Result<void, PolicyError> validate_policy(const Policy& policy) {
  if (policy.schema_version != 1 && policy.schema_version != 2)
    return unexpected(PolicyError::unsupported_schema_version(policy.schema_version));
  std::set<std::string_view> seen;
  for (const PolicyRule& rule : policy.rules) {
    const RuleMatcher& m = rule.match;
    if (is_blank(rule.id)) return unexpected(PolicyError::empty_rule_id());
    // Exactly as written: ids that differ only in surrounding white space are distinct.
    if (!seen.insert(rule.id).second) return unexpected(PolicyError::duplicate_rule_id(rule.id));
    if (is_empty(m)) return unexpected(PolicyError::empty_matcher(rule.id));
    if (m.path_prefix && m.path_prefix->empty())
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(EMPTY_PATH_PREFIX)));
    if (m.effect && *m.effect != EffectKind::NetworkConnect && (m.network_ip || m.network_port))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(NETWORK_NEEDS_CONNECT)));
    if (policy.schema_version == 1 && m.effect &&
        (*m.effect == EffectKind::FileRead || *m.effect == EffectKind::FileWrite))
      return unexpected(PolicyError::invalid_matcher(rule.id, std::string(READ_WRITE_NEED_V2)));
  }
  return {};
}

}  // namespace vantorquill::policy
