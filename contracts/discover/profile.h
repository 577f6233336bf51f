// The listening profile: a user's listening signals turned into the weights
// from which the Discover page is composed (ComposeFeed, compose.h).
//
//   SONAVEL_ASSIGN_OR_RETURN(Profile p, BuildProfile("2024-05-01", "device", signals));
//   if (p.Empty()) ...   // the cold-start page
//
// Every weight is Q16.16 in a signed 64-bit integer; all arithmetic is
// integer arithmetic with truncating division, as the service computes it.
//
// Listening seconds and hinted minutes come from outside as unbounded 64-bit
// values. Their sums (a day's total, per station and per genre) and the
// hinted minutes times 60 saturate at the largest int64 instead of
// overflowing: more listening never weighs less, and no input is refused for
// its size (the refusals below are the complete list).
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::contracts::discover {

struct StationListen {
  std::string ID;
  int64_t Seconds = 0;
  std::vector<std::string> Genres;
  std::string Language;
};

struct GenreListen {
  std::string ID;
  int64_t Seconds = 0;
};

struct EpisodeListen {
  std::string ShowKey;
  int64_t Seconds = 0;
  std::vector<std::string> Categories;
  std::string Language;
  bool Private = false;
};

struct DaySignals {
  std::string Day;  // YYYY-MM-DD
  std::vector<StationListen> Stations;
  std::vector<GenreListen> Genres;
  std::vector<EpisodeListen> Episodes;
};

struct StationRef {
  std::string ID;
  std::vector<std::string> Genres;
  std::string Language;
};

struct ContinueEntry {
  std::string Kind;  // "station" or "episode"
  std::string Key;   // station ID, or the show key of an episode
  std::vector<std::string> Categories;
  bool Private = false;
};

struct ShowRef {
  std::string Key;
  std::vector<std::string> Categories;
  std::string Language;
  bool Private = false;
};

struct PlayedHint {
  std::string Key;
  std::vector<std::string> Categories;
  int64_t Minutes = 0;
};

struct Hints {
  std::vector<ShowRef> Follows;
  std::vector<PlayedHint> Played;
  std::vector<std::string> Categories;
};

struct Signals {
  std::vector<DaySignals> Days;
  std::vector<StationRef> Favorites;
  std::optional<StationRef> LastStation;
  std::vector<ContinueEntry> Continue;
  std::vector<ShowRef> Follows;
  std::vector<ShowRef> Bookmarks;
  std::vector<std::string> DiscoverPlayed;  // "station:<id>" or "show:<key>"
  std::optional<discover::Hints> Hints;
};

struct Weight {
  std::string ID;
  int64_t Weight = 0;  // Q16.16
  bool operator==(const discover::Weight&) const = default;
};

struct Profile {
  int AlgorithmVersion = 1;
  std::string Day;
  std::vector<std::string> Days;   // listening days used, newest first
  std::vector<Weight> Genres;      // at most 12
  std::vector<Weight> Categories;  // at most 10
  std::vector<Weight> Stations;    // at most 20
  std::vector<Weight> Shows;       // at most 20
  std::vector<Weight> Languages;   // at most 3, each at least 13108
  std::vector<std::string> Known;  // "station:<id>", "show:<key>"; sorted, distinct

  // No genre, category, station or show weight: the cold-start page.
  bool Empty() const noexcept {
    return Genres.empty() && Categories.empty() && Stations.empty() && Shows.empty();
  }
  bool operator==(const Profile&) const = default;
};

// Builds the profile for `day` in scope "device" or "server" (private
// listens, continue entries, follows and bookmarks count only on the device).
// Errors (ErrInvalidInput, primitives.h): "day %q", "scope %q",
// "station listen %q", "genre listen %q", "episode listen %q",
// "played hint %q", "continue kind %q".
base::Result<Profile> BuildProfile(std::string_view day, std::string_view scope,
                                   const Signals& signals);

// The signals as the wire writes them: lists and `language` left out when
// empty, `private` when false, `lastStation` and `hints` when absent.
std::string SignalsJSON(const Signals& signals);

// The accumulator's entries scaled so that the strongest is 65536, those
// below `minimum` (or at 0) dropped, strongest first then by ID, at most
// `limit`.
std::vector<Weight> normalize(const std::vector<Weight>& accumulator, size_t limit,
                              int64_t minimum);

}  // namespace sonavel::contracts::discover
