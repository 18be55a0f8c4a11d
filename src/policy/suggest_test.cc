/*
 * Builds small diff reports by hand, asks for a suggested policy, and judges the answer in two
 * ways. The suggested rules, counts and unstable findings are compared with expected values, and
 * the returned policy goes back through evaluate, where fresh names of the same shape have to pass
 * and near misses have to stay under review. The helpers at the top build effects and reports and
 * unwrap results, recording a failure where a call returns an error. Further tests cover what this
 * loop rests on: the covers relation between matchers, the JSON form of a policy, and the way back
 * from a verdict report to its drift.
 */
#include "policy/suggest.h"

#include <gtest/gtest.h>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"

namespace vantorquill::policy {
namespace {

using namespace model::fixtures;
using model::FileOperation;
using model::Inet;

}  // namespace

// Readable failures: the finding as its change, kind, reason and compact effect.
void PrintTo(const UnstableFinding& f, std::ostream* out) {
  *out << to_json_name(f.change) << ' ' << to_json_name(f.effect_kind) << " (" << describe(f.reason)
       << ") " << model::to_compact_json(f.effect);
}
// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup in the namespace of the type, which does not look into an unnamed namespace there. The
// rule is wrapped in a policy of one rule so that the policy writer can print it.
void PrintTo(const SuggestedRule& r, std::ostream* out) {
  *out << r.rule.id << " x" << r.findings << ' '
       << to_pretty_json(Policy{2, FindingAction::Review, {r.rule}});
}

namespace {

// Only the family of these programs shows up in the rules expected below, as cc1 and ar; the
// directories they are installed in do not.
const CanonicalExecutable CC1 = exe("/usr/libexec/gcc/x86_64-linux-gnu/12/cc1");
const CanonicalExecutable AR = exe("/usr/bin/ar");
// With no rules and a default of review this policy decides no finding by itself, so the whole
// drift is left to the suggestion.
const Policy BUILTIN{2, FindingAction::Review, {}};

// The path class is taken as the caller states it and not worked out from the target, so a test
// must give a class that fits the path, or one that deliberately does not.
CanonicalEffect by(const CanonicalExecutable& actor, FileOperation op, std::string target,
                   PathClass cls) {
  return accessed(op, path(std::move(target), cls), actor);
}

/// Two unchanged runs: one drift whose removed side is the first run's names, whose added
/// side is the second run's.
diff::DiffReport drift(std::vector<CanonicalEffect> added, std::vector<CanonicalEffect> removed,
                       std::vector<diff::ChangedEffect> changed = {}) {
  // The order within each list is kept, which matters because unstable findings are compared in
  // drift order.
  diff::DiffReport report;
  report.baseline_digest = "sha256:00";
  report.added = std::move(added);
  report.removed = std::move(removed);
  report.changed = std::move(changed);
  return report;
}

// Uses the default options, so it yields prefix rules and no patterns. It returns a value, which
// rules out ASSERT_TRUE; on an error it records the failure and hands back an empty Suggestion
// instead of dereferencing the failed result.
Suggestion suggest(const std::vector<diff::DiffReport>& drifts, const Policy& given = BUILTIN) {
  auto suggestion = suggest_policy(drifts, given);
  EXPECT_TRUE(suggestion) << suggestion.error().display();
  return suggestion ? *suggestion : Suggestion{};
}

/// The policy as check would decide the drift with it, and that it validates.
Verdict verdict_under(const Policy& policy, const diff::DiffReport& report) {
  // An evaluation that fails becomes Verdict::Error, which no caller here expects, so the caller's
  // own comparison fails too.
  auto verdict = evaluate(report, policy, "suggested.json");
  EXPECT_TRUE(verdict) << verdict.error().display();
  return verdict ? verdict->verdict : Verdict::Error;
}

// Findings that agree in class, family, prefix, change and effect share one rule. The two added
// cc1 writes therefore make one rule with a count of 2, while the single removed one gets its own
// rule, because the change is part of the key.
TEST(SuggestPolicy, NarrowRulesForTheChurnOfEachProgramBelowItsStableDirectory) {
  const diff::DiffReport first =
      drift({by(CC1, FileOperation::Write, "$TMP/ccFpUM5J.s", PathClass::Temp),
             by(CC1, FileOperation::Write, "$TMP/ccQx81aB.s", PathClass::Temp),
             by(AR, FileOperation::Create, "$WORKSPACE/build/tests/stIgNP5N", PathClass::Workspace),
             renamed("$WORKSPACE/build/tests/stIgNP5N", "$WORKSPACE/build/tests/libm.a", AR)},
            {by(CC1, FileOperation::Write, "$TMP/cc4KdR9w.s", PathClass::Temp),
             by(AR, FileOperation::Create, "$WORKSPACE/build/tests/st0aZq1P", PathClass::Workspace),
             renamed("$WORKSPACE/build/tests/st0aZq1P", "$WORKSPACE/build/tests/libm.a", AR)});
  const Suggestion s = suggest({first});

  // A prefix of nullopt means that the rule is narrowed by path class alone, as for files directly
  // in $TMP.
  const auto rule = [](std::string id, ChangeKind change, EffectKind effect, PathClass cls,
                       std::optional<std::string> prefix, std::string family) {
    return PolicyRule{std::move(id),
                      FindingAction::Allow,
                      {.change = change,
                       .effect = effect,
                       .path_class = cls,
                       .path_prefix = std::move(prefix),
                       .executable_family = std::move(family)}};
  };
  // Both ends of the ar renames lie in this directory, so covering a rename at both ends gives one
  // rule here and not two.
  const std::string tests = "$WORKSPACE/build/tests";
  // Ids drop the root and join the directories with dashes: $WORKSPACE/build/tests becomes
  // build-tests, and a bare $TMP adds nothing. Workspace rules come before temp rules, added
  // before removed, and create before rename.
  const std::vector<SuggestedRule> want = {
      {rule("volatile-workspace-ar-build-tests-added-file-create", ChangeKind::Added,
            EffectKind::FileCreate, PathClass::Workspace, tests, "ar"),
       1},
      {rule("volatile-workspace-ar-build-tests-added-file-rename", ChangeKind::Added,
            EffectKind::FileRename, PathClass::Workspace, tests, "ar"),
       1},
      {rule("volatile-workspace-ar-build-tests-removed-file-create", ChangeKind::Removed,
            EffectKind::FileCreate, PathClass::Workspace, tests, "ar"),
       1},
      {rule("volatile-workspace-ar-build-tests-removed-file-rename", ChangeKind::Removed,
            EffectKind::FileRename, PathClass::Workspace, tests, "ar"),
       1},
      {rule("volatile-temp-cc1-added-file-write", ChangeKind::Added, EffectKind::FileWrite,
            PathClass::Temp, std::nullopt, "cc1"),
       2},
      {rule("volatile-temp-cc1-removed-file-write", ChangeKind::Removed, EffectKind::FileWrite,
            PathClass::Temp, std::nullopt, "cc1"),
       1},
  };
  EXPECT_EQ(s.suggested, want);
  // Four added and three removed findings; the counts of the six rules, 1+1+1+1+2+1, add up to the
  // same 7, so none is lost or counted twice.
  EXPECT_EQ(s.findings, 7u);
  EXPECT_EQ(s.decided_by_given, 0u);
  EXPECT_TRUE(s.unstable.empty());
  EXPECT_EQ(s.policy.schema_version, 2u);
  EXPECT_EQ(s.policy.default_action, FindingAction::Review);
  ASSERT_EQ(s.policy.rules.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.policy.rules[i], want[i].rule);

  // A later unchanged run with fresh names passes; the same programs elsewhere do not.
  EXPECT_EQ(verdict_under(s.policy,
                          drift({by(CC1, FileOperation::Write, "$TMP/ccZ9y8X7.s", PathClass::Temp)},
                                {by(AR, FileOperation::Create, "$WORKSPACE/build/tests/stK2m3N4",
                                    PathClass::Workspace)})),
            Verdict::Pass);
  // Each of these departs from a suggested rule in one condition: the directory, then the effect,
  // then the program, then the effect again. A rule that left one of these open would let its line
  // through.
  const CanonicalEffect elsewhere[] = {
      by(AR, FileOperation::Create, "$WORKSPACE/src/stK2m3N4", PathClass::Workspace),
      by(AR, FileOperation::Write, "$WORKSPACE/build/tests/stK2m3N4", PathClass::Workspace),
      by(CC, FileOperation::Write, "$TMP/ccZ9y8X7.s", PathClass::Temp),
      by(CC1, FileOperation::Read, "$TMP/ccZ9y8X7.s", PathClass::Temp),
  };
  // One report for each effect, so that each has to end in review by itself and one uncovered
  // finding cannot hide another that is allowed.
  for (const CanonicalEffect& effect : elsewhere)
    EXPECT_EQ(verdict_under(s.policy, drift({effect}, {})), Verdict::Review)
        << model::to_compact_json(effect);
}

// Each side of the drift holds one name for each program, so a wildcard can only come from setting
// the added name beside the removed one: ccFpUM5J.s and cc4KdR9w.s share cc and .s, and the six
// characters between them become {alnum:6}.
TEST(SuggestPolicy, PatternsNameTheMadeUpFileInsteadOfItsDirectory) {
  const CanonicalExecutable SHELL = exe("/usr/bin/bash");
  // Takes only the parts that vary, so that two runs differ in nothing else. The third part is a
  // directory name, which puts the wildcard in the middle of the path and a fixed file name after
  // it.
  const auto run = [&](std::string cc, std::string st, std::string dir) {
    return std::vector<CanonicalEffect>{
        by(CC1, FileOperation::Write, "$TMP/cc" + cc + ".s", PathClass::Temp),
        by(AR, FileOperation::Create, "$WORKSPACE/build/st" + st, PathClass::Workspace),
        by(SHELL, FileOperation::Write, "$TMP/tmp." + dir + "/out.txt", PathClass::Temp)};
  };
  const std::vector<diff::DiffReport> drifts = {
      drift(run("FpUM5J", "IgNP5N", "a8kdhwqzpe"), run("4KdR9w", "0aZq1P", "Qm3kdhwqze"))};
  // Called directly because the suggest helper takes no options.
  auto with = suggest_policy(drifts, BUILTIN, {.patterns = true});
  ASSERT_TRUE(with);
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  // A rule carries either a pattern or a prefix; a prefix left beside the pattern would show up
  // here.
  for (const SuggestedRule& r : with->suggested) {
    EXPECT_EQ(r.rule.match.path_prefix, std::nullopt) << r.rule.id;
    got.emplace_back(r.rule.id, r.rule.match.path_pattern);
  }
  // Ids are made from the pattern without its root, and each run of punctuation becomes a single
  // dash: $TMP/tmp.{alnum:10}/out.txt gives tmp-alnum-10-out-txt. The added and the removed rule
  // of one program carry the same pattern.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"volatile-workspace-ar-build-st-alnum-6-added-file-create", "$WORKSPACE/build/st{alnum:6}"},
      {"volatile-workspace-ar-build-st-alnum-6-removed-file-create",
       "$WORKSPACE/build/st{alnum:6}"},
      {"volatile-temp-bash-tmp-alnum-10-out-txt-added-file-write", "$TMP/tmp.{alnum:10}/out.txt"},
      {"volatile-temp-bash-tmp-alnum-10-out-txt-removed-file-write", "$TMP/tmp.{alnum:10}/out.txt"},
      {"volatile-temp-cc1-cc-alnum-6-s-added-file-write", "$TMP/cc{alnum:6}.s"},
      {"volatile-temp-cc1-cc-alnum-6-s-removed-file-write", "$TMP/cc{alnum:6}.s"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(with->policy.schema_version, 3u);
  // ASSERT, since the verdicts below mean nothing if the policy does not validate.
  ASSERT_TRUE(validate_policy(with->policy));

  // The next run's names pass; a credential read, another name and another directory do not.
  EXPECT_EQ(verdict_under(with->policy, drift(run("Z9y8X7", "K2m3N4", "zz9kdhwqzp"),
                                              run("FpUM5J", "IgNP5N", "a8kdhwqzpe"))),
            Verdict::Pass);
  // The second to the fifth each miss a pattern at another place. evil.s lacks the cc, ccZ9y8X7.sh
  // has one character left after the .s, payload lacks the st, and the last has the right name in
  // the wrong directory.
  const CanonicalEffect refused[] = {
      by(CC1, FileOperation::Write, "$HOME/.ssh/id_rsa", PathClass::CredentialSensitive),
      by(CC1, FileOperation::Write, "$TMP/evil.s", PathClass::Temp),
      by(CC1, FileOperation::Write, "$TMP/ccZ9y8X7.sh", PathClass::Temp),
      by(AR, FileOperation::Create, "$WORKSPACE/build/payload", PathClass::Workspace),
      by(AR, FileOperation::Create, "$WORKSPACE/src/stK2m3N4", PathClass::Workspace),
  };
  for (const CanonicalEffect& effect : refused)
    EXPECT_EQ(verdict_under(with->policy, drift({effect}, {})), Verdict::Review)
        << model::to_compact_json(effect);

  // Without the option the same drifts get the prefix rules of schema 2.
  const Suggestion without = suggest(drifts);
  EXPECT_EQ(without.policy.schema_version, 2u);
  for (const SuggestedRule& r : without.suggested)
    EXPECT_EQ(r.rule.match.path_pattern, std::nullopt);
}

// The three cmake files lie under CMakeFiles/CMakeScratch, CMakeFiles and build itself, so the
// rule for build already matches what narrower ones would. A rule that another covers is folded
// into it together with its count of findings.
TEST(SuggestPolicy, NoRuleIsCoveredByAnother) {
  const CanonicalExecutable CMAKE = exe("/usr/bin/cmake");
  const auto w = [&](std::string name) {
    return by(CMAKE, FileOperation::Write, "$WORKSPACE/build/" + name, PathClass::Workspace);
  };
  // Churn at three depths below build/, and directly in the workspace for a second family.
  const Suggestion s = suggest({drift(
      {w("CMakeFiles/CMakeScratch/TryCompile-Ab3dEf/x.o"), w("CMakeFiles/cmTC_Qx81aB.o"),
       w("ccFpUM5J.tmp"), by(AR, FileOperation::Write, "$WORKSPACE/st0aZq1P", PathClass::Workspace),
       by(AR, FileOperation::Write, "$WORKSPACE/build/stIgNP5N", PathClass::Workspace)},
      {})});
  // Five findings end in two rules, 2 for ar and 3 for cmake. The ar file directly in the
  // workspace leaves its rule without a prefix, and that takes in the one under build as well.
  ASSERT_EQ(s.suggested.size(), 2u);
  EXPECT_EQ(s.suggested[0].rule.id, "volatile-workspace-ar-added-file-write");
  EXPECT_EQ(s.suggested[0].rule.match.path_prefix, std::nullopt);
  EXPECT_EQ(s.suggested[0].findings, 2u);
  EXPECT_EQ(s.suggested[1].rule.id, "volatile-workspace-cmake-build-added-file-write");
  EXPECT_EQ(s.suggested[1].findings, 3u);
  // Tries each ordered pair, since covering works in one direction. A rule is not compared with
  // itself because a matcher covers itself.
  for (const SuggestedRule& broad : s.suggested)
    for (const SuggestedRule& narrow : s.suggested)
      EXPECT_TRUE(&broad == &narrow || !covers(broad.rule.match, narrow.rule.match))
          << broad.rule.id << " covers " << narrow.rule.id;
}

// Creating and deleting under /dev/shm gets rules although the path class is Device, which
// elsewhere counts as outside the declared roots. The names differ in shape between runs, w65xz_dm
// with an underscore and ipzd5clt without, so the rules must not depend on how a name is spelled.
TEST(SuggestPolicy, CoversSemaphoresAndMktempDirectoriesOfTheNextRun) {
  const CanonicalExecutable PY = exe("/usr/bin/python3");
  const CanonicalExecutable SHELL = exe("/usr/bin/bash");
  const auto shm = [&](FileOperation op, std::string name) {
    return by(PY, op, "/dev/shm/" + name, PathClass::Device);
  };
  // The semaphore under sem. is both created and deleted, the one under sem.mp- only deleted, so
  // both effects are needed for the next run to pass.
  const auto run = [&](std::string sem, std::string mp, std::string dir) {
    return std::vector<CanonicalEffect>{
        shm(FileOperation::Create, "sem." + sem), shm(FileOperation::Delete, "sem." + sem),
        shm(FileOperation::Delete, "sem.mp-" + mp),
        by(SHELL, FileOperation::Write, "$TMP/tmp." + dir + "/out.txt", PathClass::Temp)};
  };
  const Suggestion s = suggest(
      {drift(run("4hzzay", "w65xz_dm", "a8kdhwqzpe"), run("TxKDKv", "ipzd5clt", "Qm3kdhwqze"))});
  EXPECT_TRUE(s.unstable.empty());
  const std::vector<CanonicalEffect> next = run("k2j4x9", "k2_j4x9a", "zz9kdhwqzp");
  EXPECT_EQ(verdict_under(s.policy, drift(next, run("4hzzay", "w65xz_dm", "a8kdhwqzpe"))),
            Verdict::Pass);
  // Other devices stay writes outside the roots.
  EXPECT_EQ(suggest({drift({by(PY, FileOperation::Write, "/dev/sda1", PathClass::Device)}, {})})
                .unstable.size(),
            1u);
}

// A matcher covers another when each condition it sets is also met by the narrower one; conditions
// it leaves open ask for nothing. Here broad sets an effect and a prefix, and the cases vary those
// two.
TEST(Covers, EveryConditionOpenOrTheSameAndPrefixesByWholeComponents) {
  const RuleMatcher broad{.effect = EffectKind::FileWrite, .path_prefix = "$WORKSPACE/build"};
  struct Case {
    const char* name;
    RuleMatcher narrow;
    bool want;
  };
  // build2 begins with the same letters as build but is another directory, so comparing plain
  // strings would be wrong. In the cases with no prefix or with the effect open, the second
  // matcher reaches further than broad does.
  const Case cases[] = {
      {"deeper prefix",
       {.effect = EffectKind::FileWrite, .path_prefix = "$WORKSPACE/build/x"},
       true},
      {"same prefix and more conditions",
       {.change = ChangeKind::Added,
        .effect = EffectKind::FileWrite,
        .path_prefix = "$WORKSPACE/build",
        .executable_family = "cc"},
       true},
      {"sibling by name",
       {.effect = EffectKind::FileWrite, .path_prefix = "$WORKSPACE/build2"},
       false},
      {"no prefix", {.effect = EffectKind::FileWrite}, false},
      {"other effect",
       {.effect = EffectKind::FileRead, .path_prefix = "$WORKSPACE/build/x"},
       false},
      {"effect open", {.path_prefix = "$WORKSPACE/build/x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covers(broad, c.narrow), c.want);
  }
  // Covering is reflexive, so a search for covered rules has to leave out the rule itself.
  EXPECT_TRUE(covers(broad, broad));
}

// One drift holds a case for each reason, next to a single harmless open, which shows that an
// unstable finding does not stop the others from getting their rules.
TEST(SuggestPolicy, NeverAllowsWhatMustBeReviewedWhateverVaries) {
  const CanonicalExecutable CURL = exe("/usr/bin/curl");
  const CanonicalEffect key =
      by(CC1, FileOperation::Read, "$HOME/.ssh/id_ed25519", PathClass::CredentialSensitive);
  // Only the source is credential-sensitive and the destination is an ordinary temp file; one such
  // end is enough to refuse the rename.
  const CanonicalEffect moved_key =
      model::FileRename{CC1,
                        {CC1},
                        path("$HOME/.ssh/id_ed25519", PathClass::CredentialSensitive),
                        path("$TMP/k", PathClass::Temp)};
  // Loopback gets no exemption: a connection is left for review whatever its address.
  const CanonicalEffect connect = connection(Inet{"127.0.0.1", 8080}, CC1);
  // This execution varies, so curl counts as a program that is not in every run. That also refuses
  // by_curl below, a create in $TMP that would otherwise get a rule of the kind cc1 gets.
  const CanonicalEffect run_curl = executed(SH, CURL);
  const CanonicalEffect by_curl = by(CURL, FileOperation::Create, "$TMP/x", PathClass::Temp);
  const CanonicalEffect outside =
      by(CC1, FileOperation::Write, "/srv/out", PathClass::OutsideDeclaredRoots);
  // The System class counts as outside the declared roots for a delete, as it does not for the
  // read-only open of proc_read.
  const CanonicalEffect to_system = by(CC1, FileOperation::Delete, "/etc/x", PathClass::System);
  // The write intent makes this open count as a write; proc_read below has no such intent and gets
  // a rule.
  const CanonicalEffect opened_outside = accessed(
      FileOperation::Open, path("/srv/log", PathClass::OutsideDeclaredRoots), CC1, intent(true));
  // A spawn is matched by its program alone, so with no program there is nothing left to narrow a
  // rule by.
  const CanonicalEffect spawn_of_nobody = spawned(std::nullopt);
  const CanonicalEffect read_by_nobody =
      accessed(FileOperation::Read, path("$TMP/x", PathClass::Temp), std::nullopt);
  // A path over the reading limit may have been cut: no rule can be trusted to match it.
  const CanonicalEffect too_long = by(
      CC1, FileOperation::Create, "$TMP/" + std::string(SUGGEST_PATH_LIMIT, 'a'), PathClass::Temp);
  // Read-only opens outside the roots are churn like any other (a shell's /proc/<pid>).
  const CanonicalEffect proc_read =
      accessed(FileOperation::Open, path("/proc/4126/status", PathClass::System), SH);

  // A change is judged on both sides: a read that became credential-sensitive.
  const CanonicalEffect plain = by(CC1, FileOperation::Read, "$HOME/k", PathClass::Home);
  const CanonicalEffect sensitive =
      by(CC1, FileOperation::Read, "$HOME/k", PathClass::CredentialSensitive);
  // The sensitive class is on the before side here, so looking only at the after side would let
  // this change through. The finding still reports the after side, which is why plain is expected
  // below.
  const diff::ChangedEffect reclassified{*diff::effect_subject(plain), sensitive, plain};

  const Suggestion s =
      suggest({drift({key, moved_key, connect, run_curl, by_curl, outside, to_system,
                      opened_outside, spawn_of_nobody, read_by_nobody, too_long, proc_read},
                     {key}, {reclassified})});
  // Added findings come first, then removed, then changed, each in list order. The same key on
  // both sides is listed twice because the change is part of what makes a finding distinct. The
  // long path has 65536 letters after $TMP/, 65541 characters in all, five over the limit.
  const std::vector<UnstableFinding> want = {
      {ChangeKind::Added, EffectKind::FileRead, key, UnstableReason::CredentialPath},
      {ChangeKind::Added, EffectKind::FileRename, moved_key, UnstableReason::CredentialPath},
      {ChangeKind::Added, EffectKind::NetworkConnect, connect, UnstableReason::NetworkConnect},
      {ChangeKind::Added, EffectKind::ProcessExec, run_curl, UnstableReason::ProgramNotInEveryRun},
      {ChangeKind::Added, EffectKind::FileCreate, by_curl, UnstableReason::ProgramNotInEveryRun},
      {ChangeKind::Added, EffectKind::FileWrite, outside, UnstableReason::WriteOutsideRoots},
      {ChangeKind::Added, EffectKind::FileDelete, to_system, UnstableReason::WriteOutsideRoots},
      {ChangeKind::Added, EffectKind::FileOpen, opened_outside, UnstableReason::WriteOutsideRoots},
      {ChangeKind::Added, EffectKind::ProcessSpawn, spawn_of_nobody,
       UnstableReason::UnknownProgram},
      {ChangeKind::Added, EffectKind::FileRead, read_by_nobody, UnstableReason::UnknownProgram},
      {ChangeKind::Added, EffectKind::FileCreate, too_long, UnstableReason::LongPath},
      {ChangeKind::Removed, EffectKind::FileRead, key, UnstableReason::CredentialPath},
      {ChangeKind::Changed, EffectKind::FileRead, plain, UnstableReason::CredentialPath},
  };
  EXPECT_EQ(s.unstable, want);
  // Of the 14 findings 13 are unstable, and proc_read is the one left. Its process number 4126
  // varies, so the prefix stops above it at /proc.
  ASSERT_EQ(s.suggested.size(), 1u);
  EXPECT_EQ(s.suggested[0].rule.id, "volatile-system-sh-proc-added-file-open");
  EXPECT_EQ(s.suggested[0].rule.match.path_prefix, "/proc");
}

// The second given rule matches only opens and so decides nothing here; it is there for its id,
// which is the one the new rule would take, and that forces the suffix -2. The given policy has
// schema 1 and the suggestion has 2.
TEST(SuggestPolicy, TheGivenPolicyStandsAndComesFirst) {
  const CanonicalEffect temp = by(CC1, FileOperation::Write, "$TMP/ccFpUM5J.s", PathClass::Temp);
  const CanonicalEffect blocked = by(CC1, FileOperation::Write, "$TMP/evil5J.s", PathClass::Temp);
  const Policy given{1,
                     FindingAction::Review,
                     {{"block-evil", FindingAction::Block, {.path_prefix = "$TMP/evil5J.s"}},
                      {"volatile-temp-cc1-added-file-write",
                       FindingAction::Review,
                       {.effect = EffectKind::FileOpen}}}};
  const Suggestion s = suggest({drift({temp, blocked}, {})}, given);
  // Only the evil5J.s write is matched by a given rule; the other is left to the suggestion.
  EXPECT_EQ(s.decided_by_given, 1u);
  ASSERT_EQ(s.policy.rules.size(), 3u);
  EXPECT_EQ(s.policy.schema_version, 2u);
  EXPECT_EQ(s.policy.rules[0], given.rules[0]);
  EXPECT_EQ(s.policy.rules[1], given.rules[1]);
  EXPECT_EQ(s.policy.rules[2].id, "volatile-temp-cc1-added-file-write-2");
  EXPECT_EQ(verdict_under(s.policy, drift({temp}, {})), Verdict::Pass);
  // evil5J.s also lies in $TMP and was written by cc1, so the new allow rule matches it too. The
  // block has to win, which is why the given rules must stay in front.
  EXPECT_EQ(verdict_under(s.policy, drift({blocked}, {})), Verdict::Block);

  // A default that allows leaves nothing to suggest.
  const Suggestion open = suggest({drift({temp}, {})}, {2, FindingAction::Allow, {}});
  EXPECT_TRUE(open.suggested.empty());
  EXPECT_EQ(open.decided_by_given, 1u);

  // There are no drifts at all, so the error comes from checking the given policy and not from a
  // finding.
  auto invalid = suggest_policy({}, {4, FindingAction::Review, {}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "unsupported policy schema version: 4");
}

// Two findings give three rules. The rename needs one for $TMP and one for $WORKSPACE/out, as its
// ends differ in class, and the change gets one for its own path.
TEST(SuggestPolicy, RenamesAtBothEndsChangesAtTheirOwnPath) {
  const CanonicalEffect moved = model::FileRename{
      CC1, {CC1}, path("$TMP/ccFpUM5J.o", PathClass::Temp), path("$WORKSPACE/out/a.o")};
  // The two opens differ only in intent, so they are two states of the same file and make a change
  // instead of an added and a removed effect.
  const CanonicalEffect before = accessed(FileOperation::Open, path("$WORKSPACE/out/a.o"), CC1);
  const CanonicalEffect after =
      accessed(FileOperation::Open, path("$WORKSPACE/out/a.o"), CC1, intent(true));
  const Suggestion s =
      suggest({drift({moved}, {}, {{*diff::effect_subject(after), before, after}})});
  std::vector<std::string> ids;
  for (const SuggestedRule& rule : s.suggested) ids.push_back(rule.rule.id);
  // Order goes by class first, so the temp rule comes last although its id sorts before the
  // others. Within the workspace the prefix out comes before out/a.o.
  EXPECT_EQ(ids, (std::vector<std::string>{"volatile-workspace-cc1-out-added-file-rename",
                                           "volatile-workspace-cc1-out-a-o-changed-file-open",
                                           "volatile-temp-cc1-added-file-rename"}));
  // The file itself and not its directory: the path of a change is the same on both sides, so no
  // name has to be left out.
  EXPECT_EQ(s.suggested[1].rule.match.path_prefix, "$WORKSPACE/out/a.o");
  EXPECT_EQ(
      verdict_under(s.policy, drift({moved}, {}, {{*diff::effect_subject(after), before, after}})),
      Verdict::Pass);
}

// The two rules set different conditions, so most keys appear once with a value and once as null.
// The quotes in the prefix check the escaping on the way out and back.
TEST(PolicyJson, WritesEveryMatcherKeyAndReadsBack) {
  const Policy policy{2,
                      FindingAction::Review,
                      {{"a",
                        FindingAction::Allow,
                        {.change = ChangeKind::Removed,
                         .effect = EffectKind::FileWrite,
                         .path_class = PathClass::RunTemp,
                         .path_prefix = "$RUN_TMP/\"x\"",
                         .executable_family = "cc1"}},
                       {"b", FindingAction::Block, {.network_ip = "::1", .network_port = 443}}}};
  const std::string text = to_pretty_json(policy);
  // The text is compared whole, so key order, indentation and the end without a newline are all
  // fixed by it. An open condition is written as null instead of being left out, and a schema 2
  // policy writes no path_pattern key.
  EXPECT_EQ(text, R"({
  "schema_version": 2,
  "default_action": "review",
  "rules": [
    {
      "id": "a",
      "action": "allow",
      "match": {
        "change": "removed",
        "effect": "file_write",
        "path_class": "run_temp",
        "path_prefix": "$RUN_TMP/\"x\"",
        "executable_family": "cc1",
        "network_ip": null,
        "network_port": null
      }
    },
    {
      "id": "b",
      "action": "block",
      "match": {
        "change": null,
        "effect": null,
        "path_class": null,
        "path_prefix": null,
        "executable_family": null,
        "network_ip": "::1",
        "network_port": 443
      }
    }
  ]
})");
  // Reading has to turn each null back into an open condition, or the policies would differ.
  auto read = parse_policy(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, policy);
}

// Each list holds one entry of its own, so a finding put back in the wrong list, or a change with
// its sides swapped, breaks the equality. The whole report is compared, its baseline digest
// included.
TEST(DriftOf, PutsTheEvidenceBackInItsLists) {
  const CanonicalEffect before = connection(Inet{"10.0.0.1", 80});
  const CanonicalEffect after = connection(Inet{"10.0.0.1", 81});
  const diff::DiffReport report = drift({opened("$WORKSPACE/a")}, {opened("$WORKSPACE/b")},
                                        {{*diff::effect_subject(after), before, after}});
  auto verdict = evaluate(report, BUILTIN, "builtin");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(drift_of(*verdict), report);
}

}  // namespace
}  // namespace vantorquill::policy
