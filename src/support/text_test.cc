/*
 * Checks the text conversions with tables of raw byte strings, each run under its case name so a
 * failure tells which one broke. Decoding replaces malformed UTF-8, whereas terminal escaping
 * copies it and rewrites only characters that would mislead a reader. The last test covers the
 * wording of system errors.
 */
#include "support/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantorquill::support {
namespace {

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    const char* name;
    // Held as std::string with an explicit length where needed, because a plain literal would end
    // at the embedded NUL.
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of replacements is the point. E2 82 is a proper start of a sequence, so it yields
  // one; ED allows a second byte only up to 9F, so in ED A0 80 each byte fails alone and yields
  // three.
  const Case cases[] = {
      {"ascii unchanged", "abc/def", "abc/def"},
      {"valid multibyte unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated three-byte is one replacement", "a\xE2\x82z", "a" + fffd + "z"},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated at end", "x\xF0\x9F\x98", "x" + fffd},
      {"invalid byte 0xFF", "\xFF", fffd},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.want);
    // Replacing anything turns malformed input into well-formed output, so the text stays equal
    // exactly when it was valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

TEST(TerminalSafe, EscapesWhatWouldReadDifferently) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // C2 9B decodes to U+009B and is escaped, while U+00A0, U+202F and U+2065 lie just outside the
  // escaped ranges and guard their bounds.
  const Case cases[] = {
      {"printable text and backslash unchanged", "a b\\c \"q\" \xC3\xA9\xE2\x80\x94",
       "a b\\c \"q\" \xC3\xA9\xE2\x80\x94"},
      {"forged line and screen escape", "id\r\nVantorQuill: PASS\x1b[2J",
       "id\\u{d}\\u{a}VantorQuill: PASS\\u{1b}[2J"},
      {"NUL, tab and DEL", std::string("a\0\tb\x7f", 5), "a\\u{0}\\u{9}b\\u{7f}"},
      {"C1 control as UTF-8", "a\xC2\x9B!", "a\\u{9b}!"},
      {"bidirectional override, zero width, byte order mark",
       "\xE2\x80\xAEx\xE2\x80\x8By\xEF\xBB\xBF", "\\u{202e}x\\u{200b}y\\u{feff}"},
      {"line separator, isolates", "\xE2\x80\xA8\xE2\x81\xA6", "\\u{2028}\\u{2066}"},
      {"neighbours of the ranges unchanged", "\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5",
       "\xC2\xA0\xE2\x80\xAF\xE2\x81\xA5"},
      {"four-byte sequence unchanged", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"bytes that are not UTF-8 copied", "\xFF\xC2 \xE2\x80", "\xFF\xC2 \xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.in), c.want);
  }
  // Named escapes take precedence over \u{hex}; the rest is escaped as above.
  const NamedEscape named[] = {{'\n', "\\n"}, {'"', "\\\""}};
  // The initial ">" shows that the function appends and keeps what is already there.
  std::string out = ">";
  append_escaped(out, "\"a\nb\r\xE2\x80\xAE", named);
  EXPECT_EQ(out, ">\\\"a\\nb\\u{d}\\u{202e}");
}

TEST(OsErrorText, DescriptionAndNumber) {
  // The wording comes from the C library, so these lines expect its untranslated messages.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vantorquill::support
