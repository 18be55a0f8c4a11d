/*
 * Tests the checklist at three depths: the pure check and render functions on built inputs, the
 * write probe in real scratch directories, and the whole command on this host. Cases that give up
 * root or block ptrace run in a forked child, because the test process could not undo either step,
 * and the child's text returns over a pipe to be compared in the parent. Expected reports are
 * spelled out in full, so a change of wording, order or version in the report must be repeated
 * here.
 */
#include "cli/self_service/doctor.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/self_service/test_support.h"

namespace vantorquill::cli::self_service {
namespace {

using test_support::capture_stdout;
using test_support::put_file;
using test_support::ScratchDir;

// Repeated here because doctor.cc keeps its own constant in an unnamed namespace; the two texts
// must stay equal.
const std::string POINTER = "; see docs/TROUBLESHOOTING.md#ptrace-restrictions";

// Sets just the fields that observer_check reads. Completeness defaults to true, so a case that
// leaves it out fails or passes on its exit code and signal alone.
model::Observation finished(std::optional<std::int32_t> exit_code,
                            std::optional<std::int32_t> signal, bool complete = true) {
  model::Observation observation;
  observation.complete = complete;
  observation.outcome = {exit_code, signal};
  return observation;
}

// Returns the names sorted, since readdir promises no order. The "<unreadable>" entry keeps a
// failed opendir from looking like an empty directory, which several tests expect.
std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {"<unreadable>"};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Must build the same name as probe_workspace, or the leftovers planted by the tests would not
// collide with the probe.
std::string probe_name(long pid, int attempt) {
  return ".vantorquill-doctor-write-" + std::to_string(pid) + "-" + std::to_string(attempt);
}

// Flattens the result to one string, so that a failing EXPECT_EQ prints the actual error text.
std::string outcome(const Result<void, std::string>& result) {
  return result ? "ok" : result.error();
}

TEST(DoctorObserverCheck, OnlyCompleteCleanExitPasses) {
  struct Case {
    const char* name;
    ObserverProbe probe;
    CheckLine want;
  };
  const std::string incomplete = "ptrace observer did not produce complete successful evidence";
  // Each failing outcome changes the clean exit in one respect or removes its exit code. The
  // incomplete case keeps exit code 0 and no signal, which proves that completeness is checked
  // separately.
  const Case cases[] = {
      {"clean exit", finished(0, std::nullopt), {true, "ptrace observer available", ""}},
      {"observer failed",
       unexpected(observe::ObserveError::os(EPERM)),
       {false, "ptrace observer unavailable",
        "observer OS error: Operation not permitted (os error 1)" + POINTER}},
      {"protocol failure",
       unexpected(observe::ObserveError::protocol("M9_X tid=3")),
       {false, "ptrace observer unavailable", "observer protocol error: M9_X tid=3" + POINTER}},
      {"warning makes it incomplete",
       finished(0, std::nullopt, false),
       {false, incomplete, "exit_code=Some(0) signal=None" + POINTER}},
      {"non-zero exit",
       finished(1, std::nullopt),
       {false, incomplete, "exit_code=Some(1) signal=None" + POINTER}},
      {"killed by a signal",
       finished(std::nullopt, 9),
       {false, incomplete, "exit_code=None signal=Some(9)" + POINTER}},
      {"no terminal status",
       finished(std::nullopt, std::nullopt),
       {false, incomplete, "exit_code=None signal=None" + POINTER}},
      {"negative exit code",
       finished(-1, std::nullopt),
       {false, incomplete, "exit_code=Some(-1) signal=None" + POINTER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares all three fields through the defaulted operator==, so the empty hint of a passing
    // line is checked as well.
    EXPECT_EQ(observer_check(c.probe), c.want);
  }
}

// Shared by the rendering test and the real run below, so built inputs and real probes must give
// the same bytes.
constexpr std::string_view READY =
    "VantorQuill Doctor\n"
    "\n"
    "[PASS] Linux\n"
    "[PASS] x86_64\n"
    "[PASS] ptrace observer available\n"
    "[PASS] workspace writable\n"
    "[PASS] VantorQuill 0.1.0-alpha.5\n"
    "\n"
    "Ready.\n"
    "Boundary: observed behavior is not all possible behavior.\n";

// The {} given to workspace_check is a successful Result<void>, so both lines pass without
// touching the file system.
TEST(DoctorReport, ReadyChecklist) {
  const DoctorReport report =
      render_doctor(observer_check(finished(0, std::nullopt)), workspace_check({}));
  EXPECT_EQ(report.text, READY);
  EXPECT_EQ(report.status, 0);
}

TEST(DoctorReport, TracingForbiddenIsNotReady) {
  const DoctorReport report = render_doctor(
      observer_check(unexpected(observe::ObserveError::os(EPERM))), workspace_check({}));
  EXPECT_EQ(report.text,
            "VantorQuill Doctor\n"
            "\n"
            "[PASS] Linux\n"
            "[PASS] x86_64\n"
            "[FAIL] ptrace observer unavailable\n"
            "       Action: observer OS error: Operation not permitted (os error 1); see "
            "docs/TROUBLESHOOTING.md#ptrace-restrictions\n"
            "[PASS] workspace writable\n"
            "[PASS] VantorQuill 0.1.0-alpha.5\n"
            "\n"
            "Not ready.\n"
            "VantorQuill did not change privileges, sysctls, or security settings.\n");
  EXPECT_EQ(report.status, 2);
}

// Together with the previous test this shows that either failure alone is enough for status 2 and
// the "Not ready." block.
TEST(DoctorReport, UnwritableWorkspaceAloneIsNotReady) {
  const DoctorReport report = render_doctor(
      observer_check(finished(0, std::nullopt)),
      workspace_check(unexpected(std::string("Read-only file system (os error 30)"))));
  EXPECT_EQ(report.text,
            "VantorQuill Doctor\n"
            "\n"
            "[PASS] Linux\n"
            "[PASS] x86_64\n"
            "[PASS] ptrace observer available\n"
            "[FAIL] workspace is not writable\n"
            "       Action: Read-only file system (os error 30); use a writable project "
            "directory for learn/init output\n"
            "[PASS] VantorQuill 0.1.0-alpha.5\n"
            "\n"
            "Not ready.\n"
            "VantorQuill did not change privileges, sysctls, or security settings.\n");
  EXPECT_EQ(report.status, 2);
}

TEST(DoctorWorkspaceProbe, WritesAndRemovesItsFile) {
  ScratchDir dir;
  EXPECT_EQ(outcome(probe_workspace(dir.path(), 4242)), "ok");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(DoctorWorkspaceProbe, SkipsLeftoversAndGivesUpAfterSixteen) {
  ScratchDir dir;
  std::vector<std::string> leftovers;
  // Takes numbers 0 to 14, so the probe meets EEXIST fifteen times and succeeds on its sixteenth
  // and last attempt.
  for (int attempt = 0; attempt < 15; ++attempt) {
    put_file(dir / probe_name(4242, attempt), "old");
    leftovers.push_back(probe_name(4242, attempt));
  }
  // Has the last number but another pid, so it must not block process 4242. This shows that the
  // pid is part of the name.
  put_file(dir / probe_name(4243, 15), "another process");
  leftovers.push_back(probe_name(4243, 15));
  // Creation order is not sorted order: as text, "-10" comes before "-2". The list must be sorted
  // to match what entries returns.
  std::sort(leftovers.begin(), leftovers.end());

  // Number 15 is still free for process 4242; it is used and removed again.
  EXPECT_EQ(outcome(probe_workspace(dir.path(), 4242)), "ok");
  EXPECT_EQ(entries(dir.path()), leftovers);

  // Now all 16 names of process 4242 are taken. With the one file of 4243 that makes the 17
  // entries expected below.
  put_file(dir / probe_name(4242, 15), "old");
  EXPECT_EQ(outcome(probe_workspace(dir.path(), 4242)), "could not allocate a unique write probe");
  EXPECT_EQ(entries(dir.path()).size(), 17u);  // nothing created, nothing removed
  // The old content shows that an occupied name is skipped and not truncated.
  EXPECT_EQ(test_support::read_file(dir / probe_name(4242, 0)), "old");

  // A directory or a dangling link under a probe name occupies it as well.
  ScratchDir other;
  // Even numbers become directories and odd ones dangling links, so all 16 names are occupied
  // without a single regular file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = other / probe_name(7, attempt);
    if (attempt % 2 == 0)
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    else
      ASSERT_EQ(::symlink("missing-target", path.c_str()), 0);
  }
  EXPECT_EQ(outcome(probe_workspace(other.path(), 7)), "could not allocate a unique write probe");
  // An open with O_CREAT but without O_EXCL would follow the link and create its target, so the
  // missing target proves that the links were not followed.
  EXPECT_FALSE(test_support::entry_exists(other / "missing-target"));
}

TEST(DoctorWorkspaceProbe, OperatingSystemErrors) {
  ScratchDir dir;
  put_file(dir / "file", "x");
  // Errors other than EEXIST end the probe on the first attempt. Here a regular file stands where
  // a directory is needed, and in the next case the directory does not exist.
  EXPECT_EQ(outcome(probe_workspace(dir / "file", 1)), "Not a directory (os error 20)");
  EXPECT_EQ(outcome(probe_workspace(dir / "absent", 1)), "No such file or directory (os error 2)");
}

// Runs `body` in a forked child after `setup` succeeded there, and returns what the body
// returned, or "<child failed: status>". The child leaves with _exit, so nothing of the test
// process's exit handling runs twice.
std::string in_child(const std::function<bool()>& setup, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  // The child inherits a copy of unflushed stdout data. Flushing before the fork keeps that text
  // from being written a second time by the child.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return "<fork failed>";
  if (child == 0) {
    ::close(fds[0]);
    // Distinct exit codes tell the failures apart. The parent prints the raw wait status, so a
    // failed setup (3) shows as 3 * 256 = 768 and a failed pipe write (4) as 1024.
    if (!setup()) ::_exit(3);
    const std::string text = body();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads to the end before waiting, because a child whose text overfills the pipe would block in
  // write and never exit. The end is seen only because the parent has already closed its own write
  // end.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // A child that was killed or left with a non-zero code yields the failure text, so partial
  // output is never compared as if it were complete.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<child failed: " + std::to_string(status) + ">";
  return text;
}

// Root ignores permission bits, so permission tests run as nobody.
bool drop_root() {
  // Without root the permission bits already apply, so there is nothing to drop.
  if (::geteuid() != 0) return true;
  // Groups go first: once the user id has changed, the process no longer has the right to change
  // them. Setting the real, effective and saved ids together leaves no way back to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    return false;
  // Changing credentials clears the dumpable flag, and with it access to our tracees' /proc
  // entries; an exec would set it again, so set it as the exec would.
  return ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

// A seccomp filter that fails every ptrace call with EPERM, as a container profile may.
bool forbid_ptrace() {
  // Jump counts are relative to the next instruction. On x86_64 the first jump skips one
  // statement, the early ALLOW, and loads the call number; on another architecture it falls into
  // that ALLOW, since call numbers differ there. For ptrace the second jump falls through to the
  // EPERM return, and for other calls it skips one to the final ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privs must be set first, since the kernel otherwise refuses a filter from an
  // unprivileged process. The filter cannot be removed and is inherited across fork and exec, so
  // this belongs in a child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Appends the status to the printed text so that both fit through the single string in_child
// returns. The start value 99 is not a status doctor gives, so it would expose a missing
// assignment.
std::string doctor_output() {
  std::uint8_t status = 99;
  const std::string printed = capture_stdout([&] { status = run_doctor().value(); });
  return printed + "status=" + std::to_string(status);
}

TEST(DoctorWorkspaceProbe, DirectoryWithoutWritePermission) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  // Only the probe runs as the unprivileged user; the mode was set before the fork, and the parent
  // lists the directory afterwards.
  EXPECT_EQ(in_child(drop_root, [&] { return outcome(probe_workspace(dir.path(), 1)); }),
            "Permission denied (os error 13)");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(DoctorWorkspaceCheck, Lines) {
  EXPECT_EQ(workspace_check({}), (CheckLine{true, "workspace writable", ""}));
  EXPECT_EQ(workspace_check(unexpected(std::string("could not allocate a unique write probe"))),
            (CheckLine{false, "workspace is not writable",
                       "could not allocate a unique write probe; use a writable project "
                       "directory for learn/init output"}));
}

// The real probes, here: this host can trace (the observer's own tests need that too), and the
// scratch directory is writable.
TEST(RunDoctor, ReadyHereLeavesNoProbeFileAndIgnoresArguments) {
  ScratchDir dir;
  // The second argument list holds an unknown option and a byte that is not valid UTF-8; neither
  // may change the output or the status.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"doctor"}, {"doctor", "--fix", "\xFF", "--"}}) {
    std::uint8_t status = 99;
    // Goes through run_main, so the dispatch of the "doctor" word is covered along with the
    // command itself.
    EXPECT_EQ(capture_stdout([&] { status = run_main(argv); }), READY);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
  }
}

// The command probes its current directory, so the expected failure relies on the scratch
// directory being the current one. The observer must still pass after the drop from root, which is
// why drop_root restores the dumpable flag.
TEST(RunDoctor, ReadOnlyWorkspaceFailsOnlyTheWorkspaceLine) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  EXPECT_EQ(in_child(drop_root, doctor_output),
            "VantorQuill Doctor\n"
            "\n"
            "[PASS] Linux\n"
            "[PASS] x86_64\n"
            "[PASS] ptrace observer available\n"
            "[FAIL] workspace is not writable\n"
            "       Action: Permission denied (os error 13); use a writable project directory "
            "for learn/init output\n"
            "[PASS] VantorQuill 0.1.0-alpha.5\n"
            "\n"
            "Not ready.\n"
            "VantorQuill did not change privileges, sysctls, or security settings.\n"
            "status=2");
}

TEST(RunDoctor, TracingForbiddenBySeccompIsNotReady) {
  ScratchDir dir;
  // The observer's child inherits the filter, cannot become traced and exits before stopping.
  EXPECT_EQ(in_child(forbid_ptrace, doctor_output),
            "VantorQuill Doctor\n"
            "\n"
            "[PASS] Linux\n"
            "[PASS] x86_64\n"
            "[FAIL] ptrace observer unavailable\n"
            "       Action: observer protocol error: tracee did not enter the expected initial "
            "stop; see docs/TROUBLESHOOTING.md#ptrace-restrictions\n"
            "[PASS] workspace writable\n"
            "[PASS] VantorQuill 0.1.0-alpha.5\n"
            "\n"
            "Not ready.\n"
            "VantorQuill did not change privileges, sysctls, or security settings.\n"
            "status=2");
  // The workspace probe still ran in the child after the observer failed, and its file must be
  // gone too.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(RunDoctor, DeletedWorkingDirectoryIsNotReady) {
  ScratchDir dir;
  // The order matters: the directory is entered first and removed while it is current. getcwd then
  // fails with ENOENT, so the error comes from current_directory and probe_workspace is not
  // called.
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0777), 0);
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "work").c_str()), 0);
  std::uint8_t status = 99;
  const std::string out = capture_stdout([&] { status = run_doctor().value(); });
  // Searches for the workspace lines only, so this test does not depend on the observer's result.
  EXPECT_NE(out.find("[FAIL] workspace is not writable\n"
                     "       Action: No such file or directory (os error 2); use a writable "
                     "project directory for learn/init output\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nNot ready.\n"), std::string::npos);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace vantorquill::cli::self_service
