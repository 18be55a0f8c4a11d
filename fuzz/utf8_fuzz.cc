// Lossy UTF-8 decoding and validation against two independent oracles: a table-driven
// decoder written from the well-formed byte sequence table (maximal subparts become one
// U+FFFD each), and simdjson's validator.
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/text.h"

namespace {

// Checks the support library's UTF-8 functions on arbitrary bytes. A small decoder driven by a
// table of lead and continuation ranges gives the expected lossy text, while simdjson gives the
// expected validity. The entry point then ties both results together, and a broken property aborts
// the process.
struct Form {
  unsigned char lead_lo, lead_hi;
  int trail;                  // number of continuation bytes
  unsigned char range[3][2];  // allowed range of each continuation byte
};
constexpr unsigned char LO = 0x80, HI = 0xBF;
// Lead ranges do not overlap. Bytes 80 to C1 and F5 to FF match no row. The narrowed first
// continuation ranges exclude overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4).
constexpr Form FORMS[] = {
    {0xC2, 0xDF, 1, {{LO, HI}}},
    {0xE0, 0xE0, 2, {{0xA0, HI}, {LO, HI}}},
    {0xE1, 0xEC, 2, {{LO, HI}, {LO, HI}}},
    {0xED, 0xED, 2, {{LO, 0x9F}, {LO, HI}}},
    {0xEE, 0xEF, 2, {{LO, HI}, {LO, HI}}},
    {0xF0, 0xF0, 3, {{0x90, HI}, {LO, HI}, {LO, HI}}},
    {0xF1, 0xF3, 3, {{LO, HI}, {LO, HI}, {LO, HI}}},
    {0xF4, 0xF4, 3, {{LO, 0x8F}, {LO, HI}, {LO, HI}}},
};

std::string reference_lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Form* form = nullptr;
    for (const Form& f : FORMS)
      if (lead >= f.lead_lo && lead <= f.lead_hi) form = &f;
    // Starts at 1 so that even a bad lead is consumed and the loop advances. E2 82 41 stops at 2,
    // giving one U+FFFD and then 'A'; ED A0 80 stops at 1 each time, giving three.
    std::size_t matched = 1;  // bytes of the longest well-formed prefix
    if (form != nullptr) {
      for (int k = 0; k < form->trail; ++k) {
        if (i + matched >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + matched]);
        if (b < form->range[k][0] || b > form->range[k][1]) break;
        ++matched;
      }
      if (matched == static_cast<std::size_t>(form->trail) + 1) {
        out.append(s.substr(i, matched));
        i += matched;
        continue;
      }
    }
    out.append("\xEF\xBF\xBD");
    i += matched;
  }
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string lossy = vantorquill::support::lossy_utf8(bytes);
  const bool valid = vantorquill::support::is_valid_utf8(bytes);

  if (valid != simdjson::validate_utf8(bytes.data(), bytes.size()))
    fail("is_valid_utf8 disagrees with simdjson::validate_utf8");
  if (lossy != reference_lossy(bytes)) fail("lossy_utf8 disagrees with the reference decoder");
  if (!vantorquill::support::is_valid_utf8(lossy)) fail("lossy_utf8 produced invalid UTF-8");
  // Catches both valid input that was altered and invalid input that came back unchanged.
  if (valid != (lossy == bytes)) fail("valid input must be copied unchanged, and only that");
  if (vantorquill::support::lossy_utf8(lossy) != lossy) fail("lossy_utf8 is not idempotent");
  return 0;
}
