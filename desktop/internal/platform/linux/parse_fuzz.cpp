// libFuzzer target: what the platform reads from other programs (pactl's
// JSON and event lines, os-release files) never crashes the reader, and a
// default sink that is found is one the sink list names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/osrelease.h"
#include "platform/linux/pactl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::platform::linux;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the info document, the rest the sink list.
  size_t nl = in.find('\n');
  std::string_view info = in.substr(0, nl);
  std::string_view sinks = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  auto sink = ParseDefaultSink(info, sinks);
  if (sink && (sink->Name.empty() || sinks.find(sink->Name) == std::string_view::npos)) {
    std::abort();
  }
  (void)SubscribeSignals(in);
  OSRelease rel = ParseOSRelease(in);
  (void)Hint("Secret Service", rel);
  (void)AACHint(true, false, true, rel);
  return 0;
}
