#pragma once
// The text of an IP address as every record of the observer writes it.
#include <string>
#include <string_view>

namespace vantorquill::observe {

/// Dotted decimal of the 4 bytes at `bytes[offset]`, in network order.
[[nodiscard]] std::string ipv4_text(std::string_view bytes, std::size_t offset);

/// The 16 bytes at `bytes[offset]`: lower-case groups without leading zeros; the first longest
/// run of two or more zero groups becomes "::"; IPv4-mapped addresses end in dotted decimal.
[[nodiscard]] std::string ipv6_text(std::string_view bytes, std::size_t offset);

}  // namespace vantorquill::observe
