// The policy file's strict reader, the verdict report's writer and the JSON names they share.
#include "model/canonical_json.h"
#include "policy/policy.h"

namespace vantorquill::policy {

using model::JsonWriter;
using model::json::assign;
using model::json::Error;
using model::json::R;
using model::json::Field;
using model::json::UnknownKeys;
using model::json::read_each;
using model::json::read_enum;
using model::json::read_optional;
using model::json::read_u16;
using model::json::read_strings;
using model::json::read_u32;
using model::json::Value;

namespace {

// The JSON names, indexed by enumerator: the reader and the writers use the same tables.
constexpr std::string_view ACTIONS[] = {"allow", "review", "block"};
// The order has to follow `ChangeKind`'s enumerators. Swapping two entries would still compile,
// but it would rename the values in written reports and in policies being read.
constexpr std::string_view CHANGES[] = {"added", "removed", "changed"};
// These are also the names listed in the "unknown variant" message, in this order, so reordering
// or adding an entry changes the error text as well as the mapping.
constexpr std::string_view EFFECTS[] = {
    "process_spawn", "process_exec", "file_open",   "file_create",     "file_delete",
    "file_read",     "file_write",   "file_rename", "network_connect", "dns_query"};
// `error` is a verdict but not an action: a policy rule with `"action": "error"` is refused
// because ACTIONS has no such entry.
constexpr std::string_view VERDICTS[] = {"pass", "review", "block", "error"};

// Taking the table by reference to an array of N lets one template serve each table whatever its
// length. The index isn't checked against N, so the value must be one of the enumerators the table
// covers.
template <std::size_t N, class Enum>
std::string_view name(const std::string_view (&table)[N], Enum value) {
  return table[static_cast<std::size_t>(value)];
}

// A field without the second member is required, and `false` makes it optional. The position of an
// entry is the index handed to the callback in `read_policy`, so the table and that switch must
// change together.
constexpr Field POLICY_FIELDS[] = {{"schema_version"}, {"default_action"}, {"rules"}};
constexpr Field RULE_FIELDS[] = {{"id"}, {"action"}, {"match"}};
// With each key optional, `"match": {}` is accepted here and left for `validate_policy` to refuse.
// The order is tied to the case numbers in `read_matcher` and also shows in the "unknown field"
// message.
constexpr Field MATCHER_FIELDS[] = {
    {"change", false},
    {"effect", false},
    {"path_class", false},
    {"path_prefix", false},
    {"executable_family", false},
    {"network_ip", false},
    {"network_port", false},
    {"dns_name", false},
    {"path_pattern", false},
};

// Fills one optional per key. A key that is absent and a key that is `null` both leave the member
// empty, meaning the rule sets no condition on it; the result doesn't record which of the two it
// was.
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
          case 6:
            // The range is checked while reading, so 70000 or -1 fails with the position of the
            // number instead of being cut down to 16 bits.
            return read_optional(value, m.network_port, read_u16);
          case 7:
            return read_optional(value, m.dns_name, string);
          // Index 8, the last entry of MATCHER_FIELDS. A tenth field needs a case of its own, or
          // its value would land in `path_pattern`.
          default:
            return read_optional(value, m.path_pattern, string);
        }
      });
  if (!done) return unexpected(done.error());
  return m;
}

// All three keys are required, so a rule without `match` is an error even though an empty `match`
// object is not. An empty or repeated id passes here, since each rule is read without knowledge of
// the others.
R<PolicyRule> read_rule(Value& v) {
  PolicyRule rule{};
  auto done =
      v.object(RULE_FIELDS, UnknownKeys::Reject, [&](std::size_t i, Value& value) -> R<void> {
        switch (i) {
          case 0:
            return assign(rule.id, value.string());
          case 1:
            return assign(rule.action, read_enum<FindingAction>(value, ACTIONS));
          default:
            return assign(rule.match, read_matcher(value));
        }
      });
  if (!done) return unexpected(done.error());
  return rule;
}

