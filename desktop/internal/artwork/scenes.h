// Genre scenes: which of the shipped full-size scene pictures goes with a
// station's free-form genre text or its genre tags.
//
//   std::string scene = artwork::GenreScene("Classic Rock", {});   // "rock"
//   artwork::GenreScene("", {"talk", "news"});                      // "talk"
//
// `GenreScene` answers from the shipped scenes and the catalog's genre
// dictionary; a `GenreScenes` over other sources serves tests.
//
// A text finds its scene through a normalised key, then a fixed alias
// table, then the catalog's genre dictionary. "" means no scene (the UI
// then draws its own genre art).
//
// Thread safety: the index is built once, on first use, under a once-only
// guard, and only read afterwards; every method may run on any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace sonavel::artwork {

// What the scenes need of the catalog.
struct SceneCatalog {
  // The shipped scene names, sorted ("drum-and-bass", "indie-rock", …).
  std::function<base::Result<std::vector<std::string>>()> Names;
  // The dictionary's genre identifier of a tag; the tag unchanged when it
  // does not know it.
  std::function<std::string(std::string_view)> GenreID;
};

class GenreScenes {
 public:
  explicit GenreScenes(SceneCatalog catalog);

  // The scene of the genre text if any; else of the first tag that has one;
  // else "".
  std::string Scene(std::string_view genre, const std::vector<std::string>& tags) const;

 private:
  std::string sceneOfTag(std::string_view tag) const;
  std::string lookupScene(const std::string& key) const;
  const std::unordered_map<std::string, std::string>& scenes() const;

  const SceneCatalog catalog_;  // immutable
  mutable std::once_flag once_;
  mutable std::unordered_map<std::string, std::string> index_;  // written once under once_
};

// The scene of a genre text or its tags, from the program's embedded scene
// pictures and the catalog's genre dictionary.
std::string GenreScene(std::string_view genre, const std::vector<std::string>& tags);

// The normalised key of a genre text: "&" read as " and " when `expand`;
// Unicode lower case with "ё" as "е"; letters and digits kept, every run of
// anything else between them one blank. "Drum & Bass" → "drum bass" (and
// "drum and bass"), "R&B" → "r b", "Hip-Hop" → "hip hop".
std::string sceneKey(std::string_view text, bool expand);

}  // namespace sonavel::artwork
