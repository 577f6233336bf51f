// The strict reader of the program's own small documents (the LAN connection
// file, the administrator policy): exactly one JSON object in valid UTF-8,
// within a size limit, no unknown member at its top level, no member
// repeated at any depth (also not in another letter case), nothing after it.
//
//   SONAVEL_ASSIGN_OR_RETURN(json::Document doc,
//                            updatejson::Decode(bytes, 4096, {"schema_version", "kind"}));
//   doc.Root().Find("kind")->Raw();
//
// Errors (no component word; callers put their own): "document too large",
// "invalid UTF-8", "not an object", `duplicate member "x"`,
// `unknown member "x"`, "trailing data", or the JSON reader's syntax error.
//
// Pure; any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json/scan.h"

namespace sonavel::updatejson {

// `fields` are the JSON names of the target record's members, exactly as
// written (letter case included).
base::Result<base::json::Document> Decode(std::string_view data, size_t maxSize,
                                          std::span<const std::string_view> fields);
inline base::Result<base::json::Document> Decode(std::string_view data, size_t maxSize,
                                                 std::initializer_list<std::string_view> fields) {
  return Decode(data, maxSize, std::span<const std::string_view>(fields.begin(), fields.size()));
}

}  // namespace sonavel::updatejson
