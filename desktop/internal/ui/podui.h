// The podcast screens: the page stack that slides show, downloads and
// episode pages over the panel, the episode rows with their play capsule and
// download button, podcast art and tones, seeking from time stamps in the
// notes, My podcasts and its Continue cards.
//
//   panel.screens = std::make_unique<ui::podcastScreens>();
//   panel.PodShared = [&] { return bridge.shared(); };  // shared, never changed
//
// The screens read the frame's `PodView` through the panel's `PodShared`
// hook (else its `Pod` hook) and ask for work through `podCommands` on the
// panel's commands; nothing in the view is changed here, results arrive in
// a later frame's view. The state kept between frames is the page record
// (`pg`), the category state (`cat`, which keeps the parent pages), the
// pending time-stamp seek, the details-page opening and the art caches.
//
// Threads: UI thread only; decodes land off it and ask for a frame.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/decode_cache.h"
#include "ui/panel.h"
#include "ui/podtext.h"
#include "ui/podview.h"
#include "ui/screens.h"

namespace sonavel::ui {

// The kinds of pushed pages.
enum pageKind : int {
  pageNone = 0,
  pageShow = 1,
  pageDownloads = 2,
  pageEpisode = 3,
  pageLAN = 100,
  pageCategory = 101
};

// The current pushed page. A push writes a fresh record.
struct pageState {
  int kind = pageNone;
  std::string key;  // show key, episode key, LAN key or category id
  tk::Time at{};    // pushed; zero: in place from its first frame
  bool leaving = false;
  tk::Time leaveAt{};
  std::optional<PodPage> last;  // the show page's data as last seen for the key
  int filter = 0;               // show page: 0 all, 1 new and started, 2 downloaded
  bool oldest = false;
  bool searching = false;
  std::string query;
  bool descOpen = false;
  bool unsub = false;
  tk::ScrollState scroll;
  bool focus = false;
  float filterY = 0, bodyY = 0;
  std::optional<std::set<std::string>> spaceSeen;
  std::string feedURL;  // a show page pushed for a typed feed address
};

// The panel's category state: the parent pages a covering page keeps.
struct catUI {
  std::vector<pageState> parents;
  std::string list;  // the inner list a category page shows; empty: none
  float pageY = 0;
};

// A pending seek from a time stamp in the notes.
struct stampSeek {
  bool on = false;
  std::string id;
  base::Duration at{0};
  tk::Time until{};
};

// A Continue card to draw.
struct continueCapsule {
  std::string key, icon, text;
  Color bg, fg;
  float progress = -1;
};
struct continueSpec {
  std::string key, label;
  std::function<void(float size, float radius)> thumb;
  std::optional<Bitmap> backdrop;
  Color bg1, bg2, hover, scrimTop, scrimBottom;
  std::string kind;
  Color kindColor;
  Color titleCol;
  std::string title;
  continueCapsule capsule;
  bool current = false;
  std::function<void()> click;
};

// The card's drop shadow: black at alpha 102 on a dark palette, 31 on a
// light one.
paint::Shadow cardShadowOf(const Palette& pal);
// The page layer's offset for a page pushed at `at` (or leaving since
// `leaveAt`): 0 in place .. w outside; `moving` tells whether it still moves.
float pageOffsetAt(const pageState& pg, tk::Time now, float w, bool reduced, bool* moving);

// The pill-shaped selectable chip of the panel; a non-empty dot label adds
// an accent dot with that accessible label.
tk::El pillChipSized(tk::Ctx& c, std::string_view key, std::string_view label, bool selected,
                     std::string_view dotLabel, float scale, float height, float textSize,
                     const Palette& pal);
// The My tab's empty Podcasts segment.
void podcastsEmpty(Panel& p, frame& f);
// The show page's episodes after the filter (0 all, 1 new and started, 2
// downloaded), the folded query words and the order.
std::vector<const PodEpisode*> visibleEpisodes(const std::vector<PodEpisode>& eps, int filter,
                                               std::string_view query, bool oldest);
// The episode the show page offers first: the first in progress, else the
// first untouched, else the first.
const PodEpisode* heroEpisode(const std::vector<PodEpisode>& eps);
// The featured episode's summary: the notes up to the first blank line.
std::string featuredSummary(std::string_view notes);
// The show page's hero buttons stand one under the other.
bool heroButtonsStacked(frame& f);

class podcastScreens : public screens {
 public:
  // ---- the seam ----
  void podSteps(Panel& p, frame& f) override;
  void episodeRow(Panel& p, frame& f, int context, const PodEpisode& ep) override;
  void pushShow(Panel& p, frame& f, const std::string& showKey) override;
  void stampClick(Panel& p, frame& f, const std::string& episodeKey, int seconds) override;
  bool stampWaitsIn(Panel& p, const std::string& episodeKey,
                    const std::vector<contracts::podcasts::Block>& blocks) override;
  bool pageCovers(Panel& p, const frame& f) override;
  void pagesOverlay(Panel& p, frame& f) override;
  std::optional<Bitmap> episodeCover(Panel& p, const frame& f) override;
  void podcastsSegment(Panel& p, frame& f) override;
  int continueItems(Panel& p, const frame& f, bool radioOnly) override;
  void lastShelf(Panel& p, frame& f, std::string_view key) override;

