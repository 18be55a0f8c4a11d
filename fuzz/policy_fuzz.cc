// The policy reader and validator on arbitrary bytes: neither may crash, every rejection of
// the reader must name its position, and validating a policy twice gives the same answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/policy.h"
#include "property.h"

namespace {

namespace policy = vantorquill::policy;

using vantorquill::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = policy::parse_policy(bytes);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string::npos || at == 0 || message.find(" column ", at) == std::string::npos)
      fail("a rejection without its position", message);
    return 0;
  }
  const auto valid = policy::validate_policy(*parsed);
  const auto again = policy::validate_policy(*parsed);
  if (valid.has_value() != again.has_value() || (!valid && !(valid.error() == again.error())))
    fail("validation is not deterministic", bytes);
  if (!valid && valid.error().display().empty()) fail("a validation error without text", bytes);
  return 0;
}
