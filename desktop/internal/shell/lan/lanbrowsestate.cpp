/*
 * Keeps the library view of the LAN server in use and hands it out as immutable snapshots. The
 * controller feeds it through Update, SetChannels, SetTrust and Clear; those and the view's own
 * commands change the state under mu_, after which buildLocked copies it into a new view and the
 * Changed callback is told. Methods ending in Locked expect mu_ to be held, while hooks, Changed
 * and the covers are called without it. A change of server key passes through resetLocked, which
 * raises gen_ so that answers meant for the previous server are dropped.
 */
#include "shell/lan/lanbrowsestate.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/crypto/hash.h"
#include "base/url/url.h"
#include "library/store.h"
#include "metadata/text/text.h"
#include "shell/lan/lanlibrary.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Joins the non-empty parts with a middle dot: {"Name", "1999"} gives "Name · 1999", and {"",
// "1999"} gives "1999" with no leading dot.
std::string joinSub(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  return out;
}

// Passes both store interfaces on to the library store. Implementing the two in one class is what
// lets NewLANBrowseState find the key store by casting the star store. It holds only a reference,
// so the library store must outlive it.
class libraryStars final : public LANStarStore, public LANServerKeyStore {
 public:
  explicit libraryStars(library::Store& s) : s_(s) {}
  base::Result<void> AddLANStar(const library::LANStar& s) override { return s_.AddLANStar(s); }
  std::vector<library::LANStar> LANStars() override { return s_.LANStars(); }
  base::Result<void> RemoveLANStar(const std::string& serverKey, const std::string& kind,
                                   const std::string& id) override {
    return s_.RemoveLANStar(serverKey, kind, id);
  }
  std::optional<std::string> LANServerID(const std::string& hostKey) override {
    return s_.LANServerID(hostKey);
  }
  base::Result<void> RekeyLANStars(const std::string& from, const std::string& to) override {
    return s_.RekeyLANStars(from, to);
  }
  base::Result<void> SetLANServerID(const std::string& hostKey,
                                    const std::string& serverID) override {
    return s_.SetLANServerID(hostKey, serverID);
  }

 private:
  library::Store& s_;
};

}  // namespace

std::shared_ptr<LANStarStore> LibraryLANStars(library::Store& store) {
  return std::make_shared<libraryStars>(store);
}

// Names a server by its address for as long as it has given no usable id of its own. The host is
// lowercased first, so "NAS.local" and "nas.local" share one key. An address that does not parse,
// or has no host, gives an empty key, which the rest of the code reads as no server.
std::string lanHostKey(std::string_view address) {
  auto u = base::url::Parse(address);
  if (!u || u->host.empty()) return "";
  return "srv:" + base::crypto::Sha256Hex(lower(u->host)).substr(0, 16);
}

// Accepts "sv_" followed by exactly 22 letters, digits, '-' or '_' (3 + 22 = 25). No slash can get
// in, which matters because cover keys are built as key, slash, id.
bool validLANServerID(std::string_view id) {
  if (id.size() != 25 || !id.starts_with("sv_")) return false;
  for (char ch : id.substr(3)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
  }
  return true;
}

// Formats a count with its noun. Russian picks one of three forms: 1 and 21 take "трек", 3 and 22
// take "трека", 5, 11 and 112 take "треков".
std::string lanCount(bool ru, int64_t n, LANCounted what) {
  struct words {
    const char *en, *one, *few, *many;
  };
  static const words table[] = {
      {"album", "альбом", "альбома", "альбомов"},
      {"track", "трек", "трека", "треков"},
      {"folder", "папка", "папки", "папок"},
  };
  // The enum value is the index, so the rows of the table must stay in the order of LANCounted.
  const words& w = table[static_cast<int>(what)];
  if (!ru) return fmt::format("{} {}{}", n, w.en, n == 1 ? "" : "s");
  int64_t a = n < 0 ? -n : n;
  const char* word = w.many;
  // 11 to 14 must be tested before the last digit: 12 ends in 2 but takes the "many" form, and so
  // does 111 (111 % 100 = 11).
  if (a % 100 >= 11 && a % 100 <= 14) {
    word = w.many;
  } else if (a % 10 == 1) {
    word = w.one;
  } else if (a % 10 >= 2 && a % 10 <= 4) {
    word = w.few;
  }
  return fmt::format("{} {}", n, word);
}

