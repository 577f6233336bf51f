// The main window's view `Panel` and its per-frame context `frame`.
//
// The panel is an immediate-mode view: the shell calls `View` once per frame
// on the UI thread and everything on screen is rebuilt from one `Model`
// snapshot, the hooks the shell filled, and the small interaction state the
// panel keeps between frames (the fields below). The panel owns no data of
// the application: every action leaves it through `cmd` (commands.h) or a
// capability of it; writes come back through a later frame's model.
//
//   ui::Panel panel([&] { return shell.Model(); }, &shell);   // NewPanel
//   panel.Logo = [&](const catalog::Station& s) { return logos.Get(s); };
//   panel.Redraw = [&] { application.InvalidateAll(); };
//   window.SetView([&](framework::ui::Ctx& c) { panel.View(c); });
//   float h = panel.WantedHeight();          // after each frame: 0 keeps 620
//
// One frame (`View` → `viewMain`): the model (with the LAN stand-in), texts,
// scale, status, scene, palette, hero art and the rows of the scene, the
// keyboard, then one of three layouts: the form scene, the list view
// (listview) or the cover view (hero, header, tabs, list body), the
// overlays and the close button. The player views, and the Discover,
// search, podcast and LAN screens, are reached through `screens` (a seam
// whose defaults draw nothing).
//
// The methods are spread over files by feature: panel_view.cpp (frame and
// composition), keyboard.cpp, header.cpp, hero.cpp, list_body.cpp, rows.cpp
// (rows and the station menu), favorites.cpp (ordering, drag reorder),
// cloud.cpp, history.cpp, forms.cpp (forms and the options menu),
// listview.cpp; the foundation's pieces in panel.cpp, panel_palette.cpp,
// row.cpp, shelf.cpp, syscard.cpp and skin_bridge.cpp.
//
// Threads: a Panel and its frames belong to the UI thread. The hooks are the
// shell's and are called on the UI thread; `Redraw` may be called from any
// thread (decodes land on a worker). Skin widgets may draw before the panel
// exists: they call the free functions SkinCover(panel), SkinStations and
// SkinSelect, which accept a null panel.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/model.h"
#include "app/ports.h"
#include "artwork/chain.h"
#include "artwork/palette.h"
#include "base/context.h"
#include "framework/image/bitmap.h"
#include "framework/links/links.h"
#include "framework/ui/ctx.h"
#include "pluginhost/plugin.h"
#include "ui/category_view.h"
#include "ui/commands.h"
#include "ui/decode_cache.h"
#include "ui/feed/discover_feed.h"
#include "ui/flat_text.h"
#include "ui/forms.h"
#include "ui/index.h"
#include "ui/palette.h"
#include "ui/picker.h"
#include "ui/players.h"
#include "ui/pluginsearch.h"
#include "ui/row.h"
#include "ui/shelf.h"
#include "ui/status.h"
#include "ui/syscard.h"
#include "ui/texts.h"
#include "ui/tween.h"
#include "ui/vlist.h"

namespace sonavel::ui {

namespace tk = framework::ui;
using framework::image::Bitmap;

class Panel;
class screens;

// A skin widget's view of a favourite station.
struct SkinStation {
  std::string ID;
  std::string Name;
  bool Current = false;
};

// ---- scenes and tabs ----

// What the list area shows in a frame.
enum scene : int {
  sceneHome = 0,      // the genre cloud
  sceneMy = 1,        // favourites and the My tab's segments
  sceneSearch = 2,    // search focused: filters, history, cloud
  sceneResults = 3,   // search results
  sceneStart = 4,     // Discover and the welcome
  sceneLocal = 5,     // the My tab's Files segment
  sceneLibrary = 100  // the LAN library
};
// The chosen tab: 0 none yet.
inline constexpr int tabNone = 0, tabStart = 1, tabMy = 2, tabLibrary = 100;
// How long the search text must rest before the podcast directory is asked
// and before the results are told: a word typed key by key is one search
// and one notice.
inline constexpr std::chrono::milliseconds kSearchSettle{400};
// The favourites order: manual, by name, recently played, grouped by genre.
enum sortMode : int { sortManual = 0, sortName = 1, sortRecent = 2, sortGenre = 3 };

// ---- records the hooks hand in ----

struct WelcomeState {
  bool Seen = false;
  bool ConsentAsked = false;
  bool Autostart = false;
  bool ShortcutHintSeen = false;
};
struct ListState {
  bool Loading = false;
  bool SearchingServices = false;
};
// A favourite the catalog no longer offers.
struct UnavailableRow {
  std::string ID, Name, Genre, City, Label;
};
// The playback failure whose error sheet the user closed.
struct failureKey {
  uint64_t gen = 0;
  std::string id;
  friend bool operator==(const failureKey&, const failureKey&) = default;
};
// The LAN library as the panel sees it.
struct lanView {
  bool on = false;       // a LAN library is available
  bool offline = false;  // the LAN controller is in offline mode
};
struct podCategory {
  int ID = 0;
  std::string Name;
};

// The model's local favourites by identifier. Made once per list (the
// shell hands every frame the same list until the favourites or the file
// playing change) and shared by the frames in between, so a frame never
// walks them.
class localFavIndex {
 public:
  localFavIndex() = default;
  explicit localFavIndex(app::SharedList<app::LocalFavorite> list);

  // The first favourite with the identifier, or null.
  const app::LocalFavorite* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // The favourites marked as the file playing.
  std::span<const app::LocalFavorite* const> current() const;
  // True when made of the very same list.
  bool of(const app::SharedList<app::LocalFavorite>& list) const;

