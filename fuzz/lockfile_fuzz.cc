// The lockfile reader and verifier on arbitrary bytes: it must never crash, and every lock it
// accepts must serialize to a lockfile that reads back to the same lock and serializes to the
// same bytes. An input refused only for its digest is tried once more with the digest the
// verifier calculated, so the fuzzer reaches past the digest into the payload.
#include <cstdint>
#include <string>
#include <string_view>

#include "baseline/baseline.h"
#include "property.h"

namespace {

namespace baseline = vantorquill::baseline;

using vantorquill::fuzz::fail;

void check_round_trip(const baseline::BaselineLock& lock) {
  const auto text = baseline::serialize_lock(lock);
  if (!text) fail("an accepted lock does not serialize", text.error().display());
  const auto again = baseline::parse_and_verify(*text);
  if (!again) fail("a serialized lock does not read back", again.error().display());
  if (!(*again == lock)) fail("a serialized lock reads back to another lock", *text);
  const auto twice = baseline::serialize_lock(*again);
  if (!twice || *twice != *text) fail("serializing is not a fixed point", *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto lock = baseline::parse_and_verify(bytes);
  if (!lock && lock.error().kind() == baseline::BaselineError::Kind::DigestMismatch) {
    const std::string stored = '"' + lock.error().text() + '"';
    const std::size_t at = bytes.find(stored);
    if (at == std::string::npos || bytes.find(stored, at + 1) != std::string::npos) return 0;
    bytes.replace(at, stored.size(), '"' + lock.error().calculated() + '"');
    lock = baseline::parse_and_verify(bytes);
  }
  if (lock) check_round_trip(*lock);
  return 0;
}
