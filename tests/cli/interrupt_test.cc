// Signals sent to the built binary while it traces, and a target on a terminal: what a golden
// case cannot show, since the signal has to arrive while the target runs and golden cases have
// no terminal. Each run is bounded; a hang fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto BOUND = 20s;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vq-interrupt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  /// The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Whether `pid` has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
}

bool wait_for_file(const fs::path& path) {
  for (auto end = std::chrono::steady_clock::now() + BOUND; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (fs::exists(path)) return true;
  return false;
}

/// The binary, started in `dir` in a process group of its own, its outputs in files there.
class Binary {
 public:
  Binary(const Scratch& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.begin(), VQ_CLI_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (dir / "out.stdout").string(), err = (dir / "out.stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.path().c_str()) != 0) _exit(125);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(125);
      ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Binary() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  /// The wait status, or nullopt when the binary was still running after BOUND.
  std::optional<int> status() {
    for (auto end = std::chrono::steady_clock::now() + BOUND; !status_;) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_)
        status_ = raw;
      else if (std::chrono::steady_clock::now() > end)
        break;
      else
        std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  std::string out() const { return read(dir_ / "out.stdout"); }
  std::string err() const { return read(dir_ / "out.stderr"); }

 private:
  const Scratch& dir_;
  pid_t pid_;
  std::optional<int> status_;
};

// Marks it has started, cleans up when told to stop, and ends with status 0. The shell's own
// report of the killed sleep ("Terminated") goes to /dev/null.
constexpr const char* CLEANING_TARGET =
    "exec 2>/dev/null; trap 'rm -f scratch; echo cleaned > cleaned; exit 0' INT TERM HUP QUIT; "
    ": > scratch; : > ready; while :; do sleep 0.05; done";

TEST(Interrupt, SignalIsPassedOnTheTargetCleansUpAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // before "--"
    int signal;
    const char* signal_name;
    std::vector<std::string> left;  // the directory afterwards, outputs excluded
  };
  const std::vector<Case> cases = {
      {"learn", {"learn"}, SIGINT, "SIGINT", {"cleaned"}},
      {"observe", {"observe"}, SIGHUP, "SIGHUP", {"cleaned"}},
      {"check",
       {"check", "--json-output", "verdict.json", "--markdown-output", "verdict.md"},
       SIGTERM,
       "SIGTERM",
       {"cleaned", "vantorquill.lock.json"}},
      {"learn on SIGQUIT", {"learn"}, SIGQUIT, "SIGQUIT", {"cleaned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    if (c.options.front() == "check") {
      Binary learn(dir, {"learn", "--", "/bin/true"});
      ASSERT_EQ(learn.status(), 0) << learn.err();
      fs::remove(dir / "out.stdout"), fs::remove(dir / "out.stderr");
    }
    std::vector<std::string> args = c.options;
    for (const char* word : {"--", "/bin/sh", "-c", CLEANING_TARGET}) args.emplace_back(word);
    Binary run(dir, args);
    ASSERT_TRUE(wait_for_file(dir / "ready"));
    run.signal(c.signal);
    const auto status = run.status();
    ASSERT_TRUE(status) << "still running " << BOUND.count() << " s after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(),
              std::string("VantorQuill: ERROR\nvantorquill: observation interrupted by ") +
                  c.signal_name + "; the target has exited, nothing was written\n");
    fs::remove(dir / "ready");
    std::vector<std::string> left = c.left;
    left.insert(left.end(), {"out.stderr", "out.stdout"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.names(), left);
    EXPECT_EQ(read(dir / "cleaned"), "cleaned\n");
  }
}

TEST(Interrupt, SecondSignalEndsTheObserverAtOnceAndTheTargetWithIt) {
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    Scratch dir;
    Binary run(dir, {"learn", "--", "/bin/sh", "-c",
                     "trap '' INT TERM; echo $$ > pid.tmp; mv pid.tmp pid; "
                     "while :; do sleep 0.05; done"});
    ASSERT_TRUE(wait_for_file(dir / "pid"));
    const pid_t target = std::stoi(read(dir / "pid"));
    run.signal(SIGINT);  // passed on, and ignored
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended(target)) << "the target ended on the first signal";
    run.signal(second);
    const auto status = run.status();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 128 + second);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i, std::this_thread::sleep_for(5ms)) gone = ended(target);
    EXPECT_TRUE(gone) << "the target outlived its observer";
    EXPECT_FALSE(fs::exists(dir / "vantorquill.lock.json"));
  }
}

TEST(Interrupt, ShellKillingItsGroupOnExitLeavesTheObserverStanding) {
  Scratch dir;
  Binary run(dir, {"observe", "--", "/bin/sh", "-c", "trap 'kill 0' EXIT; true"});
  const auto status = run.status();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << run.err();
  EXPECT_NE(run.out().find("\"complete\": true"), std::string::npos) << run.out();
  EXPECT_EQ(run.err(), "");
}

