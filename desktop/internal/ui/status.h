// The player status of a frame and what plays as a file: the records every
// player layout reads (`status`, `Info`, `FileNow` and the podcast view the
// shell hands in), and the pure rules that make them.
//
//   ui::status st = ui::statusOfInfo(model.Playback, info, ui::stringsFor("en"));
//   pill.Text(st.Badge);                          // "LIVE", "Buffering 40%", "⚠ Stream
//   unavailable" if (st.Action != playback::Action::kNone) button(st.ActionLabel);
//   ui::clock(std::chrono::seconds(245));          // "4:05"
//   ui::fileDate(s, now, episode.Published);       // "Today", "Yesterday", "5 Mar"
//
// The panel computes the status once per frame (statusOfInfo) and keeps it in
// the frame; the players, the hero's top line, the error sheet and the rows
// read it from there and never compute it again.
//
// Thread safety: plain values and pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "contracts/podcasts/notes.h"
#include "playback/types.h"
#include "ui/texts.h"

namespace sonavel::ui {

// A wall-clock time with the UTC offset of the zone it was given in (a feed
// date keeps its own offset; the user's clock the local one). A zero `At`
// means "no time".
struct zonedTime {
  std::chrono::system_clock::time_point At{};
  std::chrono::seconds Offset{0};
  bool zero() const { return At == std::chrono::system_clock::time_point{}; }
  friend bool operator==(const zonedTime&, const zonedTime&) = default;
};

// Technical facts of the stream (the Info hook; all zero without it).
struct Info {
  std::string Codec, ContentType;
  std::chrono::system_clock::time_point ConnectionUntil{};  // while paused; zero: unknown
  int BufferPercent = 0;
  std::string Format;
  int Bitrate = 0;
  std::string TrackURL;
};

// The player status of one frame. Texts are localised.
struct status {
  std::string Badge;   // the status line; "⚠ " + Short on a failure
  std::string Code;    // failure code ("offline" while waiting for the network)
  std::string Short;   // the failure's short title
  std::string Detail;  // one sentence on the failure or the wait
  playback::Action Action = playback::Action::kNone;
  std::string ActionLabel;  // empty when Action is none
  bool Live = false;        // Badge is the live label of a live stream
  std::string Sleep;        // "Sleep in 4:59"; empty without a timer
};

// ---- the podcast view (the Pod hook; the podcasts bridge fills it) ----

// The download of an episode: State is "", "queued", "downloading",
// "paused", "failed" or "downloaded"; Err the failure code of a failed one
// ("network", "no_space", "not_playable", …).
struct PodDownload {
  std::string State;
  int64_t Done = 0, Total = 0;  // bytes; Total 0 or less when unknown
  std::string Err;
};
// One show: a subscription, a directory hit or the open show page's show.
struct PodShow {
  std::string Key, Title, Author, Description;
  std::string Art;  // the show's cover on the artwork API; empty when none
  std::string FeedURL;
  std::string Category;  // a directory result's first category only
  bool Explicit = false, Subscribed = false;
  int Episodes = 0;  // directory count, or the episodes the page lists
  int NewCount = 0;  // subscriptions only
  std::string Err;   // the last failed fetch; empty after a good one
  zonedTime Fetched;
};
// One podcast episode as the podcast screens list it.
struct PodEpisode {
  std::string Key, ShowKey, Title, Show;
  std::string ShowArt, Art;  // Art: the episode's own image, when it differs
  zonedTime Published;
  base::Duration Length{0};    // 0: unknown
  base::Duration Position{0};  // the saved position
  int Listen = 0;              // 0 no state, 1 at zero, 2 in progress, 3 played
  bool Explicit = false;
  PodDownload DL;
  bool Bookmarked = false;
  std::string Notes;  // plain text, at most 600 bytes
  std::vector<contracts::podcasts::Block> Blocks;  // the open episode page's only
  std::string Link;

