// The seed catalog: a snapshot built from the built-in station list and
// installed as revision "2026-01-01.9" when no installed catalog opens or
// an older seed is active (Store::EnsureSeed), and the overlay that
// completes database stations from their built-in rows.
//
//   SONAVEL_RETURN_IF_ERROR(store.EnsureSeed());      // start-up, and each reload
//   Overlay(fromDB, builtin);                         // fills what the database lacks
//
// The seed holds one network "sonavel-builtin", one genre row per genre
// identifier any station carries, one station row, its endpoints and its
// search row per station; no places, aliases or takedowns.
//
// Pure functions over their arguments and a file nothing else opens; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/station.h"

namespace sonavel::catalog {

// What a built snapshot says about itself in catalog_meta.
struct SnapshotMeta {
  std::string Revision;
  std::string CreatedAt = "2026-01-01T00:00:00Z";
  std::string SourceNote = "bundled with the app";
};

// Writes a complete snapshot database of `stations` at `path` with the
// seed's rules (any file there is removed first). Errors: "seed schema:
// %w", "genre %q: %w", "station %q: %w", "endpoint of %q: %w", else the SQL
// layer's error.
base::Result<void> buildSnapshot(const std::string& path, const std::vector<Station>& stations,
                                 const SnapshotMeta& meta);
// buildSnapshot with the seed's fixed created_at and source note.
base::Result<void> buildSeed(const std::string& path, const std::vector<Station>& stations,
                             std::string_view revision);

// True for "2026-01-01.N" below the seed revision of this program.
bool isOlderSeed(std::string_view revision);
// "hls" for ".m3u8", "playlist" for ".m3u", ".pls", ".xspf", else "direct"
// (the extension of the lower-cased address before any "?" or "#").
std::string_view transportOf(std::string_view address);

// Completes each base station from the built-in station of the same ID:
// names and taglines add the languages the base lacks, empty categories,
// genre IDs, languages, streams, description and city are taken; then every
// station without genre IDs gets Classify(Genre, Categories). Name, genre,
// country, coordinates, popularity and addresses are never taken.
void Overlay(std::vector<Station>& base, const std::vector<Station>& builtin);

}  // namespace sonavel::catalog
