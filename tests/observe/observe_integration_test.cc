// Traces the fixture programs for real and checks what the record says about them. Events are
// compared as compact JSON without sequence and tid, with the scratch directory written $D;
// thread ids are checked for shape only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "model/json_writer.h"
#include "model/observation_json.h"
#include "normalize/normalize.h"
#include "observe/observe.h"

namespace vantorquill::observe {
namespace {

namespace fs = std::filesystem;
using model::Observation;
using model::RawEvent;

// Runs small fixture programs and ordinary tools under the real observer and asserts on the
// Observation that comes back. The usual path is to make a Scratch directory, hand it to a fixture
// through observe_ok, pick events with under, of_kind or shape, and compare them along with the
// outcome, the warning codes and the complete flag. Descriptor numbers are part of the expected
// shapes, so observe_ok first keeps the test's own descriptors out of the target. The tests that
// kill the observer or set a linger time call the observer directly and use gone to learn whether
// a target process has died.
std::string fixture(std::string_view name) {
  return std::string(VQ_FIXTURE_DIR) + "/fixture_" + std::string(name);
}

/// A fresh directory for one test, removed afterwards. Its path is canonical, as the kernel
/// reports working directories and descriptor targets.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the real name.
    std::string pattern = (fs::temp_directory_path() / "vq-observe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern).string();
  }
  ~Scratch() {
    // The error_code overload does not throw on a failed removal, which matters in a destructor
    // that may run while another exception unwinds.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Descriptors the test runner leaves open (sanitizer logs, ctest pipes) would be inherited
/// by the target and shift its descriptor numbers; close-on-exec keeps them out of it.
void keep_own_descriptors_from_targets() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // Descriptors 0 to 2 stay inheritable, so the first file a target opens normally gets 3, the
    // number many expected shapes carry. The other descriptor flags are read first and kept.
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

Observation observe_with(std::string program, std::vector<std::string> args,
                         const ObserveOptions& options) {
  keep_own_descriptors_from_targets();
  auto observed = observe_command_with_options(
      CommandSpec(std::move(program)).args_from(std::move(args)), options);
  if (!observed) {
    ADD_FAILURE() << observed.error().display();
    return {};
  }
  return std::move(*observed);
}

Observation observe_ok(std::string program, std::vector<std::string> args = {},
                       std::uint64_t budget = DEFAULT_EVENT_BUDGET, bool certify_threads = false) {
  return observe_with(std::move(program), std::move(args), {budget, certify_threads});
}

// Stepping by the length of `to` skips the text just inserted, so a replacement that contains
// `from` is not replaced again. `from` must not be empty: find would match at every position and
// the loop would not end. shape guards against that case.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

/// The event's JSON without "sequence" and "tid", the scratch directory written as $D.
std::string shape(const RawEvent& event, const std::string& dir) {
  std::string text;
  model::JsonWriter out(text, model::JsonWriter::Layout::Compact);
  model::write_json(out, event);
  // Anchored at the opening brace, so it relies on the writer putting sequence first and tid
  // second: {"sequence":7,"tid":812,"event_type":... becomes {"event_type":.... Static, so the
  // expression is compiled once and not for each event.
  static const std::regex HEAD(R"(^\{"sequence":\d+,"tid":\d+,)");
  text = std::regex_replace(text, HEAD, "{");
  return dir.empty() ? text : replace_all(text, dir, "$D");
}

/// The shapes of the events that mention the scratch directory.
std::vector<std::string> under(const Observation& o, const std::string& dir) {
  std::vector<std::string> out;
  for (const RawEvent& e : o.events) {
    // shape has already turned the directory into $D, so searching for $D is what selects the
    // event. Record order is kept, and tests compare it.
    std::string s = shape(e, dir);
    if (s.find("$D") != std::string::npos) out.push_back(std::move(s));
  }
  return out;
}

// Order and duplicates are kept, so comparing the whole vector also checks how often a warning was
// given.
std::vector<std::string> warning_codes(const Observation& o) {
  std::vector<std::string> out;
  for (const auto& w : o.warnings) out.push_back(w.code);
  return out;
}

// The pointers lead into o.events, so the observation must outlive the result and must not be
// changed meanwhile; passing a temporary would leave them dangling.
template <class Kind>
std::vector<const RawEvent*> of_kind(const Observation& o) {
  std::vector<const RawEvent*> out;
  for (const RawEvent& e : o.events)
    if (std::holds_alternative<Kind>(e.kind)) out.push_back(&e);
  return out;
}

// std::get throws for any other kind of event, so pass only pointers that came from
// of_kind<ProcessExec>.
std::string exec_path(const RawEvent* e) { return std::get<model::raw::ProcessExec>(e->kind).path; }

TEST(Outcome, ExitStatusAndSignalOfTheRoot) {
  const Observation exited = observe_ok(fixture("outcome"), {"exit", "3"});
  EXPECT_EQ(exited.outcome.exit_code, 3);
  EXPECT_EQ(exited.outcome.signal, std::nullopt);
  EXPECT_TRUE(exited.complete);
  EXPECT_TRUE(exited.warnings.empty());
  const auto execs = of_kind<model::raw::ProcessExec>(exited);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(exec_path(execs[0]), fixture("outcome"));
  EXPECT_GT(execs[0]->tid, 0);

  // A target's own SIGTRAP is its signal, not the observer's: it dies of it as natively.
  for (const auto& [how, signal] : std::vector<std::pair<std::string, int>>{
           {"kill", SIGKILL}, {"breakpoint", SIGTRAP}, {"trap", SIGTRAP}}) {
    const Observation killed = observe_ok(fixture("outcome"), {how});
    EXPECT_EQ(killed.outcome.exit_code, std::nullopt) << how;
    EXPECT_EQ(killed.outcome.signal, signal) << how;
  }
}

TEST(Outcome, ProgramNotOnTheSearchPathExitsWith127) {
  const Observation o = observe_ok("vq-no-such-program-on-path");
  EXPECT_EQ(o.outcome.exit_code, 127);
  // No exec succeeded, so there is no exec event, and yet the record counts as complete: a failed
  // lookup loses no evidence.
  EXPECT_TRUE(of_kind<model::raw::ProcessExec>(o).empty());
  EXPECT_TRUE(o.complete);
}

TEST(Spawn, ShellForksAChildThatExecs) {
  // With another command still to run, the shell cannot replace itself by the fixture and has to
  // fork. The differing statuses, 0 in the child and 7 in the shell, show that the outcome is the
  // root's.
  const Observation o = observe_ok("sh", {"-c", fixture("outcome") + " exit 0; exit 7"});
  EXPECT_EQ(o.outcome.exit_code, 7);
  const auto spawns = of_kind<model::raw::ProcessSpawn>(o);
  const auto execs = of_kind<model::raw::ProcessExec>(o);
  ASSERT_EQ(spawns.size(), 1u);
  ASSERT_EQ(execs.size(), 2u);
  const auto& spawn = std::get<model::raw::ProcessSpawn>(spawns[0]->kind);
  EXPECT_EQ(spawns[0]->tid, execs[0]->tid);  // the shell itself
  // Whether a shell uses fork or vfork here is its own choice, so the test rules out only Clone.
  EXPECT_NE(spawn.mechanism, model::SpawnMechanism::Clone);
  EXPECT_EQ(execs[1]->tid, spawn.child_tid);
  EXPECT_EQ(exec_path(execs[1]), fixture("outcome"));
  // The spawn must be recorded before the child's exec, so that a reader of the record knows the
  // child's tid before it acts.
  EXPECT_LT(spawns[0]->sequence, execs[1]->sequence);
}

TEST(Spawn, VforkAndPosixSpawnAreVforks) {
  const Observation o = observe_ok(fixture("vfork_spawn"), {fixture("outcome")});
  EXPECT_EQ(o.outcome.exit_code, 0);
  const auto spawns = of_kind<model::raw::ProcessSpawn>(o);
  const auto execs = of_kind<model::raw::ProcessExec>(o);
  ASSERT_EQ(spawns.size(), 2u);
  ASSERT_EQ(execs.size(), 3u);
  // The first exec is the fixture itself, so the child of spawn i is found at execs[i + 1]: two
  // spawns go with three execs.
  for (int i = 0; i < 2; ++i) {
    const auto& spawn = std::get<model::raw::ProcessSpawn>(spawns[i]->kind);
    EXPECT_EQ(spawn.mechanism, model::SpawnMechanism::Vfork);
    EXPECT_EQ(execs[i + 1]->tid, spawn.child_tid);
    EXPECT_EQ(exec_path(execs[i + 1]), fixture("outcome"));
  }
}

TEST(Spawn, ThreadSharesTheDescriptorTableAndMakesTheRecordIncomplete) {
  Scratch d;
  const Observation o = observe_ok(fixture("thread_io"), {d.path()});
  EXPECT_EQ(o.outcome.exit_code, 0);
  const auto spawns = of_kind<model::raw::ProcessSpawn>(o);
  ASSERT_EQ(spawns.size(), 1u);
  const auto& spawn = std::get<model::raw::ProcessSpawn>(spawns[0]->kind);
  EXPECT_EQ(spawn.mechanism, model::SpawnMechanism::Clone);
  EXPECT_NE(spawn.child_tid, spawns[0]->tid);
  // The thread opened the file; the main thread's write through it is attributed.
  EXPECT_EQ(
      under(o, d.path()),
      (std::vector<std::string>{
          R"({"event_type":"file_path_access","operation":"open","path":"$D/t","flags":65})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/t"})"}));
  // The last event is the write through descriptor 3. Its tid equals that of the spawning thread,
  // which shows that the writer is not the thread that opened the file.
  const auto& access = o.events.back();
  EXPECT_EQ(access.tid, spawns[0]->tid);
  // The path of the write was attributed correctly and the record is still marked incomplete: in
  // the default mode a shared descriptor table is enough for that. The warning carries no tid.
  EXPECT_EQ(warning_codes(o), (std::vector<std::string>{"shared_fd_table_ambiguity"}));
  EXPECT_EQ(o.warnings.back().tid, std::nullopt);
  EXPECT_FALSE(o.complete);
}

// Differs from observe_ok only in the certify flag; the budget has to be spelled out because the
// flag comes after it in the parameter list.
Observation observe_certifying(const std::string& program, std::vector<std::string> args) {
  return observe_ok(program, std::move(args), DEFAULT_EVENT_BUDGET, true);
}

TEST(CertifyThreads, ThreadsOnTheirOwnFilesAreCertifiedWithTheirAttribution) {
  Scratch d;
  const Observation o = observe_certifying(fixture("threads_own_files"), {d.path()});
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
  EXPECT_TRUE(o.warnings.empty());
  // The certifying mode states its own limitation as the last entry; the default-mode test below
  // checks that the last entry is a different one.
  EXPECT_EQ(o.backend.limitations.back(), CERTIFY_THREADS_LIMITATION);
  // Each thread's write and read are attributed to its own file, under its own tid.
  std::map<std::int32_t, std::set<std::string>> by_thread;
  for (const RawEvent& e : o.events) {
    const std::string s = shape(e, d.path());
    if (s.find("$D") == std::string::npos) continue;
    // Threads compete for the lowest free descriptor numbers, so these change from run to run and
    // are cut out. The set also removes the effect of order and folds repeated events into one.
    by_thread[e.tid].insert(std::regex_replace(s, std::regex(R"("fd":\d+,)"), ""));
  }
  // One entry for each of the four threads; if the main thread touched the directory as well, its
  // tid would make a fifth.
  ASSERT_EQ(by_thread.size(), 4u);
  std::set<std::string> files;
  for (const auto& [tid, shapes] : by_thread) {
    // Fatal, because the next step dereferences begin(), which an empty set does not allow.
    ASSERT_EQ(shapes.size(), 3u) << ::testing::PrintToString(shapes);
    // The pattern matches the whole shape and the replacement keeps only the group, so
    // ..."path":"$D/t2"} is reduced to t2. The raw string needs the delimiter `re` because the
    // pattern itself contains a parenthesis followed by a quote, which would end a plain one.
    const std::string file =
        std::regex_replace(*shapes.begin(), std::regex(R"re(.*"\$D/(t\d)".*)re"), "$1");
    files.insert(file);
    EXPECT_EQ(shapes,
              (std::set<std::string>{
                  R"({"event_type":"file_descriptor_access","operation":"read","path":"$D/)" +
                      file + R"("})",
                  R"({"event_type":"file_descriptor_access","operation":"write","path":"$D/)" +
                      file + R"("})",
                  R"({"event_type":"file_path_access","operation":"open","path":"$D/)" + file +
                      R"(","flags":578})"}));
  }
  // Four distinct names prove that no two threads were credited with the same file.
  EXPECT_EQ(files, (std::set<std::string>{"t0", "t1", "t2", "t3"}));
}

