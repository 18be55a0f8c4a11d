// The lockfile writer against the real file system: every row of its failure table, leftover
// temporaries, racing writers, and (as root) read-only and full file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "baseline/baseline.h"

namespace vantorquill::baseline {
namespace {

namespace fs = std::filesystem;

// Builds a complete lock in which only the label varies, so two locks with different labels can be
// told apart by their file content in the race tests.
BaselineLock lock_labelled(std::string label) {
  BaselinePayload p;
  p.tool = {"vantorquill", "0.1.0-alpha.5"};
  p.command = {
      {{"/usr/bin/make", model::PathClass::System, model::PathResolution::Lexical}, "make"},
      1,
      std::move(label)};
  p.platform = {"linux", "x86_64"};
  p.observer = {"linux-ptrace-metadata-v2", {"exec_path"}, {"memory_mapped_io"}};
  p.canonical_surface.normalization.semantic_roots = {"workspace"};
  // Enough effects that the file is written in more than one page.
  for (int i = 0; i < 200; ++i)
    p.canonical_surface.effects.push_back(model::FilePathAccess{
        std::nullopt,
        {},
        model::FileOperation::Read,
        {"$WORKSPACE/src/file" + std::to_string(1000 + i) + ".c", model::PathClass::Workspace,
         model::PathResolution::KernelFdResolved},
        std::nullopt});
  // The result is dereferenced unchecked: the payload above has to stay one that `build_lock`
  // accepts.
  return *build_lock(std::move(p));
}

// The expected bytes come from the same `serialize_lock` call the writer makes, so these tests
// check what reaches the disk, not the JSON format.
std::string content_of(const BaselineLock& lock) { return *serialize_lock(lock); }

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected content.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns a result into text, so that one comparison covers both success and the exact error
// message.
std::string outcome(const Result<void, BaselineError>& done) {
  return done ? "ok" : "error: " + done.error().display();
}

// Repeats the writer's naming scheme with this process's id: attempt 6 for `x.lock` in process
// 4242 is ".x.lock.tmp.4242.6". Since the id is the writer's own, stale removal passes over such
// files, and they collide with the names it tries to reserve.
std::string temporary_name(std::string_view name, int attempt) {
  return "." + std::string(name) + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(attempt);
}

// Gives each test a scratch directory of its own, so a listing of the whole directory can prove
// that nothing was left behind.
class LockfileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so the buffer must be writable and `dir_` is
    // taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vq-lockfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The mount has to go first: while it covers the directory, the directory itself cannot be
    // removed. Detaching works even if something in it is still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  /// Mounts a tmpfs with `options` over the scratch directory; false when not permitted.
  bool mount_tmpfs(const char* options, unsigned long flags = 0) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options) != 0) return false;
    mounted_ = true;
    return true;
  }

  // Lists dot files too, so leftover temporaries show up. The set makes comparisons independent of
  // the directory's own order.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }
  std::string at(std::string_view name) const { return (dir_ / name).string(); }
  // The stream is a temporary object, closed at the end of the statement, so the bytes are in the
  // file before the writer runs.
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path dir_;
  bool mounted_ = false;
  const BaselineLock lock_ = lock_labelled("a");
};

// Covers both ways to publish: `link` followed by `unlink` without overwrite, `rename` with it.
TEST_F(LockfileWriter, NewFileHoldsTheRenderedLockAndNoTemporaryRemains) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    const std::string name = overwrite ? "renamed.lock.json" : "linked.lock.json";
    EXPECT_EQ(outcome(write_lockfile(at(name), lock_, overwrite)), "ok");
    EXPECT_EQ(read_file(at(name)), content_of(lock_));
    // Right after `link` the file has two names; a count of 1 shows that the temporary one was
    // removed.
    EXPECT_EQ(fs::hard_link_count(at(name)), 1u);
  }
  EXPECT_EQ(names(), (std::set<std::string>{"linked.lock.json", "renamed.lock.json"}));
}