/// Runs `run` after the binary in a shell on a new terminal, typing "hello" into it.
void read_on_terminal(const char* run) {
  Scratch dir;
  const std::string script = std::string(VQ_CLI_BINARY) + run +
                             "; echo $? > status; cut -d' ' -f5,8 /proc/$$/stat > groups";
  int terminal = -1;
  const pid_t shell = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(125);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_EQ(::write(terminal, "hello\n", 6), 6);
  ::fcntl(terminal, F_SETFL, O_NONBLOCK);
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + BOUND; !status;) {
    char echoed[256];
    while (::read(terminal, echoed, sizeof echoed) > 0) {
    }
    int raw = 0;
    if (::waitpid(shell, &raw, WNOHANG) == shell) status = raw;
    if (!status && std::chrono::steady_clock::now() > end) break;
    if (!status) std::this_thread::sleep_for(5ms);
  }
  if (!status) {
    ::kill(-shell, SIGKILL);  // the shell's group holds the binary too
    ::waitpid(shell, nullptr, 0);
  }
  ::close(terminal);
  ASSERT_TRUE(status) << "the shell was still running after " << BOUND.count() << " s";
  EXPECT_EQ(read(dir / "got"), "got hello\n");
  EXPECT_EQ(read(dir / "status"), "0\n");
  // The shell's process group holds the terminal's foreground again.
  std::istringstream groups(read(dir / "groups"));
  long group = 0, foreground = -1;
  groups >> group >> foreground;
  EXPECT_GT(group, 0);
  EXPECT_EQ(foreground, group);
}

TEST(Terminal, TargetReadsTheTerminalAndTheShellGetsItBack) {
  // A shell on a new terminal runs the binary; a target that is not in the terminal's
  // foreground would be stopped by SIGTTIN on its read. Read through standard input, and
  // through /dev/tty with standard input elsewhere, as a password prompt does.
  for (const char* run : {" observe -- /bin/sh -c 'read x; echo \"got $x\" > got' > obs.json",
                          " observe -- /bin/sh -c 'read x < /dev/tty; echo \"got $x\" > got' "
                          "< /dev/null > obs.json"}) {
    SCOPED_TRACE(run);
    read_on_terminal(run);
  }
}

/// Everything a shell running `script` writes to a new terminal, once it has exited.
std::string output_on_terminal(const std::string& script) {
  int terminal = -1;
  const pid_t shell = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (shell < 0) return "forkpty failed";
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  char buffer[4096];
  for (auto end = std::chrono::steady_clock::now() + BOUND;
       std::chrono::steady_clock::now() < end;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the shell and its children have closed the terminal
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  ::kill(-shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  return out;
}

TEST(Terminal, ExplainColoursATerminalUnlessNoColorIsSetOrAnOptionSays) {
  const std::string verdict =
      std::string(VQ_CLI_SOURCE_DIR) + "/cases/explain_verdict_text/input/verdict.json";
  struct Case {
    const char* environment;
    const char* option;
    bool coloured;
  };
  // NO_COLOR counts only when it is not empty; an option overrides it.
  const Case cases[] = {
      {"-u NO_COLOR", "", true},
      {"NO_COLOR=", "", true},
      {"NO_COLOR=1", "", false},
      {"-u NO_COLOR", "--color=never", false},
      {"NO_COLOR=1", "--color=always", true},
      {"-u NO_COLOR", "--color=auto", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.option);
    const std::string out =
        output_on_terminal(std::string("env ") + c.environment + " " + VQ_CLI_BINARY + " explain " +
                           c.option + " " + verdict);
    ASSERT_NE(out.find("VantorQuill explain: BLOCK"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[1;31mBLOCK\x1b[0m") != std::string::npos, c.coloured) << out;
  }
}

TEST(Terminal, RefusedIncompleteLearnAddsAHintOnlyOnATerminal) {
  const fs::path dir = fs::temp_directory_path() / ("vq-hint-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string learn = "cd " + dir.string() + " && " + VQ_CLI_BINARY +
                            " learn --output l.json -- " + VQ_FIXTURE_DIR + "/fixture_thread_io " +
                            dir.string();
  const std::string refusal =
      "vantorquill: raw observation is incomplete and cannot form a trusted canonical surface";
  const std::string out = output_on_terminal(learn);
  EXPECT_NE(out.find(refusal + "\r\nhint: the observer's warnings made the record incomplete: "
                               "shared_fd_table_ambiguity; rerun with --certify-threads"),
            std::string::npos)
      << out;
  // Off a terminal the error is the specified two lines and nothing more.
  const std::string piped = output_on_terminal(learn + " 2>&1 | cat");
  EXPECT_NE(piped.find(refusal + "\r\n"), std::string::npos) << piped;
  EXPECT_EQ(piped.find("hint:"), std::string::npos) << piped;
  fs::remove_all(dir);
}

TEST(Terminal, SuggestGroupsItsRulesByProgramOnATerminal) {
  const std::string input =
      std::string(VQ_CLI_SOURCE_DIR) + "/cases/suggest_reports_every_kind/input";
  const std::string suggest = std::string(VQ_CLI_BINARY) + " suggest " + input + "/drift.json " +
                              input + "/verdict.json >/dev/null";
  const std::string out = output_on_terminal(suggest);
  EXPECT_NE(out.find("program \"ar\": 3 rules, 4 findings\r\n  rule "
                     "volatile-workspace-ar-build-x-script-alert-1-added-file-write: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("program \"cc1\": 3 rules, 5 findings\r\n"), std::string::npos) << out;
  EXPECT_EQ(output_on_terminal(suggest + " 2>&1 | cat").find("program \""), std::string::npos);
}

}  // namespace
