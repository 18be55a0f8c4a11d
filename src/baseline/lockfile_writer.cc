// Durable, atomic publication of a lockfile: the only file of the module that touches the OS.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

struct Reserved {
  int fd;
  std::string path;
};

Result<Reserved, BaselineError> reserve_temporary(const Target& target, std::string_view path) {
  const std::string prefix =
      "." + support::lossy_utf8(target.name) + ".tmp." + std::to_string(::getpid()) + ".";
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

  auto temporary = reserve_temporary(*target, path);
  if (!temporary) return unexpected(temporary.error());
  const int fd = temporary->fd;
  const std::string& temporary_path = temporary->path;

  auto written = write_all(fd, *content);
  if (written && ::fsync(fd) != 0) written = unexpected(BaselineError::io(errno));
  // close() can still report a deferred write error; such a file is not trusted either.
  if (::close(fd) != 0 && written) written = unexpected(BaselineError::io(errno));
  if (!written) {
    discard(temporary_path);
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
