/*
 * Pins the exact Markdown of render_markdown and escape_markdown by comparing whole strings, so
 * that even a lost blank line fails. The render tests fill a VerdictReport by hand, take their
 * findings from one helper and end each expected text with the same SARIF section. Together they
 * cover a pass without findings, a block whose texts are full of Markdown and HTML syntax, and an
 * error report that carries little but its message.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include "model/effect_fixtures.h"

namespace vantorquill::report {
namespace {

using policy::ChangeKind;
using policy::EffectKind;
using policy::FindingAction;
using policy::FindingDecision;
using policy::Verdict;
using policy::VerdictReport;

// Expected at the end of every rendered report here, whatever the verdict. The blank line before
// the heading belongs to the section above it.
constexpr std::string_view SARIF =
    "## SARIF\n\n"
    "SARIF not generated: current runtime evidence has no causal source-code location.\n\n"
    "VantorQuill will not invent a repository file or source line solely to create a "
    "code-scanning annotation.\n";

// Gives every finding the same evidence path, whose word "secret" appears in no other input, so a
// search of the output for it shows whether evidence was printed.
FindingDecision finding(FindingAction action, ChangeKind change, EffectKind kind,
                        std::vector<std::string> rules) {
  return {change, kind, action, std::move(rules),
          policy::AddedEvidence{model::fixtures::opened("$WORKSPACE/secret|path")}};
}

TEST(EscapeMarkdown, EachSpecialCharacter) {
  // Each line-break byte becomes its own space, so "\r\n" yields two. Text that already looks like
  // an entity is escaped again: "&amp;" turns into "&amp;amp;" and therefore displays as it was
  // written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain # ~ ( ) ! - + . text", "plain # ~ ( ) ! - + . text"},
      {"a\nb\rc\r\nd", "a b c  d"},
      {"&<>", "&amp;&lt;&gt;"},
      {"*[\\]_`|", "\\*\\[\\\\\\]\\_\\`\\|"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_markdown(text), want);
  }
}

TEST(RenderMarkdown, PassWithoutFindingsHasNoTable) {
  VerdictReport report;
  report.baseline_digest = "sha256:ab";
  // Exit code 0 is a present value and must print as Some(0), distinct from the None of the
  // missing signal.
  report.target = diff::TargetOutcome{0, std::nullopt};
  report.verdict = Verdict::Pass;
  report.policy = policy::PolicySummary{2, "builtin:review-unmatched-drift", FindingAction::Review};
  EXPECT_EQ(render_markdown(report),
            "# VantorQuill \xE2\x80\x94 PASS\n\n"
            "**Baseline:** sha256:ab\n\n"
            "**Target:** exit_code=Some(0), signal=None\n\n"
            "**Findings:** 0 total \xE2\x80\x94 0 allow / 0 review / 0 block\n\n"
            "**Policy:** builtin:review-unmatched-drift\n\n" +
                std::string(SARIF));
}

TEST(RenderMarkdown, HostileRuleIdsAndSourcesKeepFourColumns) {
  VerdictReport report;
  report.baseline_digest = "sha256:<b>";
  report.target = diff::TargetOutcome{std::nullopt, -9};
  report.verdict = Verdict::Block;
  report.policy = policy::PolicySummary{2, "ci/[policy]_v2.json", FindingAction::Allow};
  // The actions are deliberately mixed: rows must keep this order, while the summary counts them
  // by action as 1 allow, 1 review and 2 block. A finding without rules shows an escaped
  // <default>, and the line feed inside the third rule must become a space or it would end the row
  // early.
  report.findings = {
      finding(FindingAction::Block, ChangeKind::Added, EffectKind::FileWrite,
              {"no_writes", "a|b", "x\n| --- |"}),
      finding(FindingAction::Allow, ChangeKind::Removed, EffectKind::ProcessSpawn, {}),
      finding(FindingAction::Review, ChangeKind::Changed, EffectKind::NetworkConnect,
              {"`tick` *star* \\"}),
      finding(FindingAction::Block, ChangeKind::Added, EffectKind::FileRename, {"r"}),
  };
  const std::string markdown = render_markdown(report);
  EXPECT_EQ(markdown,
            "# VantorQuill \xE2\x80\x94 BLOCK\n\n"
            "**Baseline:** sha256:&lt;b&gt;\n\n"
            "**Target:** exit_code=None, signal=Some(-9)\n\n"
            "**Findings:** 4 total \xE2\x80\x94 1 allow / 1 review / 2 block\n\n"
            "**Policy:** ci/\\[policy\\]\\_v2.json\n\n"
            "| Action | Change | Effect | Matched rules |\n"
            "| --- | --- | --- | --- |\n"
            "| BLOCK | ADDED | FILE_WRITE | no\\_writes, a\\|b, x \\| --- \\| |\n"
            "| ALLOW | REMOVED | PROCESS_SPAWN | &lt;default&gt; |\n"
            "| REVIEW | CHANGED | NETWORK_CONNECT | \\`tick\\` \\*star\\* \\\\ |\n"
            "| BLOCK | ADDED | FILE_RENAME | r |\n"
            "\n" +
                std::string(SARIF));
  EXPECT_EQ(markdown.find("secret"), std::string::npos);  // evidence is never shown

  // Every table row has exactly five unescaped "|": four columns.
  std::size_t rows = 0;
  // The leading line feed ties a match to the start of a line; the search resumes one byte later,
  // so consecutive rows are all found.
  for (std::size_t at = markdown.find("\n| "); at != std::string::npos;
       at = markdown.find("\n| ", at + 1)) {
    const std::size_t end = markdown.find('\n', at + 1);
    std::size_t bars = 0;
    // Starts at the row's first bar, where the byte before it is the line feed, so i - 1 stays in
    // range. Only one preceding byte is checked, which suffices for the rule ending in an escaped
    // backslash because a space separates it from the closing bar.
    for (std::size_t i = at + 1; i < end; ++i)
      if (markdown[i] == '|' && markdown[i - 1] != '\\') ++bars;
    EXPECT_EQ(bars, 5u) << markdown.substr(at + 1, end - at - 1);
    ++rows;
  }
  // Header, separator and four findings.
  EXPECT_EQ(rows, 6u);
}

TEST(RenderMarkdown, ErrorReportWithOnlyTheMessage) {
  struct Case {
    std::string message, body;
  };
  // An empty message still produces the Error heading, followed by an empty body. Baseline, target
  // and policy are left unset in both cases, and their lines are expected to be absent.
  const Case cases[] = {
      {"observer failed:\n<ptrace> denied | retry",
       "observer failed: &lt;ptrace&gt; denied \\| retry"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    VerdictReport report;
    report.verdict = Verdict::Error;
    report.error = c.message;
    EXPECT_EQ(render_markdown(report),
              "# VantorQuill \xE2\x80\x94 ERROR\n\n"
              "**Findings:** 0 total \xE2\x80\x94 0 allow / 0 review / 0 block\n\n"
              "## Error\n\n" +
                  c.body + "\n\n" + std::string(SARIF));
  }
}

}  // namespace
}  // namespace vantorquill::report
