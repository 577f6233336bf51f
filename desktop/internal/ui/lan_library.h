// The Library tab of a LAN music server and the LAN screens around it: the
// list chips and connection line, the paged channel, artist, album and
// folder lists with their banners, the letter index, the library search and
// the starred items, the artist, album and folder pages, the track rows and
// their menu, the trust and missing-decoder sheets, and the background cover
// cache that rows, pages and the hero share.
//
//   panel.screens = std::make_unique<ui::lanScreens>();   // the panel's default
//   panel.LAN = [&] { return browse->View(); };
//   panel.LANCover = [&](const std::string& key) { return coverBytes(key); };
//
// Everything reads the LAN model through the panel's `LAN` hook each frame
// and asks for work through capabilities of the panel's commands (`ask`);
// results come back only through later snapshots.
//
// Threads: the UI thread, except the cover decodes: each runs on its own
// thread (at most two at a time) and hands its bitmap over under the cache's
// lock, then asks for a frame. The hand-over state is shared with those
// threads, so a decode that ends after the panel is gone touches nothing
// freed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/lan.h"
#include "artwork/bytes.h"
#include "ui/discover_shelves.h"
#include "ui/icons.h"
#include "ui/panel.h"

namespace sonavel::ui {

// ---- the cover cache ----

inline constexpr int kLanCoverEntries = 200;
inline constexpr int64_t kLanCoverBytes = 32 << 20;
inline constexpr int kLanCoverTasks = 2;
inline constexpr int64_t kLanCoverPixels = 4'194'304;
inline constexpr int kLanCoverSide = 320;

struct lanCover {
  std::optional<Bitmap> bm;  // none: the cover did not decode
  int64_t bytes = 0;
  uint64_t used = 0;  // the tick of the frame that last drew it
};
struct lanDecoded {
  std::optional<Bitmap> bm;
  int64_t bytes = 0;
};

// Checks the image (at most 4,194,304 pixels) and decodes it scaled to fit
// 320 × 320; none and 0 for anything refused or undecodable.
lanDecoded lanDecodeCover(const artwork::Bytes& bytes);

// What the decode tasks share with the UI thread.
struct lanCoverShared {
  std::mutex mu;
  std::map<std::string, lanDecoded> ready;
  std::map<std::string, bool> pending;
  int inflight = 0;
  std::function<void()> invalidate;
  uint64_t tick = 0;
  // Decode tasks not yet returned from their redraw, which reaches the
  // panel's owner: the screens' end waits for none to be left.
  int running = 0;
  std::condition_variable returned;  // with mu: a decode task returned
};

// The decoded covers the panel keeps (UI thread; `keep` is called with the
// shared lock held).
struct lanCoverCache {
  std::map<std::string, lanCover> covers;
  int64_t coverBytes = 0;
  std::map<std::string, bool> nocover;
  // Takes a decoded cover in, evicting covers not drawn in frame `tick`
  // when the cache is full; refuses (and lists in nocover) when still full.
  void keep(const std::string& key, const std::optional<Bitmap>& bm, int64_t bytes, uint64_t tick);
};

// ---- the library state ----

struct lanUI {
  bool on = false;        // a LAN library is on this frame
  bool offline = false;   // offline mode in force (only while on)
  bool offStart = false;  // the one switch to Library at an offline start happened
  std::string chip;       // the chosen list; empty: "channels"
  tk::ScrollState chipScroll;
  std::map<std::string, bool> asked;  // lists opened once
  std::map<std::string, int> moreAt;  // the count at which more was last asked
  // Lists the letter index restarted at a letter: they keep their index,
  // the one way back to the rest of the list (see libIndex).
  std::map<std::string, bool> jumped;
  bool offKnown = false, offWas = false, stationWas = false;
  bool seqKnown = false;
  uint64_t seqSeen = 0;
  int edgeGrace = 0;
  // Search debounce.
  std::string qWant, qSent;
  tk::Time qAt{};
  // Pages and the system sheet.
  std::optional<app::LANPageView> lastPage;
  bool sysOpen = false;
  std::string pageSeen;
  std::map<std::string, int> pageAt;
  // Covers.
  lanCoverCache cache;
  std::shared_ptr<lanCoverShared> shared = std::make_shared<lanCoverShared>();
  bool syncDecode = false;  // tests: decode on the calling thread