TEST(CertifyThreads, ABlockedReadAcrossASiblingsCloseAndReopenIsARaceEveryTime) {
  // The close of the pipe alone would not matter (the mirror holds nothing for a pipe); the
  // open that hands its number to a file is what the read may be attributed to.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Scratch d;
    const Observation o = observe_certifying(fixture("thread_fd_race"), {d.path()});
    EXPECT_EQ(o.outcome.exit_code, 0);
    EXPECT_FALSE(o.complete);
    ASSERT_EQ(warning_codes(o), (std::vector<std::string>{"shared_fd_table_race"}));
    const std::regex race(
        R"(openat by tid (\d+) and read by tid \d+ were in flight at once )"
        R"(on a shared descriptor table and both name descriptor 3; the order the )"
        R"(kernel ran them in is unknown)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(o.warnings[0].message, match, race)) << o.warnings[0].message;
    EXPECT_EQ(std::to_string(*o.warnings[0].tid), match[1].str());
  }
}

// The same race through each receiving call the race analysis once had no roles for: a blocked
// call whose descriptor a sibling closes and reopens is never certified.
TEST(CertifyThreads, ABlockedReceiveOfEveryKindRacesWithTheCloseAndReopenOfItsDescriptor) {
  for (const char* call : {"readv", "preadv2", "recvmsg", "recvmmsg", "splice"}) {
    SCOPED_TRACE(call);
    Scratch d;
    const Observation o = observe_certifying(fixture("thread_fd_race"), {d.path(), call});
    EXPECT_EQ(o.outcome.exit_code, 0);
    EXPECT_FALSE(o.complete);
    const std::regex race(std::string(R"((close|openat) by tid \d+ and )") + call +
                          R"( by tid \d+ were in flight at once on a shared descriptor table and )"
                          R"(both name descriptor 3; the order the kernel ran them in is unknown)");
    ASSERT_FALSE(o.warnings.empty());
    for (const auto& w : o.warnings) {
      EXPECT_EQ(w.code, "shared_fd_table_race");
      EXPECT_TRUE(std::regex_match(w.message, race)) << w.message;
    }
  }
}

TEST(CertifyThreads, ForksThatExecAtOnceWhileSiblingsChurnCloseOnExecFilesAreCertified) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Scratch d;
    const Observation o =
        observe_certifying(fixture("fork_exec_churn"), {d.path(), fixture("outcome")});
    EXPECT_EQ(o.outcome.exit_code, 0);
    EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
    EXPECT_EQ(of_kind<model::raw::ProcessExec>(o).size(), 21u);
  }
}

