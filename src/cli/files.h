#pragma once
// The few file-system services the commands share (reading inputs is support/files.h). Error texts
// are the operating system's, in the form of support::os_error_text.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/function_ref.h"
#include "support/result.h"

namespace vantorquill::cli {

using support::join_path;

/// Writes all of `bytes` to `fd`, retrying short writes and EINTR; the error text on failure.
[[nodiscard]] Result<void, std::string> write_all(int fd, std::string_view bytes);

/// Creates or truncates `path` (0666 before the umask) and writes all of `bytes`; the error
/// text on failure.
[[nodiscard]] Result<void, std::string> write_file_truncating(const std::string& path,
                                                              std::string_view bytes);

/// Creates `path` (0666 before the umask), failing when anything already exists there, even a
/// dangling symbolic link, and writes all of `bytes`; the error text on failure.
[[nodiscard]] Result<void, std::string> write_new_file(const std::string& path,
                                                       std::string_view bytes);

/// Whether a file could be created at `path` now: its directory exists, is a directory and is
/// writable. The error text is the system's (ENOTDIR, ENOENT, EACCES, EROFS).
[[nodiscard]] Result<void, std::string> check_creatable(const std::string& path);

/// Publishes a file at `path` that no reader sees half written: `fill` writes the content to a
/// temporary ".{name}.tmp.{pid}" beside it, which is fsynced and then renamed over `path`
/// (`replace`) or hard-linked to it (an existing entry, a dangling link included, gives the
/// system's EEXIST text). The temporary is removed on every path.
[[nodiscard]] Result<void, std::string> publish_file(
    const std::string& path, bool replace,
    support::FunctionRef<Result<void, std::string>(int fd)> fill);

/// True when a directory entry of any type, a dangling symbolic link included, is at `path`.
[[nodiscard]] bool entry_exists(const std::string& path);

/// Closes `fd`; the error text when the kernel reports one (data may not have reached the file).
[[nodiscard]] Result<void, std::string> close_fd(int fd);

/// Writes all of `bytes` to `fd` and closes it, also after a failed write; the first error text.
[[nodiscard]] Result<void, std::string> write_and_close(int fd, std::string_view bytes);

}  // namespace vantorquill::cli
