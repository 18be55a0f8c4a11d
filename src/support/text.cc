#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace vantorquill::support {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid; `bad` then
// holds how many bytes form the maximal invalid subpart to replace by one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    bad = k + 1;
  }
  return need;
}

/// The code point at `at`, advancing past it; nullopt (and one byte consumed) when no complete
/// sequence starts there.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length - 1 > text.size()) return std::nullopt;
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
    ++at;
  }
  return point;
}

/// Characters beyond ASCII that would make a text read differently than it is: C1 controls,
/// zero-width and bidirectional formatting characters, line and paragraph separators.
constexpr std::pair<char32_t, char32_t> INVISIBLE_RANGES[] = {
    {0x80, 0x9F},     {0x200B, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF},
};

/// Appends `\u{hex}`, the digits lowercase and without leading zeros.
void append_code_point_escape(std::string& out, char32_t point) {
  char digits[8];  // enough for any 32-bit value
  char* end = std::to_chars(std::begin(digits), std::end(digits), std::uint32_t{point}, 16).ptr;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

/// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII fast path: most paths and arguments are plain ASCII.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    std::size_t bad;
    const std::size_t len = valid_sequence(bytes, i, bad);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    const std::size_t len = valid_sequence(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto point = next_code_point(text, at);
    if (!point || !is_white_space(*point)) return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text, std::span<const NamedEscape> named) {
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    const auto escape = std::ranges::find(named, c, &NamedEscape::byte);
    std::size_t bad, length = 1;
    if (escape != named.end()) {
      out += escape->escape;
    } else if (byte < 0x20 || byte == 0x7F) {
      append_code_point_escape(out, byte);
    } else if (byte >= 0x80 && (length = valid_sequence(text, at, bad)) > 1) {
      char32_t point = byte & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k)
        point = point << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
      const bool invisible = std::ranges::any_of(INVISIBLE_RANGES, [&](const auto& range) {
        return point >= range.first && point <= range.second;
      });
      if (invisible)
        append_code_point_escape(out, point);
      else
        out.append(text.substr(at, length));
    } else {
      length = 1;  // ASCII, or a byte that begins no UTF-8 sequence: copied as it is
      out += c;
    }
    at += length;
  }
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string optional_number_text(std::optional<std::int32_t> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace vantorquill::support