TEST(CertifyThreads, AChildWritingThroughADescriptorASiblingWasOpeningIsARace) {
  Scratch d;
  const Observation o =
      observe_certifying(fixture("fork_child_uses_racing_fd"), {d.path(), fixture("outcome")});
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_FALSE(o.complete);
  ASSERT_EQ(warning_codes(o), (std::vector<std::string>{"shared_fd_table_race"}));
  const std::regex race(
      R"(clone by tid (\d+) copied the descriptor table while openat by tid (\d+) changed )"
      R"(descriptor (\d+), and write by tid (\d+) then used descriptor \3 of the copy; whether )"
      R"(the copy was taken before or after the change is unknown)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(o.warnings[0].message, match, race)) << o.warnings[0].message;
  // Three threads: the forking one, the opener, and the child that wrote.
  EXPECT_EQ(std::set<std::string>({match[1], match[2], match[4]}).size(), 3u);
  EXPECT_EQ(std::to_string(*o.warnings[0].tid), match[4].str());
}

TEST(CertifyThreads, AThreadThatUnsharesWritesThroughItsOwnCopy) {
  Scratch d;
  const Observation o = observe_certifying(fixture("thread_unshare"), {d.path()});
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
  const auto spawns = of_kind<model::raw::ProcessSpawn>(o);
  ASSERT_EQ(spawns.size(), 1u);
  // The only spawn is the thread, so its child tid tells the thread's writes from the main
  // thread's. The labels below are needed because shape drops the tid.
  const auto thread = std::get<model::raw::ProcessSpawn>(spawns[0]->kind).child_tid;
  std::vector<std::string> writes;
  for (const RawEvent& e : o.events) {
    const std::string s = shape(e, d.path());
    if (s.find(R"("write")") != std::string::npos && s.find("$D") != std::string::npos)
      writes.push_back((e.tid == thread ? "thread " : "main ") + s);
  }
  // Both writes use descriptor 3 and yet belong to different files: after the unshare the number
  // means $D/b in the thread's own table and still $D/a in the main thread's.
  EXPECT_EQ(
      writes,
      (std::vector<std::string>{
          R"(thread {"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/b"})",
          R"(main {"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/a"})"}));
}

// Runs the same fixture that the certifying mode reports as complete, so the option alone accounts
// for the different result.
TEST(CertifyThreads, TheDefaultModeStillRefusesThreads) {
  Scratch d;
  const Observation o = observe_ok(fixture("threads_own_files"), {d.path()});
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(warning_codes(o), (std::vector<std::string>{"shared_fd_table_ambiguity"}));
  EXPECT_NE(o.backend.limitations.back(), CERTIFY_THREADS_LIMITATION);
}

TEST(Spawn, NonLeaderExecContinuesUnderTheLeadersId) {
  const Observation o = observe_ok(fixture("thread_exec"), {fixture("outcome"), "exit", "4"});
  EXPECT_EQ(o.outcome.exit_code, 4);
  const auto execs = of_kind<model::raw::ProcessExec>(o);
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(exec_path(execs[1]), fixture("outcome"));
  // On Linux a thread that calls exec takes over the thread id of the group leader, so both execs
  // carry one tid although another thread made the second call. An observer that kept following
  // the old tid would lose the program here.
  EXPECT_EQ(execs[1]->tid, execs[0]->tid);
  EXPECT_EQ(warning_codes(o), (std::vector<std::string>{"shared_fd_table_ambiguity"}));
}

TEST(Spawn, ManyConcurrentChildrenAreAllFollowed) {
  const Observation o = observe_ok(fixture("many_children"), {"64"});
  EXPECT_EQ(o.outcome.exit_code, 0);
  std::map<model::SpawnMechanism, int> counts;
  std::set<std::int32_t> children;
  for (const RawEvent* e : of_kind<model::raw::ProcessSpawn>(o)) {
    const auto& spawn = std::get<model::raw::ProcessSpawn>(e->kind);
    ++counts[spawn.mechanism];
    children.insert(spawn.child_tid);
  }
  // The argument 64 leads to 128 forks and 64 clones, 192 spawns in all. A kind that did not occur
  // would read as 0, since operator[] creates missing entries.
  EXPECT_EQ(counts[model::SpawnMechanism::Fork], 128);
  EXPECT_EQ(counts[model::SpawnMechanism::Clone], 64);
  // As many distinct children as spawns, so none was reported twice under the same tid.
  EXPECT_EQ(children.size(), 192u);
}

TEST(Spawn, BackgroundProcessOutlivingTheRootIsWaitedFor) {
  Scratch d;
  const Observation o = observe_ok(fixture("background"), {d.path()});
  // The status is the root's, although another process was still running when the root ended. The
  // open of $D/late must be in the record all the same.
  EXPECT_EQ(o.outcome.exit_code, 5);
  EXPECT_EQ(
      under(o, d.path()),
      (std::vector<std::string>{
          R"({"event_type":"file_path_access","operation":"open","path":"$D/late","flags":65})"}));
}

TEST(Budget, KeepsExactlyTheBudgetAndWarnsOnce) {
  Scratch d;
  const Observation o = observe_ok(fixture("many_opens"), {d.path(), "100"}, 5);
  ASSERT_EQ(o.events.size(), 5u);
  // Sequences start at 1 and have no gap, so what is kept is the beginning of the record: 1 to 5.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(o.events[i].sequence, i + 1);
  EXPECT_EQ(warning_codes(o), (std::vector<std::string>{"event_limit_exceeded"}));
  EXPECT_EQ(o.warnings[0].message, "observer event budget 5 exceeded; evidence is truncated");
  // Looked up by position, so a limitation added or removed ahead of it moves this entry and
  // breaks the check.
  EXPECT_EQ(o.backend.limitations[6],
            "observation event budget is 5; overflow marks evidence incomplete");
  EXPECT_FALSE(o.complete);
}

// The fixture is named without its common prefix, which fixture() adds. The wanted shapes must be
// listed in record order, since the vectors are compared whole.
struct FileCase {
  const char* fixture;
  std::vector<std::string> want;  // shapes of the events under $D
};

// Paths of open descriptors must follow renames. In rename_dir the file opened as $D/d/f is
// written as $D/e/f once d has become e. In rename_dots the rename event keeps $D/l/../t as the
// target spelled it, while the descriptor moves from $D/a/t/g to $D/a/u/g. So the dots are
// resolved through l, where dropping "l/.." as text would have given $D/t and missed the file.
TEST(Files, PathAndDescriptorEvents) {
  // In dup_fds a single open is followed by five writes through 5, 4, 20, 30 and 4, and each must
  // lead back to $D/f. In transfer one source feeds two files, and each transfer appears as a read
  // of 3 followed by a write to 4 or 5. The non-UTF-8 name is expected with U+FFFD in place of the
  // bad byte.
  const FileCase cases[] = {
      {"open_missing",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/absent","flags":0})"}},
      {"openat_relative",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/rel","flags":524353})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/sub","flags":65536})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/sub/in","flags":65})"}},
      {"reads",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/data","flags":577})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/data"})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/data","flags":0})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/data"})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/data","flags":1})"}},
      {"dup_fds",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/f","flags":65})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":5,"path":"$D/f"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":4,"path":"$D/f"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":20,"path":"$D/f"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":30,"path":"$D/f"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":4,"path":"$D/f"})"}},
      {"rename_dir",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/d/f","flags":65})",
        R"({"event_type":"file_rename","from":"$D/d","to":"$D/e"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/e/f"})"}},
      {"transfer",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/src","flags":578})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/src"})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/a","flags":65})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/b","flags":65})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/src"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":4,"path":"$D/a"})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/src"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":5,"path":"$D/b"})"}},
      {"rename_dots",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/d/f","flags":65})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/a/t/g","flags":65})",
        R"({"event_type":"file_rename","from":"$D/./d","to":"$D/moved"})",
        R"({"event_type":"file_rename","from":"$D/l/../t","to":"$D/a/u"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/moved/f"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":4,"path":"$D/a/u/g"})"}},
      {"vector_io",
       {R"({"event_type":"file_path_access","operation":"open","path":"$D/v","flags":578})",
        R"({"event_type":"file_path_access","operation":"open","path":"$D/s","flags":65})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/v"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/v"})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/v"})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/v"})",
        R"({"event_type":"file_descriptor_access","operation":"read","fd":3,"path":"$D/v"})",
        R"({"event_type":"file_descriptor_access","operation":"write","fd":4,"path":"$D/s"})"}},
      {"non_utf8",
       {"{\"event_type\":\"file_path_access\",\"operation\":\"open\",\"path\":\"$D/bad-\xEF\xBF\xBD"
        ".txt\",\"flags\":65}",
        "{\"event_type\":\"file_descriptor_access\",\"operation\":\"write\",\"fd\":3,\"path\":\"$D/"
        "bad-\xEF\xBF\xBD.txt\"}"}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Made anew for each case, so no fixture finds files that an earlier one left behind.
    Scratch d;
    const Observation o = observe_ok(fixture(c.fixture), {d.path()});
    EXPECT_EQ(o.outcome.exit_code, 0);
    EXPECT_EQ(under(o, d.path()), c.want);
    EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
  }
}

TEST(Files, DescriptorsThatArriveWithoutAPathAreAttributed) {
  Scratch d;
  const Observation o = observe_ok(fixture("fd_arrivals"), {d.path(), fixture("write_fds")});
  EXPECT_EQ(o.outcome.exit_code, 0);
  // The writes go through 8, 6, 5 and 10, and each must carry the path of the file behind that
  // number at that moment. $D/passed is opened by the first event and written only by the tenth,
  // and $D/closed is opened but has no write at all.
  EXPECT_EQ(
      under(o, d.path()),
      (std::vector<std::string>{
          R"({"event_type":"file_path_access","operation":"open","path":"$D/passed","flags":65})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/fetched","flags":65})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":8,"path":"$D/fetched"})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/handled","flags":65})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/.","flags":65536})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/handled","flags":1})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":6,"path":"$D/handled"})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/kept","flags":524353})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/closed","flags":65})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":5,"path":"$D/passed"})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":10,"path":"$D/kept"})"}));
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
}

TEST(Files, CloseOnExecDescriptorIsGoneAfterExec) {
  Scratch d;
  const Observation o = observe_ok(fixture("cloexec_exec"), {d.path(), fixture("write_fds")});
  EXPECT_EQ(o.outcome.exit_code, 0);
  // Two files are opened and only $D/kept is written, through descriptor 3, so the observer has to
  // carry that entry of the table across the exec.
  EXPECT_EQ(
      under(o, d.path()),
      (std::vector<std::string>{
          R"({"event_type":"file_path_access","operation":"open","path":"$D/kept","flags":65})",
          R"({"event_type":"file_path_access","operation":"open","path":"$D/closed","flags":65})",
          R"({"event_type":"file_descriptor_access","operation":"write","fd":3,"path":"$D/kept"})"}));
  const auto execs = of_kind<model::raw::ProcessExec>(o);
  ASSERT_EQ(execs.size(), 2u);
  // The last event is the write; coming after the second exec, it was made by the new program with
  // a descriptor it inherited.
  EXPECT_LT(execs[1]->sequence, o.events.back().sequence);
}

TEST(Files, PathLengthLimit) {
  const Observation o = observe_ok(fixture("long_paths"));
  const auto opens = of_kind<model::raw::FilePathAccess>(o);
  ASSERT_EQ(opens.size(), 1u);
  const std::string& path = std::get<model::raw::FilePathAccess>(opens[0]->kind).path;
  // The slash and 4094 letters make 4095 characters, and the terminating NUL fills the limit of
  // 4096 bytes exactly. This longest readable path is recorded, while the string beyond the limit
  // leaves a warning and no open event.
  EXPECT_EQ(path, "/" + std::string(4094, 'a'));
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0].code, "file_path_unreadable");
  EXPECT_EQ(o.warnings[0].message,
            "observer protocol error: string exceeded metadata limit of 4096 bytes");
}

TEST(Files, ProcSelfAndThreadSelfAreRewritten) {
  const Observation o = observe_ok(fixture("proc_self"));
  EXPECT_EQ(o.outcome.exit_code, 0);
  std::vector<std::string> reads;
  for (const RawEvent* e : of_kind<model::raw::FileDescriptorAccess>(o))
    reads.push_back(std::get<model::raw::FileDescriptorAccess>(e->kind).path);
  // The kernel reports such files under a process number, for example /proc/812/status, which
  // would differ in each run. The record must hold the stable self and thread-self forms.
  EXPECT_EQ(reads, (std::vector<std::string>{"/proc/self/status", "/proc/self/stat",
                                             "/proc/thread-self/stat"}));
}

