/*
 * Checks the text, Markdown and annotation output of the explain functions against reports built
 * in memory, most of it by exact string comparison, so a change of wording or spacing in the
 * output fails here. Two builders feed the verdict tests: one small report with a finding of each
 * action and change kind, and one large report that buries a few risky findings under hundreds of
 * dull ones. The expected counts and the order of lines follow from how those builders are filled,
 * so an added or moved finding means recounting them in the tests that use that builder. The diff,
 * observation and advice tests make their own input.
 */
#include "report/explain.h"

#include <gtest/gtest.h>

#include "model/effect_fixtures.h"
#include "model/warning_codes.h"

namespace vantorquill::report {
namespace {

using namespace model::fixtures;
using policy::AddedEvidence;
using policy::ChangedEvidence;
using policy::ChangeKind;
using policy::EffectKind;
using policy::FindingAction;
using policy::FindingDecision;
using policy::RemovedEvidence;

FindingDecision added(FindingAction action, CanonicalEffect effect,
                      std::vector<std::string> rules = {}) {
  // Members of a braced list are evaluated left to right, so the kind is read from the effect
  // before the last member moves it away. Moving the evidence ahead of the kind would read a
  // moved-from effect.
  return {ChangeKind::Added, policy::effect_kind(effect), action, std::move(rules),
          AddedEvidence{std::move(effect)}};
}

const CanonicalExecutable AS = exe("/usr/bin/as");
const CanonicalExecutable MAKE = exe("/usr/bin/make");

// The four-program chain gives the text form its "via sh → make → cc → as". The caller picks the
// file name, so two calls can differ in nothing but its volatile part.
CanonicalEffect temp_write(std::string name) {
  return model::FilePathAccess{AS,
                               {SH, MAKE, CC, AS},
                               FileOperation::Create,
                               path("$TMP/" + std::move(name), PathClass::Temp),
                               std::nullopt};
}

// One block, five review and one allow finding, seven in all, with added, removed and changed
// evidence. The totals and the "more findings" counts in several tests depend on these numbers.
policy::VerdictReport sample() {
  policy::VerdictReport report;
  report.baseline_digest = "sha256:ab";
  report.target = {0, std::nullopt};
  report.verdict = policy::Verdict::Block;
  report.policy = policy::PolicySummary{2, "p.json", FindingAction::Review};
  // The order is out of severity on purpose: the allowed finding comes first and the block fifth.
  // The connection sits between the two temp files, so grouping has to join findings that are not
  // neighbours.
  report.findings = {
      added(FindingAction::Allow, executed(SH, MAKE), {"tools"}),
      added(FindingAction::Review, temp_write("ccFpUM5J.o")),
      added(FindingAction::Review, connection(model::Inet6{"::1", 443}, SH)),
      added(FindingAction::Review, temp_write("ccQ8xWz2.o")),
      added(
          FindingAction::Block,
          accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive)),
          {"no-keys"}),
      {ChangeKind::Removed,
       EffectKind::FileRename,
       FindingAction::Review,
       {},
       RemovedEvidence{renamed("$WORKSPACE/a", "$WORKSPACE/b")}},
      {ChangeKind::Changed,
       EffectKind::FileOpen,
       FindingAction::Review,
       {},
       ChangedEvidence({diff::subject::FileAccess{CC, FileOperation::Open, "$WORKSPACE/c"},
                        opened("$WORKSPACE/c"), opened("$WORKSPACE/c", true)})},
  };
  return report;
}