// Checks shape only. Any `schema_version` that fits 32 bits is taken, so 0 gets through and is
// refused later by `validate_policy`.
R<Policy> read_policy(Value& v) {
  Policy policy{};
  auto done =
      v.object(POLICY_FIELDS, UnknownKeys::Reject, [&](std::size_t i, Value& value) -> R<void> {
        switch (i) {
          case 0:
            return assign(policy.schema_version, read_u32(value));
          case 1:
            return assign(policy.default_action, read_enum<FindingAction>(value, ACTIONS));
          default:
            // The rules keep their document order, which the validator depends on when it reports
            // the first failing rule.
            return read_each(value, policy.rules, read_rule);
        }
      });
  if (!done) return unexpected(done.error());
  return policy;
}

// Writes `change` twice, once for the finding and once inside its evidence, and `read_evidence`
// insists that the two agree. The outer `change` must stay ahead of `evidence`, because
// `read_finding` needs it to choose the evidence type.
void write_json(JsonWriter& out, const FindingDecision& d) {
  out.begin_object();
  out.key("change").string(to_json_name(d.change));
  out.key("effect_kind").string(to_json_name(d.effect_kind));
  out.key("action").string(to_json_name(d.action));
  out.key("matched_rules").string_array(d.matched_rules);
  out.key("evidence").begin_object();
  out.key("change").string(to_json_name(d.change));
  // The JSON doesn't name the variant's alternative directly: added and removed evidence both use
  // the key `effect`, so the reader tells them apart by `change`.
  if (const auto* added = std::get_if<AddedEvidence>(&d.evidence)) {
    out.key("effect");
    model::write_json(out, added->effect);
  } else if (const auto* removed = std::get_if<RemovedEvidence>(&d.evidence)) {
    out.key("effect");
    model::write_json(out, removed->effect);
  } else {
    out.key("finding");
    // `std::get` throws if the evidence holds another alternative, and the `finding` member is
    // dereferenced, so it must be set.
    diff::write_json(out, *std::get<ChangedEvidence>(d.evidence).finding);
  }
  out.end_object();
  out.end_object();
}

// Turns the evidence object into the variant alternative that `change`, taken from the enclosing
// finding, calls for. For example, a finding that was `added` whose evidence says `removed` is an
// error, even if its `effect` reads well.
R<FindingEvidence> read_evidence(Value& v, ChangeKind change) {
  // `effect` and `finding` are optional for the object reader because which one is needed depends
  // on `change`; the checks after the read make the right one mandatory.
  static constexpr Field FIELDS[] = {{"change"}, {"effect", false}, {"finding", false}};
  ChangeKind named{};
  std::optional<model::CanonicalEffect> effect;
  std::optional<diff::ChangedEffect> finding;
  // Report readers skip unknown keys, unlike the policy readers, where a misspelt key must not
  // silently widen a rule.
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& value) -> R<void> {
    switch (i) {
      case 0:
        return assign(named, read_enum<ChangeKind>(value, CHANGES));
      case 1:
        return read_optional(value, effect, model::read_canonical_effect);
      default:
        return read_optional(value, finding, diff::read_changed_effect);
    }
  });
  if (!done) return unexpected(done.error());
  if (named != change)
    return unexpected(Error{"finding evidence names the change `" +
                            std::string(to_json_name(named)) + "` of a finding that was " +
                            std::string(to_json_name(change))});
  // Only the key that belongs to the change is used. If a changed finding also carries an
  // `effect`, that value is still parsed, and can still fail, but is then dropped.
  if (change == ChangeKind::Changed) {
    if (!finding) return unexpected(Error{"missing field `finding` in the evidence of a change"});
    return FindingEvidence(ChangedEvidence(std::move(*finding)));
  }
  if (!effect) return unexpected(Error{"missing field `effect` in the evidence of a finding"});
  if (change == ChangeKind::Added) return FindingEvidence(AddedEvidence{std::move(*effect)});
  return FindingEvidence(RemovedEvidence{std::move(*effect)});
}

