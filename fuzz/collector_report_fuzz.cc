// The collector report validator on arbitrary bytes: it must never crash, and every report it
// accepts renders to text that it accepts again and renders to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "observe/collector_bridge.h"
#include "property.h"

using vantorquill::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto rendered = vantorquill::observe::render_collector_report("report.json", bytes);
  if (!rendered) {
    if (rendered.error().display().empty()) fail("a rejection without text", bytes);
    return 0;
  }
  const auto again = vantorquill::observe::render_collector_report("report.json", *rendered);
  if (!again) fail("a rendered report is refused", again.error().display());
  if (*again != *rendered) fail("rendering is not a fixed point", *rendered);
  return 0;
}
