/*
 * Decodes bytes into DNS messages: id, flags, questions and the IPv4 and IPv6 addresses in the
 * answer records. read_dns_messages tries the buffer as one bare message and then as a run of
 * length-prefixed ones, handing each to parse_dns_message. That walks the bytes with a Reader,
 * whose position moves forward field by field while names may look back through compression
 * pointers. Reader's u16 and skip check no bounds, so the parser tests the remaining length first.
 */
#include "observe/dns_message.h"

#include <array>
#include <utility>

#include "observe/address_text.h"

namespace vantorquill::observe {

namespace {

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t NAME_WIRE_LIMIT = 255;  // including the length bytes and the root label
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t CLASS_IN = 1;
// A question takes at least 5 bytes (root name, type, class): a count above what the bytes
// could hold is malformed, checked before anything is reserved.
constexpr std::size_t QUESTION_MIN = 5;

struct TypeName {
  std::uint16_t type;
  std::string_view name;
};
constexpr TypeName TYPE_NAMES[] = {
    {1, "A"},    {2, "NS"},      {5, "CNAME"}, {6, "SOA"},   {12, "PTR"},
    {15, "MX"},  {16, "TXT"},    {28, "AAAA"}, {33, "SRV"},  {35, "NAPTR"},
    {43, "DS"},  {48, "DNSKEY"}, {52, "TLSA"}, {64, "SVCB"}, {65, "HTTPS"},
    {99, "SPF"}, {252, "AXFR"},  {255, "ANY"}, {257, "CAA"},
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool has(std::size_t count) const { return at_ <= bytes_.size() && bytes_.size() - at_ >= count; }
  std::size_t remaining() const { return bytes_.size() - at_; }
  std::size_t at() const { return at_; }
  void skip(std::size_t count) { at_ += count; }

  // Big-endian, as DNS sends its numbers: bytes 0x01 0x02 give 258. The caller must already know
  // that two bytes are left.
  std::uint16_t u16() {
    const auto value = static_cast<std::uint16_t>(byte(at_) << 8 | byte(at_ + 1));
    at_ += 2;
    return value;
  }

  // A possibly compressed name starting here; the reader moves past its first pointer or end.
  Result<std::string, std::string> name() {
    std::string text;
    std::size_t wire_length = 0;
    std::size_t cursor = at_;
    std::size_t floor = at_;  // a pointer must point before the label that holds it
    bool jumped = false;
    for (;;) {
      if (cursor >= bytes_.size()) return unexpected(std::string("name runs past the message"));
      const std::uint8_t length = byte(cursor);
      // Two high bits set mark a pointer; the other 14 bits are an offset from the start of the
      // message, so 0xc0 0x0c leads to offset 12, just after the header.
      if ((length & 0xc0) == 0xc0) {
        if (cursor + 1 >= bytes_.size())
          return unexpected(std::string("name runs past the message"));
        const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | byte(cursor + 1);
        // A target must lie below the start of the run of labels being read, and then becomes the
        // new floor. Targets therefore strictly fall and a cycle of pointers cannot loop forever:
        // in a name starting at 12, a pointer to 12 is refused.
        if (target >= floor)
          return unexpected(std::string("compression pointer does not point back"));
        // Only the first pointer decides where reading resumes; later jumps happen elsewhere in
        // the message.
        if (!jumped) at_ = cursor + 2;
        jumped = true;
        cursor = floor = target;
        continue;
      }
      if ((length & 0xc0) != 0) return unexpected(std::string("unknown label type"));
      wire_length += 1 + length;
      if (wire_length > NAME_WIRE_LIMIT)
        return unexpected(std::string("name longer than 255 bytes"));
      if (length == 0) {
        if (!jumped) at_ = cursor + 1;
        return text.empty() ? std::string(".") : std::move(text);
      }
      if (cursor + 1 + length > bytes_.size())
        return unexpected(std::string("name runs past the message"));
      if (!text.empty()) text += '.';
      append_label(text, bytes_.substr(cursor + 1, length));
      cursor += 1 + length;
    }
  }

 private:
  std::uint8_t byte(std::size_t offset) const { return static_cast<std::uint8_t>(bytes_[offset]); }

  // Presentation form, lower-cased: a dot or backslash inside a label is escaped with a
  // backslash, a byte outside printable ASCII is written \DDD, so every name is one text.
  static void append_label(std::string& text, std::string_view label) {
    for (const char c : label) {
      const auto b = static_cast<std::uint8_t>(c);
      // Lower-casing lets an answer that echoes the question in other letter case still compare
      // equal to it.
      if (b >= 'A' && b <= 'Z') {
        text += static_cast<char>(b - 'A' + 'a');
      } else if (b == '.' || b == '\\') {
        text += '\\';
        text += c;
      } else if (b > 0x20 && b < 0x7f) {
        text += c;
      } else {
        // Three decimal digits, zero-padded: byte 195 becomes \195 and a space \032.
        const std::array<char, 4> digits{'\\', static_cast<char>('0' + b / 100),
                                         static_cast<char>('0' + b / 10 % 10),
                                         static_cast<char>('0' + b % 10)};
        text.append(digits.data(), digits.size());
      }
    }
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

Result<DnsMessage, std::string> parse_dns_message(std::string_view bytes) {
  if (bytes.size() < HEADER_SIZE) return unexpected(std::string("message shorter than its header"));
  Reader reader(bytes);
  DnsMessage message;
  message.id = reader.u16();
  const std::uint16_t flags = reader.u16();
  message.response = (flags & 0x8000) != 0;
  message.truncated = (flags & 0x0200) != 0;
  const std::uint16_t question_count = reader.u16();
  const std::uint16_t answer_count = reader.u16();
  reader.skip(4);  // authority and additional counts
  if (question_count > reader.remaining() / QUESTION_MIN)
    return unexpected(std::string("more questions than the message can hold"));
  message.questions.reserve(question_count);
  for (std::uint16_t i = 0; i < question_count; ++i) {
    auto name = reader.name();
    if (!name) return unexpected(std::move(name.error()));
    if (!reader.has(4)) return unexpected(std::string("question cut short"));
    const std::uint16_t type = reader.u16();
    reader.skip(2);  // class
    message.questions.push_back({std::move(*name), type});
  }
  for (std::uint16_t i = 0; i < answer_count; ++i) {
    // The owner is read to get past it and to reject a malformed name, but is not kept: addresses
    // are gathered whatever name owns them, including those reached through a CNAME.
    auto owner = reader.name();
    if (!owner) return unexpected(std::move(owner.error()));
    if (!reader.has(10)) return unexpected(std::string("answer record cut short"));
    const std::uint16_t type = reader.u16();
    const std::uint16_t record_class = reader.u16();
    reader.skip(4);  // time to live
    const std::uint16_t length = reader.u16();
    if (!reader.has(length)) return unexpected(std::string("answer record cut short"));
    const std::size_t data = reader.at();
    // Moves past the data before the class and type are looked at, so a record that is not used
    // still leaves the reader at the next one.
    reader.skip(length);
    if (record_class != CLASS_IN) continue;
    if (type == TYPE_A && length == 4) message.addresses.push_back(ipv4_text(bytes, data));
    if (type == TYPE_AAAA && length == 16) message.addresses.push_back(ipv6_text(bytes, data));
  }
  return message;
}

// The first failure is kept even when a later reading succeeds, so a framed buffer that does not
// parse as a bare message reports that error beside the messages from its frames.
DnsReading read_dns_messages(std::string_view bytes) {
  DnsReading reading;
  const auto take = [&](std::string_view text) {
    auto message = parse_dns_message(text);
    if (message)
      reading.messages.push_back(std::move(*message));
    else if (reading.failure.empty())
      reading.failure = std::move(message.error());
  };
  take(bytes);
  std::vector<std::string_view> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const std::size_t length =
        static_cast<std::uint8_t>(bytes[at]) << 8 | static_cast<std::uint8_t>(bytes[at + 1]);
    if (length > bytes.size() - at - 2) break;
    frames.push_back(bytes.substr(at + 2, length));
    at += 2 + length;
  }
  // Frames count only when they fill the buffer exactly: 31 bytes opening with length 29 are one
  // frame, while a leftover byte or an incomplete last frame means none is taken.
  if (at == bytes.size())
    for (const std::string_view frame : frames) take(frame);
  return reading;
}

std::string dns_type_name(std::uint16_t type) {
  for (const TypeName& entry : TYPE_NAMES) {
    if (entry.type == type) return std::string(entry.name);
  }
  // A type outside the table keeps its number: 41 gives TYPE41.
  return "TYPE" + std::to_string(type);
}

}  // namespace vantorquill::observe