TEST(ExplainVerdict, TextSortsBySeverityGroupsVolatileNamesAndShowsBothSidesOfAChange) {
  // Seven findings give six entries, because ccFpUM5J.o and ccQ8xWz2.o share the pattern cc*.o;
  // the group stands where its first member was, ahead of the connection. The literal is split
  // after \x97 because a hex escape takes every hex digit that follows, and the "2" would become
  // part of it.
  EXPECT_EQ(explain_verdict(sample(), {}),
            "VantorQuill explain: BLOCK\n"
            "baseline: sha256:ab\n"
            "target: exit_code=Some(0) signal=None\n"
            "policy: p.json\n"
            "findings: 7 total: 1 block, 5 review, 1 allow\n"
            "\n"
            "BLOCK added file_read $HOME/.ssh/id_rsa [credential_sensitive] by cc (/usr/bin/cc) "
            "via cc\n"
            "    rules: no-keys\n"
            "REVIEW added file_create $TMP/cc*.o [temp] by as (/usr/bin/as) "
            "via sh \xE2\x86\x92 make \xE2\x86\x92 cc \xE2\x86\x92 as\n"
            "    rules: <default>\n"
            "    \xC3\x97"
            "2 findings differing only in volatile names\n"
            "REVIEW added network_connect [::1]:443 by sh (/usr/bin/sh) via sh\n"
            "    rules: <default>\n"
            "REVIEW removed file_rename $WORKSPACE/a [workspace] \xE2\x86\x92 $WORKSPACE/b "
            "[workspace] by cc (/usr/bin/cc) via cc\n"
            "    rules: <default>\n"
            "REVIEW changed file_open\n"
            "    before: $WORKSPACE/c [workspace] (read) by cc (/usr/bin/cc) via cc\n"
            "    after:  $WORKSPACE/c [workspace] (read, write) by cc (/usr/bin/cc) via cc\n"
            "    rules: <default>\n"
            "ALLOW added process_exec make /usr/bin/make [system] by sh (/usr/bin/sh)\n"
            "    rules: tools\n");
}

// The limit counts entries shown, while the closing note counts findings. With limit 1 the block
// finding is shown and 7 - 1 = 6 are left, both members of the temp file group included.
TEST(ExplainVerdict, TheLimitCutsLinesAndCountsTheFindingsLeft) {
  ExplainOptions options;
  options.limit = 1;
  const std::string text = explain_verdict(sample(), options);
  EXPECT_TRUE(
      text.ends_with("    rules: no-keys\n\xE2\x80\xA6 6 more findings not shown (--limit 1)\n"))
      << text;
  options.format = ExplainFormat::Markdown;
  const std::string markdown = explain_verdict(sample(), options);
  // Markdown counts what is left per section: the table holds one block and five review findings,
  // shows one and reports 5.
  EXPECT_NE(markdown.find("_5 more findings not shown (--limit 1)_"), std::string::npos);
  // The table has already used up the limit of 1, so the collapsed section for allowed findings
  // has no row, just its own count.
  EXPECT_NE(markdown.find("<details><summary>1 allowed finding</summary>\n\n"
                          "_1 more finding not shown (--limit 1)_\n\n</details>\n"),
            std::string::npos)
      << markdown;
}

TEST(ExplainVerdict, HostileValuesNeitherBreakTheTableNorInjectMarkup) {
  // Each piece aims at a different reader: the pipe at the table, the backticks, tag and tildes at
  // Markdown, @team at mentions, the line feed at the row. The bytes C2 85 and E2 80 AE are the
  // UTF-8 forms of U+0085, a control, and U+202E, which reverses the direction of the text after
  // it.
  const std::string hostile =
      "$WORKSPACE/a|b`c`<script>alert(1)</script>\nd\xC2\x85\xE2\x80\xAE@team~~x~~";
  policy::VerdictReport report;
  report.verdict = policy::Verdict::Review;
  report.findings = {added(FindingAction::Review, opened(hostile), {"id|`x`\n<b>"})};
  ExplainOptions options;
  options.format = ExplainFormat::Markdown;
  const std::string markdown = explain_verdict(report, options);
  // The cut runs from the finding's row to the end of the document, so the comparison also shows
  // that a single line and a blank line follow. If no such row exists, substr throws and the test
  // fails.
  const std::string row = markdown.substr(markdown.find("| REVIEW"));
  EXPECT_EQ(
      row,
      "| REVIEW | ADDED | FILE_OPEN | \\$WORKSPACE/a\\|b\\`c\\`&lt;script&gt;alert(1)&lt;/"
      "script&gt;\\\\u{a}d\\\\u{85}\\\\u{202e}&#64;team\\~\\~x\\~\\~ \\[workspace\\] (read) | "
      "cc (/usr/bin/cc) | cc | id\\|\\`x\\`\\\\u{a}&lt;b&gt; |\n\n");
  options.format = ExplainFormat::Text;
  const std::string text = explain_verdict(report, options);
  EXPECT_NE(text.find("|b`c`<script>alert(1)</script>\\u{a}d\\u{85}\\u{202e}@team~~x~~ ["),
            std::string::npos)
      << text;
}

