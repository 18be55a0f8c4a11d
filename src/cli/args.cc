/*
 * Builds the error and output text that commands share. A command composes an argument error with
 * `usage`, and `error_display` later takes that same ending off again, so that only the part
 * before it is escaped. Both go by the one constant `USAGE_TEXT`; there is no other shared state.
 * Failures travel back as error text, and nothing here ends the process.
 */
#include <unistd.h>

#include "cli/cli.h"
#include "support/fd_io.h"

namespace vantorquill::cli {
namespace {

// Must stay the very end of an argument error: anything appended behind it would stop
// `error_display` from finding it as a suffix.
constexpr std::string_view USAGE_TEXT =
    "\n\n"
    "usage:\n"
    "  vantorquill observe -- COMMAND [ARGS...]\n"
    "  vantorquill observe --backend experimental-libbpf --collector PATH -- COMMAND [ARGS...]\n"
    "  vantorquill learn [OPTIONS] -- COMMAND [ARGS...]\n"
    "\n"
    "observe options:\n"
    "  --backend NAME      ptrace (default) or experimental-libbpf\n"
    "  --collector PATH    explicit companion path; required for experimental-libbpf\n"
    "\n"
    "learn options:\n"
    "  --output PATH       output lockfile (default: vantorquill.lock.json)\n"
    "  --overwrite         explicitly replace an existing lockfile\n"
    "  --label LABEL       privacy-safe logical command label\n"
    "  --workspace PATH    declared workspace root\n"
    "  --home PATH         declared home root\n"
    "  --tmp PATH          declared temp root; repeatable\n"
    "  --run-tmp PATH      declared run-specific temp root\n"
    "  --cache NAME=PATH   declared named cache root; repeatable\n"
    "\n"
    "check options:\n"
    "  --baseline PATH     baseline lockfile (default: vantorquill.lock.json)\n"
    "  --policy PATH       explicit policy JSON (default: built-in REVIEW for unmatched drift)\n"
    "  --diff-only         emit raw M4 diff and do not evaluate policy\n"
    "  --json              emit machine-readable JSON to stdout\n"
    "  --json-output PATH  write verdict JSON directly to a file\n"
    "  --markdown-output PATH\n"
    "                      write Markdown verdict summary directly to a file\n"
    "  --workspace PATH    declared workspace root\n"
    "  --home PATH         declared home root\n"
    "  --tmp PATH          declared temp root; repeatable\n"
    "  --run-tmp PATH      declared run-specific temp root\n"
    "  --cache NAME=PATH   declared named cache root; repeatable";

}  // namespace

std::string usage(std::string_view message) {
  std::string text(message);
  text.append(USAGE_TEXT);
  return text;
}

std::string error_display(std::string_view message) {
  // The suffix is matched byte for byte. "bad" plus the usage text comes out as the escaped "bad"
  // plus the unchanged usage text; a message without that ending is escaped whole.
  const bool with_usage = message.ends_with(USAGE_TEXT);
  if (with_usage) message.remove_suffix(USAGE_TEXT.size());
  std::string text = support::terminal_safe(message);
  if (with_usage) text.append(USAGE_TEXT);
  return text;
}

Result<std::string_view, std::string> option_value(Args args, std::size_t index,
                                                   std::string_view name) {
  // With three arguments, index 1 yields the last one and index 2 is an error, since 2 + 1 >= 3.
  // The value itself is not inspected, so one that starts with "--" is taken as well.
  if (index + 1 >= args.size()) return unexpected(usage(std::string(name) + " requires a value"));
  // The view points into the argument's own storage and must not outlive it.
  return std::string_view(args[index + 1]);
}

std::string path_string(std::string_view raw) { return support::lossy_utf8(raw); }

CommandResult write_stdout(std::string_view bytes) {
  auto written = support::write_all(STDOUT_FILENO, bytes);
  if (!written)
    return unexpected("cannot write to standard output: " +
                      support::os_error_text(written.error()));
  return {};
}

}  // namespace vantorquill::cli
