/*
 * Drives learn, check and drifts_of_runs with observations scripted in memory, so no target
 * command runs, while baselines are real files in a scratch directory. The fixture's learned() has
 * learn write a baseline from clean_run(), and the check tests then replay an equal or altered
 * observation against that file. The refusal tests are tables that pair a fault with its error
 * kind and text; they use the call count, or two faults at once, to pin down which step refuses
 * first.
 */
#include "pipeline/pipeline.h"
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorquill::pipeline {
namespace {

namespace fs = std::filesystem;
using Kind = PipelineError::Kind;

/// An observer that hands out the scripted results in order and counts its calls, so a test
/// sees which refusals come before the target runs.
struct ScriptedObserver {
  std::vector<Result<model::Observation, observe::ObserveError>> results;
  std::size_t calls = 0;

  Result<model::Observation, observe::ObserveError> operator()(const observe::CommandSpec&,
                                                               const observe::ObserveOptions&) {
    // A call beyond the script makes at() throw std::out_of_range, so an unexpected extra run
    // fails the test instead of reusing a result.
    return results.at(calls++);
  }
};

/// A clean run of /w/bin/tool that opened one file under the workspace.
model::Observation clean_run(std::string opened = "/w/in.txt") {
  model::Observation observation;
  observation.backend = {"linux-ptrace", "linux", "x86_64", {"exec_path"}, {}};
  // Exit code first, then signal: {3, nullopt} is printed as exit_code=Some(3), signal=None.
  observation.outcome = {0, std::nullopt};
  // The exec has to stay first, because LearnRefusesInStepOrder erases events.begin() to get a run
  // without a root executable.
  observation.events = {
      {1, 7, model::raw::ProcessExec{"/w/bin/tool"}},
      {2, 7, model::raw::FilePathAccess{model::FileOperation::Open, std::move(opened), 0}},
  };
  return observation;
}

// SetUp and TearDown run around each test, so baselines written by one test are not seen by
// another.
class PipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vq-pipeline-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default roots are absolute, as Normalize demands, and /w covers the paths of clean_run():
  // /w/in.txt is stored as $WORKSPACE/in.txt.
  pipeline::Run run_of(normalize::NormalizationConfig roots = {
                           .workspace = "/w", .home = "/h", .tmp = {"/t"}}) {
    return {{"tool", {"a", "b"}}, {}, std::move(roots)};
  }
  /// A baseline learned from `clean_run()`, at dir/lock.json.
  std::string learned(bool certify_threads = false, std::string name = "lock.json") {
    ScriptedObserver observer{{clean_run()}};
    if (certify_threads)
      observer.results[0]->backend.limitations = {std::string(observe::CERTIFY_THREADS_LIMITATION)};
    const std::string path = dir_ / name;
    auto lock = learn({run_of(), path, true, {}, {}}, observer);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; the path is
    // returned even if learn failed.
    EXPECT_TRUE(lock) << lock.error().display();
    return path;
  }

  fs::path dir_;
};

std::string outcome(const PipelineError& error) { return error.display(); }

// learn judges the run before the roots: a failed target with bad roots is reported as failed,
// and nothing is written.
TEST_F(PipelineTest, LearnRefusesInStepOrder) {
  model::Observation failed = clean_run();
  failed.outcome = {3, std::nullopt};
  model::Observation no_exec = clean_run();
  no_exec.events.erase(no_exec.events.begin());
  struct Case {
    const char* name;
    Result<model::Observation, observe::ObserveError> observed;
    normalize::NormalizationConfig roots;
    Kind kind;
    std::string want;
  };
  // Rows with two faults prove the order. The relative root "w" is invalid by itself, yet with a
  // lost observer the kind is Observe and with exit code 3 it is TargetFailed; only after a clean
  // run does it surface as Normalize. The missing exec needs a valid root to be reached.
  const Case cases[] = {
      {"observer failure",
       unexpected(observe::ObserveError::protocol("lost")),
       {.workspace = "w"},
       Kind::Observe,
       "observer protocol error: lost"},
      {"interrupted",
       unexpected(observe::ObserveError::interrupted(2)),
       {},
       Kind::Observe,
       "observation interrupted by SIGINT; the target has exited, nothing was written"},
      {"failed run before bad roots",
       failed,
       {.workspace = "w"},
       Kind::TargetFailed,
       "target command did not complete successfully (exit_code=Some(3), signal=None); no "
       "baseline written"},
      {"bad roots",
       clean_run(),
       {.workspace = "w"},
       Kind::Normalize,
       "invalid semantic root workspace: root must be absolute"},
      {"no root executable",
       no_exec,
       {.workspace = "/w"},
       Kind::Normalize,
       "observer produced no confirmed root executable event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedObserver observer{{c.observed}};
    const std::string output = dir_ / "lock.json";
    auto lock = learn({run_of(c.roots), output, false, {}, {}}, observer);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), c.kind);
    EXPECT_EQ(outcome(lock.error()), c.want);
    // An interrupted observation passes its signal on, here 2 for SIGINT; refusals that follow a
    // successful observation report 0.
    EXPECT_EQ(lock.error().signal(), c.observed ? 0 : c.observed.error().signal());
    EXPECT_FALSE(fs::exists(output));
  }
}