TEST(ExplainVerdict, HostileMarkdownStopsAtItsSizeCap) {
  policy::VerdictReport report;
  report.verdict = policy::Verdict::Review;
  for (int i = 0; i < 3000; ++i) {
    // Distinct in letters (digits would be volatile names), then controls that escape to 7
    // bytes each.
    std::string name = "/";
    // Writes i in base 26, lowest digit first: 0 gives "/a", 26 gives "/ab", 27 gives "/bb". The
    // size test forces one letter for i = 0, where the loop would otherwise not run. Below 3000
    // there are at most three letters, so a name has at most 1 + 3 + 290 = 294 bytes and stays
    // under the 300 byte value limit.
    for (int n = i; n > 0 || name.size() == 1; n /= 26) name += static_cast<char>('a' + n % 26);
    name += std::string(290, '\x01');
    // A rule id of exactly 300 bytes is not cut, and each pipe doubles when escaped. The rules
    // alone would come to 3000 × 600 = 1,800,000 bytes, well past the cap of 524,288.
    report.findings.push_back(added(FindingAction::Review, opened(name), {std::string(300, '|')}));
  }
  ExplainOptions options;
  options.format = ExplainFormat::Markdown;
  // Far above the 3000 findings, so the size cap is what ends the table and the closing note has
  // to name it instead of --limit.
  options.limit = 1000000;
  const std::string markdown = explain_verdict(report, options);
  // A row may start just below the cap and run past it, and the closing note comes after; the
  // extra 8 KiB leaves room for both.
  EXPECT_LT(markdown.size(), EXPLAIN_MARKDOWN_CAP + 8 * 1024);
  EXPECT_TRUE(markdown.ends_with(" more findings not shown (the Markdown stops at 512 KiB)_\n\n"))
      << markdown.substr(markdown.size() - 200);
}

TEST(ExplainVerdict, ColourOnlyWhenAsked) {
  ExplainOptions options;
  options.colour = true;
  // The leading line feed ties the match to a finding line, since the title also contains BLOCK
  // but not at the start of a line. The reset comes right after the action, so the rest of the
  // line is uncoloured.
  EXPECT_TRUE(explain_verdict(sample(), options).find("\n\x1b[1;31mBLOCK\x1b[0m added") !=
              std::string::npos);
  EXPECT_EQ(explain_verdict(sample(), {}).find('\x1b'), std::string::npos);
}

