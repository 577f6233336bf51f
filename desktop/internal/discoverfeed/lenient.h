// Lenient JSON reading for what this component reads from outside or from
// its own files (the service's feed answer, "discover.json",
// "guest-stats.json"): unknown members ignored, member names matched
// without regard to letter case, a repeated member takes its last value,
// null read as absent, invalid UTF-8 read as U+FFFD. A member of the wrong
// type still fails the whole read. Component internal.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/decode.h"
#include "base/json/scan.h"

namespace sonavel::discoverfeed {

const base::json::ReadOptions& lenientRead();

// Parses a whole document with repeated members kept (the reader picks the
// last). Errors: the JSON reader's.
base::Result<base::json::Document> parseLenient(std::string_view text);

// Reads the object member `name` as a map of texts (a null value reads as
// the empty text; a later key replaces an earlier one). A member that is
// neither an object nor null fails the reader.
void readStringMap(base::json::ObjectReader& r, std::string_view name,
                   std::map<std::string, std::string>& out);

// Reads the member `name` as a list of texts (null elements read as the
// empty text). Anything but an array or null fails the reader.
void readStringList(base::json::ObjectReader& r, std::string_view name,
                    std::vector<std::string>& out);

}  // namespace sonavel::discoverfeed
