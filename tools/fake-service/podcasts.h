// The fake's podcast side: the directory (search, show, categories,
// trending, browse by source category, the hourly update signal) over a set
// of real feeds it serves itself, with their episode files.
//
//   Podcasts& pods = svc->Podcasts();
//   std::string url = pods.FeedURL("guid");            // the show keyed by its podcast GUID
//   std::string key = pods.ShowKey("guid");            // what the directory names it
//   std::string guid = pods.AddEpisode("address", {.title = "Breaking"});  // new ETag, signal
//   pods.Break("address", BrokenFeed::kHtml);          // until Repair("address")
//   pods.SetMaxAge(60s);                               // Cache-Control of directory answers
//   pods.SetMediaRanges(MediaRanges::kIgnore);         // episode files ignore Range
//
// Feeds (made from the RSS templates in testdata/, the origin filled in):
//   "guid"     keyed by its podcast GUID; one episode in each format: MP3
//              with ID3, M4A, ADTS AAC, Ogg Vorbis, Ogg Opus.
//   "address"  no GUID: keyed by the hash of its address.
//   "private"  answers only with its token in the query ("?token=…"); not
//              in the directory.
//   "moved"    /feeds/moved answers 301 to /feeds/moved-next, which answers
//              308 to /feeds/moved-final, the feed.
//   "newurl"   names /feeds/address as its new feed address.
//   "big"      5,000 episodes, for benchmarks.
// Each carries ETag and Last-Modified and answers 304 to matching
// validators (If-None-Match first, else If-Modified-Since). Episode files
// are "/media/tone.mp3", ".m4a", ".aac", ".ogg", ".opus": one second of a
// 440 Hz tone, served with their true length and Range (206, 416). Two more
// files stand for broken enclosures: "/media/page.html", an HTML page served
// as audio/mpeg, and "/media/damaged.mp3", an ID3 tag followed by bytes that
// are no MPEG audio. Feeds do not list them; tests add them with
// AddEpisode's format "html" or "damaged".
//
// The directory lists every feed but the private one, keyed as the feed's
// own identity rules key it from the address it lists. Its browse cursors
// expire (409) after 10 minutes (settable); its update signal names each
// show that changed (an episode added or removed) once per hour, and
// answers 410 for a "since" older than the retention (30 days, settable).
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

// The broken answers a feed can give on request.
enum class BrokenFeed {
  kNone,
  kHtml,              // 200 with an HTML page
  kHuge,              // 200 with a body of 16 MiB and more
  kDoctype,           // the feed with a document type declaration
  kPlainRedirect,     // 302 to the same path over plain http
  kNotFound,          // 404
  kGone,              // 410
  kLimitChunked,      // 200, chunked, the feed padded to exactly 16 MiB
  kOverLimitChunked,  // 200, chunked, the feed padded to 16 MiB and one byte
  kSilent,            // the request is read and never answered
  kTrickle,           // 200 with the feed, its body one byte a second
};

// How episode files answer a Range request (and, for kWrongLength, any
// request).
enum class MediaRanges {
  kHonour,       // 206 from the asked start, 416 past the end
  kIgnore,       // 200 with the whole file
  kShifted,      // 206 whose Content-Range starts one byte after the asked start
  kWrongLength,  // 200, chunked, with a Content-Length announcing 1000 bytes more than sent
};

// An episode to add. Empty fields take: a new GUID, "Episode <n>", the
// format "mp3", the service clock's time.
struct EpisodeSpec {
  std::string guid;
  std::string title;
  std::string format;  // mp3, m4a, aac, ogg, opus; html, damaged (broken files)
  std::optional<base::WallTime> publishedAt;
  // The episode's own file, served as "/media/own-<guid>.<format's
  // extension>" with the format's type; empty: the format's file.
  std::string media;
  // The item lists the episode image as an enclosure (image/png) before
  // the one of its sound.
  bool coverFirst = false;
};

struct Episode {
  std::string guid;
  std::string title;
  std::string format;
  std::string enclosureURL;
  std::string enclosureType;
  int64_t enclosureLength = 0;
  base::WallTime publishedAt;
  bool coverFirst = false;
};

// A show as the directory lists it.
struct DirectoryShow {
  std::string feedID;  // "guid", "address", …
  std::string showKey;
  std::string title;
  std::string author;
  std::string description;
  std::string feedURL;
  std::string language;
  std::vector<std::string> categories;  // directory category names ("News")
  std::vector<int> categoryIDs;         // their identifiers
  bool explicit_ = false;
  int64_t episodeCount = 0;
  std::optional<base::WallTime> newestEpisodeAt;
  int64_t providerID = 0;
  int64_t trend = 0;  // higher trends first
};

class Podcasts {
 public:
  // `origin` is the service's own ("https://127.0.0.1:PORT").
  Podcasts(base::Clock& clock, std::string origin);
  ~Podcasts();

  // ---- feeds ----
  std::vector<std::string> FeedIDs() const;
  // The address the directory lists (the private one with its token).
  std::string FeedURL(std::string_view feedID) const;
  std::string ShowKey(std::string_view feedID) const;
  // The feed's current document (as served when not broken).
  std::string FeedBody(std::string_view feedID) const;
  std::vector<Episode> Episodes(std::string_view feedID) const;
  // Adds an episode (newest first in the feed); its GUID. The feed gets new
  // validators and the update signal an entry for this hour.
  std::string AddEpisode(std::string_view feedID, EpisodeSpec spec = {});
  // False when the feed has no such episode.
  bool RemoveEpisode(std::string_view feedID, std::string_view guid);
  void Break(std::string_view feedID, BrokenFeed how);
  void Repair(std::string_view feedID) { Break(feedID, BrokenFeed::kNone); }
  // The feed names `url` as its new feed address (itunes:new-feed-url);
  // "" takes the line away again (a template's own line stays).
  void NameNewFeedURL(std::string_view feedID, std::string url);
  // The bytes of an episode file ("tone.mp3"), empty when unknown.
  static std::string_view Media(std::string_view file);
  // The picture every show cover answers ("podcasts.artwork") and the one
  // every episode names as its image ("/media/episode.png"): small PNGs of
  // one colour each (orange, teal).
  static std::string_view CoverPng();
  static std::string_view EpisodePng();

  // ---- directory ----
  std::vector<DirectoryShow> Directory() const;
  // (identifier, name) of the directory's categories.
  static const std::vector<std::pair<int, std::string>>& Categories();
  void SetMaxAge(std::chrono::seconds d);            // default 300 s; 0: "no-store"
  void SetUpdatesRetention(std::chrono::seconds d);  // default 30 days
  void SetCursorLifetime(std::chrono::seconds d);    // default 600 s
  void SetTrend(std::string_view feedID, int64_t trend);
  void SetMediaRanges(MediaRanges m);  // default kHonour

  // Answers one request of a "podcasts.*", "feeds" or "media" endpoint.
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);

  struct State;  // the model itself (podcasts.cpp)

 private:
  base::Clock& clock_;
  const std::string origin_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;  // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
