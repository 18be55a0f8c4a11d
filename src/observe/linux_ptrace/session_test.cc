// The trace loop against the scripted kernel of fake_kernel.h: orders that are races on a real
// kernel (a child stopping before its creator's event, a thread dying between its stop and the
// next request) are plain unit tests.
#include "observe/linux_ptrace/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "model/json_writer.h"
#include "model/observation_json.h"
#include "observe/linux_ptrace/fake_kernel.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

constexpr int FORK = 1, VFORK = 2, CLONE = 3, EXEC = 4, EXIT = 6;

// Clone flags as glibc passes them.
constexpr std::uint64_t FORK_FLAGS = 0x1200011;   // CHILD_SETTID | CHILD_CLEARTID | SIGCHLD
constexpr std::uint64_t THREAD_FLAGS = 0x3d0f00;  // VM | FS | FILES | SIGHAND | THREAD | ...
constexpr std::uint64_t NR_CLONE = 56, NR_EXECVE = 59, NR_EXIT_GROUP = 231, NR_OPENAT = 257;
constexpr std::uint64_t NR_WRITE = 1, NR_VFORK = 58, NR_FCNTL = 72, NR_UNSHARE = 272;
constexpr std::uint32_t ARCH_I386 = 0x40000003;

Result<model::Observation, ObserveError> run(FakeKernel& kernel, std::uint64_t budget = 1'000'000,
                                             bool certify_threads = false) {
  return observe(kernel, CommandSpec("prog"), {budget, certify_threads});
}

/// Events as compact JSON, one per element.
std::vector<std::string> events(const model::Observation& o) {
  // Comparing the JSON text checks sequence number, thread, kind and field order in one go.
  std::vector<std::string> out;
  for (const auto& e : o.events) {
    std::string text;
    model::JsonWriter writer(text, model::JsonWriter::Layout::Compact);
    model::write_json(writer, e);
    out.push_back(text);
  }
  return out;
}

/// Warnings as "code@tid: message".
std::vector<std::string> warnings(const model::Observation& o) {
  // A warning that belongs to no thread prints "null" where the id would stand, as the linger
  // warning does.
  std::vector<std::string> out;
  for (const auto& w : o.warnings)
    out.push_back(w.code + "@" + (w.tid ? std::to_string(*w.tid) : "null") + ": " + w.message);
  return out;
}

// A success becomes the text "no error", so an expected failure that does not happen shows up as a
// plain string mismatch.
std::string error_of(const Result<model::Observation, ObserveError>& r) {
  return r ? "no error" : r.error().display();
}

TEST(Session, StartsWithOptionsAndRecordsTheRootExit) {
  FakeKernel kernel;
  kernel.wait(100, exit_status(3));
  auto o = observe(kernel, CommandSpec("prog").args_from({"a", "b"}), {.event_budget = 7});
  ASSERT_TRUE(o) << o.error().display();
  ASSERT_TRUE(kernel.started);
  EXPECT_EQ(kernel.started->argv, (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_EQ(kernel.options, 0x10005fu);
  EXPECT_EQ(kernel.resumed, (std::vector<std::pair<Tid, int>>{{100, 0}}));
  EXPECT_EQ(o->outcome.exit_code, 3);
  EXPECT_EQ(o->outcome.signal, std::nullopt);
  EXPECT_TRUE(o->complete);
  EXPECT_EQ(o->schema_version, 2u);
  EXPECT_EQ(o->backend.name, "linux-ptrace-metadata-v2");
  ASSERT_EQ(o->backend.capabilities.size(), 11u);
  EXPECT_EQ(o->backend.capabilities.front(), "descendant_tracking");
  EXPECT_EQ(o->backend.capabilities.back(), "fail_closed_event_budget");
  ASSERT_EQ(o->backend.limitations.size(), 8u);
  EXPECT_EQ(o->backend.limitations[6],
            "observation event budget is 7; overflow marks evidence incomplete");
}

TEST(Session, RootKilledBySignalAndOtherStatusesOnlyFromTheRoot) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP)).wait(101, exit_status(5)).wait(100, SIGKILL);
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->outcome.exit_code, std::nullopt);
  EXPECT_EQ(o->outcome.signal, 9);
}

TEST(Session, RefusesAStartThatIsNotAStopAndACommandWithNul) {
  FakeKernel kernel;
  kernel.initial_status = exit_status(126);
  EXPECT_EQ(error_of(run(kernel)),
            "observer protocol error: tracee did not enter the expected initial stop");
  FakeKernel nul;
  EXPECT_EQ(error_of(observe(nul, CommandSpec("prog").args_from({std::string("a\0b", 3)}), {})),
            "invalid command: command contains an interior NUL byte");
  EXPECT_FALSE(nul.started);
}

TEST(Session, ForkedChildIsRegisteredAndItsInitialStopSwallowed) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101);
  kernel.wait(101, stop(SIGSTOP)).exit(100, 101);
  kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(events(*o),
            (std::vector<std::string>{R"({"sequence":1,"tid":100,"event_type":"process_spawn",)"
                                      R"("child_tid":101,"mechanism":"fork"})"}));
  EXPECT_EQ(kernel.resumed,
            (std::vector<std::pair<Tid, int>>{{100, 0}, {100, 0}, {100, 0}, {101, 0}, {100, 0}}));
  EXPECT_TRUE(o->complete);
}