// Everything check can refuse from its files alone is refused before the target runs; the
// policy is read only once there is a drift to decide.
TEST_F(PipelineTest, CheckRefusesBeforeTheRunWhatItCan) {
  const std::string plain = learned();
  const std::string certified = learned(true, "certified.json");
  const std::string tampered = dir_ / "tampered.json";
  {
    std::string bytes = *support::read_file(plain);
    // 17 is the length of "$WORKSPACE/in.txt", and the new text is equally long, so the JSON stays
    // well formed and only the digest no longer fits. If the path were absent, find would return
    // npos and replace would throw.
    bytes.replace(bytes.find("$WORKSPACE/in.txt"), 17, "$WORKSPACE/xx.txt");
    const int fd = ::open(tampered.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string baseline;
    bool certify_threads;
    std::optional<OsString> policy;
    std::size_t runs;  // observations the refusal costs
    Kind kind;
    // Only the start is compared, because the system's error text goes on after "No such file".
    std::string want_prefix;
  };
  // The first three rows cost no run. The last replays the very observation its baseline was
  // learned from, so even without a difference the policy is read, and its absence is found after
  // one run.
  const Case cases[] = {
      {"missing baseline",
       dir_ / "absent.json",
       false,
       {},
       0,
       Kind::Input,
       "cannot read baseline " + (dir_ / "absent.json").string() + ": No such file"},
      {"tampered baseline", tampered, false, {}, 0, Kind::Baseline, "baseline digest mismatch"},
      {"other mode",
       plain,
       true,
       {},
       0,
       Kind::Mode,
       "baseline was learned without --certify-threads; drop --certify-threads"},
      {"missing policy after the diff", plain, false, dir_ / "absent-policy.json", 1, Kind::Input,
       "cannot read policy " + (dir_ / "absent-policy.json").string() + ": No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedObserver observer{{clean_run()}};
    // The final false asks for a verdict, which is what makes check need the policy; with true it
    // returns the bare diff.
    CheckRequest request{run_of(), c.baseline, c.policy, false};
    request.run.observe.certify_threads = c.certify_threads;
    auto checked = check(request, observer);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), c.kind);
    EXPECT_EQ(outcome(checked.error()).substr(0, c.want_prefix.size()), c.want_prefix);
    EXPECT_EQ(observer.calls, c.runs);
  }
}

TEST_F(PipelineTest, CheckComparesAnyOutcomeAndDecides) {
  const std::string plain = learned();
  model::Observation drifted = clean_run("/w/other.txt");
  // Exit code 1 would make learn refuse this run, but check still compares it.
  drifted.outcome = {1, std::nullopt};

  ScriptedObserver diff_only{{drifted}};
  auto drift = check({run_of(), plain, {}, true}, diff_only);
  ASSERT_TRUE(drift) << drift.error().display();
  // std::get throws if check returned the other alternative, so this line also tests that true
  // selects the diff report.
  const auto& report = std::get<diff::DiffReport>(*drift);
  // A different path counts as a different effect: /w/other.txt is added and /w/in.txt removed,
  // rather than one effect changed.
  EXPECT_EQ(report.added.size(), 1u);
  EXPECT_EQ(report.removed.size(), 1u);

  ScriptedObserver decided{{drifted}};
  auto verdict = check({run_of(), plain, {}, false}, decided);
  ASSERT_TRUE(verdict) << verdict.error().display();
  // No policy was passed, so this pins the verdict that check reaches without one.
  EXPECT_EQ(std::get<policy::VerdictReport>(*verdict).verdict, policy::Verdict::Review);
}

TEST_F(PipelineTest, RunsMustEachEndCleanly) {
  model::Observation killed = clean_run();
  killed.outcome = {std::nullopt, 9};
  // The bad run comes last to show that earlier clean runs do not save the result, and that runs
  // are numbered from 1: index 2 is reported as run 3.
  ScriptedObserver observer{{clean_run(), clean_run("/w/other.txt"), killed}};
  auto drifts = drifts_of_runs(run_of(), 3, observer);
  ASSERT_FALSE(drifts);
  EXPECT_EQ(drifts.error().kind(), Kind::TargetFailed);
  EXPECT_EQ(outcome(drifts.error()),
            "target command did not complete successfully in run 3 (exit_code=None, "
            "signal=Some(9)); no policy written");

  ScriptedObserver two{{clean_run(), clean_run("/w/other.txt")}};
  auto pair = drifts_of_runs(run_of(), 2, two);
  ASSERT_TRUE(pair) << pair.error().display();
  // Two runs give one drift, the second held against the first, so the first has no entry of its
  // own.
  ASSERT_EQ(pair->size(), 1u);
  EXPECT_EQ((*pair)[0].added.size(), 1u);
}

}  // namespace
}  // namespace vantorquill::pipeline