 private:
  struct data {
    app::SharedList<app::LocalFavorite> list;
    std::unordered_map<std::string_view, const app::LocalFavorite*> byID;
    std::vector<const app::LocalFavorite*> current;
  };
  std::shared_ptr<const data> d_;  // null: none
};

// ---- the per-frame context ----

struct frame {
  tk::Ctx& c;
  float w = 360;         // panel width
  app::Model m;          // the model snapshot of the frame (after lanStandIn)
  const strs& s;         // the interface texts of the frame's language
  Palette pal;           // the frame's palette
  tk::Time now{};        // frame time
  float k = 1;           // text scale clamped to 1 .. 3
  bool list = false;     // the panel shows the list layout
  bool compact = false;  // compact rows
  float listTop = 0;     // top of the list body in the scrolled content

  // Set by the composition (panel_view.cpp) in this order.
  float heroX = 0, heroBand = 0;  // the expanded hero's extra art and band
  int favCount = 0;               // My: station rows (group titles excluded)
  // My: the rows that are favourites, in order: the kept rows' list, or
  // favRowsOwn when this frame's rows differ from it. Their identifiers are
  // those of the rows (the model's stations and the kept rows' own).
  std::span<const std::string_view> favRows;
  std::vector<std::string_view> favRowsOwn;
  bool favKept = false;     // the rows are the Panel's kept My rows
  bool favCurrent = false;  // ... with the current station put in front
  int favLead = 0;          // My: rows above the favourites that are none
  localFavIndex localFavs;  // My (but the Stations segment): the model's local favourites
  int scene = sceneHome;
  genre art;  // hero art (genre "custom" with glyph "radio")
  std::optional<Bitmap> logo, sceneBM, cover;
  bool appArt = false;                // the application image stands in
  std::optional<heroImage> fadePrev;  // the cover cross-fade's image fading out
  float fadeT = 1;                    // its progress (1: no fade)
  artwork::Image img;                 // the Cover hook's image
  float shrink = 0;                   // how far the list covers the hero, 0 .. 1
  ui::status st;
  ui::Info info;
  app::SharedList<localRow> local;  // the local-music rows
  bool hasLocal = false;            // a local lister exists
  bool podcasts = false, podSeg = false, srcCats = false;
  bool myChips = false;  // the My tab's segment chips show
  int seg = 1;           // the My tab's segment this frame
  bool welcomeKnown = false, welcome = false;
  WelcomeState ws;
  bool heroSkip = false;  // the hero is skipped (search scenes, nothing current)
  // Stations made for this frame only (group titles, local favourites);
  // rows point into it.
  std::deque<catalog::Station> made;
  // What the search results list showed this frame, as a screen reader is
  // told of it; set while the list is drawn.
  struct resultsShown {
    bool on = false;          // the results list was drawn
    bool waiting = false;     // the stations are still being searched
    std::string stations;     // the station count, the empty card's line or the failure
    bool emptyCard = false;   // ... the line of the card for a search without results
    std::string podcasts;     // the podcast count, the podcast search's error or feed row
    bool podWaiting = false;  // the podcast answer is still on its way
  } shown;

  // Station row height before the text scale: list 48 (36 compact), cover
  // 52 (40 compact).
  float rowH() const { return list ? (compact ? 36.f : 48.f) : (compact ? 40.f : 52.f); }
  // Applies the row box of the layout to a row element.
  tk::El rowBox(tk::El row) const;
  // The height of the pinned tab, chip and sort rows.
  float pinnedTabsH() const;
  // The welcome phase: the welcome shows and consent was not asked.
  bool welcomePhase() const { return welcome && welcomeKnown && !ws.ConsentAsked; }
  // A station plays that is a station (not local, no episode or LAN item).
  bool stationPlaying() const;
  // The display name: the user's rename of a favourite, else the name in
  // the interface language.
  std::string nameOf(const catalog::Station& s) const;
  // The hero is a bare band: a search scene, or nothing current after the
  // welcome was seen.
  bool heroCollapsed() const;
  // The list view's window height for n rows (420 .. 640).
  float wantedHeight(int n) const;
  // The list view's top of the rows below its sticky block.
  float listStickTop() const;
  // The hero image of the frame (cover, logo, genre art, scene; the
  // application image's backdrop when it stands in; an episode's wash), as
  // a value for paint steps.
  heroImage image() const;
  // Paints the hero image with the cross-fade into a box; only while the
  // frame lives (paint steps keep image() and fadePrev instead).
  void paintImage(tk::Painter& p, float x, float y, float w, float h) const;
  // The same as a thumbnail: never the episode's show-art layout.
  void paintThumb(tk::Painter& p, const Rect& r) const;
  // The list player's heights: expanded 158 + 24 (k − 1), collapsed
  // max(60, 24 + 36k).
  float listHeroHeight() const { return 158 + 24 * std::max(k - 1, 0.0f); }
  float listHeroColHeight() const { return std::max(60.0f, 24 + 36 * k); }
  // The accessible label of the hero image.
  std::string imageLabel() const;
};

// The stations of a frame's list in display order; group titles of the
// favourites are stations whose ID begins "genre:".
using rowList = std::vector<const catalog::Station*>;

// ---- the view ----

class Panel {
 public:
  // NewPanel: the model hook and the command object; all else zero.
  Panel(std::function<app::Model()> model, Commands* cmd);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // ---- entry points of the shell ----
  // Builds the whole panel for one frame.
  void View(tk::Ctx& c);
  // The panel window hid: the volume and speed popovers close.
  void Dismiss();
  // The next frame focuses the search field.
  void FocusSearch() { focusNext = true; }
  // The window height the panel wants: 0 keeps the shell's 620.
  float WantedHeight() const;
  // The My tab's Files segment (query, scope, filters and pickers cleared).
  void ShowPlaylistTab();
  void ShowPodcasts();
  void ShowDownloads();

  // ---- inputs ----
  bool customRow = false;  // the search results build a custom station's row
  float listTopPrev = 0;   // the list top of the previous frame
  std::function<app::Model()> model;
  Commands* cmd = nullptr;  // may be null (skins, tests)

