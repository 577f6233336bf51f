// Stable identifiers of the LAN library: the same track, album, artist or
// folder gets the same identifier in every index revision and on every
// rebuild, derived from the item's own text, with no table of assignments.
//
//   std::string id = ids::make("tr_", song.Path);                   // "tr_" + 22 characters
//   std::string album = ids::make("al_", albumArtist + '\0' + title);
//   std::string top = ids::make("fo_", "");                         // the top folder
//
// An identifier is its prefix and the unpadded URL-safe Base64 form of the
// first 16 bytes of the SHA-256 digest of the text in Unicode NFC, so texts
// that differ only in their normalisation (a name written with combining
// accents) share one identifier.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::lanserver::ids {

// The prefix followed by 22 characters of A-Z, a-z, 0-9, "-" and "_".
std::string make(std::string_view prefix, std::string_view text);

}  // namespace sonavel::lanserver::ids