TEST(Session, ChildStoppingBeforeItsCreatorsEventWaitsForIt) {
  FakeKernel kernel;
  kernel.entry(100, NR_VFORK).wait(102, stop(SIGSTOP)).event(100, VFORK, 102).exit(100, 102);
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).wait(101, stop(SIGSTOP)).event(100, FORK, 101);
  kernel.exit(100, 101);
  kernel.wait(101, exit_status(0)).wait(102, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  // Neither buffered child is resumed before its creation event; each then before the parent.
  EXPECT_EQ(kernel.resumed, (std::vector<std::pair<Tid, int>>{{100, 0},
                                                              {100, 0},
                                                              {102, 0},
                                                              {100, 0},
                                                              {100, 0},
                                                              {100, 0},
                                                              {101, 0},
                                                              {100, 0},
                                                              {100, 0}}));
  ASSERT_EQ(o->events.size(), 2u);
  EXPECT_EQ(std::get<model::raw::ProcessSpawn>(o->events[0].kind).mechanism,
            model::SpawnMechanism::Vfork);
  EXPECT_EQ(std::get<model::raw::ProcessSpawn>(o->events[1].kind).child_tid, 101);
}

TEST(Session, EarlyFirstStopOfAnySignalIsBufferedAndSwallowed) {
  // SIGSTOP then SIGCONT to the group while it forks: the SIGCONT discards the child's
  // automatic SIGSTOP and is its first stop, reported before the creation event.
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).wait(101, stop(SIGCONT)).event(100, FORK, 101);
  kernel.exit(100, 101).wait(101, stop(SIGUSR1)).wait(101, exit_status(0));
  kernel.wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.resumed, (std::vector<std::pair<Tid, int>>{
                                {100, 0}, {100, 0}, {101, 0}, {100, 0}, {100, 0}, {101, SIGUSR1}}));
  EXPECT_TRUE(o->complete);
}

TEST(Session, SignalDeliveryStops) {
  FakeKernel kernel;
  kernel.wait(100, stop(SIGUSR1)).wait(100, stop(SIGTRAP)).wait(100, stop(SIGSTOP));
  kernel.wait(100, 0xffff);  // "continued": neither resumed nor an error
  kernel.event(100, CLONE, 101).wait(101, stop(SIGUSR2)).wait(101, stop(SIGUSR2));
  kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.resumed, (std::vector<std::pair<Tid, int>>{{100, 0},
                                                              {100, SIGUSR1},
                                                              {100, SIGTRAP},
                                                              {100, SIGSTOP},
                                                              {100, 0},
                                                              {101, 0},
                                                              {101, SIGUSR2}}));
  // The clone event had no paired clone entry.
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "clone_flags_unavailable@100: PTRACE child-creation event requires clone/clone3 "
                "origin flags, but no causally paired clone syscall was retained; fd sharing and "
                "thread-group semantics are incomplete"}));
  EXPECT_FALSE(o->complete);
}

TEST(Session, EventBudgetKeepsTheFirstEventsAndWarnsOnce) {
  FakeKernel kernel;
  for (Tid child = 101; child <= 104; ++child) {
    kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, static_cast<std::uint64_t>(child));
    kernel.exit(100, child).wait(child, stop(SIGSTOP)).wait(child, exit_status(0));
  }
  kernel.wait(100, exit_status(0));
  auto o = run(kernel, 2);
  ASSERT_TRUE(o) << o.error().display();
  ASSERT_EQ(o->events.size(), 2u);
  EXPECT_EQ(o->events[1].sequence, 2u);
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "event_limit_exceeded@100: observer event budget 2 exceeded; evidence is "
                "truncated"}));
}

/// Process 100 with thread 101 (CLONE_THREAD | CLONE_FILES); the thread executes "/bin/true".
FakeKernel non_leader_exec() {
  FakeKernel kernel;
  kernel.place_string(0x1000, "/bin/true");
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP)).entry(101, NR_EXECVE, {0x1000});
  return kernel;
}

TEST(Session, NonLeaderExecTakesOverTheLeadersId) {
  FakeKernel kernel = non_leader_exec();
  kernel.event(100, EXIT, 0).event(100, EXEC, 101).exit(100, 0).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(events(*o),
            (std::vector<std::string>{
                R"({"sequence":1,"tid":100,"event_type":"process_spawn","child_tid":101,)"
                R"("mechanism":"clone"})",
                R"({"sequence":2,"tid":100,"event_type":"process_exec","path":"/bin/true"})"}));
  EXPECT_TRUE(o->warnings.empty());
  EXPECT_EQ(o->outcome.exit_code, 0);
}

TEST(Session, ExecRetiresTheOtherThreadsOfTheGroup) {
  FakeKernel kernel = non_leader_exec();
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 102).exit(100, 102);
  kernel.wait(102, stop(SIGSTOP));
  kernel.event(100, EXEC, 101).event(102, EXIT, 0).wait(102, exit_status(0));
  kernel.wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->events.size(), 3u);

  // A stop reported just before the exec killed the thread is resumed, its signal dropped.
  FakeKernel stray = non_leader_exec();
  stray.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 102).exit(100, 102);
  stray.wait(102, stop(SIGSTOP)).event(100, EXEC, 101).wait(102, stop(SIGUSR1));
  stray.wait(102, exit_status(0)).wait(100, exit_status(0));
  auto s = run(stray);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(stray.resumed.back(), (std::pair<Tid, int>{102, 0}));
  EXPECT_TRUE(s->complete);
}

TEST(Session, ExecProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeKernel&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"former id unknown", [](FakeKernel& k) { k.event(100, EXEC, 555); },
       "observer protocol error: PTRACE_EVENT_EXEC remapped tid 555 -> 100, but former tid was "
       "not tracked"},
      {"displaced leader of another group",
       [](FakeKernel& k) {
         k.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101).wait(101, stop(SIGSTOP));
         k.event(100, EXEC, 101);
       },
       "observer protocol error: PTRACE_EVENT_EXEC identity conflict former_tid=101 new_tid=100 "
       "former_tgid=101 displaced_tgid=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    c.script(kernel);
    EXPECT_EQ(error_of(run(kernel)), c.want);
  }
}

