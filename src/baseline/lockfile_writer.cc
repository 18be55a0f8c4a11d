// Durable, atomic publication of a lockfile: the only file of the module that touches the OS.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "baseline/baseline.h"
#include "support/fd_io.h"

namespace vantorquill::baseline {
namespace {

constexpr int TEMPORARY_ATTEMPTS = 128;

// The directory that will hold the lockfile and the lockfile's own name, or nothing when the
// path names no file: empty, ending in "/" (a directory) or in "..".
struct Target {
  std::string directory;
  std::string name;
};

std::optional<Target> split_target(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  if (slash == std::string_view::npos) return Target{".", std::string(name)};
  std::string_view directory = path.substr(0, slash);
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  // Only slashes before the name: the name sits in the root directory.
  return Target{directory.empty() ? "/" : std::string(directory), std::string(name)};
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Removal on a failure path is best effort: its own error never replaces the one returned.
void discard(const std::string& path) { (void)::unlink(path.c_str()); }

Result<void, BaselineError> write_all(int fd, std::string_view bytes) {
  auto written = support::write_all(fd, bytes);
  if (!written) return unexpected(BaselineError::io(written.error()));
  return {};
}

/// ".{name}.tmp.": what every temporary of the lockfile `name` begins with.
std::string temporary_stem(const Target& target) {
  return "." + support::lossy_utf8(target.name) + ".tmp.";
}

/// The process id in a temporary's name past the stem ("{pid}.{attempt}"), or 0.
pid_t temporary_owner(std::string_view rest) {
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return 0;
  for (std::size_t i = dot + 1; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return 0;
  pid_t pid = 0;
  const auto parsed = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (parsed.ec != std::errc() || parsed.ptr != rest.data() + dot || pid <= 0) return 0;
  return pid;
}

/// Removes the temporaries of this lockfile that a writer killed outright (SIGKILL, a crash)
/// left behind: named for a process that no longer exists, a regular file, and not locked,
/// since a live writer holds a lock on its temporary (which also covers writers whose process
/// ids belong to another PID namespace). Best effort: nothing here fails the write.
void remove_stale_temporaries(const Target& target) {
  DIR* directory = ::opendir(target.directory.c_str());
  if (directory == nullptr) return;
  const std::string stem = temporary_stem(target);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(stem)) continue;
    const pid_t owner = temporary_owner(name.substr(stem.size()));
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    const int fd =
        ::openat(::dirfd(directory), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      (void)::unlinkat(::dirfd(directory), entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(directory);
}

/// SIGINT, SIGTERM, SIGHUP and SIGQUIT held from the temporary's creation until the publish
/// is decided: one that arrives meanwhile discards the temporary instead of cutting the write
/// short and leaving it behind.
class HeldSignals {
 public:
  HeldSignals() {
    sigemptyset(&held_);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held_, s);
    holding_ = ::sigprocmask(SIG_BLOCK, &held_, &before_) == 0;
  }
  ~HeldSignals() { release(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  /// Whether one of them is waiting to be delivered and would not be ignored.
  bool arrived() const {
    sigset_t pending;
    if (!holding_ || ::sigpending(&pending) != 0) return false;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (sigismember(&pending, s) != 1 || sigismember(&before_, s) == 1) continue;
      struct sigaction action;
      if (::sigaction(s, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
          action.sa_handler == SIG_IGN)
        continue;
      return true;
    }
    return false;
  }
  /// Delivers what arrived: with the default action the process ends here.
  void release() {
    if (holding_) (void)::sigprocmask(SIG_SETMASK, &before_, nullptr);
    holding_ = false;
  }

 private:
  sigset_t held_;
  sigset_t before_;
  bool holding_ = false;
};

struct Reserved {
  int fd;
  std::string path;
};

Result<Reserved, BaselineError> reserve_temporary(const Target& target, std::string_view path) {
  const std::string prefix = temporary_stem(target) + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    std::string candidate = join(target.directory, prefix + std::to_string(attempt));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return Reserved{fd, std::move(candidate)};
    // A leftover or a concurrent writer's file: take the next number.
    if (errno != EEXIST) return unexpected(BaselineError::io(errno));
  }
  return unexpected(BaselineError::temporary_reservation_failed(std::string(path)));
}

Result<void, BaselineError> sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(BaselineError::io(errno));
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) return unexpected(BaselineError::io(error));
  return {};
}

}  // namespace

Result<void, BaselineError> write_lockfile(std::string_view path, const BaselineLock& lock,
                                           bool overwrite) {
  auto content = serialize_lock(lock);
  if (!content) return unexpected(content.error());
  const auto target = split_target(path);
  if (!target) return unexpected(BaselineError::invalid_input("lockfile path has no filename"));
  // A path with a NUL byte cannot name a file; the C calls would silently cut it short.
  if (path.find('\0') != std::string_view::npos) return unexpected(BaselineError::io(EINVAL));

  remove_stale_temporaries(*target);
  HeldSignals signals;
  auto temporary = reserve_temporary(*target, path);
  if (!temporary) return unexpected(temporary.error());
  const int fd = temporary->fd;
  const std::string& temporary_path = temporary->path;
  // The lock marks the temporary as in use for remove_stale_temporaries; the duplicate keeps
  // it held after the writing descriptor is closed, until the function returns.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  const int guard = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } const hold{guard};

  auto written = write_all(fd, *content);
  if (written && ::fsync(fd) != 0) written = unexpected(BaselineError::io(errno));
  // close() can still report a deferred write error; such a file is not trusted either.
  if (::close(fd) != 0 && written) written = unexpected(BaselineError::io(errno));
  if (written && signals.arrived()) written = unexpected(BaselineError::io(EINTR));
  if (!written) {
    discard(temporary_path);
    signals.release();
    return unexpected(written.error());
  }

  const std::string lockfile(path);
  if (overwrite) {
    if (::rename(temporary_path.c_str(), lockfile.c_str()) != 0) {
      const int error = errno;
      discard(temporary_path);
      return unexpected(BaselineError::io(error));
    }
  } else {
    // The link decides atomically: of two writers racing for a new name exactly one wins.
    if (::link(temporary_path.c_str(), lockfile.c_str()) != 0) {
      const int error = errno;
      discard(temporary_path);
      if (error == EEXIST) return unexpected(BaselineError::lockfile_exists(lockfile));
      return unexpected(BaselineError::io(error));
    }
    if (::unlink(temporary_path.c_str()) != 0) return unexpected(BaselineError::io(errno));
  }
  return sync_directory(target->directory);
}

}  // namespace vantorquill::baseline