R<FindingDecision> read_finding(Value& v) {
  static constexpr Field FIELDS[] = {
      {"change"}, {"effect_kind"}, {"action"}, {"matched_rules"}, {"evidence"}};
  // Optional so that the evidence case can tell "not read yet" from a real value; a plain enum
  // would start out looking like its zero enumerator.
  std::optional<ChangeKind> change;
  EffectKind kind{};
  FindingAction action{};
  std::vector<std::string> rules;
  std::optional<FindingEvidence> evidence;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& value) -> R<void> {
    switch (i) {
      case 0: {
        auto read = read_enum<ChangeKind>(value, CHANGES);
        if (!read) return unexpected(std::move(read.error()));
        // Stored as soon as it is read, not after the whole object, since the evidence case
        // further down relies on it within the same pass.
        change = *read;
        return {};
      }
      case 1:
        return assign(kind, read_enum<EffectKind>(value, EFFECTS));
      case 2:
        return assign(action, read_enum<FindingAction>(value, ACTIONS));
      case 3:
        return assign(rules, read_strings(value));
      default:
        // The evidence comes after "change" in every report this program writes.
        if (!change) return unexpected(value.error("finding evidence before its `change`"));
        auto read = read_evidence(value, *change);
        if (!read) return unexpected(std::move(read.error()));
        evidence = std::move(*read);
        return {};
    }
  });
  if (!done) return unexpected(done.error());
  // Both dereferences rest on FIELDS marking all five keys as required: a finding that lacks
  // `change` or `evidence` has already returned through `done`.
  return FindingDecision{*change, kind, action, std::move(rules), std::move(*evidence)};
}

// Reads the short form of a policy that a verdict report carries: where it came from, its version
// and its default action, without the rules.
R<PolicySummary> read_policy_summary(Value& v) {
  static constexpr Field FIELDS[] = {{"schema_version"}, {"source"}, {"default_action"}};
  PolicySummary summary{};
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& value) -> R<void> {
    switch (i) {
      case 0:
        return assign(summary.schema_version, read_u32(value));
      case 1:
        return assign(summary.source, value.string());
      default:
        return assign(summary.default_action, read_enum<FindingAction>(value, ACTIONS));
    }
  });
  if (!done) return unexpected(done.error());
  return summary;
}

// Collects the array into a local and returns it whole, which gives `assign` a single result to
// store. The two readers below do the same for their element types.
R<std::vector<model::CanonicalEffect>> read_effects(Value& v) {
  std::vector<model::CanonicalEffect> effects;
  auto done = read_each(v, effects, model::read_canonical_effect);
  if (!done) return unexpected(done.error());
  return effects;
}

R<std::vector<diff::ChangedEffect>> read_changes(Value& v) {
  std::vector<diff::ChangedEffect> changes;
  auto done = read_each(v, changes, diff::read_changed_effect);
  if (!done) return unexpected(done.error());
  return changes;
}

R<std::vector<FindingDecision>> read_findings(Value& v) {
  std::vector<FindingDecision> findings;
  auto done = read_each(v, findings, read_finding);
  if (!done) return unexpected(done.error());
  return findings;
}

/// The members of both report kinds, read in one pass; which kind it was is decided by the
/// keys present.
enum ReportKey : std::size_t {
  // Each enumerator is both an index into REPORT_FIELDS and a bit number in `read_report`'s `seen`
  // mask. The assertion below compares only the counts, so the order has to be kept by hand.
  SchemaVersion,
  BaselineDigest,
  Target,
  Added,
  Removed,
  Changed,
  VerdictKey,
  PolicyKey,
  Findings,
  ErrorKey,
  REPORT_KEY_COUNT
};
// Nothing is required at this level, since a document of one kind lacks the other kind's keys.
// `read_report` does the presence checks itself once it knows the kind.
constexpr Field REPORT_FIELDS[] = {{"schema_version", false}, {"baseline_digest", false},
                                   {"target", false},         {"added", false},
                                   {"removed", false},        {"changed", false},
                                   {"verdict", false},        {"policy", false},
                                   {"findings", false},       {"error", false}};
static_assert(std::size(REPORT_FIELDS) == REPORT_KEY_COUNT);

