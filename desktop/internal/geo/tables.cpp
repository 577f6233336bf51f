// The compiled-in tables, parsed once on first use.
#include <string>
#include <string_view>
#include <unordered_map>

#include "embedded/geo_tables.h"
#include "geo/geo.h"

namespace sonavel::geo {
namespace {

// Views into the embedded text, which lives as long as the program: the
// tables are read, never changed, and copies would hold them twice.
using Table = std::unordered_map<std::string_view, std::string_view>;

// "key<TAB>value" lines; "#" lines are comments; the value may be empty.
Table ParseTable(std::string_view text) {
  Table t;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    t.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return t;
}

struct Tables {
  Table countries = ParseTable(tables::Find("countries.tsv").value_or(""));
  Table zones = ParseTable(tables::Find("zone_countries.tsv").value_or(""));
  Table windows = ParseTable(tables::Find("windows_zones.tsv").value_or(""));
};

const Tables& Get() {
  static const Tables t;
  return t;
}

std::vector<std::string> SplitSpaces(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp != 0) out.emplace_back(s.substr(0, sp));
    s.remove_prefix(sp == std::string_view::npos ? s.size() : sp + 1);
  }
  return out;
}

}  // namespace

bool KnownCountry(std::string_view code) noexcept { return Get().countries.contains(code); }

std::vector<std::string> ZoneCountries(std::string_view zone) {
  const Tables& t = Get();
  if (auto it = t.zones.find(zone); it != t.zones.end()) return SplitSpaces(it->second);
  if (auto it = t.windows.find(zone); it != t.windows.end()) return SplitSpaces(it->second);
  return {};
}

size_t KnownCountryCount() { return Get().countries.size(); }
size_t ZoneTableRows() { return Get().zones.size(); }
size_t WindowsZoneTableRows() { return Get().windows.size(); }

}  // namespace sonavel::geo
