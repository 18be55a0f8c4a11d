// Golden cases for the built `vantorquill` binary. Every directory under cases/ is one test: the
// driver copies the case's input into a fresh scratch tree, runs the binary there with the case's
// arguments and a clean environment, and compares standard output, standard error, the exit
// status and every file left in the scratch tree byte for byte. tests/cli/README.md describes
// the case format; VQ_UPDATE_GOLDEN=1 rewrites the expected files from the actual run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CASES_DIR = VQ_CLI_CASES_DIR;
constexpr std::string_view BINARY = VQ_CLI_BINARY;
constexpr std::string_view FIXTURE_DIR = VQ_FIXTURE_DIR;  // empty while no fixture is built

// The three directories of every scratch tree: the command's working directory, HOME, TMPDIR.
constexpr std::string_view ROOT_DIRS[] = {"work", "home", "tmp"};

// Every name a case directory may hold; anything else is a typo and fails the case.
const std::set<std::string, std::less<>> CASE_ENTRIES = {"args",
                                                         "env",
                                                         "input",
                                                         "expected.stdout",
                                                         "expected.stderr",
                                                         "expected.status",
                                                         "expected.files",
                                                         "pending",
                                                         "notes",
                                                         "stdout",
                                                         "fifos"};

// Variables taken over from the driver's own environment, so a sanitizer build of the binary
// reports the way the test run asked for. Nothing else leaks into the command.
constexpr const char* PASSED_THROUGH[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

constexpr std::size_t OUTPUT_LIMIT = 64u << 20;  // per stream; more means a runaway command

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

/// The placeholders of a case and the paths they stand for in one run.
struct Placeholders {
  std::string scratch;
  std::string fixtures;  // empty when no fixture is built

  /// Expected file text -> what the run must produce.
  std::string fill(std::string text) const {
    text = replace_all(std::move(text), "{scratch}", scratch);
    return replace_all(std::move(text), "{fixtures}", fixtures);
  }
  /// Actual output -> expected file text; the longer path first, in case one contains the other.
  std::string unfill(std::string text) const {
    std::pair<std::string_view, std::string_view> order[] = {{scratch, "{scratch}"},
                                                             {fixtures, "{fixtures}"}};
    if (fixtures.size() > scratch.size()) std::swap(order[0], order[1]);
    for (const auto& [path, name] : order) text = replace_all(std::move(text), path, name);
    return text;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decodes one line of `args` or `env`: the escapes \\ \n \t \xHH and the placeholders
/// {scratch} and {fixtures}, in a single pass, so an escaped byte never forms a placeholder.
/// Returns false and sets `error` on a malformed escape or an unavailable placeholder.
bool decode_line(std::string_view line, const Placeholders& places, std::string& out,
                 std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '{') {
      if (line.substr(i).starts_with("{scratch}")) {
        out += places.scratch;
        i += 9;
        continue;
      }
      if (line.substr(i).starts_with("{fixtures}")) {
        if (places.fixtures.empty()) {
          error = "the case uses {fixtures}, but this build has no traced fixtures";
          return false;
        }
        out += places.fixtures;
        i += 10;
        continue;
      }
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const char e = i + 1 < line.size() ? line[i + 1] : '\0';
    if (e == '\\') {
      out.push_back('\\');
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'x' && i + 3 < line.size() && hex_digit(line[i + 2]) >= 0 &&
               hex_digit(line[i + 3]) >= 0) {
      const int byte = hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3]);
      if (byte == 0) {
        error = "\\x00 in \"" + std::string(line) + "\": arguments and variables end at NUL";
        return false;
      }
      out.push_back(static_cast<char>(byte));
      i += 4;
      continue;
    } else {
      error = "bad escape in \"" + std::string(line) + "\": use \\\\, \\n, \\t or \\xHH";
      return false;
    }
    i += 2;
  }
  return true;
}

