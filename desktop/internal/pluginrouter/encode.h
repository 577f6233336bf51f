// The JSON texts the router makes for an actor, and the mapping of port and
// broker errors onto the wire codes of the plugin protocol.
//
//   std::string ev = pluginrouter::errorEvent(7, "busy", "");
//   // {"kind":"request.completed","requestID":"7","error":{"code":"busy"}}
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pluginruntime/json.h"

namespace sonavel::pluginrouter {

// True for one of the ten wire codes.
bool WireCode(std::string_view code);

// The completion event of request `id` with an error: `code` (any other text
// than a wire code is written as dependency_unavailable) and, when not
// empty, `path`.
std::string errorEvent(uint64_t id, std::string_view code, std::string_view path = {});
// The completion event of request `id` with `result` (a JSON object text).
std::string resultEvent(uint64_t id, std::string_view result);

// Appends the compact JSON text of a parsed value.
void appendValue(std::string& out, const pluginruntime::Value& v);
// Appends `s` as a JSON string the way the program's JSON writer does:
// quotation mark, backslash and control characters escaped; <, > and & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; invalid UTF-8 replaced
// by U+FFFD.
void appendString(std::string& out, std::string_view s);
inline std::string quoted(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// A stored state value: an integer within the signed 64-bit range, a
// Boolean, an object, an array or a string.
bool stateValue(std::string_view bytes);

// The code of a router Error in the chain when it is a wire code; else
// dependency_unavailable.
std::string portCode(const base::Error& err);
// The wire code of a broker error by its kind, of an authority refusal by
// its code; dependency_unavailable for anything else.
std::string fetchCode(const base::Error& err);

}  // namespace sonavel::pluginrouter
