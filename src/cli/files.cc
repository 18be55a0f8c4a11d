#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "model/json_reader.h"
#include "support/fd_io.h"
#include "support/text.h"

namespace vantorquill::cli {

Result<std::string, std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return unexpected(support::os_error_text(errno));
    buffer.resize(buffer.size() * 2);
  }
}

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

Result<std::string, int> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  std::string bytes;
  // Room for the whole file and the JSON reader's padding, so that a lockfile or policy is
  // parsed where it lies instead of being copied.
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size) + model::json::Input::PADDING);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void, std::string> write_file_truncating(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(support::os_error_text(errno));
  return write_and_close(fd, bytes);
}

Result<void, std::string> write_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  auto closed = close_fd(fd);
  if (!written) return written;
  return closed;
}

}  // namespace vantorquill::cli
