#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd_io.h"
#include "support/text.h"

namespace vantorquill::cli {

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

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

bool entry_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void, std::string> write_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  auto closed = close_fd(fd);
  if (!written) return written;
  return closed;
}

}  // namespace vantorquill::cli
