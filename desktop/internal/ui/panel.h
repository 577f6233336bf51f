// The main window's view `Panel` and its per-frame context `frame`, as far
// as the UI foundation needs them: the hooks the shell fills, the state the
// foundation keeps between frames, the command object, and the methods the
// foundation adds (palette following, rows, shelves, lists, pull grip,
// system card, skin bridge). The main panel's own screens extend both.
//
//   ui::Panel panel([&] { return app.Model(); }, &shellCommands);
//   panel.Logo = [&](const catalog::Station& s) { return logos.Get(s); };
//   panel.Redraw = [&] { application.InvalidateAll(); };
//   ...
//   ui::frame f{.c = c, .w = c.Width(), .m = panel.model(), .s = ui::stringsFor(c.Language()),
//               .pal = pal, .now = c.Now(), .k = ui::textScale(c)};
//   panel.listRow(f, opts);
//
// Threads: a Panel and its frames belong to the UI thread. The hooks are the
// shell's and are called on the UI thread; `Redraw` may be called from any
// thread (decodes land on a worker). Skin widgets may draw before the panel
// exists: they call the free functions SkinCover(panel), SkinStations and
// SkinSelect, which accept a null panel.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/model.h"
#include "artwork/chain.h"
#include "artwork/palette.h"
#include "framework/image/bitmap.h"
#include "framework/ui/ctx.h"
#include "ui/decode_cache.h"
#include "ui/flat_text.h"
#include "ui/palette.h"
#include "ui/picker.h"
#include "ui/row.h"
#include "ui/shelf.h"
#include "ui/syscard.h"
#include "ui/texts.h"
#include "ui/tween.h"
#include "ui/vlist.h"

namespace sonavel::ui {

namespace tk = framework::ui;
using framework::image::Bitmap;

// The command object of the panel (the shell implements it). Optional
// capabilities are separate interfaces asked for at run time
// (dynamic_cast), never cached.
class Commands {
 public:
  virtual ~Commands() = default;
  virtual void MoveFavorite(const std::string& id, int index) = 0;
  virtual void RecordSearch(const std::string& query) = 0;
  // Plays the station, or toggles pause when it is already current.
  virtual void Select(const std::string& id) = 0;
  virtual void SetVolume(double volume) = 0;
  virtual void Toggle() = 0;
  virtual void ToggleFavorite(const std::string& id) = 0;
  virtual void ToggleMute() = 0;
};

// Generation-checked retry (capability).
class genRetrier {
 public:
  virtual ~genRetrier() = default;
  virtual void RetryAt(uint64_t gen) = 0;
};
// Plain retry (capability).
class retrier {
 public:
  virtual ~retrier() = default;
  virtual void Retry() = 0;
};

// A skin widget's view of a favourite station.
struct SkinStation {
  std::string ID;
  std::string Name;
  bool Current = false;
};

// The per-frame context.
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

  // Station row height before the text scale: list 48 (36 compact), cover
  // 52 (40 compact).
  float rowH() const { return list ? (compact ? 36.f : 48.f) : (compact ? 40.f : 52.f); }
  // Applies the row box of the layout to a row element.
  tk::El rowBox(tk::El row) const;
};

class Panel {
 public:
  Panel(std::function<app::Model()> model, Commands* cmd);
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // ---- inputs ----
  std::function<app::Model()> model;
  Commands* cmd = nullptr;  // may be null (skins, tests)

  // ---- hooks (any may be unset) ----
  std::function<artwork::Image()> Cover;
  std::function<artwork::Bytes(const catalog::Station&)> Logo;  // empty: no logo yet
  OptionMatcher MatchOptions;
  std::function<std::vector<SystemHint>(const std::string& component)> SystemHints;
  std::function<float()> PullLoad;
  std::function<void(float)> PullSave;
  std::function<std::optional<artwork::Seed>(artwork::ListEdge)> Seed;
  std::function<artwork::ListEdge()> ListEdge;  // absent: 1
  std::function<int()> ColorMode;               // absent: 1
  std::function<bool()> ReduceTransparency;
  // Asks for a frame; any thread. Decodes that land off the UI thread call
  // it (the shell sets it to its window's invalidation).
  std::function<void()> Redraw;