TEST(Session, ExecWithoutAReadablePathWarns) {
  FakeKernel kernel;
  kernel.entry(100, NR_EXECVE, {0}).event(100, EXEC, 100).exit(100, 0);
  kernel.wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->events.empty());
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "exec_path_unreadable@100: observer protocol error: null string pointer",
                "exec_without_path@100: PTRACE_EVENT_EXEC was observed without a readable "
                "pending exec pathname"}));
}

TEST(Session, FailedExecLeavesNoPathForAnExecNotDecoded) {
  FakeKernel kernel;
  kernel.place_string(0x1000, "/usr/bin/x-not-there");
  kernel.entry(100, NR_EXECVE, {0x1000}).exit(100, -ENOENT);
  // The next exec goes through int $0x80, which is not decoded.
  kernel.entry(100, 11, {0x1000}, ARCH_I386).event(100, EXEC, 100).exit(100, 0, ARCH_I386);
  kernel.wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->events.empty());
  ASSERT_EQ(o->warnings.size(), 2u);
  EXPECT_EQ(o->warnings[0].code, "syscall_abi_unsupported");
  EXPECT_EQ(o->warnings[1].code, "exec_without_path");
}

TEST(Session, UntracedChildrenWarn) {
  FakeKernel kernel;
  // CLONE_UNTRACED | SIGCHLD: the kernel reports no creation event.
  kernel.entry(100, NR_CLONE, {0x800011}).exit(100, 101);
  // A child whose creation event never came, whatever the reason.
  kernel.entry(100, 57).exit(100, 102);
  // A creation event in between: the child is followed.
  kernel.entry(100, 58).event(100, VFORK, 103).wait(103, stop(SIGSTOP)).exit(100, 103);
  kernel.wait(103, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "untraced_clone@100: clone with CLONE_UNTRACED creates a child the observer "
                "cannot follow; its effects are not recorded",
                "untraced_child@100: process creation returned child 102, but no creation event "
                "reported it; its effects are not recorded"}));
  EXPECT_EQ(events(*o),
            (std::vector<std::string>{R"({"sequence":1,"tid":100,"event_type":"process_spawn",)"
                                      R"("child_tid":103,"mechanism":"vfork"})"}));
}

/// Opens "/w/f" as descriptor 3 of `tid` with `flags`, then marks it with F_SETFD `setfd`.
void open_fd3(FakeKernel& kernel, Tid tid, std::uint64_t flags) {
  kernel.place_string(0x2000, "/w/f");
  kernel.link("/proc/" + std::to_string(tid) + "/fd/3", "/w/f");
  kernel.entry(tid, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x2000, flags}).exit(tid, 3);
}

TEST(Session, CloseOnExecEntriesLeaveTheExecutingProcessOnly) {
  for (const bool cloexec : {false, true}) {
    SCOPED_TRACE(cloexec ? "close-on-exec" : "kept");
    FakeKernel kernel;
    kernel.place_string(0x1000, "/bin/true");
    open_fd3(kernel, 100, 0);
    kernel.entry(100, NR_FCNTL, {3, 2, cloexec ? 1u : 0u}).exit(100, 0);
    kernel.entry(100, NR_EXECVE, {0x1000}).event(100, EXEC, 100).exit(100, 0);
    kernel.entry(100, NR_WRITE, {3}).exit(100, 1).wait(100, exit_status(0));
    auto o = run(kernel);
    ASSERT_TRUE(o) << o.error().display();
    const auto got = events(*o);
    ASSERT_EQ(got.size(), cloexec ? 2u : 3u);
    EXPECT_EQ(got[1], R"({"sequence":2,"tid":100,"event_type":"process_exec","path":"/bin/true"})");
    if (!cloexec) {
      EXPECT_EQ(got[2], R"({"sequence":3,"tid":100,"event_type":"file_descriptor_access",)"
                        R"("operation":"write","fd":3,"path":"/w/f"})");
    }
  }
}

TEST(Session, CloneFilesSharesTheTableAndForkCopiesIt) {
  for (const std::uint64_t flags : {THREAD_FLAGS, FORK_FLAGS}) {
    SCOPED_TRACE(flags);
    FakeKernel kernel;
    kernel.entry(100, NR_CLONE, {flags}).event(100, flags == FORK_FLAGS ? FORK : CLONE, 101);
    kernel.exit(100, 101).wait(101, stop(SIGSTOP));
    open_fd3(kernel, 101, 0);
    kernel.entry(100, NR_WRITE, {3}).exit(100, 1);
    kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
    auto o = run(kernel);
    ASSERT_TRUE(o) << o.error().display();
    // A shared table lets the parent's write see the thread's open; a copy does not.
    EXPECT_EQ(o->events.size(), flags == FORK_FLAGS ? 2u : 3u);
  }
}

TEST(Session, CertifyThreadsRaisesARaceForOverlappingCallsOnASharedTable) {
  // The thread is blocked in read(3) while the leader closes 3 and opens another file as 3.
  const auto script = [](FakeKernel& kernel) {
    kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
    kernel.wait(101, stop(SIGSTOP));
    open_fd3(kernel, 100, 0);
    kernel.entry(101, 0, {3});
    kernel.entry(100, 3, {3}).exit(100, 0);
    open_fd3(kernel, 100, 0);
    kernel.exit(101, 1);
    kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
  };
  FakeKernel certifying;
  script(certifying);
  auto o = run(certifying, 1'000'000, true);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "shared_fd_table_race@100: close by tid 100 and read by tid 101 were in flight at "
                "once on a shared descriptor table and both name descriptor 3; the order the "
                "kernel ran them in is unknown",
                "shared_fd_table_race@100: openat by tid 100 and read by tid 101 were in flight "
                "at once on a shared descriptor table and both name descriptor 3; the order the "
                "kernel ran them in is unknown"}));
  EXPECT_FALSE(o->complete);

  FakeKernel plain;
  script(plain);
  auto p = run(plain);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->warnings.empty());
  EXPECT_EQ(events(*p), events(*o));
}

