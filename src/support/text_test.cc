#include "support/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantorquill::support {
namespace {

TEST(LossyUtf8, ReplacesMaximalInvalidSubparts) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii unchanged", "abc/def", "abc/def"},
      {"valid multibyte unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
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
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vantorquill::support
