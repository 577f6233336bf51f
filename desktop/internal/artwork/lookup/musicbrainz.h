// The matching rules of MusicBrainz recording searches, shared by the HTTP
// path and the provider-module path.
//
//   for (const std::string& variant : lookup::TitleVariants(title)) {
//     auto q = lookup::MBSearchQuery(artist, variant);    // fmt, limit, query
//     ...
//     auto m = lookup::PickRecording(doc.recordings, artist, variant);
//   }
//
// Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artwork/lookup/text.h"
#include "base/error.h"
#include "base/json/scan.h"

namespace sonavel::artwork::lookup {

// No recording of the answer matches closely enough.
inline const base::ErrorId ErrNoMatchingRecording{"lookup: no matching recording"};

struct MBMatch {
  std::string Artist;  // the chosen recording's full credited artist
  std::string Title;
  double Confidence = 0;              // 0.85 to 1
  std::vector<std::string> Releases;  // up to three, lower case, best first
  std::vector<std::string> Credits;   // per credit: its name, then the artist's own name
  bool operator==(const MBMatch&) const = default;
};

struct MBArtistCredit {
  std::string name, joinphrase;
  std::string artistName;  // "artist": {"name"}
};

struct MBRelease {
  std::string id, status;
  std::vector<std::string> secondaryTypes;  // "release-group": {"secondary-types"}
};

struct MBRecording {
  std::string title;
  std::vector<MBArtistCredit> artistCredit;
  std::vector<MBRelease> releases;

  // The credited artist text (each credit's name and join phrase, trimmed)
  // and the best similarity of `artist` to a credit's name, a credited
  // artist's own name or that text; 0 without credits.
  std::pair<std::string, double> ArtistScore(std::string_view artist,
                                             const TextMatch& tm = DefaultTextMatch()) const;
};

struct MBResponse {
  std::vector<MBRecording> recordings;
};

// Lenient decoding (unknown members ignored, names of any case).
base::Result<void> DecodeLenient(base::json::Value v, MBResponse& out);

// Whether `id` has the MusicBrainz identifier form (8-4-4-4-12 hex digits,
// either case).
bool IsMBID(std::string_view id);

// The whole title, then, for titles joining songs with "/", up to three of
// its trimmed parts whose match key has at least 3 bytes (the whole title
// alone when only one part qualifies).
std::vector<std::string> TitleVariants(std::string_view title,
                                       const TextMatch& tm = DefaultTextMatch());

// {"fmt": "json", "limit": "5", "query": artist:"…" AND recording:"…"}, the
// query syntax's special characters escaped with a backslash.
std::map<std::string, std::string> MBSearchQuery(std::string_view artist, std::string_view title);

// Chooses a recording and up to three releases among the first 25
// recordings scoring at least 0.85 (the smaller of the artist score and the
// title similarity): official releases first, then albums before
// compilations, then higher scores, ties in answer order. Errors:
// ErrNoMatchingRecording.
base::Result<MBMatch> PickRecording(const std::vector<MBRecording>& recordings,
                                    std::string_view artist, std::string_view title,
                                    const TextMatch& tm = DefaultTextMatch());

}  // namespace sonavel::artwork::lookup