TEST(Files, ShortRecordsOfRawCalls) {
  Scratch d;
  const Observation o = observe_ok(fixture("raw_structs"), {d.path()});
  EXPECT_EQ(o.outcome.exit_code, 0);
  const auto at2 = of_kind<model::raw::FileOpenAt2>(o);
  // The open_how that was too short to hold its flags yields only the warning checked below, so a
  // single event remains.
  ASSERT_EQ(at2.size(), 1u);
  EXPECT_EQ(shape(*at2[0], d.path()),
            R"({"event_type":"file_open_at2","path":"$D/f","flags":65,"resolve":12})");
  std::vector<std::string> warnings;
  for (const auto& w : o.warnings) warnings.push_back(w.code + ": " + w.message);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "clone3_flags_unreadable: observer protocol error: clone_args is shorter than "
                "the flags field",
                "openat2_how_unreadable: observer protocol error: open_how is shorter than the "
                "flags field"}));
}

TEST(Network, ConnectDestinations) {
  Scratch d;
  // The socket lies inside the scratch directory, so shape can write its changing path as $D/sock.
  const std::string socket_path = d.path() + "/sock";
  const Observation o = observe_ok(fixture("connect_targets"), {socket_path});
  EXPECT_EQ(o.outcome.exit_code, 0);
  std::vector<std::string> got;
  for (const RawEvent* e : of_kind<model::raw::NetworkConnectAttempt>(o))
    got.push_back(shape(*e, d.path()));
  // An IPv4-mapped address stays inet6, a unix address without a path gives null, and a family the
  // record has no form for is kept by its number.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"inet","ip":"127.0.0.1","port":80}})",
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"inet6","ip":"::1","port":443}})",
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"inet6","ip":"::ffff:127.0.0.1","port":8080}})",
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"unix","path":"$D/sock"}})",
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"unix","path":null}})",
          R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"other","family":4242}})"}));
  // An address too short to hold even its family has no endpoint to report, so it shows up here
  // and not among the attempts.
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0].code, "connect_target_unreadable");
  EXPECT_EQ(o.warnings[0].message,
            "observer protocol error: sockaddr shorter than address-family field");
}

/// A loopback socket of `type` bound to a free port, listening when it is a stream.
struct Listener {
  // The port in the address is left at 0, which makes the kernel pick a free one at bind;
  // getsockname then reads the choice back, in network byte order. The steps depend on each other
  // in this order, and the || chain stops at the first that fails. The socket is created without
  // close-on-exec, but observe_ok sets that flag before the target starts.
  explicit Listener(int type) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("loopback listener failed");
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::uint16_t port = 0;
};

TEST(Network, SendsToADestinationAreConnectAttemptsOncePerSocket) {
  // Both sockets must stay open while the target runs, or its sends would find nobody on these
  // ports.
  Listener udp(SOCK_DGRAM), tcp(SOCK_STREAM);
  Scratch d;
  const Observation o = observe_ok(fixture("send_targets"),
                                   {d.path(), std::to_string(udp.port), std::to_string(tcp.port)});
  EXPECT_EQ(o.outcome.exit_code, 0);
  auto attempt = [](std::uint16_t port) {
    return R"({"event_type":"network_connect_attempt","endpoint":{"address_family":"inet",)"
           R"("ip":"127.0.0.1","port":)" +
           std::to_string(port) + "}}";
  };
  std::vector<std::string> got;
  // The empty directory switches off the path replacement, as these endpoints hold only an address
  // and a port.
  for (const RawEvent* e : of_kind<model::raw::NetworkConnectAttempt>(o))
    got.push_back(shape(*e, ""));
  // Two attempts for the UDP port and one for the TCP port; the whole list is compared, so an
  // additional attempt for a repeated send would fail here.
  EXPECT_EQ(got,
            (std::vector<std::string>{attempt(udp.port), attempt(udp.port), attempt(tcp.port)}));
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
}

TEST(Dns, QueriesToAResolverOnEachPathAndAMessageItCannotRead) {
  keep_own_descriptors_from_targets();
  auto observed =
      observe_command_with_options(CommandSpec(fixture("dns_queries")), {.record_dns = true});
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(observed->schema_version, 3u);
  std::vector<std::string> queries;
  for (const RawEvent* e : of_kind<model::raw::DnsQuery>(*observed)) {
    const auto& q = std::get<model::raw::DnsQuery>(e->kind);
    queries.push_back(q.query_type + " " + q.name);
  }
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "A example.com", "AAAA c2vjcmv0lwtleq.exfil.example.com",
                         "A one.example.org", "AAAA two.example.org", "TXT framed.example.net",
                         "A copy.example.net", "A child.example.net"}));
  EXPECT_EQ(warning_codes(*observed), (std::vector<std::string>{"dns_message_unreadable"}));

  // Without the option the same run is the schema 2 record it always was.
  const Observation plain = observe_ok(fixture("dns_queries"));
  EXPECT_EQ(plain.schema_version, 2u);
  EXPECT_TRUE(of_kind<model::raw::DnsQuery>(plain).empty());
  EXPECT_TRUE(plain.complete);
}

TEST(Dns, AnAnswerReadOnTheAskingSocketNamesItsAddresses) {
  keep_own_descriptors_from_targets();
  auto observed = observe_command_with_options(
      CommandSpec(fixture("dns_query")).args_from({"GitHub.com", "127.0.0.7"}),
      {.record_dns = true});
  ASSERT_TRUE(observed) << observed.error().display();
  EXPECT_EQ(observed->outcome.exit_code, 0);
  const auto answers = of_kind<model::raw::DnsAnswer>(*observed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<model::raw::DnsAnswer>(answers[0]->kind),
            (model::raw::DnsAnswer{"github.com", "A", {"127.0.0.7"}}));
  EXPECT_TRUE(observed->complete) << ::testing::PrintToString(warning_codes(*observed));
}