  // Whether the offline notice shows this frame (the counter of offline
  // stops, offline in force, a station active).
  bool offlineToast(uint64_t seq, bool offlineNow, bool active);
};

// ---- pure rules the screens use (also tested alone) ----

// The LAN view of the panel's hook, or an empty one.
std::shared_ptr<const app::LANView> lanViewOf(const Panel& p);
// The server state of a model ("" without a LAN model).
std::string lanServerState(const app::Model& m);
// The item is among the starred items ("track" or "channel").
bool lanStarred(const Panel& p, std::string_view kind, const std::string& id);
// The letters of the index: "#" and A–Z, or "#" and the Russian set.
std::vector<std::string> lanIndexLetters(std::string_view lang);
// The index step for an available height and entry count (1 to 8).
int lanIndexStep(float available, int entries);
// The cover key of the playing LAN track in the loaded lists (an open
// album page of its album first, then its rows, then its album item).
std::string lanPlayingCoverKey(const app::LANView& v, const playback::TrackInfo& t);
// The status of a track row ("" none): gone, unsupported, needs GStreamer.
std::string lanTrackStatus(const strs& s, const app::LANTrackRow& r);
// A text cut in its middle to `max` columns (wide characters count 2):
// head, "...", tail.
std::string middleEllipsis(std::string_view s, int max);
// A local row's second line: artist and album joined by " · ".
std::string localSecondary(const localRow& r);
// The accessible label of a local favourite row.
std::string localFavLabel(const frame& f, bool active, const app::LocalFavorite& l);
// The glyph icon of a name: the genre glyph set when it has it, else the
// ordinary icons.
VectorImage lanGlyph(std::string_view name, float stroke);

class lanScreens : public discoverScreens {
 public:
  lanScreens();
  ~lanScreens() override;

  // ---- the seam ----
  void localFrame(Panel& p, frame& f) override;
  void libHeader(Panel& p, frame& f) override;
  void libList(Panel& p, frame& f) override;
  void libIndex(Panel& p, frame& f) override;
  void libSearch(Panel& p, frame& f) override;
  void libMy(Panel& p, frame& f) override;
  void lanSysSheet(Panel& p, frame& f) override;
  std::optional<Bitmap> lanTrackCover(Panel& p, const frame& f) override;
  void lanPage(Panel& p, frame& f) override;
  bool lanPopInner(Panel& p, frame& f) override;
  void lanPageClosed(Panel& p) override;

  // ---- library tab ----
  void lanFlags(Panel& p, frame& f);
  void libChips(Panel& p, frame& f);
  void libChipFades(Panel& p, frame& f);
  void libInfoLine(Panel& p, frame& f, const app::LANView& v);
  void lanAsk(Panel& p, const std::string& list);
  void libRows(Panel& p, frame& f, const std::string& list, int count, bool more, bool loading,
               const std::function<void(int)>& row);
  void libChannelRow(Panel& p, frame& f, int index, bool stale, const app::LANChannelItem& ch);
  void libItemRow(Panel& p, frame& f, const std::string& list, int index, bool stale,
                  const app::LANItem& it);
  void libStarMenu(Panel& p, tk::Menu& menu, const std::string& kind, const std::string& id,
                   bool gone, bool starred);

  // ---- banners and empty states ----
  void libBanner(Panel& p, frame& f, const app::LANView& v, const std::string& state);
  void banner(Panel& p, frame& f, std::string_view key, std::string_view iconName,
              std::string_view title, bool retry, std::string_view body);
  void libEmptyState(frame& f);
  void libNone(frame& f, const std::string& state, std::string_view en, std::string_view ru);

  // ---- covers ----
  std::optional<Bitmap> lanBitmap(Panel& p, const std::string& key);
  void libCoverTile(Panel& p, frame& f, const std::string& key, std::string_view glyph,
                    const rowStyle& st);

  // ---- search and starred ----
  void stepLibSearch(Panel& p, frame& f, const std::string& q, const std::string& state);
  void hintBlock(frame& f, std::string_view title, std::string_view text);

