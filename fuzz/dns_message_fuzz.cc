// The DNS message reader on arbitrary bytes: it never reads outside them, every name it returns
// is printable ASCII no longer than the escaped form of 255 wire bytes, and the bytes after the
// answer section never change what it returns. Reading the bytes as traffic (a datagram and TCP
// frames) keeps the datagram's reading first and gives a reason whenever it reads nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "observe/dns_message.h"
#include "property.h"

using vantorquill::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = vantorquill::observe::parse_dns_message(bytes);
  const auto reading = vantorquill::observe::read_dns_messages(bytes);
  if (reading.messages.empty() && reading.failure.empty()) fail("no message and no reason", bytes);
  if (reading.messages.size() > 1 + size / 2) fail("more messages than frames fit", bytes);
  if (message && reading.messages.front() != *message) fail("datagram reading not first", bytes);
  if (!message) return 0;
  for (const auto& question : message->questions) {
    // At most 253 name bytes, each escaped to at most four characters.
    if (question.name.empty() || question.name.size() > 4 * 253) fail("name length", question.name);
    for (const char c : question.name) {
      if (c <= 0x20 || c >= 0x7f) fail("name is not printable ASCII", question.name);
    }
  }
  auto extended = vantorquill::observe::parse_dns_message(std::string(bytes) + "\xc0\x00");
  if (!extended || *extended != *message) fail("trailing bytes changed the message", bytes);
  return 0;
}
