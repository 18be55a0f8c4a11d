/*
 * Wraps POSIX file calls so that a failure comes back as the system's error text. Content reaches
 * a path in two ways: write_file_truncating and write_new_file open the final path and write
 * straight to it, while publish_file fills a temporary file and gives it the final name only once
 * it is complete. No state is kept between calls.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/fd_io.h"
#include "support/text.h"

namespace vantorquill::cli {

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  auto written = support::write_all(fd, bytes);
  if (!written) return unexpected(support::os_error_text(written.error()));
  return {};
}

Result<void, std::string> close_fd(int fd) {
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(support::os_error_text(errno));
  return {};
}

Result<void, std::string> write_file_truncating(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(support::os_error_text(errno));
  return write_and_close(fd, bytes);
}

Result<void, std::string> write_new_file(const std::string& path, std::string_view bytes) {
  // O_EXCL also refuses to follow a symbolic link at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(support::os_error_text(errno));
  return write_and_close(fd, bytes);
}

namespace {

/// The directory part of `path` ("." for a bare name) and the name after the last slash.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // "/a" splits into "/" and "a"; "dir/" gives an empty name, which publish_file refuses.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<void, std::string> check_creatable(const std::string& path) {
  const std::string directory = split_path(path).first;
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) return unexpected(support::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return unexpected(support::os_error_text(ENOTDIR));
  // Adding an entry needs both write and search permission on the directory; nothing is created
  // here, so a later open can still fail.
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return unexpected(support::os_error_text(errno));
  return {};
}

Result<void, std::string> publish_file(
    const std::string& path, bool replace,
    support::FunctionRef<Result<void, std::string>(int fd)> fill) {
  const auto [directory, name] = split_path(path);
  if (name.empty() || name == "." || name == "..")
    return unexpected(support::os_error_text(EISDIR));
  // Placed in the target's own directory because rename and link cannot cross file systems;
  // "a.json" under pid 42 becomes ".a.json.tmp.42".
  const std::string temporary =
      join_path(directory, "." + name + ".tmp." + std::to_string(::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(support::os_error_text(errno));
  auto filled = fill(fd);
  // Data is flushed before the final name appears; fill must leave fd open for this and for the
  // close below.
  if (filled && ::fsync(fd) != 0) filled = unexpected(support::os_error_text(errno));
  auto closed = close_fd(fd);
  if (filled && !closed) filled = std::move(closed);
  if (filled) {
    // link() refuses an existing entry, so nothing that appeared during the run is replaced.
    const int published = replace ? ::rename(temporary.c_str(), path.c_str())
                                  : ::link(temporary.c_str(), path.c_str());
    if (published != 0) filled = unexpected(support::os_error_text(errno));
  }
  (void)::unlink(temporary.c_str());  // gone already after a rename
  return filled;
}

// lstat does not follow a final link, so a dangling one still counts; an lstat failure of whatever
// cause reads as absent.
bool entry_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Takes over fd and closes it even after a failed write, whose error outranks the one from close.
Result<void, std::string> write_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  auto closed = close_fd(fd);
  if (!written) return written;
  return closed;
}

}  // namespace vantorquill::cli