TEST(Session, CertifyThreadsKeepsTheDescriptorAnOvertakenCloseReleased) {
  // The thread's close(3) is in flight while the leader's open is handed 3 and returns first.
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP));
  kernel.place_string(0x3000, "/w/old");
  kernel.link("/proc/100/fd/3", "/w/old");
  kernel.entry(100, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x3000, 0}).exit(100, 3);
  kernel.entry(101, 3, {3});
  open_fd3(kernel, 100, 0);
  kernel.exit(101, 0).entry(100, NR_WRITE, {3}).exit(100, 1);
  kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel, 1'000'000, true);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->warnings.empty()) << ::testing::PrintToString(warnings(*o));
  ASSERT_EQ(o->events.size(), 4u);
  EXPECT_EQ(events(*o).back(), R"({"sequence":4,"tid":100,"event_type":"file_descriptor_access",)"
                               R"("operation":"write","fd":3,"path":"/w/f"})");
}

TEST(Session, CertifyThreadsSeesPrivateTablesAfterUnshareAndExec) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP));
  open_fd3(kernel, 100, 0);
  kernel.entry(101, NR_UNSHARE, {0x400}).exit(101, 0);
  // In flight together, but the thread's close is on its private copy.
  kernel.entry(100, NR_WRITE, {3}).entry(101, 3, {3}).exit(101, 0).exit(100, 1);
  // The leader is blocked in read(3) when the thread execs: the exec retires it, and the
  // program goes on under the leader's id with nothing of the old calls in flight.
  kernel.place_string(0x1000, "/bin/true");
  kernel.entry(100, 0, {3}).entry(101, NR_EXECVE, {0x1000});
  kernel.event(100, EXIT, 0).event(100, EXEC, 101).exit(100, 0);
  kernel.entry(100, 3, {3}).exit(100, 0).wait(100, exit_status(0));
  auto o = run(kernel, 1'000'000, true);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->warnings.empty()) << ::testing::PrintToString(warnings(*o));
  EXPECT_TRUE(o->complete);
}

TEST(Session, UnshareFilesGivesTheCallerAPrivateCopy) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP));
  open_fd3(kernel, 100, 0);
  kernel.entry(101, NR_UNSHARE, {0x400}).exit(101, 0);
  // Closed by the thread in its copy only, and replaced there by another file.
  kernel.entry(101, 3, {3}).exit(101, 0);
  kernel.link("/proc/101/fd/3", "/w/other");
  kernel.place_string(0x3000, "/w/other");
  kernel.entry(101, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x3000, 0}).exit(101, 3);
  kernel.entry(100, NR_WRITE, {3}).exit(100, 1).entry(101, NR_WRITE, {3}).exit(101, 1);
  kernel.wait(101, exit_status(0)).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  const auto got = events(*o);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], R"({"sequence":4,"tid":100,"event_type":"file_descriptor_access",)"
                    R"("operation":"write","fd":3,"path":"/w/f"})");
  EXPECT_EQ(got[4], R"({"sequence":5,"tid":101,"event_type":"file_descriptor_access",)"
                    R"("operation":"write","fd":3,"path":"/w/other"})");
  EXPECT_TRUE(o->complete);
}

TEST(Session, CallsOfAnotherAbiAreNotDecodedAndWarnOncePerThread) {
  FakeKernel kernel;
  open_fd3(kernel, 100, 0);
  // i386 read(3) is x86_64 close(3) by number; i386 open(5) is x86_64 fstat.
  kernel.entry(100, 3, {3}, ARCH_I386).exit(100, 1, ARCH_I386);
  kernel.place_string(0x3000, "/w/hidden");
  kernel.entry(100, 5, {0x3000}, ARCH_I386).exit(100, 4, ARCH_I386);
  kernel.entry(100, 0x40000000 | NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x3000});
  kernel.exit(100, 4);
  kernel.entry(100, NR_WRITE, {3}).exit(100, 1).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  const auto got = events(*o);
  ASSERT_EQ(got.size(), 2u);  // the x86_64 open and write only; descriptor 3 stays known
  EXPECT_EQ(got[1], R"({"sequence":2,"tid":100,"event_type":"file_descriptor_access",)"
                    R"("operation":"write","fd":3,"path":"/w/f"})");
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{
                "syscall_abi_unsupported@100: system call through an ABI other than x86_64 "
                "(audit arch 0x40000003) was not decoded; its effects are not recorded"}));
  EXPECT_FALSE(o->complete);

  FakeKernel x32;
  x32.entry(100, 0x40000000 | NR_WRITE, {1}).exit(100, 1).wait(100, exit_status(0));
  auto o32 = run(x32);
  ASSERT_TRUE(o32) << o32.error().display();
  EXPECT_EQ(warnings(*o32),
            (std::vector<std::string>{
                "syscall_abi_unsupported@100: system call through an ABI other than x86_64 "
                "(audit arch 0xc000003e, x32 number) was not decoded; its effects are not "
                "recorded"}));
}

TEST(Session, WaitsForDescendantsThatOutliveTheRoot) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101).exit(100, 101);
  kernel.wait(100, exit_status(4)).wait(101, stop(SIGSTOP)).entry(101, NR_WRITE, {1});
  kernel.exit(101, 1).wait(101, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.waits_left(), 0u);
  EXPECT_EQ(o->outcome.exit_code, 4);
}