TEST(ExplainRanked, RiskFirstWithinEachActionUnderAHeadline) {
  ExplainOptions options;
  options.rank = true;
  // Compared with the unranked form, the connection moves ahead of the temp files, which carry no
  // rank and keep report order with the rename and the changed open. The headline names two
  // findings: the block and the connection.
  EXPECT_EQ(explain_verdict(sample(), options),
            "VantorQuill explain: BLOCK\n"
            "attention: read of $HOME/.ssh/id_rsa by cc\n"
            "attention: connect [::1]:443 by sh\n"
            "baseline: sha256:ab\n"
            "target: exit_code=Some(0) signal=None\n"
            "policy: p.json\n"
            "findings: 7 total: 1 block, 5 review, 1 allow\n"
            "\n"
            "BLOCK added file_read $HOME/.ssh/id_rsa [credential_sensitive] by cc (/usr/bin/cc) "
            "via cc\n"
            "    rules: no-keys\n"
            "REVIEW added network_connect [::1]:443 by sh (/usr/bin/sh) via sh\n"
            "    rules: <default>\n"
            "REVIEW added file_create $TMP/cc*.o [temp] by as (/usr/bin/as) "
            "via sh \xE2\x86\x92 make \xE2\x86\x92 cc \xE2\x86\x92 as\n"
            "    rules: <default>\n"
            "    \xC3\x97"
            "2 findings differing only in volatile names\n"
            "REVIEW removed file_rename $WORKSPACE/a [workspace] \xE2\x86\x92 $WORKSPACE/b "
            "[workspace] by cc (/usr/bin/cc) via cc\n"
            "    rules: <default>\n"
            "REVIEW changed file_open\n"
            "    before: $WORKSPACE/c [workspace] (read) by cc (/usr/bin/cc) via cc\n"
            "    after:  $WORKSPACE/c [workspace] (read, write) by cc (/usr/bin/cc) via cc\n"
            "    rules: <default>\n"
            "ALLOW added process_exec make /usr/bin/make [system] by sh (/usr/bin/sh)\n"
            "    rules: tools\n");
  options.format = ExplainFormat::Markdown;
  const std::string markdown = explain_verdict(sample(), options);
  EXPECT_TRUE(
      markdown.starts_with("# VantorQuill explain \xE2\x80\x94 BLOCK\n\n"
                           "**Needs attention:**\n\n"
                           "- read of \\$HOME/.ssh/id\\_rsa by cc\n"
                           "- connect \\[::1\\]:443 by sh\n\n"
                           "**Baseline:** sha256:ab\n\n"))
      << markdown;
}

/// Hundreds of unranked review findings in report order, then the ranked ones.
policy::VerdictReport noisy() {
  policy::VerdictReport report;
  report.verdict = policy::Verdict::Review;
  for (int i = 0; i < 300; ++i) {
    std::string name = "$WORKSPACE/build/";
    // The same base 26 naming as in the size cap test, with the trailing slash as the guard that
    // gives i = 0 its letter. Names of letters alone keep the 300 findings from folding into one
    // group.
    for (int n = i; n > 0 || name.ends_with('/'); n /= 26) name += static_cast<char>('a' + n % 26);
    report.findings.push_back(added(FindingAction::Review, opened(name + ".o", true)));
  }
  // Allowed, yet a ranked write outside the roots: it competes for the limit with the ranked
  // review findings but stays out of the headline.
  report.findings.push_back(added(
      FindingAction::Allow, accessed(FileOperation::Write, path("/srv/drop", PathClass::System))));
  report.findings.push_back(
      added(FindingAction::Review, connection(model::Inet{"127.0.0.1", 18082}, exe("/w/parse"))));
  report.findings.push_back(
      added(FindingAction::Review,
            accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive),
                     exe("/usr/bin/cmake"))));
  // Six programs, $TMP/ta to $TMP/tf, that stay separate entries. With the credential read and the
  // connection they make eight ranked review findings, three more than the headline names.
  for (int i = 0; i < 6; ++i)
    report.findings.push_back(added(
        FindingAction::Review,
        executed(SH, exe("$TMP/t" + std::string(1, static_cast<char>('a' + i)), PathClass::Temp))));
  return report;
}