  // ---- state kept between frames (UI thread) ----
  marqueeRuns marq;
  tokenCache tok;
  int tokenRuns = 0;
  tweenState tw;
  std::string hoverID;
  tk::Time hoverAt{};
  bool hoverSeen = false;
  std::map<std::string, std::unique_ptr<tk::ScrollState>> shelves;
  std::map<std::string, snapState> snaps;
  ui::pager pager;
  vlist rowsV, cloudV;
  float pullH = 0;
  bool pullDrag = false;
  float pullY0 = 0, pullH0 = 0;
  bool pullLoaded = false;
  std::map<std::string, int> sysPick;
  bool sysLater = false;
  tk::ScrollState sysScroll;
  bool sysCue = false;
  tk::ScrollState scroll;  // the main list's scroll state

  // ---- palette following ----
  Palette pick(const catalog::Station* s, bool dark, int mode, const artwork::Tokens* t);
  artwork::Tokens tokensOf(const artwork::Seed& seed, bool dark);
  Palette listPaletteIn(bool dark, int mode, const app::Model& m);
  Palette tween(bool dark, tk::Time now, bool reduceMotion, const Palette& target);
  std::optional<Bitmap> heroCover(bool hide, const artwork::Image& img);
  // The palette steps of one frame: colour mode, pick, list palette, tween,
  // the 16 ms redraw while a tween runs, high contrast.
  Palette framePalette(tk::Ctx& c, const app::Model& m, bool list);

  // ---- art of stations ----
  // The station palette: tokens, else the logo hue, else the genre, else base.
  Palette palette(const catalog::Station* s, bool dark, const artwork::Tokens* t);
  // The decoded logo (decoded off the UI thread; none until it landed).
  std::optional<Bitmap> logoBitmap(const catalog::Station& s);
  // The logo's dominant hue (ok false until landed, or without one).
  std::pair<bool, double> hueOfLogo(const catalog::Station& s);
  // The current cover bitmap (decoded off the UI thread; the previous one
  // stays until the new one lands).
  std::optional<Bitmap> coverBitmap(const artwork::Image& img);
  // Whether row i lies within two rows of the 620-unit window below the
  // list's scroll offset.
  bool rowNear(const frame& f, int i) const;
  std::optional<Bitmap> rowScene(const frame& f, int i, const catalog::Station& s);

  // ---- rows ----
  bool listRow(const frame& f, const rowOpts& o);
  void rowEndSlots(const frame& f, bool current, bool reveal,
                   const std::function<void(Color)>& first,
                   const std::function<void(Color)>& second, Color col);
  // Ends a frame's hover bookkeeping (the panel calls it after the rows).
  void endFrameHover();
  // Retries the playback of the given generation through the best
  // capability of cmd (RetryAt, Retry, else Toggle).
  void retry(uint64_t gen);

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
  // the same limit) and behind coverBitmap.
  decodeCache& logoCache() { return logos_; }
  decodeCache& coverCache() { return covers_; }

 private:
  decodeCache logos_{200, true};   // by station ID
  decodeCache covers_{1, false};   // by cover hash
  std::optional<Bitmap> coverBM_;  // the cover shown (the last one landed)
  std::string coverHash_;          // its hash
};

// The skin bridge for a panel that may not exist yet.
std::optional<Bitmap> SkinCover(Panel* p);
std::vector<SkinStation> SkinStations(Panel* p, std::string_view lang);
void SkinSelect(Panel* p, const std::string& id);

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
// A 28 × text scale square icon button; returns it for clicks.
tk::El iconButton(tk::Ctx& c, std::string_view icon, std::string_view tip, Color col,
                  const Palette& p, std::string_view key = {});
// True when the address is an https URL with a host.
bool secureURL(std::string_view address);
// Changes the model in place: a playing LAN track or channel without a
// current station gets a substitute station.
void lanStandIn(app::Model& m);

}  // namespace sonavel::ui
