#include "support/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vantorquill::support {

Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else (a traced target sharing the descriptor) made it non-blocking: wait until
      // it takes bytes again. A hang-up or error shows in the next write's errno.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return unexpected(errno);
      continue;
    }
    if (n < 0) return unexpected(errno);
    if (n == 0) return unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vantorquill::support
