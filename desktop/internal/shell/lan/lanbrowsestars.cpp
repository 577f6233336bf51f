// Stars of the LAN library: the browse state mirrors the stored stars of the
// current server, toggles them from what it has seen or what plays, and
// checks once per server and index revision which starred albums and tracks
// the server no longer has.
#include <chrono>
#include <utility>

#include "base/task.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lanlibrary.h"

namespace sonavel::shell {

namespace {

using namespace std::chrono_literals;
// Bounds one validation run to 100 requests, as each star costs one.
constexpr size_t kValidateMax = 100;

// Tells "the server does not have it" from every other failure. An error that is not an APIError,
// such as a time-out, gives false.
bool notFound(const base::Error& err) {
  const lanclient::APIError* api = base::As<lanclient::APIError>(err);
  return api && api->Status == 404;
}

}  // namespace

// Reads the stars back from the store. stars_ holds those of every server, starSet_ only those of
// the current one under keys such as "album/x1", the same form that buildLocked and gone_ use. It
// must run again whenever srv_.key changes.
void LANBrowseState::reloadStarsLocked() {
  starSet_.clear();
  stars_.clear();
  if (!cfg_.Stars) return;
  stars_ = cfg_.Stars->LANStars();
  for (const library::LANStar& s : stars_) {
    if (s.ServerKey == srv_.key) starSet_.insert(s.Kind + "/" + s.ID);
  }
}

void LANBrowseState::ReloadStars() {
  {
    std::scoped_lock lock(mu_);
    reloadStarsLocked();
  }
  publish();
}

// Gathers what a star needs to be shown later without the server. It looks first among the items
// seen from this server, then, for tracks and channels, at what is playing. Nothing found means no
// star, since an id alone would give an empty row.
std::optional<library::LANStar> LANBrowseState::snapshotLocked(const std::string& kind,
                                                               const std::string& id) {
  library::LANStar s{.ServerKey = srv_.key, .Kind = kind, .ID = id};
  std::optional<playback::Snapshot> snap;
  // Called with mu_ held, so this callback must not call back into a method that takes mu_.
  if (cfg_.Current) snap = cfg_.Current();
  if (kind == "album") {
    auto it = albums_.find(id);
    if (it == albums_.end()) return std::nullopt;
    s.Title = it->second.title;
    s.Artist = it->second.artist;
    s.HasCover = it->second.hasCover;
    return s;
  }
  if (kind == "track") {
    if (auto it = tracks_.find(id); it != tracks_.end()) {
      playback::TrackInfo t = lanTrack(it->second);
      s.Title = t.Title;
      s.Artist = t.Artist;
      s.Album = t.Album;
      s.AlbumID = t.AlbumID;
      s.Codec = t.Codec;
      s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.Duration).count();
      s.HasCover = it->second.hasCover;
      return s;
    }
    // Covers a playing track that was not listed here or has been dropped by rememberTrackLocked.
    // The kind is checked as well, so an equal id from another source does not match.
    if (snap && snap->Kind == playback::ContentKind::kLanTrack && snap->Track.ID == id) {
      const playback::TrackInfo& t = snap->Track;
      s.Title = t.Title;
      s.Artist = t.Artist;
      s.Album = t.Album;
      s.AlbumID = t.AlbumID;
      s.Codec = t.Codec;
      s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.Duration).count();
      return s;
    }
    return std::nullopt;
  }
  if (kind == "channel") {
    for (const lanclient::Channel& c : channels_) {
      if (c.id != id) continue;
      s.Title = c.name;
      s.Mode = c.mode;
      return s;
    }
    if (snap && snap->Kind == playback::ContentKind::kLanChannel && snap->Channel.ID == id) {
      s.Title = snap->Channel.Name;
      s.Mode = snap->Channel.Mode;
      return s;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Adds or removes one star of the current server. Results of the store are not looked at; the
// reload that follows shows what the store really holds, so a failed write leaves the star as it
// was.
void LANBrowseState::LANToggleStar(const app::LANStarKind& kind, const std::string& id) {
  if (!cfg_.Stars) return;
  {
    std::scoped_lock lock(mu_);
    if (srv_.key.empty()) return;
    if (starSet_.contains(kind + "/" + id)) {
      (void)cfg_.Stars->RemoveLANStar(srv_.key, kind, id);
    } else {
      std::optional<library::LANStar> s = snapshotLocked(kind, id);
      if (!s) return;
      (void)cfg_.Stars->AddLANStar(*s);
    }
    reloadStarsLocked();
  }
  publish();
}

// Builds the starred section from the stored snapshots, so it is filled even while the server is
// away.
app::LANMyView LANBrowseState::myLocked() const {
  app::LANMyView my;
  if (srv_.key.empty()) return my;
  for (const library::LANStar& s : stars_) {
    if (s.ServerKey != srv_.key) continue;
    std::string sk = s.Kind + "/" + s.ID;
    if (s.Kind == "album") {
      my.Albums.push_back(app::LANItem{.ID = s.ID,
                                       .Title = s.Title,
                                       .Sub = s.Artist,
                                       .CoverKey = s.HasCover ? coverKeyLocked(s.ID) : "",
                                       .Starred = true,
                                       .Gone = gone_.contains(sk)});
    } else if (s.Kind == "track") {
      app::LANTrackRow row;
      row.Track.ID = s.ID;
      row.Track.Title = s.Title;
      row.Track.Artist = s.Artist;
      row.Track.Album = s.Album;
      row.Track.AlbumID = s.AlbumID;
      row.Track.Codec = s.Codec;
      row.Track.Duration = std::chrono::milliseconds(s.DurationMs);
      // Without a cover of its own a track uses its album's. An empty AlbumID gives an empty key
      // through coverKeyLocked.
      row.CoverKey = s.HasCover ? coverKeyLocked(s.ID) : coverKeyLocked(s.AlbumID);
      row.Starred = true;
      row.Gone = gone_.contains(sk);
      row.NeedsGStreamer = needsGStreamerLocked(s.Codec);
      my.Tracks.push_back(std::move(row));
    } else if (s.Kind == "channel") {
      bool listed = false;
      for (const lanclient::Channel& c : channels_) {
        if (c.id != s.ID) continue;
        // A channel still in the list is shown from live data, with its current name and track;
        // the stored snapshot is used only when it is missing there.
        app::LANChannelItem it = channelItemLocked(c);
        it.Starred = true;
        my.Channels.push_back(std::move(it));
        listed = true;
        break;
      }
      if (listed) continue;
      // A missing channel counts as gone only if the list has arrived and the server is answering.
      // Before that its absence proves nothing.
      my.Channels.push_back(app::LANChannelItem{
          .ID = s.ID,
          .Name = s.Title,
          .Mode = s.Mode,
          .Starred = true,
          .Gone = chLoaded_ && (srv_.state == "ok" || srv_.state == "updating")});
    }
  }
  return my;
}

// Asks the server for each starred album and track and keeps the missing ones in gone_. Stars stay
// in the store; the view only marks them.
void LANBrowseState::validateStars() {
  std::vector<library::LANStar> todo;
  std::shared_ptr<const lanclient::Client> c;
  uint64_t gen = 0;
  {
    std::scoped_lock lock(mu_);
    if (!cfg_.Stars || !srv_.client) return;
    if (validated_ == srv_.revision && validatedKey_ == srv_.key) return;
    // Noted before the requests start, so further probes at the same revision do not begin a
    // second run.
    validated_ = srv_.revision;
    validatedKey_ = srv_.key;
    for (const library::LANStar& s : stars_) {
      // Channels need no request, as myLocked checks them against the channel list.
      if (s.ServerKey != srv_.key || s.Kind == "channel") continue;
      if (todo.size() >= kValidateMax) break;
      todo.push_back(s);
    }
    c = srv_.client;
    gen = gen_;
  }
  if (todo.empty()) return;
  base::StartTask("lan-validate-stars", [self = shared_from_this(), todo, c, gen] {
    for (const library::LANStar& s : todo) {
      // The time-out is per star, so one slow answer does not use up the time of the rest.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *self->clock_, 30s);
      base::Error err;
      if (s.Kind == "album") {
        auto r = c->Album(ctx, s.ID);
        if (!r) err = r.error();
      } else {
        auto r = c->Track(ctx, s.ID);
        if (!r) err = r.error();
      }
      cancel();
      // Any failure but a 404 leaves the earlier verdict alone: a time-out says nothing about
      // whether the item exists.
      if (err && !notFound(err)) continue;
      std::scoped_lock lock(self->mu_);
      // After a change of server the remaining ids mean nothing to the new one, so the whole run
      // stops.
      if (self->gen_ != gen) return;
      if (err) {
        self->gone_.insert(s.Kind + "/" + s.ID);
      } else {
        self->gone_.erase(s.Kind + "/" + s.ID);
      }
    }
    self->publish();
  });
}

}  // namespace sonavel::shell
