// The canonical surface reader on arbitrary bytes: it must never crash, every rejection must
// name its position, and every surface it accepts must re-write, in both layouts, to text that
// reads back to the same value and re-writes to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/canonical_json.h"
#include "property.h"

namespace {

using vantorquill::model::CanonicalSurface;
using vantorquill::model::JsonWriter;

using vantorquill::fuzz::fail;

std::string write(const CanonicalSurface& surface, JsonWriter::Layout layout) {
  std::string text;
  JsonWriter out(text, layout);
  write_json(out, surface);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto surface = vantorquill::model::parse_canonical_surface(bytes);
  if (!surface) {
    const std::string& message = surface.error().message;
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string::npos || at == 0 || message.find(" column ", at) == std::string::npos)
      fail("a rejection without its position", message);
    return 0;
  }
  for (const auto layout : {JsonWriter::Layout::Compact, JsonWriter::Layout::Pretty}) {
    const std::string text = write(*surface, layout);
    const auto again = vantorquill::model::parse_canonical_surface(text);
    if (!again) fail("written text does not read back", again.error().message);
    if (!(*again == *surface)) fail("written text reads back to another value", text);
    if (write(*again, layout) != text) fail("re-writing is not a fixed point", text);
  }
  return 0;
}