  // ---- pages ----
  void pushLAN(Panel& p, frame& f, const std::string& kind, const std::string& id);
  void lanPageMore(Panel& p, frame& f, const app::LANPageView& page);
  void lanPageHero(Panel& p, frame& f, const app::LANPageView& page);
  tk::El lanTile(Panel& p, frame& f, const std::string& coverKey, const std::string& title,
                 float size, float radius);
  void lanAlbumGrid(Panel& p, frame& f, const app::LANPageView& page);
  void lanPageTracks(Panel& p, frame& f, const app::LANPageView& page);

  // ---- track rows ----
  void libTrackRow(Panel& p, frame& f, int index, const std::string& kind, const std::string& id,
                   const app::LANTrackRow& row);
  void libTrackMenu(Panel& p, frame& f, tk::Menu& menu, const app::LANTrackRow& row);

  // ---- sheets ----
  void lanTrustSheet(Panel& p, frame& f);
  void gstCard(Panel& p, frame& f);

  // ---- the local files list ----
  void localHeader(Panel& p, frame& f) override;
  void localKeys(Panel& p, frame& f) override;
  void localList(Panel& p, frame& f) override;
  void localFolderTitle(Panel& p, frame& f, const std::string& title, bool named);
  void localRowView(Panel& p, frame& f, int index, bool lined, const localRow& r, Color line);
  std::optional<Bitmap> localCover(Panel& p, int index, const localRow& r);
  void localStar(Panel& p, frame& f, const std::string& key, bool favorite, bool playing,
                 const std::function<void()>& click, Color ink);
  void localPlayButton(Panel& p, frame& f, const std::string& key, const std::string& name,
                       bool pause, const std::function<void()>& click, Color ink);
  void localActivate(Panel& p, frame& f, int index);
  void localReveal(Panel& p, frame& f);
  void localFavRow(Panel& p, frame& f, bool current, bool lined, int index, int count,
                   const app::LocalFavorite& l, Color line) override;
  void playLocalFavorite(Panel& p, frame& f, const std::string& id) override;
  void playLocalFav(Panel& p, frame& f, bool playingHere, const std::string& id);
  int localSel = 0;
  bool localSelOn = false;
  std::map<std::string, std::optional<Bitmap>> localCovers;
  int localPlay = -1;
  float localY = 0;

  // ---- the My tab's segments ----
  void mySegment(Panel& p, frame& f) override;

  // ---- the LAN player's controls and side page ----
  bool lanStarButton(Panel& p, frame& f, std::string_view key, float size) override;
  void lanStep(Panel& p, frame& f, std::string_view key, int direction, float size) override;
  void lanSideButton(Panel& p, frame& f, std::string_view key) override;
  void lanTransport(Panel& p, frame& f, const std::string& iconName, const std::string& label,
                    const FileNow& file) override;
  bool lanChannelToggle(Panel& p, const app::Model& m) override;
  void lanChannelMenu(Panel& p, frame& f, tk::Menu& menu) override;
  void lanFileMenu(Panel& p, frame& f, tk::Menu& menu) override;
  std::string lanNextLine(Panel& p, const frame& f) override;
  bool lanSide(Panel& p, frame& f) override;
  void lanQueueRow(Panel& p, frame& f, const std::string& key, bool dimmed,
                   const std::function<void()>& remove, const playback::TrackInfo& t);
  void lanUpNext(Panel& p, frame& f, bool dimmed);
  void lanNextFrom(Panel& p, frame& f, bool dimmed);
  void lanChannelSide(Panel& p, frame& f);

  lanUI lan;

 private:
  vlist pageV_;                // the track rows of the LAN page on screen
  uint64_t localFrameNo_ = 0;  // the frame the local list was last drawn in
  // The favourites in the station list, counted once per change of either
  // list (the chip shows it on every frame).
  struct radioCount {
    app::SharedList<std::string> favorites;
    app::SharedList<catalog::Station> stations;
    int n = -1;
  };
  radioCount radio_;
  tk::ScrollState segScroll_;  // the My tab's chips, when they do not fit across
};

}  // namespace sonavel::ui