/// Lines of a file: split at line feeds, a final line feed optional. "" has no lines and "\n"
/// has one empty line, so an empty argument is an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A file tree as a map from relative path to entry. Directories appear only when empty
// ("dir/"), so two trees are equal exactly when they hold the same files, links and empty
// directories.
struct Entry {
  enum class Kind { File, Symlink, EmptyDir, Special };
  Kind kind;
  std::string bytes;  // file content or link target
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

void snapshot(const fs::path& dir, const std::string& prefix, Tree& tree) {
  bool empty = true;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    empty = false;
    const std::string name = prefix + entry.path().filename().string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      tree[name] = {Entry::Kind::Symlink, fs::read_symlink(entry.path()).string()};
    } else if (fs::is_directory(status)) {
      snapshot(entry.path(), name + "/", tree);
    } else if (fs::is_regular_file(status)) {
      tree[name] = {Entry::Kind::File, read_file(entry.path()).value_or("")};
    } else {
      tree[name] = {Entry::Kind::Special, {}};
    }
  }
  if (empty && !prefix.empty()) tree[prefix] = {Entry::Kind::EmptyDir, {}};
}

/// Adds the scratch root directories that `tree` does not mention as empty directories.
void add_root_dirs(Tree& tree) {
  for (std::string_view root : ROOT_DIRS) {
    const std::string dir = std::string(root) + "/";
    const auto it = tree.lower_bound(dir);
    if (it == tree.end() || !it->first.starts_with(dir)) tree[dir] = {Entry::Kind::EmptyDir, {}};
  }
}

std::string describe(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::File:
      if (entry.bytes.size() > 2000) return std::to_string(entry.bytes.size()) + "-byte file";
      return "file \"" + entry.bytes + "\"";
    case Entry::Kind::Symlink:
      return "symlink to \"" + entry.bytes + "\"";
    case Entry::Kind::EmptyDir:
      return "empty directory";
    case Entry::Kind::Special:
      return "special file";
  }
  return "";
}

/// One line per difference; empty when the trees are equal.
std::string tree_differences(const Tree& expected, const Tree& actual) {
  std::string report;
  for (const auto& [path, entry] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end())
      report += "missing " + path + " (expected " + describe(entry) + ")\n";
    else if (!(it->second == entry))
      report += "differs " + path + ": expected " + describe(entry) + ", got " +
                describe(it->second) + "\n";
  }
  for (const auto& [path, entry] : actual)
    if (!expected.contains(path)) report += "unexpected " + path + " (" + describe(entry) + ")\n";
  return report;
}

/// Empty when equal; otherwise the sizes and the first differing line with some context.
std::string text_difference(std::string_view expected, std::string_view actual) {
  if (expected == actual) return "";
  const std::vector<std::string_view> want = split_lines(expected), got = split_lines(actual);
  std::size_t line = 0;
  while (line < want.size() && line < got.size() && want[line] == got[line]) ++line;
  std::string report = "expected " + std::to_string(expected.size()) + " bytes, got " +
                       std::to_string(actual.size()) + "; first difference in line " +
                       std::to_string(line + 1) + "\n";
  const auto show = [&](const char* side, const std::vector<std::string_view>& lines) {
    const std::size_t from = line < 3 ? 0 : line - 3;
    for (std::size_t k = from; k < lines.size() && k < line + 4; ++k)
      report += std::string(side) + (k == line ? " > " : "   ") + std::string(lines[k]) + "\n";
    if (line >= lines.size()) report += std::string(side) + " > (end)\n";
  };
  show("expected", want);
  show("actual  ", got);
  return report;
}

struct RunResult {
  std::string out;
  std::string err;
  std::string status;   // "2", or "signal 11"
  std::string failure;  // set when the driver could not run the command to its end
};

