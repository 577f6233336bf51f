/*
 * Reads the station list, a CSV text with a header row, in three ways: Parse builds every station,
 * rowOffsets maps each ID to the byte where its row starts, and stationAt reads the single row at
 * such an offset. All three find their columns through columnsOf, so the header may order them
 * freely. Parse and stationAt share ReadRow for decoding and checking, then apply the display-name
 * rules. Inside a field, lists are split at their separators first and percent-decoded after, so
 * an encoded separator stays part of its value. An offset holds only for the text it was taken
 * from.
 */
#include "catalog/stationlist.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/format.h"
#include "base/regex/regex.h"
#include "base/url/url.h"
#include "catalog/csv.h"
#include "catalog/genres.h"
#include "embedded/catalog_resources.h"

namespace sonavel::catalog {
namespace {

namespace url = base::url;

// The values index both kColumns and the array from columnsOf, so the order here and in kColumns
// must stay the same.
enum Col {
  kID,
  kName,
  kGenre,
  kCity,
  kTaglines,
  kNames,
  kTags,
  kStreams,
  kHomepage,
  kLogo,
  kLanguages,
  kCountry,
  kGeo,
  kPopularity
};

constexpr std::array<std::string_view, 14> kColumns = {
    "id",      "name",     "genre", "city",      "taglines", "names", "tags",
    "streams", "homepage", "logo",  "languages", "country",  "geo",   "popularity"};

template <class... Args>
base::Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  return base::Errorf("{}: {}", ErrInvalidStationList, fmt::format(f, std::forward<Args>(args)...));
}

// A malformed escape is no error: the text is then taken as it stands.
std::string Decode(std::string_view s) {
  auto d = url::PathUnescape(s);
  return d ? std::move(*d) : std::string(s);
}

// Gives at least one part, and empty text gives one empty part, which is why callers skip empty
// entries. "a;;b" gives three parts. The views point into the argument.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A decimal floating-point number as the usual float parser reads it:
// an optional sign, digits with an optional fraction and exponent, or
// "inf"/"infinity"/"nan" in any case.
std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a leading "-" itself, so without this test "+-1" would pass as a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and values out of range count as no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// Gives 0 for anything that is not a whole number in range, which the display name and the JSON
// treat as no bitrate.
int64_t Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Entries without "=" are skipped, and a repeated language keeps its last text. Only the first "="
// separates, so "en=a=b" gives "a=b" for "en".
std::map<std::string, std::string> LangMap(std::string_view field) {
  std::map<std::string, std::string> out;
  for (std::string_view entry : Split(field, ';')) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out[Decode(entry.substr(0, eq))] = Decode(entry.substr(eq + 1));
  }
  return out;
}

// Keeps just the primary part, once each and in order of appearance: "pt-BR;en;pt" gives "pt" and
// "en". Tags of another form are dropped without an error.
std::vector<std::string> Languages(std::string_view field) {
  static const base::regex::Regex& kTag =
      *new base::regex::Regex(R"(^([a-z]{2,3})(-([A-Z]{2}|[0-9]{3}))?$)");
  std::vector<std::string> out;
  for (std::string_view entry : Split(field, ';')) {
    std::string tag = Decode(entry);
    auto m = kTag.Find(tag);
    if (!m) continue;
    std::string primary((*m)[1]);
    if (std::find(out.begin(), out.end(), primary) == out.end()) out.push_back(primary);
  }
  return out;
}

bool GoodStreamURL(const std::string& address) {
  auto u = url::Parse(address);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

base::Result<void> ReadStreams(std::string_view field, Station& s) {
  for (std::string_view entry : Split(field, ';')) {
    if (entry.empty()) continue;
    std::vector<std::string_view> parts = Split(entry, '|');
    // An entry needs its four "|" even when title, ID and format are empty. A bad bitrate becomes
    // 0, but a bad URL refuses the row.
    if (parts.size() != 5) return Invalid("station {} has malformed stream", base::Q(s.ID));
    Stream st{Decode(parts[0]), Decode(parts[1]), Decode(parts[2]), Decode(parts[3]),
              Atoi(parts[4])};
    if (!GoodStreamURL(st.URL)) return Invalid("station {} has bad stream URL", base::Q(s.ID));
    s.Streams.push_back(std::move(st));
  }
  return base::Ok();
}

// A part that is not a number, NaN and the infinities included, gives 0: a
// non-finite coordinate is no place, and no JSON number either.
double Coordinate(std::string_view part) {
  std::optional<double> v = ParseFloat(part);
  return v && std::isfinite(*v) ? *v : 0;
}

// Without exactly two parts both coordinates stay 0. Each part stands alone: in "59.9, 10.7" the
// space makes the second one no number, so the longitude is 0.
void ReadGeo(std::string_view field, Station& s) {
  std::vector<std::string_view> parts = Split(field, ',');
  if (parts.size() != 2) return;
  s.Latitude = Coordinate(parts[0]);
  s.Longitude = Coordinate(parts[1]);
}

// Reads one row; the display-name rules are the caller's.
base::Result<Station> ReadRow(const std::vector<std::string>& rec, const std::array<int, 14>& at) {
  // Indexes without a bounds check, so the record must reach the highest column position in `at`.
  auto f = [&](Col c) -> std::string_view { return rec[at[c]]; };
  Station s;
  s.ID = Decode(f(kID));
  s.Name = Decode(f(kName));
  std::string genreText = Decode(f(kGenre));
  s.City = Decode(f(kCity));
  if (!genreText.empty()) s.Genre = GenreSlug(genreText);
  s.Taglines = LangMap(f(kTaglines));
  s.Names = LangMap(f(kNames));
  for (std::string_view tag : Split(f(kTags), ';')) {
    if (!tag.empty()) s.Categories.push_back(Decode(tag));
  }
  // Needs Categories filled first, and takes the genre as written, not its slug.
  s.GenreIDs = Classify(genreText, s.Categories);
  s.Languages = Languages(f(kLanguages));
  s.Homepage = Decode(f(kHomepage));
  s.LogoURL = Decode(f(kLogo));
  static const base::regex::Regex& kCountryForm = *new base::regex::Regex(R"(^[A-Z]{2}$)");
  // A code that is not two capital letters is left out and does not refuse the row.
  if (std::string c = Decode(f(kCountry)); kCountryForm.FullMatch(c)) s.CountryCode = c;
  ReadGeo(f(kGeo), s);
  std::optional<double> pop = ParseFloat(f(kPopularity));
  // Unlike the coordinates, popularity must be valid, so an empty field refuses the row. NaN needs
  // its own test because both comparisons are false for it; infinity fails as greater than 1.
  if (!pop || std::isnan(*pop) || *pop < 0 || *pop > 1) {
    return Invalid("station {} has bad popularity", base::Q(s.ID));
  }
  s.Popularity = *pop;
  SONAVEL_RETURN_IF_ERROR(ReadStreams(f(kStreams), s));
  // An empty streams field passes ReadStreams and leaves this empty, which the next check refuses.
  if (!s.Streams.empty()) s.StreamURL = s.Streams.front().URL;
  if (s.ID.empty() || s.Name.empty() || s.Genre.empty() || s.StreamURL.empty()) {
    return Invalid("incomplete or duplicate station {}", base::Q(s.ID));
  }
  return s;
}

// For places where a record must exist: the end of the text is an error here, while the loops
// below call Read themselves and take it as the normal end.
base::Result<std::vector<std::string>> ReadRecord(csv::Reader& r) {
  auto rec = r.Read();
  if (!rec) return base::Errorf("{}: {}", ErrInvalidStationList, rec.error().Text());
  if (!*rec) return Invalid("no stations");
  return std::move(**rec);
}

}  // namespace

