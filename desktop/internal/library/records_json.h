// Readers and writers of the JSON kept inside library rows (component
// internal). Writers produce compact JSON; readers are lenient and never
// fail: what cannot be decoded stays empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/records.h"

namespace sonavel::library {

CustomEndpoint DecodeEndpoint(std::string_view json);
std::vector<StoreLink> DecodeLinks(std::string_view json);
// A compact JSON array of strings.
std::string StringListJSON(const std::vector<std::string>& items);
// A JSON array of strings (null reads as empty); nullopt when the text is
// anything else.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view json);

}  // namespace sonavel::library
