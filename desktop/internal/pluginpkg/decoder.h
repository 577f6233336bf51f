// The strict decoder shared by the document and documentation decoders
// (component internal). Each call checks one member or value; a fault raises
// `failed` and yields an empty value, so a document is always walked to its
// end.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"
#include "pluginpkg/canonical.h"
#include "pluginpkg/documents.h"

namespace sonavel::pluginpkg {

using Keys = std::initializer_list<std::string_view>;
using Allowed = std::span<const std::string_view>;

class dec {
 public:
  bool failed = false;

  // `v` as an object whose member names are all among `required` and
  // `optional` and which holds every required one; an empty object when it
  // is not an object.
  const pluginruntime::Object& object(const Value& v, Keys required, Keys optional = {});
  // The member `key` read with strVal; "" without failure when absent.
  std::string str(const pluginruntime::Object& o, std::string_view key,
                  const base::regex::Regex* pattern, size_t min, size_t max);
  // A string of `min` to `max` code points matching `pattern` (when given).
  std::string strVal(const Value& v, const base::regex::Regex* pattern, size_t min, size_t max);
  // An integer literal that fits 64 bits, from lo to hi.
  int64_t intVal(const Value& v, int64_t lo, int64_t hi);
  // The member `key` read with intVal; nullopt when absent.
  std::optional<int64_t> integer(const pluginruntime::Object& o, std::string_view key, int64_t lo,
                                 int64_t hi);
  // An array of at most `max` strings, each from `allowed` when given, else
  // of 1 to 128 code points matching `pattern`; with `distinct` no repeat.
  std::vector<std::string> strings(const pluginruntime::Object& o, std::string_view key, size_t max,
                                   bool distinct, const base::regex::Regex* pattern,
                                   Allowed allowed = {});
  // The member `key` as an array of at most `max` items; empty when absent.
  const pluginruntime::Array& array(const pluginruntime::Object& o, std::string_view key,
                                    size_t max);
  // When present, the member must be exactly this string.
  void constant(const pluginruntime::Object& o, std::string_view key, std::string_view text);
  // A string from the list.
  std::string enumVal(const Value& v, Allowed list);
  // "schemaVersion" must be the integer 1.
  void version(const pluginruntime::Object& o);
  // A map of at most 10 service names to major versions 1 to 999.
  std::map<std::string, int> serviceSet(const pluginruntime::Object& o, std::string_view key);

  // Marks the document as failed.
  void raise() { failed = true; }
};

// The documentation declaration (the manifest's "documentation" member).
docDecl decodeDocDecl(dec& d, const Value& v);

}  // namespace sonavel::pluginpkg