TEST(ExplainRanked, TheLimitNeverCutsARankedFindingBeforeAnUnrankedOne) {
  ExplainOptions options;
  options.rank = true;
  // Nine findings are ranked: the credential read, the connection, six programs and the allowed
  // write. A limit of 10 therefore leaves one place for an unranked finding, which goes to a.o,
  // the first in report order.
  options.limit = 10;
  const std::string text = explain_verdict(noisy(), options);
  EXPECT_TRUE(
      text.starts_with("VantorQuill explain: REVIEW\n"
                       "attention: read of $HOME/.ssh/id_rsa by cmake\n"
                       "attention: connect 127.0.0.1:18082 by parse\n"
                       "attention: run of $TMP/ta by sh\n"
                       "attention: run of $TMP/tb by sh\n"
                       "attention: run of $TMP/tc by sh\n"
                       "attention: 3 more, ranked first below\n"
                       "findings: 309 total: 0 block, 308 review, 1 allow\n\n"
                       "REVIEW added file_read $HOME/.ssh/id_rsa"))
      << text;
  // Nine ranked lines (the allowed write among them), then one unranked.
  EXPECT_NE(text.find("    rules: <default>\nREVIEW added file_open $WORKSPACE/build/a.o"),
            std::string::npos);
  EXPECT_EQ(text.find("$WORKSPACE/build/b.o"), std::string::npos);
  EXPECT_NE(text.find("ALLOW added file_write /srv/drop [system]"), std::string::npos);
  // 300 + 1 + 1 + 1 + 6 = 309 findings, less the ten shown.
  EXPECT_TRUE(text.ends_with("299 more findings not shown (--limit 10)\n")) << text;

  // With two places, the credential read and the connection take both, although the 300 opens come
  // before them in the report.
  options.limit = 2;
  options.format = ExplainFormat::Markdown;
  const std::string markdown = explain_verdict(noisy(), options);
  EXPECT_NE(markdown.find("| REVIEW | ADDED | FILE_READ |"), std::string::npos);
  EXPECT_NE(markdown.find("| REVIEW | ADDED | NETWORK_CONNECT | 127.0.0.1:18082 |"),
            std::string::npos);
  EXPECT_EQ(markdown.find("FILE_OPEN"), std::string::npos);
}

TEST(ExplainRanked, AnnotationsNameWhatWasTouchedAndEscapeTheWorkflowCommand) {
  policy::VerdictReport report;
  report.verdict = policy::Verdict::Block;
  // Two of the four must stay silent: the workspace open is under review but unranked, and the
  // second connection is ranked but allowed.
  report.findings = {
      added(FindingAction::Review, opened("$WORKSPACE/quiet.o", true)),
      added(FindingAction::Block,
            accessed(FileOperation::Read,
                     path("$HOME/.ssh/a:b,c%d\ne", PathClass::CredentialSensitive)),
            {"no-keys"}),
      added(FindingAction::Review, connection(model::Inet{"10.0.0.7", 443})),
      added(FindingAction::Allow, connection(model::Inet{"10.0.0.8", 443})),
  };
  ExplainOptions options;
  options.format = ExplainFormat::Annotations;
  EXPECT_EQ(explain_verdict(report, options),
            "::error title=$HOME/.ssh/a%3Ab%2Cc%25d\\u{a}e::BLOCK: read of "
            "$HOME/.ssh/a:b,c%25d\\u{a}e by cc (added file_read; rules: no-keys)\n"
            "::warning title=10.0.0.7%3A443::REVIEW: connect 10.0.0.7:443 by cc "
            "(added network_connect; rules: <default>)\n");
  options.limit = 1;
  EXPECT_EQ(explain_verdict(report, options).find("::warning"), std::string::npos);
  // Drops all but the first finding, the unranked open, and the result is an empty string without
  // a title or a count.
  report.findings.erase(report.findings.begin() + 1, report.findings.end());
  EXPECT_EQ(explain_verdict(report, options), "");
}

TEST(ExplainDiff, DriftInReportOrderWithoutActions) {
  diff::DiffReport report;
  report.baseline_digest = "sha256:cd";
  report.target = {std::nullopt, 9};
  // Neither effect has an acting program, so their lines end after the subject, with no "by" or
  // "via" part. The removed connection below keeps the fixture's default program and shows both.
  report.added = {spawned(std::nullopt), connection(model::Unix{std::nullopt}, std::nullopt)};
  report.removed = {connection(model::Other{16})};
  EXPECT_EQ(explain_diff(report, {}),
            "VantorQuill explain: drift\n"
            "baseline: sha256:cd\n"
            "target: exit_code=None signal=Some(9)\n"
            "drift: 2 added, 1 removed, 0 changed\n"
            "\n"
            "DRIFT added process_spawn fork\n"
            "DRIFT added network_connect unnamed unix socket\n"
            "DRIFT removed network_connect address family 16 by cc (/usr/bin/cc) via cc\n");
}

