/*
 * Wraps getcwd, path joining, write and close for the commands, turning system call failures into
 * error text so that callers need not look at errno.
 */
#include "cli/self_service/files.h"

#include <unistd.h>

#include <cerrno>

#include "support/text.h"

namespace vantorquill::cli::self_service {

Result<std::string, std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return unexpected(support::os_error_text(errno));
    // ERANGE means the path did not fit: 256 bytes become 512, then 1024, until it does.
    buffer.resize(buffer.size() * 2);
  }
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // Avoids a double slash: "/" and "a" give "/a". An empty directory also gives "/a", not a
  // relative path.
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(support::os_error_text(errno));
    }
    // write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> close_fd(int fd) {
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(support::os_error_text(errno));
  return {};
}

}  // namespace vantorquill::cli::self_service
