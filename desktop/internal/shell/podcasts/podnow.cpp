// The playing episode's details for the player views: loaded once per
// change of the playing episode, dropped when another one plays meanwhile.
#include <chrono>
#include <utility>

#include "contracts/podcasts/notes.h"
#include "podcover/podcover.h"
#include "shell/podcasts/podbridge.h"

namespace sonavel::shell {

namespace {

using namespace std::chrono_literals;

// Gives the player views the playing episode's details without making them wait. file answers at
// once from the player snapshot and whatever cur_ holds, and starts loadCurrent when the episode's
// key has changed. loadCurrent asks the service without the lock, stores everything in cur_ in one
// step and notifies, so that a later call of file shows the full details. cur_ is guarded by mu_,
// and its key decides which episode the other fields belong to.
constexpr size_t kPlayerNotes = 1200;
constexpr size_t kMaxBlocks = 40;
// One more than is shown, since the playing episode may be among them: five minus that one leaves
// four. If it isn't, the fifth is dropped.
constexpr int64_t kShowEpisodes = 5;
constexpr size_t kMore = 4;

}  // namespace

std::optional<ui::FileNow> podBridge::file(const playback::Snapshot& snap, bool imagesOff) {
  if (snap.Kind != playback::ContentKind::kEpisode) return std::nullopt;
  curEpisode c;
  bool load = false;
  {
    std::scoped_lock lock(mu_);
    // The test and the new key share one lock, so of several views asking at once only the first
    // starts a load.
    if (cur_.key != snap.Episode.Key) {
      // Clears the other fields too, so the previous episode's notes and links don't appear under
      // the new title.
      cur_ = curEpisode{.key = snap.Episode.Key};
      load = true;
    }
  }
  if (load) go([self = shared_from_this(), key = snap.Episode.Key] { self->loadCurrent(key); });
  {
    std::scoped_lock lock(mu_);
    c = cur_;
  }
  ui::FileNow f;
  f.Kind = ui::fileEpisode;
  f.ID = snap.Episode.Key;
  f.Title = snap.Episode.Title;
  f.Show = snap.Episode.Show;
  f.Position = snap.Position;
  f.Duration = snap.Duration;
  f.Speed = snap.Rate;
  f.State = snap.State;
  f.Published = c.published;
  f.Subscribed = c.subscribed;
  f.Notes = std::move(c.notes);
  f.ShowKey = c.showKey;
  f.Blocks = std::move(c.blocks);
  f.More = std::move(c.more);
  f.Link = std::move(c.link);
  // The show key arrives with the loaded details, so there is no cover address before that.
  f.ArtURL = c.showKey.empty() ? std::string() : podcover::URL(c.showKey);
  // The switch leaves out only the episode's own image; the show's cover above stays.
  if (!imagesOff) f.EpisodeArt = std::move(c.epArt);
  return f;
}

void podBridge::loadCurrent(const std::string& key) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, 20s);
  auto row = svc_.Episode(ctx, key);
  if (!row || !row->has_value()) return;
  const podcasts::store::EpisodeRow& r = **row;
  auto sub = svc_.IsSubscribed(ctx, r.Ep.ShowKey);
  auto blocks = contracts::podcasts::SanitizeNotes(r.Ep.NotesHTML);
  if (blocks.size() > kMaxBlocks) blocks.resize(kMaxBlocks);
  std::vector<ui::PodEpisode> more;
  if (auto eps =
          svc_.ShowEpisodes(ctx, r.Ep.ShowKey, podcasts::store::FilterAll, kShowEpisodes, 0)) {
    for (const podcasts::store::EpisodeRow& e : *eps) {
      if (e.Ep.EpisodeKey == key || more.size() == kMore) continue;
      more.push_back(episodeView(nullptr, e));
    }
  }
  std::string feed;
  if (auto show = svc_.Show(ctx, r.Ep.ShowKey); show && show->has_value()) {
    feed = (*show)->FeedURL;
  }
  cancel();
  ui::PodEpisode view = episodeView(nullptr, r);  // the episode image rule and the publication time
  {
    std::scoped_lock lock(mu_);
    // Another episode may have started during the lookups. If A's details arrive while B plays,
    // they are dropped, and B's own load fills cur_.
    if (cur_.key != key) return;
    cur_.feedURL = std::move(feed);
    cur_.blocks = std::move(blocks);
    cur_.more = std::move(more);
    cur_.artURL = r.ShowArtworkURL;
    cur_.epArt = std::move(view.Art);
    cur_.notes = notesText(r.Ep.NotesHTML, kPlayerNotes);
    cur_.showKey = r.Ep.ShowKey;
    // A failed subscription lookup counts as not subscribed.
    cur_.subscribed = sub && *sub;
    cur_.link = r.Ep.Link;
    if (r.Ep.PublishedAt) cur_.published = view.Published;
  }
  notify();
}

// Answers only for the episode cur_ belongs to; another or an empty key gives two empty strings,
// as does the current one until its details are in.
std::pair<std::string, std::string> podBridge::showFacts(const std::string& key) {
  std::scoped_lock lock(mu_);
  if (key.empty() || cur_.key != key) return {};
  return {cur_.showKey, cur_.artURL};
}

std::string podBridge::feedURL(const std::string& key) {
  std::scoped_lock lock(mu_);
  if (key.empty() || cur_.key != key) return {};
  return cur_.feedURL;
}

std::pair<std::string, bool> podBridge::currentShow() {
  std::scoped_lock lock(mu_);
  return {cur_.showKey, cur_.subscribed};
}

void podBridge::subscribedChanged(const std::string& showKey, bool on) {
  std::scoped_lock lock(mu_);
  // Until the details load cur_.showKey is empty, so without the first test an empty key would
  // match it and set the flag for no show.
  if (!showKey.empty() && cur_.showKey == showKey) cur_.subscribed = on;
}

}  // namespace sonavel::shell