  // ---- hooks (any may be unset) ----
  std::function<void()> OnQuit;
  std::function<void()> OnClose;
  bool Rounded = false;
  std::function<artwork::Bytes(const catalog::Station&)> Logo;  // empty: no logo yet
  std::function<artwork::Image()> Cover;
  std::function<std::string()> CoverPath;
  std::function<void(const artwork::Bytes&)> SaveCover;
  std::function<std::optional<artwork::Seed>(artwork::ListEdge)> Seed;
  using pluginSearchFn =
      std::function<base::Result<std::vector<SearchHit>>(const base::Context&, const SearchQuery&)>;
  pluginSearchFn PluginSearch;
  std::function<std::vector<UnavailableRow>(const std::string& lang)> UnavailableFavorites;
  OptionMatcher MatchOptions;
  std::function<int()> ColorMode;               // absent: 1
  std::function<artwork::ListEdge()> ListEdge;  // absent: 1
  std::function<pluginhost::Snapshot()> PluginSnapshot;
  std::function<std::string()> PanelView;  // "list" or "cover"
  std::function<bool()> CompactList;
  std::function<std::vector<SystemHint>(const std::string& component)> SystemHints;
  std::function<WelcomeState()> Welcome;
  std::function<bool()> ReduceTransparency;
  std::function<ui::ListState()> ListState;
  std::function<ui::Info()> Info;
  std::function<bool()> Podcasts;
  std::function<std::optional<FileNow>()> File;
  std::function<bool()> SourceCategories;
  std::function<artwork::Bytes(const std::string& key)> PodArt;
  std::function<artwork::Bytes(const std::string& key)> PodEpisodeArt;
  // The podcast screens' data (an empty view when unset or none).
  std::function<std::optional<PodView>()> Pod;
  // The same view shared and never changed (preferred over Pod: nothing is
  // copied per frame); null: none.
  std::function<std::shared_ptr<const PodView>()> PodShared;
  // The last-played list, most recent first (the Continue shelves).
  std::function<std::vector<LastItem>()> Last;
  // Earlier tracks of a station, in the order shown.
  std::function<std::vector<TrackEntry>(const std::string& stationID)> TrackHistory;
  // Opens web addresses in the browser (the shell's; it refuses all but
  // http, https and mailto). Unset: links open nothing.
  framework::links::Opener* Links = nullptr;
  // The wall clock with the user's UTC offset (dates, the sheet's time, the
  // paused connection's end). Unset: the system clock in the local zone.
  std::function<zonedTime()> Wall;
  std::function<std::string()> SearchShortcut;
  std::function<bool()> Offline;
  std::function<float()> PullLoad;
  std::function<void(float)> PullSave;
  std::function<ui::AddCheck()> AddCheck;
  // Asks for a frame; any thread. Decodes that land off the UI thread call
  // it (the shell sets it to its window's invalidation).
  std::function<void()> Redraw;
  // The Discover feed's current snapshot (absent: no feed service) and the
  // note that a Discover tile of a kind and key was pressed.
  std::function<DiscoverFeed()> Feed;
  std::function<void(const std::string& kind, const std::string& key)> TilePlayed;
  // The discovery categories with their counts and the open category
  // (absent or none: an empty view).
  std::function<std::optional<CategoryView>()> Categories;
  // The LAN library's current view (null: none) and the bytes of a LAN
  // cover when the shell holds them (none at once otherwise; it fetches
  // them and asks for a frame). Neither may block.
  std::function<std::shared_ptr<const app::LANView>()> LAN;
  std::function<std::optional<artwork::Bytes>(const std::string& coverKey)> LANCover;

  // The player views and the Discover, search, podcast and LAN screens (a
  // seam: the defaults draw nothing and report no hits). Never null.
  std::unique_ptr<ui::screens> screens;

  // ---- interaction state (UI thread) ----
  std::string query;    // the search field's text
  bool inList = false;  // the list view was chosen for this frame
  float wantH = 0;      // the list view's wanted height this frame
  float pullH = 0;
  bool pullDrag = false;
  float pullY0 = 0, pullH0 = 0;
  bool pullLoaded = false;
  tokenCache tok;
  int tokenRuns = 0;
  tweenState tw;
  ui::pager pager;
  coverFade fade;              // the hero cover's cross-fade
  seekState seek;              // the file players' seek slider
  bool seekHover = false;      // the full player's slider was hovered (last frame)
  framework::Rect seekBounds;  // its bounds (last frame)
  heroStatusNotice heroNotice;
  tk::ScrollState sideScroll;
  bool hintShown = false, hintClosed = false;
  bool poleWas = false;
  int mySeg = 0;  // 0 All, 1 Radio, 2 Podcasts, 3 Files, 4 Library
  bool openDLNext = false;
  filterSet filters;
  frame* cur = nullptr;  // the frame being built (for the page overlay)
  marqueeRuns marq;
  volumeCtl volCtl;
  ui::speedCtl speedCtl;
  heroExpandState heroExp;
  double volume = 0, volSent = 0;
  tk::Time volSentAt{};
  bool volPending = false;
  tk::ScrollState scroll;  // the main list's scroll state
  std::string renameID, renameText;
  bool renameFocus = false, renameSelect = false;
  std::string focusRowID;
  // The favourite row that takes the focus when the row of `id` goes: the
  // next one, the one above after the last; "" when none is left.
  std::string neighbourRow(frame& f, const std::string& id);
  bool infoOpen = false;
  std::map<std::string, bool> genreCollapsed;
  int favSort = sortManual;
  bool histAll = false;
  // Station forms: form 0 none, 1 the station form (edits when formEditID
  // is set), 2 the request form.
  int form = 0;
  std::string formURL, formName, formDesc, formChecked, formQuery;
  bool formFocus = false, formNameSet = false, formHasLogin = false, formRemoveLogin = false;
  std::string formEditID;
  FormError formErr;
  std::string stepName;
  tk::Time stepAt{};
  failureKey sheetClosed;
  bool techOpen = false;
  bool sysLater = false, consentChosen = false;
  std::string sel;        // the row selected with the keyboard
  std::string lastBadge;  // the status badge announced last
  std::string lastTrack;  // station id, newline, the stream title announced last
  // A volume key asked for a change not yet seen in the model (then said).
  bool volSay = false;
  double volSaid = -1;  // the volume shown when the key was pressed
  // What was said last of the search results' stations and podcasts.
  std::string resultsSaid, podcastsSaid;
  // The search text the results were last looked at for, and when it last
  // changed: they are told once it has rested for kSearchSettle.
  std::string resultsQ;
  tk::Time resultsQAt{};
  bool searchFocused = false, scopeFocused = false, blurNext = false, focusNext = false;
  std::string hoverID;
  tk::Time hoverAt{};
  bool hoverSeen = false;
  std::unique_ptr<stationIndex> idx;
  vlist rowsV, cloudV;
  tk::ScrollState histScroll, cloudScroll;
  int tab = tabNone;
  bool tabInit = false;
  searchScope scope = scopeAll;
  bool edit = false;
  std::string dragID;
  int dragFrom = 0;
  float dragDY = 0, dragPtrY = 0;
  tk::Time dragAt{};
  std::map<std::string, float> gripY;
  int discType = 0;       // the start page's chip: 0 all, 1 radio, 2 podcasts
  std::string tileFocus;  // the element key of the Discover tile with keyboard focus
  float stickBottom = 0;
  // State shared with the search and LAN screens.
  lanView lan;
  tk::Time keepTabUntil{};
  int picking = 0;
  std::string pickQuery;
  podCategory podCat;
  std::map<std::string, std::unique_ptr<tk::ScrollState>> shelves;
  std::map<std::string, snapState> snaps;
  std::map<std::string, int> sysPick;
  tk::ScrollState sysScroll;
  bool sysCue = false;
  int localN = 0;  // local rows of the previous frame

