// The two text rules every reader of the LAN index shares: the sort key by
// which folders, artists, albums and tracks are ordered (and against which a
// client's list prefix is compared), and the translation of a user's search
// text into a full-text query of the index's FTS5 tables.
//
//   index::SortKey(" Élan Vital ")                 // "elan vital"
//   index::sortKey("The Night Owls", "Night Owls, The")   // "night owls, the"
//   index::MatchQuery("rock'n'roll", false)        // "\"rock\"* \"roll\"*"
//   index::MatchQuery("artist:Nova gold", true)    // "artist : \"nova\"* ..." (see below)
//
// A query never yields more than 16 phrases of at most 64 code points, so
// one search costs the same whatever a client sends.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonavel::lanserver::index {

// The sort key of a text without a sort tag.
std::string SortKey(std::string_view text);

// The sort key the builder stores: of `sortTag` when it is not empty, else
// of `text`. The text in canonical decomposition, nonspacing marks (Mn)
// dropped, every other code point simply lower-cased, Unicode white space
// trimmed at both ends, then composed again (NFC).
std::string sortKey(std::string_view text, std::string_view sortTag);

// The maximal runs of letters (L*), decimal digits (Nd) and nonspacing
// marks (Mn); everything else only separates.
std::vector<std::string> words(std::string_view text);

// An FTS5 MATCH expression for a user's query, or "" when it holds no usable
// word. Tokens are the runs between Unicode white space; each word of 2 code
// points or more (cut to 64) becomes a quoted prefix phrase ("word"*), at
// most 16 of them, joined by blanks (an AND). With `fielded`, a token
// "column:text" whose column (lower-cased) is title, artist, album,
// album_artist or genre and whose text holds a word puts its first word
// under that column ("artist : \"nova\"*"); its further words stay free.
std::string MatchQuery(std::string_view query, bool fielded);

}  // namespace sonavel::lanserver::index
