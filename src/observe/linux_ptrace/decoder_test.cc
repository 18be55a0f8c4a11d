/*
 * Drives the decoder's entry and exit handlers with hand-built system calls and checks the events,
 * warnings and mirrored descriptor tables that result, with a fake tracee supplying memory and
 * /proc links. Each test builds a fixture that owns the tracee, the thread map, the tables and the
 * collector, and the fixture's call helper runs the entry handler and then the exit handler on one
 * thread's state. Memory and links must be in place before the stop that reads them. The helpers
 * that return events and warnings also clear them, so each check covers what happened since the
 * previous one, while the tables and the event numbering carry on through a test.
 */
#include "observe/linux_ptrace/decoder.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <map>
#include <string>
#include <vector>

#include "model/json_writer.h"
#include "model/observation_json.h"
#include "observe/linux_ptrace/fake_kernel.h"
#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

// The tests spell this number out in their /proc/7/... link names and in the expected JSON, so
// changing it means changing those strings too.
constexpr Tid TID = 7;
// AT_FDCWD, sign-extended to the 64 bits of an argument register. The decoder has to recognise it
// in this form before it resolves a relative path against the working directory.
constexpr std::uint64_t FDCWD = static_cast<std::uint64_t>(-100);
// A null pointer argument. It is expected to give its own message ("null string pointer" or "null
// memory pointer"), distinct from the input/output error of an address that is merely unmapped.
constexpr std::uint64_t NO_ADDRESS = 0;

// Builds the state of a thread with no call pending. Table and group are independent: two threads
// given the same table share descriptors, two given the same tgid belong to one process, and tests
// combine these to check who is affected by a change.
TraceeState thread(TableId table, Tid tgid) {
  TraceeState state;
  state.fd_table = table;
  state.tgid = tgid;
  return state;
}

// One traced thread 7 (its own group, table 1) in the working directory /w.
struct Decoder {
  FakeKernel tracee;
  TraceeMap tracees;
  FdTables tables;
  // Every handler call of a test writes into this one collector, so its event numbers and its
  // once-per-number warnings span the whole life of the fixture. A test that needs a warning
  // afresh needs a new fixture.
  Collector collector{model::BackendMetadata{}, 1000};
  // The first path is the home directory that the alias warnings speak of, the second the
  // workspace. The alias tests rest on both: /home/u/.ssh is a store because of the first, and
  // /w/sock is a name inside the workspace because of the second.
  RunPaths paths{"/home/u", "/w"};
  // Starts above zero so that no placed block can be mistaken for a null pointer.
  std::uint64_t next_address = 0x10000;

  Decoder() {
    // Without this entry the handlers would be given a null state, and no call could stay pending
    // from its entry to its exit.
    tracees[TID] = thread(1, TID);
    // Relative paths are resolved through this link: "missing" becomes /w/missing in the expected
    // events.
    tracee.link("/proc/7/cwd", "/w");
  }

  /// Places `bytes` in fresh memory and returns their address.
  std::uint64_t memory(const std::string& bytes) {
    const std::uint64_t at = next_address;
    tracee.place(at, bytes);
    // The step leaves unmapped space behind a shorter block, so a read that runs past its end
    // fails instead of finding the next block: the first lies at 0x10000, the second at 0x12000. A
    // block must not be longer than 0x2000 bytes, or it would run into its successor.
    next_address += 0x2000;
    return at;
  }
  /// Places `text` with its NUL, padded to whole words.
  std::uint64_t text(const std::string& value) { return memory(value + std::string(8, '\0')); }

  // Does the caller's lookup that the handlers expect, giving nullptr for an untracked thread. It
  // is repeated at each stop, so the exit sees the state as the entry left it.
  TraceeState* state_of(Tid tid) {
    const auto found = tracees.find(tid);
    return found == tracees.end() ? nullptr : &found->second;
  }
  // Runs the entry half alone, for tests that inspect or alter the pending call before the exit,
  // or that let the exit go missing.
  void enter(std::uint64_t nr, SyscallArgs args, Tid tid = TID) {
    handle_syscall_entry(tracee, tid, state_of(tid), nr, args, tracees, collector, paths);
  }
  // `ret` is the raw kernel result: a negative value is a negated error number, such as -2 for
  // ENOENT, and not -1 with errno set.
  void exit(std::int64_t ret, Tid tid = TID) {
    handle_syscall_exit(tracee, tid, state_of(tid), ret, tracees, tables, collector);
  }
  // Both halves must name the same thread, because the pending call that joins them is kept in
  // that thread's state.
  void call(std::uint64_t nr, SyscallArgs args, std::int64_t ret, Tid tid = TID) {
    enter(nr, args, tid);
    exit(ret, tid);
  }
  /// Opens `fd` through openat so the mirror knows it as `path`.
  void open_fd(std::int32_t fd, const std::string& path, bool cloexec = false) {
    // The link has to exist before the call, since the exit handler asks the kernel's view of the
    // new descriptor for its path; without it the open would end in an opened_fd_path_unreadable
    // warning and no entry. The link stays afterwards, whatever later calls do to the descriptor.
    tracee.link("/proc/7/fd/" + std::to_string(fd), path);
    // 0x80000 is O_CLOEXEC, which table() shows as a star. The open also records an attempt, so a
    // test that opens two files finds its own first event at sequence 3.
    call(SYS_openat, {FDCWD, text(path), cloexec ? 0x80000u : 0u, 0, 0, 0}, fd);
  }

