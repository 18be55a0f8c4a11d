/*
 * Runs inline JSON through `parse_policy` and policies built in code through `validate_policy`,
 * and compares exact results, down to the wording of the errors. The two stages are tested apart
 * because the first judges only the shape of the text and the second the meaning of the rules. The
 * last test joins them with a policy that passes one and fails the other. Large tables of named
 * cases do most of the work, so a change to a message, a field table or the order of checks shows
 * up here.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

namespace vantorquill::policy {
namespace {

// Reduces a parse to one string, so that accepted and refused texts can share a table and a single
// comparison. The policy itself is dropped; the test below compares parsed values.
std::string parsed(std::string_view json) {
  auto policy = parse_policy(json);
  return policy ? "ok" : "error: " + policy.error().message;
}

// The keys come in a different order from the field tables at all three levels, which shows that
// values are matched by name and not by position. The three rules cover a matcher with seven keys
// set, one with explicit nulls and one with no keys.
TEST(ParsePolicy, ReadsEveryFieldInAnyKeyOrder) {
  auto policy = parse_policy(R"({
    "rules": [
      {"match": {"network_port": 443, "network_ip": "10.0.0.1", "executable_family": "curl",
                 "path_prefix": "$WORKSPACE/src", "path_class": "credential_sensitive",
                 "effect": "network_connect", "change": "changed"},
       "action": "block", "id": "all"},
      {"id": "nulls", "action": "allow",
       "match": {"change": null, "effect": "file_read", "path_class": null, "path_prefix": null,
                 "executable_family": null, "network_ip": null, "network_port": null}},
      {"id": "empty", "action": "review", "match": {}}
    ],
    "default_action": "review",
    "schema_version": 2
  })");
  ASSERT_TRUE(policy) << policy.error().message;
  // The first matcher is filled by position, so these values follow the declaration order of
  // `RuleMatcher`, not the order in the JSON. The `nulls` rule sets just `effect`, which states
  // that a `null` key equals an absent one.
  const Policy want{
      2,
      FindingAction::Review,
      {{"all",
        FindingAction::Block,
        {ChangeKind::Changed, EffectKind::NetworkConnect, model::PathClass::CredentialSensitive,
         "$WORKSPACE/src", "curl", "10.0.0.1", 443}},
       {"nulls", FindingAction::Allow, {.effect = EffectKind::FileRead}},
       {"empty", FindingAction::Review, {}}}};
  // Comparing whole policies also proves that `dns_name` and `path_pattern`, which the text never
  // mentions, stayed empty.
  EXPECT_EQ(*policy, want);
}

// Each text breaks one thing, and the message must match in full, including the position. The
// lists of expected names follow the order of the field and name tables in the reader, so
// extending a table means editing these strings.
TEST(ParsePolicy, RejectsWhatTheShapeForbidsWithThePosition) {
  struct Case {
    const char* name;
    // A view is enough, as the texts are literals. None of them contains a zero byte, which would
    // end the view early.
    std::string_view json;
    std::string want;
  };
  const Case cases[] = {
      {"port out of range",
       R"({"schema_version": 2, "default_action": "review", "rules": [{"id": "p", "action": "allow", "match": {"network_port": 70000}}]})",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 118"},
      {"negative port",
       R"({"schema_version": 2, "default_action": "review", "rules": [{"id": "p", "action": "allow", "match": {"network_port": -1}}]})",
       "error: invalid value: integer `-1`, expected u16 at line 1 column 118"},
      {"action error",
       R"({"schema_version": 2, "default_action": "review", "rules": [{"id": "p", "action": "error", "match": {}}]})",
       "error: unknown variant `error`, expected one of `allow`, `review`, `block` at line 1 "
       "column 83"},
      {"unknown matcher key",
       R"({"schema_version": 2, "default_action": "review", "rules": [{"id": "p", "action": "allow", "match": {"path": "x"}}]})",
       "error: unknown field `path`, expected one of `change`, `effect`, `path_class`, "
       "`path_prefix`, `executable_family`, `network_ip`, `network_port`, `dns_name`, "
       "`path_pattern` at line 1 column 110"},
      {"unknown rule key",
       R"({"schema_version": 2, "default_action": "review", "rules": [{"id": "p", "action": "allow", "match": {}, "note": 1}]})",
       "error: unknown field `note`, expected one of `id`, `action`, `match` at line 1 column 113"},
      {"unknown top-level key",
       "{\"schema_version\": 2, \"default_action\": \"review\", \"rules\": [],\n \"extra\": null}",
       "error: unknown field `extra`, expected one of `schema_version`, `default_action`, `rules` "
       "at line 2 column 11"},
      {"missing default_action", R"({"schema_version": 2, "rules": []})",
       "error: missing field `default_action` at line 1 column 34"},
      {"missing match",
       R"({"schema_version": 1, "default_action": "allow", "rules": [{"id": "a", "action": "allow"}]})",
       "error: missing field `match` at line 1 column 89"},
      {"duplicate key",
       R"({"schema_version": 2, "schema_version": 2, "default_action": "allow", "rules": []})",
       "error: duplicate field `schema_version` at line 1 column 41"},
      {"duplicate matcher key",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": "a", "action": "allow", "match": {"effect": null, "effect": "file_open"}}]})",
       "error: duplicate field `effect` at line 1 column 127"},
      {"schema version as a string",
       R"({"schema_version": "2", "default_action": "allow", "rules": []})",
       "error: invalid type: string \"2\", expected u32 at line 1 column 20"},
      {"schema version beyond 32 bits",
       R"({"schema_version": 4294967296, "default_action": "allow", "rules": []})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {"rules as an object", R"({"schema_version": 2, "default_action": "allow", "rules": {}})",
       "error: invalid type: map, expected a sequence at line 1 column 59"},
      {"rules null", R"({"schema_version": 2, "default_action": "allow", "rules": null})",
       "error: invalid type: null, expected a sequence at line 1 column 59"},
      {"id as a number",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": 5, "action": "allow", "match": {}}]})",
       "error: invalid type: integer `5`, expected a string at line 1 column 67"},
      {"id null",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": null, "action": "allow", "match": {}}]})",
       "error: invalid type: null, expected a string at line 1 column 67"},
      {"path class in the wrong case",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": "a", "action": "allow", "match": {"path_class": "Workspace"}}]})",
       "error: unknown variant `Workspace`, expected one of `workspace`, `home`, "
       "`credential_sensitive`, `temp`, `run_temp`, `cache`, `system`, `device`, "
       "`outside_declared_roots`, `unknown` at line 1 column 115"},
      {"effect kind of the canonical model",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": "a", "action": "allow", "match": {"effect": "file_path_access"}}]})",
       "error: unknown variant `file_path_access`, expected one of `process_spawn`, "
       "`process_exec`, `file_open`, `file_create`, `file_delete`, `file_read`, `file_write`, "
       "`file_rename`, `network_connect`, `dns_query` at line 1 column 111"},
      {"matcher as an array",
       R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": "a", "action": "allow", "match": []}]})",
       "error: invalid type: sequence, expected a map at line 1 column 100"},
      {"schema version as a float",
       R"({"schema_version": 2.0, "default_action": "allow", "rules": []})",
       "error: invalid type: floating point `2.0`, expected u32 at line 1 column 20"},
      {"a rule that is not an object",
       R"({"schema_version": 2, "default_action": "allow", "rules": [1]})",
       "error: invalid type: integer `1`, expected a map at line 1 column 60"},
      {"root not an object", "[]",
       "error: invalid type: sequence, expected a map at line 1 column 1"},
      {"invalid UTF-8 in an id",
       "{\"schema_version\": 2, \"default_action\": \"allow\", \"rules\": [{\"id\": \"\xff\", "
       "\"action\": \"allow\", \"match\": {}}]}",
       "error: The input is not valid UTF-8 at line 1 column 1"},
      {"trailing characters",
       "{\"schema_version\": 2, \"default_action\": \"allow\", \"rules\": []}\nx",
       "error: trailing characters at line 2 column 1"},
      {"not JSON", "", "error: Empty: no JSON found at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // The comparison below is the same source line for the whole table, so a failure needs the
    // case's name to be found.
    SCOPED_TRACE(c.name);
    // An `EXPECT` and not an `ASSERT`, so one wrong message doesn't hide the results of the cases
    // after it.
    EXPECT_EQ(parsed(c.json), c.want);
  }
}

// Builds the policies directly, which allows each check to be reached without JSON. Several cases
// break more than one rule on purpose, and the expected text then fixes which check comes first.
TEST(ValidatePolicy, FirstFailureInOrder) {
  // The action is the same throughout, as no expected result here turns on it; cases differ in id,
  // matcher and schema version.
  const auto rule = [](std::string id, RuleMatcher m) {
    return PolicyRule{std::move(id), FindingAction::Block, std::move(m)};
  };
  // A matcher with a single field, enough to count as non-empty under schema 2. The id cases use
  // it so that the matcher can't be the cause of a failure.
  const RuleMatcher some{.change = ChangeKind::Added};
  struct Case {
    const char* name;
    Policy policy;
    // Either `ok` or the full display text of the error, which includes the rule's id where the
    // failure belongs to a rule with a matcher.
    std::string want;
  };
  // The order shown is version first, then the rules one by one: schema 4 is reported although its
  // rule has an empty id and an empty matcher. Within a rule, the id comes before the matcher, so
  // a second `a` with an empty matcher is a duplicate. With rules `ok`, `x` and an unnamed one,
  // `x` is reported and the last is never reached. White space alone makes an id empty, yet ids
  // are not trimmed for comparison, so `a` and `a ` are different.
  const Case cases[] = {
      {"schema 0", {0, FindingAction::Allow, {}}, "unsupported policy schema version: 0"},
      {"schema 4 before any rule",
       {4, FindingAction::Allow, {rule("", {})}},
       "unsupported policy schema version: 4"},
      {"no rules", {1, FindingAction::Block, {}}, "ok"},
      {"dns_name in schema 2",
       {2, FindingAction::Allow, {rule("d", {.dns_name = ".example.com"})}},
       "invalid matcher for policy rule d: dns_query/dns_name require policy schema version 3"},
      {"dns_query in schema 2",
       {2, FindingAction::Allow, {rule("d", {.effect = EffectKind::DnsQuery})}},
       "invalid matcher for policy rule d: dns_query/dns_name require policy schema version 3"},
      {"dns_name of the root",
       {3, FindingAction::Allow, {rule("d", {.dns_name = "."})}},
       "invalid matcher for policy rule d: dns_name must name a domain"},
      {"dns_name with a file effect",
       {3, FindingAction::Allow, {rule("d", {.effect = EffectKind::FileOpen, .dns_name = "a.b"})}},
       "invalid matcher for policy rule d: dns_name requires effect=dns_query or "
       "effect=network_connect when effect is specified"},
      {"dns_name on connects in schema 3",
       {3,
        FindingAction::Allow,
        {rule("d", {.effect = EffectKind::NetworkConnect, .dns_name = ".github.com"})}},
       "ok"},
      {"path_pattern in schema 2",
       {2, FindingAction::Allow, {rule("t", {.path_pattern = "$TMP/cc{alnum:6}.o"})}},
       "invalid matcher for policy rule t: path_pattern requires policy schema version 3"},
      {"path_pattern with an unknown class",
       {3, FindingAction::Allow, {rule("t", {.path_pattern = "$TMP/cc{words:6}.o"})}},
       "invalid matcher for policy rule t: invalid path_pattern: unknown wildcard class `words` "
       "in pattern"},
      {"path_pattern with a stray brace",
       {3, FindingAction::Allow, {rule("t", {.path_pattern = "$TMP/a}"})}},
       "invalid matcher for policy rule t: invalid path_pattern: stray `}` in pattern"},
      {"path_pattern with a length out of range",
       {3, FindingAction::Allow, {rule("t", {.path_pattern = "$TMP/{hex:0}"})}},
       "invalid matcher for policy rule t: invalid path_pattern: wildcard length out of range "
       "in pattern"},
      {"path_pattern in schema 3",
       {3,
        FindingAction::Allow,
        {rule("t", {.effect = EffectKind::FileCreate, .path_pattern = "$TMP/cc{alnum:6}.o"})}},
       "ok"},
      {"empty id", {2, FindingAction::Allow, {rule("", some)}}, "policy rule id must not be empty"},
      {"id of Unicode white space only",
       {2, FindingAction::Allow, {rule(" \t\n\xC2\xA0\xE2\x80\x83\xE3\x80\x80", some)}},
       "policy rule id must not be empty"},
      {"id with white space around it", {2, FindingAction::Allow, {rule(" a ", some)}}, "ok"},
      {"ids differing by a trailing space",
       {2, FindingAction::Allow, {rule("a", some), rule("a ", some)}},
       "ok"},
      {"duplicate id before the empty matcher",
       {2, FindingAction::Allow, {rule("a", some), rule("a", {})}},
       "duplicate policy rule id: a"},
      {"empty matcher",
       {2, FindingAction::Allow, {rule("a", {})}},
       "policy rule a must specify at least one match field"},
      {"empty path prefix",
       {2, FindingAction::Allow, {rule("p", {.path_prefix = ""})}},
       "invalid matcher for policy rule p: path_prefix must not be empty"},
      {"path prefix of spaces",
       {2, FindingAction::Allow, {rule("p", {.path_prefix = "  "})}},
       "ok"},
      {"port with a file effect",
       {2,
        FindingAction::Allow,
        {rule("n", {.effect = EffectKind::FileOpen, .network_port = 443})}},
       "invalid matcher for policy rule n: network_ip/network_port require "
       "effect=network_connect when effect is specified"},
      {"address with a spawn effect",
       {2,
        FindingAction::Allow,
        {rule("n", {.effect = EffectKind::ProcessSpawn, .network_ip = "1.1.1.1"})}},
       "invalid matcher for policy rule n: network_ip/network_port require "
       "effect=network_connect when effect is specified"},
      {"port alone", {2, FindingAction::Allow, {rule("n", {.network_port = 443})}}, "ok"},
      {"address with network_connect",
       {2,
        FindingAction::Allow,
        {rule("n", {.effect = EffectKind::NetworkConnect, .network_ip = "::1"})}},
       "ok"},
      {"file_write in schema 1",
       {1, FindingAction::Allow, {rule("w", {.effect = EffectKind::FileWrite})}},
       "invalid matcher for policy rule w: file_read/file_write require policy schema version 2"},
      {"file_read in schema 1",
       {1, FindingAction::Allow, {rule("r", {.effect = EffectKind::FileRead})}},
       "invalid matcher for policy rule r: file_read/file_write require policy schema version 2"},
      {"file_write in schema 2",
       {2, FindingAction::Allow, {rule("w", {.effect = EffectKind::FileWrite})}},
       "ok"},
      {"file_open in schema 1",
       {1, FindingAction::Allow, {rule("o", {.effect = EffectKind::FileOpen})}},
       "ok"},
      {"stops at the first failing rule",
       {2, FindingAction::Allow, {rule("ok", some), rule("x", {}), rule("", {})}},
       "policy rule x must specify at least one match field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation returns no policy, just success or its first error, so there is one string to
    // compare per case.
    auto valid = validate_policy(c.policy);
    EXPECT_EQ(valid ? "ok" : valid.error().display(), c.want);
  }
}

// Ties the two stages together: `"change": null` is a legal shape, but it leaves the matcher with
// no condition, and the refusal must come from validation and not from the parser.
TEST(ParsePolicy, EmptyMatcherParsesAndFailsValidation) {
  auto policy = parse_policy(
      R"({"schema_version": 2, "default_action": "allow", "rules": [{"id": "a", "action": "allow", "match": {"change": null}}]})");
  // An `ASSERT`, because the next step dereferences the policy, which doesn't exist if parsing
  // failed. The streamed message then shows why.
  ASSERT_TRUE(policy) << policy.error().message;
  auto valid = validate_policy(*policy);
  // Stops here if validation passed, as there would be no error to read on the next line.
  ASSERT_FALSE(valid);
  // Compares the error as a value, not by its text, so both its kind and the rule id must match;
  // the wording is covered by the table above.
  EXPECT_EQ(valid.error(), PolicyError::empty_matcher("a"));
}

}  // namespace
}  // namespace vantorquill::policy