  // ---- frame and composition (panel_view.cpp) ----
  void viewMain(tk::Ctx& c);
  // Steps of viewMain: the status with the sleep countdown; the hero cover;
  // the hero art; the favourite rows counted; the layout of the frame.
  void frameStatus(frame& f);
  void heroCoverStep(frame& f);
  void heroArtStep(frame& f);
  void countFavoriteRows(frame& f, const rowList& rows);
  void compose(frame& f, const rowList& rows, const rowList& hits);
  // The scene rule: tab choice, scene, welcome, switches, local, My and
  // Library steps, end of edit mode.
  void chooseScene(frame& f);
  // Content count: favourites and local favourites, at least 1 while a
  // station plays.
  int contentCount(const frame& f) const;
  // The rows of the scene (and the search hits, for the results scene): My's
  // kept rows themselves, or `own` filled for this frame.
  const rowList* frameRows(frame& f, rowList& own, rowList& hits);
  // The place of the first of `rows` with the identifier, or -1: kept with
  // My's rows when `rows` are this frame's kept rows, else a walk.
  int rowIndex(const rowList& rows, std::string_view id);
  // Notes that the row at `index` of `rows` is the first with its
  // identifier (a step of the keyboard selection lands on it).
  void rowPlace(const rowList& rows, int index);
  // Space: play or pause, unless text is typed, the field is focused or
  // the error sheet of a failure shows.
  void spaceKey(frame& f);
  // The error sheet of a playback failure is showing.
  bool sheetShowing(const frame& f) const;
  void announce(frame& f);
  void announceResults(frame& f);
  void coverView(frame& f, const rowList& rows, const rowList& hits);
  void tabsAndChips(frame& f);
  void bottomFade(frame& f, float height);
  void closeButton(frame& f);
  void overlays(frame& f);
  // The station index for the frame's model, made or refreshed.
  stationIndex& frameIndex(const frame& f);
  // The station of an identifier in the frame's station list, or null.
  const catalog::Station* stationByID(const frame& f, const std::string& id);

  // ---- commands (commands.cpp) ----
  // Play or pause: a LAN channel handles itself, else ToggleAt(gen) when
  // offered, else Toggle.
  void toggle(uint64_t gen);
  // Retries the playback of the given generation through the best
  // capability of cmd (RetryAt, Retry, else Toggle).
  void retry(uint64_t gen);
  // The close action of a toast: ToastClosed(id) when offered, else none.
  std::function<void()> toastClosed(const std::string& id);
  // Removes a favourite with an undo toast when the shell can, else toggles.
  void removeOrToggle(const frame& f, const std::string& id, bool favorite);

  // ---- keyboard (keyboard.cpp) ----
  void keyboard(frame& f, const rowList& rows);
  void stepFavorite(frame& f, int direction, bool wrap);
  void revealRow(frame& f, int index);
  float shortcutHint(frame& f);
  float filterHint(frame& f, int favRowCount);

  // ---- list body and tabs (list_body.cpp) ----
  void list(frame& f, const rowList& rows, const rowList& hits);
  // The station rows of the My and results scenes with their loading,
  // empty and unavailable states.
  void rowsBody(frame& f, const rowList& rows, bool results);
  // The rows in view (and a dragged row), two spacers for the rest.
  void stationRows(frame& f, const rowList& rows, bool results);
  void tabs(frame& f);
  // The tabs: key, caption, description, selected, and the tab it chooses.
  struct tabItem {
    std::string key, caption, description;
    bool selected = false;
    int choose = tabNone;
  };
  std::vector<tabItem> tabItems(const frame& f) const;
  void section(frame& f, std::string_view title);
  void genreTitle(frame& f, std::string_view title);
  // A centred waiting line with a spinner.
  void statusLine(frame& f, std::string_view text);

  // ---- header, search field, volume (header.cpp) ----
  void header(frame& f);
  void searchField(frame& f);
  std::string searchHint(const frame& f) const;
  std::string searchTip(const frame& f) const;
  // Ends the search: its query, filters, scope and picks go, the keyboard
  // stays where it is.
  void endSearch();
  // Ends the search and takes the keyboard from its field.
  void clearSearch();
  void startGenreSearch(const std::string& genreText);
  void stepButton(frame& f, std::string_view key, int direction, float size, Color col);
  void optionsButton(frame& f);
  bool wheelVolume(frame& f, const tk::Wheel& w);
  double shownVolume(const frame& f);
  tk::El volumeButton(frame& f, std::string_view key);
  // Steps the volume by delta (the volume control's rule: sent value pending).
  void stepVolume(frame& f, double delta);
  bool podcastsOn() const;
  bool sourceCategoriesOn() const;