std::shared_ptr<LANBrowseState> NewLANBrowseState(LANBrowseConfig cfg) {
  std::shared_ptr<LANBrowseState> b(new LANBrowseState());
  b->cfg_ = std::move(cfg);
  b->clock_ = b->cfg_.Clock ? b->cfg_.Clock : &base::SystemClock();
  // Null when the star store does not keep server ids. resolveKey then works without remembered
  // ids. The pointer is not owned; cfg_.Stars keeps the object alive.
  b->keys_ = dynamic_cast<LANServerKeyStore*>(b->cfg_.Stars.get());
  // An empty view is stored first so that a reader finds one even before the first publish.
  b->view_.store(std::make_shared<const app::LANView>());
  // The covers belong to the state, so their callbacks hold it weakly; a shared pointer would form
  // a cycle and neither would be freed.
  std::weak_ptr<LANBrowseState> weak = b;
  b->covers_ = std::make_shared<LANCovers>(
      [weak]() -> std::shared_ptr<const lanclient::Client> {
        auto s = weak.lock();
        if (!s) return nullptr;
        std::scoped_lock lock(s->mu_);
        return s->srv_.client;
      },
      [weak] {
        if (auto s = weak.lock()) s->redraw();
      },
      *b->clock_);
  return b;
}

std::string LANBrowseState::ServerKey() {
  std::scoped_lock lock(mu_);
  return srv_.key;
}

void LANBrowseState::SetHooks(RetryHook retry, AcceptHook accept) {
  std::scoped_lock lock(mu_);
  retry_ = std::move(retry);
  accept_ = std::move(accept);
}

// The hook is copied out and called after mu_ is released. It leads into the controller, whose
// lock comes before mu_, so calling it under mu_ could deadlock.
void LANBrowseState::LANRetry() {
  RetryHook r;
  {
    std::scoped_lock lock(mu_);
    r = retry_;
  }
  if (r) r();
}

base::Result<void> LANBrowseState::LANTrust(bool accept, const std::string& address,
                                            const std::string& fingerprint) {
  AcceptHook a;
  {
    std::scoped_lock lock(mu_);
    a = accept_;
  }
  if (!a) return base::Ok();
  return a(accept, address, fingerprint);
}

// Chooses the key under which stars and covers of this server are filed. A good probe with a valid
// id gives that id, a good probe without one gives the host key. It runs before Update takes mu_,
// so the store is not asked under the lock.
std::string LANBrowseState::resolveKey(const std::string& address, bool ok,
                                       const lanclient::Info& info) {
  std::string host = lanHostKey(address);
  if (ok && validLANServerID(info.serverId)) {
    if (keys_ && !host.empty()) {
      std::optional<std::string> known = keys_->LANServerID(host);
      // The first time a host shows this id, stars filed under its host key are moved to the id.
      // Later probes find the id already known and skip the writes.
      if (!known || *known != info.serverId) {
        (void)keys_->RekeyLANStars(host, info.serverId);
        (void)keys_->SetLANServerID(host, info.serverId);
      }
    }
    return info.serverId;
  }
  // While the server does not answer, the id remembered for its host is used. The key therefore
  // stays the same over an outage and Update does not reset the lists.
  if (!ok && keys_ && !host.empty()) {
    std::optional<std::string> known = keys_->LANServerID(host);
    if (known && validLANServerID(*known)) return *known;
  }
  return host;
}

// Takes over the result of a probe. The steps have an order: the key is settled first, a new key
// resets the state and loads its stars, the covers learn the key, and only then do refresh and
// validateStars start requests with the new client.
void LANBrowseState::Update(std::shared_ptr<const lanclient::Client> client,
                            const std::string& address, bool ok, const app::LANServerState& state,
                            const lanclient::Info& info) {
  std::string key = resolveKey(address, ok, info);
  bool revChanged = false;
  {
    std::scoped_lock lock(mu_);
    bool changed = key != srv_.key;
    int64_t oldRev = srv_.revision;
    if (changed) {
      resetLocked();
      srv_ = srvState{};
      srv_.key = key;
    }
    srv_.client = std::move(client);
    srv_.state = state;
    if (auto u = base::url::Parse(address)) {
      srv_.host = u->Hostname();
      srv_.tls = u->scheme == "https";
    }
    // A failed probe carries empty information, so the last known track count and revision are
    // kept.
    if (ok) {
      srv_.trackCount = info.trackCount;
      srv_.revision = info.indexRevision;
      // Only a move between two known revisions of the same server counts, say 7 to 8. After a new
      // key or a first good probe there is nothing old to reload, and refresh(false) starts what
      // is waiting.
      revChanged = !changed && oldRev != 0 && oldRev != info.indexRevision;
    }
    if (changed) reloadStarsLocked();
  }
  // Called without mu_ because the client getter given to the covers locks mu_ itself.
  covers_->setServer(key);
  if (ok) {
    refresh(revChanged);
    validateStars();
  }
  publish();
}

void LANBrowseState::Clear() {
  bool had = false;
  {
    std::scoped_lock lock(mu_);
    had = !srv_.key.empty();
    srv_ = srvState{};
    resetLocked();
  }
  covers_->setServer("");
  if (had) publish();
}

