/*
 * Reads whole input files into memory, finds the working directory and joins paths, turning
 * failures into text for the caller. read_file opens the path first and then examines the
 * descriptor, so the type and size it checks belong to the very file it reads.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace vantorquill::support {
namespace {

// Used once S_ISREG has failed; symbolic links do not get here, since the open has followed them.
std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

constexpr std::string_view TOO_LARGE = "larger than 1 GiB, the limit for an input file";

}  // namespace

// An empty directory acts like the root: "" and "a" give "/a".
std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Result<std::string, std::string> current_directory() {
  // ERANGE means the path did not fit, so the buffer doubles (256, 512, 1024) until it does; other
  // errors end the loop.
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return unexpected(os_error_text(errno));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string, std::string> read_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without writer from waiting; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  // The error text is built before the call, so close cannot disturb the errno it came from.
  const auto fail = [fd](std::string error) -> Result<std::string, std::string> {
    ::close(fd);
    return unexpected(std::move(error));
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode))
    return fail(std::string(file_type_name(status.st_mode)) + ", not a regular file");
  if (static_cast<std::uintmax_t>(status.st_size) > INPUT_FILE_LIMIT)
    return fail(std::string(TOO_LARGE));
  std::string bytes;
  // The size is only a hint for reserving; the loop below reads until end of file whatever it
  // says.
  if (status.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size) + READ_SPARE_CAPACITY);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (bytes.size() + static_cast<std::size_t>(n) > INPUT_FILE_LIMIT)
      return fail(std::string(TOO_LARGE));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Moved into the result, so the reserved spare capacity reaches the caller.
  return bytes;
}

}  // namespace vantorquill::support
