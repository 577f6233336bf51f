// The seam between the main panel and the views it hosts but does not own:
// the player views and side panel, and the Discover, search, podcast and LAN
// screens. The panel calls them at fixed places of its frame; each is a
// virtual method. The screens that implement them replace the panel's
// `screens` object with a subclass:
//
//   panel.screens = std::make_unique<podcastScreens>(...);   // a subclass
//
// The player views are the defaults of their methods (status, hero, players,
// error sheet, side page); the podcast and LAN pieces they place draw
// nothing until those screens override them. Other defaults that carry
// data: `rankFiltered` lists the station index's `filter` result (with the genre,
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

  // ---- player views (the defaults are the player views themselves) ----
  // The player status of the frame (statusOfInfo).
  virtual status statusOf(Panel& p, const frame& f);
  // The per-frame steps before the palette: hero expand (sets heroX and
  // heroBand), pole edge, then the podcast screens' steps (podSteps).
  virtual void heroSteps(Panel& p, frame& f);
  // The cover cross-fade step (sets fadePrev and fadeT).
  virtual void coverFade(Panel& p, frame& f);
  // The hero top line and the player in the hero.
  virtual void heroTop(Panel& p, frame& f);
  virtual void coverPlayer(Panel& p, frame& f, bool bare);
  // The list view's hero; returns its height.
  virtual float listHero(Panel& p, frame& f);
  // Wheel input over the hero (expand gesture) and the pager; true when used.
  virtual bool heroWheel(Panel& p, frame& f, tk::Wheel& w);
  virtual bool pagerWheel(Panel& p, frame& f, tk::Wheel& w);
  // How far the side page slid in (0: none).
  virtual float pagerOffset(Panel& p, const frame& f);
  virtual void sidePanel(Panel& p, frame& f);
  virtual void errorSheet(Panel& p, frame& f);
  // Expands or collapses the player.
  virtual void togglePole(Panel& p, frame& f);
  // The playing file, episode or LAN track: the File hook's record, else a
  // LAN track or a local file from the model.
  virtual std::optional<FileNow> fileNow(Panel& p, const frame& f);
  // A pushed page covers the panel (open, not leaving, older than 0.3 s).
  virtual bool pageCovers(Panel&, const frame&) { return false; }
  virtual void pagesOverlay(Panel&, frame&) {}
  virtual std::optional<Bitmap> episodeCover(Panel&, const frame&) { return std::nullopt; }
  virtual std::optional<Bitmap> lanTrackCover(Panel&, const frame&) { return std::nullopt; }

  // ---- podcast pieces the player views place ----
  // The podcast screens' per-frame steps (side page opening, time-stamp
  // seek, the downloads page, the saved-position toast).
  virtual void podSteps(Panel&, frame&) {}
  // One episode row of the podcast lists (list number, episode).
  virtual void episodeRow(Panel&, frame&, int /*listNo*/, const PodEpisode&) {}
  // Pushes a show's page (and opens the show).
  virtual void pushShow(Panel&, frame&, const std::string& /*showKey*/) {}
  // A time stamp of the notes was clicked: a pending seek of the episode.
  virtual void stampClick(Panel&, frame&, const std::string& /*episodeKey*/, int /*seconds*/) {}
  // A pending time-stamp seek of this episode matches a stamp in the blocks.
  virtual bool stampWaitsIn(Panel&, const std::string& /*episodeKey*/,
                            const std::vector<contracts::podcasts::Block>&) {
    return false;
  }

  // ---- LAN pieces the player views place ----
  // The LAN item's own star while a LAN track or channel plays (true: drawn).
  virtual bool lanStarButton(Panel&, frame&, std::string_view /*key*/, float /*size*/) {
    return false;
  }
  // The up-next button of the LAN player (expanded hero only).
  virtual void lanSideButton(Panel&, frame&, std::string_view /*key*/) {}
  // "Next: Artist — Title" of a LAN channel; empty without one.
  virtual std::string lanNextLine(Panel&, const frame&) { return {}; }
  virtual void lanStep(Panel&, frame&, std::string_view /*key*/, int /*direction*/,
                       float /*size*/) {}
  // The transport row of a LAN track.
  virtual void lanTransport(Panel&, frame&, const std::string& /*icon*/,
                            const std::string& /*label*/, const FileNow&) {}
  virtual void lanFileMenu(Panel&, frame&, tk::Menu&) {}
  virtual void lanChannelMenu(Panel&, frame&, tk::Menu&) {}
  // The side page of a LAN track or channel (true: drawn).
  virtual bool lanSide(Panel&, frame&) { return false; }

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
