/*
 * Pins the exact bytes of the JSON output, from single escapes up to a whole pretty-printed
 * record. The string tests call append_json_string directly, since its result depends on where a
 * byte falls in the sixteen-byte scan. The record tests go through the write_json overloads, so
 * they also fix key order, nulls and layout.
 */
#include "model/json_writer.h"

#include <gtest/gtest.h>

#include "model/observation_json.h"

namespace vantorquill::model {
namespace {

std::string compact(const ObserverWarning& w) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Compact);
  write_json(out, w);
  return text;
}

TEST(JsonString, EscapesExactlyTheSpecifiedCharacters) {
  std::string out;
  // The explicit length keeps all 15 bytes. That is less than one block, so this input exercises
  // only the byte-by-byte tail.
  append_json_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\"");
}

TEST(JsonString, EscapesAtEveryPositionOfLongText) {
  // The scan takes sixteen bytes at a time: put each byte that needs an escape, and its
  // neighbours that do not, at every offset across two blocks and the tail.
  const struct {
    char byte;
    std::string_view written;
  } cases[] = {
      {'"', "\\\""},    {'\\', "\\\\"},   {'\0', "\\u0000"}, {'\n', "\\n"}, {'\x1f', "\\u001f"},
      {' ', " "},       {'!', "!"},       {'#', "#"},        {'[', "["},    {']', "]"},
      {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xff', "\xff"},
  };
  // Space, '!', '#', '[' and ']' sit right beside bytes that need an escape, so an off-by-one
  // comparison shows up. 0x80 and 0xff would be taken for control characters if bytes were
  // compared as signed.
  for (const auto& c : cases) {
    // Forty bytes make two full blocks (offsets 0 to 15 and 16 to 31) and a tail of eight (32 to
    // 39).
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = c.byte;
      std::string out;
      append_json_string(out, text);
      const std::string expected =
          "\"" + std::string(at, 'a') + std::string(c.written) + std::string(39 - at, 'a') + "\"";
      EXPECT_EQ(out, expected) << "byte " << int(static_cast<unsigned char>(c.byte)) << " at "
                               << at;
    }
  }
  // The existing text must survive, as the function appends. With every byte special, the scan
  // restarts after each one, and 33 input bytes become 198.
  std::string out = "kept";
  append_json_string(out, std::string(33, '\x01'));
  std::string expected = "kept\"";
  for (int i = 0; i < 33; ++i) expected += "\\u0001";
  EXPECT_EQ(out, expected + "\"");
}

TEST(ObserverWarningJson, KeyOrderNullAndEscaping) {
  EXPECT_EQ(compact({"shared_fd_table_ambiguity", std::nullopt, "m"}),
            R"({"code":"shared_fd_table_ambiguity","tid":null,"message":"m"})");
  EXPECT_EQ(compact({"c", -7, "a\tb\"c\x01"}),
            R"({"code":"c","tid":-7,"message":"a\tb\"c\u0001"})");
}

TEST(ObservationJson, PrettyLayoutWithEmptyListsAndNulls) {
  Observation o;
  o.backend = {"b", "linux", "x86_64", {"cap"}, {}};
  o.outcome = {std::nullopt, 9};
  // The absent flags must appear as null, not as a missing key; the unnamed socket below checks
  // the same for path.
  o.events.push_back({1, -5, raw::FilePathAccess{FileOperation::Open, "/x", std::nullopt}});
  o.events.push_back({2, 4, raw::NetworkConnectAttempt{raw::Unix{std::nullopt}}});
  EXPECT_EQ(to_pretty_json(o), R"({
  "schema_version": 2,
  "backend": {
    "name": "b",
    "platform": "linux",
    "architecture": "x86_64",
    "capabilities": [
      "cap"
    ],
    "limitations": []
  },
  "complete": true,
  "outcome": {
    "exit_code": null,
    "signal": 9
  },
  "events": [
    {
      "sequence": 1,
      "tid": -5,
      "event_type": "file_path_access",
      "operation": "open",
      "path": "/x",
      "flags": null
    },
    {
      "sequence": 2,
      "tid": 4,
      "event_type": "network_connect_attempt",
      "endpoint": {
        "address_family": "unix",
        "path": null
      }
    }
  ],
  "warnings": []
})");
}

}  // namespace
}  // namespace vantorquill::model