  /// Every event as compact JSON, then cleared.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const model::RawEvent& event : collector.observation().events) {
      std::string json;
      model::JsonWriter writer(json, model::JsonWriter::Layout::Compact);
      model::write_json(writer, event);
      out.push_back(json);
    }
    // Only the list is emptied. The numbering goes on, which lets the expected sequence numbers
    // also show that a call in between recorded nothing.
    collector.observation().events.clear();
    return out;
  }
  /// Every warning as "code: message", then cleared.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const model::ObserverWarning& w : collector.observation().warnings) {
      // Each warning must carry the id of thread 7. Tests that drive thread 42 or 11 therefore do
      // not collect their warnings through this helper.
      EXPECT_EQ(w.tid, std::optional<std::int32_t>(TID));
      out.push_back(w.code + ": " + w.message);
    }
    collector.observation().warnings.clear();
    return out;
  }
  /// The thread's table as "fd=path" (with * for close-on-exec), sorted by descriptor.
  std::string table(Tid tid = TID) {
    // Goes through the thread's current table id, so the result follows the thread when a call
    // such as close_range moves it to a private table. The thread must be tracked, since at()
    // throws otherwise.
    const FdTable* t = tables.table(tracees.at(tid).fd_table);
    // Keeps a table that does not exist apart from one that is empty, which gives "".
    if (t == nullptr) return "missing";
    // Copied into an ordered map so that the expected strings do not depend on the iteration order
    // of the table itself.
    std::map<std::int32_t, FdEntry> sorted(t->begin(), t->end());
    std::string out;
    for (const auto& [fd, entry] : sorted) {
      if (!out.empty()) out += ' ';
      out += std::to_string(fd) + '=' + entry.path + (entry.cloexec ? "*" : "");
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

// The memory of what was already reported goes by call number: the second 500 is silent, while
// 100000 gets a warning of its own. The large number also checks that the lookup copes with a
// value far beyond the known calls.
TEST(DecodeEntry, UnknownNumbersAreNamedOncePerNumber) {
  Decoder d;
  d.call(500, {}, 0);
  d.call(500, {}, 0);
  d.call(100000, {}, 0);
  d.call(SYS_getpid, {}, 7);  // inert: nothing at all
  EXPECT_EQ(d.warnings(),
            (Strings{"syscall_unmodelled: system call 500 is not known to this "
                     "observer (a newer kernel's call); what it did is not recorded",
                     "syscall_unmodelled: system call 100000 is not known to this "
                     "observer (a newer kernel's call); what it did is not recorded"}));
  // Checked after warnings() has emptied the list, so the incomplete mark does not depend on the
  // warnings still being there.
  EXPECT_FALSE(d.collector.observation().complete);
}

// Repetition is suppressed by call number and not by warning code: ptrace and process_vm_writev
// both raise process_control_by_target and are both expected, whereas a second ptrace with another
// target adds nothing.
TEST(DecodeEntry, FailClosedCallsWarnOncePerNumber) {
  Decoder d;
  d.call(SYS_ptrace, {16, 99, 0, 0, 0, 0}, 0);  // PTRACE_ATTACH of a process outside the tree
  d.call(SYS_ptrace, {16, 98, 0, 0, 0, 0}, 0);
  d.call(SYS_process_vm_writev, {99, 0, 1, 0, 1, 0}, -1);  // failed attempts count too
  d.call(SYS_io_setup, {8, d.memory(std::string(8, '\0'))}, 0);
  d.call(SYS_bpf, {5, 0, 0}, 3);
  EXPECT_EQ(d.warnings(),
            (Strings{"process_control_by_target: ptrace lets the target control another process "
                     "or read and write its memory; effects made through it are not recorded",
                     "process_control_by_target: process_vm_writev lets the target control "
                     "another process or read and write its memory; effects made through it are "
                     "not recorded",
                     "legacy_aio_unsupported: io_setup submits asynchronous I/O (legacy AIO); its "
                     "reads and writes are not observed",
                     "kernel_code_or_tracing: bpf loads code into the kernel, reaches hardware "
                     "directly or watches files and processes outside the traced tree; what it "
                     "makes happen is not recorded"}));
}

// These calls are common in harmless forms, so their arguments decide. Each row gives the
// arguments and the warning code expected for them, or none.
TEST(DecodeEntry, SocketsSeccompAndPerfWarnOnlyInTheirDangerousForms) {
  struct Case {
    const char* name;
    std::uint64_t nr;
    SyscallArgs args;
    std::string want;  // the warning code, or "" for none
  };
  // For socket, family 17 is AF_PACKET, 2 AF_INET, 10 AF_INET6 and 16 AF_NETLINK; type 3 is
  // SOCK_RAW. The type may carry flags, so 3 | 0x80000 (SOCK_CLOEXEC) must still count as raw,
  // while raw netlink is exempt by its family. For seccomp, the listener flag 8 matters only with
  // operation 1, which installs a filter. For perf_event_open the second argument is the process:
  // 0 is the caller, 7 is tracked, -1 means every process and 4242 is not tracked.
  const Case cases[] = {
      {"packet socket", SYS_socket, {17, 3, 0x300}, "raw_network_socket"},
      {"SOCK_PACKET", SYS_socket, {2, 10, 0x300}, "raw_network_socket"},
      {"raw IPv4 with flags", SYS_socket, {2, 3 | 0x80000, 255}, "raw_network_socket"},
      {"raw IPv6", SYS_socket, {10, 3, 58}, "raw_network_socket"},
      {"TCP", SYS_socket, {2, 1, 0}, ""},
      {"ping datagram", SYS_socket, {2, 2, 1}, ""},
      {"raw netlink", SYS_socket, {16, 3, 0}, ""},
      {"listener flag", SYS_seccomp, {1, 8, 0}, "seccomp_listener"},
      {"filter without listener", SYS_seccomp, {1, 0, 0}, ""},
      {"strict mode", SYS_seccomp, {0, 8, 0}, ""},
      {"perf of itself", SYS_perf_event_open, {0, 0, -1ULL, -1ULL, 0}, ""},
      {"perf of a traced thread", SYS_perf_event_open, {0, 7, -1ULL, -1ULL, 0}, ""},
      {"perf of every process",
       SYS_perf_event_open,
       {0, -1ULL, 0, -1ULL, 0},
       "kernel_code_or_tracing"},
      {"perf of another process",
       SYS_perf_event_open,
       {0, 4242, -1ULL, -1ULL, 0},
       "kernel_code_or_tracing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row, because a warning given once per call number would otherwise be
    // swallowed in the later rows of the same call.
    Decoder d;
    d.call(c.nr, c.args, 3);
    const Strings warnings = d.warnings();
    // Compares only the code, the text before the first colon. With no warning the left side is
    // the empty string, which is what the harmless rows expect.
    EXPECT_EQ(warnings.empty() ? "" : warnings[0].substr(0, warnings[0].find(':')), c.want);
    EXPECT_LE(warnings.size(), 1u);
  }
}

// A link or rename can give a sensitive file a second name under which later accesses would look
// ordinary. The warning is expected for either end of the call, and it is judged on the path after
// links are resolved, not on the text that was passed.
TEST(DecodeAlias, EndsInHomeStoresAndStartUpFilesWarnAsTheKernelResolvesThem) {
  struct Case {
    const char* name;
    std::uint64_t nr;
    std::vector<std::string> texts;  // the string arguments, in order
    std::string want;                // the warning's text after the code, or "" for none
  };
  const std::string tail =
      " of the home directory; accesses through the other name are not "
      "recorded as accesses of it";
  // The expected text first names both ends as given, made absolute but not cleaned, and then the
  // resolved path that is sensitive. For the relative symlink, the target
  // ../home/u/.aws/credentials is read from the link's directory /w, giving
  // /w/../home/u/.aws/credentials, which resolves to /home/u/.aws/credentials. The rows without a
  // warning mark the limits: a store named directly by a rename is already in the rename event,
  // .sshkeys only shares a prefix with .ssh, and a hard link to /w/hl names the symlink itself and
  // not the home directory.
  const Case cases[] = {
      {"hard link of a key into the workspace",
       SYS_link,
       {"/home/u/.ssh/id_rsa", "k"},
       "link of /home/u/.ssh/id_rsa to /w/k: /home/u/.ssh/id_rsa is a credential store" + tail},
      {"hard link planted as a second key file",
       SYS_link,
       {"/w/key.pub", "/home/u/.ssh/authorized_keys2"},
       "link of /w/key.pub to /home/u/.ssh/authorized_keys2: /home/u/.ssh/authorized_keys2 is "
       "a credential store" +
           tail},
      {"symlink planted as a start-up file",
       SYS_symlink,
       {"/w/evil.sh", "/home/u/.bash_profile"},
       "symlink of /w/evil.sh to /home/u/.bash_profile: /home/u/.bash_profile is a shell "
       "start-up file" +
           tail},
      {"relative symlink target read from the link's directory",
       SYS_symlink,
       {"../home/u/.aws/credentials", "/w/c"},
       "symlink of /w/../home/u/.aws/credentials to /w/c: /home/u/.aws/credentials is a "
       "credential "
       "store" +
           tail},
      {"rename through a workspace link to HOME",
       SYS_rename,
       {"/w/hl/.ssh", "/w/s"},
       "rename of /w/hl/.ssh to /w/s: /home/u/.ssh is a credential store" + tail},
      {"rename of a directory holding a store, through a link",
       SYS_rename,
       {"/w/hl/.config", "/w/c"},
       "rename of /w/hl/.config to /w/c: /home/u/.config is a directory holding a credential "
       "store" +
           tail},
      {"rename that names the store itself is recorded as it is",
       SYS_rename,
       {"/home/u/.ssh/id_rsa", "/w/k"},
       ""},
      {"symlink inside the workspace", SYS_symlink, {"../lib/libx.so.1", "/w/build/libx.so"}, ""},
      {"hard link from a store in HOME that holds no credentials",
       SYS_link,
       {"/home/u/.local/share/pnpm/store/a", "/w/node_modules/a"},
       ""},
      {"a name merely like a store", SYS_link, {"/home/u/.sshkeys", "/w/k"}, ""},
      {"the link's last piece is not followed", SYS_link, {"/w/hl", "/w/hl2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    // Makes /w/hl another name of the home directory, so /w/hl/.ssh reaches the store although its
    // text lies in the workspace.
    d.tracee.link("/w/hl", "/home/u");
    SyscallArgs args{};
    // The calls used here take their strings as the first arguments, so filling from index 0 suits
    // all of them; the remaining arguments stay zero.
    for (std::size_t i = 0; i < c.texts.size(); ++i) args[i] = d.text(c.texts[i]);
    d.call(c.nr, args, 0);
    const Strings warnings = d.warnings();
    EXPECT_EQ(warnings, c.want.empty() ? Strings{} : Strings{"sensitive_file_alias: " + c.want});
  }
}

// Flag 0x400 is AT_SYMLINK_FOLLOW. Without it the new name refers to the symlink /w/key and not to
// the key behind it, so only the following form creates an alias of the store and warns.
TEST(DecodeAlias, LinkatFollowsItsSourceOnlyWithSymlinkFollow) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    Decoder d;
    d.tracee.link("/w/key", "/home/u/.ssh/id_rsa");
    d.call(SYS_linkat, {FDCWD, d.text("key"), FDCWD, d.text("copy"), follow ? 0x400u : 0u}, 0);
    EXPECT_EQ(d.warnings().size(), follow ? 1u : 0u);
  }
}

TEST(DecodeAlias, UnixConnectThroughAWorkspaceLinkToASocketOutside) {
  // Builds an AF_UNIX address: the family 1 in little-endian order, the path and terminating
  // zeros. The explicit length 2 is needed because the family contains a zero byte, at which a
  // plain string literal would end.
  auto unix_address = [](const std::string& path) {
    return std::string("\x01\x00", 2) + path + std::string(8, '\0');
  };
  struct Case {
    const char* name;
    std::string path;
    bool warns;
  };
  // A warning needs both a name inside the workspace and a socket outside it. run/docker.sock is
  // read from /w, then /w/run leads to /var/run and that to /run, so it ends at /run/docker.sock.
  // /var/run/docker.sock ends there too but starts outside. /w/alias.sock passes through a link
  // whose relative target is /w/own.sock, still inside.
  const Case cases[] = {
      {"workspace link to a daemon's socket", "/w/sock", true},
      {"relative, through a linked directory", "run/docker.sock", true},
      {"a system link outside the workspace", "/var/run/docker.sock", false},
      {"a socket of the workspace", "/w/own.sock", false},
      {"a link that stays in the workspace", "/w/alias.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    d.tracee.link("/w/sock", "/run/docker.sock");
    d.tracee.link("/w/run", "/var/run");
    d.tracee.link("/var/run", "/run");
    d.tracee.link("/w/alias.sock", "own.sock");
    const std::string address = unix_address(c.path);
    d.call(SYS_connect, {3, d.text(address), address.size()}, 0);
    EXPECT_EQ(d.events().size(), 1u);  // the connect is recorded as before
    const Strings warnings = d.warnings();
    // An assertion and not an expectation, because the next check indexes the first warning.
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      // The prefix holds the path as the caller passed it, so for the relative row the message
      // says run/docker.sock and not its absolute form.
      EXPECT_TRUE(warnings[0].starts_with("socket_path_alias: connect to " + c.path));
    }
  }
}

// Separates the two sources of a path: the event carries the name the call asked for, resolved
// against its directory, and the mirror carries what the kernel's link shows for the descriptor
// that came back.
TEST(DecodeOpen, AttemptsAreRecordedAtEntryAndMirroredOnSuccess) {
  Decoder d;
  // A missing file: one attempt, no descriptor.
  d.call(SYS_open, {d.text("missing"), 0, 0, 0, 0, 0}, -2);
  EXPECT_EQ(d.events(), Strings{R"({"sequence":1,"tid":7,"event_type":"file_path_access",)"
                                R"("operation":"open","path":"/w/missing","flags":0})"});
  EXPECT_EQ(d.table(), "");

  // openat relative to the working directory; the mirror takes the kernel's path.
  d.tracee.link("/proc/7/fd/3", "/w/target");
  // 0x80042 is O_CLOEXEC, O_CREAT and O_RDWR together, 524354 in the event. O_CREAT does not turn
  // the operation into "create" here; that word is expected for creat alone.
  d.call(SYS_openat, {FDCWD, d.text("rel"), 0x80042, 0, 0, 0}, 3);
  EXPECT_EQ(d.events(), Strings{R"({"sequence":2,"tid":7,"event_type":"file_path_access",)"
                                R"("operation":"open","path":"/w/rel","flags":524354})"});
  EXPECT_EQ(d.table(), "3=/w/target*");

  // creat is a create with fixed flags; openat relative to a directory descriptor.
  d.tracee.link("/proc/7/fd/5", "/d");
  d.tracee.link("/proc/7/fd/4", "/w/new");
  // creat passes no flags, so the event is expected to hold those it implies: O_WRONLY, O_CREAT
  // and O_TRUNC, 0x241 or 577. The mode 0644 does not appear.
  d.call(SYS_creat, {d.text("new"), 0644, 0, 0, 0, 0}, 4);
  // Descriptor 5 was never opened through the decoder, so the directory /d must come from its
  // /proc link and not from the mirror. The call fails with EACCES and still leaves its attempt.
  d.call(SYS_openat, {5, d.text("sub/f"), 0x241, 0, 0, 0}, -13);
  EXPECT_EQ(d.events(), (Strings{R"({"sequence":3,"tid":7,"event_type":"file_path_access",)"
                                 R"("operation":"create","path":"/w/new","flags":577})",
                                 R"({"sequence":4,"tid":7,"event_type":"file_path_access",)"
                                 R"("operation":"open","path":"/d/sub/f","flags":577})"}));
  // The second successful open added its entry beside the first, and the refused one added
  // nothing.
  EXPECT_EQ(d.table(), "3=/w/target* 4=/w/new");
  EXPECT_EQ(d.warnings(), Strings{});
}

// The first two paths fail at the entry, so those calls are dropped there. No link exists for
// descriptor 3, so had either stayed pending, its return value 3 would have added a warning of its
// own at the exit. The third path is readable and fails only when the new descriptor is looked up.
TEST(DecodeOpen, UnreadablePathsAndKernelPaths) {
  Decoder d;
  d.call(SYS_open, {NO_ADDRESS, 0, 0, 0, 0, 0}, 3);
  d.call(SYS_openat, {FDCWD, d.memory("abc"), 0, 0, 0, 0}, 3);  // no NUL before unmapped
  d.call(SYS_openat, {FDCWD, d.text("gone"), 0, 0, 0, 0}, 6);   // no /proc/7/fd/6
  EXPECT_EQ(d.warnings(),
            (Strings{"file_path_unreadable: observer protocol error: null string pointer",
                     "file_path_unreadable: observer OS error: Input/output error (os error 5)",
                     "opened_fd_path_unreadable: successful open returned fd 6, but its kernel "
                     "fd path was unreadable: observer OS error: No such file or directory (os "
                     "error 2)"}));
  EXPECT_EQ(d.events().size(), 1u);  // only the attempt on "gone"
  EXPECT_EQ(d.table(), "");          // nothing was left pending for the unreadable paths
}

TEST(DecodeOpen, Openat2ReadsFlagsAndResolveFromOpenHow) {
  // Lays out open_how as the kernel defines it: flags, mode and resolve, 8 bytes each at offsets
  // 0, 8 and 16.
  auto how = [](std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
    std::string bytes(24, '\0');
    std::memcpy(bytes.data(), &flags, 8);
    std::memcpy(bytes.data() + 8, &mode, 8);
    std::memcpy(bytes.data() + 16, &resolve, 8);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string how;
    std::uint64_t size;
    std::string want;  // the event, or the warning
    std::string table;
  };
  // The size argument rules what is read. With 4096 only 24 bytes are placed, so the row passes
  // only if no more than those are read. With 16 the resolve field is outside the struct and
  // counts as 0. A size of 4 cannot hold the flags and is refused by its length, while 24 with
  // only 20 bytes in memory fails on the last word.
  const Case cases[] = {
      {"full open_how with resolve", how(0x80000, 0, 0x8), 24,
       R"({"sequence":1,"tid":7,"event_type":"file_open_at2","path":"/w/p","flags":524288,)"
       R"("resolve":8})",
       "3=/w/p*"},
      {"larger struct reads 24 bytes", how(2, 0, 0x4), 4096,
       R"({"sequence":1,"tid":7,"event_type":"file_open_at2","path":"/w/p","flags":2,)"
       R"("resolve":4})",
       "3=/w/p"},
      {"16 bytes: no resolve", how(1, 0, 0x8).substr(0, 16), 16,
       R"({"sequence":1,"tid":7,"event_type":"file_open_at2","path":"/w/p","flags":1,)"
       R"("resolve":0})",
       "3=/w/p"},
      {"size 4", how(1, 0, 0), 4,
       "openat2_how_unreadable: observer protocol error: open_how is shorter than the flags "
       "field",
       ""},
      {"unreadable open_how", how(1, 0, 0).substr(0, 20), 24,
       "openat2_how_unreadable: observer OS error: Input/output error (os error 5)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    d.tracee.link("/proc/7/fd/3", "/w/p");
    // The call returns 3 in the failing rows too, and the link for 3 exists. Their empty table
    // shows that an unreadable open_how leaves nothing pending for the exit to complete.
    d.call(SYS_openat2, {FDCWD, d.text("p"), d.memory(c.how), c.size, 0, 0}, 3);
    const Strings events = d.events();
    // A row expects one line, either the event or, where none was recorded, the warning.
    EXPECT_EQ(events.empty() ? d.warnings() : events, Strings{c.want});
    EXPECT_EQ(d.table(), c.table);
  }
}

// The same four results are tried for each call of the read and write families, and one event is
// expected from them. Only a positive count on a descriptor the mirror knows has a path to report
// and bytes that moved.
TEST(DecodeFdIo, PositiveTransfersOnKnownDescriptorsOnly) {
  struct Case {
    long nr;
    const char* operation;
  };
  const Case calls[] = {{SYS_read, "read"},      {SYS_pread64, "read"}, {SYS_readv, "read"},
                        {SYS_preadv, "read"},    {SYS_preadv2, "read"}, {SYS_write, "write"},
                        {SYS_pwrite64, "write"}, {SYS_writev, "write"}, {SYS_pwritev, "write"},
                        {SYS_pwritev2, "write"}};
  for (const Case& c : calls) {
    SCOPED_TRACE(c.nr);
    Decoder d;
    // Takes sequence 1. The expected event has number 2, so the three calls before the successful
    // one used up no number.
    d.open_fd(3, "/w/data");
    d.events();
    d.call(c.nr, {3, 0, 10, 0, 0, 0}, 0);   // end of file
    d.call(c.nr, {3, 0, 10, 0, 0, 0}, -9);  // failure
    d.call(c.nr, {1, 0, 10, 0, 0, 0}, 10);  // inherited stream: unknown
    d.call(c.nr, {3, 0, 10, 0, 0, 0}, 10);
    EXPECT_EQ(d.events(), Strings{std::string(R"({"sequence":2,"tid":7,)") +
                                  R"("event_type":"file_descriptor_access","operation":")" +
                                  c.operation + R"(","fd":3,"path":"/w/data"})"});
  }
}

// The calls order their descriptors differently: sendfile takes the output first, while
// copy_file_range, splice and tee take the input first. The events must name the right side in
// each case and put the read before the write.
TEST(DecodeFdIo, TransfersReadTheInputThenWriteTheOutput) {
  Decoder d;
  d.open_fd(3, "/w/in");
  d.open_fd(4, "/w/out");
  d.events();
  // Output 4 and input 3, so the read event on 3 comes first although 4 is the first argument.
  d.call(SYS_sendfile, {4, 3, 0, 100, 0, 0}, 100);
  d.call(SYS_copy_file_range, {3, 0, 4, 0, 100, 0}, 0);
  d.call(SYS_copy_file_range, {3, 0, 4, 0, 100, 0}, 5);
  d.call(SYS_sendfile, {9, 3, 0, 100, 0, 0}, 7);  // unknown output: only the read
  d.call(SYS_splice, {3, 0, 9, 0, 100, 0}, 7);    // into a pipe
  d.call(SYS_splice, {9, 0, 4, 0, 100, 0}, 7);    // out of a pipe
  d.call(SYS_tee, {3, 4, 100, 0}, 7);             // both pipes in practice; known here
  d.call(SYS_splice, {3, 0, 4, 0, 100, 0}, 0);
  // Numbers 3 to 6 are the sendfile and the copy of 5 bytes, two each. Then come single events for
  // the sides that are known: 7 and 8 read from 3, and 9 writes to 4. The tee gives 10 and 11. The
  // two calls that returned 0 left no gap.
  EXPECT_EQ(d.events(), (Strings{R"({"sequence":3,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"read","fd":3,"path":"/w/in"})",
                                 R"({"sequence":4,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"write","fd":4,"path":"/w/out"})",
                                 R"({"sequence":5,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"read","fd":3,"path":"/w/in"})",
                                 R"({"sequence":6,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"write","fd":4,"path":"/w/out"})",
                                 R"({"sequence":7,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"read","fd":3,"path":"/w/in"})",
                                 R"({"sequence":8,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"read","fd":3,"path":"/w/in"})",
                                 R"({"sequence":9,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"write","fd":4,"path":"/w/out"})",
                                 R"({"sequence":10,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"read","fd":3,"path":"/w/in"})",
                                 R"({"sequence":11,"tid":7,"event_type":"file_descriptor_access",)"
                                 R"("operation":"write","fd":4,"path":"/w/out"})"}));
}

/// A message header whose control data is `control` (placed at its own address).
std::string message_header(Decoder& d, std::uint64_t name, std::uint32_t name_length,
                           const std::string& control) {
  // The size and offsets are those of struct msghdr on 64-bit Linux: address pointer at 0, its
  // length at 8, buffer list at 16, buffer count at 24, control pointer at 32 and control length
  // at 40. What is not filled in stays zero.
  std::string header(56, '\0');
  std::memcpy(header.data(), &name, 8);
  std::memcpy(header.data() + 8, &name_length, 4);
  // Empty control data becomes a null pointer with length 0, the way a caller that wants none
  // would pass it, and no memory is placed for it.
  const std::uint64_t control_at = control.empty() ? 0 : d.memory(control);
  const std::uint64_t control_length = control.size();
  std::memcpy(header.data() + 32, &control_at, 8);
  std::memcpy(header.data() + 40, &control_length, 8);
  return header;
}

/// One control message of `level` and `type` carrying `fds`, padded to 8 bytes.
std::string control_message(std::int32_t level, std::int32_t type, std::vector<std::int32_t> fds) {
  // The length field counts the 16-byte header and 4 bytes per descriptor but not the padding:
  // three descriptors give 28.
  const std::uint64_t length = 16 + 4 * fds.size();
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &length, 8);
  std::memcpy(bytes.data() + 8, &level, 4);
  std::memcpy(bytes.data() + 12, &type, 4);
  for (std::int32_t fd : fds) bytes.append(reinterpret_cast<const char*>(&fd), 4);
  // Rounds up to a multiple of 8, where the kernel's layout puts the next control message: 28
  // bytes become 32. Without it a second message appended to this one would be read from the wrong
  // offset.
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  return bytes;
}

// Covers the ways a descriptor can arrive other than by an open: passed over a socket, taken from
// another process, or opened by handle. In each case the number alone says nothing of the file, so
// the path comes from the /proc link.
TEST(DecodeDescriptors, ArrivedDescriptorsEnterTheMirrorAsTheKernelShowsThem) {
  Decoder d;
  d.open_fd(9, "/w/stale");  // a stale entry the socket's number replaces
  d.tracee.link("/proc/7/fd/5", "/w/passed");
  d.tracee.link("/proc/7/fd/6", "/w/also");
  d.tracee.link("/proc/7/fd/9", "socket:[77]");
  // Credentials first (not descriptors), then the rights.
  const std::string control = control_message(1, 2, {1, 2, 3}) + control_message(1, 1, {5, 6, 9});
  // 0x40000000 is MSG_CMSG_CLOEXEC, hence the stars. Descriptor 9 now links to a socket, which has
  // no file path to mirror, so its old entry has to go. The numbers 1, 2 and 3 sit in a
  // credentials message and must not be taken for descriptors.
  d.call(SYS_recvmsg, {4, d.memory(message_header(d, 0, 0, control)), 0x40000000}, 1);
  EXPECT_EQ(d.table(), "5=/w/passed* 6=/w/also*");
  // The same control data with a failed return and without the close-on-exec flag. If it were
  // processed, the stars would disappear.
  d.call(SYS_recvmsg, {4, d.memory(message_header(d, 0, 0, control)), 0}, -11);  // failed
  EXPECT_EQ(d.table(), "5=/w/passed* 6=/w/also*");

  // recvmmsg: as many headers as it returns, 64 bytes apart.
  Decoder many;
  many.tracee.link("/proc/7/fd/5", "/w/first");
  many.tracee.link("/proc/7/fd/6", "/w/second");
  std::string headers =
      message_header(many, 0, 0, control_message(1, 1, {5})) + std::string(8, '\0') +
      message_header(many, 0, 0, control_message(1, 1, {6})) + std::string(8, '\0');
  // The return value is the number of messages and not of bytes, so it tells how many headers to
  // walk. Each is 64 bytes: the 56-byte header, a 4-byte length and 4 bytes of padding.
  many.call(SYS_recvmmsg, {4, many.memory(headers), 2, 0, 0}, 2);
  EXPECT_EQ(many.table(), "5=/w/first 6=/w/second");
  EXPECT_EQ(many.warnings(), Strings{});

  // pidfd_getfd: always close-on-exec; open_by_handle_at: recorded under the kernel's path.
  Decoder fetched;
  fetched.tracee.link("/proc/7/fd/4", "/w/theirs");
  fetched.tracee.link("/proc/7/fd/5", "/w/handled");
  // No flag asks for it, but descriptors from pidfd_getfd are close-on-exec by definition, so the
  // entry must be starred.
  fetched.call(SYS_pidfd_getfd, {3, 1, 0}, 4);
  fetched.call(SYS_open_by_handle_at, {3, fetched.memory("handle"), 1}, 5);
  fetched.call(SYS_open_by_handle_at, {3, fetched.memory("handle"), 1}, 6);  // no link
  fetched.call(SYS_open_by_handle_at, {3, fetched.memory("handle"), 1}, -116);
  EXPECT_EQ(fetched.table(), "4=/w/theirs* 5=/w/handled");
  // A handle gives no path at the entry, so nothing can be recorded until the call has succeeded
  // and the link can be read. That leaves one event out of three calls, with the third argument,
  // 1, as its flags.
  EXPECT_EQ(fetched.events(), Strings{R"({"sequence":1,"tid":7,"event_type":"file_path_access",)"
                                      R"("operation":"open","path":"/w/handled","flags":1})"});
  EXPECT_EQ(fetched.warnings(),
            Strings{"opened_fd_path_unreadable: successful open_by_handle_at returned fd 6, but "
                    "its kernel fd path was unreadable: observer OS error: No such file or "
                    "directory (os error 2)"});

  // FIOCLEX and FIONCLEX, as fcntl(F_SETFD); other requests change nothing.
  fetched.call(SYS_ioctl, {5, 0x5451}, 0);
  // 0x5450 is FIONCLEX and takes the star off 4, while 0x5451 in the call before put one on 5. The
  // same request on 5 then fails with EBADF and must leave that star alone.
  fetched.call(SYS_ioctl, {4, 0x5450}, 0);
  fetched.call(SYS_ioctl, {5, 0x5450}, -9);
  fetched.call(SYS_ioctl, {5, 0x5401, 0}, 0);  // TCGETS
  EXPECT_EQ(fetched.table(), "4=/w/theirs 5=/w/handled*");
}

// Goes through the stages at which passed descriptors can be lost: the header, the size of the
// control data, and the link of a descriptor that did arrive.
TEST(DecodeDescriptors, UnreadableControlDataWarns) {
  Decoder d;
  d.tracee.link("/proc/7/fd/5", "/w/passed");
  d.call(SYS_recvmsg, {4, NO_ADDRESS, 0}, 1);
  // The 8192 bytes are all readable, so what stops the call is the limit of 4096 on control data
  // and not a failed read.
  d.call(SYS_recvmsg, {4, d.memory(message_header(d, 0, 0, std::string(8192, 'x'))), 0}, 1);
  std::string header = message_header(d, 0, 0, control_message(1, 1, {5}));
  d.call(SYS_recvmsg, {4, d.memory(header), 0}, 1);
  // The third call used the same header with the link present and succeeded without a warning.
  // Taking the link away makes the lookup the one difference in the fourth.
  d.tracee.forget_link("/proc/7/fd/5");
  d.call(SYS_recvmsg, {4, d.memory(header), 0}, 1);
  EXPECT_EQ(
      d.warnings(),
      (Strings{"received_fds_unreadable: descriptors passed with the message may be unknown: "
               "observer protocol error: null memory pointer",
               "received_fds_unreadable: descriptors passed with the message may be unknown: "
               "observer protocol error: control data longer than 4096 bytes",
               "received_fd_path_unreadable: descriptor 5 arrived, but its kernel fd path was "
               "unreadable: observer OS error: No such file or directory (os error 2)"}));
  EXPECT_EQ(d.table(), "5=/w/passed");
}

// Each row applies one call to a table holding 3=/a and 4=/b, the second close-on-exec, and
// compares the whole table. That catches a change to the wrong entry as well as a missing one.
TEST(DecodeDescriptors, DupCloseAndFlags) {
  struct Case {
    const char* name;
    long nr;
    SyscallArgs args;
    std::int64_t ret;
    std::string want;  // table after the call; before: 3=/a, 4=/b*
  };
  // The fcntl command numbers of Linux. The flags in the rows are those of the kernel too: 0x80000
  // is O_CLOEXEC for dup3, and 4 marks entries as close-on-exec instead of closing them for
  // close_range.
  constexpr std::uint64_t DUPFD = 0, SETFD = 2, GETFL = 3, DUPFD_CLOEXEC = 1030;
  // A copy does not inherit the close-on-exec mark, so dup2 of 3 over 4 gives 4=/a without a star,
  // but dup2 of 4 onto itself does nothing and keeps it. For F_DUPFD the third argument is only a
  // lower bound, so the new number is the return value. Copying an unknown descriptor removes the
  // target's entry, since its old path no longer holds. Of the errors of close only EBADF keeps
  // the entry; after EINTR or EIO the descriptor is gone.
  const Case cases[] = {
      {"dup", SYS_dup, {3}, 5, "3=/a 4=/b* 5=/a"},
      {"dup failed", SYS_dup, {3}, -24, "3=/a 4=/b*"},
      {"dup2 over a known descriptor", SYS_dup2, {3, 4}, 4, "3=/a 4=/a"},
      {"dup2 onto itself", SYS_dup2, {4, 4}, 4, "3=/a 4=/b*"},
      {"dup2 of an unknown descriptor closes the target", SYS_dup2, {9, 4}, 4, "3=/a"},
      {"dup3 with O_CLOEXEC", SYS_dup3, {3, 6, 0x80000}, 6, "3=/a 4=/b* 6=/a*"},
      {"dup3 of an unknown descriptor closes the target", SYS_dup3, {1, 3, 0}, 3, "4=/b*"},
      {"F_DUPFD", SYS_fcntl, {4, DUPFD, 10}, 10, "3=/a 4=/b* 10=/b"},
      {"F_DUPFD_CLOEXEC", SYS_fcntl, {3, DUPFD_CLOEXEC, 10}, 10, "3=/a 4=/b* 10=/a*"},
      {"F_DUPFD of an unknown descriptor", SYS_fcntl, {0, DUPFD, 3}, 3, "4=/b*"},
      {"F_SETFD FD_CLOEXEC", SYS_fcntl, {3, SETFD, 1}, 0, "3=/a* 4=/b*"},
      {"F_SETFD 0", SYS_fcntl, {4, SETFD, 0}, 0, "3=/a 4=/b"},
      {"F_SETFD failed", SYS_fcntl, {4, SETFD, 0}, -9, "3=/a 4=/b*"},
      {"other fcntl", SYS_fcntl, {3, GETFL, 0}, 0, "3=/a 4=/b*"},
      {"close", SYS_close, {3}, 0, "4=/b*"},
      {"close of a descriptor that is not open", SYS_close, {3}, -9, "3=/a 4=/b*"},
      {"close reporting EINTR still closed it", SYS_close, {3}, -4, "4=/b*"},
      {"close reporting EIO still closed it", SYS_close, {4}, -5, "3=/a"},
      {"close_range", SYS_close_range, {4, ~0u, 0}, 0, "3=/a"},
      {"close_range failed", SYS_close_range, {4, ~0u, 0}, -22, "3=/a 4=/b*"},
      {"close_range CLOEXEC marks", SYS_close_range, {0, 3, 4}, 0, "3=/a* 4=/b*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    d.open_fd(3, "/a");
    d.open_fd(4, "/b", true);
    d.call(c.nr, c.args, c.ret);
    EXPECT_EQ(d.table(), c.want);
    EXPECT_EQ(d.warnings(), Strings{});
  }
}

TEST(DecodeDescriptors, StaleTargetOfADupIsNotAttributed) {
  // `cmd > file` then `cmd | other`: the pipe end replaces descriptor 1.
  Decoder d;
  d.open_fd(3, "/w/file");
  // Descriptor 1 now carries the path /w/file, and the close of 3 does not change that.
  d.call(SYS_dup2, {3, 1}, 1);
  d.call(SYS_close, {3}, 0);
  d.call(SYS_dup2, {5, 1}, 1);  // 5 is a pipe the mirror never saw
  d.events();
  // Goes to the pipe. Had the dup from the unknown descriptor 5 left the entry of 1 in place, this
  // would be recorded as a write to /w/file.
  d.call(SYS_write, {1, 0, 4}, 4);
  EXPECT_EQ(d.events(), Strings{});
}

TEST(DecodeDescriptors, APipeTakesItsNumbersOutOfTheMirror) {
  // A sibling's close of 3 has not reached its exit stop when a pipe gets 3 and 4: the mirror
  // must not attribute the pipe's I/O to the closed file.
  Decoder d;
  d.open_fd(3, "/w/file");
  // The two numbers as the kernel stores them for the caller, 3 and 4 as 32-bit little-endian
  // integers. The length is given because the text contains zero bytes.
  const std::string fds("\x03\0\0\0\x04\0\0\0", 8);
  // The numbers are known only from the caller's memory after the call has succeeded. Both are
  // removed from the mirror, as a pipe end has no path.
  d.call(SYS_pipe2, {d.memory(fds), 0x80000}, 0);
  EXPECT_EQ(d.table(), "");
  d.events();
  d.call(SYS_write, {3, 0, 4}, 4);
  EXPECT_EQ(d.events(), Strings{});
  // A failed pipe wrote nothing.
  d.open_fd(3, "/w/file");
  // The memory still holds 3 and 4 from before, so reading it after a failed call would wrongly
  // drop the entry of 3.
  d.call(SYS_pipe, {d.memory(fds)}, -24);
  EXPECT_EQ(d.table(), "3=/w/file");
}

TEST(DecodeDescriptors, CloseRangeUnshareGivesTheCallerAPrivateTable) {
  Decoder d;
  d.tracees[8] = thread(1, TID);  // shares table 1 (CLONE_FILES)
  d.open_fd(3, "/a");
  d.open_fd(4, "/b");
  // Flag 2 is CLOSE_RANGE_UNSHARE. The copy must be made before the range is applied, or the
  // sibling on the old table would lose descriptor 4 as well.
  d.call(SYS_close_range, {4, ~0u, 2}, 0);
  EXPECT_NE(d.tracees.at(TID).fd_table, 1u);
  EXPECT_EQ(d.table(TID), "3=/a");
  EXPECT_EQ(d.table(8), "3=/a 4=/b");

  Decoder both;  // UNSHARE | CLOEXEC: a private copy, marked
  both.tracees[8] = thread(1, TID);
  both.open_fd(3, "/a");
  // 6 joins the unshare flag 2 with the close-on-exec flag 4. The mark must land in the copy
  // alone, so thread 8 still shows 3 without a star.
  both.call(SYS_close_range, {0, ~0u, 6}, 0);
  EXPECT_EQ(both.table(TID), "3=/a*");
  EXPECT_EQ(both.table(8), "3=/a");

  Decoder alone;  // no sharer: the table it left is dropped, not kept for renames to rewrite
  alone.open_fd(3, "/a");
  alone.call(SYS_close_range, {4, ~0u, 2}, 0);
  EXPECT_NE(alone.tracees.at(TID).fd_table, 1u);
  EXPECT_EQ(alone.tables.table(1), nullptr);
  EXPECT_EQ(alone.table(TID), "3=/a");
}

// Links two steps handled in different places: the mark that fcntl leaves in the mirror is what
// decides which entries survive an exec.
TEST(DecodeDescriptors, SetFdThenExecDropsTheDescriptor) {
  Decoder d;
  d.open_fd(3, "/a");
  d.open_fd(4, "/b");
  d.call(SYS_fcntl, {3, 2, 1}, 0);
  TraceeState& state = d.tracees.at(TID);
  // The returned id is stored back, as the session would have to do, because the thread's table
  // after an exec need not be the one it had.
  state.fd_table = d.tables.exec_table(state.fd_table, false);
  EXPECT_EQ(d.table(), "4=/b");
}

// A rename moves files that other processes hold open, so it has to be applied to each table and
// not only to the caller's. The attempt is recorded whether or not the call succeeds, but the
// tables change on success alone.
TEST(DecodeRename, RecordsTheAttemptAndRewritesEveryTable) {
  Decoder d;
  d.tracees[9] = thread(2, 9);  // another process
  d.open_fd(3, "/w/dir/f");
  d.open_fd(4, "/w/dirty");
  // Put straight into the table of the other process, so it records no event and uses no sequence
  // number.
  d.tables.insert_fd(2, 5, {"/w/dir/sub/g", false});
  d.events();

  d.call(SYS_rename, {d.text("dir"), d.text("/w/moved")}, -18);  // failed: nothing moves
  EXPECT_EQ(d.table(), "3=/w/dir/f 4=/w/dirty");
  d.tracee.link("/proc/7/fd/6", "/w");
  // Descriptor 6 is known only by its link to /w, from which the old name is resolved, while the
  // new name is read from the working directory.
  d.call(SYS_renameat2, {6, d.text("dir"), FDCWD, d.text("moved"), 1}, 0);
  EXPECT_EQ(d.events(),
            (Strings{R"({"sequence":3,"tid":7,"event_type":"file_rename","from":"/w/dir",)"
                     R"("to":"/w/moved"})",
                     R"({"sequence":4,"tid":7,"event_type":"file_rename","from":"/w/dir",)"
                     R"("to":"/w/moved"})"}));
  // Entries move by whole path pieces: /w/dir/f lies under /w/dir and becomes /w/moved/f, but
  // /w/dirty only begins with the same letters and stays.
  EXPECT_EQ(d.table(), "3=/w/moved/f 4=/w/dirty");
  EXPECT_EQ(d.table(9), "5=/w/moved/sub/g");

  // Written through the renamed directory: attributed to the new path.
  d.call(SYS_write, {3, 0, 1}, 1);
  EXPECT_EQ(d.events(), Strings{R"({"sequence":5,"tid":7,"event_type":"file_descriptor_access",)"
                                R"("operation":"write","fd":3,"path":"/w/moved/f"})"});
}

// Mirror entries hold the kernel's clean paths, so a name with dots, a trailing slash or a link in
// it would match none of them unless it is resolved first. The event keeps the caller's spelling.
TEST(DecodeRename, MirrorIsRenamedUnderCleanedPaths) {
  Decoder d;
  d.open_fd(3, "/w/dir/f");
  d.open_fd(4, "/w/a/t/g");
  // Makes the order of resolution matter. In l/../t the link is followed first, to /w/a/b, and ..
  // then leads to /w/a, so the source is /w/a/t. Dropping "l/.." as text would give /w/t and miss
  // descriptor 4.
  d.tracee.link("/w/l", "a/b");
  d.events();
  d.call(SYS_rename, {d.text("./dir"), d.text("moved/")}, 0);
  d.call(SYS_rename, {d.text("l/../t"), d.text("/w/a/./u")}, 0);
  // The record keeps the paths as given.
  EXPECT_EQ(d.events(),
            (Strings{R"({"sequence":3,"tid":7,"event_type":"file_rename","from":"/w/./dir",)"
                     R"("to":"/w/moved/"})",
                     R"({"sequence":4,"tid":7,"event_type":"file_rename","from":"/w/l/../t",)"
                     R"("to":"/w/a/./u"})"}));
  EXPECT_EQ(d.table(), "3=/w/moved/f 4=/w/a/u/g");

  // A link to itself can never be resolved, so the .. behind it has no known starting point.
  d.tracee.link("/w/loop", "loop");
  d.call(SYS_rename, {d.text("loop/../a"), d.text("b")}, 0);
  EXPECT_EQ(d.warnings(), Strings{"rename_path_unresolved: rename path /w/loop/../a walks back "
                                  "out of too many symbolic links; descriptors under it keep "
                                  "their old path"});
  // Treating loop/.. as text would have made the source /w/a and turned the entry of 4 into
  // /w/b/u/g. Leaving the tables alone is the expected answer when the path is uncertain.
  EXPECT_EQ(d.table(), "3=/w/moved/f 4=/w/a/u/g");
}

// One warning per call, even where both names are bad: in the first call the old name is null and
// the new one lacks its terminator, and the null pointer is what gets reported. The second and
// third calls each spoil one side.
TEST(DecodeRename, UnreadablePathsNameTheFirstFailure) {
  Decoder d;
  d.call(SYS_renameat, {FDCWD, NO_ADDRESS, FDCWD, d.memory("x")}, 0);
  d.call(SYS_renameat, {FDCWD, d.text("a"), FDCWD, d.memory("x")}, 0);
  d.call(SYS_rename, {d.text("a"), NO_ADDRESS}, 0);
  EXPECT_EQ(d.warnings(),
            (Strings{"rename_path_unreadable: observer protocol error: null string pointer",
                     "rename_path_unreadable: observer OS error: Input/output error (os error 5)",
                     "rename_path_unreadable: observer protocol error: null string pointer"}));
  // A rename with only one readable name is not recorded at all, so an event always has both ends.
  EXPECT_EQ(d.events(), Strings{});
}

TEST(DecodePaths, DeleteAndExecAttempts) {
  Decoder d;
  d.tracee.link("/proc/7/fd/5", "/d");
  d.call(SYS_unlink, {d.text("old")}, -2);
  // 0x200 is AT_REMOVEDIR and appears as 512. unlink has no flags argument, which the event above
  // shows as null and not as 0.
  d.call(SYS_unlinkat, {5, d.text("sub"), 0x200}, 0);
  d.call(SYS_unlink, {NO_ADDRESS}, -14);
  EXPECT_EQ(d.events(), (Strings{R"({"sequence":1,"tid":7,"event_type":"file_path_access",)"
                                 R"("operation":"delete","path":"/w/old","flags":null})",
                                 R"({"sequence":2,"tid":7,"event_type":"file_path_access",)"
                                 R"("operation":"delete","path":"/d/sub","flags":512})"}));
  EXPECT_EQ(d.warnings(),
            Strings{"file_path_unreadable: observer protocol error: null string pointer"});

  // Exec paths wait for the exec event. A failed exec clears its path, so an exec the decoder
  // does not see cannot take it; an unreadable attempt replaces an earlier one too.
  d.enter(SYS_execve, {d.text("bin/tool")});
  // Held in the thread's state and not recorded yet, since at the entry it is still open whether
  // the program will run.
  EXPECT_EQ(d.tracees.at(TID).pending_exec_path, "/w/bin/tool");
  d.exit(-2);
  EXPECT_EQ(d.tracees.at(TID).pending_exec_path, std::nullopt);
  // The flag 0x1000 is AT_EMPTY_PATH, which matters only for an empty name; "run" is still joined
  // to the directory of descriptor 5. A result of 0 must not clear the path, unlike the failure
  // before it.
  d.call(SYS_execveat, {5, d.text("run"), 0, 0, 0x1000}, 0);  // the exit after the exec event
  EXPECT_EQ(d.tracees.at(TID).pending_exec_path, "/d/run");
  // Starts with /d/run still waiting from the previous call, so an empty result shows that the old
  // path was discarded and not merely that no new one was stored.
  d.call(SYS_execve, {NO_ADDRESS}, -14);
  EXPECT_EQ(d.tracees.at(TID).pending_exec_path, std::nullopt);
  EXPECT_EQ(d.warnings(),
            Strings{"exec_path_unreadable: observer protocol error: null string pointer"});
  EXPECT_EQ(d.events(), Strings{});
}

TEST(DecodeConnect, EndpointsAndTruncatedAddresses) {
  // Builds a sockaddr_in6 of 28 bytes: the family in little-endian order, the port and the eight
  // address groups in network order, with the flow information before the address and the scope
  // after it. The scope is filled with 0x7f, so a decoder that read too far would produce visibly
  // wrong output.
  auto inet6 = [](std::uint16_t port, std::initializer_list<std::uint16_t> groups) {
    std::string bytes = {10, 0, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    bytes += std::string(4, '\0');  // flow information
    for (std::uint16_t g : groups) {
      bytes += static_cast<char>(g >> 8);
      bytes += static_cast<char>(g & 0xff);
    }
    return bytes + std::string(4, '\x7f');  // scope id
  };
  const std::string inet_80 =
      std::string("\x02\x00\x00\x50\x7f\x00\x00\x01", 8) + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string address;
    std::uint64_t length;
    std::string want;  // the endpoint JSON, or the warning message
  };
  // The lengths probe the least that can be decoded: 8 bytes for inet, where 7 fails, and 24 for
  // inet6, where 23 fails and the scope may be absent. The IPv6 rows fix the text form: the
  // longest run of zero groups is shortened, the first one on a tie, and a single zero is not, so
  // 1,0,0,2,0,0,3,4 becomes 1::2:0:0:3:4. A unix path ends at its first NUL or at the given
  // length, and one that starts with NUL has no path.
  const Case cases[] = {
      {"inet", inet_80, 16, R"({"address_family":"inet","ip":"127.0.0.1","port":80})"},
      {"inet, exactly 8 bytes", inet_80, 8,
       R"({"address_family":"inet","ip":"127.0.0.1","port":80})"},
      {"inet truncated", inet_80, 7, "observer protocol error: AF_INET sockaddr is truncated"},
      {"loopback v6", inet6(443, {0, 0, 0, 0, 0, 0, 0, 1}), 28,
       R"({"address_family":"inet6","ip":"::1","port":443})"},
      {"unspecified v6", inet6(1, {0, 0, 0, 0, 0, 0, 0, 0}), 28,
       R"({"address_family":"inet6","ip":"::","port":1})"},
      {"IPv4-mapped", inet6(8080, {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), 28,
       R"({"address_family":"inet6","ip":"::ffff:127.0.0.1","port":8080})"},
      {"lower case, no leading zeros", inet6(53, {0x2001, 0xdb8, 0, 0, 0, 0, 0xABC, 0x1}), 24,
       R"({"address_family":"inet6","ip":"2001:db8::abc:1","port":53})"},
      {"first of two longest runs", inet6(1, {1, 0, 0, 2, 0, 0, 3, 4}), 28,
       R"({"address_family":"inet6","ip":"1::2:0:0:3:4","port":1})"},
      {"longest run wins", inet6(1, {1, 0, 0, 2, 0, 0, 0, 3}), 28,
       R"({"address_family":"inet6","ip":"1:0:0:2::3","port":1})"},
      {"single zero group stays", inet6(1, {1, 0, 2, 3, 4, 5, 6, 7}), 28,
       R"({"address_family":"inet6","ip":"1:0:2:3:4:5:6:7","port":1})"},
      {"trailing run", inet6(1, {0xfe80, 1, 0, 0, 0, 0, 0, 0}), 28,
       R"({"address_family":"inet6","ip":"fe80:1::","port":1})"},
      {"inet6 truncated", inet6(1, {0, 0, 0, 0, 0, 0, 0, 1}), 23,
       "observer protocol error: AF_INET6 sockaddr is truncated"},
      {"unix path", std::string("\x01\x00/run/x.sock\0junk", 18), 18,
       R"({"address_family":"unix","path":"/run/x.sock"})"},
      {"unix path without NUL", std::string("\x01\x00/s", 4), 4,
       R"({"address_family":"unix","path":"/s"})"},
      {"abstract unix socket", std::string("\x01\x00\x00name", 7), 7,
       R"({"address_family":"unix","path":null})"},
      {"unnamed unix socket", std::string("\x01\x00", 2), 2,
       R"({"address_family":"unix","path":null})"},
      {"other family", std::string("\x10\x00\x00\x00", 4), 4,
       R"({"address_family":"other","family":16})"},
      {"one byte", std::string("\x02", 1), 1,
       "observer protocol error: sockaddr shorter than address-family field"},
      {"unreadable", std::string("\x02\x00", 2), 16,
       "observer OS error: Input/output error (os error 5)"},
      {"null address", "", 16, "observer protocol error: null memory pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    // Padded: whole words are read, and only the "unreadable" case runs out of memory.
    const std::uint64_t address =
        c.address.empty() ? 0 : d.memory(c.address + std::string(8, '\0'));
    // The connection is refused, yet the endpoint is expected, because the attempt is decoded at
    // the entry, before the result exists.
    d.call(SYS_connect, {3, address, c.length}, -111);
    const auto& events = d.collector.observation().events;
    // No event means the address could not be decoded, and the row's text is then the warning's
    // message instead of the endpoint.
    if (events.empty()) {
      EXPECT_EQ(d.warnings(), Strings{"connect_target_unreadable: " + c.want});
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& connect = std::get<model::raw::NetworkConnectAttempt>(events[0].kind);
    std::string json;
    model::JsonWriter writer(json, model::JsonWriter::Layout::Compact);
    model::write_json(writer, connect.endpoint);
    EXPECT_EQ(json, c.want);
    EXPECT_EQ(d.warnings(), Strings{});
  }
}

// The address claims 1 MiB, but exactly 128 bytes are placed: 5 with the family and path, then 123
// of filler. Reading any further would hit unmapped memory and turn the event into a warning.
TEST(DecodeConnect, ReadsAtMost128Bytes) {
  Decoder d;
  d.call(SYS_connect,
         {3, d.memory(std::string("\x01\x00/p\0", 5) + std::string(123, 'x')), 1u << 20}, 0);
  EXPECT_EQ(d.warnings(), Strings{});
  EXPECT_EQ(d.events().size(), 1u);
}

// A send that names a destination needs no connect, so it has to count as an attempt itself. A
// program may send thousands of datagrams, so the pair of socket and destination is reported once.
TEST(DecodeConnect, SendsWithADestinationAreConnectAttemptsOncePerSocket) {
  Decoder d;
  // The name behind the link tells the sockets apart: 10 and 11 are different sockets, so the same
  // destination is new again on descriptor 4.
  d.tracee.link("/proc/7/fd/3", "socket:[10]");
  d.tracee.link("/proc/7/fd/4", "socket:[11]");
  const std::string to_53 =
      std::string("\x02\x00\x00\x35\x7f\x00\x00\x01", 8) + std::string(8, '\0');
  const std::string to_54 =
      std::string("\x02\x00\x00\x36\x7f\x00\x00\x01", 8) + std::string(8, '\0');
  const std::uint64_t a53 = d.memory(to_53), a54 = d.memory(to_54);
  d.call(SYS_sendto, {3, 0, 1, 0, a53, 16}, 1);
  d.call(SYS_sendto, {3, 0, 1, 0, a53, 16}, 1);        // the same socket and destination
  d.call(SYS_sendto, {3, 0, 1, 0, NO_ADDRESS, 0}, 1);  // connected: no destination
  d.call(SYS_sendmsg, {3, d.memory(message_header(d, a54, 16, "")), 0}, 1);
  d.call(SYS_sendmsg, {4, d.memory(message_header(d, a53, 16, "")), 0}, 1);  // another socket
  // Three messages in one call: port 53 has already been reported for this socket, the first 54 is
  // new, and the second 54 repeats it. One event comes out of the three.
  std::string vector = message_header(d, a53, 16, "") + std::string(8, '\0') +
                       message_header(d, a54, 16, "") + std::string(8, '\0') +
                       message_header(d, a54, 16, "") + std::string(8, '\0');
  d.call(SYS_sendmmsg, {4, d.memory(vector), 3, 0}, 3);
  const std::string endpoint = R"({"sequence":%,"tid":7,"event_type":"network_connect_attempt",)"
                               R"("endpoint":{"address_family":"inet","ip":"127.0.0.1","port":)";
  // Fills the sequence number into the template at the % sign and appends the port, since the
  // events differ in nothing else.
  auto attempt = [&](int sequence, int port) {
    std::string text = endpoint;
    text.replace(text.find('%'), 1, std::to_string(sequence));
    return text + std::to_string(port) + "}}";
  };
  EXPECT_EQ(d.events(), (Strings{attempt(1, 53), attempt(2, 54), attempt(3, 53), attempt(4, 54)}));

  // The three calls have failed, but they still warn: the destination is read at the entry, where
  // the result is not known. The last one places fewer bytes than a message header needs.
  d.call(SYS_sendmsg, {3, NO_ADDRESS, 0}, -14);
  d.call(SYS_sendto, {3, 0, 1, 0, d.memory(std::string(8, 2)), 1}, -22);
  d.call(SYS_sendmmsg, {3, d.memory("short"), 1, 0}, -14);
  EXPECT_EQ(
      d.warnings(),
      (Strings{"send_target_unreadable: observer protocol error: null memory pointer",
               "send_target_unreadable: observer protocol error: sockaddr shorter than "
               "address-family field",
               "send_target_unreadable: observer OS error: Input/output error (os error 5)"}));
}

/// An iovec of `bytes`, placed at their own address.
std::string iovec_of(Decoder& d, const std::string& bytes) {
  // An iovec is the buffer's address at offset 0 and its length at 8. The length leaves out the
  // padding, so the joined buffers contain the data and nothing else.
  std::string entry(16, '\0');
  // Padded, since the tracee's memory is read in whole words.
  const std::uint64_t base = d.memory(bytes + std::string(8, '\0')), length = bytes.size();
  std::memcpy(entry.data(), &base, 8);
  std::memcpy(entry.data() + 8, &length, 8);
  return entry;
}

/// `header` (a message header) with `count` iovecs at `iov` and, as in an mmsghdr, `received`.
std::string with_iovecs(std::string header, std::uint64_t iov, std::uint64_t count,
                        std::uint32_t received = 0) {
  std::memcpy(header.data() + 16, &iov, 8);
  std::memcpy(header.data() + 24, &count, 8);
  // Grows the 56-byte message header to the 64 bytes of an mmsghdr, whose received length sits at
  // 56. A caller that wants a plain header cuts the result back, as the DNS test does with substr.
  header.resize(64, '\0');
  std::memcpy(header.data() + 56, &received, 4);
  return header;
}

// The answer has to be put together from the buffers a receive filled, with the right length for
// each call, and only where the socket is known to talk to a resolver. The same bytes on another
// descriptor must give nothing.
TEST(DecodeDns, AnswersAreReadThroughEveryReceiveOnResolverSocketsOnly) {
  Decoder d;
  // Switched on before the connect below, which is the call that makes descriptor 4 a resolver
  // socket.
  d.collector.record_dns();
  for (const int fd : {4, 5, 6})
    d.tracee.link("/proc/7/fd/" + std::to_string(fd), "socket:[4" + std::to_string(fd) + "]");
  const std::uint64_t resolver =
      d.memory(std::string("\x02\x00\x00\x35\x7f\x00\x00\x01", 8) + std::string(8, '\0'));
  d.call(SYS_connect, {4, resolver, 16}, 0);
  d.events();
  // A response for example.com with 140.82.112.3, split over two buffers at byte 7.
  const std::string answer = std::string(
      "\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
      "\x07"
      "example\x03"
      "com\x00\x00\x01\x00\x01"
      "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04"
      "\x8c\x52\x70\x03",
      45);
  // The cut at byte 7 falls inside the header, between the two bytes of the answer count, so
  // neither buffer can be parsed without the other.
  const std::string pieces = iovec_of(d, answer.substr(0, 7)) + iovec_of(d, answer.substr(7));
  const std::uint64_t iov = d.memory(pieces);
  const std::string header = with_iovecs(message_header(d, 0, 0, ""), iov, 2, 45);
  const std::uint64_t one = d.memory(header.substr(0, 56));
  // Each of the two headers carries its own received length of 45. The call itself returns only
  // the number of messages, 2, which could not serve as a byte count.
  const std::uint64_t two = d.memory(header + header);
  // Its query, asked four times: each answer answers one.
  std::string query = answer.substr(0, 29);
  // Turns the first 29 bytes, the header and the question, into a query: the response bit in byte
  // 2 is cleared with recursion still desired, byte 3 is zeroed, and the answer count ending in
  // byte 7 becomes 0. Id and question stay the same, so the answers match it.
  query[2] = '\x01';
  query[3] = query[7] = '\0';
  const std::uint64_t asked = d.memory(query + std::string(8, '\0'));
  // Four queries for the four answers read below, one by recvmsg, two by recvmmsg and one by
  // readv. An answer uses up its query, so fewer would leave a later answer without one.
  for (int i = 0; i < 4; ++i) d.call(SYS_write, {4, asked, 29}, 29);
  d.events();
  const std::string read_back = R"({"sequence":%,"tid":7,"event_type":"dns_answer","name":)"
                                R"("example.com","query_type":"A","addresses":["140.82.112.3"]})";
  auto answered = [&](int sequence) {
    std::string text = read_back;
    return text.replace(text.find('%'), 1, std::to_string(sequence));
  };

  d.call(SYS_recvmsg, {4, one, 0}, 45);
  d.call(SYS_recvmmsg, {4, two, 2, 0, 0}, 2);  // each header with its own length
  d.call(SYS_readv, {4, iov, 2}, 45);
  d.call(SYS_recvmsg, {4, one, 0}, 2);  // a TCP length read on its own
  // The 2-byte receive adds nothing: it is too short to be a message and is not reported as an
  // error. The numbering starts at 6 because the connect and the four queries came first.
  EXPECT_EQ(d.events(), (Strings{answered(6), answered(7), answered(8), answered(9)}));

  // Another socket's data is no answer, and a readv of it stays a descriptor read.
  d.open_fd(5, "/w/data");
  // Descriptor 5 was reopened as a file, so the same well-formed response arrives without a
  // resolver behind it. The two socket receives leave no event, and the readv is an ordinary read
  // of /w/data.
  d.call(SYS_recvmsg, {5, one, 0}, 45);
  d.call(SYS_recvmmsg, {5, two, 2, 0, 0}, 2);
  d.call(SYS_readv, {5, iov, 2}, 45);
  EXPECT_EQ(d.events(),
            (Strings{R"({"sequence":10,"tid":7,"event_type":"file_path_access","operation":"open",)"
                     R"("path":"/w/data","flags":0})",
                     R"({"sequence":11,"tid":7,"event_type":"file_descriptor_access",)"
                     R"("operation":"read","fd":5,"path":"/w/data"})"}));

  // A query sent with sendmsg to an address makes its socket a resolver socket, known by its
  // kernel name too.
  d.call(SYS_sendmsg, {6, d.memory(with_iovecs(message_header(d, resolver, 16, ""), iov, 2)), 0},
         45);
  d.events();
  d.call(SYS_recvmsg, {6, one, 0}, 45);
  EXPECT_EQ(d.events(), Strings{answered(14)});
  // The socket is remembered by its kernel name, which belongs to the socket and not to a
  // descriptor number that may be reused.
  EXPECT_TRUE(d.collector.dns()->resolver_sockets.contains("socket:[46]"));
  EXPECT_EQ(d.warnings(), Strings{});
}

// The flags are readable only at the entry, while the session needs them once the child is
// reported, so they wait in the pending call. The second half checks that a child nobody reported
// is noticed at the exit.
TEST(DecodeClone, FlagsArePendingUntilTheExit) {
  Decoder d;
  d.enter(SYS_clone, {0x3d0f00, 0, 0, 0, 0, 0});
  ASSERT_TRUE(d.tracees.at(TID).pending);
  EXPECT_EQ(std::get<pending::Clone>(*d.tracees.at(TID).pending).flags, 0x3d0f00u);
  // Set by hand because no session runs here. Without it the positive result 8 would raise
  // untraced_child, as the clone3 call below shows with child 9.
  std::get<pending::Clone>(*d.tracees.at(TID).pending).child_reported = true;  // the session's
  d.exit(8);
  EXPECT_FALSE(d.tracees.at(TID).pending);
  EXPECT_EQ(d.warnings(), Strings{});

  const std::uint64_t flags = 0x10400;
  std::string args(64, '\0');
  // The flags are the first 8 bytes of clone_args. Only 64 bytes are placed although the call
  // claims 88, so the read must stop at what it needs.
  std::memcpy(args.data(), &flags, 8);
  d.enter(SYS_clone3, {d.memory(args), 88});
  EXPECT_EQ(std::get<pending::Clone>(*d.tracees.at(TID).pending).flags, 0x10400u);
  d.exit(9);  // no creation event came
  EXPECT_EQ(d.warnings(), Strings{"untraced_child: process creation returned child 9, but no "
                                  "creation event reported it; its effects are not recorded"});

  // A size of 4 cannot hold the 8-byte flags and is refused by its length. The next two calls
  // claim a sufficient size but point to 4 bytes of memory and to nothing.
  d.call(SYS_clone3, {d.memory(args), 4}, -22);
  d.call(SYS_clone3, {d.memory("1234"), 88}, -22);
  d.call(SYS_clone3, {NO_ADDRESS, 88}, -14);
  EXPECT_EQ(d.warnings(),
            (Strings{"clone3_flags_unreadable: observer protocol error: clone_args is shorter "
                     "than the flags field",
                     "clone3_flags_unreadable: observer OS error: Input/output error (os error 5)",
                     "clone3_flags_unreadable: observer protocol error: null memory pointer"}));
}

TEST(DecodeClone, UntracedChildrenAndNewMountNamespacesWarn) {
  Decoder d;
  // CLONE_UNTRACED: warned at entry, the missing creation event is no news at the exit.
  d.call(SYS_clone, {0x800000 | 17}, 8);
  EXPECT_EQ(d.warnings(), Strings{"untraced_clone: clone with CLONE_UNTRACED creates a child "
                                  "the observer cannot follow; its effects are not recorded"});
  // fork and vfork leave their kernel flags pending, as glibc's clone would.
  d.enter(SYS_fork, {});
  // fork takes no arguments, so its flags have to be supplied: 17 is SIGCHLD, the signal sent when
  // the child ends. Other code can then treat it like a clone.
  EXPECT_EQ(std::get<pending::Clone>(*d.tracees.at(TID).pending).flags, 17u);
  d.exit(-11);
  d.enter(SYS_vfork, {});
  // For vfork these are CLONE_VFORK 0x4000, CLONE_VM 0x100 and SIGCHLD 0x11. The failed exits that
  // follow created no child, so no missing one is reported.
  EXPECT_EQ(std::get<pending::Clone>(*d.tracees.at(TID).pending).flags, 0x4111u);
  d.exit(-11);
  EXPECT_EQ(d.warnings(), Strings{});

  // 0x20000 is CLONE_NEWNS. The child is marked as reported, so that the mount warning is the only
  // one this call can give.
  d.enter(SYS_clone, {0x20000 | 17});
  std::get<pending::Clone>(*d.tracees.at(TID).pending).child_reported = true;
  d.exit(9);
  // A failed unshare leaves the view as it was and stays silent; only the second one counts.
  d.call(SYS_unshare, {0x20000}, -1);
  d.call(SYS_unshare, {0x20000}, 0);
  EXPECT_EQ(d.warnings(),
            (Strings{"mount_namespace_changed: clone changed the file-system view of the target; "
                     "recorded paths may name other files than the ones it used",
                     "mount_namespace_changed: unshare changed the file-system view of the "
                     "target; recorded paths may name other files than the ones it used"}));
}

// Once mounts or the root change, a recorded path may mean another file, but that holds only if
// the call worked. The first half makes the calls fail, the second makes them succeed.
TEST(DecodeLifecycle, AnotherFileSystemViewOrARingWarnsOnSuccess) {
  Decoder d;
  for (long nr : {SYS_mount, SYS_umount2, SYS_move_mount, SYS_pivot_root, SYS_chroot})
    d.call(nr, {0, 0, 0, 0, 0, 0}, -1);
  d.call(SYS_setns, {3, 0x4000000}, 0);  // a network namespace: same files
  d.call(SYS_io_uring_setup, {8, 0}, -12);
  EXPECT_EQ(d.warnings(), Strings{});

  for (long nr : {SYS_mount, SYS_umount2, SYS_move_mount, SYS_pivot_root, SYS_chroot})
    d.call(nr, {0, 0, 0, 0, 0, 0}, 0);
  // Type 0 accepts a descriptor of whichever namespace kind, so it may have been a mount namespace
  // and has to warn like the explicit 0x20000 in the next call. Both warnings are expected, so
  // this one is not limited to once per call number.
  d.call(SYS_setns, {3, 0}, 0);
  d.call(SYS_setns, {3, 0x20000}, 0);
  d.call(SYS_io_uring_setup, {8, 0}, 4);
  const std::string tail =
      " changed the file-system view of the target; recorded paths may name other files than "
      "the ones it used";
  EXPECT_EQ(
      d.warnings(),
      (Strings{"file_system_view_changed: mount" + tail, "file_system_view_changed: umount2" + tail,
               "file_system_view_changed: move_mount" + tail,
               "file_system_view_changed: pivot_root" + tail,
               "file_system_view_changed: chroot" + tail, "mount_namespace_changed: setns" + tail,
               "mount_namespace_changed: setns" + tail,
               "io_uring_unsupported: io_uring_setup created a ring; operations submitted "
               "through it (opens, reads, writes, connects, unlinks) are not observed"}));
}

// A lost exit must cost one call and no more. The new entry replaces the pending call, so the next
// result is applied to the call it belongs to.
TEST(DecodeLifecycle, MissedExitGivesOneWarningAndTheNextCallIsDecoded) {
  Decoder d;
  d.enter(SYS_read, {3, 0, 1});
  d.enter(SYS_open, {d.text("f"), 0});  // the read's exit never came
  d.tracee.link("/proc/7/fd/3", "/w/f");
  // Belongs to the open. Were the read still pending, 3 would be taken for a byte count and
  // descriptor 3 would not enter the mirror.
  d.exit(3);
  EXPECT_EQ(d.warnings(), Strings{"syscall_pairing_lost: new syscall entry arrived before the "
                                  "previous selected syscall exit was paired"});
  EXPECT_EQ(d.table(), "3=/w/f");

  // An unselected entry finds the pending call too; an exit with nothing pending does nothing.
  d.enter(SYS_close, {3});
  // getpid needs no exit, but its entry still has to drop the pending close. Otherwise the 0
  // returned next would be taken for the close's success and would remove descriptor 3.
  d.enter(SYS_getpid, {});
  d.exit(0);
  d.exit(0);
  EXPECT_EQ(d.warnings().size(), 1u);
  EXPECT_EQ(d.table(), "3=/w/f");
}

// mkdir is included because it takes a path: even so, its argument must not be read from the
// tracee, since a call that is not selected should cost no more than the lookup.
TEST(DecodeLifecycle, UnselectedCallsTouchNothing) {
  Decoder d;
  d.call(SYS_getpid, {1, 2, 3, 4, 5, 6}, 7);
  d.call(SYS_mkdir, {d.text("dir"), 0755}, 0);
  // The fake tracee keeps a log of its memory reads, and both logs must be empty.
  EXPECT_TRUE(d.tracee.peeks.empty());
  EXPECT_TRUE(d.tracee.word_reads.empty());
  EXPECT_EQ(d.events(), Strings{});
  EXPECT_EQ(d.warnings(), Strings{});
}

TEST(DecodeLifecycle, UntrackedThreadsRecordAttemptsButLeaveNothingPending) {
  Decoder d;
  d.tracee.link("/proc/42/cwd", "/u");
  d.tracee.link("/proc/42/fd/3", "/u/f");
  // Thread 42 has no state, so the path is resolved through its own /proc/42/cwd and recorded at
  // the entry, but the call has nowhere to wait for its exit.
  d.call(SYS_open, {d.text("f"), 0}, 3, 42);
  EXPECT_EQ(d.events(), Strings{R"({"sequence":1,"tid":42,"event_type":"file_path_access",)"
                                R"("operation":"open","path":"/u/f","flags":0})"});
  // The link for descriptor 3 of thread 42 exists, so an exit that went through could have
  // mirrored it. Nothing may end up in the table of thread 7.
  EXPECT_EQ(d.table(), "");
}

// exit_group ends each thread of the process, so the mark goes by tgid and not by table: thread 8
// gets it as a member of group 7, and thread 9 in its own group does not. Only the entry is run,
// because the call does not return.
TEST(DecodeLifecycle, ExitGroupMarksTheWholeGroup) {
  Decoder d;
  d.tracees[8] = thread(1, TID);
  d.tracees[9] = thread(2, 9);
  d.enter(SYS_exit_group, {0});
  EXPECT_TRUE(d.tracees.at(TID).exit_group_seen);
  EXPECT_TRUE(d.tracees.at(8).exit_group_seen);
  EXPECT_FALSE(d.tracees.at(9).exit_group_seen);

  // Thread 12 belongs to group 11, whose leader is not in the map, so the group has to be found
  // without any state of the caller.
  d.tracees[12] = thread(3, 11);
  d.enter(SYS_exit_group, {0}, 11);  // an untracked caller selects its own id as the group
  EXPECT_TRUE(d.tracees.at(12).exit_group_seen);
  EXPECT_FALSE(d.tracees.at(9).exit_group_seen);
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
