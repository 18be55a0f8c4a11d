/*
 * Pins the exact wording of the verdict and diff reports and the behaviour of the verdict files on
 * disk. Small builders make reports with fixed defaults, and each test changes only the part it is
 * about before comparing the text byte for byte or searching it for one line. The print tests
 * compare captured standard output with the text functions, which the earlier tests have already
 * pinned. The file tests share a fixture that gives each test its own temporary directory, with a
 * regular file in it for provoking write errors.
 */
#include "cli/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/effect_fixtures.h"
#include "report/report.h"

namespace vantorquill::cli {
namespace {

namespace fx = model::fixtures;
using policy::ChangeKind;
using policy::EffectKind;
using policy::FindingAction;
using policy::FindingDecision;
using policy::Verdict;
using policy::VerdictReport;

// The expected verdict texts and DIFF_HEADER spell this value out again as literals, so all of
// them must change together.
constexpr std::string_view DIGEST =
    "sha256:0000000000000000000000000000000000000000000000000000000000000001";

/// A finding whose evidence is a fixed added exec; the text report shows only
/// the three words and the rule ids.
FindingDecision finding(FindingAction action, ChangeKind change, EffectKind kind,
                        std::vector<std::string> rules = {}) {
  // FindingDecision takes change, kind and action in that order, while the parameters follow the
  // order of the words in the printed line: action, change, kind.
  return {change, kind, action, std::move(rules),
          policy::AddedEvidence{fx::executed(std::nullopt, fx::CC)}};
}

// Starts from a report with both a baseline and a target that exited with 0; tests reset or
// replace these fields for the other cases. The verdict is not derived from the findings, so a
// test may combine the two freely.
VerdictReport checked(Verdict verdict, std::vector<FindingDecision> findings = {}) {
  VerdictReport report;
  report.baseline_digest = std::string(DIGEST);
  report.target = diff::TargetOutcome{0, std::nullopt};
  report.verdict = verdict;
  // The policy summary does not show in the text report, so no expected text below mentions it.
  report.policy = policy::PolicySummary{2, "builtin:review-unmatched-drift", FindingAction::Review};
  report.findings = std::move(findings);
  return report;
}

TEST(VerdictReportText, PassWithoutFindingsIsFourLines) {
  EXPECT_EQ(verdict_report_text(checked(Verdict::Pass)),
            "VantorQuill: PASS\n"
            "baseline: "
            "sha256:"
            "0000000000000000000000000000000000000000000000000000000000000001\n"
            "target: exit_code=Some(0) signal=None\n"
            "findings: total=0 allow=0 review=0 block=0\n");
}

// Checks the two optional lines together and then one at a time, which shows that neither depends
// on the other. The first report also carries an error string, and the exact comparison proves
// that it does not leak into the text.
TEST(VerdictReportText, OmitsAbsentBaselineAndTargetAndNeverShowsTheError) {
  VerdictReport report;
  report.verdict = Verdict::Error;
  report.error = "observer did not start";
  EXPECT_EQ(verdict_report_text(report),
            "VantorQuill: ERROR\n"
            "findings: total=0 allow=0 review=0 block=0\n");

  report = checked(Verdict::Review);
  report.baseline_digest.reset();
  EXPECT_EQ(verdict_report_text(report),
            "VantorQuill: REVIEW\n"
            "target: exit_code=Some(0) signal=None\n"
            "findings: total=0 allow=0 review=0 block=0\n");
  report = checked(Verdict::Block);
  report.target.reset();
  EXPECT_EQ(verdict_report_text(report),
            "VantorQuill: BLOCK\n"
            "baseline: "
            "sha256:"
            "0000000000000000000000000000000000000000000000000000000000000001\n"
            "findings: total=0 allow=0 review=0 block=0\n");
}

TEST(VerdictReportText, TargetLineShowsBothOptionalNumbers) {
  struct Case {
    std::optional<std::int32_t> exit_code, signal;
    std::string_view line;
  };
  // An absent number is printed as None and a present one as Some(n), so exit code 0 and no exit
  // code stay distinct. The cases cover a signal alone, an exit code alone, a negative code and
  // neither.
  const Case cases[] = {
      {std::nullopt, 9, "target: exit_code=None signal=Some(9)\n"},
      {3, std::nullopt, "target: exit_code=Some(3) signal=None\n"},
      {-1, std::nullopt, "target: exit_code=Some(-1) signal=None\n"},
      {std::nullopt, std::nullopt, "target: exit_code=None signal=None\n"},
  };
  for (const Case &c : cases) {
    VerdictReport report = checked(Verdict::Pass);
    report.target = diff::TargetOutcome{c.exit_code, c.signal};
    const std::string text = verdict_report_text(report);
    // The line feed in front anchors the match to the start of a line, and the one that ends each
    // expected line rules out trailing text.
    EXPECT_NE(text.find(std::string("\n") + std::string(c.line)), std::string::npos) << text;
  }
}

// The findings are deliberately not grouped by action: the lines must keep the order of the vector
// while the counts are summed over all of it, here 1 Allow, 2 Review and 1 Block. The rule lists
// cover none, one and two ids, and the id with a vertical bar shows that such a character is
// printed unchanged.
TEST(VerdictReportText, OneLinePerFindingInReportOrderWithCounts) {
  const VerdictReport report = checked(
      Verdict::Block,
      {finding(FindingAction::Review, ChangeKind::Removed, EffectKind::FileWrite),
       finding(FindingAction::Block, ChangeKind::Added, EffectKind::NetworkConnect, {"a", "b_c|d"}),
       finding(FindingAction::Allow, ChangeKind::Changed, EffectKind::FileOpen, {"only"}),
       finding(FindingAction::Review, ChangeKind::Added, EffectKind::ProcessExec)});
  EXPECT_EQ(verdict_report_text(report),
            "VantorQuill: BLOCK\n"
            "baseline: "
            "sha256:"
            "0000000000000000000000000000000000000000000000000000000000000001\n"
            "target: exit_code=Some(0) signal=None\n"
            "findings: total=4 allow=1 review=2 block=1\n"
            "Review Removed FileWrite rules=<default>\n"
            "Block Added NetworkConnect rules=a,b_c|d\n"
            "Allow Changed FileOpen rules=only\n"
            "Review Added ProcessExec rules=<default>\n");
}

TEST(VerdictReportText, EveryEffectKindHasItsWord) {
  const std::pair<EffectKind, std::string_view> words[] = {
      {EffectKind::ProcessSpawn, "ProcessSpawn"},
      {EffectKind::ProcessExec, "ProcessExec"},
      {EffectKind::FileOpen, "FileOpen"},
      {EffectKind::FileCreate, "FileCreate"},
      {EffectKind::FileDelete, "FileDelete"},
      {EffectKind::FileRead, "FileRead"},
      {EffectKind::FileWrite, "FileWrite"},
      {EffectKind::FileRename, "FileRename"},
      {EffectKind::NetworkConnect, "NetworkConnect"},
  };
  for (const auto &[kind, word] : words) {
    // A report with a single finding per kind keeps the search unambiguous, because no other
    // finding line could match the word.
    const std::string text = verdict_report_text(
        checked(Verdict::Review, {finding(FindingAction::Review, ChangeKind::Added, kind)}));
    EXPECT_NE(text.find("\nReview Added " + std::string(word) + " rules=<default>\n"),
              std::string::npos)
        << text;
  }
}

// Each list defaults to empty, so a test names only the sections it needs. The arguments follow
// the order of the sections in the printed report: added, removed, changed.
diff::DiffReport drift(std::vector<model::CanonicalEffect> added = {},
                       std::vector<model::CanonicalEffect> removed = {},
                       std::vector<diff::ChangedEffect> changed = {}) {
  return {2,
          std::string(DIGEST),
          {0, std::nullopt},
          std::move(added),
          std::move(removed),
          std::move(changed)};
}

// Stops before the target line because the outcome differs between the tests that use it.
constexpr std::string_view DIFF_HEADER =
    "VantorQuill diff\n"
    "baseline: "
    "sha256:0000000000000000000000000000000000000000000000000000000000000001\n";

TEST(DiffReportText, NoDriftIsFourHeaderLines) {
  EXPECT_EQ(diff_report_text(drift()), std::string(DIFF_HEADER) +
                                           "target: exit_code=Some(0) signal=None\n"
                                           "drift: +0 -0 ~0\n");
  // A target ended by a signal has no exit code, so the two fields swap roles: None for the code
  // and Some(9) for the signal.
  diff::DiffReport killed = drift();
  killed.target = {std::nullopt, 9};
  EXPECT_EQ(diff_report_text(killed), std::string(DIFF_HEADER) +
                                          "target: exit_code=None signal=Some(9)\n"
                                          "drift: +0 -0 ~0\n");
}

// Uses two added effects, one removed and one changed, so the drift line must read +2 -1 ~1 and a
// mix-up of the counts would show. The deleted path holds a quote and a line feed; both must come
// out as JSON escapes, or the entry would break into two lines.
TEST(DiffReportText, AddedThenRemovedThenChangedAsCompactJson) {
  const model::CanonicalEffect read_before = fx::accessed(
      model::FileOperation::Open, fx::path("$WORKSPACE/f"), std::nullopt, fx::intent(false));
  const model::CanonicalEffect write_after = fx::accessed(
      model::FileOperation::Open, fx::path("$WORKSPACE/f"), std::nullopt, fx::intent(true));
  // Both effects open the same path and differ only in the write flag, so the subject taken from
  // the later one describes the earlier one as well.
  diff::ChangedEffect changed{*diff::effect_subject(write_after), read_before, write_after};
  // The changed entry is listed first in the findings elsewhere; the text keeps
  // its sections.
  const std::string text = diff_report_text(
      drift({fx::executed(std::nullopt, fx::CC),
             fx::accessed(model::FileOperation::Delete,
                          fx::path("$TMP/a\"b\n", model::PathClass::Temp), std::nullopt)},
            {fx::spawned(std::nullopt)}, {changed}));
  const std::string cc =
      R"({"path":{"value":"/usr/bin/cc","class":"system","resolution":"lexical"},"family":"cc"})";
  const std::string f = R"({"value":"$WORKSPACE/f","class":"workspace","resolution":"lexical"})";
  // Builds the expected JSON by hand instead of calling the serializer, so that a change in field
  // order or spelling fails the test. Only the write flag varies between before and after.
  auto intent = [](bool write) {
    return std::string(R"({"read":true,"write":)") + (write ? "true" : "false") +
           R"(,"create":false,"truncate":false,"append":false,"path_only":false,"resolve_flags":0,"other_flags":0})";
  };
  auto open = [&](bool write) {
    return R"({"event_type":"file_path_access","actor":null,"execution_chain":[],"operation":"open","target":)" +
           f + R"(,"open_intent":)" + intent(write) + "}";
  };
  EXPECT_EQ(
      text,
      std::string(DIFF_HEADER) + "target: exit_code=Some(0) signal=None\n" + "drift: +2 -1 ~1\n" +
          R"(+ {"event_type":"process_exec","from":null,"executable":)" + cc + "}\n" +
          R"(+ {"event_type":"file_path_access","actor":null,"execution_chain":[],"operation":"delete","target":{"value":"$TMP/a\"b\n","class":"temp","resolution":"lexical"},"open_intent":null})"
          "\n" +
          R"(- {"event_type":"process_spawn","actor":null,"mechanism":"fork"})"
          "\n" +
          R"(~ {"subject":{"subject_type":"file_access","actor":null,"operation":"open","path":"$WORKSPACE/f"},"before":)" +
          open(false) + R"(,"after":)" + open(true) + "}\n");
}