// Without the resource the text is empty, which Parse refuses and rowOffsets answers with an empty
// map.
std::string_view BuiltinStationList() {
  return resources::catalog::Find("stations.csv").value_or("");
}

// A header starting "name,id" gives 1 for kID and 0 for kName. Unknown columns are ignored; a
// missing or repeated known one is an error.
base::Result<std::array<int, 14>> columnsOf(const std::vector<std::string>& header) {
  std::array<int, 14> at;
  for (size_t c = 0; c < kColumns.size(); ++c) {
    at[c] = -1;
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] != kColumns[c]) continue;
      if (at[c] >= 0) return Invalid("repeated column {}", base::Q(kColumns[c]));
      at[c] = static_cast<int>(i);
    }
    if (at[c] < 0) return Invalid("missing column {}", base::Q(kColumns[c]));
  }
  return at;
}

base::Result<std::vector<Station>> Parse(std::string_view list) {
  csv::Reader r(list);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> header, ReadRecord(r));
  SONAVEL_ASSIGN_OR_RETURN(auto at, columnsOf(header));
  std::vector<Station> out;
  // An estimate for the reservation only; the header and line breaks inside quoted fields count
  // too.
  out.reserve(std::count(list.begin(), list.end(), '\n'));
  std::unordered_set<std::string> seen;
  for (;;) {
    auto rec = r.Read();
    if (!rec) return base::Errorf("{}: {}", ErrInvalidStationList, rec.error().Text());
    if (!*rec) break;
    SONAVEL_ASSIGN_OR_RETURN(Station s, ReadRow(**rec, at));
    // Compares decoded IDs, so two spellings of the same ID collide. One bad row fails the whole
    // list.
    if (!seen.insert(s.ID).second)
      return Invalid("incomplete or duplicate station {}", base::Q(s.ID));
    s.applyDisplayName();
    out.push_back(std::move(s));
  }
  if (out.empty()) return Invalid("no stations");
  return out;
}

base::Result<Station> stationAt(std::string_view list, int64_t offset) {
  // The sign is tested first, since a negative offset would turn into a huge unsigned number.
  if (offset < 0 || static_cast<uint64_t>(offset) >= list.size()) return Invalid("offset");
  csv::Reader head(list);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> header, ReadRecord(head));
  SONAVEL_ASSIGN_OR_RETURN(auto at, columnsOf(header));
  // Starts in the middle of the text, so the offset must be the start of a row, and the field
  // count comes from the header read above.
  csv::Reader r(list, static_cast<size_t>(offset), header.size());
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> rec, ReadRecord(r));
  SONAVEL_ASSIGN_OR_RETURN(Station s, ReadRow(rec, at));
  s.applyDisplayName();
  return s;
}

base::Result<std::unordered_map<std::string, int64_t>> rowOffsets(std::string_view list) {
  std::unordered_map<std::string, int64_t> out;
  if (list.empty()) return out;
  csv::Reader r(list);
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> header, ReadRecord(r));
  SONAVEL_ASSIGN_OR_RETURN(auto at, columnsOf(header));
  for (;;) {
    // Taken before Read moves on, so it marks the start of the row.
    size_t start = r.Offset();
    auto rec = r.Read();
    if (!rec) return base::Errorf("{}: {}", ErrInvalidStationList, rec.error().Text());
    if (!*rec) return out;
    // emplace keeps the first offset of a repeated ID. Rows are not checked here, so a listed ID
    // can still fail in stationAt.
    out.emplace(Decode((**rec)[at[kID]]), static_cast<int64_t>(start));
  }
}

}  // namespace sonavel::catalog
