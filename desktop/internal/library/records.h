// The library's user records as the store hands them out, and the helpers
// every record reader shares: the time text of the file and the JSON forms
// of the small records kept inside rows.
//
// Times are UTC instants; the library writes them as RFC 3339 text with
// whole seconds and a final "Z" (`tstr`) and reads any RFC 3339 text back
// (`parseTime`). The zero time (`Time{}`, 1970-01-01T00:00:00Z) stands for
// "never" or "unknown" where a record says so.
//
// All types are plain values; the functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil/timeutil.h"

namespace sonavel::base::json {
class Writer;
}

namespace sonavel::library {

using Time = base::timeutil::Time;

inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 text with or without a fraction, at any offset; the zero time
// when it does not parse (never an error).
Time parseTime(std::string_view text);
// The instant in UTC with whole seconds, the fraction cut off:
// "2025-03-01T10:34:56Z".
std::string tstr(Time t);

// What a station looked like when it became a favorite. JSON keys "name",
// "networkName", "country", "genres", each left out when empty.
struct FavoriteSnapshot {
  std::string Name;
  std::string NetworkName;
  std::string Country;
  std::vector<std::string> Genres;
  bool operator==(const FavoriteSnapshot&) const = default;
};
// Compact JSON; an empty snapshot is "{}".
std::string SnapshotJSON(const FavoriteSnapshot& s);
// The same object written as the next value of `w` (the export document
// holds it inside each favorite).
void WriteSnapshot(base::json::Writer& w, const FavoriteSnapshot& s);
// Reads a stored snapshot leniently (member names in any case, unknown
// members ignored); what cannot be decoded stays empty.
FavoriteSnapshot DecodeSnapshot(std::string_view json);

struct Favorite {
  std::string ID;  // "fav:" + StationID
  std::string StationID;
  std::string PositionKey;
  Time CreatedAt{};
  Time ModifiedAt{};
  int64_t Revision = 0;
  FavoriteSnapshot Snapshot;
  std::string CustomName;  // empty: no custom name
  bool operator==(const Favorite&) const = default;
};

// The name to show for a station (`FavoriteDisplay`).
struct DisplayName {
  std::string Name;
  std::string CatalogName;
  bool Custom = false;  // Name is a name the user gave
  bool operator==(const DisplayName&) const = default;
};

// A music file of the local folder kept as a favorite.
struct LocalFavorite {
  std::string ID;  // "local:" + 32 lower-case hex digits (LocalFavoriteID)
  std::string Dir;
  std::string Name;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string AddedAt;  // stamp text
  bool operator==(const LocalFavorite&) const = default;

  // The trimmed title, else the file name without its extension.
  std::string SortTitle() const;
  // "Artist — Title", or the title alone, or the file name without extension
  // when there is no title.
  std::string Display() const;
};

// "local:" + the first 16 bytes, in hex, of SHA-256(dir, a zero byte, name).
std::string LocalFavoriteID(std::string_view dir, std::string_view name);

// The resolved stream behind a custom station's address. JSON: "url"
// always, "codecHint" unless empty, "bitrateHint" unless 0.
struct CustomEndpoint {
  std::string URL;
  std::string CodecHint;
  int64_t BitrateHint = 0;
  bool operator==(const CustomEndpoint&) const = default;
};
std::string EndpointJSON(const CustomEndpoint& e);

struct CustomStation {
  std::string ID;  // "cs" Flake identifier; empty for a station to create
  std::string Name;
  std::string InputURL;
  std::string Description;
  Time CreatedAt{};
  Time ModifiedAt{};
  int64_t Revision = 0;
  Time VerifiedAt{};  // zero: never verified
  std::optional<CustomEndpoint> Endpoint;
  bool operator==(const CustomStation&) const = default;
};

// The user's settings for one station; empty fields are unset.
struct Override {
  std::string StationID;
  std::string CustomName;
  std::string GenreID;
  std::string EQPresetID;
  std::string QualityPreference;  // "", "low", "standard", "high"
  Time ModifiedAt{};
  int64_t Revision = 0;
  bool operator==(const Override&) const = default;
};

struct EQPreset {
  std::string ID;  // "eq" Flake identifier; empty for a preset to create
  std::string Name;
  double PreampDB = 0;
  std::array<double, 8> GainsDB{};
  Time CreatedAt{};
  Time ModifiedAt{};
  int64_t Revision = 0;
  bool operator==(const EQPreset&) const = default;
};

struct StoreLink {
  std::string Provider;
  std::string URL;
  bool operator==(const StoreLink&) const = default;
};
// Compact JSON array of {"provider","url"} objects; "[]" when empty.
std::string LinksJSON(const std::vector<StoreLink>& links);

struct SavedTrack {
  std::string ID;  // "trk" Flake identifier
  std::string Artist;
  std::string Title;
  std::string Album;
  std::string StationID;
  std::string StationName;
  Time ObservedAt{};  // zero: unknown
  Time AddedAt{};
  Time ModifiedAt{};
  int64_t Revision = 0;
  std::vector<StoreLink> StoreLinks;
  bool operator==(const SavedTrack&) const = default;
};

// A star on an item of a LAN music server.
struct LANStar {
  std::string ServerKey;
  std::string Kind;  // "channel", "album" or "track"
  std::string ID;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string AlbumID;
  std::string Mode;
  std::string Codec;
  int64_t DurationMs = 0;
  bool HasCover = false;
  std::string AddedAt;
  bool operator==(const LANStar&) const = default;
};

}  // namespace sonavel::library