TEST(Session, EchildAfterExitAnnouncementsTakesTheRootsAnnouncedStatus) {
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP)).event(101, EXIT, exit_status(1)).event(100, EXIT, SIGTERM);
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->outcome.exit_code, std::nullopt);
  EXPECT_EQ(o->outcome.signal, SIGTERM);
}

// A thread can die at any stop: a SIGKILL, a group exit or a sibling's exec ends it between
// the stop the wait reported and the next request, which fails with ESRCH. The session waits
// for its end and goes on; the record stays complete.
TEST(SessionDeath, EsrchAtAnyRequestWaitsForTheEnd) {
  struct Case {
    const char* name;
    std::function<void(FakeKernel&)> script;
  };
  const Case cases[] = {
      {"system-call information, outside any group exit",
       [](FakeKernel& k) {
         k.entry(100, NR_WRITE, {1}).vanish(100).wait(100, stop(SIGTRAP | 0x80));
       }},
      {"system-call information, group exit while a thread sits at an exit stop",
       [](FakeKernel& k) {
         k.entry(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101).exit(100, 101);
         k.wait(101, stop(SIGSTOP)).entry(101, 0, {3}).entry(100, NR_EXIT_GROUP, {0});
         k.info_error(101, ESRCH).wait(101, exit_status(0)).event(100, EXIT, 0);
       }},
      {"event message at an exit event",
       [](FakeKernel& k) { k.vanish(100).wait(100, event_stop(EXIT)); }},
      {"resume after a signal stop", [](FakeKernel& k) { k.vanish(100).wait(100, stop(SIGUSR1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    c.script(kernel);
    kernel.wait(100, SIGKILL);
    auto o = run(kernel);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(kernel.waits_left(), 0u);
    EXPECT_EQ(o->outcome.signal, SIGKILL);
    EXPECT_TRUE(o->complete) << ::testing::PrintToString(warnings(*o));
  }
}

TEST(SessionDeath, APendingCallKeepsItsAttemptAndLosesWhatOnlyItsExitWouldGive) {
  // The open was recorded at its entry; its descriptor never enters the mirror, so the
  // sibling's later write through that number is not attributed to the file.
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS | 0x400}).event(100, FORK, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP));
  kernel.place_string(0x2000, "/w/f");
  kernel.link("/proc/101/fd/3", "/w/f");
  kernel.entry(101, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x2000, 0});
  kernel.vanish(101).wait(101, stop(SIGTRAP | 0x80)).wait(101, SIGKILL);
  kernel.entry(100, NR_WRITE, {3}).exit(100, 1).wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  const auto got = events(*o);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"sequence":2,"tid":101,"event_type":"file_path_access",)"
                    R"("operation":"open","path":"/w/f","flags":0})");
  EXPECT_TRUE(o->complete);
}

TEST(SessionDeath, OrphanWhoseCreatorDiedIsAdoptedAndFollowed) {
  // The root forks 101 and is killed before its creation event: 101 waits for the event while
  // the root is inside its fork, then is adopted under the root, with a copy of its table.
  enum class Death { InsideTheFork, AtTheEvent, AfterTheEventWasReported };
  const auto script = [](FakeKernel& k, Death death) {
    k.place_string(0x2000, "/w/f");
    k.link("/proc/100/fd/3", "/w/f");
    k.entry(100, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x2000, 0}).exit(100, 3);
    k.entry(100, NR_CLONE, {FORK_FLAGS}).wait(101, stop(SIGSTOP));
    if (death == Death::AtTheEvent) k.vanish(100).wait(100, event_stop(FORK));
    // Asked for the event's message, the root already sits in its exit stop and gives that
    // stop's message, its exit status, instead of the child's id.
    if (death == Death::AfterTheEventWasReported)
      k.leaves_for(100, EXIT).event(100, FORK, SIGKILL).event(100, EXIT, SIGKILL);
    k.wait(100, SIGKILL);
    k.file("/proc/101/status", "Name:\tsh\nTgid:\t101\nPPid:\t1\n");
    k.entry(101, NR_WRITE, {3}).exit(101, 1).wait(101, exit_status(0));
  };
  for (const Death death :
       {Death::InsideTheFork, Death::AtTheEvent, Death::AfterTheEventWasReported}) {
    SCOPED_TRACE(static_cast<int>(death));
    FakeKernel kernel;
    script(kernel, death);
    auto o = run(kernel);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(events(*o),
              (std::vector<std::string>{
                  R"({"sequence":1,"tid":100,"event_type":"file_path_access",)"
                  R"("operation":"open","path":"/w/f","flags":0})",
                  R"({"sequence":2,"tid":100,"event_type":"process_spawn","child_tid":101,)"
                  R"("mechanism":"fork"})",
                  R"({"sequence":3,"tid":101,"event_type":"file_descriptor_access",)"
                  R"("operation":"write","fd":3,"path":"/w/f"})"}));
    // Not resumed until nothing can report its creation any more.
    EXPECT_EQ(
        std::ranges::find(kernel.resumed, std::pair<Tid, int>{101, 0}) - kernel.resumed.begin(), 4);
    EXPECT_TRUE(o->complete);
    EXPECT_EQ(kernel.waits_left(), 0u);
  }
}

TEST(SessionDeath, ThreadsOfAKilledGroupEndWhereverTheyAre) {
  // The root is killed inside a clone: the new thread ends before any stop of it was reported,
  // and another, registered by no one, stops only at its exit.
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {THREAD_FLAGS}).info_error(100, ESRCH);
  kernel.event(102, EXIT, SIGKILL).wait(102, SIGKILL).wait(101, SIGKILL).wait(100, SIGKILL);
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->events.empty());
  EXPECT_TRUE(o->complete);
  EXPECT_EQ(kernel.waits_left(), 0u);
  EXPECT_EQ(kernel.resumed, (std::vector<std::pair<Tid, int>>{{100, 0}, {100, 0}, {102, 0}}));

  // Without a creator that died inside its call, an unknown thread's end stays an error.
  FakeKernel unknown;
  unknown.entry(100, NR_CLONE, {THREAD_FLAGS}).wait(101, SIGKILL);
  EXPECT_EQ(error_of(run(unknown)),
            "observer protocol error: M9_UNTRACKED_TERMINAL_WAIT tid=101 status=0x9");
}