TEST(ExplainObservation, WarningsByCodeWithCountFirstMessageAndAdvice) {
  model::Observation observation;
  observation.backend.name = "linux-ptrace-metadata-v2";
  observation.complete = false;
  observation.outcome = {0, std::nullopt};
  // The repeated code is split by another one, so grouping has to reach across it: four warnings,
  // three codes. The message "first" must be kept over "second", and its terminal escape sequence
  // must not reach the output raw.
  observation.warnings = {{"shared_fd_table_ambiguity", std::nullopt, "first\x1b[2J"},
                          {"event_limit_exceeded", 7, "budget"},
                          {"shared_fd_table_ambiguity", 9, "second"},
                          {"new_code", 1, "m"}};
  const std::string text = explain_observation(observation, {});
  // Compares everything before the first group. The cut needs the shared_fd_table_ambiguity group
  // straight after the blank line, which also checks that groups come in order of first
  // appearance.
  EXPECT_EQ(text.substr(0, text.find("\n\nshared")),
            "VantorQuill explain: observation incomplete\n"
            "observer: linux-ptrace-metadata-v2\n"
            "target: exit_code=Some(0) signal=None\n"
            "events: 0\n"
            "warnings: 4 in 3 codes");
  EXPECT_NE(text.find("\nshared_fd_table_ambiguity (2 warnings)\n    first: first\\u{1b}[2J\n"
                      "    what to do: the target ran threads"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nevent_limit_exceeded (1 warning)\n    first: budget\n"),
            std::string::npos);
  // An unknown code is still listed, with the same generic advice that any other unknown code
  // gets.
  EXPECT_NE(text.find("\nnew_code (1 warning)\n    first: m\n    what to do: " +
                      std::string(warning_advice("no_such_code")) + "\n"),
            std::string::npos);
  EXPECT_NE(warning_advice("shared_fd_table_race").find("--certify-threads"), std::string::npos);
  EXPECT_NE(warning_advice("event_limit_exceeded").find("budget"), std::string::npos);
}

TEST(WarningAdvice, EveryCodeTheObserverRaisesHasItsOwn) {
  const std::string_view generic = warning_advice("no_such_code");
  // Each entry of the table must return its own advice, and that advice must differ from the
  // generic text.
  for (const model::WarningCode* known : model::WARNING_CODES) {
    SCOPED_TRACE(std::string(known->code));
    EXPECT_EQ(warning_advice(known->code), known->advice);
    EXPECT_NE(known->advice, generic);
  }
  // The codes are written out again here because the loop above follows the table: a code dropped
  // from it would go unnoticed there, but falls back to the generic advice and fails here.
  for (const std::string_view code : {"clone3_flags_unreadable",
                                      "clone_flags_unavailable",
                                      "connect_target_unreadable",
                                      "event_limit_exceeded",
                                      "exec_path_unreadable",
                                      "exec_without_path",
                                      "file_path_unreadable",
                                      "file_system_view_changed",
                                      "io_uring_unsupported",
                                      "linger_expired",
                                      "mount_namespace_changed",
                                      "openat2_how_unreadable",
                                      "opened_fd_path_unreadable",
                                      "received_fd_path_unreadable",
                                      "received_fds_unreadable",
                                      "rename_path_unreadable",
                                      "rename_path_unresolved",
                                      "send_target_unreadable",
                                      "shared_fd_table_ambiguity",
                                      "shared_fd_table_race",
                                      "syscall_abi_unsupported",
                                      "syscall_pairing_lost",
                                      "untraced_child",
                                      "untraced_clone"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(warning_advice(code), generic);
  }
}

}  // namespace
}  // namespace vantorquill::report
