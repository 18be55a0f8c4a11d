#include "model/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorquill::model::json {
namespace {

/// The one string of `["..."]` as read with `limit`, or "error: " and the message.
std::string read_with_limit(const std::string& document, std::size_t limit) {
  std::string got;
  Input input(document);
  auto done = read_document(input.cut_strings_at(limit), [&](Value& array) {
    return array.array([&](Value& element) -> Result<void, Error> {
      auto text = element.string();
      if (!text) return unexpected(text.error());
      got = *text;
      return {};
    });
  });
  return done ? got : "error: " + done.error().message;
}

TEST(CutStrings, ShortValuesAndErrorsAreSimdjsonsWhateverTheirEscapes) {
  // Each raw body is read uncut (limit 0), then with a limit its raw text exceeds but its value
  // meets, so that the reader's own unescaping runs and must agree with simdjson's; an error
  // must stay simdjson's error.
  const std::string bodies[] = {
      R"(plain text)",
      R"(quote \" backslash \\ slash \/ controls \b\f\n\r\t)",
      R"(bmp \u00e9\u20ac and a pair \ud83d\ude00)",
      R"(lone low \udc00 surrogate)",
      R"(lone high \ud800 surrogate)",
      R"(high then non-low \ud800\u0041)",
      R"(bad escape \x41)",
      R"(short unicode \u12)",
      "raw \x01 control",
      "utf-8 \xc3\xa9 as is",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string document = "[\"" + body + "\"]";
    const std::string whole = read_with_limit(document, 0);
    const bool error = whole.starts_with("error: ");
    EXPECT_EQ(read_with_limit(document, error ? 1 : whole.size()), whole);
  }
}

TEST(CutStrings, LongValuesKeepAWholeCharacterPrefixAndTheirLength) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", std::string(20, 'a'), 8, "aaaaaaaa\u2026 (20 bytes)"},
      {"escapes count once unescaped", "\\n\\n\\n\\n\\n\\n", 4, "\n\n\n\n\u2026 (6 bytes)"},
      {"a two-byte character split by the limit", "a\\u00e9\\u00e9\\u00e9", 4,
       "a\xc3\xa9\u2026 (7 bytes)"},
      {"a four-byte pair split by the limit", "ab\\ud83d\\ude00cd", 4, "ab\u2026 (8 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_with_limit("[\"" + c.body + "\"]", c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_GT(got.size(), c.limit);
  }
}

}  // namespace
}  // namespace vantorquill::model::json
