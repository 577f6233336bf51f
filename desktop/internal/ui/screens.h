// The seam between the main panel and the views it hosts but does not own:
// the player views and side panel, and the Discover, search, podcast and LAN
// screens. The panel calls them at fixed places of its frame; each is a
// virtual method whose default draws nothing and reports no hits, so the
// panel stands on its own. The screens that implement them replace the
// panel's `screens` object with a subclass:
//
//   panel.screens = std::make_unique<playerScreens>(...);   // a subclass
//
// Defaults that carry data: `statusOf` gives the badge words of the states
// (no failure texts beyond the short title); `fileNow` reads the File hook;
// `rankFiltered` lists the station index's `filter` result (with the genre,
// country and language filters as plain tests) as station rows, and
// `resultRows` draws them as the panel's station rows.
//
// UI thread only, inside the panel's frame.
#pragma once

#include <optional>
#include <string>

#include "ui/panel.h"

namespace sonavel::ui {

class screens {
 public:
  virtual ~screens() = default;

  // ---- player views ----
  // The player status of the frame.
  virtual status statusOf(Panel& p, const frame& f);
  // The per-frame steps before the palette: hero expand (sets heroX and
  // heroBand), pole edge, side page opening, time-stamp seek, downloads
  // page, saved-position toast.
  virtual void heroSteps(Panel&, frame&) {}
  // The cover cross-fade step (sets fadePrev and fadeT).
  virtual void coverFade(Panel&, frame&) {}
  // The hero top line and the player in the hero.
  virtual void heroTop(Panel&, frame&) {}
  virtual void coverPlayer(Panel&, frame&, bool /*bare*/) {}
  // The list view's hero; returns its height. The default reserves the
  // player's height with an empty box while a station is current.
  virtual float listHero(Panel& p, frame& f);
  // Wheel input over the hero (expand gesture); true when used.
  virtual bool heroWheel(Panel&, frame&, tk::Wheel&) { return false; }
  virtual bool pagerWheel(Panel&, frame&, tk::Wheel&) { return false; }
  // How far the side page slid in (0: none).
  virtual float pagerOffset(Panel&, const frame&) { return 0; }
  virtual void sidePanel(Panel&, frame&) {}
  virtual void errorSheet(Panel&, frame&) {}
  // Expands or collapses the player.
  virtual void togglePole(Panel&, frame&) {}
  // The playing file or episode (the File hook by default).
  virtual std::optional<FileNow> fileNow(Panel& p, const frame& f);
  // A pushed page covers the panel (open, not leaving, older than 0.3 s).
  virtual bool pageCovers(Panel&, const frame&) { return false; }
  virtual void pagesOverlay(Panel&, frame&) {}
  virtual std::optional<Bitmap> episodeCover(Panel&, const frame&) { return std::nullopt; }
  virtual std::optional<Bitmap> lanTrackCover(Panel&, const frame&) { return std::nullopt; }

  // ---- search ----
  virtual void filterRow(Panel&, frame&) {}
  // The scope switch in the search field; true while it holds the focus.
  virtual bool scopeSwitch(Panel&, frame&) { return false; }
  // The plugin search's hits for the query; `answered` false without one.
  struct pluginAnswer {
    rowList rows;
    bool answered = false;
  };
  virtual pluginAnswer pluginHits(Panel&, frame&) { return {}; }
  virtual bool searchPending(Panel&) { return false; }
  virtual bool searchFailed(Panel&) { return false; }
  virtual void retrySearch(Panel&) {}
  // The ranked local search: fills the rows (and hits) of the results.
  virtual void rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits);
  virtual void resultRows(Panel& p, frame& f, const rowList& hits);
  virtual void searchFooter(Panel&, frame&) {}
  virtual void emptyResults(Panel&, frame&) {}
  virtual void emptyFavorites(Panel&, frame&) {}
  virtual void renameDialog(Panel&, frame&) {}
  virtual void startRename(Panel&, frame&, const catalog::Station&) {}
  virtual void infoSheet(Panel&, frame&) {}

  // ---- start page ----
  virtual void consentCard(Panel&, frame&) {}
  virtual void discoverChips(Panel&, frame&) {}
  virtual void categoriesBlock(Panel&, frame&) {}
  virtual void discoverFeedShelves(Panel&, frame&) {}
  virtual void welcomeFooter(Panel&, frame&) {}
  // The last-played items for the My tab's continue shelf (radio only for
  // the Radio segment), and the shelf.
  virtual int continueItems(Panel&, const frame&, bool /*radioOnly*/) { return 0; }
  virtual void lastShelf(Panel&, frame&, std::string_view /*key*/) {}

  // ---- podcasts ----
  virtual void podcastsSegment(Panel&, frame&) {}
  virtual void podcastHint(Panel&, frame&) {}
  virtual void podScopeChips(Panel&, frame&, int /*hits*/) {}
  // The podcast part of the results; true when it showed something.
  virtual bool podSearchGroup(Panel&, frame&) { return false; }
  virtual void podDiscoverStep(Panel&, frame&) {}

  // ---- local files and the LAN library ----
  // Fills the frame's local rows (f.local, f.hasLocal).
  virtual void localFrame(Panel&, frame&) {}
  virtual void mySegment(Panel&, frame&) {}
  virtual void libHeader(Panel&, frame&) {}
  virtual void localHeader(Panel&, frame&) {}
  virtual void localKeys(Panel&, frame&) {}
  virtual void localList(Panel&, frame&) {}
  virtual void libList(Panel&, frame&) {}
  virtual void libIndex(Panel&, frame&) {}
  virtual void libMy(Panel&, frame&) {}
  virtual void libSearch(Panel&, frame&) {}
  virtual void lanSysSheet(Panel&, frame&) {}
  // Plays a local-file favourite, or toggles it when it is current.
  virtual void playLocalFavorite(Panel&, frame&, const std::string&) {}
  // A LAN channel plays: it handles play and pause itself (true).
  virtual bool lanChannelToggle(Panel&, const app::Model&) { return false; }
  // The default draws an inert row with the file's title.
  virtual void localFavRow(Panel& p, frame& f, bool current, bool lined, int index, int count,
                           const app::LocalFavorite& l, Color line);
};

}  // namespace sonavel::ui
