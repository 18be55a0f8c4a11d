/*
 * Exercises the collector bridge end to end by running a fake collector program, and its report
 * renderer and status text directly. The fixture gives each test a scratch tree and a host with a
 * fixed clock and process id, so report paths are known in advance. Environment variables steer
 * the fake collector, and `run` turns each result into one string that is compared with the
 * expected text. After most runs the temporary directory must be empty, which shows that the
 * bridge cleaned up on that path. The variables are process-wide, so a test that sets one must not
 * leak it into the next.
 */
#include "observe/collector_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vantorquill::observe {
namespace {

namespace fs = std::filesystem;

// A knob added to the fake collector belongs in this list as well, or a value set by one test or
// by the calling shell would carry over into others.
constexpr const char* KNOBS[] = {
    "VQ_FAKE_REPORT_TEMPLATE", "VQ_FAKE_NO_REPORT",    "VQ_FAKE_EXIT",       "VQ_FAKE_SIGNAL",
    "VQ_FAKE_ARGV_LOG",        "VQ_FAKE_DIR_MODE_LOG", "VQ_FAKE_REPORT_FIFO"};

// The smallest report that passes validation, 189 bytes long. It ends with the root's closing
// brace, so tests add members by cutting off the last character and appending ",...}".
constexpr std::string_view VALID_REPORT =
    R"({"protocol_version":1,"observation_complete":false,"completeness":"incomplete_loss",)"
    R"("backend":{"id":"linux-libbpf-metadata-experimental-v1","capabilities":[],)"
    R"("unsupported_capabilities":[]}})";

// A file that cannot be opened reads as an empty string, so a log that was not written shows up as
// a failed comparison.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_text(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using support::OsString;

/// "ok\n", the captured standard output and the report, or "error: " and the message.
std::string outcome(const Result<std::string, ObserveError>& result, const std::string& printed) {
  // For an error the captured output is left out. The message alone is compared, whatever the
  // target printed before the failure.
  return result ? "ok\n" + printed + *result : "error: " + result.error().display();
}

// `argv` must not be empty: its first word becomes the program and the rest its arguments.
CommandSpec command_of(const std::vector<OsString>& argv) {
  return CommandSpec(argv.front()).args_from({argv.begin() + 1, argv.end()});
}

/// A scratch tree per test: `temp` is the bridge's temporary directory, which must be empty
/// again after every run; other files (templates, logs) live beside it. The collector knobs
/// are cleared before and after.
class CollectorBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also clears values inherited from the environment in which the tests were started.
    for (const char* knob : KNOBS) ::unsetenv(knob);
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
    // holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "vq-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    temp_ = root_ + "/temp";
    fs::create_directory(temp_);
    // With these values the report directories are named vantorquill-ebpf-42-1234-N, where N is
    // the attempt.
    host_.nanos = ReportNanos{1234};
    host_.pid = 42;
    host_.temp_dir = temp_;
  }
  void TearDown() override {
    for (const char* knob : KNOBS) ::unsetenv(knob);
    fs::remove_all(root_);
  }

  /// The report path of attempt 0 under the fixed host.
  std::string report_path(int attempt = 0) const {
    return temp_ + "/vantorquill-ebpf-42-1234-" + std::to_string(attempt) + "/report.json";
  }

  /// Runs the bridge with `collector` around `argv`, capturing standard output.
  std::string run(const std::vector<OsString>& argv,
                  const OsString& collector = VQ_FAKE_COLLECTOR) {
    ::testing::internal::CaptureStdout();
    // The capture has to start before this call, because the target writes to the standard output
    // it inherits from this process and not through the test's own streams.
    const auto result = observe_with_collector(host_, collector, command_of(argv));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    return outcome(result, printed);
  }

  /// Runs /bin/true under the collector with `report` as its report template.
  std::string run_with_report(std::string_view report) {
    // The template lies beside `temp`, not in it, so that it does not disturb the emptiness check.
    // The variable stays set until TearDown or a later change.
    write_text(root_ + "/template.json", report);
    ::setenv("VQ_FAKE_REPORT_TEMPLATE", (root_ + "/template.json").c_str(), 1);
    return run({"/bin/true"});
  }

  // Needs `temp_` itself to exist; it holds because the bridge removes only the directory it made
  // inside.
  bool temp_is_empty() const { return fs::is_empty(temp_); }

  std::string root_, temp_;
  ReportHost host_;
};