TEST_F(LockfileWriter, ExistingFileIsKeptWithoutOverwriteAndReplacedWithIt) {
  const std::string lockfile = at("vantorquill.lock.json");
  write("vantorquill.lock.json", "old bytes\n");
  EXPECT_EQ(outcome(write_lockfile(lockfile, lock_, false)),
            "error: lockfile already exists: " + lockfile);
  EXPECT_EQ(read_file(lockfile), "old bytes\n");
  EXPECT_EQ(names(), std::set<std::string>{"vantorquill.lock.json"});

  EXPECT_EQ(outcome(write_lockfile(lockfile, lock_, true)), "ok");
  EXPECT_EQ(read_file(lockfile), content_of(lock_));
  EXPECT_EQ(names(), std::set<std::string>{"vantorquill.lock.json"});
}

// A path without a slash makes `split_target` choose "." as the directory.
TEST_F(LockfileWriter, BareFileNameGoesToTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const auto done = write_lockfile("bare.lock.json", lock_, false);
  // The current directory belongs to the whole process, so it is restored before the results are
  // checked.
  fs::current_path(before);
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_EQ(read_file(at("bare.lock.json")), content_of(lock_));
  EXPECT_EQ(names(), std::set<std::string>{"bare.lock.json"});
}

TEST_F(LockfileWriter, LeftoverTemporariesAreSkippedUntouched) {
  for (int attempt = 0; attempt <= 5; ++attempt)
    write(temporary_name("x.lock", attempt), "leftover " + std::to_string(attempt));
  // inotify shows every name the writer creates, in order.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  // The watch was added after the leftovers were written, so it reports only names created by this
  // call.
  EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, false)), "ok");
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so `read` fails once the queue is empty and the loop ends
  // instead of waiting.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at_byte = 0; at_byte < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at_byte);
      created.emplace_back(event->name);
      // Events vary in length: a fixed header, then `len` bytes holding the padded name.
      at_byte += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  // Attempts 0 to 5 hit existing files, so 6 is the first name created. `link` also counts as a
  // creation, which puts `x.lock` second.
  EXPECT_EQ(created, (std::vector<std::string>{temporary_name("x.lock", 6), "x.lock"}));
  for (int attempt = 0; attempt <= 5; ++attempt)
    EXPECT_EQ(read_file(at(temporary_name("x.lock", attempt))),
              "leftover " + std::to_string(attempt));
  // Six leftovers and the lockfile; temporary 6 is gone.
  EXPECT_EQ(names().size(), 7u);
}

/// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  // Reaping matters: an ended child that nobody waited for still exists for `kill(pid, 0)`, and
  // its temporary would not count as stale.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Sets up one file for each condition of `remove_stale_temporaries`; only the two that meet them
