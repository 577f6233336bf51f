// The library view of the LAN screens: the channel list, the artists,
// albums and folders lists with their paging, the stack of opened album,
// artist and folder pages, the search results, the starred items and the
// pending trust request of the connected LAN music server. Every change
// publishes a fresh immutable `app::LANView` and asks the shell to redraw;
// the panel reads it through View and the cover bytes through Cover.
//
//   auto browse = shell::NewLANBrowseState({.Changed = [&] { shell.Changed(); },
//                                           .Stars = shell::LibraryLANStars(store)});
//   auto lan = shell::NewLANController({..., .Browse = browse});
//   browse->LANOpenList("albums");          // first page in task "lan-browse-list"
//   std::shared_ptr<const app::LANView> v = browse->View();
//
// Server keys: a server's own ID ("sv_" and 22 characters) once it answered,
// else "srv:" and 16 hex digits of the SHA-256 of the lower-cased host and
// port. Stars and covers belong to a server key; stars made while only the
// address was known move to the server's ID through the star store.
//
// Threads and locks: every method may be called from any thread. View and
// Cover never wait on the browse lock. The browse lock is never held across
// a request, the cover cache's lock or the Changed hook; Locale, AACMissing,
// Current and the star store are called under it and must not call back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/lan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lanclient/client.h"
#include "library/records.h"
#include "playback/types.h"
#include "shell/lan/lanbrowse.h"

namespace sonavel::library {
class Store;
}

namespace sonavel::shell {

// Where LAN stars are kept (the library store).
class LANStarStore {
 public:
  virtual ~LANStarStore() = default;
  virtual base::Result<void> AddLANStar(const library::LANStar& s) = 0;
  virtual std::vector<library::LANStar> LANStars() = 0;
  virtual base::Result<void> RemoveLANStar(const std::string& serverKey, const std::string& kind,
                                           const std::string& id) = 0;
};

// Optional: a star store that also remembers which server ID answered at
// which address.
class LANServerKeyStore {
 public:
  virtual ~LANServerKeyStore() = default;
  virtual std::optional<std::string> LANServerID(const std::string& hostKey) = 0;
  virtual base::Result<void> RekeyLANStars(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> SetLANServerID(const std::string& hostKey,
                                            const std::string& serverID) = 0;
};

// Both over a library store that must outlive the result.
std::shared_ptr<LANStarStore> LibraryLANStars(library::Store& store);

struct LANBrowseConfig {
  std::function<void()> Changed;
  std::function<std::string()> Locale;  // empty: "en"
  std::shared_ptr<LANStarStore> Stars;
  std::function<bool()> AACMissing;
  std::function<playback::Snapshot()> Current;
  base::Clock* Clock = nullptr;  // null: the system clock
};

// The host key of a server address ("srv:" and 16 hex digits); empty when
// the address does not parse or names no host.
std::string lanHostKey(std::string_view address);
// "sv_" and 22 letters, digits, "-" or "_".
bool validLANServerID(std::string_view id);
// "<n> <word>" in English or Russian (one, few, many forms).
enum class LANCounted { kAlbums, kTracks, kFolders };
std::string lanCount(bool ru, int64_t n, LANCounted what);

// The raw cover images of the current server, fetched in the background
// (task "lan-cover", four at a time), 128 entries and 16 MiB at most.
class LANCovers : public std::enable_shared_from_this<LANCovers> {
 public:
  using ClientFunc = std::function<std::shared_ptr<const lanclient::Client>()>;
  LANCovers(ClientFunc client, std::function<void()> redraw, base::Clock& clock);

  void setServer(const std::string& key);
  // The bytes, or none while they are missing (a load may start).
  std::optional<std::shared_ptr<const std::string>> get(const std::string& coverKey);
  void load(const std::string& coverKey, uint64_t epoch);

  static constexpr size_t kMaxEntries = 128;
  static constexpr int64_t kMaxBytes = 16777216;

 private:
  struct entry {
    std::shared_ptr<const std::string> data;
    bool loading = false;
    std::optional<base::WallTime> failedAt;
  };
  void evictLocked();
  void acquire();
  void release();