  // ---- hero (hero.cpp) ----
  float hero(frame& f);
  void runAction(frame& f, std::string_view label);

  // ---- player status (status.cpp) ----
  // The playing file, episode or LAN track (screens->fileNow; found or none).
  std::optional<FileNow> fileNow(const frame& f);
  // The wall clock now (the Wall hook, else the local clock).
  zonedTime wallNow() const;
  // The podcast view of the Pod hook (an empty view without one).
  PodView podView() const;
  // The podcast view of the PodShared hook, else of Pod; never null.
  std::shared_ptr<const PodView> podShared() const;

  // ---- error sheet (sheet.cpp) ----
  void errorSheet(frame& f);
  void sheetBody(frame& f, const std::string& title, const playback::Snapshot& snap);
  void sheetActions(frame& f);
  void runSheetAction(frame& f, playback::Action a);
  void technical(frame& f);
  // "Could not play {name}", or the episode's title.
  std::string sheetTitle(const frame& f) const;

  // ---- hero cover, cross-fade and expand (cover_player.cpp) ----
  void stepCoverFade(frame& f);
  void coverPlayer(frame& f, bool collapsed);
  void compactHost(frame& f, const std::function<void()>& content);
  void heroEmpty(frame& f, bool collapsed);
  void togglePole(frame& f);
  void poleByKey(frame& f);  // togglePole by Ctrl+L or Escape
  void poleEdge(frame& f);
  void stepHeroExpand(frame& f);
  bool heroWheel(frame& f, tk::Wheel& w);

  // ---- hero top line (hero_header.cpp) ----
  void heroTop(frame& f);
  std::optional<Bitmap> cornerBitmap(frame& f);
  void heroPill(frame& f, std::string_view key, float x, float width, const std::string& text,
                const std::string& action, bool dot, bool alert);

  // ---- player parts (player_parts.cpp) ----
  std::pair<std::string, std::string> streamPlayIcon(const frame& f) const;
  std::pair<std::string, std::string> filePlayIcon(const frame& f, const FileNow& file) const;
  void roundPlay(frame& f, std::string_view key, std::string_view iconName, std::string_view label,
                 float size);
  tk::El ghostIcon(frame& f, std::string_view key, std::string_view iconName,
                   std::string_view label, const std::function<void()>& click, float size,
                   float iconSize, Color col);
  tk::El skipButton(frame& f, std::string_view key, bool forward, float size, float iconSize);
  void starButton(frame& f, std::string_view key, float size);
  void sleepButton(frame& f);
  // The sleep entries; `episodeEnd` adds "Until the end of the episode"
  // while a file plays and the shell can.
  void sleepMenu(frame& f, tk::Menu& menu, bool episodeEnd = true);
  void artLead(frame& f);
  std::pair<std::string, std::string> streamLines(frame& f);
  std::pair<std::string, std::string> fileLines(const frame& f, const FileNow& file) const;
  // The compact player's title over its second line, both scrolling while
  // `active`, keyed "<key>:title" and "<key>:sub".
  void compactLines(frame& f, const std::string& key, std::string_view first,
                    std::string_view second, bool active);

  // ---- stream player (player_stream_full.cpp) ----
  void streamFull(frame& f);
  void streamCompact(frame& f, const std::string& key, const std::function<void()>& lead);
  void liveLine(frame& f);
  void statusChip(frame& f);
  void streamTransport(frame& f);

  // ---- file and episode player (player_file_full.cpp) ----
  void fileFull(frame& f, const FileNow& file);
  void fileCompact(frame& f, const std::string& key, const std::function<void()>& lead,
                   const FileNow& file);
  tk::El twoLines(frame& f, std::string_view key, std::string_view text, float size, float lh,
                  int weight, Color col);
  void fileSeek(frame& f, const FileNow& file);
  void seekTip(frame& f, const FileNow& file);
  void fileTransport(frame& f, const std::string& iconName, const std::string& label,
                     const FileNow& file);
  void speedPill(frame& f, const FileNow& file);
  // The "more" button's label and the builder of its menu.
  std::pair<std::string, tk::MenuFn> fileMenu(frame& f, const FileNow& file);
  void episodeMenu(frame& f, tk::Menu& menu, const FileNow& file);
  // The slider and the played fraction to paint.
  std::pair<tk::El, float> seekSliderFor(frame& f, std::string_view key, base::Duration position,
                                         base::Duration duration, float height, float padX);
  double seekShownAt(const frame& f, base::Duration position);
  void commitSeek(frame& f, double target);
  void seekEdgeIn(frame& f, const std::string& key, float bottom, const FileNow& file);
  void seekEdge(frame& f, const std::string& key, const FileNow& file);

  // ---- list-view player (list_player.cpp) ----
  float listHero(frame& f);
  void listLead(frame& f, const std::vector<std::function<void()>>& lines);
  void listMore(frame& f, const std::string& label, const tk::MenuFn& menu);
  float listMoreShift(const frame& f) const;
  // The right padding of a compact player row keyed `key`: 10, or enough to
  // keep its last control clear of the floating close button when the row
  // lay under it in the last frame (a collapsed hero, a page's header).
  float compactRight(frame& f, std::string_view key) const;
  void listControls(frame& f, const std::function<void()>& children);
  void listLine(frame& f, float fraction);
  void listStreamFull(frame& f, Color ink, Color muted);
  void listFileFull(frame& f, const FileNow& file, Color ink, Color muted);
  void listStreamBar(frame& f, Color ink);
  void listFileBar(frame& f, const FileNow& file, Color ink);
  void listStateLine(frame& f, Color muted);
  void listSourcePill(frame& f);
  void fileStar(frame& f, const FileNow& file);