TEST(DiffReportText, InvisibleCharactersOfPathsAreEscaped) {
  // JSON escaping already covers the C0 controls; DEL, C1 controls and bidirectional
  // overrides would reach the terminal raw.
  const std::string text = diff_report_text(drift({fx::accessed(
      model::FileOperation::Delete,
      fx::path("$TMP/a\x7f\xC2\x9B\xE2\x80\xAE\x1b", model::PathClass::Temp), std::nullopt)}));
  EXPECT_NE(text.find(R"("value":"$TMP/a\u{7f}\u{9b}\u{202e}\u001b","class":"temp")"),
            std::string::npos)
      << text;
}

/// Runs `print` with standard output captured.
template <typename Print>
std::string captured(Print print) {
  // Capturing has to begin before the call and end after it; GetCapturedStdout also restores the
  // real standard output, so later test messages appear as usual.
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

TEST(PrintReports, WriteTheTextOnStandardOutput) {
  const VerdictReport report = checked(
      Verdict::Review, {finding(FindingAction::Review, ChangeKind::Added, EffectKind::FileRead)});
  CommandResult printed;
  // The result is stored through the lambda's reference capture, which lets one call be checked
  // both for its output and for its success.
  EXPECT_EQ(captured([&] { printed = print_verdict_report(report); }), verdict_report_text(report));
  EXPECT_TRUE(printed.has_value());
  const diff::DiffReport d = drift({fx::opened("$WORKSPACE/x")});
  EXPECT_EQ(captured([&] { printed = print_diff_report(d); }), diff_report_text(d));
  EXPECT_TRUE(printed.has_value());
}

/// "ok", or the error text: tl::expected<void> has no equality.
std::string outcome(const CommandResult &result) { return result ? "ok" : result.error(); }

class VerdictOutputs : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart when several run at the same time
    // from different processes.
    dir_ = std::filesystem::temp_directory_path() /
           ("vq_reports_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise bring old files into
    // the test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Using this file as if it were a directory makes opening a path below it fail with ENOTDIR,
    // even for root, whom permission bits would not stop.
    std::ofstream(dir_ / "plain") << "a regular file";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  OsString at(std::string_view name) const { return (dir_ / name).string(); }
  static std::string read(const OsString &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(std::string_view name) const { return std::filesystem::exists(dir_ / name); }

  std::filesystem::path dir_;
};

TEST_F(VerdictOutputs, WritePrettyJsonWithLineFeedAndTheMarkdownTruncatingOldContent) {
  const VerdictReport report = checked(
      Verdict::Review, {finding(FindingAction::Review, ChangeKind::Added, EffectKind::FileRead)});
  // The old content is far longer than the new JSON, so without truncation a tail of x characters
  // would remain and break the comparison. The temporary stream closes at the end of the
  // statement, which flushes the content before the call.
  std::ofstream(at("v.json")) << std::string(100000, 'x');
  ASSERT_EQ(outcome(write_verdict_outputs(report, at("v.json"), at("s.md"))), "ok");
  EXPECT_EQ(read(at("v.json")), policy::to_pretty_json(report) + "\n");
  EXPECT_EQ(read(at("s.md")), report::render_markdown(report));
}

// Covers Markdown alone, JSON alone and neither. The last call has nothing to write and must still
// succeed.
TEST_F(VerdictOutputs, EachFileIsOptional) {
  const VerdictReport report = checked(Verdict::Pass);
  ASSERT_EQ(outcome(write_verdict_outputs(report, std::nullopt, at("only.md"))), "ok");
  ASSERT_EQ(outcome(write_verdict_outputs(report, at("only.json"), std::nullopt)), "ok");
  ASSERT_EQ(outcome(write_verdict_outputs(report, std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(read(at("only.md")), report::render_markdown(report));
  EXPECT_EQ(read(at("only.json")), policy::to_pretty_json(report) + "\n");
}

TEST_F(VerdictOutputs, CreatesFilesWithModeBitsOfTheUmask) {
  // The mask belongs to the whole process, so it is put back before the first assertion, which
  // could leave the function early. Mask 027 takes group write and every bit for others from 0666,
  // which leaves 0640.
  const mode_t old = ::umask(027);
  const CommandResult written =
      write_verdict_outputs(checked(Verdict::Pass), at("v.json"), at("s.md"));
  ::umask(old);
  ASSERT_EQ(outcome(written), "ok");
  for (const char *name : {"v.json", "s.md"}) {
    struct stat info {};
    ASSERT_EQ(::stat(at(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
  }
}

TEST_F(VerdictOutputs, JsonFailureStopsBeforeTheMarkdown) {
  // The parent of this path is a regular file, so the first write fails. The missing s.md then
  // proves that the second write was not attempted.
  const OsString json = at("plain") + "/v.json";
  EXPECT_EQ(outcome(write_verdict_outputs(checked(Verdict::Pass), json, at("s.md"))),
            "cannot write verdict JSON " + json + ": Not a directory (os error 20)");
  EXPECT_FALSE(exists("s.md"));
}

TEST_F(VerdictOutputs, MarkdownFailureLeavesTheJsonWritten) {
  const VerdictReport report = checked(Verdict::Pass);
  // The byte 0xFF is not valid UTF-8, so the message must show the replacement character U+FFFD,
  // the bytes EF BF BD, in its place. The JSON path is good, and its file must survive the later
  // failure intact.
  const OsString markdown = at("plain") + "/s\xff.md";
  EXPECT_EQ(outcome(write_verdict_outputs(report, at("v.json"), markdown)),
            "cannot write Markdown summary " + at("plain") +
                "/s\xEF\xBF\xBD.md: Not a directory (os error 20)");
  EXPECT_EQ(read(at("v.json")), policy::to_pretty_json(report) + "\n");
}

}  // namespace
}  // namespace vantorquill::cli
