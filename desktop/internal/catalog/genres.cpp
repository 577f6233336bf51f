/*
 * Maps free-text genre tags to canonical identifiers, names, slugs and counts through one
 * dictionary that does not change once built. Dict builds it on first use from the embedded JSON:
 * one table leads from normalised text to an identifier, another from the identifier to its
 * position in the document. Lookups by tag must use the same normalizeGenreKey that made the keys,
 * or they would miss. Unknown text is no error: GenreID and GenreName return it unchanged,
 * Classify drops it and GenreSlug makes a slug of it.
 */
#include "catalog/genres.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/json/scan.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "catalog/lenient_json.h"
#include "embedded/catalog_resources.h"

namespace sonavel::catalog {
namespace {

namespace json = base::json;
namespace unicode = base::unicode;
namespace utf8 = base::utf8;

using Names = std::map<std::string, std::string, std::less<>>;

// byID holds positions in `genres`, so that vector must not be reordered once filled. Find hands
// out pointers into it, which stay valid because nothing is added after Build.
struct Dictionary {
  std::vector<Genre> genres;
  std::vector<GenreGroup> groups;
  std::unordered_map<std::string, size_t> byID;        // genre id → index
  std::unordered_map<std::string, std::string> byKey;  // normalised key → genre id
  std::unordered_map<std::string, Names> genreNames;   // genre id → every language
  std::unordered_map<std::string, Names> groupNames;   // group id → every language
};

std::optional<json::Value> Member(json::Value obj, std::string_view name) {
  return lenient::Member(obj, name);
}

std::string StringMember(json::Value obj, std::string_view name) {
  auto v = Member(obj, name);
  return v && v->IsString() ? std::string(v->String()) : "";
}

// Names that are not strings are skipped; if a language is repeated, the later name wins.
Names NamesOf(json::Value obj) {
  Names out;
  auto v = Member(obj, "names");
  if (!v || !v->IsObject()) return out;
  for (json::Member m : v->Members()) {
    if (m.Val.IsString()) out[std::string(m.Name())] = std::string(m.Val.String());
  }
  return out;
}

std::string Get(const Names& n, std::string_view lang) {
  auto it = n.find(lang);
  return it == n.end() ? "" : it->second;
}

// emplace leaves an existing entry alone, which is what gives a contested key to the first genre.
// Text without any kept character is not entered, so an empty tag matches nothing.
void AddKey(Dictionary& d, std::string_view text, const std::string& id) {
  std::string key = normalizeGenreKey(text);
  if (!key.empty()) d.byKey.emplace(std::move(key), id);
}

void ReadGenre(Dictionary& d, json::Value g) {
  Genre genre{StringMember(g, "id"), StringMember(g, "group"), "", ""};
  Names names = NamesOf(g);
  genre.En = Get(names, "en");
  genre.Ru = Get(names, "ru");
  std::string spaced = genre.ID;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  AddKey(d, spaced, genre.ID);
  AddKey(d, genre.En, genre.ID);
  AddKey(d, genre.Ru, genre.ID);
  if (auto aliases = Member(g, "aliases"); aliases && aliases->IsArray()) {
    for (json::Value a : aliases->Elements()) {
      if (a.IsString()) AddKey(d, a.String(), genre.ID);
    }
  }
  // The size before push_back is the position this genre is about to take. The genre is moved last
  // because its ID is still needed as a key.
  d.byID.emplace(genre.ID, d.genres.size());
  d.genreNames.emplace(genre.ID, std::move(names));
  d.genres.push_back(std::move(genre));
}

Dictionary Build() {
  Dictionary d;
  auto doc = json::Parse(resources::catalog::Find("genres.json").value_or(""),
                         {.duplicates = json::Duplicates::kAllow});
  // Without a readable document the dictionary is empty and every tag counts as unknown.
  if (!doc) return d;
  json::Value root = doc->Root();
  if (auto groups = Member(root, "groups"); groups && groups->IsArray()) {
    for (json::Value g : groups->Elements()) {
      Names names = NamesOf(g);
      GenreGroup group{StringMember(g, "id"), Get(names, "en"), Get(names, "ru")};
      d.groupNames.emplace(group.ID, std::move(names));
      d.groups.push_back(std::move(group));
    }
  }
  if (auto genres = Member(root, "genres"); genres && genres->IsArray()) {
    for (json::Value g : genres->Elements()) ReadGenre(d, g);
  }
  return d;
}

const Dictionary& Dict() {
  // Build must not call Dict, directly or through a helper: re-entering the initialisation of a
  // local static is undefined behaviour.
  static const Dictionary d = Build();
  return d;
}

const Genre* Find(std::string_view tag) {
  const Dictionary& d = Dict();
  auto key = d.byKey.find(normalizeGenreKey(tag));
  if (key == d.byKey.end()) return nullptr;
  auto idx = d.byID.find(key->second);
  return idx == d.byID.end() ? nullptr : &d.genres[idx->second];
}

// Marks are kept because a combining accent or vowel sign would otherwise act as a gap and split
// its word in two.
bool KeptInKey(char32_t r) {
  return unicode::IsLetter(r) || unicode::IsDigit(r) || unicode::IsMark(r);
}

}  // namespace

std::string GenreGroup::Name(std::string_view lang) const {
  const Dictionary& d = Dict();
  if (auto it = d.groupNames.find(ID); it != d.groupNames.end()) {
    if (std::string n = Get(it->second, lang); !n.empty()) return n;
  }
  return lang == "ru" ? Ru : En;
}

const std::vector<Genre>& Genres() { return Dict().genres; }
const std::vector<GenreGroup>& GenreGroups() { return Dict().groups; }

std::string GenreID(std::string_view tag) {
  auto key = Dict().byKey.find(normalizeGenreKey(tag));
  return key == Dict().byKey.end() ? std::string(tag) : key->second;
}

bool IsGenreID(std::string_view id) { return Dict().byID.contains(std::string(id)); }

int GenreOrder(std::string_view id) {
  auto it = Dict().byID.find(std::string(id));
  return it == Dict().byID.end() ? -1 : static_cast<int>(it->second);
}

std::vector<std::string> Classify(std::string_view genre, const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  const auto& keys = Dict().byKey;
  auto add = [&](std::string_view text) {
    auto it = keys.find(normalizeGenreKey(text));
    if (it == keys.end()) return;
    // Repeats are tested on the identifier, not the text, since "80s" and "Oldies" both lead to
    // "oldies".
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  };
  add(genre);
  for (const std::string& t : tags) add(t);
  return out;
}

std::string GenreName(std::string_view tag, std::string_view lang) {
  const Genre* g = Find(tag);
  if (g == nullptr) return std::string(tag);
  // Genre itself carries just the English and Russian names; the other languages are found in
  // genreNames. An empty name counts as missing.
  if (auto it = Dict().genreNames.find(g->ID); it != Dict().genreNames.end()) {
    if (std::string n = Get(it->second, lang); !n.empty()) return n;
  }
  return lang == "ru" ? g->Ru : g->En;
}

std::vector<std::string> GenreNames(std::string_view tag) {
  const Genre* g = Find(tag);
  if (g == nullptr) return {std::string(tag)};
  return {g->En, g->Ru};
}

std::string GenreSlug(std::string_view tag) {
  std::string id = GenreID(tag);
  std::string out;
  bool pending = false;  // a run of other characters since the last kept one
  for (size_t i = 0; i < id.size();) {
    utf8::Decoded d = utf8::DecodeRune(std::string_view(id).substr(i));
    char32_t r = unicode::SimpleLower(d.rune);
    bool kept = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9');
    if (kept) {
      // The hyphen is written only when another kept character follows, so runs at either end
      // leave none: "  Lo--Fi Beats 2 " gives "lo-fi-beats-2". Letters outside a-z count as gaps,
      // so an unknown Cyrillic tag ends up as "other".
      if (pending && !out.empty()) out += '-';
      out += static_cast<char>(r);
      pending = false;
    } else {
      pending = true;
    }
    i += d.width == 0 ? 1 : d.width;
  }
  return out.empty() ? "other" : out;
}

std::vector<GenreCount> GenreCloud(const std::vector<Station>& stations) {
  std::unordered_map<std::string, int64_t> counts;
  for (const Station& s : stations) {
    // An identifier listed twice by one station counts twice.
    for (const std::string& id : s.GenreIDs) ++counts[id];
  }
  std::vector<GenreCount> out;
  out.reserve(counts.size());
  for (auto& [id, n] : counts) out.push_back({id, n});
  // An unknown identifier has order -1 and is raised to 0, sharing the first genre's place. The
  // identifier then settles the tie, which keeps the result independent of the hash map's order.
  auto pos = [](const std::string& id) { return std::max(GenreOrder(id), 0); };
  std::sort(out.begin(), out.end(), [&](const GenreCount& a, const GenreCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    if (pos(a.ID) != pos(b.ID)) return pos(a.ID) < pos(b.ID);
    return a.ID < b.ID;
  });
  return out;
}

std::string normalizeGenreKey(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    // The step comes before the `continue` below and is at least one byte, so the loop always
    // ends.
    i += d.width == 0 ? 1 : d.width;
    char32_t r = unicode::SimpleLower(d.rune);
    // Lowering came first, so this one test covers the capital letter as well.
    if (r == U'ё') r = U'е';
    if (!KeptInKey(r)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    utf8::AppendRune(out, r);
  }
  return out;
}

}  // namespace sonavel::catalog
