#pragma once
// The command-line front end: argument helpers shared by every command, and the commands.
// Commands never print their own fatal errors; they return them as text and `main` prints.
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/text.h"
#include "support/version.h"

namespace vantorquill::cli {

using support::OsString;
using Args = std::span<const OsString>;
/// Success, or the error text that `main` prints after "vantorquill: ".
using CommandResult = Result<void, std::string>;
/// A status chosen by the command (check), or the error text.
using StatusResult = Result<std::uint8_t, std::string>;

using support::VERSION;

/// `message` followed by the usage text (which begins with two line feeds).
[[nodiscard]] std::string usage(std::string_view message);

/// `message` as the error line shows it: every character that would read differently on a
/// terminal escaped (support::terminal_safe), since paths, arguments and strings of files and
/// targets reach error messages; the usage text that ends an argument error stays as it is.
[[nodiscard]] std::string error_display(std::string_view message);

/// The argument after position `index`, or the usage error "{name} requires a value".
[[nodiscard]] Result<std::string_view, std::string> option_value(Args args, std::size_t index,
                                                                 std::string_view name);

/// `text` as a whole number in decimal, all of it digits; none when it is empty, has anything
/// else or does not fit `Number`.
template <class Number>
[[nodiscard]] std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

/// Lossy UTF-8 text of a raw argument (invalid sequences become U+FFFD).
[[nodiscard]] std::string path_string(std::string_view raw);

using support::optional_number_text;

/// Writes all of `bytes` to standard output; a failed or short write is the error
/// "cannot write to standard output: " and the system's text.
[[nodiscard]] CommandResult write_stdout(std::string_view bytes);

/// Dispatches one process invocation (`argv` without the program name) and returns the exit
/// status; prints help, version and errors itself.
[[nodiscard]] std::uint8_t run_main(Args argv);

[[nodiscard]] CommandResult run_observe(Args args);
[[nodiscard]] CommandResult run_learn(Args args);
[[nodiscard]] StatusResult run_check(Args args);
[[nodiscard]] CommandResult run_render_error(Args args);
[[nodiscard]] CommandResult run_explain(Args args);
[[nodiscard]] StatusResult run_doctor();
[[nodiscard]] CommandResult run_init(Args args);
[[nodiscard]] CommandResult run_suggest(Args args);
[[nodiscard]] CommandResult run_merge(Args args);

}  // namespace vantorquill::cli
