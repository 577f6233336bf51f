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
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "contracts/sources/sources.h"
#include "ui/category_view.h"
#include "ui/feed/discover_feed.h"
#include "ui/pluginsearch.h"
#include "ui/podui.h"
#include "ui/popular.h"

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
// A trimmed text that begins with "http://" or "https://" and holds no
// space or tab.
bool isFeedURL(std::string_view text);
// The first hit whose folded title begins with the folded text; none for
// two code points or fewer.
const PodShow* bestMatch(const std::vector<PodShow>& hits, std::string_view text);
// The author, " · " and the episode count (the author alone without a
// count).
std::string podMeta(std::string_view lang, const PodShow& show);

// "1 station", "21 станция", "12 станций"; other languages fill their
// `genreRowCount`.
std::string stationsCount(const strs& s, int64_t n);

// The key of the picker's cached options.
struct pickKey {
  int kind = 0;
  std::string lang;
  listKey list;
  std::string revision;
  friend bool operator==(const pickKey&, const pickKey&) = default;
};

class discoverScreens : public podcastScreens {
 public:
  discoverScreens() = default;
  // A station search still running is canceled, and ends before the
  // screens go.
  ~discoverScreens() override;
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
  bool popularBlock(Panel& p, frame& f, const DiscoverShelf& shelf);
  bool trendingShelf(Panel& p, frame& f, const DiscoverShelf& shelf);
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
  // The item makes a tile (tileOf would answer one).
  bool showable(Panel& p, frame& f, const DiscoverItem& item);
  // A station's subtitle, kept per record of the model's list.
  const std::string& stationDesc(const frame& f, const catalog::Station& s);
  std::vector<tileSpec> tilesOf(Panel& p, frame& f, const std::vector<DiscoverItem>& items);
  void tileShelf(Panel& p, frame& f, tileShelfSpec spec);
  void tile(Panel& p, frame& f, const std::string& shelfID, const tileSpec& t);
  std::string tileCountText(const frame& f, const DiscoverItem& item);
  void tilePlayed(Panel& p, const std::string& kind, const std::string& key);
  // The first station of the model's list with the identifier, or null.
  const catalog::Station* stationOf(Panel& p, const frame& f, std::string_view id);
  // Opens the podcast category `id` with its name: a category search.
  void startPodCategory(Panel& p, frame& f, int64_t id, const std::string& name);

  // ---- search results, scope and footer ----
  void resultRows(Panel& p, frame& f, const rowList& hits) override;
  void genreRow(Panel& p, frame& f, const std::string& id, int64_t count, bool divider, Color line);
  struct scopeEntry {
    searchScope scope = scopeAll;
    std::string label;
  };
  std::vector<scopeEntry> scopeEntries(Panel& p, const frame& f);
  bool scopeSwitch(Panel& p, frame& f) override;
  void searchFooter(Panel& p, frame& f) override;
  void emptyFavorites(Panel& p, frame& f) override;
  // Opens the empty add-station form.
  void openAdd(Panel& p);
  // The rows of ranked hits: genre hits become "genre:" rows made in the
  // frame.
  rowList rowsOf(frame& f, const std::vector<rankHit>& hits);

  // ---- the shell's station search ----
  pluginAnswer pluginHits(Panel& p, frame& f) override;
  void runPluginSearch(Panel& p, frame& f, searchKey key);
  bool searchPending(Panel& p) override;
  bool searchFailed(Panel& p) override;
  void retrySearch(Panel& p) override;

  // ---- filters and pickers ----
  void filterRow(Panel& p, frame& f) override;
  void openPicker(Panel& p, frame& f, int kind);
  std::vector<pickOption> pickerOptions(Panel& p, frame& f, int kind);
  void filterPicker(Panel& p, frame& f);
  std::string podCatPickerState(Panel& p, frame& f);
  std::string podCatName(Panel& p, const frame& f, std::string_view value);

  // ---- the popular block ----
  popularView popularViewOf(Panel& p, const frame& f);
  void setPopularLocale(Panel& p, const std::string& country, const std::string& language);
  // The country and language pickers with the panel's pick cache.
  void popularPopover(Panel& p, frame& f, const app::PopularBlock& b,
                      const std::function<void(const std::string&, const std::string&)>& onPick);
  bool popOpen = false;
  pickCache picks;

  // ---- podcast discovery: language, requests, categories, trending ----
  void podDiscoverStep(Panel& p, frame& f) override;
  void podDiscoverStepFor(Panel& p, frame& f, int category);
  void askTrending(podDiscoverer& d, const std::string& lang, int category);
  void retryTrending(Panel& p, const std::string& lang, int category);
  void podCategoriesShelf(Panel& p, frame& f);
  bool podCategoryActive(Panel& p);
  PodCategory activePodCat(Panel& p, const frame& f);
  bool podCategoryTrending(Panel& p, frame& f);
  void categoryTrendingState(Panel& p, frame& f, const std::string& lang, int cat,
                             const PodTrending& t);
  void podPill(Panel& p, frame& f, const std::string& lang, const popularView& pv);
  // A failure message and whether it offers a retry, for trending lists.
  std::pair<std::string, bool> trendingMessage(const frame& f, const std::string& err);
  // A shelf header with a message under it and an optional "Try again".
  void shelfMessage(Panel& p, frame& f, const std::string& prefix, const std::string& title,
                    const std::string& label, const std::string& message, bool retry,
                    const std::function<void()>& onRetry);
  bool podTrendSent = false;
  std::string podTrendKey;
  bool podPickOpen = false;

