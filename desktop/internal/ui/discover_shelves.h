// The start page's Discover shelves: the feed's shelves turned into
// horizontal tile shelves, with the page's own new-episodes, popular and
// trending shelves, the chip filter, duplicates removed across shelves and
// grey placeholder shelves while the feed loads.
//
//   panel.screens = std::make_unique<ui::discoverScreens>();
//   panel.Feed = [&] { return provider->Feed(); };
//   panel.TilePlayed = [&](const std::string& kind, const std::string& key) { ... };
//
// Nothing is kept between frames but the panel's `discType` and `tileFocus`
// and the shelf widget's scroll positions (keyed by shelf identifier).
//
// UI thread only, inside the panel's frame.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/feed/discover_feed.h"
#include "ui/podui.h"

namespace sonavel::ui {

// One tile to draw.
struct tileSpec {
  DiscoverKind kind;
  std::string key;
  std::string label;
  std::function<void(float size, float radius)> art;
  std::string top, name, desc, overlay;
  bool topSlot = false;
  bool current = false;
  bool badge = false;
  std::function<void()> click;
  bool skeleton = false, skeletonTop = false;
};

// One tile shelf to draw.
struct tileShelfSpec {
  std::string id, title, label;
  std::vector<tileSpec> tiles;
  std::function<void(float inset, float width)> head;
  std::function<void()> sub;
};

// The text read as a decimal number when it is one or more ASCII digits;
// 0 for anything else (a sign, a space, empty) and for a value past int64.
int64_t atoiOr0(std::string_view s);
// The non-empty parts joined by ", ".
std::string joinLabel(const std::vector<std::string>& parts);
// The fewest tiles a shelf of a template needs to show: 1 for "T7", "T8"
// and "T10", 4 for the others.
int minTiles(std::string_view tmpl);
// The chip choice (0 all, 1 radio, 2 podcasts) shows a shelf of that chip.
bool chipShows(int discType, std::string_view chip);
// The favourite name rule: 0 valid (empty included), 1 more than 100
// characters, 2 characters that are not allowed.
int checkFavoriteName(std::string_view name);
// The label, followed by ", now playing" when current.
std::string playingLabel(std::string_view lang, std::string_view label, bool current);

class discoverScreens : public podcastScreens {
 public:
  void discoverFeedShelves(Panel& p, frame& f) override;
  // The ranked local search: the station hits of the ranking, best tier
  // first.
  void rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits) override;

  // ---- start page chips and categories ----
  void discoverChips(Panel& p, frame& f) override;
  void categoriesBlock(Panel& p, frame& f) override;
  void genreShelf(Panel& p, frame& f);

  // ---- start page and empty results cards ----
  void consentCard(Panel& p, frame& f) override;
  void welcomeFooter(Panel& p, frame& f) override;
  void emptyResults(Panel& p, frame& f) override;
  void addByURLButton(Panel& p, frame& f);
  void infoSheet(Panel& p, frame& f) override;
  void startRename(Panel& p, frame& f, const catalog::Station& s) override;
  void renameDialog(Panel& p, frame& f) override;

  // ---- shelves ----
  // The Feed hook's snapshot; empty and not loading without the hook.
  DiscoverFeed discoverFeedOf(Panel& p);
  std::vector<DiscoverShelf> discoverShelves(Panel& p, frame& f, const DiscoverFeed& feed);
  std::vector<DiscoverShelf> pageItems(Panel& p, frame& f, std::vector<DiscoverShelf> shelves);
  std::optional<DiscoverShelf> newEpisodesShelf(Panel& p, frame& f);
  DiscoverShelf localPopularShelf(Panel& p, frame& f);
  DiscoverShelf localTrendingShelf(Panel& p, frame& f);
  bool feedShelf(Panel& p, frame& f, const DiscoverShelf& shelf);
  // The "T7" and "T8" shelves; false when nothing was drawn.
  virtual bool popularBlock(Panel& p, frame& f, const DiscoverShelf& shelf);
  virtual bool trendingShelf(Panel& p, frame& f, const DiscoverShelf& shelf);
  void placeholderShelves(Panel& p, frame& f);
  void skeletonHead(frame& f);
  // Podcast discovery is on: the podcast switch, the Pod hook's view and
  // its directory search available.
  bool podDiscover(Panel& p, const frame& f);

  // ---- titles ----
  std::string titleArg(Panel& p, const frame& f, const std::string& name, const std::string& value);
  std::string shelfTitle(Panel& p, const frame& f, const DiscoverTitle& t);
  std::string shelfGenre(Panel& p, const frame& f, const DiscoverShelf& shelf);

  // ---- tiles ----
  std::optional<tileSpec> tileOf(Panel& p, frame& f, const DiscoverItem& item);
  std::vector<tileSpec> tilesOf(Panel& p, frame& f, const std::vector<DiscoverItem>& items);
  void tileShelf(Panel& p, frame& f, tileShelfSpec spec);
  void tile(Panel& p, frame& f, const std::string& shelfID, const tileSpec& t);
  std::string tileCountText(const frame& f, const DiscoverItem& item);
  void tilePlayed(Panel& p, const std::string& kind, const std::string& key);
  // The first station of the model's list with the identifier, or null.
  const catalog::Station* stationOf(Panel& p, const frame& f, std::string_view id);
  // Opens the podcast category `id` with its name: a category search.
  virtual void startPodCategory(Panel& p, frame& f, int64_t id, const std::string& name);

  // The empty results' genre cloud scroll position.
  tk::ScrollState emptyScroll;
  // The full genre cloud under the start page's genre shelf is open.
  bool allCats = false;

 private:
  // The last saved rename, kept until the shell's answer is known: a
  // refusal reopens the dialog with the typed text.
  std::string savedID_, savedText_;
  bool staleRefusal_ = false;
  // The reopened dialog shows the refusal while its text stays as typed.
  std::string refusal_, refusedText_;
};

}  // namespace sonavel::ui
