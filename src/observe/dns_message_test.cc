/*
 * Tests the DNS message reader on packets assembled byte by byte, with no network involved. A
 * twelve-byte header is joined to shared question and answer fragments, and each parse result is
 * flattened into one line of text, so a table row compares a whole message or its error in a
 * single string. The fragments depend on position: the compressed answers point at offset 12, so
 * they only make sense when the example name directly follows the header. A second table repeats
 * the idea for buffers that may hold a datagram or length-prefixed TCP frames.
 */
#include "observe/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorquill::observe {
namespace {

using namespace std::string_literals;

// A header with the given flags and counts (authority and additional zero).
std::string header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
  std::string h = "\x12\x34"s;
  // Each value goes out high byte first, as DNS requires: flags 0x8180 become the bytes 81 80.
  // With the two id bytes, the five values make 12 bytes.
  for (std::uint16_t v : {flags, questions, answers, std::uint16_t{0}, std::uint16_t{0}}) {
    h += static_cast<char>(v >> 8);
    h += static_cast<char>(v & 0xff);
  }
  return h;
}

// The literal is split after each length byte because a hex escape takes every hex digit that
// follows: "\x07E" would be the single byte 0x7E. The s suffix keeps the final NUL, the root label
// that ends the name.
const std::string EXAMPLE =
    "\x07"
    "Example\x03"
    "COM\x00"s;  // at offset 12 below
const std::string QUESTION_A = EXAMPLE + "\x00\x01\x00\x01"s;
// An A record for the name at offset 12, then an AAAA record, both compressed.
const std::string ANSWER_A = "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x8c\x52\x70\x03"s;
// The address is 4 + 11 + 1 = 16 bytes, matching the record's data length 0x0010.
const std::string ANSWER_AAAA = "\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10"s +
                                "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x01";

std::string outcome(const std::string& bytes) {
  auto message = parse_dns_message(bytes);
  if (!message) return "error: " + message.error();
  std::string text = message->response ? "response" : "query";
  if (message->truncated) text += " truncated";
  for (const auto& q : message->questions) text += " " + dns_type_name(q.type) + " " + q.name;
  for (const auto& a : message->addresses) text += " -> " + a;
  return text;
}

TEST(ParseDnsMessage, QueriesAndAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The malformed rows each break one rule. Cutting ANSWER_A to 14 bytes leaves its 12 fixed bytes
  // and half of the address, while a pointer at offset 12 holding c0 0c refers to itself.
  const Case cases[] = {
      {"query, name lower-cased without the trailing dot", header(0x0100, 1, 0) + QUESTION_A,
       "query A example.com"},
      {"answer with A and AAAA behind compressed names",
       header(0x8180, 1, 2) + QUESTION_A + ANSWER_A + ANSWER_AAAA,
       "response A example.com -> 140.82.112.3 -> 2001:db8::1"},
      {"truncated bit kept, answer read so far", header(0x8380, 1, 0) + QUESTION_A,
       "response truncated A example.com"},
      {"root name and an unknown type", header(0, 1, 0) + "\x00\x12\x34\x00\x01"s,
       "query TYPE4660 ."},
      {"dot, backslash and bytes outside printable ASCII escaped",
       header(0, 1, 0) + "\x04"
                         "a.\\\x01\x00\x00\x10\x00\x01"s,
       "query TXT a\\.\\\\\\001"},
      {"an address record of another class is not an address",
       header(0x8180, 1, 1) + QUESTION_A +
           "\xc0\x0c\x00\x01\x00\x03\x00\x00\x00\x3c\x00\x04\x01\x02\x03\x04"s,
       "response A example.com"},
      {"short header", "\x12\x34\x01"s, "error: message shorter than its header"},
      {"question cut in its name",
       header(0, 1, 0) + "\x07"
                         "exam"s,
       "error: name runs past the message"},
      {"question cut in its type", header(0, 1, 0) + EXAMPLE + "\x00"s,
       "error: question cut short"},
      {"answer data cut short", header(0x8180, 1, 1) + QUESTION_A + ANSWER_A.substr(0, 14),
       "error: answer record cut short"},
      {"pointer to itself", header(0, 1, 0) + "\xc0\x0c\x00\x01\x00\x01"s,
       "error: compression pointer does not point back"},
      {"pointer forward", header(0, 1, 0) + "\xc0\x0e\x00\x01\x00\x01"s,
       "error: compression pointer does not point back"},
      {"extended label type", header(0, 1, 0) + "\x41\x00\x00\x01\x00\x01"s,
       "error: unknown label type"},
      {"more questions than bytes", header(0, 0xffff, 0) + QUESTION_A,
       "error: more questions than the message can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes), c.want);
  }
}

TEST(ParseDnsMessage, NameLimitIs255WireBytes) {
  // Four labels of 63 bytes and the root make 257 bytes; three and one of 61 make 255.
  const std::string label63 = "\x3f" + std::string(63, 'a');
  const std::string fits = label63 + label63 + label63 + "\x3d" + std::string(61, 'b') + "\x00"s;
  const std::string too_long = label63 + label63 + label63 + label63 + "\x00"s;
  // The text has 3 * 63 + 61 letters and three dots, 253 characters: the wire form less its first
  // length byte and the root byte.
  EXPECT_EQ(
      parse_dns_message(header(0, 1, 0) + fits + "\x00\x01\x00\x01"s)->questions[0].name.size(),
      253u);
  EXPECT_EQ(outcome(header(0, 1, 0) + too_long + "\x00\x01\x00\x01"s),
            "error: name longer than 255 bytes");
}

// The 16-bit length a TCP message starts with.
std::string framed(const std::string& message) {
  // The braces build a string of exactly two characters, high byte first; a 29-byte query gets 00
  // 1d.
  return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size())} +
         message;
}

TEST(ReadDnsMessages, DatagramsAndTcpFrames) {
  const std::string query = header(0x0100, 1, 0) + QUESTION_A;
  const std::string other =
      header(0x0100, 1, 0) + EXAMPLE.substr(0, 8) + "\x03org\x00\x00\x1c\x00\x01"s;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // each message's questions, "|" between messages; or the failure
  };
  // In the two broken-frame rows only the datagram reading is left. It takes the length 00 1d as
  // the id, so everything shifts by two bytes and the question count becomes 01 00, or 256, too
  // many for the buffer.
  const Case cases[] = {
      {"a datagram", query, "A example.com"},
      {"one frame", framed(query), "A example.com"},
      {"two frames in one write, as glibc retries over TCP", framed(query) + framed(other),
       "A example.com|AAAA example.org"},
      {"frames with bytes left over are no frames", framed(query) + "\x00"s,
       "error: more questions than the message can hold"},
      {"a frame cut short", framed(query).substr(0, 20),
       "error: more questions than the message can hold"},
      {"nothing", "", "error: message shorter than its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsReading reading = read_dns_messages(c.bytes);
    std::string got;
    for (const DnsMessage& m : reading.messages) {
      if (!got.empty()) got += "|";
      for (const auto& q : m.questions) got += dns_type_name(q.type) + " " + q.name;
    }
    // The failure counts only when no message was read, since a well-framed query also fails as a
    // datagram.
    EXPECT_EQ(reading.messages.empty() ? "error: " + reading.failure : got, c.want);
  }
}

}  // namespace
}  // namespace vantorquill::observe
