// The genre dictionary: 45 canonical genres in 7 groups, each with names in
// eight languages and a list of aliases, from the embedded "genres.json".
//
//   GenreID("HIP-HOP")                     // "hip-hop"
//   Classify("80s", {"pop music", "Oldies", "jazz"})   // {"oldies", "pop", "jazz"}
//   GenreName("rnb", "ru")                 // "R&B и соул"
//   GenreSlug("Jazz & Blues Classics!")    // "jazz-blues-classics"
//
// Keys: for each genre in document order, its identifier with "-" as a
// blank, its "en" name, its "ru" name, then each alias, each normalised by
// `normalizeGenreKey`; a key already taken keeps the genre that took it
// first. The other languages' names are not keys.
//
// The document is ours and embedded; it is read leniently (unknown members
// ignored, member names matched without regard to case, a decode error
// leaves what was read before it) and checked strictly by the tests.
//
// The dictionary is built once, on the first call of any function here
// (concurrent first callers wait for the one build), and is read-only
// afterwards: every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/station.h"

namespace sonavel::catalog {

struct Genre {
  std::string ID;
  std::string Group;
  std::string En;
  std::string Ru;
};

struct GenreGroup {
  std::string ID;
  std::string En;
  std::string Ru;
  // The group's name in `lang` (exact code, "pt-BR"); else Ru for "ru",
  // else En.
  std::string Name(std::string_view lang) const;
};

struct GenreCount {
  std::string ID;
  int64_t Count = 0;
  bool operator==(const GenreCount&) const = default;
};

// The genres and groups in document order.
const std::vector<Genre>& Genres();
const std::vector<GenreGroup>& GenreGroups();

// The canonical identifier of a tag, alias or name; the tag unchanged (case
// included) when the dictionary does not know it.
std::string GenreID(std::string_view tag);
// True when `id` is an identifier of the dictionary.
bool IsGenreID(std::string_view id);
// Position of a genre identifier in the document (from 0), or -1.
int GenreOrder(std::string_view id);

// The canonical identifiers of the genre text and then of each tag, in order
// of first appearance, without repeats; empty when nothing matches.
std::vector<std::string> Classify(std::string_view genre, const std::vector<std::string>& tags);

// The genre's name in `lang` (exact code), else its "ru" name for "ru", else
// its "en" name; the tag unchanged when unknown.
std::string GenreName(std::string_view tag, std::string_view lang);
// {En, Ru} of a known genre; {tag} otherwise.
std::vector<std::string> GenreNames(std::string_view tag);

// Lower-case ASCII letters, digits and single hyphens, never empty: the
// identifier of a known genre, else a slug of the text, else "other".
std::string GenreSlug(std::string_view tag);

// Counts of every GenreIDs entry of the stations, highest first; equal
// counts in dictionary order (unknown identifiers at position 0).
std::vector<GenreCount> GenreCloud(const std::vector<Station>& stations);

// Lower-cases, reads "ё" as "е", keeps letters, decimal digits and marks,
// and turns each run of anything else between kept characters into one
// blank: "HIP_HOP!" → "hip hop", "R&B" → "r b".
std::string normalizeGenreKey(std::string_view text);

}  // namespace sonavel::catalog