  // ---- volume, output and speed controls (player_controls.cpp) ----
  void volumeControl(frame& f, std::string_view key, bool unused = false);
  void volumeStepButton(frame& f, std::string_view key, std::string_view iconName,
                        std::string_view label, double step);
  void verticalVolumeSlider(frame& f, std::string_view key, bool autofocus);
  std::string quietIcon(frame& f);
  void outputButton(frame& f, std::string_view key);
  void speedControl(frame& f, std::string_view key, double speed);

  // ---- track menu and share links (nowplaying.cpp) ----
  void trackMenu(frame& f, tk::Menu& menu);
  bool nowLive(const frame& f) const;
  bool sleepAvailable() const;
  // The announced station of a step (name, shown) for 1.5 s after it.
  std::pair<std::string, bool> stepTitle(frame& f);
  bool shareShown(const frame& f) const;
  tk::El stationShareButton(frame& f, const std::string& name, std::string_view key, Color ink,
                            const Palette& pal);
  void copiedToast(frame& f);
  std::string coverRelease() const;
  tk::El appleBadgeLink(frame& f, std::string_view key, float h);
  // Opens an address in the browser through Links; nothing without it.
  void openLink(std::string_view url);

  // ---- side panel, side actions and up next (side_panel.cpp, side_actions.cpp) ----
  float pagerOffset(const frame& f);
  // The Details page would hold nothing (a station of the user's own with
  // no tagline, no earlier tracks and no other recent station): it is not
  // offered, so no page dots lead to a blank page.
  bool sideEmpty(const frame& f);
  bool pagerWheel(frame& f, tk::Wheel& w);
  void pageDots(frame& f, bool overCover, bool filePlayer);
  void sidePanel(frame& f, float height);
  void sideHeader(frame& f, bool file, const FileNow& now);
  void backLead(frame& f);
  void sideTitle(frame& f, std::string_view text);
  void sideTitleWait(frame& f, std::string_view text, const std::string& episodeKey,
                     const std::vector<contracts::podcasts::Block>& blocks);
  void sideEarlier(frame& f);
  void sideAboutStation(frame& f);
  void sideAboutEpisode(frame& f, const FileNow& file);
  void sideMoreFrom(frame& f, const FileNow& file);
  void notesBlocks(frame& f, const std::vector<contracts::podcasts::Block>& blocks, int limit,
                   const std::string& episodeKey);
  void sideRecent(frame& f);
  void sideActions(frame& f, const FileNow& file);
  void sideSubscribe(frame& f, podCommands& pc, const FileNow& file);
  void queueItems(frame& f, tk::Menu& menu, const std::string& episodeKey);
  void sideUpNext(frame& f);
  // A pill button of the episode screens; returns it for clicks.
  tk::El epBtnSized(frame& f, std::string_view key, std::string_view label, bool primary,
                    std::string_view iconName, float height, float padX, float textSize,
                    float iconSize, float minWidth);

  // ---- rows and the station menu (rows.cpp) ----
  void row(frame& f, int index, bool current, bool lined, int count, const catalog::Station& s,
           Color line);
  void rowEnd(frame& f, bool current, bool shown, const catalog::Station& s, Color col);
  void playSlot(frame& f, bool playing, const catalog::Station& s, Color col);
  void starSlot(frame& f, bool current, const catalog::Station& s, Color col);
  void rowButton(frame& f, std::string_view key, std::string_view iconName, std::string_view label,
                 const std::function<void()>& action, Color col);
  void stationMenu(frame& f, tk::Menu& menu, const catalog::Station& s);
  // The original name of a renamed favourite; empty otherwise.
  std::string originalName(const frame& f, const catalog::Station& s) const;

  // ---- art (panel_palette.cpp) ----
  // The palette steps of one frame: colour mode, pick, list palette, tween,
  // the 16 ms redraw while a tween runs, high contrast.
  Palette framePalette(tk::Ctx& c, const app::Model& m, bool list);
  Palette pick(const catalog::Station* s, bool dark, int mode, const artwork::Tokens* t);
  artwork::Tokens tokensOf(const artwork::Seed& seed, bool dark);
  Palette listPaletteIn(bool dark, int mode, const app::Model& m);
  Palette tween(bool dark, tk::Time now, bool reduceMotion, const Palette& target);
  std::optional<Bitmap> heroCover(bool hide, const artwork::Image& img);
  // The station palette: tokens, else the logo hue, else the genre, else base.
  Palette palette(const catalog::Station* s, bool dark, const artwork::Tokens* t);
  // The decoded logo (decoded off the UI thread; none until it landed). An
  // "episode:" station shows the playing episode's show art.
  std::optional<Bitmap> logoBitmap(const catalog::Station& s);
  // The logo's dominant hue (ok false until landed, or without one).
  std::pair<bool, double> hueOfLogo(const catalog::Station& s);
  // The current cover bitmap (decoded off the UI thread; the previous one
  // stays until the new one lands).
  std::optional<Bitmap> coverBitmap(const artwork::Image& img);
  // Whether row i lies within two rows of the 620-unit window below the
  // list's scroll offset.
  bool rowNear(const frame& f, int i) const;
  // The row logo: only for rows near the visible window.
  std::optional<Bitmap> logo(const frame& f, int i, const catalog::Station& s);
  std::optional<Bitmap> rowScene(const frame& f, int i, const catalog::Station& s);
  // The hero art of a station: its genre's colour and glyph, the colour
  // from the logo's hue when it has one.
  genre artOf(const catalog::Station& s);
  // A size × size square of the station's art: logo, scene thumbnail,
  // application image (custom and unknown genres), else a tinted glyph box.
  void stationArt(const frame& f, float size, float radius, const catalog::Station& s);