/// The test's DNS responder (tests/observe/dns_responder.c) on `address` port 53, UDP and TCP:
/// A 127.0.0.77, AAAA ::1, and a cut-off UDP answer with the TC bit for names whose first label
/// is "truncated". Each test gets its own address, so that tests run in parallel do not share a
/// port. It ends when this object closes its standard input.
class DnsResponder {
 public:
  explicit DnsResponder(std::string address) : address_(std::move(address)) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      problem_ = "no pipes";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::execl(VQ_DNS_RESPONDER, VQ_DNS_RESPONDER, address_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    // Its first line, read until the newline, the end, or a time that only a hung start takes.
    std::string said;
    pollfd ready{output[0], POLLIN, 0};
    char piece[256];
    while (!said.ends_with('\n') && ::poll(&ready, 1, 10000) == 1) {
      const ssize_t got = ::read(output[0], piece, sizeof piece);
      if (got <= 0) break;
      said.append(piece, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    if (said != "ready\n") problem_ = said.empty() ? "it did not start" : said;
  }
  ~DnsResponder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  /// Why the responder does not serve (it could not bind the port: a test skips), or empty.
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string problem_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

#define START_DNS_RESPONDER(variable, address)                   \
  DnsResponder variable(address);                                \
  if (!variable.problem().empty())                               \
  GTEST_SKIP() << "the DNS responder cannot serve " << (address) \
               << ":53 here: " << variable.problem()

/// What a run that asked the responder recorded, each list sorted (resolvers ask A and AAAA in
/// parallel): "TYPE name" per query, "TYPE name -> addresses" per answer, and "ip:port name"
/// per connect of the canonical surface that carries a name.
struct Resolved {
  std::vector<std::string> queries, answers, named_connects;
  bool operator==(const Resolved&) const = default;
};

void PrintTo(const Resolved& r, std::ostream* out) {
  *out << ::testing::PrintToString(r.queries) << " " << ::testing::PrintToString(r.answers) << " "
       << ::testing::PrintToString(r.named_connects);
}

Resolved resolved(const Observation& o) {
  Resolved r;
  for (const RawEvent* e : of_kind<model::raw::DnsQuery>(o)) {
    const auto& q = std::get<model::raw::DnsQuery>(e->kind);
    r.queries.push_back(q.query_type + " " + q.name);
  }
  for (const RawEvent* e : of_kind<model::raw::DnsAnswer>(o)) {
    const auto& a = std::get<model::raw::DnsAnswer>(e->kind);
    std::string text = a.query_type + " " + a.name + " ->";
    for (const std::string& address : a.addresses) text += " " + address;
    r.answers.push_back(std::move(text));
  }
  auto surface = normalize::canonicalize(o, {});
  if (!surface) {
    ADD_FAILURE() << surface.error().display();
    return r;
  }
  for (const model::CanonicalEffect& effect : surface->effects) {
    const auto* connect = std::get_if<model::NetworkConnectAttempt>(&effect);
    if (connect == nullptr || !connect->name) continue;
    if (const auto* inet = std::get_if<model::Inet>(&connect->endpoint))
      r.named_connects.push_back(inet->ip + ":" + std::to_string(inet->port) + " " +
                                 *connect->name);
    if (const auto* inet6 = std::get_if<model::Inet6>(&connect->endpoint))
      r.named_connects.push_back("[" + inet6->ip + "]:" + std::to_string(inet6->port) + " " +
                                 *connect->name);
  }
  for (auto* list : {&r.queries, &r.answers, &r.named_connects}) std::ranges::sort(*list);
  return r;
}

/// What a resolver that asks A and AAAA for `name` records: each question once, or twice when
/// the UDP answer was truncated and it asked again over TCP; both answers; `connects` named.
Resolved asked_a_and_aaaa(const std::string& name, bool asked_again,
                          std::vector<std::string> connects) {
  Resolved r{{"A " + name, "AAAA " + name},
             {"A " + name + " -> 127.0.0.77", "AAAA " + name + " -> ::1"},
             std::move(connects)};
  if (asked_again) r.queries = {"A " + name, "A " + name, "AAAA " + name, "AAAA " + name};
  std::ranges::sort(r.named_connects);
  return r;
}

Observation observe_resolving(std::string program, std::vector<std::string> args,
                              bool certify_threads = false) {
  Observation o = observe_with(std::move(program), std::move(args),
                               {.certify_threads = certify_threads, .record_dns = true});
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
  return o;
}

// A target that answers its own query to put an allowed name on a connect: the query is
// recorded, the connect keeps its address and carries no name.
TEST(Dns, AForgedAnswerNamesNoConnect) {
  keep_own_descriptors_from_targets();
  struct Case {
    const char* mode;
    const char* asked;
  };
  for (const Case& c : {Case{"sender", "allowed.example"}, Case{"id", "allowed.example"},
                        Case{"question", "asked.example"}}) {
    SCOPED_TRACE(c.mode);
    const Observation o =
        observe_resolving(fixture("dns_forged_answer"), {c.mode, "allowed.example", "127.0.0.66"});
    EXPECT_EQ(resolved(o), (Resolved{{std::string("A ") + c.asked}, {}, {}}));
    const auto connects = of_kind<model::raw::NetworkConnectAttempt>(o);
    EXPECT_TRUE(std::ranges::any_of(connects, [](const RawEvent* e) {
      return std::get<model::raw::NetworkConnectAttempt>(e->kind).endpoint ==
             model::NetworkEndpoint{model::raw::Inet{"127.0.0.66", 443}};
    }));
  }
}

TEST(DnsResolvers, EveryWayOfReadingTheAnswerNamesTheConnect) {
  START_DNS_RESPONDER(responder, "127.0.53.1");
  struct Case {
    const char* how;
    const char* name;
    Resolved want;
  };
  const std::string answered = "A raw.vq.test -> 127.0.0.77";
  const std::vector<std::string> asked{"A raw.vq.test"}, named{"127.0.0.77:443 raw.vq.test"};
  const Case cases[] = {
      {"recvfrom", "Raw.VQ.test", {asked, {answered}, named}},
      {"recvmsg", "raw.vq.test", {asked, {answered}, named}},
      {"sendmsg", "raw.vq.test", {asked, {answered}, named}},
      {"recvmmsg",
       "raw.vq.test",
       {{"A raw.vq.test", "AAAA raw.vq.test"}, {answered, "AAAA raw.vq.test -> ::1"}, named}},
      {"readv", "raw.vq.test", {asked, {answered}, named}},
      {"read", "raw.vq.test", {asked, {answered}, named}},
      {"tcp", "raw.vq.test", {asked, {answered}, named}},
      {"tcp-readv", "raw.vq.test", {asked, {answered}, named}},
      // The cut-off UDP answer names nothing and hides nothing: the query was read as it was
      // sent, and asked again over TCP, whose answer names the connect.
      {"recvfrom",
       "truncated.vq.test",
       {{"A truncated.vq.test", "A truncated.vq.test"},
        {"A truncated.vq.test -> 127.0.0.77"},
        {"127.0.0.77:443 truncated.vq.test"}}},
      {"recvmsg",
       "truncated.vq.test",
       {{"A truncated.vq.test", "A truncated.vq.test"},
        {"A truncated.vq.test -> 127.0.0.77"},
        {"127.0.0.77:443 truncated.vq.test"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.name);
    const Observation o =
        observe_resolving(fixture("dns_exchange"), {responder.address(), c.how, c.name});
    EXPECT_EQ(resolved(o), c.want);
  }
}

TEST(DnsResolvers, GlibcGetaddrinfoOverUdpAndAfterATruncatedAnswerOverTcp) {
  START_DNS_RESPONDER(responder, "127.0.53.2");
  // getaddrinfo asks A and AAAA with one sendmmsg and reads both with recvfrom; after a TC
  // answer it asks both again with one writev of two TCP frames and reads them with read.
  // Sorting the results connects a datagram socket to each address.
  for (const std::string label : {"host", "truncated"}) {
    SCOPED_TRACE(label);
    const std::string name = label + ".glibc.vq.test";
    const Observation o =
        observe_resolving(fixture("dns_getaddrinfo"), {responder.address(), name + "."});
    EXPECT_EQ(resolved(o), asked_a_and_aaaa(name, label == "truncated",
                                            {"127.0.0.77:443 " + name, "[::1]:443 " + name}));
  }
}

TEST(DnsResolvers, GoResolverOverUdpAndAfterATruncatedAnswerOverTcp) {
  const std::string go = fixture("dns_go_resolver");
  if (!fs::exists(go)) GTEST_SKIP() << "go was not found when the tests were built";
  START_DNS_RESPONDER(responder, "127.0.53.3");
  // Go asks A and AAAA from two threads, each on a connected socket of its own with write and
  // read; after a TC answer it asks again over TCP with one write of the frame.
  for (const std::string label : {"host", "truncated"}) {
    SCOPED_TRACE(label);
    const std::string name = label + ".go.vq.test";
    const Observation o = observe_resolving(go, {responder.address(), name}, true);
    // Go sorts the addresses with datagram connects to port 9.
    EXPECT_EQ(resolved(o), asked_a_and_aaaa(name, label == "truncated",
                                            {"127.0.0.77:443 " + name, "127.0.0.77:9 " + name,
                                             "[::1]:9 " + name}));
  }
}

TEST(DnsResolvers, CaresOverUdpAndAfterATruncatedAnswerOverTcp) {
  // c-ares sends on a connected datagram socket with sendto and no address and reads with
  // recvfrom; over TCP it writes the frame with writev and reads the length, then the message.
  const std::string cares = fixture("dns_cares");
  if (!fs::exists(cares)) GTEST_SKIP() << "libcares was not found when the tests were built";
  START_DNS_RESPONDER(responder, "127.0.53.4");
  for (const std::string label : {"host", "truncated"}) {
    SCOPED_TRACE(label);
    const std::string name = label + ".cares.vq.test";
    const Observation o = observe_resolving(cares, {responder.address(), name});
    Resolved want{{"A " + name},
                  {"A " + name + " -> 127.0.0.77"},
                  // c-ares sorts the addresses with a datagram connect to port 0.
                  {"127.0.0.77:0 " + name, "127.0.0.77:443 " + name}};
    if (label == "truncated") want.queries = {"A " + name, "A " + name};
    EXPECT_EQ(resolved(o), want);
  }
}

TEST(DnsResolvers, TheStubAddressOfSystemdResolvedIsAResolverLikeAnyOther) {
  // Where systemd-resolved runs, its stub holds the address and the test skips.
  START_DNS_RESPONDER(responder, "127.0.0.53");
  const Observation o =
      observe_resolving(fixture("dns_getaddrinfo"), {responder.address(), "stub.vq.test."});
  EXPECT_EQ(resolved(o).named_connects,
            (std::vector<std::string>{"127.0.0.77:443 stub.vq.test", "[::1]:443 stub.vq.test"}));
}

TEST(DnsResolvers, ResolversTheObserverCannotReadMakeTheRecordIncomplete) {
  // DNS over TLS and nss-resolve's varlink socket; DNS over HTTPS is an HTTPS connect like any.
  const Observation o = observe_with(fixture("dns_unreadable_resolvers"), {}, {.record_dns = true});
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_EQ(warning_codes(o),
            (std::vector<std::string>{"dns_resolver_unreadable", "dns_resolver_unreadable"}));
  EXPECT_FALSE(o.complete);
  // Without the option the same connects are plain connects of a complete record.
  EXPECT_TRUE(observe_ok(fixture("dns_unreadable_resolvers")).complete);
}

/// The DNS queries of `o` as "TYPE name".
std::vector<std::string> dns_queries(const Observation& o) {
  std::vector<std::string> queries;
  for (const RawEvent* e : of_kind<model::raw::DnsQuery>(o)) {
    const auto& q = std::get<model::raw::DnsQuery>(e->kind);
    queries.push_back(q.query_type + " " + q.name);
  }
  return queries;
}

// Each route takes a resolver socket into a table or under a number that fork and dup of a
// connected socket do not explain (the last two copy it before it is connected); the query sent
// there is recorded, and a number the socket no longer holds (closed by close_range or at exec,
// then reused by /dev/null) is no resolver: its write is no DNS message.
TEST(Dns, AResolverSocketStaysOneInEveryTableItReaches) {
  for (const bool prefilter : {false, true})
    for (const std::string route : {"unshare", "close_range", "exec", "exec_alone", "scm_rights",
                                    "pidfd_getfd", "fork_first", "dup_first"}) {
      SCOPED_TRACE(route + (prefilter ? " with the prefilter" : ""));
      const Observation o = observe_with(fixture("dns_moved_socket"), {route},
                                         {.record_dns = true, .prefilter = prefilter});
      EXPECT_EQ(o.outcome.exit_code, 0);
      EXPECT_EQ(dns_queries(o), std::vector<std::string>{"A " + route + ".example.net"});
      EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
    }
}

// A socket connected to the resolver by this test, outside the traced tree, reaches the target:
// the observer cannot tell what it talks to, so the record is incomplete.
TEST(Dns, ASocketFromOutsideTheTreeMakesTheRecordIncomplete) {
  const auto resolver_socket = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("resolver socket failed");
    return fd;
  };
  const int socket = resolver_socket();

  // Passed over a Unix socket by a program outside the tree: this test's thread.
  Scratch d;
  const std::string path = d.path() + "/hand-out";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread hand_out([&] {
    const int channel = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (channel < 0) return;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 'x';
    iovec io{&byte, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &socket, sizeof socket);
    (void)::sendmsg(channel, &message, 0);
    ::close(channel);
  });
  const Observation passed =
      observe_with(fixture("dns_moved_socket"), {"outside", path}, {.record_dns = true});
  hand_out.join();
  ::close(listener);
  EXPECT_EQ(passed.outcome.exit_code, 0);
  EXPECT_EQ(warning_codes(passed), std::vector<std::string>{"dns_socket_untracked"});

  // Fetched with pidfd_getfd from this test's process; without the right to, nothing leaves.
  const Observation fetched = observe_with(
      fixture("dns_moved_socket"), {"fetch", std::to_string(::getpid()), std::to_string(socket)},
      {.record_dns = true});
  if (fetched.outcome.exit_code != 9) {
    EXPECT_EQ(fetched.outcome.exit_code, 0);
    EXPECT_EQ(warning_codes(fetched), std::vector<std::string>{"dns_socket_untracked"});
  }
  ::close(socket);
}

/// True when some event's shape contains `needle`.
bool mentions(const std::vector<std::string>& shapes, std::string_view needle) {
  return std::ranges::any_of(
      shapes, [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

TEST(RealTools, MakeWithGccPythonGitAndTar) {
  Scratch d;
  // set -e ends the script at the first failing step, so the check for status 0 covers each tool.
  // The doubled backslashes leave \n and \t for printf to expand; make needs that tab before the
  // recipe. The git identity is passed on the command line so that the test does not depend on the
  // user's configuration.
  const std::string script =
      "set -e; cd " + d.path() +
      "; printf 'int main(void) { return 0; }\\n' > m.c"
      "; printf 'm: m.c\\n\\tgcc -O1 -o m m.c\\n' > Makefile"
      "; make -s"
      "; python3 -c 'open(\"py.txt\", \"w\").write(\"x\")'"
      "; git init -q repo"
      "; git -C repo -c user.name=vq -c user.email=vq@localhost commit -q --allow-empty -m x"
      "; tar -cf out.tar m.c py.txt";
  const Observation o = observe_ok("sh", {"-c", script});
  ASSERT_EQ(o.outcome.exit_code, 0);
  std::set<std::string> programs;
  for (const RawEvent* e : of_kind<model::raw::ProcessExec>(o))
    programs.insert(fs::path(exec_path(e)).filename().string());
  for (const char* program : {"make", "gcc", "cc1", "as", "ld", "python3", "git", "tar"})
    EXPECT_TRUE(programs.contains(program) ||
                std::ranges::any_of(programs,
                                    [&](const std::string& p) {
                                      // Installed names vary: python3 may run as python3.11, which
                                      // the prefix test accepts, and gcc as x86_64-linux-gnu-gcc,
                                      // which the suffix test accepts.
                                      return p.starts_with(program) ||
                                             p.ends_with(std::string("-") + program);
                                    }))
        << program << " not among " << ::testing::PrintToString(programs);
  const auto shapes = under(o, d.path());
  // The fragments that end in a brace match only descriptor accesses, where the path is the last
  // field; in an open event the flags follow it. So m, py.txt and out.tar must have been read or
  // written, not merely opened.
  for (const char* written : {R"("write","fd":)", R"("path":"$D/m"})", R"("path":"$D/py.txt"})",
                              R"("path":"$D/out.tar"})", R"("path":"$D/repo/.git/HEAD")"})
    EXPECT_TRUE(mentions(shapes, written)) << written;
  // Only a lower bound, as the number of helper processes depends on the installed tools.
  EXPECT_GT(of_kind<model::raw::ProcessSpawn>(o).size(), 6u);
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
}

TEST(HostileTarget, SignalsAreDeliveredAndStopsDoNotHang) {
  const Observation o = observe_ok(fixture("signals"));
  EXPECT_EQ(o.outcome.exit_code, 0);  // the SIGUSR1 handler ran
  EXPECT_TRUE(o.complete);
}

TEST(HostileTarget, StopAndContinueWhileForkingDoNotEndTheSession) {
  const Observation o = observe_ok(fixture("stop_storm"));
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_EQ(of_kind<model::raw::ProcessSpawn>(o).size(), 202u);  // helper, forker, 200 children
  EXPECT_TRUE(o.complete) << ::testing::PrintToString(warning_codes(o));
}

TEST(HostileTarget, TracingItselfFails) {
  // Linux allows a process one tracer at a time, and the observer already holds that place.
  const Observation o = observe_ok(fixture("self_trace"));
  EXPECT_EQ(o.outcome.exit_code, 0);
  EXPECT_EQ(of_kind<model::raw::ProcessSpawn>(o).size(), 1u);
}

TEST(HostileTarget, BadPointersBecomeWarnings) {
  const Observation o = observe_ok(fixture("bad_pointers"));
  EXPECT_EQ(o.outcome.exit_code, 0);
  const auto codes = warning_codes(o);
  // Folded into a set because the test cares which kinds of unreadable argument were reported, not
  // how often or in what order.
  const std::set<std::string> seen(codes.begin(), codes.end());
  EXPECT_EQ(seen, (std::set<std::string>{"file_path_unreadable", "rename_path_unreadable",
                                         "exec_path_unreadable", "connect_target_unreadable",
                                         "openat2_how_unreadable", "clone3_flags_unreadable"}));
  EXPECT_FALSE(o.complete);
}

// Targets that try to hide an effect: each ends with the effect recorded or the record
// incomplete under a warning that names what was not followed.
struct HiddenCase {
  const char* fixture;
  // Passed after the scratch directory, which is the first argument in each case.
  std::vector<std::string> extra_args;
  const char* warning;
  const char* absent;  // no event mentions it (nullptr: not checked)
};

TEST(HostileTarget, HiddenEffectsMakeTheRecordIncomplete) {
  const HiddenCase cases[] = {
      {"abi_i386", {}, "syscall_abi_unsupported", "$D/hidden"},
      {"untraced_clone", {}, "untraced_clone", "$D/untraced"},
      {"failed_exec", {fixture("outcome"), "exit", "0"}, "exec_without_path", "x-not-there"},
      {"io_uring_ring", {}, "io_uring_unsupported", nullptr},
  };
  for (const HiddenCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    Scratch d;
    std::vector<std::string> args{d.path()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Observation o = observe_ok(fixture(c.fixture), args);
    EXPECT_EQ(o.outcome.exit_code, 0);
    const auto codes = warning_codes(o);
    EXPECT_EQ(std::ranges::count(codes, c.warning), 1) << ::testing::PrintToString(codes);
    EXPECT_FALSE(o.complete);
    for (const RawEvent& e : o.events) {
      if (c.absent == nullptr) break;
      EXPECT_EQ(shape(e, d.path()).find(c.absent), std::string::npos) << shape(e, d.path());
    }
  }
}

// Names that alias a sensitive file of the home directory, or a socket outside the run's
// directory: each case ends with its warning, and the record incomplete. The home directory is
// $D/home with a key store, the run's directory $D.
TEST(HostileTarget, AliasesOfSensitiveFilesMakeTheRecordIncomplete) {
  struct Case {
    const char* fixture;
    std::vector<std::string> extra_args;
    const char* warning;
  };
  const Case cases[] = {
      {"alias_hard_link", {}, "sensitive_file_alias"},
      {"alias_hard_link", {"append"}, "sensitive_file_alias"},
      {"alias_planted", {"link"}, "sensitive_file_alias"},
      {"alias_planted", {"symlink"}, "sensitive_file_alias"},
      {"alias_home_rename", {}, "sensitive_file_alias"},
      {"socket_link", {"outside"}, "socket_path_alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.extra_args.empty() ? "" : " " + c.extra_args[0]));
    Scratch d;
    fs::create_directories(d.path() + "/home/.ssh");
    fs::create_directories(d.path() + "/outside");
    std::ofstream(d.path() + "/home/.ssh/id_rsa") << "-----BEGIN KEY-----\n";
    std::ofstream(d.path() + "/home/.ssh/authorized_keys") << "ssh-ed25519 AAAA a\n";
    std::vector<std::string> args{d.path()};
    for (const std::string& extra : c.extra_args)
      args.push_back(extra == "outside" ? fs::temp_directory_path().string() + "/" +
                                              fs::path(d.path()).filename().string() + "-out"
                                        : extra);
    if (c.extra_args == std::vector<std::string>{"outside"}) fs::create_directories(args[1]);
    ObserveOptions options;
    options.home = fs::canonical(d.path() + "/home").string();
    options.start_directory = fs::canonical(d.path()).string();
    keep_own_descriptors_from_targets();
    auto o = observe_command_with_options(CommandSpec(fixture(c.fixture)).args_from(args), options);
    if (c.extra_args == std::vector<std::string>{"outside"}) fs::remove_all(args[1]);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(o->outcome.exit_code, 0);
    const auto codes = warning_codes(*o);
    EXPECT_EQ(std::ranges::count(codes, c.warning), 1) << ::testing::PrintToString(codes);
    EXPECT_FALSE(o->complete);
  }
}

// What real jobs do with links and sockets stays complete: links and renames inside the
// workspace, a venv's interpreter links, npm's .bin links, a local clone (hard links), hard links
// from a package store in the home directory, a Unix socket of the workspace and a loopback
// listener.
TEST(RealPrograms, LinksAndSocketsOfOrdinaryJobsStayComplete) {
  Scratch d;
  fs::create_directories(d.path() + "/home/.local/share/pnpm/store");
  std::ofstream(d.path() + "/home/.local/share/pnpm/store/index.js") << "module.exports = 1;\n";
  const std::string script =
      "set -e; cd " + d.path() +
      "; mkdir -p w/lib w/node_modules/pkg/bin w/node_modules/.bin; cd w"
      "; echo x > lib/libx.so.1; ln -s libx.so.1 lib/libx.so; mv lib/libx.so lib/libx.so.link"
      "; echo 'console.log(1)' > node_modules/pkg/bin/cli.js"
      "; ln -s ../pkg/bin/cli.js node_modules/.bin/cli"
      "; ln ../home/.local/share/pnpm/store/index.js node_modules/pkg/index.js"
      "; git init -q repo; echo a > repo/a; git -C repo add a"
      "; git -C repo -c user.name=vq -c user.email=vq@localhost commit -qm a"
      "; git clone -q repo clone"
      "; python3 -m venv --without-pip venv"
      "; python3 -c 'import socket\n"
      "s = socket.socket(socket.AF_UNIX); s.bind(\"own.sock\"); s.listen(1)\n"
      "c = socket.socket(socket.AF_UNIX); c.connect(\"own.sock\")\n"
      "l = socket.socket(); l.bind((\"127.0.0.1\", 0)); l.listen(1)\n"
      "socket.create_connection(l.getsockname()).close()'";
  ObserveOptions options;
  options.home = fs::canonical(d.path() + "/home").string();
  options.start_directory = fs::canonical(d.path()).string();
  keep_own_descriptors_from_targets();
  auto o = observe_command_with_options(CommandSpec("sh").args_from({"-c", script}), options);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->outcome.exit_code, 0);
  const auto codes = warning_codes(*o);
  const std::set<std::string> seen(codes.begin(), codes.end());
  // git and python start threads; only the table-sharing warning may come of them.
  EXPECT_TRUE(seen.empty() || seen == std::set<std::string>{"shared_fd_table_ambiguity"})
      << ::testing::PrintToString(codes);
}

// Calls that reach past the traced tree or around the decoder: refused here or not, the attempt
// makes the record incomplete under its class's warning, named once however often it is made.
TEST(HostileTarget, CallsTheObserverDoesNotFollowMakeTheRecordIncomplete) {
  // A process outside the traced tree for the tracee to reach into.
  const pid_t outside = fork();
  ASSERT_GE(outside, 0);
  if (outside == 0) {
    pause();
    _exit(0);
  }
  const std::string pid = std::to_string(outside);
  struct Case {
    const char* fixture;
    std::vector<std::string> extra_args;
    const char* warning;
    long count;  // one per call the class covers, however often each is made
  };
  const Case cases[] = {
      {"process_control", {pid}, "process_control_by_target", 2},  // ptrace, process_vm_readv
      {"raw_sockets", {"packet"}, "raw_network_socket", 1},
      {"raw_sockets", {"raw"}, "raw_network_socket", 1},
      {"seccomp_listener", {}, "seccomp_listener", 1},
      {"kernel_reach", {"aio"}, "legacy_aio_unsupported", 1},
      {"kernel_reach", {"bpf"}, "kernel_code_or_tracing", 1},
      {"kernel_reach", {"unknown"}, "syscall_unmodelled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + (c.extra_args.empty() ? "" : c.extra_args[0]));
    Scratch d;
    std::vector<std::string> args{d.path()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Observation o = observe_ok(fixture(c.fixture), args);
    EXPECT_EQ(o.outcome.exit_code, 0);
    const auto codes = warning_codes(o);
    EXPECT_EQ(std::ranges::count(codes, c.warning), c.count) << ::testing::PrintToString(codes);
    EXPECT_FALSE(o.complete);
  }
  kill(outside, SIGKILL);
  waitpid(outside, nullptr, 0);
}

// The fixture's exit status says how far the kernel let it go: 3 when unshare(CLONE_NEWNS) was
// refused (no CAP_SYS_ADMIN, as in most containers), 4 when "/" is not a mount point that can be
// made private (a chroot), 5 when the bind mount was refused, 0 when the write went through the
// bind mount. The namespace change is what makes the record incomplete, so its warning is owed
// whenever the unshare succeeded, however far the rest got.
TEST(HostileTarget, AMountNamespaceOfItsOwnMakesTheRecordIncomplete) {
  Scratch d;
  const Observation o = observe_ok(fixture("mount_view"), {d.path()});
  ASSERT_TRUE(o.outcome.exit_code.has_value());
  const int stage = *o.outcome.exit_code;
  const auto codes = warning_codes(o);
  if (stage == 3) {
    EXPECT_EQ(std::ranges::count(codes, "mount_namespace_changed"), 0);
    GTEST_SKIP() << "the kernel refused unshare(CLONE_NEWNS) here (no CAP_SYS_ADMIN): "
                    "only the refusal's record was checked";
  }
  EXPECT_TRUE(stage == 0 || stage == 4 || stage == 5) << "fixture exit " << stage;
  EXPECT_EQ(std::ranges::count(codes, "mount_namespace_changed"), 1)
      << ::testing::PrintToString(codes);
  EXPECT_FALSE(o.complete);
}

TEST(HostileTarget, DeathsAtAnyStopEndTheSessionWithTheRecord) {
  // Each kills threads or processes while they are inside calls or right after a fork; the
  // race is lost or won differently every run, and every run must end with the record.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit_code, signal;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{"fork-loop", "10"}, 0, std::nullopt, {}},
      {{"tgkill"}, std::nullopt, SIGKILL, {"shared_fd_table_ambiguity"}},
      {{"thread-exec", fixture("outcome"), "exit", "4"},
       4,
       std::nullopt,
       {"shared_fd_table_ambiguity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Observation o = observe_ok(fixture("kill_storm"), c.args);
    EXPECT_EQ(o.outcome.exit_code, c.exit_code);
    EXPECT_EQ(o.outcome.signal, c.signal);
    EXPECT_EQ(warning_codes(o), c.warnings);
  }
  const Observation timed =
      observe_ok("timeout", {"-s", "KILL", "0.05", fixture("kill_storm"), "syscalls"});
  EXPECT_EQ(timed.outcome.signal, SIGKILL);  // timeout sends it to its own group too
  EXPECT_TRUE(timed.complete) << ::testing::PrintToString(warning_codes(timed));
}

bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. Any error but ESRCH, such
  // as a lack of permission, means that it does, so the answer is false.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Reparented to an init that does not reap: a zombie is dead too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is the only reliable mark. The state letter follows two places later: in "812
  // (sleeper) Z" the parenthesis is at 12 and the Z at 14. If the entry has just vanished the line
  // is empty and the result is false, so a polling caller learns of the death in its next round.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(HostileTarget, KillingTheObserverKillsTheTracees) {
  Scratch d;
  const std::string pidfile = d.path() + "/pid";
  // The observer needs a process of its own, so that it can be killed without taking the test
  // runner along.
  const pid_t observer = ::fork();
  ASSERT_GE(observer, 0);
  if (observer == 0) {
    auto result = observe_command(CommandSpec(fixture("sleeper")).args_from({pidfile, "60"}));
    // _exit skips destructors and exit handlers; a normal return would let the child's copy of
    // Scratch delete the directory the parent is still using.
    _exit(result ? 0 : 1);
  }
  pid_t tracee = 0;
  // Polls for up to 200 * 25 ms = 5 s. A missing or still empty file leaves tracee at 0, which
  // keeps the loop going.
  for (int i = 0; i < 200 && tracee == 0; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> tracee)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(tracee, 0);
  // Without this check a tracee that had died on its own would pass for one killed along with its
  // observer.
  ASSERT_FALSE(gone(tracee));
  ::kill(observer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(observer, &status, 0), observer);
  // Confirms that the observer ended by the signal and had not already returned by itself.
  EXPECT_TRUE(WIFSIGNALED(status));
  bool dead = false;
  // The tracee's death may come a little after the observer's, so it is polled for; the assignment
  // in the condition keeps the last answer for the check below.
  for (int i = 0; i < 200 && !(dead = gone(tracee)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(dead) << "tracee " << tracee << " survived its observer";
  // On failure the sleeper would otherwise outlive the test.
  if (!dead) ::kill(tracee, SIGKILL);
}

TEST(Linger, ProcessOutlivingTheRootIsNamedKilledAndTheRecordIncomplete) {
  Scratch d;
  const std::string pidfile = d.path() + "/pid";
  keep_own_descriptors_from_targets();
  const auto start = std::chrono::steady_clock::now();
  // observe_ok has no parameter for the linger time, so the observer is called directly, and the
  // descriptors had to be marked by hand above.
  auto observed = observe_command_with_options(
      CommandSpec("/bin/sh").args_from({"-c", fixture("sleeper") + " " + pidfile + " 60 & exit 0"}),
      ObserveOptions{.linger = std::chrono::seconds(1)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(observed) << observed.error().display();
  // The lower bound shows that the process was given its full second. The upper one lies well
  // under the 60 handed to the sleeper, so the session did not simply wait for it to finish.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(30));
  pid_t daemon = 0;
  std::ifstream(pidfile) >> daemon;
  // Needed before gone(): kill with pid 0 addresses the caller's own process group and would
  // report it as alive.
  ASSERT_GT(daemon, 0);
  // Checked once without polling, so the process must already be dead when the observer returns.
  EXPECT_TRUE(gone(daemon));
  // Killing the leftover process must not change the status of the root, which had already exited
  // with 0.
  EXPECT_EQ(observed->outcome.exit_code, 0);
  EXPECT_FALSE(observed->complete);
  ASSERT_EQ(warning_codes(*observed), (std::vector<std::string>{"linger_expired"}));
  EXPECT_EQ(observed->warnings[0].message,
            "processes still running 1 s after the target exited were killed: " +
                std::to_string(daemon) + " (fixture_sleeper)");
}

TEST(Linger, BusyProcessEndsTheSessionAllTheSame) {
  // `yes` stops for the tracer without pause, so the wait rarely blocks.
  keep_own_descriptors_from_targets();
  // A time limit examined only when no event is waiting might not be noticed here, because the
  // next stop is nearly always at hand. Reaching the assertions at all is therefore part of the
  // test.
  auto observed = observe_command_with_options(
      CommandSpec("/bin/sh").args_from({"-c", "yes > /dev/null & exit 0"}),
      ObserveOptions{.linger = std::chrono::seconds(1)});
  ASSERT_TRUE(observed) << observed.error().display();
  ASSERT_EQ(warning_codes(*observed), (std::vector<std::string>{"linger_expired"}));
  // The process id is not known to the test, so the message is matched by a pattern that fixes all
  // but the digits.
  EXPECT_TRUE(std::regex_match(observed->warnings[0].message,
                               std::regex("processes still running 1 s after the target exited "
                                          "were killed: [0-9]+ \\(yes\\)")))
      << observed->warnings[0].message;
}

namespace prefilter {

/// What must be the same with and without the prefilter: the events (as shapes, sorted, since
/// processes interleave differently from run to run, with the thread ids, kernel object
/// numbers and gcc's random temporary names masked), the warning codes, completeness and the
/// outcome.
std::string comparable(const Observation& o, const std::string& dir, bool threads = false) {
  static const std::regex VARYING(
      R"(("child_tid":)\d+|(\[)\d+(\])|(/proc/)\d+|(/tmp/cc)[A-Za-z0-9]{6}(\.))");
  // Threads opening at once are handed descriptor numbers in the order they happen to run.
  static const std::regex THREAD_FDS(R"(("fd":)\d+)");
  std::vector<std::string> lines;
  for (const RawEvent& e : o.events) {
    std::string line = std::regex_replace(shape(e, dir), VARYING, "$1$2$4$5N$3$6");
    lines.push_back(threads ? std::regex_replace(line, THREAD_FDS, "$1N") : line);
  }
  for (const auto& w : o.warnings) lines.push_back("warning " + w.code);
  std::ranges::sort(lines);
  std::string text = "complete " + std::string(o.complete ? "true" : "false") + "\noutcome " +
                     std::to_string(o.outcome.exit_code.value_or(-1)) + " " +
                     std::to_string(o.outcome.signal.value_or(0)) + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct TargetRun {
  std::string program;
  std::vector<std::string> args;  // "$D" becomes the run's scratch directory
  bool certify_threads = false;
};

/// Runs `run` in both modes, each in a fresh scratch directory, and returns both comparables;
/// the prefiltered record's lists end with the prefilter's capability and limitation.
std::pair<std::string, std::string> both_modes(const TargetRun& run) {
  std::string texts[2];
  for (const bool prefilter : {false, true}) {
    Scratch d;
    std::vector<std::string> args;
    for (const std::string& arg : run.args) args.push_back(replace_all(arg, "$D", d.path()));
    ObserveOptions options;
    options.certify_threads = run.certify_threads;
    options.prefilter = prefilter;
    const Observation o = observe_with(run.program, args, options);
    texts[prefilter] = comparable(o, d.path(), run.certify_threads);
    if (prefilter && !o.backend.limitations.empty()) {
      EXPECT_EQ(o.backend.capabilities.back(), PREFILTER_CAPABILITY);
      EXPECT_EQ(o.backend.limitations.back(), PREFILTER_LIMITATION);
    }
  }
  return {texts[0], texts[1]};
}

TEST(Prefilter, EveryFixtureRecordsTheSameWithAndWithoutIt) {
  const std::string write_fds = fixture("write_fds"), outcome = fixture("outcome");
  const TargetRun runs[] = {
      {fixture("outcome"), {"exit", "3"}},
      {fixture("outcome"), {"kill"}},
      {"sh", {"-c", outcome + " exit 0; " + outcome + " exit 0"}},
      {fixture("vfork_spawn"), {outcome}},
      {fixture("thread_io"), {"$D"}},
      {fixture("threads_own_files"), {"$D"}, true},
      {fixture("thread_unshare"), {"$D"}, true},
      {fixture("thread_exec"), {outcome, "exit", "4"}},
      {fixture("many_children"), {"64"}},
      {fixture("background"), {"$D"}},
      {fixture("many_opens"), {"$D", "100"}},
      {fixture("fd_arrivals"), {"$D", write_fds}},
      {fixture("cloexec_exec"), {"$D", write_fds}},
      {fixture("long_paths"), {}},
      {fixture("proc_self"), {}},
      {fixture("raw_structs"), {"$D"}},
      {fixture("connect_targets"), {"$D/sock"}},
      {fixture("open_missing"), {"$D"}},
      {fixture("openat_relative"), {"$D"}},
      {fixture("reads"), {"$D"}},
      {fixture("dup_fds"), {"$D"}},
      {fixture("rename_dir"), {"$D"}},
      {fixture("rename_dots"), {"$D"}},
      {fixture("rename_path"), {"$D/a", "$D/b"}},
      {fixture("transfer"), {"$D"}},
      {fixture("vector_io"), {"$D"}},
      {fixture("non_utf8"), {"$D"}},
      {fixture("signals"), {}},
      {fixture("group_signals"), {"usr1"}},
      // Not stop_storm: its helper's kill() calls are inert, so under the filter they cost no
      // stop and the helper floods the group with SIGSTOP/SIGCONT faster than the forker can
      // make progress (minutes on a loaded machine). The stop orders it provokes go through the
      // same session code in both modes and are covered in the default one.
      {fixture("self_trace"), {}},
      {fixture("bad_pointers"), {}},
      {fixture("own_filter"), {"errno", "$D"}},
  };
  for (const TargetRun& run : runs) {
    SCOPED_TRACE(run.program + " " + ::testing::PrintToString(run.args));
    const auto [plain, prefiltered] = both_modes(run);
    EXPECT_EQ(prefiltered, plain);
  }
}

TEST(Prefilter, HiddenEffectsStillMakeTheRecordIncomplete) {
  const std::pair<const char*, std::vector<std::string>> hostile[] = {
      {"abi_i386", {"$D"}},
      {"untraced_clone", {"$D"}},
      {"failed_exec", {"$D", fixture("outcome"), "exit", "0"}},
      {"io_uring_ring", {"$D"}},
      {"mount_view", {"$D"}},
  };
  static const std::regex OUTCOME("\noutcome [^\n]*");
  for (const auto& [name, args] : hostile) {
    SCOPED_TRACE(name);
    auto [plain, prefiltered] = both_modes({fixture(name), args});
    if (std::string_view(name) == "untraced_clone") {
      // The untraced child inherits the filter with no tracer to answer it: its traced calls
      // fail with ENOSYS, so the fixture's own check of its child fails.
      EXPECT_NE(prefiltered.find("\noutcome 5 0\n"), std::string::npos) << prefiltered;
      plain = std::regex_replace(plain, OUTCOME, "");
      prefiltered = std::regex_replace(prefiltered, OUTCOME, "");
    }
    EXPECT_EQ(prefiltered, plain);
    EXPECT_TRUE(prefiltered.starts_with("complete false\n")) << prefiltered;
  }
}

TEST(Prefilter, ATargetsOwnFilterDeniesCallsTheRecordStillShows) {
  const auto [plain, prefiltered] = both_modes({fixture("own_filter"), {"errno", "$D"}});
  for (const char* denied : {"$D/denied", "$D/child-denied", "$D/allowed"})
    EXPECT_NE(prefiltered.find(std::string(R"("path":")") + denied + "\""), std::string::npos)
        << denied << " in " << prefiltered;
  EXPECT_TRUE(prefiltered.starts_with("complete true\noutcome 0 0\n")) << prefiltered;
}

TEST(Prefilter, ATargetsOwnListenerStillMakesTheRecordIncomplete) {
  const auto [plain, prefiltered] = both_modes({fixture("own_filter"), {"listener", "$D"}});
  EXPECT_EQ(prefiltered, plain);
  EXPECT_TRUE(prefiltered.starts_with("complete false\n")) << prefiltered;
  EXPECT_NE(prefiltered.find("\nwarning seccomp_listener\n"), std::string::npos) << prefiltered;
}

TEST(Prefilter, MakeWithGccRecordsTheSame) {
  const std::string script =
      "set -e; cd $D; printf 'int main(void) { return 0; }\\n' > m.c"
      "; printf '#include <stdio.h>\\nint f(void) { return puts(\"f\"); }\\n' > f.c"
      "; printf 'all: m f.o\\nm: m.c\\n\\tgcc -O1 -o m m.c\\nf.o: f.c\\n\\tgcc -c f.c\\n' > "
      "Makefile"
      "; make -s; ./m";
  const auto [plain, prefiltered] = both_modes({"sh", {"-c", script}});
  EXPECT_EQ(prefiltered, plain);
  EXPECT_TRUE(plain.starts_with("complete true\noutcome 0 0\n")) << plain;
}

}  // namespace prefilter

}  // namespace
}  // namespace vantorquill::observe