  // ---- the page stack ----
  bool pgActive(tk::Time now);
  float pgOffset(frame& f);
  void pushDownloads(Panel& p, frame& f);
  void pushEpisode(Panel& p, frame& f, const std::string& episodeKey);
  // A show page for a typed feed address (its key stays empty).
  void pushFeed(Panel& p, frame& f, const std::string& feedURL);
  virtual void pgClose(Panel& p, frame& f);
  void pgBack(Panel& p, frame& f, std::string_view key, bool art);
  void pagePlayerHeader(Panel& p, frame& f);
  // Something plays or is current: the pages start with the player header.
  bool playerShown(Panel& p, const frame& f);
  // Drops the whole stack (CloseShow for a show page).
  virtual void closeAllPages(Panel& p, frame& f);
  // The LAN page's body, its step back inside the LAN history (true: the
  // page stays) and the note that it closes (defaults: nothing).
  virtual void lanPage(Panel&, frame&) {}
  virtual bool lanPopInner(Panel&, frame&) { return false; }
  virtual void lanPageClosed(Panel&) {}

  // ---- art and tones ----
  // With `ask` false only a picture already decoded is drawn and none is
  // asked for (a tile far outside the view).
  tk::El podArtGenre(Panel& p, frame& f, const std::string& art, std::string_view genre, float size,
                     float radius, bool ask = true);
  tk::El episodeArt(Panel& p, frame& f, float size, float radius, const PodEpisode& ep);
  std::pair<bool, double> podHue(Panel& p, const std::string& art);
  tone toneFor(Panel& p, const std::string& key, std::string_view category,
               const std::vector<std::string>& arts);

  // ---- playing ----
  // The player's episode key and whether it is active.
  std::pair<std::string, bool> curEpisode(Panel& p, const frame& f);
  void playEpisode(Panel& p, frame& f, const PodEpisode& ep);
  void stepSideOpen(Panel& p, frame& f);
  void stepStamp(Panel& p, frame& f);
  void stepBackToast(Panel& p, frame& f);
  void stepDownloadsPush(Panel& p, frame& f);

  // ---- episode widgets ----
  tk::El capsule(Panel& p, frame& f, const std::string& key, bool current, bool playing,
                 bool enabled, const PodEpisode& ep);
  tk::El podDownloadButton(Panel& p, frame& f, const std::string& key, bool hot,
                           const PodEpisode& ep);
  void noteLine(frame& f, std::string_view key, std::string_view text, bool show);

  // ---- pages ----
  void episodePage(Panel& p, frame& f);
  std::string episodeMeta(const frame& f, const PodEpisode& ep);
  void showPage(Panel& p, frame& f);
  void downloadsPage(Panel& p, frame& f);
  void deletePlayedDownloads(Panel& p, frame& f, const PodDownloadsView& d);

  // ---- My podcasts and the Continue cards ----
  std::vector<LastItem> lastList(Panel& p, const frame& f, int filter);
  void continueCard(Panel& p, frame& f, const std::string& key, const PodEpisode& ep);
  void continueCardView(Panel& p, frame& f, const continueSpec& card);

  // The frame's podcast view: the Pod hook asked once per frame.
  const PodView& view(Panel& p, const frame& f);

  // ---- state ----
  pageState pg;
  catUI cat;
  stampSeek stamp;
  tk::Time sideAt{};
  uint64_t backSeen = 0;
  bool newAll = false;
  std::map<std::string, hueOf> podHues;

 protected:
  // The focus as a page opens and goes (pagesOverlay, once a frame).
  void pageFocus(frame& f, bool open, bool gone);
  std::string pgShown_;   // the open page (kind, key, feed address); "" none or leaving
  std::string pgFrom_;    // the element the page was opened from
  std::string pgReturn_;  // that element while the focus goes back to it
  // Page bodies, by kind.
  virtual void pageBody(Panel& p, frame& f);
  void pageHead(Panel& p, frame& f, std::string_view key, std::string_view title);
  void pageMessage(Panel& p, frame& f, const std::string& code, bool retry);
  void episodeActions(Panel& p, frame& f, const PodEpisode& ep, bool unavailable);
  void dlGroup(Panel& p, frame& f, std::string_view title, const std::vector<PodEpisode>& eps);
  void lowDiskSheet(Panel& p, frame& f, const PodDownloadsView& d);
  void showHeader(Panel& p, frame& f, const PodPage& page);
  void showFilters(Panel& p, frame& f, const PodPage& page);
  void unsubscribeSheet(Panel& p, frame& f, const PodPage& page);
  void windowedRows(Panel& p, frame& f, vlist& v, int context,
                    const std::vector<const PodEpisode*>& eps, float estTop,
                    const tk::ScrollState& scroll, std::string_view viewKey);
  // The view's page belongs to the show page in place.
  bool showMatches(const PodPage& page) const {
    return pg.key.empty() || page.Show.Key.empty() || page.Show.Key == pg.key;
  }
  void newEpisodes(Panel& p, frame& f, const PodView& v);
  void subsShelf(Panel& p, frame& f, const PodView& v);
  void downloadsRow(Panel& p, frame& f, const PodView& v);
  continueSpec episodeSpec(Panel& p, frame& f, const std::string& shelfKey, bool current,
                           bool playing, std::function<void()> click, const PodEpisode& ep);
  void stationCard(Panel& p, frame& f, const std::string& shelfKey, const catalog::Station& s);

  decodeCache epArts_{200, false};
  zonedTime wall_;  // the wall clock of the frame (podSteps)
  std::shared_ptr<const PodView> view_ = std::make_shared<const PodView>();
  uint64_t viewFrame_ = 0;  // the frame number view_ was read in; 0: none
  bool lowDiskOpen_ = false;
  std::string lowDiskKey_;
  std::string hoverWas_;
  vlist showV_;  // the show page's episode rows
  vlist newV_;   // My podcasts' new episodes
};

}  // namespace sonavel::ui
