// The one string escaping, through the canonical writers and back through the reader: any
// text (arbitrary bytes made UTF-8 by lossy decoding) must be written with no raw control
// character, stay valid UTF-8, and read back to exactly the same text in both layouts.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/canonical_json.h"
#include "property.h"
#include "support/text.h"

namespace {

using namespace vantorquill::model;

using vantorquill::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      vantorquill::support::lossy_utf8({reinterpret_cast<const char*>(data), size});
  CanonicalSurface surface;
  surface.normalization.semantic_roots = {text};
  const CanonicalPath path{text, PathClass::Unknown, PathResolution::RelativeUnresolved};
  surface.effects.push_back(FileRename{CanonicalExecutable{path, text}, {}, path, path});
  for (const auto layout : {JsonWriter::Layout::Compact, JsonWriter::Layout::Pretty}) {
    std::string json;
    JsonWriter out(json, layout);
    write_json(out, surface);
    for (char c : json)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
        fail("a raw control character in the written text", json);
    if (layout == JsonWriter::Layout::Compact && json.find('\n') != std::string::npos)
      fail("a raw line feed in the compact layout", json);
    if (!vantorquill::support::is_valid_utf8(json)) fail("written text is not UTF-8", json);
    const auto back = parse_canonical_surface(json);
    if (!back) fail("written text does not read back", back.error().message);
    if (!(*back == surface)) fail("the text read back differs", json);
  }
  return 0;
}