  // The time left: Length − Position, never below zero; 0 when unknown.
  base::Duration Left() const;
};
// The download summary and list.
struct PodDownloadsView {
  int Done = 0, Active = 0, Failed = 0;
  int64_t Bytes = 0;
  int64_t Free = 0;  // of the download folder's volume; 0 or less: unknown
  int Played = 0;
  int64_t PlayedBytes = 0;
  std::vector<PodEpisode> Items;
};
using PodDownloads = PodDownloadsView;
// The open show page.
struct PodPage {
  PodShow Show;
  std::vector<PodEpisode> Episodes;  // at most 500
  bool Loading = false;
  std::string Err;  // "", "notfound", "rate", "down", "offline" or a feed code
};
struct PodSearch {
  std::string Query;
  int Cat = 0;
  bool Available = false, Loading = false;
  std::vector<PodShow> Hits;
  std::string Err;
};
struct PodCategory {
  int ID = 0;
  std::string Name;
  friend bool operator==(const PodCategory&, const PodCategory&) = default;
};
struct PodCategories {
  std::vector<PodCategory> Items;
  bool Loading = false;
  std::string Err;
};
struct PodTrending {
  std::string Lang;
  int Cat = 0;
  bool Loading = false;
  std::vector<PodShow> Shows;
  std::string Err;
};
// The last saved-position notice: Seq grows by one per notice.
struct PodBack {
  uint64_t Seq = 0;
  std::string Key, Title;
  base::Duration Position{0};
};
struct PodView {
  std::vector<PodShow> Subs;
  std::vector<PodEpisode> Continue, New;
  int NewTotal = 0;
  std::vector<PodEpisode> UpNext;  // the up-next queue in play order
  PodDownloadsView Downloads;
  std::optional<PodPage> Page;
  std::optional<PodEpisode> Episode;  // the open episode page's episode
  PodSearch Search;
  PodCategories Categories;
  PodTrending Trending;
  PodBack Back;
  bool Offline = false;  // no network
};

// One item of the last-played list (the panel's Last hook).
enum LastKind : int { lastStation = 0, lastEpisode = 1, lastFile = 2 };
struct LastItem {
  int Kind = lastStation;
  std::string ID;
  PodEpisode Episode;
  std::string Title, Sub;
  base::Duration Duration{0};
};

// One earlier track of a station (the TrackHistory hook).
struct TrackEntry {
  zonedTime At;
  std::string Artist, Title;
};

// ---- what plays as a file ----

enum FileKind : int { fileLocal = 0, fileEpisode = 1, fileLAN = 100 };

// The local file, podcast episode or LAN track that plays.
struct FileNow {
  FileKind Kind = fileLocal;
  std::string ID;     // episode key or LAN track identifier; empty for a local file
  std::string Title;  // shown in the player
  std::string Show;   // the podcast's title, or the artist
  zonedTime Published;
  base::Duration Position{0}, Duration{0};  // Duration 0: unknown
  double Speed = 0;                         // 0: normal speed
  playback::State State = playback::State::kIdle;
  bool Subscribed = false;
  base::Duration Available{0};
  std::string Err, Notes, ShowKey, ArtURL, EpisodeArt;
  std::vector<contracts::podcasts::Block> Blocks;
  std::vector<PodEpisode> More;
  std::string Link;

  // Speed, or 1 when it is 0 or less.
  double Rate() const { return Speed > 0 ? Speed : 1; }
  // Connecting, playing, reconnecting or buffering.
  bool Active() const;
};

// Only an episode plays at a speed of the user's choice: a local file and a
// LAN track always play at normal speed, so their players offer no speed
// control (one would change nothing).
inline bool speedAdjustable(const FileNow& f) { return f.Kind == fileEpisode; }

// One row of the local-music list (the local screens fill them).
struct localRow {
  std::string Display, Artist, Title;
  bool Playing = false, Favorite = false;
  // Position in the list, album and genre tags, a cover in the file, the
  // current track of the local queue (playing or not).
  int Index = 0;
  std::string Album, Genre;
  bool HasCover = false, Current = false;
};

// ---- rules ----

// The status of a frame from the playback snapshot and the stream facts;
// the end of a paused connection is written in the zone of `zoneOffset`.
status statusOfInfo(const playback::Snapshot& snap, const Info& info, const strs& s,
                    std::chrono::seconds zoneOffset = std::chrono::seconds(0));
// The failure fields of a status (Badge, Code, Short, Detail, Action,
// ActionLabel).
status failed(const xstrs& x, const playback::Snapshot& snap, const Info& info);
// The failure code of a stream error code (or, when empty, of the error
// kind): "offline_mode", "http_4xx", "timeout", … and "unknown".
std::string failureCode(std::string_view code, playback::ErrorKind err);
// "Podcast", "Podcast · loading" or "Podcast · paused" for the language.
std::string episodePill(const strs& s, const playback::Snapshot& snap);
// The album of the playing LAN track, or "Library" in the language.
std::string lanTrackPill(const strs& s, const playback::Snapshot& snap);
// The index of the first playing row, or −1.
int localPlaying(std::span<const localRow> rows);
// The extended texts of a language by exact tag, English otherwise.
const xstrs& xstrsOf(std::string_view lang);

// A duration as "4:05" or "1:02:03": rounded to the second (halves away
// from zero), negative as 0.
std::string clock(base::Duration d);
// The date of an episode: "" for no time, "Today", "Yesterday", else the
// day and the short month ("5 Mar", Russian "5 мар.").
std::string fileDate(const strs& s, const zonedTime& now, const zonedTime& published);
// A time as a 24-hour "09:05" in its own zone.
std::string hourMinute(const zonedTime& t);
// A speed to a tenth in its shortest form with "×": 1×, 1.3×, 0.8×.
std::string speedText(double speed);

}  // namespace sonavel::ui
