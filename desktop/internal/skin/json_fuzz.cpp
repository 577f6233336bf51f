// The strict reader of skin documents on any bytes, into a page (the
// deepest record) and into a stored override.
#include <cstdint>
#include <string_view>

#include "skin/json.h"
#include "skin/overrides.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  skin::PageDocument page;
  base::Ignore(skin::DecodeJSONAt(doc, page, "pages/fuzz.json"));
  skin::Override o;
  base::Ignore(skin::DecodeJSONAt(doc, o, "ui_override"));
  return 0;
}
