// libFuzzer target: the country service's answers and locale texts never
// crash the readers, and what they accept keeps its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geo/country_client.h"
#include "geo/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::geo;
  std::string text(reinterpret_cast<const char*>(data), size);
  int status = size > 0 && (data[0] & 1) ? 200 : 429;
  auto r = ParseCountryResponse({.status = status, .retryAfter = text.substr(0, 6), .body = text});
  if (r && !r->empty() && !IsCountryCode(*r)) std::abort();
  std::string region = NormalizeRegion(text);
  if (!region.empty() && !KnownCountry(region)) std::abort();
  std::string lang = NormalizeLanguage(text);
  if (!lang.empty() && !IsLanguageCode(lang)) std::abort();
  (void)ZoneCountries(text);
  return 0;
}