// Forgets everything that belonged to one server. With gen_ raised, running tasks find their
// answers outdated, so the counters of lists and search may begin again from zero.
void LANBrowseState::resetLocked() {
  ++gen_;
  channels_.clear();
  chLoaded_ = false;
  std::map<std::string, listState> fresh;
  // Lists the user had opened stay opened but empty and stale, so the first refresh with the next
  // server loads them without another LANOpenList.
  for (const auto& [name, l] : lists_) {
    if (!l.opened) continue;
    listState n;
    n.opened = true;
    n.stale = true;
    fresh[name] = std::move(n);
  }
  lists_ = std::move(fresh);
  pages_.clear();
  cache_.clear();
  albums_.clear();
  tracks_.clear();
  gone_.clear();
  query_.clear();
  searchSeq_ = 0;
  search_ = app::LANSearchView{};
}

void LANBrowseState::SetChannels(std::vector<lanclient::Channel> channels) {
  {
    std::scoped_lock lock(mu_);
    channels_.clear();
    for (lanclient::Channel& c : channels) channels_.push_back(cleanLANChannel(std::move(c)));
    chLoaded_ = true;
  }
  publish();
}

// Rebuilds the view only if the offer differs in name, fingerprint or address, so repeated equal
// offers cost nothing. The controller's lock is held during this call, and Changed is not called
// from here.
void LANBrowseState::SetTrust(std::shared_ptr<const app::LANTrust> trust) {
  std::scoped_lock lock(mu_);
  bool same = (!trust && !trust_) ||
              (trust && trust_ && trust->ServerName == trust_->ServerName &&
               trust->Fingerprint == trust_->Fingerprint && trust->Address == trust_->Address);
  trust_ = std::move(trust);
  if (same) return;
  view_.store(buildLocked());
}

void LANBrowseState::publishView() {
  std::shared_ptr<const app::LANView> v;
  {
    std::scoped_lock lock(mu_);
    v = buildLocked();
  }
  view_.store(std::move(v));
}

void LANBrowseState::publish() {
  publishView();
  if (cfg_.Changed) cfg_.Changed();
}

// Used when a cover arrives: the view holds only cover keys, so it is enough to ask for a new
// drawing without building a new view.
void LANBrowseState::redraw() {
  if (cfg_.Changed) cfg_.Changed();
}

bool LANBrowseState::isRULocked() const {
  std::string loc = cfg_.Locale ? cfg_.Locale() : "en";
  return lower(loc).starts_with("ru");
}

// ---- item builders ----

std::string LANBrowseState::coverKeyLocked(const std::string& id) const {
  if (srv_.key.empty() || id.empty()) return "";
  return srv_.key + "/" + id;
}

std::string LANBrowseState::trackCoverKeyLocked(const lanclient::Track& t) const {
  if (t.hasCover) return coverKeyLocked(t.id);
  if (!t.albumId.empty()) return coverKeyLocked(t.albumId);
  return "";
}

// AACMissing is asked only for the two AAC codec names, so rows of other codecs do not cost a
// call.
bool LANBrowseState::needsGStreamerLocked(const std::string& codec) const {
  if (!cfg_.AACMissing) return false;
  if (codec != "aac" && codec != "mp4-aac") return false;
  return cfg_.AACMissing();
}

// Remembers albums for snapshotLocked. When the map is full a new id empties it completely, which
// bounds memory without tracking age; an album forgotten this way can be starred again once it is
// listed again.
void LANBrowseState::rememberAlbumLocked(const lanclient::Album& a) {
  if (albums_.size() >= kLANRememberMax && !albums_.contains(a.id)) albums_.clear();
  albums_[a.id] = a;
}

void LANBrowseState::rememberTrackLocked(const lanclient::Track& t) {
  if (tracks_.size() >= kLANRememberMax && !tracks_.contains(t.id)) tracks_.clear();
  tracks_[t.id] = t;
}

// Cleans its input itself because search hits arrive raw, while those from channels_ were already
// cleaned by SetChannels.
app::LANChannelItem LANBrowseState::channelItemLocked(const lanclient::Channel& raw) const {
  lanclient::Channel c = cleanLANChannel(raw);
  app::LANChannelItem it{.ID = c.id, .Name = c.name, .Mode = c.mode};
  it.Starred = starSet_.contains("channel/" + c.id);
  if (c.now) {
    it.Now = lanTrack(*c.now);
    if (c.now->hasCover) it.CoverKey = coverKeyLocked(c.now->id);
  }
  return it;
}

// A year of 0 or less counts as unknown and is left out.
std::string LANBrowseState::albumSubLocked(const lanclient::Album& a) const {
  return joinSub({a.artist, a.year > 0 ? std::to_string(a.year) : std::string()});
}