TEST(SessionDeath, NonLeaderExecWhileTheLeaderDies) {
  // The leader's request fails as the exec kills it; it stops once more at its exit; then the
  // thread's exec event comes under the leader's id, and the exec is the process's.
  FakeKernel kernel = non_leader_exec();
  kernel.info_error(100, ESRCH).event(100, EXIT, 0).event(100, EXEC, 101).exit(100, 0);
  kernel.wait(100, exit_status(0));
  auto o = run(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(events(*o).back(),
            R"({"sequence":2,"tid":100,"event_type":"process_exec","path":"/bin/true"})");
  EXPECT_TRUE(o->warnings.empty()) << ::testing::PrintToString(warnings(*o));
  EXPECT_EQ(o->outcome.exit_code, 0);

  // Killed at its exec event, the program was still executed; the former id is the thread
  // with the exec in flight, and the leader's end takes the vanished thread with it.
  for (const bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "left the exec stop for its exit" : "gone");
    FakeKernel killed = non_leader_exec();
    if (reported)
      killed.leaves_for(100, EXIT).event(100, EXEC, SIGKILL).event(100, EXIT, SIGKILL);
    else
      killed.vanish(100).wait(100, event_stop(EXEC));
    killed.wait(100, SIGKILL);
    auto k = run(killed);
    ASSERT_TRUE(k) << k.error().display();
    EXPECT_EQ(events(*k).back(),
              R"({"sequence":2,"tid":100,"event_type":"process_exec","path":"/bin/true"})");
    EXPECT_TRUE(k->complete);
    EXPECT_EQ(k->outcome.signal, SIGKILL);
    EXPECT_EQ(killed.waits_left(), 0u);
  }
}

TEST(SessionDeath, LingerNamesOnlyWhatIsStillRunningAndKillsLateOrphans) {
  // When the linger time ends, 101 is dying and 102 was adopted and still runs; 102 is killed
  // inside a fork, and its child 103, adopted after the kill went out, is killed too.
  FakeKernel kernel;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101).exit(100, 101);
  kernel.wait(101, stop(SIGSTOP)).entry(101, NR_CLONE, {FORK_FLAGS}).wait(102, stop(SIGSTOP));
  kernel.vanish(101).wait(101, stop(SIGTRAP | 0x80)).wait(100, exit_status(0));
  kernel.entry(102, NR_CLONE, {FORK_FLAGS}).wait_error(ETIMEDOUT).wait(101, SIGKILL);
  kernel.wait(103, stop(SIGSTOP)).wait(102, SIGKILL).wait(103, SIGKILL);
  auto o = observe(kernel, CommandSpec("prog"), {.linger = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.killed, (std::vector<Tid>{101, 102, 103}));
  EXPECT_EQ(warnings(*o),
            (std::vector<std::string>{"linger_expired@null: processes still running 2 s after the "
                                      "target exited were killed: 102 (?)"}));
  EXPECT_EQ(kernel.waits_left(), 0u);
}

TEST(Session, WaitProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeKernel&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"terminal status of an unknown thread", [](FakeKernel& k) { k.wait(555, exit_status(0)); },
       "observer protocol error: M9_UNTRACKED_TERMINAL_WAIT tid=555 status=0x0"},
      {"event stop of an unknown thread", [](FakeKernel& k) { k.wait(555, event_stop(FORK)); },
       "observer protocol error: M9_UNEXPECTED_STOP_BEFORE_REGISTRATION tid=555 signal=5 "
       "event=1 status=0x1057f"},
      {"second SIGSTOP before registration",
       [](FakeKernel& k) {
         k.entry(100, NR_VFORK).wait(555, stop(SIGSTOP)).wait(555, stop(SIGSTOP));
       },
       "observer protocol error: M9_DUPLICATE_PREREGISTRATION_STOP tid=555"},
      {"other stop of a pre-registered thread",
       [](FakeKernel& k) {
         k.entry(100, NR_VFORK).wait(555, stop(SIGSTOP)).wait(555, stop(SIGUSR1));
       },
       "observer protocol error: M9_UNEXPECTED_STOP_BEFORE_REGISTRATION tid=555 signal=10 "
       "event=0 status=0xa7f"},
      {"pre-registered stops left at ECHILD",
       [](FakeKernel& k) {
         k.entry(100, NR_VFORK).wait(300, stop(SIGSTOP)).wait(200, stop(SIGSTOP));
       },
       "observer protocol error: M9_PREREGISTRATION_STOPS_AT_ECHILD pending_tids=[200, 300]"},
      {"threads without exit evidence at ECHILD",
       [](FakeKernel& k) {
         k.fail_resume[1] = ESRCH;
         k.wait(100, stop(SIGUSR1));
       },
       "observer protocol error: M9_STALE_TRACEES_WITHOUT_EXIT_EVIDENCE_AT_ECHILD "
       "tracked=[(100, 100, false, true, false, false)]"},
      {"nonterminal exit announcement at ECHILD", [](FakeKernel& k) { k.event(100, EXIT, 0x137f); },
       "observer protocol error: M9_EXIT_EVENT_STATUS_NONTERMINAL_AT_ECHILD tid=100 "
       "status=0x137f"},
      {"syscall information failure", [](FakeKernel& k) { k.info_error(100, EIO); },
       "observer OS error: Input/output error (os error 5)"},
      {"resume failure other than ESRCH",
       [](FakeKernel& k) {
         k.fail_resume[1] = EPERM;
         k.wait(100, stop(SIGUSR1));
       },
       "observer OS error: Operation not permitted (os error 1)"},
      {"interrupted wait", [](FakeKernel& k) { k.end = ObserveError::os(EINTR); },
       "observer OS error: Interrupted system call (os error 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    c.script(kernel);
    EXPECT_EQ(error_of(run(kernel)), c.want);
  }
}