// all may disappear.
TEST_F(LockfileWriter, TemporaryOfAnEndedWriterIsRemovedOthersStay) {
  const pid_t ended = ended_process();
  const auto named = [](std::string_view lockfile, pid_t pid, std::string_view attempt) {
    return "." + std::string(lockfile) + ".tmp." + std::to_string(pid) + "." + std::string(attempt);
  };
  const std::string stale = named("x.lock", ended, "0"), stale_later = named("x.lock", ended, "17");
  const std::string locked = named("x.lock", ended, "1");  // in use across a PID namespace
  // The parent is still running, so `kill` does not report `ESRCH`.
  const std::string alive = named("x.lock", ::getppid(), "0");
  const std::string other_lockfile = named("y.lock", ended, "0");
  // The attempt part must be digits only, so `temporary_owner` returns 0 for "0a" and the file is
  // left alone.
  const std::string not_a_temporary = named("x.lock", ended, "0a");
  for (const std::string& name :
       {stale, stale_later, locked, alive, other_lockfile, not_a_temporary})
    write(name, std::string(100'000, 'p'));
  // The name passes every check, but `O_NOFOLLOW` makes the open fail on a symbolic link.
  fs::create_symlink(at(alive), at(named("x.lock", ended, "2")));
  const int holder = ::open(at(locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open file description, so the writer's attempt through its own
  // descriptor fails even within the same process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, false)), "ok");
  ::close(holder);
  EXPECT_EQ(names(), (std::set<std::string>{"x.lock", locked, alive, other_lockfile,
                                            not_a_temporary, named("x.lock", ended, "2")}));
}

TEST_F(LockfileWriter, SignalDuringTheWriteDiscardsTheTemporary) {
  // SIGTERM stays blocked in this thread, so it waits as it would during the write.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocking comes before `raise`; otherwise the default action would end the test process.
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &term, &before), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  const auto done = write_lockfile(at("x.lock"), lock_, false);
  const std::set<std::string> left = names();
  const timespec now{};
  // Takes the pending signal with a zero timeout, before the old mask returns; left pending, it
  // would be delivered then and end the process.
  const int taken = ::sigtimedwait(&term, nullptr, &now);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // Blocked before the call, it is the caller's to handle: the write goes ahead.
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_EQ(left, std::set<std::string>{"x.lock"});
  EXPECT_EQ(taken, SIGTERM);

  // Arriving while the writer holds it: the directory notification raises SIGTERM when the
  // temporary is created. The handler lets the process live to see the result.
  fs::remove(at("x.lock"));
  // Static, because a lambda used as a signal handler cannot capture.
  static volatile sig_atomic_t delivered = 0;
  struct sigaction counting = {};
  struct sigaction previous;
  counting.sa_handler = [](int) { delivered = delivered + 1; };
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &previous), 0);
  const int watched = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(watched, 0);
  // Directory notifications send `SIGIO` by default; this selects `SIGTERM` instead.
  ASSERT_EQ(::fcntl(watched, F_SETSIG, SIGTERM), 0);
  // Without `DN_MULTISHOT` the notification fires once, for the temporary, which is why exactly
  // one delivery is expected below.
  ASSERT_EQ(::fcntl(watched, F_NOTIFY, DN_CREATE), 0);
  const auto interrupted = write_lockfile(at("x.lock"), lock_, false);
  ::close(watched);
  ::sigaction(SIGTERM, &previous, nullptr);
  EXPECT_EQ(outcome(interrupted),
            "error: baseline I/O error: Interrupted system call (os error 4)");
  // The signal stayed blocked during the write and reached the handler when the writer released
  // it.
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(names(), std::set<std::string>{});
}

// Attempts 0 to 126 are taken, which leaves 127, the last value the loop tries.
TEST_F(LockfileWriter, TheLastOfTheHundredTwentyEightNamesStillServes) {
  for (int attempt = 0; attempt < 127; ++attempt) write(temporary_name("x.lock", attempt), "");
  EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, true)), "ok");
  EXPECT_EQ(read_file(at("x.lock")), content_of(lock_));
  // 127 leftovers and the lockfile, since the temporary was renamed.
  EXPECT_EQ(names().size(), 128u);
}

TEST_F(LockfileWriter, AllHundredTwentyEightNamesTakenFailsAndLeavesTheDirectory) {
  for (int attempt = 0; attempt < 128; ++attempt) write(temporary_name("x.lock", attempt), "");
  const auto before = names();
  EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, false)),
            "error: could not reserve a temporary lockfile beside " + at("x.lock"));
  EXPECT_EQ(names(), before);
}

TEST_F(LockfileWriter, PathsWithoutAFileNameAreRefusedBeforeAnythingIsCreated) {
  const std::string no_name = "error: baseline I/O error: lockfile path has no filename";
  // Each path ends in a slash or in "..", or is empty. `sub` does not exist, yet the message is
  // the same, because the name is checked before the directory is touched.
  for (const std::string& path : {std::string(), std::string("/"), at("") + "/", at("sub") + "/",
                                  at("sub") + "/..", std::string("..")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(write_lockfile(path, lock_, true)), no_name);
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(LockfileWriter, UnusableDirectoriesReportTheSystemError) {
  write("plain", "not a directory");
  struct Case {
    std::string path;
    std::string want;
  };
  // The error comes from creating the temporary; the cleanup before it ignores a directory it
  // cannot open.
  const Case cases[] = {
      {at("missing") + "/x.lock",
       "error: baseline I/O error: No such file or directory (os error 2)"},
      {at("plain") + "/x.lock", "error: baseline I/O error: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(write_lockfile(c.path, lock_, false)), c.want);
  }
  EXPECT_EQ(names(), std::set<std::string>{"plain"});
}

TEST_F(LockfileWriter, LinkOrRenameFailureRemovesTheTemporary) {
  fs::create_directories(dir_ / "taken" / "child");
  // Renaming a file over a non-empty directory fails; linking onto it finds the name taken.
  EXPECT_EQ(outcome(write_lockfile(at("taken"), lock_, true)),
            "error: baseline I/O error: Is a directory (os error 21)");
  EXPECT_EQ(outcome(write_lockfile(at("taken"), lock_, false)),
            "error: lockfile already exists: " + at("taken"));
  EXPECT_EQ(names(), std::set<std::string>{"taken"});
}

TEST_F(LockfileWriter, UnverifiedLockIsNeverWritten) {
  BaselineLock tampered = lock_;
  // The label changes after the digest was computed, so `serialize_lock`, the writer's first step,
  // refuses the lock before a temporary exists.
  tampered.payload.command.label = "b";
  auto done = write_lockfile(at("x.lock"), tampered, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), BaselineError::Kind::DigestMismatch);
  EXPECT_TRUE(names().empty());
}

TEST_F(LockfileWriter, ReadOnlyFileSystemIsReported) {
  if (!mount_tmpfs("size=64k", MS_RDONLY)) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, false)),
            "error: baseline I/O error: Read-only file system (os error 30)");
  EXPECT_TRUE(names().empty());
}

