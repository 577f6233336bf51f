/*
 * Takes a stream-quality suffix off a station name with two end-anchored patterns, tried in order
 * on the trimmed name. The first match supplies both base and label, and a name that matches
 * neither comes back whole with an empty label.
 */
#include "metadata/stationname/stationname.h"

#include <fmt/format.h>

#include "base/regex/regex.h"
#include "base/unicode/props.h"

namespace sonavel::metadata {
namespace {

namespace regex = base::regex;
namespace unicode = base::unicode;

// Group 1: base; 2: codec; 3: bitrate after the codec; 4: bitrate alone.
const regex::Regex& CodecForm() {
  // Built on first use and never destroyed, so references to it stay valid even while the program
  // exits.
  static const regex::Regex& re = *new regex::Regex(
      R"((?i)^(.*?)(?:\s+[-–—|]\s+|\s*[(\[]\s*))"
      R"((?:(HE-AAC|AAC\+|AAC|MP3|OGG|OPUS|FLAC)(?:\s*(\d{2,3})\s*(?:kbps|kb/s|k)?)?)"
      R"(|(\d{2,3})\s*(?:kbps|kb/s|k)))"
      R"(\s*[)\]]?$)");
  return re;
}

// Group 1: base; 2: bitrate.
const regex::Regex& BitrateForm() {
  static const regex::Regex& re = *new regex::Regex(R"((?i)^(.*?)\s+(\d{2,3})\s*(?:kbps|kb/s|k)$)");
  return re;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(unicode::TrimWhiteSpace(s)); }

}  // namespace

SplitName SplitStationName(std::string_view name) {
  std::string_view trimmed = unicode::TrimWhiteSpace(name);
  // Must come before BitrateForm, which also matches "Radio Y — 96 kb/s" but would leave the dash
  // in the base, as "Radio Y —".
  if (auto m = CodecForm().Find(trimmed)) {
    std::string label;
    if (m->Matched(2)) {
      label = Upper((*m)[2]);
      if (m->Matched(3)) label += fmt::format(" {}k", (*m)[3]);
    } else if (m->Matched(4)) {
      label = std::string((*m)[4]) + "k";
    }
    label = Trim(label);
    if (!label.empty()) return {Trim((*m)[1]), label};
  }
  if (auto m = BitrateForm().Find(trimmed)) {
    return {Trim((*m)[1]), std::string((*m)[2]) + "k"};
  }
  return {std::string(trimmed), ""};
}

}  // namespace sonavel::metadata
