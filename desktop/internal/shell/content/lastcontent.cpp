/*
 * Remembers what played last and brings the last station back. One part keeps a small JSON record
 * of whether a station or an episode was playing, written when that changes. Another feeds the
 * played station to a watcher, which saves through the write queue and notifies the sync, if there
 * is one. The restore reads the station from the store and gives way when an episode leads.
 */
#include "shell/content/lastcontent.h"

#include <utility>

#include "app/app.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

namespace json = base::json;
namespace files = base::files;

// The key is left out when empty, as it is for a station: kind "station" at 1700000000 gives just
// the members "kind" and "at".
std::string encodeLastContent(const lastContentRecord& r) {
  json::Writer w(json::Escaping::kStandard);
  w.BeginObject().Member("kind", r.Kind);
  if (!r.Key.empty()) w.Member("key", r.Key);
  w.Member("at", r.At).EndObject();
  return w.Text();
}

// Members it does not know are ignored, and a missing key or time is accepted. A missing kind, or
// one other than the two known, makes the whole record count as absent.
std::optional<lastContentRecord> parseLastContent(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return std::nullopt;
  lastContentRecord r;
  json::ObjectReader rd(doc->Root(), {.unknown = json::Unknown::kIgnore});
  rd.Required("kind", r.Kind).Optional("key", r.Key).Optional("at", r.At);
  if (!rd.Finish()) return std::nullopt;
  if (r.Kind != "station" && r.Kind != "episode") return std::nullopt;
  return r;
}

lastContent::lastContent(std::filesystem::path path, const files::Ops* ops)
    : path_(std::move(path)), ops_(ops) {}

std::optional<lastContentRecord> lastContent::load() const {
  if (path_.empty()) return std::nullopt;
  auto text = files::ReadFile(path_, kLastContentMax);
  if (!text) return std::nullopt;
  return parseLastContent(*text);
}

void lastContent::observe(std::chrono::system_clock::time_point now, const playback::Snapshot& s) {
  using playback::ContentKind;
  if (path_.empty() || s.State != playback::State::kPlaying || s.Local) return;
  if (s.Kind == ContentKind::kLanTrack || s.Kind == ContentKind::kLanChannel) return;
  lastContentRecord r;
  if (s.Kind == ContentKind::kEpisode) {
    r.Kind = "episode";
    r.Key = s.Episode.Key;
  } else {
    // A station's record carries no key, so going from one station to another compares equal below
    // and does not rewrite the file.
    if (s.StationID.empty()) return;
    r.Kind = "station";
  }
  r.At = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  // Held through the write, so that two observers cannot leave the file with an older record than
  // `last_`.
  std::scoped_lock lock(mu_);
  if (r.Kind == last_.Kind && r.Key == last_.Key) return;
  last_ = r;
  if (!files::MkdirAll(path_.parent_path(), 0700)) return;
  // Through a temporary file: a write cut off at quit must not leave a
  // short file that loads as nothing.
  (void)files::WriteAtomic(path_, encodeLastContent(r),
                           {.mode = 0600, .tempPrefix = ".lastcontent.json.tmp-", .ops = ops_});
}

lastStationGlue::lastStationGlue(std::shared_ptr<accountsync::LastStationStore> store,
                                 writeQueue& q, lastStationPort port, accountsync::AfterFunc after)
    : port_(std::move(port)) {
  watcher_ = std::make_unique<accountsync::LastStationWatcher>(accountsync::LastStationConfig{
      .Store = std::move(store),
      .After = std::move(after),
      .Do = [&q](std::function<void()> job) { q.Do(std::move(job)); },
      // A queued job may notify after the glue is gone: the port is copied.
      .Notify =
          [port = port_] {
            if (!port) return;
            // The port is asked at each notice, as the sync may come or go; the shared pointer
            // keeps it alive during the call.
            if (std::shared_ptr<lastStationSync> p = port()) p->NotifyLocalChange();
          },
  });
}

void lastStationGlue::Observe(const std::string& stationID, bool playing) {
  watcher_->Observe(stationID, playing);
}

void lastStationGlue::Quit() { watcher_->Quit(); }

void lastStationGlue::sync(const std::function<void(lastStationSync&)>& fn) {
  if (!port_) return;
  if (std::shared_ptr<lastStationSync> p = port_()) fn(*p);
}

// Gives null when the store cannot keep a last station, so the caller must check before using the
// glue.
std::unique_ptr<lastStationGlue> newLastStationGlue(std::shared_ptr<Store> store, writeQueue& q,
                                                    lastStationPort port,
                                                    accountsync::AfterFunc after) {
  auto ls = std::dynamic_pointer_cast<accountsync::LastStationStore>(std::move(store));
  if (!ls) return nullptr;
  return std::make_unique<lastStationGlue>(std::move(ls), q, std::move(port), std::move(after));
}

// Returns true only when the station was really restored; `restored` is called in that case alone.
bool restoreLastStation(Store* store, const lastStationRestore& r) {
  if (r.episodeLeads && r.episodeLeads()) return false;
  auto* dev = dynamic_cast<deviceLastStation*>(store);
  if (!dev) return false;
  std::optional<std::string> id = dev->LastStation();
  if (!id || id->empty()) return false;
  // The last station goes first, then the recent ones, duplicates included: "st_4" with recents
  // "st_4", "st_7" gives "st_4", "st_4", "st_7".
  std::vector<std::string> ids{*id};
  if (r.recentIDs) {
    for (std::string& rid : r.recentIDs()) ids.push_back(std::move(rid));
  }
  // The rows are asked for before the restore, which may need the station's own row.
  if (r.keepRows) r.keepRows(ids);
  if (!r.restore || !r.restore(*id)) return false;
  if (r.restored) r.restored();
  return true;
}

bool RestoreLastStation(Shell& s, app::App& a, std::function<bool()> episodeLeads,
                        std::function<std::vector<std::string>()> recentIDs) {
  return restoreLastStation(
      s.Store.get(),
      {
          .episodeLeads = std::move(episodeLeads),
          .recentIDs = std::move(recentIDs),
          .keepRows = [&a](const std::vector<std::string>& ids) { a.KeepCatalogRows(ids); },
          .restore = [&a](const std::string& id) { return a.RestoreLastStation(id); },
          .restored = [&s] { s.Changed(); },
      });
}

}  // namespace sonavel::shell
