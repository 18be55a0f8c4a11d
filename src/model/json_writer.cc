/*
 * Renders JSON by appending to a string the caller owns; nothing here clears it or reads it back.
 * String text goes out in runs: a scan finds the next byte that needs an escape, the stretch
 * before it is appended whole, then the escape, and the scan resumes one byte later. Each scalar
 * writer calls before_value first, which adds the comma and indentation due inside a container, or
 * nothing right after a key.
 */
#include "model/json_writer.h"

#include <emmintrin.h>

#include <charconv>

namespace vantorquill::model {
namespace {

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

/// The first byte of [p, end) that needs an escape, or `end`. Sixteen bytes at a time with
/// SSE2 (part of every x86-64 CPU); the tail byte by byte.
const char* find_escape(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  // The condition measures what is left, so a sixteen-byte load never reads past `end`; up to
  // fifteen bytes fall to the loop below.
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned bytes <= 0x1f are those whose minimum with 0x1f is themselves.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes);
    const __m128i special = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first match: a quote at
    // offset 5 alone gives 0x20 and p + 5. The zero test must come first, because __builtin_ctz(0)
    // is undefined.
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(mask);
  }
  while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      break;
    case '\\':
      out.append("\\\\", 2);
      break;
    case '\b':
      out.append("\\b", 2);
      break;
    case '\t':
      out.append("\\t", 2);
      break;
    case '\n':
      out.append("\\n", 2);
      break;
    case '\f':
      out.append("\\f", 2);
      break;
    case '\r':
      out.append("\\r", 2);
      break;
    default: {
      const char escaped[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      out.append(escaped, 6);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  out.push_back('"');
  for (;;) {
    const char* const special = find_escape(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    append_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out.push_back('"');
}

JsonWriter& JsonWriter::uint(std::uint64_t value) {
  before_value();
  // The longest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room and
  // its error code is not read.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::int_(std::int64_t value) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw_value(std::string_view json) {
  // The text is neither escaped nor checked; the caller must pass exactly one complete JSON value.
  before_value();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::string_array(const std::vector<std::string>& values) {
  begin_array();
  for (const std::string& v : values) string(v);
  return end_array();
}

}  // namespace vantorquill::model