/// Runs `argv` in `cwd` with exactly `env`, standard input from /dev/null, in a process group
/// of its own that is killed when `timeout` passes. Standard output goes to a pipe that is
/// read into the result, or, when `stdout_path` is set, to that file opened for writing.
RunResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const fs::path& cwd, std::chrono::seconds timeout,
                      const std::optional<std::string>& stdout_path) {
  RunResult result;
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  const std::string dir = cwd.string();

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(exec_pipe, O_CLOEXEC) != 0) {
    result.failure = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stdout_fd =
      stdout_path ? ::open(stdout_path->c_str(), O_WRONLY | O_CLOEXEC) : out_pipe[1];
  if (stdout_fd < 0) {
    result.failure = "cannot open " + *stdout_path + ": " + std::strerror(errno);
    for (int fd :
         {null_fd, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]})
      ::close(fd);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    dup2(null_fd, STDIN_FILENO);
    dup2(stdout_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);  // nothing of the driver's reaches the command
    int error = 0;
    if (chdir(dir.c_str()) != 0) {
      error = errno;
    } else {
      execve(c_argv[0], c_argv.data(), c_env.data());
      error = errno;
    }
    (void)!write(exec_pipe[1], &error, sizeof error);
    _exit(127);
  }
  ::close(null_fd);
  if (stdout_fd != out_pipe[1]) ::close(stdout_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    result.failure = std::string("fork: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(exec_pipe[0]);
    return result;
  }

  int exec_error = 0;
  const bool exec_failed = ::read(exec_pipe[0], &exec_error, sizeof exec_error) > 0;
  ::close(exec_pipe[0]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0 && result.failure.empty()) {
    const int ready = poll(fds, 2, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.failure = "timed out after " + std::to_string(timeout.count()) + " s";
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_streams;
        continue;
      }
      sinks[k]->append(buffer, static_cast<std::size_t>(n));
      if (sinks[k]->size() > OUTPUT_LIMIT) result.failure = "more than 64 MiB of output";
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int raw_status = 0;
  while (result.failure.empty()) {
    const pid_t done = waitpid(pid, &raw_status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.failure = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
    if (remaining_ms() == 0) {
      result.failure = "timed out after " + std::to_string(timeout.count()) + " s";
      break;
    }
    usleep(2000);
  }
  // Whatever is left of the command's process group goes, on success as well.
  kill(-pid, SIGKILL);
  if (!result.failure.empty()) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &raw_status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  if (exec_failed) {
    result.failure = std::string("cannot run ") + c_argv[0] + ": " + std::strerror(exec_error);
    return result;
  }
  if (WIFEXITED(raw_status))
    result.status = std::to_string(WEXITSTATUS(raw_status));
  else
    result.status = "signal " + std::to_string(WTERMSIG(raw_status));
  return result;
}

std::chrono::seconds case_timeout() {
  const char* text = std::getenv("VQ_CLI_TIMEOUT");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

/// The expected side of a case, with its placeholders filled.
struct Expected {
  std::string out, err, status;
  Tree files;
};

class GoldenCase : public testing::Test {
 public:
  explicit GoldenCase(fs::path dir) : dir_(std::move(dir)) {}

  void TestBody() override {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
      if (!CASE_ENTRIES.contains(entry.path().filename().string()))
        ADD_FAILURE() << "unknown entry in case directory: " << entry.path();
    const bool update = env_flag("VQ_UPDATE_GOLDEN");
    const std::optional<std::string> pending = read_file(dir_ / "pending");
    if (update && pending) GTEST_SKIP() << "pending cases are not rewritten: " << *pending;

    ASSERT_NO_FATAL_FAILURE(make_scratch());
    const Placeholders places{scratch_.string(), std::string(FIXTURE_DIR)};
    std::vector<std::string> argv, env;
    ASSERT_NO_FATAL_FAILURE(command_line(places, argv));
    ASSERT_NO_FATAL_FAILURE(environment(places, env));

    std::optional<std::string> stdout_path = read_file(dir_ / "stdout");
    if (stdout_path) {
      std::string decoded, error;
      const std::vector<std::string_view> lines = split_lines(*stdout_path);
      ASSERT_EQ(lines.size(), 1u) << "stdout holds one line, the path of standard output";
      ASSERT_TRUE(decode_line(lines[0], places, decoded, error)) << "stdout: " << error;
      stdout_path = decoded;
    }
    std::vector<fs::path> fifos;
    ASSERT_NO_FATAL_FAILURE(make_fifos(places, fifos));

    const RunResult run = run_command(argv, env, scratch_ / "work", case_timeout(), stdout_path);
    ASSERT_EQ(run.failure, "") << "the command did not run to its end";
    // A FIFO the case made is no result of the command; one it replaced stays in the tree.
    for (const fs::path& fifo : fifos)
      if (fs::is_fifo(fs::symlink_status(fifo))) fs::remove(fifo);
    Tree actual;
    snapshot(scratch_, "", actual);
    // Without expected.files/ the command must leave the input as it was and write nothing.
    Tree unchanged;
    if (fs::exists(dir_ / "input")) snapshot(dir_ / "input", "work/", unchanged);
    add_root_dirs(unchanged);

    if (update) {
      write_expected(places, run, actual, unchanged);
      return;
    }
    Expected want;
    ASSERT_NO_FATAL_FAILURE(read_expected(places, unchanged, want));
    const std::string files = tree_differences(want.files, actual);
    const std::pair<const char*, std::string> texts[] = {
        {"standard output", text_difference(want.out, run.out)},
        {"standard error", text_difference(want.err, run.err)},
        {"exit status", text_difference(want.status, run.status + "\n")}};
    const bool texts_match = std::all_of(std::begin(texts), std::end(texts),
                                         [](const auto& text) { return text.second.empty(); });
    if (pending) {
      if (texts_match && files.empty())
        ADD_FAILURE() << "the pending case passes now: delete its pending file";
      else
        GTEST_SKIP() << "pending: " << *pending;
      return;
    }
    for (const auto& [what, difference] : texts)
      if (!difference.empty())
        ADD_FAILURE() << what << " differs from the case's expected file:\n" << difference;
    if (!files.empty()) ADD_FAILURE() << "the files left in the scratch tree differ:\n" << files;
    if (!texts_match) {
      // Beside the scratch tree, not in it, so the kept tree is what the command left.
      write_file(scratch_.string() + ".stdout", run.out);
      write_file(scratch_.string() + ".stderr", run.err);
    }
  }

  void TearDown() override {
    if (scratch_.empty()) return;
    if (HasFailure() || env_flag("VQ_KEEP_SCRATCH")) {
      std::printf("scratch tree kept at %s (outputs in %s.stdout and .stderr on a mismatch)\n",
                  scratch_.c_str(), scratch_.c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

 private:
  /// work/ is the working directory and holds a copy of input/; home/ is HOME, tmp/ is TMPDIR.
  void make_scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vq-cli-" +
                          dir_.filename().string() + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
    // Canonical, so that {scratch} matches what getcwd() reports inside the command.
    scratch_ = fs::canonical(pattern);
    for (std::string_view root : ROOT_DIRS) fs::create_directory(scratch_ / root);
    if (fs::exists(dir_ / "input"))
      fs::copy(dir_ / "input", scratch_ / "work",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  /// The FIFOs of the case's `fifos` lines, paths relative to the scratch tree.
  void make_fifos(const Placeholders& places, std::vector<fs::path>& fifos) {
    const std::string text = read_file(dir_ / "fifos").value_or("");
    std::string decoded, error;
    for (std::string_view line : split_lines(text)) {
      if (line.empty()) continue;
      ASSERT_TRUE(decode_line(line, places, decoded, error)) << "fifos: " << error;
      const fs::path fifo = scratch_ / decoded;
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0)
          << "mkfifo " << fifo << ": " << std::strerror(errno);
      fifos.push_back(fifo);
    }
  }

  void command_line(const Placeholders& places, std::vector<std::string>& argv) {
    const std::optional<std::string> text = read_file(dir_ / "args");
    ASSERT_TRUE(text) << "every case needs an args file (empty for no arguments)";
    argv = {std::string(BINARY)};
    std::string decoded, error;
    for (std::string_view line : split_lines(*text)) {
      ASSERT_TRUE(decode_line(line, places, decoded, error)) << "args: " << error;
      argv.push_back(decoded);
    }
  }

  /// The clean environment, then the case's `env` lines; sorted by name.
  void environment(const Placeholders& places, std::vector<std::string>& list) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                              {"HOME", (scratch_ / "home").string()},
                                              {"TMPDIR", (scratch_ / "tmp").string()}};
    for (const char* name : PASSED_THROUGH)
      if (const char* value = std::getenv(name)) env[name] = value;
    const std::string text = read_file(dir_ / "env").value_or("");
    std::string decoded, error;
    for (std::string_view line : split_lines(text)) {
      if (line.empty()) continue;
      ASSERT_TRUE(decode_line(line, places, decoded, error)) << "env: " << error;
      if (decoded.starts_with("-")) {
        env.erase(decoded.substr(1));
        continue;
      }
      const std::size_t eq = decoded.find('=');
      ASSERT_NE(eq, std::string::npos) << "env line is neither NAME=VALUE nor -NAME: " << line;
      env[decoded.substr(0, eq)] = decoded.substr(eq + 1);
    }
    list.clear();
    for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  }

  void read_expected(const Placeholders& places, const Tree& unchanged, Expected& want) {
    const std::optional<std::string> out = read_file(dir_ / "expected.stdout");
    const std::optional<std::string> err = read_file(dir_ / "expected.stderr");
    const std::optional<std::string> status = read_file(dir_ / "expected.status");
    ASSERT_TRUE(out && err && status)
        << "expected.stdout, expected.stderr and expected.status are required; "
           "record them with VQ_UPDATE_GOLDEN=1";
    want.out = places.fill(*out);
    want.err = places.fill(*err);
    want.status = *status;
    if (!fs::exists(dir_ / "expected.files")) {
      want.files = unchanged;
      return;
    }
    snapshot(dir_ / "expected.files", "", want.files);
    for (auto& [path, entry] : want.files) entry.bytes = places.fill(entry.bytes);
    add_root_dirs(want.files);
  }

  void write_expected(const Placeholders& places, const RunResult& run, const Tree& actual,
                      const Tree& unchanged) {
    ASSERT_TRUE(write_file(dir_ / "expected.stdout", places.unfill(run.out)));
    ASSERT_TRUE(write_file(dir_ / "expected.stderr", places.unfill(run.err)));
    ASSERT_TRUE(write_file(dir_ / "expected.status", run.status + "\n"));
    const fs::path files = dir_ / "expected.files";
    fs::remove_all(files);
    if (actual == unchanged) return;
    for (const auto& [path, entry] : actual) {
      switch (entry.kind) {
        case Entry::Kind::File:
          ASSERT_TRUE(write_file(files / path, places.unfill(entry.bytes)));
          break;
        case Entry::Kind::Symlink:
          fs::create_directories((files / path).parent_path());
          fs::create_symlink(places.unfill(entry.bytes), files / path);
          break;
        case Entry::Kind::EmptyDir:
          fs::create_directories(files / path);
          if (std::find(std::begin(ROOT_DIRS), std::end(ROOT_DIRS),
                        std::string_view(path).substr(0, path.size() - 1)) == std::end(ROOT_DIRS))
            std::printf("note: git does not keep the empty directory %s\n", path.c_str());
          break;
        case Entry::Kind::Special:
          ADD_FAILURE() << "cannot record the special file " << path;
          break;
      }
    }
  }

  fs::path dir_;
  fs::path scratch_;
};

class BadCaseName : public testing::Test {
 public:
  explicit BadCaseName(std::string name) : name_(std::move(name)) {}
  void TestBody() override { ADD_FAILURE() << "case names are lower_snake_case: " << name_; }

 private:
  std::string name_;
};

bool valid_case_name(std::string_view name) {
  // gtest filters treat '-' and ':' specially; lower_snake names stay selectable.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void register_cases() {
  std::vector<fs::path> dirs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(CASES_DIR, error))
    if (entry.is_directory()) dirs.push_back(entry.path());
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    const std::string name = dir.filename().string();
    if (!valid_case_name(name)) {
      // Registered under a selectable name, so the bad directory shows up as a failure.
      std::string shown = "invalid_name_";
      for (char c : name) shown.push_back(valid_case_name(std::string_view(&c, 1)) ? c : '_');
      testing::RegisterTest("CliGolden", shown.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [name]() -> testing::Test* { return new BadCaseName(name); });
      continue;
    }
    testing::RegisterTest("CliGolden", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [dir]() -> testing::Test* { return new GoldenCase(dir); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_cases();
  return RUN_ALL_TESTS();
}