TEST(Session, LingerEndsTheSessionWithTheProcessesStillRunningNamedAndKilled) {
  FakeKernel kernel;
  // The root forks 101, which starts thread 102; 103 has stopped before its creator's event.
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101);
  kernel.wait(101, stop(SIGSTOP)).exit(100, 101);
  kernel.entry(101, NR_CLONE, {THREAD_FLAGS}).event(101, CLONE, 102);
  kernel.wait(102, stop(SIGSTOP)).exit(101, 102);
  kernel.wait(103, stop(SIGSTOP));
  kernel.wait(100, exit_status(0)).wait_error(ETIMEDOUT);
  kernel.wait(103, SIGKILL).wait(102, SIGKILL).wait(101, SIGKILL);
  kernel.file("/proc/101/comm", "db-server\n");
  auto o = observe(kernel, CommandSpec("prog"), {.linger = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.deadlines, (std::vector<std::optional<std::chrono::milliseconds>>{
                                  std::chrono::milliseconds(1500), std::nullopt}));
  EXPECT_EQ(kernel.killed, (std::vector<Tid>{101, 103}));
  EXPECT_EQ(warnings(*o), (std::vector<std::string>{
                              "linger_expired@null: processes still running 1.5 s after the "
                              "target exited were killed: 101 (db-server), 103 (?)"}));
  EXPECT_FALSE(o->complete);
  EXPECT_EQ(o->outcome.exit_code, 0);
  EXPECT_EQ(kernel.waits_left(), 0u);

  // Without the option nothing is armed, and a tree that ends in time raises nothing.
  for (const std::optional<std::chrono::milliseconds> linger :
       {std::optional<std::chrono::milliseconds>(), std::optional(std::chrono::milliseconds(0))}) {
    FakeKernel quiet;
    quiet.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101);
    quiet.wait(101, stop(SIGSTOP)).exit(100, 101);
    quiet.wait(100, exit_status(0)).wait(101, exit_status(0));
    auto ended = observe(quiet, CommandSpec("prog"), {.linger = linger});
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_TRUE(ended->complete);
    EXPECT_EQ(quiet.deadlines.size(), linger ? 1u : 0u);
    EXPECT_TRUE(quiet.killed.empty());
  }
}

TEST(Session, RelayedSignalYieldsNoRecordOnlyOnceTheTreeHasExited) {
  FakeKernel kernel;
  kernel.relayed = SIGINT;
  kernel.entry(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101);
  kernel.wait(101, stop(SIGSTOP)).exit(100, 101);
  // The target's cleanup still runs under the observer: the signal is delivered, not dropped.
  kernel.wait(100, stop(SIGINT)).wait(101, stop(SIGINT));
  kernel.wait(100, exit_status(0)).wait(101, exit_status(0));
  EXPECT_EQ(error_of(run(kernel)), "observation interrupted by SIGINT");
  EXPECT_EQ(kernel.waits_left(), 0u);
  EXPECT_EQ(
      std::count(kernel.resumed.begin(), kernel.resumed.end(), std::pair<Tid, int>{101, SIGINT}),
      1);
  EXPECT_EQ(ObserveError::interrupted(SIGTERM).signal(), SIGTERM);
  EXPECT_EQ(ObserveError::interrupted(SIGTERM).os_error(), 0);
  EXPECT_EQ(ObserveError::interrupted(SIGHUP).display(), "observation interrupted by SIGHUP");
}