TEST_F(CollectorBridge, ValidReportIsPrintedSortedAfterTheTargetsOutput) {
  // The keys are out of order at two depths, and one of them is empty. The empty key sorts first,
  // and "Upper" precedes "backend" because capital letters have smaller byte values. The array
  // under "b" keeps its order while the object inside it is sorted.
  write_text(root_ + "/template.json", R"({
    "protocol_version": 1, "zeta": {"b": [3, {"y": null, "x": true}], "a": "\u0001\"\\/é"},
    "backend": {"unsupported_capabilities": ["mmap"], "id": "linux-libbpf-metadata-experimental-v1",
                "capabilities": []},
    "completeness": "incomplete_limit", "observation_complete": false, "Upper": {}, "": -7
  })");
  ::setenv("VQ_FAKE_REPORT_TEMPLATE", (root_ + "/template.json").c_str(), 1);
  // The target inherits standard output, so its line comes before the printed report.
  EXPECT_EQ(run({"/bin/echo", "hello"}), R"(ok
hello
{
  "": -7,
  "Upper": {},
  "backend": {
    "capabilities": [],
    "id": "linux-libbpf-metadata-experimental-v1",
    "unsupported_capabilities": [
      "mmap"
    ]
  },
  "completeness": "incomplete_limit",
  "observation_complete": false,
  "protocol_version": 1,
  "zeta": {
    "a": "\u0001\"\\/é",
    "b": [
      3,
      {
        "x": true,
        "y": null
      }
    ]
  }
}
)");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, InvocationContractAndPrivateDirectory) {
  ::setenv("VQ_FAKE_ARGV_LOG", (root_ + "/argv").c_str(), 1);
  ::setenv("VQ_FAKE_DIR_MODE_LOG", (root_ + "/mode").c_str(), 1);
  // A permissive umask must not open the directory to other users.
  const mode_t previous = ::umask(0);
  // The arguments include an empty word and one with a space, which would be lost or split if a
  // shell or a joined command line stood between the bridge and the collector.
  const std::string result = run({"/bin/sh", "-c", "exit 3", "", "two words"});
  ::umask(previous);
  // The target exits with 3, yet the run succeeds: its code appears as data in the report, and
  // only the collector's own exit status decides about failure.
  EXPECT_EQ(result, R"(ok
{
  "backend": {
    "capabilities": [],
    "id": "linux-libbpf-metadata-experimental-v1",
    "unsupported_capabilities": [
      "file_access"
    ]
  },
  "completeness": "incomplete_capability",
  "observation_complete": false,
  "protocol_version": 1,
  "target_exit_code": 3
}
)");
  // One argument per line, so the empty word shows as an empty line. The "--" keeps the target's
  // "-c" from being read as an option of the collector.
  EXPECT_EQ(read_text(root_ + "/argv"), std::string(VQ_FAKE_COLLECTOR) + "\n--report\n" +
                                            report_path() +
                                            "\n--\n/bin/sh\n-c\nexit 3\n\ntwo words\n");
  // Mode 0700 is requested explicitly, so the result is the same under a umask of 0.
  EXPECT_EQ(read_text(root_ + "/mode"), "700\n");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, ValidationChecksInOrder) {
  // Fragments of a valid report. Each case joins the good ones and leaves out or replaces the
  // piece under test, so that the expected message can come from that piece alone.
  const std::string id = R"("id":"linux-libbpf-metadata-experimental-v1")";
  const std::string caps = R"("capabilities":[],"unsupported_capabilities":[])";
  const std::string backend = R"("backend":{)" + id + "," + caps + "}";
  const std::string gate = R"("observation_complete":false)";
  const std::string state = R"("completeness":"incomplete_loss")";
  const std::string v1 = R"("protocol_version":1)";
  const std::string protocol = "error: experimental libbpf report has unsupported protocol_version";
  const std::string no_id = "error: experimental libbpf report is missing backend.id";
  const std::string parity =
      "error: experimental libbpf report attempted to claim complete/PASS-eligible observation "
      "before the parity gate";
  const std::string no_state = "error: experimental libbpf report is missing completeness";
  const std::string no_sets =
      "error: experimental libbpf report is missing explicit supported/unsupported capability "
      "sets";
  // `name` is only for the failure trace; `want` is the whole outcome, prefix included.
  struct Case {
    const char* name;
    std::string report;
    std::string want;
  };
  // The cases follow the order of the checks. The first one has a wrong version, no backend, a
  // claim of completeness and a forbidden state, yet expects only the version message. Some later
  // reports leave out fields on purpose, since validation stops before it would look for them.
  const Case cases[] = {
      {"protocol 2 wins over every other fault",
       R"({"protocol_version":2,"observation_complete":true,"completeness":"complete"})", protocol},
      {"protocol 1.0",
       "{" + std::string(R"("protocol_version":1.0,)") + backend + "," + gate + "," + state + "}",
       protocol},
      {"protocol \"1\"", R"({"protocol_version":"1",)" + backend + "," + gate + "," + state + "}",
       protocol},
      {"protocol missing", "{" + backend + "," + gate + "," + state + "}", protocol},
      {"document not an object", "[1]", protocol},
      {"backend missing", "{" + v1 + "," + gate + "," + state + "}", no_id},
      {"backend an array", "{" + v1 + R"(,"backend":[],)" + gate + "," + state + "}", no_id},
      {"backend id a number", "{" + v1 + R"(,"backend":{"id":1},)" + gate + "}", no_id},
      {"backend id another string", "{" + v1 + R"(,"backend":{"id":"linux-libbpf"}})",
       "error: experimental libbpf backend identity mismatch: linux-libbpf"},
      {"complete claimed",
       "{" + v1 + "," + backend + R"(,"observation_complete":true,)" + state + "}", parity},
      {"complete missing", "{" + v1 + "," + backend + "," + state + "}", parity},
      {"complete as a string",
       "{" + v1 + "," + backend + R"(,"observation_complete":"false",)" + state + "}", parity},
      {"completeness missing", "{" + v1 + "," + backend + "," + gate + "}", no_state},
      {"completeness a number", "{" + v1 + "," + backend + "," + gate + R"(,"completeness":0})",
       no_state},
      {"completeness complete",
       "{" + v1 + "," + backend + "," + gate + R"(,"completeness":"complete"})",
       "error: experimental libbpf report has unauthorized completeness state: complete"},
      {"capabilities an object",
       "{" + v1 + R"(,"backend":{)" + id + R"(,"capabilities":{},"unsupported_capabilities":[]},)" +
           gate + "," + state + "}",
       no_sets},
      {"unsupported capabilities missing",
       "{" + v1 + R"(,"backend":{)" + id + R"(,"capabilities":[]},)" + gate + "," + state + "}",
       no_sets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a full run through the fake collector, so cleanup after a rejected report is
    // tested along with the message.
    EXPECT_EQ(run_with_report(c.report), c.want);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(CollectorBridge, EveryIncompleteStatePasses) {
  // Together with the "completeness complete" case of the previous test, this covers the accepted
  // list from both sides.
  for (const char* state : {"incomplete_loss", "incomplete_limit", "incomplete_capability"}) {
    SCOPED_TRACE(state);
    const std::string result = run_with_report(
        R"({"protocol_version":1,"observation_complete":false,"completeness":")" +
        std::string(state) +
        R"(","backend":{"id":"linux-libbpf-metadata-experimental-v1","capabilities":[],)"
        R"("unsupported_capabilities":[]}})");
    // Only the prefix is compared because the state differs from run to run; the full text is
    // printed if the check fails.
    EXPECT_EQ(result.substr(0, 3), "ok\n") << result;
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(CollectorBridge, UnreadableReports) {
  // The path in the message is that of attempt 0. Each run removes its directory, so every later
  // run in this test gets the same name again.
  const std::string invalid =
      "error: experimental libbpf collector report " + report_path() + " is invalid JSON: ";
  struct Case {
    const char* name;
    std::string report;
    std::string want;
  };
  // The columns can be checked by counting. VALID_REPORT has 189 characters, so after the space
  // the second document starts at column 191. 18446744073709551616 is one more than the largest
  // unsigned 64-bit integer.
  const Case cases[] = {
      // The messages are the JSON reader's, with the place of the fault.
      {"unclosed object", "{\"protocol_version\":1",
       invalid + "Problem while parsing a number at line 1 column 21"},
      {"empty file", "", invalid + "Empty: no JSON found at line 1 column 1"},
      {"invalid UTF-8", "\"\xff\"", invalid + "The input is not valid UTF-8 at line 1 column 1"},
      {"integer beyond 64 bits", "[18446744073709551616]",
       invalid + "Problem while parsing a number at line 1 column 2"},
      {"two documents", std::string(VALID_REPORT) + " {}",
       invalid + "trailing characters at line 1 column 191"},
      // A later reader that keeps the last of two keys would see a complete observation.
      {"duplicate top-level key",
       std::string(VALID_REPORT.substr(0, VALID_REPORT.size() - 1)) +
           R"(,"observation_complete":true})",
       invalid + "duplicate key `observation_complete`"},
      {"duplicate nested key",
       std::string(VALID_REPORT.substr(0, VALID_REPORT.size() - 1)) +
           R"(,"extra":[{"k":1,"k":2}]})",
       invalid + "duplicate key `k`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with_report(c.report), c.want);
    EXPECT_TRUE(temp_is_empty());
  }

  ::setenv("VQ_FAKE_NO_REPORT", "1", 1);
  // The collector succeeds here but leaves no file, which must be told apart from a collector that
  // failed.
  EXPECT_EQ(run({"/bin/true"}), "error: experimental libbpf collector completed but report " +
                                    report_path() +
                                    " is unavailable: No such file or directory (os error 2)");
  EXPECT_TRUE(temp_is_empty());

  // A FIFO without writer would block the read forever; it is refused at once.
  ::unsetenv("VQ_FAKE_NO_REPORT");
  ::setenv("VQ_FAKE_REPORT_FIFO", "1", 1);
  EXPECT_EQ(run({"/bin/true"}), "error: experimental libbpf collector completed but report " +
                                    report_path() + " is unavailable: a FIFO, not a regular file");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, FailingCollectorReportIsNotRead) {
  const std::string prefix = "error: experimental libbpf collector " +
                             std::string(VQ_FAKE_COLLECTOR) + " failed with status ";
  // The suffix belongs to launch and exit failures; the messages about an unreadable or invalid
  // report do not carry it.
  const std::string suffix = "; no ptrace fallback was attempted";
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    // One exit case supplies a valid report and the other a broken one. Both get the same kind of
    // message, which shows that the content plays no part once the collector has failed.
    std::string report;
    std::string want;
  };
  const Case cases[] = {
      {"exit 1 after a valid report", "VQ_FAKE_EXIT", "1", std::string(VALID_REPORT),
       prefix + "exit status: 1" + suffix},
      // An invalid report is not even parsed.
      {"exit 2 after an invalid report", "VQ_FAKE_EXIT", "2", "{",
       prefix + "exit status: 2" + suffix},
      {"killed", "VQ_FAKE_SIGNAL", "9", std::string(VALID_REPORT),
       prefix + "signal: 9 (SIGKILL)" + suffix},
  };
  // The knob is unset at the end of each turn. Otherwise the exit code of an earlier case would
  // still be in force when the signal case runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.knob, c.value, 1);
    EXPECT_EQ(run_with_report(c.report), c.want);
    ::unsetenv(c.knob);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(CollectorBridge, CollectorThatCannotBeLaunched) {
  const std::string suffix = "; no ptrace fallback was attempted";
  // An absolute path involves no PATH search, so the error is that of the file itself.
  EXPECT_EQ(run({"/bin/true"}, "/nonexistent/collector"),
            "error: cannot launch experimental libbpf collector /nonexistent/collector: No such "
            "file or directory (os error 2)" +
                suffix);
  // The directory is made before the launch is tried, so an empty `temp` proves that it was
  // removed again.
  EXPECT_TRUE(temp_is_empty());
  // A name without a slash is looked up on PATH, and this one is on no PATH.
  EXPECT_EQ(run({"/bin/true"}, "vq-no-such-collector"),
            "error: cannot launch experimental libbpf collector vq-no-such-collector: No such file "
            "or directory (os error 2)" +
                suffix);
  EXPECT_TRUE(temp_is_empty());
  // The C argument list would end at the NUL and run another command.
  EXPECT_EQ(run({"/bin/echo", std::string("a\0b", 3)}),
            "error: cannot launch experimental libbpf collector " + std::string(VQ_FAKE_COLLECTOR) +
                ": command contains an interior NUL byte" + suffix);
  EXPECT_TRUE(temp_is_empty());
  // The collector name is shown lossily.
  EXPECT_EQ(run({"/bin/true"}, "/nonexistent/\xff"),
            "error: cannot launch experimental libbpf collector /nonexistent/\xEF\xBF\xBD: No such "
            "file or directory (os error 2)" +
                suffix);
}

TEST_F(CollectorBridge, CollectorNameIsLookedUpOnPath) {
  const char* saved = std::getenv("PATH");
  // Copied, because changing PATH may invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  // The collector's own directory goes in front, and the system directories remain because the
  // target "true" is also given without a slash.
  const std::string directory = fs::path(VQ_FAKE_COLLECTOR).parent_path().string();
  ::setenv("PATH", (directory + ":/usr/bin:/bin").c_str(), 1);
  // The outcome is kept and PATH restored before anything is checked, so a failed expectation does
  // not affect the tests that follow.
  const std::string result = run({"true"}, "fake_collector");
  ::setenv("PATH", previous.c_str(), 1);
  EXPECT_EQ(result.substr(0, 3), "ok\n") << result;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, CollidingNamesTakeTheNextAttempt) {
  ::setenv("VQ_FAKE_ARGV_LOG", (root_ + "/argv").c_str(), 1);
  // This is the name that attempt 0 would use, so each run below must move on to attempt 1.
  const std::string stale = temp_ + "/vantorquill-ebpf-42-1234-0";
  // Any existing entry collides, a dangling symbolic link included; none of them is touched.
  const std::vector<std::function<void()>> make_stale = {
      [&] {
        fs::create_directory(stale);
        // The stale report is a valid one on purpose. A bridge that reused the directory could
        // still print "ok", so success alone would not reveal the mistake.
        write_text(stale + "/report.json", VALID_REPORT);
      },
      [&] { write_text(stale, "file"); },
      [&] { fs::create_symlink(root_ + "/nowhere", stale); },
  };
  for (const auto& make : make_stale) {
    make();
    EXPECT_EQ(run({"/bin/true"}).substr(0, 3), "ok\n");
    const std::string argv = read_text(root_ + "/argv");
    // The path is searched with its line feeds, so it must be a whole argument and not just part
    // of a longer one.
    EXPECT_NE(argv.find("\n" + report_path(1) + "\n"), std::string::npos) << argv;
    // symlink_status looks at the link itself. Plain exists would follow the dangling link and
    // report it as missing although it is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(stale)));
    EXPECT_FALSE(fs::exists(temp_ + "/vantorquill-ebpf-42-1234-1"));
    // Clears the name for the next kind of entry. For the symbolic link this removes the link and
    // not its target.
    fs::remove_all(stale);
  }
}

TEST_F(CollectorBridge, SixteenCollisionsEndTheRun) {
  ::setenv("VQ_FAKE_ARGV_LOG", (root_ + "/argv").c_str(), 1);
  // Occupies suffixes 0 to 15, the full range that the bridge tries. This count must change
  // together with REPORT_DIRECTORY_ATTEMPTS.
  for (int attempt = 0; attempt < 16; ++attempt)
    fs::create_directory(temp_ + "/vantorquill-ebpf-42-1234-" + std::to_string(attempt));
  EXPECT_EQ(run({"/bin/true"}),
            "error: cannot allocate a unique experimental libbpf report directory");
  EXPECT_FALSE(fs::exists(root_ + "/argv"));  // the collector never ran

  // With attempt 15 free, it is the one taken.
  fs::remove(temp_ + "/vantorquill-ebpf-42-1234-15");
  EXPECT_EQ(run({"/bin/true"}).substr(0, 3), "ok\n");
  // The logged path proves that the last suffix is really used and that the loop does not stop one
  // short of it.
  EXPECT_NE(read_text(root_ + "/argv").find(report_path(15)), std::string::npos);
  EXPECT_FALSE(fs::exists(temp_ + "/vantorquill-ebpf-42-1234-15"));
}

TEST_F(CollectorBridge, DirectoryAndClockFailures) {
  write_text(root_ + "/file", "");
  // A regular file in the place of the parent gives an error other than "already exists", so the
  // bridge stops at once. The message therefore names attempt 0 and not a later one.
  host_.temp_dir = root_ + "/file";
  EXPECT_EQ(run({"/bin/true"}), "error: cannot create experimental libbpf report directory " +
                                    root_ + "/file/vantorquill-ebpf-42-1234-0: Not a directory " +
                                    "(os error 20)");
  host_.temp_dir = root_ + "/absent";
  EXPECT_EQ(run({"/bin/true"}), "error: cannot create experimental libbpf report directory " +
                                    root_ + "/absent/vantorquill-ebpf-42-1234-0: No such file or " +
                                    "directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ + "/absent"));  // parents are not created

  ::setenv("VQ_FAKE_ARGV_LOG", (root_ + "/argv").c_str(), 1);
  host_.temp_dir = temp_;
  // The directory setting is valid again at this point, so the clock is the only thing left that
  // can fail. The missing log and the empty directory show that it is checked before either is
  // touched.
  host_.nanos = unexpected(std::string("clock before the epoch"));
  EXPECT_EQ(run({"/bin/true"}),
            "error: cannot derive temporary report identity: clock before "
            "the epoch");
  EXPECT_FALSE(fs::exists(root_ + "/argv"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, IdentityBeyondSixtyFourBitsAndTrailingSlash) {
  ::setenv("VQ_FAKE_ARGV_LOG", (root_ + "/argv").c_str(), 1);
  // This is 2^64 + 5, or 18446744073709551621. If the value were cut to 64 bits on its way into
  // the name, the path would contain 5 instead.
  host_.nanos = (ReportNanos{1} << 64) + 5;
  // The expected path below has a single slash after `temp`, so joining must not add a second one.
  host_.temp_dir = temp_ + "/";
  EXPECT_EQ(run({"/bin/true"}).substr(0, 3), "ok\n");
  EXPECT_NE(read_text(root_ + "/argv")
                .find("\n" + temp_ + "/vantorquill-ebpf-42-18446744073709551621-0/report.json\n"),
            std::string::npos)
      << read_text(root_ + "/argv");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CollectorBridge, ProcessHostUsesTmpdirPidAndClock) {
  const char* saved = std::getenv("TMPDIR");
  // Copied for the same reason as PATH above: the setenv calls that follow may invalidate the
  // pointer.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", temp_.c_str(), 1);
  const ReportHost host = current_report_host();
  EXPECT_EQ(host.temp_dir, temp_);
  EXPECT_EQ(host.pid, static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(host.nanos.has_value());
  EXPECT_GT(*host.nanos, ReportNanos{1'700'000'000} * 1'000'000'000u);  // after 2023

  ::testing::internal::CaptureStdout();
  // The overload without a host builds its own from the process, so TMPDIR is what sends the
  // report directory into the scratch tree here.
  const auto result = observe_with_collector(VQ_FAKE_COLLECTOR, command_of({"/bin/true"}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome(result, printed).substr(0, 3), "ok\n");
  EXPECT_TRUE(temp_is_empty());

  ::setenv("TMPDIR", "", 1);
  // Set but empty and not set at all are separate cases for getenv, an empty string and a null
  // pointer, and both must lead to the default.
  EXPECT_EQ(current_report_host().temp_dir, "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(current_report_host().temp_dir, "/tmp");
  // If TMPDIR was not set at the start, the unsetenv above has already restored that state.
  if (saved != nullptr) ::setenv("TMPDIR", previous.c_str(), 1);
}

TEST(RenderCollectorReport, NumbersKeepTheirKind) {
  // The list has both ends of the integer range, 18446744073709551615 and -9223372036854775808,
  // next to doubles written in several ways. Integers must come back digit for digit. Doubles take
  // their shortest form but stay fractional: 2.50 becomes 2.5, 1E2 becomes 100.0 and -0.0 keeps
  // its sign.
  const std::string report =
      std::string(VALID_REPORT.substr(0, VALID_REPORT.size() - 1)) +
      R"(,"n":[1,-5,18446744073709551615,-9223372036854775808,1.0,0.5,1e300,-0.0,2.50,1E2,)"
      R"(123456789.125,5e-324,0]})";
  const auto rendered = render_collector_report("r", report);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().display();
  const auto at = rendered->find("\"n\": [");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text from the key to the first closing bracket, which is the right one because
  // the list holds no nested array. The + 1 includes the bracket itself.
  EXPECT_EQ(rendered->substr(at, rendered->find(']', at) + 1 - at),
            "\"n\": [\n    1,\n    -5,\n    18446744073709551615,\n    -9223372036854775808,\n"
            "    1.0,\n    0.5,\n    1e+300,\n    -0.0,\n    2.5,\n    100.0,\n    123456789.125,\n"
            "    5e-324,\n    0\n  ]");
}

TEST(RenderCollectorReport, KeysSortByUnsignedBytes) {
  const std::string report = std::string(VALID_REPORT.substr(0, VALID_REPORT.size() - 1)) +
                             R"(,"o":{"é":1,"z":2,"Z":3,"a\u0000b":4,"a":5}})";
  const auto rendered = render_collector_report("r", report);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().display();
  const auto at = rendered->find("\"o\": {");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(rendered->substr(at, rendered->find('}', at) + 1 - at),
            "\"o\": {\n    \"Z\": 3,\n    \"a\": 5,\n    \"a\\u0000b\": 4,\n    \"z\": 2,\n"
            "    \"é\": 1\n  }");
}

TEST(WaitStatusText, ExitsAndSignals) {
  EXPECT_EQ(wait_status_text(0), "exit status: 0");
  // In a Linux wait status the exit code sits in the second byte and a signal number in the low
  // seven bits, so the values can be written by hand without running a process.
  EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(wait_status_text(255 << 8), "exit status: 255");
  EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV)");  // core dumped
  // Computed at run time, since SIGRTMIN is not a constant in the C library. Real-time signals are
  // not in the table, so no name follows the number.
  EXPECT_EQ(wait_status_text(SIGRTMIN + 1), "signal: " + std::to_string(SIGRTMIN + 1));
  // The name table agrees with the C library for every standard signal; of the two names of
  // signal 29 the C library prefers SIGPOLL, the table SIGIO.
  EXPECT_EQ(wait_status_text(SIGIO), "signal: 29 (SIGIO)");
  // The standard signals are 1 to 31. sigabbrev_np returns the name without its prefix, such as
  // "KILL" for 9, so "SIG" is added before comparing.
  for (int number = 1; number < 32; ++number) {
    if (number == SIGIO) continue;
    SCOPED_TRACE(number);
    EXPECT_EQ(wait_status_text(number),
              "signal: " + std::to_string(number) + " (SIG" + ::sigabbrev_np(number) + ")");
  }
}

}  // namespace
}  // namespace vantorquill::observe