/// The report, or none for a document with the keys of neither kind.
R<std::optional<ReportDocument>> read_report(Value& v) {
  // One bit per key that occurred, whatever its value. The optionals can't show this: `"error":
  // null` sets bit 9 but leaves `error` empty, and a verdict report must have the key even when
  // there is no error.
  std::uint64_t seen = 0;
  std::optional<std::uint32_t> version;
  std::optional<std::string> digest, error;
  std::optional<diff::TargetOutcome> target;
  std::optional<PolicySummary> summary;
  diff::DiffReport drift;
  VerdictReport verdict;
  const auto string = [](Value& x) { return x.string(); };
  auto done =
      v.object(REPORT_FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& value) -> R<void> {
        seen |= std::uint64_t{1} << i;
        switch (static_cast<ReportKey>(i)) {
          case SchemaVersion: {
            auto number = read_u32(value);
            if (!number) return unexpected(std::move(number.error()));
            // Refused at once: a later version may give the other keys another shape.
            if (*number != 2)
              return unexpected(
                  Error{"unsupported report schema version: " + std::to_string(*number)});
            // Only 2 gets this far, so below it matters just whether `version` was set.
            version = *number;
            return {};
          }
          case BaselineDigest:
            return read_optional(value, digest, string);
          case Target:
            return read_optional(value, target, diff::read_target_outcome);
          case Added:
            return assign(drift.added, read_effects(value));
          case Removed:
            return assign(drift.removed, read_effects(value));
          case Changed:
            return assign(drift.changed, read_changes(value));
          case VerdictKey:
            return assign(verdict.verdict, read_enum<Verdict>(value, VERDICTS));
          case PolicyKey:
            return read_optional(value, summary, read_policy_summary);
          case Findings:
            return assign(verdict.findings, read_findings(value));
          case ErrorKey:
            return read_optional(value, error, string);
          // Not a key, as it is one past the last index. The case is there so that the switch
          // names each enumerator.
          case REPORT_KEY_COUNT:
            break;
        }
        return {};
      });
  if (!done) return unexpected(done.error());

  const auto has = [&](ReportKey key) { return (seen >> key & 1) != 0; };
  const auto missing = [](ReportKey key) {
    return unexpected(Error{"missing field `" + std::string(REPORT_FIELDS[key].name) + "`"});
  };
  // One key is enough to claim a kind, so an incomplete report gets a "missing field" error
  // instead of passing for an unrelated document. `schema_version`, `baseline_digest` and `target`
  // belong to both kinds and decide nothing.
  const bool diff_keys = has(Added) || has(Removed) || has(Changed);
  const bool verdict_keys = has(VerdictKey) || has(Findings) || has(PolicyKey) || has(ErrorKey);
  // Not an error, so the caller may try the bytes as something else. A policy file with
  // `schema_version` 2 ends here, but one with version 3 has already failed as an unsupported
  // report version.
  if (!diff_keys && !verdict_keys) return std::nullopt;
  if (diff_keys && verdict_keys)
    return unexpected(Error{"a document with the keys of both a diff report and a verdict report"});
  // Tested after the kind is known, so that a document that is no report isn't blamed for lacking
  // a version.
  if (!version) return missing(SchemaVersion);
  if (diff_keys) {
    // The list order decides which absence is reported: `{"schema_version": 2, "added": []}` names
    // `baseline_digest`, though `target`, `removed` and `changed` are missing too.
    for (const ReportKey key : {BaselineDigest, Target, Added, Removed, Changed})
      if (!has(key)) return missing(key);
    // The keys are present by now, but either may have been `null`, which a diff report doesn't
    // allow.
    if (!digest || !target)
      return unexpected(Error{"a diff report needs a `baseline_digest` and a `target`"});
    drift.baseline_digest = std::move(*digest);
    drift.target = *target;
    return std::optional<ReportDocument>(std::move(drift));
  }
  // Here presence is all that is asked: `baseline_digest`, `target`, `policy` and `error` may be
  // `null`, and the optionals are then moved on empty.
  for (const ReportKey key : {BaselineDigest, Target, VerdictKey, PolicyKey, Findings, ErrorKey})
    if (!has(key)) return missing(key);
  verdict.baseline_digest = std::move(digest);
  verdict.target = target;
  verdict.policy = std::move(summary);
  verdict.error = std::move(error);
  return std::optional<ReportDocument>(std::move(verdict));
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program and callers
// needn't copy them.
std::string_view to_json_name(FindingAction action) { return name(ACTIONS, action); }
std::string_view to_json_name(ChangeKind change) { return name(CHANGES, change); }
std::string_view to_json_name(EffectKind kind) { return name(EFFECTS, kind); }
std::string_view to_json_name(Verdict verdict) { return name(VERDICTS, verdict); }