  // ---- favourites (favorites.cpp) ----
  void moveFavorite(frame& f, const std::string& id, int index);
  void moveMenu(frame& f, tk::Menu& menu, const std::string& id);
  void favHeadSticky(frame& f);
  float favHeader(frame& f);
  void unavailableRow(frame& f, bool lined, const UnavailableRow& u);
  // Drag reorder.
  void dragRow(frame& f, tk::El el, const std::string& id, int index, int count);
  void grip(frame& f, const std::string& id, int index, int count, Color col);
  void dragGhost(frame& f, std::string_view title, std::string_view sub, int index, int count,
                 const catalog::Station& s);
  // Scrolls by the time since the last drag frame when the pointer is near
  // an edge; whether the list moved.
  bool dragAutoScroll(frame& f);
  void stickMark(tk::Ctx& c);

  // ---- genre cloud (cloud.cpp) ----
  void cloudOrLoading(frame& f);
  void cloud(frame& f, tk::ScrollState* box);
  void cloudBox(frame& f, std::string_view key, tk::ScrollState& s);
  void genreGrid(frame& f, const std::vector<const genreGridRow*>& rows, tk::ScrollState* box);
  void genreGroupHeader(frame& f, const catalog::GenreGroup& g, int count);
  void tagTile(frame& f, stationIndex& idx, const std::string& key, int count, const Palette& p);

  // ---- search history (history.cpp) ----
  void historyHeader(frame& f);
  void history(frame& f);

  // ---- station forms and the options menu (forms.cpp) ----
  void formScene(frame& f);
  void addForm(frame& f);
  void requestForm(frame& f);
  // The labelled input; the caller asks it whether it changed this frame.
  tk::El formField(frame& f, std::string_view key, std::string_view label, std::string& text,
                   bool focus, std::string_view placeholder);
  void openAddForm();
  void openEditForm(const catalog::Station& s);
  void openRequestForm(std::string_view text);
  void closeForm() { form = 0; }
  // Saves the station form (unchecked: the stream check did not pass for
  // this address).
  void saveForm(frame& f, std::string_view address, bool unchecked);
  void optionsMenu(tk::Menu& menu, const strs& s);
  void reportAppProblem();

  // ---- list view (listview.cpp) ----
  void listLayout(frame& f, const rowList& rows, const rowList& hits);
  void listIntro(frame& f);
  void listTile(frame& f, bool dimmed, const catalog::Station& s);
  float listStick(const frame& f) const;

  // ---- rows of the foundation (row.cpp) ----
  bool listRow(const frame& f, const rowOpts& o);
  void rowEndSlots(const frame& f, bool current, bool reveal,
                   const std::function<void(Color)>& first,
                   const std::function<void(Color)>& second, Color col);
  // Ends a frame's hover bookkeeping (the panel calls it after the rows).
  void endFrameHover();

  // ---- shelves ----
  void shelfWith(const frame& f, const shelfSpec& desc);
  void shelfSnap(const frame& f, const std::string& key, tk::ScrollState& s, float step);
  void shelfArrow(const frame& f, const std::string& key, tk::ScrollState& s, bool next,
                  bool visible);
  tk::ScrollState& shelfState(const std::string& key);

  // ---- pull grip ----
  void pullGrip(const frame& f);

  // ---- system-check card ----
  std::vector<sysIssue> sysIssues(const app::Model& m);
  void sysCard(const frame& f, bool inSheet);
  void sysItem(const frame& f, bool divider, const app::SystemFinding& finding,
               const std::vector<SystemHint>& hints, int pick);

  // ---- skin widget bridge ----
  std::optional<Bitmap> SkinCover();
  std::vector<SkinStation> SkinStations(std::string_view lang);
  void SkinSelect(const std::string& id);

  // The decode caches behind logoBitmap and hueOfLogo (one decode gives
  // both: the logo and its hue are cached under the same station ID with
  // the same limit), behind coverBitmap, and behind the episodes' show art.
  decodeCache& logoCache() { return logos_; }
  decodeCache& coverCache() { return covers_; }
  decodeCache& podArtCache() { return podArts_; }

