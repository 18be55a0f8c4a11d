/*
 * Checks policy evaluation from its smallest step to its finished output: an effect gets a kind, a
 * matcher accepts or rejects it, matched rules and the default action become a decision, and the
 * decisions of a whole diff become a verdict that is printed as JSON. Effects come mostly from the
 * shared model fixtures, so a row shows only the property it is about. The larger tests are tables
 * whose rows carry a name that is put in the trace, and a failing row does not stop the rows after
 * it. Tests share no mutable state; the helpers build a fresh policy or diff on each call.
 */
#include <gtest/gtest.h>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"
#include "policy/policy.h"

namespace vantorquill::policy {
namespace {

using namespace model::fixtures;
using model::FileOperation;
using model::Inet;
using model::Inet6;
using model::Other;
using model::Unix;

// Each EffectKind enumerator has one row here. File accesses are split by operation into five
// kinds, while a connection is NetworkConnect even for an address family without an IP, such as
// Other{3}.
TEST(EffectKind, FromTheCanonicalKindAndOperation) {
  const std::pair<CanonicalEffect, EffectKind> cases[] = {
      {spawned(std::nullopt), EffectKind::ProcessSpawn},
      {executed(std::nullopt, CC), EffectKind::ProcessExec},
      {accessed(FileOperation::Open, path("a")), EffectKind::FileOpen},
      {accessed(FileOperation::Create, path("a")), EffectKind::FileCreate},
      {accessed(FileOperation::Delete, path("a")), EffectKind::FileDelete},
      {accessed(FileOperation::Read, path("a")), EffectKind::FileRead},
      {accessed(FileOperation::Write, path("a")), EffectKind::FileWrite},
      {renamed("a", "b"), EffectKind::FileRename},
      {connection(Other{3}), EffectKind::NetworkConnect},
      {queried("example.com"), EffectKind::DnsQuery},
  };
  for (const auto& [effect, kind] : cases) {
    SCOPED_TRACE(to_json_name(kind));
    EXPECT_EQ(effect_kind(effect), kind);
  }
}

// A condition needs a property to look at: when the effect lacks it, the matcher fails instead of
// skipping the condition. That is why a spawn without an actor or an unnamed unix socket gives
// false for the path class.
TEST(Matches, ConditionsLookAtThePropertiesOfEachKind) {
  // These matchers set one condition each, except removed_read, and leave the others absent, so a
  // row's result depends on that condition alone.
  const RuleMatcher workspace{.path_class = PathClass::Workspace};
  // Without a trailing slash the prefix takes the directory itself and all below it, but must end
  // at a component boundary: "$TMP/build" and "$TMP/build/x.o" match, "$TMP/builder/x.o" does not.
  const RuleMatcher build{.path_prefix = "$TMP/build"};
  // With the trailing slash only paths below match, so "$WORKSPACE" itself is left out.
  const RuleMatcher under_workspace{.path_prefix = "$WORKSPACE/"};
  const RuleMatcher cc{.executable_family = "cc"};
  const RuleMatcher port{.network_port = 443};
  // The address is compared as written. "0:0:0:0:0:0:0:1" is the same IPv6 address as "::1" and
  // still does not match.
  const RuleMatcher loopback6{.network_ip = "::1"};
  // Two conditions are joined by "and": a removed write fails on the effect, a changed read fails
  // on the change.
  const RuleMatcher removed_read{.change = ChangeKind::Removed, .effect = EffectKind::FileRead};
  const auto tmp = [](std::string value) { return path(std::move(value), PathClass::Temp); };
  const auto in_workspace_exe = exe("$WORKSPACE/tool", PathClass::Workspace);
  struct Case {
    const char* name;
    // A reference to one of the matchers above, which live until the end of the test.
    const RuleMatcher& matcher;
    ChangeKind change;
    CanonicalEffect effect;
    bool want;
  };
  // An exec is judged by its second argument, the new executable, for path class and family alike:
  // executed(SH, CC) is in family "cc" and executed(CC, SH) is not. A rename is judged here by its
  // destination only, so moving a file out of "$TMP/build" does not match that prefix;
  // decide_finding adds the check of the source.
  const Case cases[] = {
      {"class: spawn without actor", workspace, ChangeKind::Added, spawned(std::nullopt), false},
      {"class: spawn by the actor's path", workspace, ChangeKind::Added, spawned(in_workspace_exe),
       true},
      {"class: exec by the new executable", workspace, ChangeKind::Added,
       executed(CC, in_workspace_exe), true},
      {"class: exec not by what it replaced", workspace, ChangeKind::Added,
       executed(in_workspace_exe, CC), false},
      {"class: file target", workspace, ChangeKind::Added, opened("$WORKSPACE/a"), true},
      {"class: rename destination", workspace, ChangeKind::Added,
       renamed("$WORKSPACE/a", "$WORKSPACE/b"), true},
      {"class: inet has no path", workspace, ChangeKind::Added, connection(Inet{"1.1.1.1", 1}),
       false},
      {"class: other family has no path", workspace, ChangeKind::Added, connection(Other{1}),
       false},
      {"class: unix socket path", workspace, ChangeKind::Added,
       connection(Unix{path("$WORKSPACE/s")}), true},
      {"class: unnamed unix socket", workspace, ChangeKind::Added, connection(Unix{std::nullopt}),
       false},
      {"prefix: below it", build, ChangeKind::Added,
       accessed(FileOperation::Write, tmp("$TMP/build/x.o")), true},
      {"prefix: equal to it", build, ChangeKind::Added,
       accessed(FileOperation::Write, tmp("$TMP/build")), true},
      {"prefix: not a component boundary", build, ChangeKind::Added,
       accessed(FileOperation::Write, tmp("$TMP/builder/x.o")), false},
      {"prefix: rename into it from outside", build, ChangeKind::Added,
       model::FileRename{CC, {CC}, path("$WORKSPACE/x.o"), tmp("$TMP/build/x.o")}, true},
      {"prefix: rename out of it", build, ChangeKind::Added,
       model::FileRename{CC, {CC}, tmp("$TMP/build/x.o"), path("$WORKSPACE/x.o")}, false},
      {"prefix ending in /: everything below", under_workspace, ChangeKind::Added,
       opened("$WORKSPACE/a/b"), true},
      {"prefix ending in /: not the root itself", under_workspace, ChangeKind::Added,
       opened("$WORKSPACE"), false},
      {"prefix: case-sensitive", under_workspace, ChangeKind::Added, opened("$workspace/a"), false},
      {"prefix: connection has no path", build, ChangeKind::Added,
       connection(Inet{"$TMP/build", 1}), false},
      {"family: the actor of a file access", cc, ChangeKind::Added, opened("$WORKSPACE/a"), true},
      {"family: no actor", cc, ChangeKind::Added,
       accessed(FileOperation::Read, path("a"), std::nullopt), false},
      {"family: the new executable of an exec", cc, ChangeKind::Added, executed(SH, CC), true},
      {"family: not the replaced one", cc, ChangeKind::Added, executed(CC, SH), false},
      {"family: the actor of a connection", cc, ChangeKind::Added, connection(Other{1}), true},
      {"port: inet6 443", port, ChangeKind::Added, connection(Inet6{"::1", 443}), true},
      {"port: inet 80", port, ChangeKind::Added, connection(Inet{"1.1.1.1", 80}), false},
      {"port: never a unix socket", port, ChangeKind::Added, connection(Unix{path("/s")}), false},
      {"ip: exact text", loopback6, ChangeKind::Added, connection(Inet6{"::1", 1}), true},
      {"ip: no address normalization", loopback6, ChangeKind::Added,
       connection(Inet6{"0:0:0:0:0:0:0:1", 1}), false},
      {"change and effect: a removed read", removed_read, ChangeKind::Removed,
       accessed(FileOperation::Read, path("a")), true},
      {"change and effect: a changed read", removed_read, ChangeKind::Changed,
       accessed(FileOperation::Read, path("a")), false},
      {"change and effect: a removed write", removed_read, ChangeKind::Removed,
       accessed(FileOperation::Write, path("a")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is a separate argument of matches, so it is derived from the same effect to keep
    // the two consistent.
    EXPECT_EQ(matches(c.matcher, c.change, effect_kind(c.effect), c.effect), c.want);
  }
}

// A leading dot makes the name a suffix made of whole labels. ".example.com" takes "example.com"
// and any depth below it, but not "badexample.com", which ends in the same letters without a label
// boundary.
TEST(Matches, DnsNameExactOrBySuffixOnQueriesAndResolvedConnects) {
  const RuleMatcher exact{.dns_name = "example.com"};
  const RuleMatcher below{.dns_name = ".example.com"};
  // Without the effect condition a DNS name also applies to connects. Adding DnsQuery restricts it
  // to the queries themselves, so the resolved connect below fails this matcher and passes the one
  // before.
  const RuleMatcher below_queries{.effect = EffectKind::DnsQuery, .dns_name = ".example.com"};
  model::NetworkConnectAttempt resolved{CC, chain_of(CC), Inet{"140.82.112.3", 443}};
  // Only the name ties this connect to the domain. The row with the same address and port but no
  // name does not match.
  resolved.name = "github.example.com";
  struct Case {
    const char* name;
    const RuleMatcher& matcher;
    CanonicalEffect effect;
    bool want;
  };
  const Case cases[] = {
      {"exact name", exact, queried("example.com"), true},
      {"exact does not take a name below", exact, queried("www.example.com"), false},
      {"suffix takes its apex", below, queried("example.com"), true},
      {"suffix takes any depth below", below, queried("c2VjcmV0.exfil.example.com"), true},
      {"suffix is whole labels", below, queried("badexample.com"), false},
      {"suffix is not a prefix", below, queried("example.com.evil.net"), false},
      {"a connect by the name it was resolved from", below, resolved, true},
      {"a connect without a name", below, connection(Inet{"140.82.112.3", 443}), false},
      {"a file has no name", below, opened("$WORKSPACE/example.com"), false},
      {"effect narrows to queries", below_queries, resolved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.matcher, ChangeKind::Added, effect_kind(c.effect), c.effect), c.want);
  }
}

// A pattern must account for the complete path value, and {alnum:6} takes exactly six letters or
// digits. "ccQ8xWz2.o" supplies six, "ccQ8xWz.o" only five.
TEST(Matches, PathPatternMatchesTheWholeValueWithModelsMatcher) {
  const RuleMatcher object{.path_pattern = "$TMP/cc{alnum:6}.o"};
  // In "st/abcde" the slash and five letters also make six characters, so that row fails because
  // of the slash and not because of the length.
  const RuleMatcher archive{.path_pattern = "$WORKSPACE/build/st{alnum:6}"};
  // The doubled backslashes are C++ escapes. The pattern itself holds one backslash before each
  // brace, which makes the brace literal.
  const RuleMatcher escaped{.path_pattern = "$WORKSPACE/\\{a\\}"};
  // Calling matches directly bypasses validate_policy, which would reject this pattern. The row
  // fixes that an unreadable pattern then gives false and not a match.
  const RuleMatcher broken{.path_pattern = "$TMP/{nope:1}"};  // never valid: matches nothing
  struct Case {
    const char* name;
    const RuleMatcher& matcher;
    CanonicalEffect effect;
    bool want;
  };
  const Case cases[] = {
      {"the next run's name", object, opened("$TMP/ccQ8xWz2.o"), true},
      {"too short", object, opened("$TMP/ccQ8xWz.o"), false},
      {"another suffix", object, opened("$TMP/ccQ8xWz2.s"), false},
      {"whole value, not a prefix", object, opened("$TMP/ccQ8xWz2.o/x"), false},
      {"a wildcard never takes a slash", archive, opened("$WORKSPACE/build/st/abcde"), false},
      {"ar's member", archive, opened("$WORKSPACE/build/stAb12Cd"), true},
      {"literal braces", escaped, opened("$WORKSPACE/{a}"), true},
      {"a rename by its destination", object, renamed("$WORKSPACE/x", "$TMP/ccAAAAAA.o"), true},
      {"a connect has no file path", object, connection(Inet{"127.0.0.1", 1}), false},
      {"an invalid pattern", broken, opened("$TMP/a"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.matcher, ChangeKind::Added, effect_kind(c.effect), c.effect), c.want);
  }
}

// Covering is decided from the text of the two matchers. A prefix covers a pattern when it covers
// the literal directory the pattern starts with, here "$TMP"; a pattern covers another pattern
// only when both are the same.
TEST(Covers, PatternsByTheirDirectoryAndOnlyByThemselves) {
  const RuleMatcher object{.path_pattern = "$TMP/cc{alnum:6}.o"};
  EXPECT_TRUE(covers(object, object));
  EXPECT_TRUE(covers({.path_prefix = "$TMP"}, object));
  EXPECT_TRUE(covers({.path_prefix = "$TMP/"}, object));
  EXPECT_FALSE(covers({.path_prefix = "$TMP/cc"}, object));  // "$TMP/cc" is not its directory
  // The reverse fails because the prefix also accepts paths such as "$TMP/x", which the pattern
  // rejects.
  EXPECT_FALSE(covers(object, {.path_prefix = "$TMP"}));
  EXPECT_FALSE(covers(object, {.path_pattern = "$TMP/cc{alnum:6}.s"}));
  EXPECT_TRUE(covers({.path_prefix = "$TMP/a"}, {.path_pattern = "$TMP/a/b"}));  // all literal
}

// Builds a schema 2 policy. Rules passed in must stay within that version: validate_policy rejects
// path_pattern, dns_name and the DnsQuery effect below version 3, and evaluate would then return
// an error.
Policy policy_of(FindingAction default_action, std::vector<PolicyRule> rules) {
  return {2, default_action, std::move(rules)};
}

// The rules are listed out of id order to show that the result is sorted. The order is bytewise,
// so the capital in "B-review" comes before "a-allow".
TEST(DecideFinding, AllMatchedIdsSortedAndTheMostSevereActionWins) {
  const Policy policy = policy_of(
      FindingAction::Allow, {{"b-block", FindingAction::Block, {.path_prefix = "$WORKSPACE/a"}},
                             {"c-other", FindingAction::Block, {.effect = EffectKind::FileRename}},
                             {"a-allow", FindingAction::Allow, {.executable_family = "cc"}},
                             {"B-review", FindingAction::Review, {.change = ChangeKind::Added}}});
  // An open by cc of "$WORKSPACE/a" as an added finding matches three of the four rules, with
  // Block, Allow and Review among their actions. Only "c-other" stays out, since it wants a
  // rename.
  const CanonicalEffect effect = opened("$WORKSPACE/a");
  const FindingDecision decision =
      decide_finding(ChangeKind::Added, effect, AddedEvidence{effect}, policy);
  EXPECT_EQ(decision.action, FindingAction::Block);
  EXPECT_EQ(decision.effect_kind, EffectKind::FileOpen);
  EXPECT_EQ(decision.matched_rules, (std::vector<std::string>{"B-review", "a-allow", "b-block"}));
  EXPECT_EQ(decision.evidence, FindingEvidence(AddedEvidence{effect}));

  // As a removed finding the same open loses "B-review", which requires Added. The other two rules
  // set no change condition and still apply.
  const FindingDecision unmatched =
      decide_finding(ChangeKind::Removed, effect, RemovedEvidence{effect}, policy);
  EXPECT_EQ(unmatched.action, FindingAction::Block);  // b-block still matches a removed open
  // The connection has no path and its actor is sh, so no rule matches and the default Allow
  // stands. The evidence holds the open of "$WORKSPACE/a", which "b-block" would match: rules are
  // tried on the effect argument, and the evidence plays no part.
  const FindingDecision by_default = decide_finding(ChangeKind::Removed, connection(Other{1}, SH),
                                                    RemovedEvidence{effect}, policy);
  EXPECT_EQ(by_default.action, FindingAction::Allow);
  EXPECT_TRUE(by_default.matched_rules.empty());
}

// Each end gets its own decision, including its own fallback to the default action, and the
// stricter of the two stands. Checking the destination alone would let a credential file be moved
// into an allowed directory.
TEST(DecideFinding, ARenameIsJudgedByBothOfItsEnds) {
  const Policy policy = policy_of(
      FindingAction::Review,
      {{"block-credentials", FindingAction::Block, {.path_class = PathClass::CredentialSensitive}},
       {"allow-temp", FindingAction::Allow, {.path_class = PathClass::Temp}},
       {"allow-workspace", FindingAction::Allow, {.path_class = PathClass::Workspace}}});
  const CanonicalPath key = path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive);
  const CanonicalPath temp = path("$TMP/k", PathClass::Temp);
  // No rule names the Cache class, so this end falls back to the default. Moved to temp, it gives
  // Review for the source and Allow for the destination: the result is Review, although
  // "allow-temp" is the only id listed.
  const CanonicalPath cache = path("$CACHE:pip/k", PathClass::Cache);
  struct Case {
    const char* name;
    CanonicalPath from, to;
    FindingAction action;
    // The ids of both ends merged, ascending, without repeats: "allow-workspace" matches twice in
    // its row and appears once.
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"a credential moved into an allowed place",
       key,
       temp,
       FindingAction::Block,
       {"allow-temp", "block-credentials"}},
      {"inside the workspace, one rule on both ends",
       path("$WORKSPACE/a"),
       path("$WORKSPACE/b"),
       FindingAction::Allow,
       {"allow-workspace"}},
      {"from an allowed place into a blocked one",
       temp,
       key,
       FindingAction::Block,
       {"allow-temp", "block-credentials"}},
      {"an unmatched source takes the default action",
       cache,
       temp,
       FindingAction::Review,
       {"allow-temp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly because the rows choose the path class of each end.
    const CanonicalEffect effect = model::FileRename{CC, {CC}, c.from, c.to};
    const FindingDecision decision =
        decide_finding(ChangeKind::Added, effect, AddedEvidence{effect}, policy);
    EXPECT_EQ(decision.effect_kind, EffectKind::FileRename);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.matched_rules, c.rules);
  }
}

// One finding for each kind of change, so an expected string in the table below has three entries.
// The removed connection has no path and no actor, which puts it out of reach of path rules.
diff::DiffReport drift() {
  diff::DiffReport report;
  report.baseline_digest = "sha256:" + std::string(64, 'a');
  report.target = {1, std::nullopt};
  report.added = {opened("$WORKSPACE/new")};
  report.removed = {connection(Inet{"10.0.0.1", 80}, std::nullopt)};
  // Both sides are opens of the same path and differ only in the last argument, so the finding's
  // effect kind is FileOpen on either side.
  report.changed = {{diff::subject::FileAccess{CC, FileOperation::Open, "$WORKSPACE/a"},
                     opened("$WORKSPACE/a"), opened("$WORKSPACE/a", true)}};
  return report;
}

// The verdict follows the most severe action among the findings. A default of Block on an empty
// diff still passes, because the default applies to findings and there are none.
TEST(Evaluate, VerdictOverAllFindingsAndChangesJudgedByTheirAfterSide) {
  const PolicyRule allow_new{"allow-new", FindingAction::Allow, {.path_prefix = "$WORKSPACE/new"}};
  // The rule looks at the change and the path only. In drift() that selects the changed open of
  // "$WORKSPACE/a"; the added "$WORKSPACE/new" is under another component.
  const PolicyRule block_writes{"block-writing-opens",
                                FindingAction::Block,
                                {.change = ChangeKind::Changed, .path_prefix = "$WORKSPACE/a"}};
  struct Case {
    const char* name;
    diff::DiffReport report;
    Policy policy;
    std::string want;  // verdict, then each finding's action and rules
  };
  const Case cases[] = {
      {"empty diff passes whatever the default", {}, policy_of(FindingAction::Block, {}), "pass"},
      {"built-in policy reviews all drift", drift(), policy_of(FindingAction::Review, {}),
       "review added:review[] removed:review[] changed:review[]"},
      {"allow everything", drift(), policy_of(FindingAction::Allow, {}),
       "pass added:allow[] removed:allow[] changed:allow[]"},
      {"one blocked change blocks", drift(),
       policy_of(FindingAction::Allow, {allow_new, block_writes}),
       "block added:allow[allow-new] removed:allow[] changed:block[block-writing-opens]"},
      {"the before side is never matched", drift(),
       policy_of(FindingAction::Allow,
                 {{"before",
                   FindingAction::Block,
                   {.change = ChangeKind::Changed, .effect = EffectKind::NetworkConnect}}}),
       "pass added:allow[] removed:allow[] changed:allow[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = evaluate(c.report, c.policy, "p.json");
    // Ends the test on an error, since the lines below dereference the verdict.
    ASSERT_TRUE(verdict) << verdict.error().display();
    // Flattens the report into one string, so a single comparison covers the verdict, the order of
    // the findings, their actions and their rule ids. A finding decided by the default shows empty
    // brackets, as in "removed:allow[]".
    std::string got(to_json_name(verdict->verdict));
    for (const FindingDecision& f : verdict->findings) {
      got += " " + std::string(to_json_name(f.change)) + ":" + std::string(to_json_name(f.action)) +
             "[";
      for (std::size_t i = 0; i < f.matched_rules.size(); ++i)
        got += (i ? "," : "") + f.matched_rules[i];
      got += "]";
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(verdict->policy, (PolicySummary{2, "p.json", c.policy.default_action}));
    // An evaluated report carries no error text, whatever its verdict.
    EXPECT_FALSE(verdict->error);
  }
}

// Version 4 is the first above the accepted range of 1 to 3. The failure comes back in place of a
// report, so no finding is decided even though the drift is not empty.
TEST(Evaluate, AnInvalidPolicyDecidesNothing) {
  auto verdict = evaluate(drift(), {4, FindingAction::Allow, {}}, "p.json");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().display(), "unsupported policy schema version: 4");
}

// Compares the complete text, which fixes key order, indentation, explicit nulls and the missing
// final line feed. Renaming or moving a key breaks this test.
TEST(VerdictReportJson, EveryKeyInOrder) {
  const Policy policy =
      policy_of(FindingAction::Review,
                {{"z_last", FindingAction::Allow, {.effect = EffectKind::NetworkConnect}},
                 {"a|first", FindingAction::Block, {.change = ChangeKind::Added}}});
  diff::DiffReport report;
  report.baseline_digest = "sha256:0f";
  // A target ended by a signal: the exit code is absent and is written as null, not left out.
  report.target = {std::nullopt, 15};
  report.added = {spawned(std::nullopt)};
  report.removed = {connection(Other{1}, std::nullopt)};
  // The subject names the address without the port, so a move from port 80 to 443 is one changed
  // finding and not a removal plus an addition.
  report.changed = {{diff::subject::NetworkInet{std::nullopt, "inet", "10.0.0.1"},
                     connection(Inet{"10.0.0.1", 80}, std::nullopt),
                     connection(Inet{"10.0.0.1", 443}, std::nullopt)}};
  // The quotes in the source check string escaping. In the raw literal below, a backslash before a
  // quote is part of the expected JSON.
  auto verdict = evaluate(report, policy, "policies/ci\"x\".json");
  ASSERT_TRUE(verdict) << verdict.error().display();
  // The added spawn is blocked by "a|first", while both connection findings are allowed by
  // "z_last", so the verdict is "block" and the default "review" is never used.
  EXPECT_EQ(to_pretty_json(*verdict), R"({
  "schema_version": 2,
  "baseline_digest": "sha256:0f",
  "target": {
    "exit_code": null,
    "signal": 15
  },
  "verdict": "block",
  "policy": {
    "schema_version": 2,
    "source": "policies/ci\"x\".json",
    "default_action": "review"
  },
  "findings": [
    {
      "change": "added",
      "effect_kind": "process_spawn",
      "action": "block",
      "matched_rules": [
        "a|first"
      ],
      "evidence": {
        "change": "added",
        "effect": {
          "event_type": "process_spawn",
          "actor": null,
          "mechanism": "fork"
        }
      }
    },
    {
      "change": "removed",
      "effect_kind": "network_connect",
      "action": "allow",
      "matched_rules": [
        "z_last"
      ],
      "evidence": {
        "change": "removed",
        "effect": {
          "event_type": "network_connect_attempt",
          "actor": null,
          "execution_chain": [],
          "endpoint": {
            "address_family": "other",
            "family": 1
          }
        }
      }
    },
    {
      "change": "changed",
      "effect_kind": "network_connect",
      "action": "allow",
      "matched_rules": [
        "z_last"
      ],
      "evidence": {
        "change": "changed",
        "finding": {
          "subject": {
            "subject_type": "network_inet",
            "actor": null,
            "address_family": "inet",
            "ip": "10.0.0.1"
          },
          "before": {
            "event_type": "network_connect_attempt",
            "actor": null,
            "execution_chain": [],
            "endpoint": {
              "address_family": "inet",
              "ip": "10.0.0.1",
              "port": 80
            }
          },
          "after": {
            "event_type": "network_connect_attempt",
            "actor": null,
            "execution_chain": [],
            "endpoint": {
              "address_family": "inet",
              "ip": "10.0.0.1",
              "port": 443
            }
          }
        }
      }
    }
  ],
  "error": null
})");
}

// Only the verdict and the error are set. The schema version 2 comes from the member's default,
// absent members print as null, and the empty findings as [] on one line. The line feed in the
// message becomes an escape, while the bar and angle brackets pass unchanged.
TEST(VerdictReportJson, AnErrorReportWithNothingElse) {
  VerdictReport report;
  report.verdict = Verdict::Error;
  report.error = "line\nbreak | <x>";
  EXPECT_EQ(to_pretty_json(report), R"({
  "schema_version": 2,
  "baseline_digest": null,
  "target": null,
  "verdict": "error",
  "policy": null,
  "findings": [],
  "error": "line\nbreak | <x>"
})");
}

}  // namespace
}  // namespace vantorquill::policy
