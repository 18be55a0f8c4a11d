// The policy file's strict reader, the verdict report's writer and the JSON names they share.
#include "model/canonical_json.h"
#include "policy/policy.h"

namespace vantorquill::policy {

using model::JsonWriter;
using model::json::assign;
using model::json::Error;
using model::json::Field;
using model::json::UnknownKeys;
using model::json::read_each;
using model::json::read_enum;
using model::json::read_optional;
using model::json::read_u16;
using model::json::read_u32;
using model::json::Value;

namespace {

template <class T>
using R = Result<T, Error>;

// The JSON names, indexed by enumerator: the reader and the writers use the same tables.
constexpr std::string_view ACTIONS[] = {"allow", "review", "block"};
constexpr std::string_view CHANGES[] = {"added", "removed", "changed"};
constexpr std::string_view EFFECTS[] = {"process_spawn", "process_exec", "file_open",
                                        "file_create",   "file_delete",  "file_read",
                                        "file_write",    "file_rename",  "network_connect"};
constexpr std::string_view VERDICTS[] = {"pass", "review", "block", "error"};

template <std::size_t N, class Enum>
std::string_view name(const std::string_view (&table)[N], Enum value) {
  return table[static_cast<std::size_t>(value)];
}

constexpr Field POLICY_FIELDS[] = {{"schema_version"}, {"default_action"}, {"rules"}};
constexpr Field RULE_FIELDS[] = {{"id"}, {"action"}, {"match"}};
constexpr Field MATCHER_FIELDS[] = {
    {"change", false},
    {"effect", false},
    {"path_class", false},
    {"path_prefix", false},
    {"executable_family", false},
    {"network_ip", false},
    {"network_port", false},
};

R<RuleMatcher> read_matcher(Value& v) {
  RuleMatcher m;
  const auto string = [](Value& value) { return value.string(); };
  auto done =
      v.object(MATCHER_FIELDS, UnknownKeys::Reject, [&](std::size_t i, Value& value) -> R<void> {
        switch (i) {
          case 0:
            return read_optional(value, m.change,
                                 [](Value& x) { return read_enum<ChangeKind>(x, CHANGES); });
          case 1:
            return read_optional(value, m.effect,
                                 [](Value& x) { return read_enum<EffectKind>(x, EFFECTS); });
          case 2:
            return read_optional(value, m.path_class, model::read_path_class);
          case 3:
            return read_optional(value, m.path_prefix, string);
          case 4:
            return read_optional(value, m.executable_family, string);
          case 5:
            return read_optional(value, m.network_ip, string);
          default:
            return read_optional(value, m.network_port, read_u16);
        }
      });
  if (!done) return unexpected(done.error());
  return m;
}

R<PolicyRule> read_rule(Value& v) {
  PolicyRule rule{};
  auto done =
      v.object(RULE_FIELDS, UnknownKeys::Reject, [&](std::size_t i, Value& value) -> R<void> {
        switch (i) {
          case 0: return assign(rule.id, value.string());
          case 1: return assign(rule.action, read_enum<FindingAction>(value, ACTIONS));
          default: return assign(rule.match, read_matcher(value));
        }
      });
  if (!done) return unexpected(done.error());
  return rule;
}

R<Policy> read_policy(Value& v) {
  Policy policy{};
  auto done =
      v.object(POLICY_FIELDS, UnknownKeys::Reject, [&](std::size_t i, Value& value) -> R<void> {
        switch (i) {
          case 0: return assign(policy.schema_version, read_u32(value));
          case 1: return assign(policy.default_action, read_enum<FindingAction>(value, ACTIONS));
          default: return read_each(value, policy.rules, read_rule);
        }
      });
  if (!done) return unexpected(done.error());
  return policy;
}

void write_json(JsonWriter& out, const FindingDecision& d) {
  out.begin_object();
  out.key("change").string(to_json_name(d.change));
  out.key("effect_kind").string(to_json_name(d.effect_kind));
  out.key("action").string(to_json_name(d.action));
  out.key("matched_rules").string_array(d.matched_rules);
  out.key("evidence").begin_object();
  out.key("change").string(to_json_name(d.change));
  if (const auto* added = std::get_if<AddedEvidence>(&d.evidence)) {
    out.key("effect");
    model::write_json(out, added->effect);
  } else if (const auto* removed = std::get_if<RemovedEvidence>(&d.evidence)) {
    out.key("effect");
    model::write_json(out, removed->effect);
  } else {
    out.key("finding");
    diff::write_json(out, *std::get<ChangedEvidence>(d.evidence).finding);
  }
  out.end_object();
  out.end_object();
}

}  // namespace

std::string_view to_json_name(FindingAction action) { return name(ACTIONS, action); }
std::string_view to_json_name(ChangeKind change) { return name(CHANGES, change); }
std::string_view to_json_name(EffectKind kind) { return name(EFFECTS, kind); }
std::string_view to_json_name(Verdict verdict) { return name(VERDICTS, verdict); }

Result<Policy, Error> parse_policy(model::json::Input bytes) {
  Policy policy{};
  auto done = model::json::read_document(bytes, [&](Value& root) -> R<void> {
    auto read = read_policy(root);
    if (!read) return unexpected(read.error());
    policy = std::move(*read);
    return {};
  });
  if (!done) return unexpected(done.error());
  return policy;
}

void write_json(JsonWriter& out, const VerdictReport& report) {
  out.begin_object();
  out.key("schema_version").uint(report.schema_version);
  out.key("baseline_digest").optional_string(report.baseline_digest);
  out.key("target");
  if (report.target)
    diff::write_json(out, *report.target);
  else
    out.null();
  out.key("verdict").string(to_json_name(report.verdict));
  out.key("policy");
  if (report.policy) {
    out.begin_object();
    out.key("schema_version").uint(report.policy->schema_version);
    out.key("source").string(report.policy->source);
    out.key("default_action").string(to_json_name(report.policy->default_action));
    out.end_object();
  } else {
    out.null();
  }
  out.key("findings").begin_array();
  for (const FindingDecision& finding : report.findings) write_json(out, finding);
  out.end_array();
  out.key("error").optional_string(report.error);
  out.end_object();
}

std::string to_pretty_json(const VerdictReport& report) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, report);
  return text;
}

}  // namespace vantorquill::policy
