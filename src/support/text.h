#pragma once
// Raw operating-system strings and their conversion to text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorquill::support {

/// A raw operating-system string (argument, path): bytes that need not be UTF-8.
using OsString = std::string;

/// Decodes `bytes` as UTF-8, replacing every maximal invalid subsequence with U+FFFD
/// (the WHATWG/Unicode "substitution of maximal subparts" rule). Valid text is copied unchanged.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// True when `text` is empty or holds only Unicode White_Space code points. A byte that does
/// not begin a complete UTF-8 sequence is never white space.
[[nodiscard]] bool is_blank(std::string_view text);

/// An ASCII byte and the escape that append_escaped writes in its place.
struct NamedEscape {
  char byte;
  std::string_view escape;
};

/// Appends `text` to `out` with every character that would make it read differently than it
/// is on a terminal written as `\u{hex}` (lowercase digits, no leading zeros): C0 controls,
/// DEL, C1 controls, zero-width and bidirectional formatting characters, line and paragraph
/// separators. Bytes listed in `named` get their own escape instead. Everything else, bytes
/// that are not UTF-8 included, is copied as it is.
void append_escaped(std::string& out, std::string_view text,
                    std::span<const NamedEscape> named = {});

/// `text` escaped by append_escaped without named escapes, for text from files and targets
/// that is shown on a terminal.
[[nodiscard]] std::string terminal_safe(std::string_view text);

/// The system's text for an error number followed by " (os error N)",
/// for example "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

/// An optional number as the outcome lines show it: "None", or "Some(n)" with n in decimal.
[[nodiscard]] std::string optional_number_text(std::optional<std::int32_t> value);

}  // namespace vantorquill::support