TEST_F(LockfileWriter, FullFileSystemLeavesNeitherLockfileNorTemporary) {
  if (!mount_tmpfs("size=64k")) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  // Fill every block; inodes remain, so the temporary is created and its write fails.
  {
    const int fd = ::open(at("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // 64 KiB hold 16 such blocks; the write after them fails and ends the loop.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // The failure comes before publication, so both modes must give the same result.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    EXPECT_EQ(outcome(write_lockfile(at("x.lock"), lock_, overwrite)),
              "error: baseline I/O error: No space left on device (os error 28)");
    EXPECT_EQ(names(), std::set<std::string>{"filler"});
  }
}

// Two processes race for one new name, many times: exactly one links it, the other is told it
// exists, and the file is always one writer's whole content.
TEST_F(LockfileWriter, RacingWritersWithoutOverwriteHaveExactlyOneWinner) {
  const BaselineLock locks[] = {lock_labelled("first"), lock_labelled("second")};
  for (int round = 0; round < 40; ++round) {
    const std::string lockfile = at("race" + std::to_string(round) + ".lock");
    // Serves as a starting gate: both children block in `read` until the parent closes the last
    // write end, which releases them together.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int who = 0; who < 2; ++who) {
      children[who] = ::fork();
      ASSERT_GE(children[who], 0);
      if (children[who] == 0) {
        ::close(start[1]);
        char go;
        (void)!::read(start[0], &go, 1);  // returns at EOF, when the parent closes its end
        auto done = write_lockfile(lockfile, locks[who], false);
        ::_exit(done ? 0 : done.error().kind() == BaselineError::Kind::LockfileExists ? 1 : 2);
      }
    }
    ::close(start[0]);
    ::close(start[1]);
    // Exit code 0 means the child published its lock, 1 that it found the name taken, 2 any other
    // error.
    int codes[2];
    for (int who = 0; who < 2; ++who) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[who], &status, 0), children[who]);
      ASSERT_TRUE(WIFEXITED(status));
      codes[who] = WEXITSTATUS(status);
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(std::min(codes[0], codes[1]), 0);
    // With a minimum of 0, a maximum of 1 leaves only one winner and one loser: two winners would
    // give 0, and any other error 2.
    ASSERT_EQ(std::max(codes[0], codes[1]), 1);
    EXPECT_EQ(read_file(lockfile), content_of(locks[codes[0] == 0 ? 0 : 1]));
  }
  EXPECT_EQ(names().size(), 40u);  // no temporary of either writer remains
}

TEST_F(LockfileWriter, RacingWritersWithOverwriteLeaveOneWholeFile) {
  const BaselineLock locks[] = {lock_labelled("first"), lock_labelled("second")};
  const std::string lockfile = at("shared.lock");
  pid_t children[2];
  for (int who = 0; who < 2; ++who) {
    children[who] = ::fork();
    ASSERT_GE(children[who], 0);
    if (children[who] == 0) {
      // After a first failure `ok` stays false and the remaining writes are skipped.
      bool ok = true;
      for (int i = 0; i < 50; ++i)
        ok = ok && write_lockfile(lockfile, locks[who], true).has_value();
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string content = read_file(lockfile);
  // Whichever rename came last decides the content; both locks are acceptable, a mixture or a
  // partial file is not.
  EXPECT_TRUE(content == content_of(locks[0]) || content == content_of(locks[1]));
  EXPECT_EQ(names(), std::set<std::string>{"shared.lock"});
}

}  // namespace
}  // namespace vantorquill::baseline