// Covers syntax and shape, with a line and column in the errors. The rules' meaning is not
// checked, so a caller must still run `validate_policy` on the result.
Result<Policy, Error> parse_policy(model::json::Input bytes) {
  Policy policy{};
  // The callback can return only success or an error, so the policy leaves through the captured
  // local, which is set after the whole root was read.
  auto done = model::json::read_document(bytes, [&](Value& root) -> R<void> {
    auto read = read_policy(root);
    if (!read) return unexpected(read.error());
    policy = std::move(*read);
    return {};
  });
  if (!done) return unexpected(done.error());
  return policy;
}

// Has three outcomes: an error for bad JSON or a malformed report, an empty optional for a
// document that is neither kind, and otherwise the report.
Result<std::optional<ReportDocument>, Error> read_report_document(model::json::Input bytes) {
  std::optional<ReportDocument> document;
  auto done = model::json::read_document(bytes, [&](Value& root) -> R<void> {
    auto read = read_report(root);
    if (!read) return unexpected(std::move(read.error()));
    document = std::move(*read);
    return {};
  });
  if (!done) return unexpected(done.error());
  return document;
}

// For callers that accept nothing but a report: the empty outcome of `read_report_document`
// becomes an error too.
Result<ReportDocument, Error> parse_report_document(model::json::Input bytes) {
  auto document = read_report_document(bytes);
  if (!document) return unexpected(std::move(document.error()));
  // `document` is a result holding an optional. The test above asks whether reading failed, this
  // one whether a report was found.
  if (!*document) return unexpected(Error{std::string(NOT_A_REPORT)});
  return std::move(**document);
}

// Writes a form that `parse_policy` reads back. The matcher's first seven keys appear in each
// rule, as `null` when unset.
void write_json(JsonWriter& out, const Policy& policy) {
  out.begin_object();
  out.key("schema_version").uint(policy.schema_version);
  out.key("default_action").string(to_json_name(policy.default_action));
  out.key("rules").begin_array();
  for (const PolicyRule& rule : policy.rules) {
    out.begin_object();
    out.key("id").string(rule.id);
    out.key("action").string(to_json_name(rule.action));
    const RuleMatcher& m = rule.match;
    out.key("match").begin_object();
    out.key("change");
    // The conditional is used for its effect: exactly one value must follow each key.
    m.change ? out.string(to_json_name(*m.change)) : out.null();
    out.key("effect");
    m.effect ? out.string(to_json_name(*m.effect)) : out.null();
    out.key("path_class");
    m.path_class ? out.string(model::to_json_name(*m.path_class)) : out.null();
    out.key("path_prefix").optional_string(m.path_prefix);
    out.key("executable_family").optional_string(m.executable_family);
    out.key("network_ip").optional_string(m.network_ip);
    out.key("network_port").optional_uint(m.network_port);
    // The last two keys are left out when unset, not written as `null`, so a policy that doesn't
    // use them shows no trace of these schema 3 fields. The reader treats both forms alike.
    if (m.dns_name) out.key("dns_name").string(*m.dns_name);
    if (m.path_pattern) out.key("path_pattern").string(*m.path_pattern);
    out.end_object();
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

std::string to_pretty_json(const Policy& policy) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, policy);
  return text;
}

// Writes each key even when its value is `null`, because `read_report` refuses a verdict report in
// which one of them is absent.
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

// The writer appends to `text`, so the string is declared first and outlives it.
std::string to_pretty_json(const VerdictReport& report) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, report);
  return text;
}

}  // namespace vantorquill::policy
