// The structured title forms (internal to metadata/text): each yields an
// artist and a title candidate, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::metadata::text::internal {

struct Candidates {
  std::string artist;
  std::string title;
};

// key=value pairs separated by commas (at most 2048 bytes, 16 pairs).
std::optional<Candidates> ParseKV(std::string_view s);
// Whether `s` looks like a JSON object or array.
bool LooksJSON(std::string_view s);
// A JSON document (at most 4096 bytes, 64 values, 8 levels).
std::optional<Candidates> ParseJSON(std::string_view s);
// A strict XML fragment (at most 4096 bytes, 64 elements, 8 levels).
std::optional<Candidates> ParseXML(std::string_view s);

// The lower-cased words of a name ("songTitle" → song, title).
std::vector<std::string> NameWords(std::string_view name);

// A field of the JSON and XML forms.
struct Field {
  std::vector<std::string> path;
  std::vector<std::string> key;
  std::string value;
};
// The artist and title candidates of the fields, in document order.
std::optional<Candidates> Select(const std::vector<Field>& fields);

}  // namespace sonavel::metadata::text::internal
