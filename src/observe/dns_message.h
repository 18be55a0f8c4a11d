#pragma once
// A reader of DNS wire messages, as a target sends them to a resolver and reads the answers.
// Pure: it sees only the bytes it is given, so it is unit-tested and fuzzed on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace vantorquill::observe {

/// One entry of the question section.
struct DnsQuestion {
  std::string name;    // lower case, no trailing dot; "." for the root; see dns_name_text
  std::uint16_t type;  // the QTYPE number: 1 for A, 28 for AAAA, ...
  bool operator==(const DnsQuestion&) const = default;
};

/// What a message holds that the observer records: its questions and, in a response, the
/// addresses of its A and AAAA answer records (in answer order, textual form of a connect).
struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;   // the QR bit
  bool truncated = false;  // the TC bit: the resolver cut the answer, the client retries on TCP
  std::vector<DnsQuestion> questions;
  std::vector<std::string> addresses;
  bool operator==(const DnsMessage&) const = default;
};

/// The largest message a transport can carry (the TCP length prefix is 16 bits).
inline constexpr std::size_t DNS_MESSAGE_LIMIT = 65535;

/// Reads one message. Fails with a short reason when the bytes are not a whole message: a
/// header, question or answer record cut short, a name longer than 255 bytes, a compression
/// pointer that does not point strictly backwards, or more questions than a message can hold.
/// Records after the answer section (authority, additional) are not read.
[[nodiscard]] Result<DnsMessage, std::string> parse_dns_message(std::string_view bytes);

/// What a buffer of resolver traffic holds: the messages read from it, and why a reading failed.
struct DnsReading {
  std::vector<DnsMessage> messages;
  std::string failure;  // the first reading's reason, empty when every reading succeeded
};

/// Reads `bytes` as the target sent or received them: as one message (a datagram), and, when
/// they are one or more whole TCP frames (each message after its 16-bit length, as glibc
/// writes two queries in one writev), as each frame. Both readings are kept, since a datagram
/// can start with two bytes that look like its length: a question cannot hide behind the
/// reading the observer did not pick.
[[nodiscard]] DnsReading read_dns_messages(std::string_view bytes);

/// The mnemonic of a query type ("A", "AAAA", "CNAME", "TXT", ...), "TYPE{n}" for others.
[[nodiscard]] std::string dns_type_name(std::uint16_t type);

}  // namespace vantorquill::observe