namespace prefiltered {

constexpr std::uint64_t NR_SECCOMP = 317, NR_GETPID = 39, NR_READ = 0, NR_FCHDIR = 81;

Result<model::Observation, ObserveError> run_prefiltered(FakeKernel& kernel,
                                                         bool certify_threads = false) {
  ObserveOptions options;
  options.prefilter = true;
  options.certify_threads = certify_threads;
  return observe(kernel, CommandSpec("prog"), options);
}

TEST(SessionPrefilter, AskForTheExitStopOnlyWhereTheDecoderWaitsForTheResult) {
  FakeKernel kernel;
  kernel.place_string(0x1000, "/prog");
  kernel.place_string(0x3000, "/w/f");
  kernel.link("/proc/100/fd/3", "/w/f");
  kernel.seccomp(100, NR_EXECVE, {0x1000}).event(100, EXEC, 100);
  kernel.seccomp(100, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x3000, 0}).exit(100, 3);
  kernel.seccomp(100, NR_CLONE, {FORK_FLAGS}).event(100, FORK, 101);
  kernel.wait(101, stop(SIGSTOP)).wait(101, exit_status(0));
  kernel.seccomp(100, NR_EXIT_GROUP).wait(100, exit_status(0));
  auto o = run_prefiltered(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_NE(kernel.prefilter_size, 0u);
  EXPECT_EQ(kernel.options, 0x1000dfu);
  // The first resume runs the child into its filter; the open waits for its exit, the clone
  // for its creation event; the exec of a single thread, the forked child, the exit and
  // exit_group do not.
  EXPECT_EQ(kernel.resume_kinds, "CCCSCSCCC");
  EXPECT_EQ(events(*o).size(), 3u);
  EXPECT_TRUE(o->complete) << ::testing::PrintToString(warnings(*o));
}

TEST(SessionPrefilter, CertifyThreadsAlsoWaitsForTheExitOfACallWithADescriptorRole) {
  for (const bool certify_threads : {false, true}) {
    SCOPED_TRACE(certify_threads);
    FakeKernel kernel;
    // A read of a descriptor the mirror does not hold needs no exit but for the analysis.
    kernel.seccomp(100, NR_READ, {0});
    if (certify_threads) kernel.exit(100, 0);
    kernel.seccomp(100, NR_FCHDIR, {3});
    if (certify_threads) kernel.exit(100, 0);
    kernel.seccomp(100, NR_EXIT_GROUP).wait(100, exit_status(0));
    ASSERT_TRUE(run_prefiltered(kernel, certify_threads));
    EXPECT_EQ(kernel.resume_kinds, certify_threads ? "CSCSCC" : "CCCC");
  }
}

TEST(SessionPrefilter, DescriptorCallsSkipTheExitWhereTheMirrorCannotChange) {
  constexpr std::uint64_t NR_CLOSE = 3;
  for (const bool link_gone : {false, true}) {
    SCOPED_TRACE(link_gone ? "closed already (EBADF)" : "open");
    FakeKernel kernel;
    kernel.place_string(0x3000, "/w/f");
    kernel.link("/proc/100/fd/3", "/w/f");
    kernel.seccomp(100, NR_OPENAT, {static_cast<std::uint64_t>(-100), 0x3000, 0}).exit(100, 3);
    kernel.seccomp(100, NR_READ, {3}).exit(100, 1);  // mirrored: the result decides
    kernel.seccomp(100, NR_READ, {4});               // not mirrored: nothing to record
    kernel.seccomp(100, NR_CLOSE, {4});
    // A mirrored close is decided by the kernel's table now: only EBADF keeps the entry.
    if (link_gone) kernel.drop_link("/proc/100/fd/3");
    kernel.seccomp(100, NR_CLOSE, {3});
    kernel.seccomp(100, NR_WRITE, {3});
    if (link_gone) kernel.exit(100, 1);
    kernel.seccomp(100, NR_EXIT_GROUP).wait(100, exit_status(0));
    auto o = run_prefiltered(kernel);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(kernel.resume_kinds, link_gone ? "CSCSCCCCSCC" : "CSCSCCCCCC");
    EXPECT_EQ(events(*o).size(), link_gone ? 3u : 2u);
    EXPECT_TRUE(o->complete) << ::testing::PrintToString(warnings(*o));
  }
}

TEST(SessionPrefilter, SharersOfATableOrAProcessStillStopAtTheExit) {
  FakeKernel kernel;
  kernel.place_string(0x1000, "/prog");
  kernel.seccomp(100, NR_CLONE, {THREAD_FLAGS}).event(100, CLONE, 101);
  kernel.wait(101, stop(SIGSTOP));
  // Another thread may change the shared table, or exec the process, between entry and exit.
  kernel.seccomp(100, NR_READ, {4}).exit(100, 1);
  kernel.seccomp(101, 3, {4}).exit(101, 0);
  kernel.seccomp(101, NR_EXECVE, {0x1000}).exit(101, -ENOENT);
  kernel.seccomp(101, NR_EXIT_GROUP).wait(101, exit_status(0)).wait(100, exit_status(0));
  auto o = run_prefiltered(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.resume_kinds, "CSCCSCSCSCC");
}

TEST(SessionPrefilter, AFailedExecWithoutItsExitLeavesNoPathForTheNextExec) {
  FakeKernel kernel;
  kernel.place_string(0x1000, "/usr/bin/x-not-there");
  kernel.seccomp(100, NR_EXECVE, {0x1000});
  // The next exec goes through int $0x80, which is not decoded.
  kernel.seccomp(100, 11, {0x1000}, ARCH_I386).event(100, EXEC, 100).exit(100, 0, ARCH_I386);
  kernel.wait(100, exit_status(0));
  auto o = run_prefiltered(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_TRUE(o->events.empty());
  ASSERT_EQ(o->warnings.size(), 2u);
  EXPECT_EQ(o->warnings[0].code, "syscall_abi_unsupported");
  EXPECT_EQ(o->warnings[1].code, "exec_without_path");
}

TEST(SessionPrefilter, AFilterOfTheTargetsOwnMakesEveryThreadStopAtEveryCall) {
  FakeKernel kernel;
  kernel.place_string(0x3000, "/w/f");
  kernel.link("/proc/100/fd/3", "/w/f");
  const FakeKernel::Args6 open_args{static_cast<std::uint64_t>(-100), 0x3000, 0};
  kernel.seccomp(100, NR_SECCOMP, {1, 0, 0x2000}).exit(100, 0);
  // From now on an entry stop comes first; the seccomp stop that follows it is the same call,
  // and a call the target's filter denies makes none.
  kernel.entry(100, NR_OPENAT, open_args).seccomp(100, NR_OPENAT, open_args).exit(100, 3);
  kernel.entry(100, NR_OPENAT, open_args).exit(100, -1);
  kernel.entry(100, NR_GETPID).exit(100, 100).wait(100, exit_status(0));
  auto o = run_prefiltered(kernel);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(kernel.resume_kinds, "CSSSSSSSSS");
  EXPECT_EQ(events(*o).size(), 2u);
  EXPECT_TRUE(o->warnings.empty()) << ::testing::PrintToString(warnings(*o));
}

TEST(SessionPrefilter, AFilterTheChildCouldNotInstallEndsTheSession) {
  FakeKernel kernel;
  kernel.prefilter_failure = EINVAL;
  kernel.wait(100, exit_status(126));
  EXPECT_EQ(error_of(run_prefiltered(kernel)),
            "observer protocol error: the seccomp prefilter could not be installed in the "
            "target: Invalid argument (os error 22)");
}

}  // namespace prefiltered

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
