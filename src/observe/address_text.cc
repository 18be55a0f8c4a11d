/*
 * Renders the raw network-order bytes of an IP address as text. ipv4_text prints four decimal
 * bytes; ipv6_text assembles eight 16-bit groups, hands mapped addresses to ipv4_text and
 * otherwise shortens one run of zeros. Reads are unchecked, so the caller must supply 4 or 16
 * bytes from `offset` on.
 */
#include "observe/address_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace vantorquill::observe {

namespace {

std::uint16_t byte_at(std::string_view bytes, std::size_t offset) {
  // Without the unsigned step, a signed char holding 0xC0 would widen to 65472 instead of 192.
  return static_cast<unsigned char>(bytes[offset]);
}

std::uint16_t big_endian_u16(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(byte_at(bytes, offset) << 8 | byte_at(bytes, offset + 1));
}

}  // namespace

std::string ipv4_text(std::string_view bytes, std::size_t offset) {
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(byte_at(bytes, offset + i));
  }
  return text;
}

std::string ipv6_text(std::string_view bytes, std::size_t offset) {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = big_endian_u16(bytes, offset + 2 * i);
  const bool mapped = std::all_of(groups, groups + 5, [](std::uint16_t g) { return g == 0; }) &&
                      groups[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text(bytes, offset + 12);

  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  // Start 8 is beyond the printing loop's reach, so a lone zero group prints as 0.
  if (best_length < 2) best_start = 8;

  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char digits[4];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), groups[i], 16);
    text.append(digits, end.ptr);
  }
  return text;
}

}  // namespace vantorquill::observe
