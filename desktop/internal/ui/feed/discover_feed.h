// The Discover feed as the Discover page draws it: one day's shelves of
// tiles, handed out by the Discover feed provider (discoverfeed/) on every
// frame and drawn by the Discover screens.
//
//   ui::DiscoverFeed feed = provider->Feed();
//   if (feed.Loading && feed.Shelves.empty()) ... placeholder shelves ...
//   for (const ui::DiscoverShelf& s : feed.Shelves)
//     title(s.Title.Key, s.Title.Args, s.Title.Text);   // looked up by "T1".."T10"
//
// Plain values: copy freely; a snapshot shares nothing with the feed it was
// made from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"

namespace sonavel::catalog {
struct Station;
}

namespace sonavel::ui {

// What a tile shows: "station", "show", "episode", "genre" or "category".
// Any other kind gives no tile.
using DiscoverKind = std::string;
// The chip a shelf belongs to: "all", "radio" or "podcasts".
using DiscoverChip = std::string;

struct DiscoverTitle {
  // The template identifier ("T1" to "T10") the title table is keyed by.
  std::string Key;
  // Placeholder values: "genre", "category", "station", "show", "country".
  std::map<std::string, std::string> Args;
  // Titles the service already rendered, by language code; an entry for
  // the interface language wins over the table.
  std::map<std::string, std::string> Text;
  bool operator==(const DiscoverTitle&) const = default;
};

struct DiscoverItem {
  DiscoverKind Kind;
  // A catalog station identifier, a show key, an episode key, a catalog
  // genre identifier or a decimal podcast category identifier.
  std::string Key;
  bool Novelty = false;
  std::string Name;
  std::string Subtitle;
  // The show's art (shows and episodes); the service's podcast-art address.
  std::string ArtworkURL;
  // The podcast feed address of a show or of an episode's show.
  std::string FeedURL;
  // An episode's length; zero when unknown.
  base::Duration Length{0};
  // The episode's own art; only the page's new-episodes shelf fills it.
  std::string EpisodeArt;
  // Stations of a genre or shows of a category; zero or less: unknown.
  int64_t Count = 0;
  // Not part of the feed: a genre whose scene stands in for missing art,
  // and the station record of a shelf built on the device (none: looked up
  // by Key). The record belongs to the frame's model.
  std::string genre;
  const catalog::Station* station = nullptr;
  bool operator==(const DiscoverItem&) const = default;
};

struct DiscoverShelf {
  // Unique within a feed.
  std::string ID;
  // "T1" to "T10".
  std::string Template;
  DiscoverChip Chip;
  DiscoverTitle Title;
  bool Novelty = false;
  std::vector<DiscoverItem> Items;
  // Not part of the feed: one of the page's own blocks, drawn even when
  // empty.
  bool local = false;
  bool operator==(const DiscoverShelf&) const = default;
};

struct DiscoverFeed {
  // The day the feed is for, year-month-day.
  std::string Day;
  int64_t AlgorithmVersion = 0;
  // "server" for the service's personal feed, "device" for one composed here.
  std::string Source;
  // Placeholder shelves stand in while no shelf can be shown.
  bool Loading = false;
  std::vector<DiscoverShelf> Shelves;
  bool operator==(const DiscoverFeed&) const = default;
};

}  // namespace sonavel::ui
