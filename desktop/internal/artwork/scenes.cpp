/*
 * Reduces free-form genre text to a key and matches it against shipped scene names, then aliases,
 * then the text the genre dictionary gives for it. `Scene` runs this chain on the genre first and
 * on the tags in order, stopping at the first answer. The name index is shared mutable state
 * behind const methods: the first lookup with a non-empty key fills it. `GenreScene` keeps one
 * instance for the whole process.
 */
#include "artwork/scenes.h"

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "catalog/genres.h"
#include "desktop/resources/resources.h"

namespace sonavel::artwork {

namespace {

// Keys the scene names do not produce, for genres that have a scene under
// another name.
const std::unordered_map<std::string, std::string>& Aliases() {
  // Keys must have the form `sceneKey` returns, so "hip-hop" could never match here. Values are
  // returned as they stand, without a check against the index.
  static const std::unordered_map<std::string, std::string> kAliases = {
      {"classic rock", "rock"},
      {"alternative", "indie-rock"},
      {"indie", "indie-rock"},
      {"punk", "punk-rock"},
      {"metal", "heavy-metal"},
      {"electronic", "edm"},
      {"dance", "edm"},
      {"chillout", "lo-fi"},
      {"easy listening", "lo-fi"},
      {"adult contemporary", "pop"},
      {"latin", "salsa"},
      {"christian", "gospel"},
      {"soundtracks", "classical"},
      {"world", "folk"},
      {"regional mexican", "country"},
      {"regional mexicano", "country"},
      {"schlager", "oldies"},
      {"drum n bass", "drum-and-bass"},
      {"dnb", "drum-and-bass"},
      {"celtic", "celtic-irish-folk"},
      {"irish folk", "celtic-irish-folk"},
      {"celtic folk", "celtic-irish-folk"},
      {"kpop", "k-pop"},
      {"k pop", "k-pop"},
      {"prog rock", "progressive-rock"},
      {"prog", "progressive-rock"},
      {"psychedelic", "psychedelic-rock"},
      {"psych rock", "psychedelic-rock"},
      {"bossa", "bossa-nova"},
      {"synth wave", "synthwave"},
      {"retrowave", "synthwave"},
      {"lofi", "lo-fi"},
      {"hiphop", "hip-hop"},
      {"r b", "rnb"},
      {"r and b", "rnb"},
      {"rhythm and blues", "rnb"},
      {"drum bass", "drum-and-bass"},
  };
  return kAliases;
}

// `from` must not be empty: it would match everywhere and `i` would never advance. Inserted text
// is not scanned again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

std::string sceneKey(std::string_view text, bool expand) {
  // "&" has to be expanded before the filter below turns it into a plain gap. The blanks around
  // "and" keep "R&B" from becoming "randb".
  std::string s = expand ? ReplaceAll(text, "&", " and ") : std::string(text);
  // Lower-casing first lets one replacement cover both cases of the letter.
  s = ReplaceAll(base::unicode::ToLower(s), "\u0451", "\u0435");
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(std::string_view(s).substr(i));
    i += d.width;
    if (base::unicode::IsLetter(d.rune) || base::unicode::IsDigit(d.rune)) {
      // The blank waits for the next kept character, so none leads or trails.
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      base::utf8::AppendRune(out, d.rune);
    } else {
      gap = true;
    }
  }
  return out;
}

GenreScenes::GenreScenes(SceneCatalog catalog) : catalog_(std::move(catalog)) {}

const std::unordered_map<std::string, std::string>& GenreScenes::scenes() const {
  std::call_once(once_, [this] {
    // Without the list only the aliases are left.
    if (!catalog_.Names) return;
    // A failed call still completes the once-only run, so the index stays empty for this object's
    // lifetime.
    auto names = catalog_.Names();
    if (!names) return;
    // "drum-and-bass" is filed under "drum and bass". If two names share a key, the first stays.
    for (const std::string& n : *names) index_.emplace(sceneKey(n, false), n);
  });
  return index_;
}

std::string GenreScenes::lookupScene(const std::string& key) const {
  if (key.empty()) return "";
  // A scene's own name wins over an alias with the same key.
  if (auto it = scenes().find(key); it != scenes().end()) return it->second;
  if (auto it = Aliases().find(key); it != Aliases().end()) return it->second;
  return "";
}

std::string GenreScenes::sceneOfTag(std::string_view tag) const {
  for (bool expand : {false, true}) {
    if (std::string s = lookupScene(sceneKey(tag, expand)); !s.empty()) return s;
  }
  if (!catalog_.GenreID) return "";
  // The dictionary gets the raw tag, not the key.
  std::string id = catalog_.GenreID(tag);
  // An unchanged tag means the dictionary does not know it, and its key has already missed.
  if (id == tag) return "";
  return lookupScene(sceneKey(id, false));
}

std::string GenreScenes::Scene(std::string_view genre, const std::vector<std::string>& tags) const {
  if (std::string s = sceneOfTag(genre); !s.empty()) return s;
  for (const std::string& t : tags) {
    if (std::string s = sceneOfTag(t); !s.empty()) return s;
  }
  return "";
}

std::string GenreScene(std::string_view genre, const std::vector<std::string>& tags) {
  static const GenreScenes kScenes(
      {.Names = resources::scenes::Names, .GenreID = catalog::GenreID});
  return kScenes.Scene(genre, tags);
}

}  // namespace sonavel::artwork