  // ---- discovery categories and the category page ----
  // The frame's category view (an empty one without the hook).
  const CategoryView& categoryView(Panel& p);
  bool categoryPodcasts(Panel& p, const frame& f, const CategoryView& v);
  void stepCategories(Panel& p, const frame& f);
  std::vector<const contracts::sources::Category*> visibleCategories(Panel& p, const frame& f,
                                                                     const CategoryView& v);
  void unifiedCategoriesShelf(Panel& p, frame& f);
  std::string discoverCountry(Panel& p, const frame& f);
  void openCategory(Panel& p, frame& f, const std::string& id);
  void closeCategoryCmd(Panel& p);
  void pgClose(Panel& p, frame& f) override;
  void closeAllPages(Panel& p, frame& f) override;
  void pageBody(Panel& p, frame& f) override;
  struct catPodState {
    std::string message;
    bool retry = false;
    bool loading = false;
  };
  std::string catPodLang(Panel& p, const frame& f);
  catPodState categoryPodState(Panel& p, const frame& f, const CategoryPage* page);
  void stepCategoryPodcasts(Panel& p, const frame& f, const CategoryPage* page, bool shown);
  void retryCategoryPodcasts(Panel& p, const frame& f, const CategoryPage* page, bool more);
  void shelfAllHead(Panel& p, frame& f, const std::string& key, const std::string& title, bool all,
                    const std::string& list, float trailing);
  void categoryPage(Panel& p, frame& f);
  void categoryHeader(Panel& p, frame& f, const contracts::sources::Category& category,
                      const std::string& title);
  void categoryGenreShelf(Panel& p, frame& f, const CategoryView& v, const std::string& title);
  void categoryStationShelf(Panel& p, frame& f, const CategoryPage* page, const std::string& title);
  void catShowTile(Panel& p, frame& f, const PodShow& show);
  void categoryShowShelf(Panel& p, frame& f, const CategoryPage* page, const std::string& title);
  void categoryStationList(Panel& p, frame& f, const CategoryPage* page);
  void categoryShowList(Panel& p, frame& f, const CategoryPage* page);
  void categoryGenreList(Panel& p, frame& f);
  bool catSent = false;
  std::string catSentRev, catPodKey;
  int catRowsAsked = 0, catShowsAsked = 0;

  // ---- podcast search ----
  int podSearchCategory(Panel& p);
  void stepPodSearch(Panel& p, frame& f);
  bool podSearchGroup(Panel& p, frame& f) override;
  bool podSearchHits(Panel& p, frame& f);
  void feedRow(Panel& p, frame& f, const std::string& address);
  void podSkeleton(frame& f);
  void podSearchError(Panel& p, frame& f, const std::string& code);
  void podHitRow(Panel& p, frame& f, const PodShow& show, int index, const std::string& query);
  void bestMatchCard(Panel& p, frame& f, const PodShow& show);
  void podScopeChips(Panel& p, frame& f, int stations) override;
  void podcastHint(Panel& p, frame& f) override;
  std::string podQ, podQSent;
  tk::Time podQAt{};
  int podCatSent = 0;

  bool pickFocus = false;
  std::vector<pickOption> pickOpts;
  pickKey pickCacheKey;
  bool havePickOpts = false;
  tk::ScrollState chipScroll, pickScroll;
  bool podCatsSent = false;

  // The empty results' genre cloud scroll position.
  tk::ScrollState emptyScroll;
  // The full genre cloud under the start page's genre shelf is open.
  bool allCats = false;

 private:
  app::SharedList<catalog::Station> popStations_;
  CategoryView catView_;
  std::unordered_map<const catalog::Station*, std::string> descs_;
  listKey descList_;
  std::string descLang_, descScratch_;
  std::shared_ptr<pluginSearchState> ps_ = std::make_shared<pluginSearchState>();
  // The station searches: their hook and the redraw reach the panel's
  // owner, so they end with these screens.
  base::TaskScope searches_;
  tk::Time searchDeadline_{};
  // The hits the results draw this frame: the shell's answer, else the
  // local ranking's memo.
  std::shared_ptr<const pluginResult> shownHits_;
  const std::vector<rankHit>* frameHits_ = nullptr;
  // The last saved rename, kept until the shell's answer is known: a
  // refusal reopens the dialog with the typed text.
  std::string savedID_, savedText_;
  bool staleRefusal_ = false;
  // The reopened dialog shows the refusal while its text stays as typed.
  std::string refusal_, refusedText_;
};

}  // namespace sonavel::ui