// Besides building the row it remembers the album, so whatever is shown can also be starred.
// Starred is left to buildLocked.
app::LANItem LANBrowseState::albumItemLocked(const lanclient::Album& raw) {
  lanclient::Album a = cleanLANAlbum(raw);
  rememberAlbumLocked(a);
  return app::LANItem{.ID = a.id,
                      .Title = a.title,
                      .Sub = albumSubLocked(a),
                      .CoverKey = a.hasCover ? coverKeyLocked(a.id) : std::string()};
}

app::LANItem LANBrowseState::artistItemLocked(const lanclient::Artist& a) const {
  bool ru = isRULocked();
  return app::LANItem{
      .ID = a.id,
      .Title = metadata::text::Clean(a.name),
      .Sub = joinSub({a.albumCount > 0 ? lanCount(ru, a.albumCount, LANCounted::kAlbums) : "",
                      a.trackCount > 0 ? lanCount(ru, a.trackCount, LANCounted::kTracks) : ""}),
      .CoverKey = coverKeyLocked(a.coverAlbumId)};
}

app::LANItem LANBrowseState::folderItemLocked(const lanclient::Folder& f) const {
  bool ru = isRULocked();
  return app::LANItem{
      .ID = f.id,
      .Title = metadata::text::Clean(f.name),
      .Sub = joinSub({f.folderCount > 0 ? lanCount(ru, f.folderCount, LANCounted::kFolders) : "",
                      f.trackCount > 0 ? lanCount(ru, f.trackCount, LANCounted::kTracks) : ""}),
      .CoverKey = coverKeyLocked(f.coverTrackId)};
}

// The cleaned track is remembered, not the raw one, so a star made from it stores the same text as
// the row shows.
app::LANTrackRow LANBrowseState::trackRowLocked(const lanclient::Track& raw) {
  lanclient::Track t = cleanLANTrack(raw);
  rememberTrackLocked(t);
  app::LANTrackRow row;
  row.Track = lanTrack(t);
  row.Number = static_cast<int>(t.trackNumber);
  row.CoverKey = trackCoverKeyLocked(t);
  row.NeedsGStreamer = needsGStreamerLocked(t.codec);
  return row;
}

// ---- the view ----

std::shared_ptr<const app::LANView> LANBrowseState::buildLocked() {
  auto v = std::make_shared<app::LANView>();
  v->Host = srv_.host;
  v->TLS = srv_.tls;
  v->TrackCount = static_cast<int>(srv_.trackCount);
  v->Trust = trust_;
  for (const lanclient::Channel& c : channels_) v->Channels.push_back(channelItemLocked(c));
  // Loading means that a server is set but its channel list has not come yet; without a server
  // there is nothing to wait for.
  v->ChannelsLoading = !chLoaded_ && !srv_.key.empty();
  auto markItems = [this](std::vector<app::LANItem>& items, const char* kind) {
    for (app::LANItem& it : items) it.Starred = starSet_.contains(std::string(kind) + "/" + it.ID);
  };
  auto markRows = [this](std::vector<app::LANTrackRow>& rows) {
    for (app::LANTrackRow& r : rows) r.Starred = starSet_.contains("track/" + r.Track.ID);
  };
  auto copyList = [this](const char* name) {
    app::LANListState out;
    auto it = lists_.find(name);
    if (it == lists_.end()) return out;
    out.Items = it->second.items;
    out.More = it->second.more;
    out.Loading = it->second.loading;
    return out;
  };
  v->Artists = copyList("artists");
  v->Albums = copyList("albums");
  markItems(v->Albums.Items, "album");
  v->Folders = copyList("folders");
  if (auto it = lists_.find("folders"); it != lists_.end()) v->FolderTracks = it->second.tracks;
  markRows(v->FolderTracks);
  for (const pageState& p : pages_) {
    app::LANPageView pv = p.view;
    markItems(pv.Albums, "album");
    markRows(pv.Tracks);
    v->Pages.push_back(std::move(pv));
  }
  v->Search = search_;
  markRows(v->Search.Tracks);
  markItems(v->Search.Albums, "album");
  // Search hits got their mark when the answer came, so it is set again here to follow later
  // toggles.
  for (app::LANChannelItem& c : v->Search.Channels)
    c.Starred = starSet_.contains("channel/" + c.ID);
  v->My = myLocked();
  return v;
}

}  // namespace sonavel::shell

namespace sonavel::shell {

// Null when the controller runs without a browse state or with another implementation of
// LANBrowse, so callers must check.
std::shared_ptr<LANBrowseState> LANController::Browser() const {
  return std::dynamic_pointer_cast<LANBrowseState>(cfg_.Browse);
}

}  // namespace sonavel::shell