 private:
  // A picture painted once per key at a size and device scale and kept (at
  // most eight: the map starts over when it would grow past them).
  const Bitmap& cachedPicture(const std::string& key, float w, float h, float scale,
                              const tk::PaintFn& paint);
  decodeCache logos_{200, true};     // by station ID
  decodeCache covers_{1, false};     // by cover hash
  decodeCache podArts_{200, false};  // by art address
  std::optional<Bitmap> coverBM_;    // the cover shown (the last one landed)
  std::string coverHash_;            // its hash
  // Station identifiers of the index's list, for favourites lookup.
  std::unordered_map<std::string_view, const catalog::Station*> byID_;
  const void* byIDOf_ = nullptr;
  size_t byIDSize_ = 0;  // stations in the list it was made of
  // My's rows, kept between frames: with thousands of favourites, looking
  // them up, merging, sorting and grouping them each frame costs more than
  // the frame's drawing. Rebuilt only when what they are made of changes.
  struct favoriteRows {
    // What the rows were made of.
    app::SharedList<std::string> favorites;
    listKey stations;
    app::SharedList<app::LocalFavorite> locals;  // compared by identity
    app::SharedList<std::string> order;          // compared by identity
    std::vector<std::string> recent;
    app::SharedMap<std::string, app::FavoriteName> names;  // compared by identity first
    std::string lang, current;
    int sort = 0, seg = 0;
    bool edit = false;
    // What they are: the rows (the current station, when none of them, is
    // put in front by the frame), the favourites among them, the station
    // rows' count, and the stations made for them (group titles, local
    // favourites), which the rows point into.
    rowList rows;
    bool hasCurrent = false;
    // Views of the rows' own identifiers: made once per change of the
    // favourites, so a hundred thousand of them are no copies.
    std::vector<std::string_view> favIDs;
    int count = 0;
    std::deque<catalog::Station> made;
    // Made by the first frame that needs them, so once per change of the
    // rows and never per frame: the rows with a slot in front for the
    // current station when none of them (each frame puts its own station
    // there) and the favourites' identifiers with the current one in front.
    rowList withCurrent;
    std::vector<std::string_view> favIDsWithCurrent;
    // Where the identifiers asked for (the selected, the current, the
    // dragged row) first stand in `rows`, -1 for none: rows never change
    // once made, so each is looked for once, not on every frame.
    std::map<std::string, int, std::less<>> places;
    bool distinct = false;  // no identifier stands in two rows
  };
  // The kept rows: a change makes new ones rather than writing these, so
  // the rows a frame took stay whole while it is built (favShown_ holds
  // them), even when a press in it changes what they are made of.
  std::shared_ptr<favoriteRows> favRows_;
  std::shared_ptr<favoriteRows> favShown_;  // the rows of the frame being built
  favoriteRows& favoriteRowsOf(frame& f);
  localFavIndex localFavs_;  // of the last frame's local favourites
  bool lanTabDone_ = false;  // the Library tab was chosen for offline mode once
  bool enterTaken_ = false;  // Enter of this frame went to the selected row
  float wantPrev_ = 0;       // the list view's wanted height of the last frame
  tk::ScrollState formScroll_;
  // The focus around the station forms: the element that had it when a
  // form opened gets it back when the form closes.
  void formFocusReturn(frame& f);
  int formWas_ = 0;           // `form` at the start of the last frame
  std::string focusOutside_;  // the focus at the start of the last frame without a form
  std::string formFrom_;      // the element the open form gives the focus back to
  // A station just added by the form: when the focus has nowhere to go
  // back to (no opener, or one gone with the empty list the new favourite
  // replaces), its row takes it once the row shows. The favourites before
  // the save tell the new one (a set: the list may hold thousands).
  bool focusAdded_ = false;
  std::unordered_set<std::string> favoritesAtSave_;
  std::string addedID_;    // the new favourite, once the model has it
  std::string addedFrom_;  // the opener the focus went back to after the save
  // The player was expanded or collapsed by a key while an element had the
  // focus: the hero's cover button takes it at the edge of the change.
  bool poleFocus_ = false;
  // The hero's background drawn once per look and size, for its blurred
  // copies (a few kept; emptied when it would grow past eight).
  std::map<std::string, Bitmap> backdrops_;
};

// The skin bridge for a panel that may not exist yet.
std::optional<Bitmap> SkinCover(Panel* p);
std::vector<SkinStation> SkinStations(Panel* p, std::string_view lang);
void SkinSelect(Panel* p, const std::string& id);

// ---- favourites ordering (favorites.cpp) ----

// Station favourites and local favourites in one order: the order list
// first, then station favourites not in it, then local ones. A local
// favourite becomes a station made in `made` (its ID and Title).
rowList mergedFavorites(const rowList& stations, std::span<const app::LocalFavorite> locals,
                        std::span<const std::string> order, std::deque<catalog::Station>& made);
// A sorted copy (stable): name by the folded display name, recent by the
// position in the recent list; manual and genre unchanged.
rowList sortFavorites(const rowList& in, int mode, const std::vector<std::string>& recent,
                      const std::function<std::string(const catalog::Station&)>& displayName);
// Groups by the genre's name in the language ("Other" last), each group
// headed by a station "genre:" + label made in `made`.
rowList groupByGenre(const rowList& in, std::string_view lang, std::string_view otherLabel,
                     const std::function<bool(const catalog::Station&)>& isLocal,
                     std::deque<catalog::Station>& made);
// The identifier before which `id` goes to end at `index`; empty: the end.
std::string beforeAt(std::span<const std::string_view> ids, std::string_view id, int index);

// ---- small drawing functions of the panel's rows ----
// The text block of a row: compact, one line with gap 6; otherwise a column,
// centred vertically without a subtitle; the title scrolls with a run.
tk::El rowText(const frame& f, std::string_view title, std::string_view sub, marqueeRun* run,
               const textStyle& titleStyle, const textStyle& subStyle);
// A 3-pixel bar on the row's leading edge (the right edge in right-to-left
// rows); in the list layout inset 8 at top and bottom, radius 1.5.
void leadingBar(tk::Ctx& c, bool list, Color col);
// The playback mark over the 28 × 28 artwork slot: a retry button when
// failed, else a spinner.
void rowMark(Panel& panel, const frame& f, playback::State state);
// The animated 16 × 12 equaliser indicator.
void bars(tk::Ctx& c, Color col);
// The 14 × 14 busy spinner (still with reduced motion).
void spinner(tk::Ctx& c, Color col);
// A 28 × text scale square icon button; returns it for clicks. The label is
// its accessible label and description.
tk::El iconButton(tk::Ctx& c, std::string_view icon, std::string_view tip, Color col,
                  const Palette& p, std::string_view key = {});
// The same with the caller's setup step in place of the description.
tk::El iconButtonTip(tk::Ctx& c, std::string_view icon, std::string_view label,
                     const std::function<void(tk::El)>& setup, Color col, const Palette& p,
                     std::string_view key = {});
// Attaches a menu to an element (opened by a click on it).
void menuOn(tk::Ctx& c, tk::El e, const tk::MenuFn& build);
// The accessible label of a station row.
std::string rowLabel(const frame& f, bool current, bool custom, const catalog::Station& s);
// The state of a row from the playback state (0 not current).
rowState rowStateOf(bool current, playback::State st);
// The caption in capitals by the case rules of the language.
std::string tabCaps(std::string_view caption, std::string_view lang);
// Five stops of the hero scrim: the colour at 0, 0, 0.35, 0.9 and 1 of its
// alpha.
std::vector<paint::GradientStop> partialScrimStops(Color c);
// True when the address is an https URL with a host.
bool secureURL(std::string_view address);
// Changes the model in place: a playing LAN track or channel without a
// current station gets a substitute station.
void lanStandIn(app::Model& m);
// Non-blank characters (neither space nor tab) of a text, decoded as UTF-8.
int nonBlankRunes(std::string_view s);

}  // namespace sonavel::ui
