// check end to end on a shell target, learned and checked on the same host: the
// shell is dynamically linked, so its loader's opens make a committed lockfile
// host-specific.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace vantorquill::cli {
namespace {

// Each test works in a directory of its own that holds the lockfile, the files the target writes
// and the declared home and temp roots. learn has to run before check, because check reads the
// lock.json that learn wrote.
class CheckShell : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the test name does the
    // same for the tests within one process.
    dir_ = (std::filesystem::temp_directory_path() /
            ("vq_check_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // An earlier process with the same id may have left a lock.json, and learn passes no
    // --overwrite, so the old directory goes first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/tmp");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  /// The roots as options, so that neither the working directory nor HOME and
  /// TMPDIR of the test process matter.
  std::vector<OsString> roots() const {
    return {"--workspace", dir_, "--home", dir_ + "/home", "--tmp", dir_ + "/tmp"};
  }
  std::vector<OsString> shell(const std::string &script) const {
    return {"--", "/bin/sh", "-c", script};
  }
  static std::vector<OsString> join(std::vector<OsString> a, const std::vector<OsString> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A failed ASSERT leaves only this function, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  void learn(const std::string &script) {
    testing::internal::CaptureStdout();
    const CommandResult learned =
        run_learn(join(join({"--output", dir_ + "/lock.json"}, roots()), shell(script)));
    // The text is not needed, but the capture must end here: googletest allows one capture of
    // standard output at a time, and check starts the next.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(learned.has_value()) << learned.error();
  }

  struct Checked {
    std::string out;
    StatusResult status;
  };
  Checked check(std::vector<OsString> options, const std::string &script) {
    options.insert(options.begin(), {"--baseline", dir_ + "/lock.json"});
    testing::internal::CaptureStdout();
    StatusResult status = run_check(join(join(options, roots()), shell(script)));
    return {testing::internal::GetCapturedStdout(), std::move(status)};
  }

  std::string dir_;
};

TEST_F(CheckShell, ChangedOpenIntentIsOneChangedFinding) {
  ASSERT_NO_FATAL_FAILURE(learn(": > " + dir_ + "/f"));
  // Both scripts open the same path, ">" truncating and ">>" appending. Only the open flags
  // differ, so the diff pairs the two sides as one change instead of a removal and an addition.
  const std::string appended = ": >> " + dir_ + "/f";

  const Checked drift = check({"--diff-only"}, appended);
  ASSERT_TRUE(drift.status.has_value()) << drift.status.error();
  // --diff-only reports the drift without judging it, so the status is 0 although one change was
  // found.
  EXPECT_EQ(*drift.status, 0);
  EXPECT_NE(drift.out.find("\ndrift: +0 -0 ~1\n~ "
                           "{\"subject\":{\"subject_type\":\"file_access\","),
            std::string::npos)
      << drift.out;
  const std::size_t before = drift.out.find("\"before\":");
  const std::size_t after = drift.out.find("\"after\":");
  ASSERT_NE(before, std::string::npos) << drift.out;
  ASSERT_NE(after, std::string::npos) << drift.out;
  EXPECT_NE(drift.out.find("\"operation\":\"open\",\"path\":\"$WORKSPACE/f\"}"), std::string::npos)
      << drift.out;
  // Each search starts at its own key, so the appending flags count only when they follow "after".
  EXPECT_NE(drift.out.find("\"truncate\":true,\"append\":false", before), std::string::npos);
  EXPECT_NE(drift.out.find("\"truncate\":false,\"append\":true", after), std::string::npos);

  const Checked verdict = check({}, appended);
  ASSERT_TRUE(verdict.status.has_value()) << verdict.status.error();
  // No policy was given, so the change falls to the default rule, review, which run_check turns
  // into status 10.
  EXPECT_EQ(*verdict.status, 10);
  EXPECT_NE(verdict.out.find("\nfindings: total=1 allow=0 review=1 block=0\n"
                             "Review Changed FileOpen rules=<default>\n"),
            std::string::npos)
      << verdict.out;
}

TEST_F(CheckShell, SameScriptPassesAndAnotherFileIsReviewed) {
  ASSERT_NO_FATAL_FAILURE(learn(": > " + dir_ + "/f"));
  const Checked same = check({}, ": > " + dir_ + "/f");
  ASSERT_TRUE(same.status.has_value()) << same.status.error();
  EXPECT_EQ(*same.status, 0) << same.out;
  EXPECT_EQ(same.out.substr(0, same.out.find('\n')), "VantorQuill: PASS");

  // The same shell writing g instead of f: one finding for each side, no
  // pairing.
  const Checked other = check({}, ": > " + dir_ + "/g");
  ASSERT_TRUE(other.status.has_value()) << other.status.error();
  EXPECT_EQ(*other.status, 10) << other.out;
  EXPECT_NE(other.out.find("\nfindings: total=2 allow=0 review=2 block=0\n"
                           "Review Added FileOpen rules=<default>\n"
                           "Review Removed FileOpen rules=<default>\n"),
            std::string::npos)
      << other.out;
}

}  // namespace
}  // namespace vantorquill::cli