  ClientFunc client_;
  std::function<void()> redraw_;
  base::Clock& now_;
  std::mutex mu_;
  std::string server_;              // guarded by mu_
  uint64_t epoch_ = 0;              // guarded by mu_
  std::map<std::string, entry> m_;  // guarded by mu_
  std::vector<std::string> order_;  // guarded by mu_ (oldest first)
  int64_t bytes_ = 0;               // guarded by mu_
  std::mutex semMu_;
  std::condition_variable semCv_;
  int slots_ = 4;  // guarded by semMu_
};

class LANBrowseState final : public LANBrowse,
                             public app::LANBrowser,
                             public std::enable_shared_from_this<LANBrowseState> {
 public:
  // ---- the controller's side ----
  void Update(std::shared_ptr<const lanclient::Client> client, const std::string& address, bool ok,
              const app::LANServerState& state, const lanclient::Info& info) override;
  void SetChannels(std::vector<lanclient::Channel> channels) override;
  void Clear() override;
  void SetTrust(std::shared_ptr<const app::LANTrust> trust) override;
  void ReloadStars() override;
  void SetHooks(RetryHook retry, AcceptHook accept) override;

  // ---- the panel's side ----
  std::shared_ptr<const app::LANView> View() const { return view_.load(); }
  std::optional<std::shared_ptr<const std::string>> Cover(const std::string& coverKey) {
    return covers_->get(coverKey);
  }

  // ---- commands ----
  void LANJump(const app::LANList& list, const std::string& letter) override;
  void LANLoadMore(const app::LANList& list) override;
  void LANOpenList(const app::LANList& list) override;
  void LANPop() override;
  void LANPush(const app::LANContextKind& kind, const std::string& id) override;
  void LANRetry() override;
  void LANSearch(const std::string& query) override;
  void LANToggleStar(const app::LANStarKind& kind, const std::string& id) override;
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override;
  void LANLoadMorePage();

  // The current server key (tests, the cover keys of callers).
  std::string ServerKey();

 private:
  friend std::shared_ptr<LANBrowseState> NewLANBrowseState(LANBrowseConfig cfg);
  LANBrowseState() = default;

  // What one step of a pager brought: raw records, built into items under
  // the lock.
  struct rawPage {
    std::vector<lanclient::Artist> artists;
    std::vector<lanclient::Album> albums;
    std::vector<lanclient::Folder> folders;
    std::vector<lanclient::Track> tracks;
    std::optional<lanclient::Folder> folder;  // the browsed folder itself
    bool restarted = false, done = false;
    base::Error err;
  };
  using Step = std::function<rawPage(const base::Context&)>;

  struct listState {
    std::vector<app::LANItem> items;
    bool more = false, loading = false, opened = false, stale = false;
    uint64_t seq = 0;
    std::string prefix;
    std::vector<app::LANTrackRow> tracks;
    Step step;
  };
  struct pageState {
    std::string kind, id;
    app::LANPageView view;
    uint64_t seq = 0;
    Step step;
  };
  struct srvState {
    std::shared_ptr<const lanclient::Client> client;
    std::string key, host;
    bool tls = false;
    int64_t trackCount = 0, revision = 0;
    std::string state;
  };

  std::string resolveKey(const std::string& address, bool ok, const lanclient::Info& info);
  void resetLocked();
  void refresh(bool all);
  void publish();
  void publishView();
  void redraw();
  std::shared_ptr<const app::LANView> buildLocked();
  bool isRULocked() const;

  // item builders (lock held)
  std::string coverKeyLocked(const std::string& id) const;
  std::string trackCoverKeyLocked(const lanclient::Track& t) const;
  app::LANChannelItem channelItemLocked(const lanclient::Channel& c) const;
  app::LANItem albumItemLocked(const lanclient::Album& a);
  app::LANItem artistItemLocked(const lanclient::Artist& a) const;
  app::LANItem folderItemLocked(const lanclient::Folder& f) const;
  app::LANTrackRow trackRowLocked(const lanclient::Track& t);
  void rememberAlbumLocked(const lanclient::Album& a);
  void rememberTrackLocked(const lanclient::Track& t);
  std::string albumSubLocked(const lanclient::Album& a) const;
  bool needsGStreamerLocked(const std::string& codec) const;

  // lists, pages, search (lanbrowselists.cpp)
  void startListLocked(const std::string& name, listState& l, const std::string& prefix);
  void runListLocked(const std::string& name, listState& l, bool first);
  void loadPageLocked(pageState& p);
  struct fetched {
    Step step;
    app::LANPageView view;
    base::Error err;
  };
  fetched fetchPage(const base::Context& ctx, std::shared_ptr<const lanclient::Client> c,
                    const std::string& kind, const std::string& id, int64_t revision);
  void searchAgain();

  // stars (lanbrowsestars.cpp)
  void reloadStarsLocked();
  std::optional<library::LANStar> snapshotLocked(const std::string& kind, const std::string& id);
  app::LANMyView myLocked() const;
  void validateStars();

  LANBrowseConfig cfg_;                // immutable after construction
  base::Clock* clock_ = nullptr;       // immutable
  LANServerKeyStore* keys_ = nullptr;  // immutable; the star store's, or null
  std::shared_ptr<LANCovers> covers_;  // immutable
  std::atomic<std::shared_ptr<const app::LANView>> view_;

  mutable std::mutex mu_;
  srvState srv_;                                    // guarded by mu_
  uint64_t gen_ = 1;                                // guarded by mu_
  std::vector<lanclient::Channel> channels_;        // guarded by mu_
  bool chLoaded_ = false;                           // guarded by mu_
  std::map<std::string, listState> lists_;          // guarded by mu_
  std::vector<pageState> pages_;                    // guarded by mu_
  std::map<std::string, app::LANPageView> cache_;   // guarded by mu_
  std::string query_;                               // guarded by mu_
  uint64_t searchSeq_ = 0;                          // guarded by mu_
  app::LANSearchView search_;                       // guarded by mu_
  std::map<std::string, lanclient::Album> albums_;  // guarded by mu_
  std::map<std::string, lanclient::Track> tracks_;  // guarded by mu_
  std::shared_ptr<const app::LANTrust> trust_;      // guarded by mu_
  std::vector<library::LANStar> stars_;             // guarded by mu_
  std::set<std::string> starSet_, gone_;            // guarded by mu_
  int64_t validated_ = 0;                           // guarded by mu_
  std::string validatedKey_;                        // guarded by mu_
  RetryHook retry_;                                 // guarded by mu_
  AcceptHook accept_;                               // guarded by mu_
};

std::shared_ptr<LANBrowseState> NewLANBrowseState(LANBrowseConfig cfg);

// The most rows a folder or artist page collects through LANLoadMorePage.
inline constexpr size_t kLANPageMaxRows = 2000;
// Remembered albums and tracks are forgotten when a map reaches this.
inline constexpr size_t kLANRememberMax = 20000;

}  // namespace sonavel::shell
