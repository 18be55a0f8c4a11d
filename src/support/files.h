#pragma once
// Reading the inputs the commands are given, and the current directory. Error texts are the
// operating system's, in the form of os_error_text, or name what is wrong with the file.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace vantorquill::support {

/// `directory` joined with the relative `name`; a directory ending in "/" gets no second one.
[[nodiscard]] std::string join_path(std::string_view directory, std::string_view name);

/// The current working directory as raw bytes, or the error text.
[[nodiscard]] Result<std::string, std::string> current_directory();

/// The largest input file read_file accepts: 1 GiB.
inline constexpr std::size_t INPUT_FILE_LIMIT = std::size_t{1} << 30;
/// The spare capacity read_file leaves behind the content, so that the JSON reader (which
/// needs that much padding) parses a file where it lies instead of copying it.
inline constexpr std::size_t READ_SPARE_CAPACITY = 64;

/// The whole content of the regular file `path` (symbolic links followed). The error text is
/// the system's for a failed open or read, or says that the path is no regular file (a FIFO,
/// device or directory, refused before anything could block) or is larger than
/// INPUT_FILE_LIMIT.
[[nodiscard]] Result<std::string, std::string> read_file(const std::string& path);

}  // namespace vantorquill::support
