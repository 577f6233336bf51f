// The player views' own state records and the pure rules they share: the
// hero image and its cross-fade, the expand gesture, the seek slider's
// state, the top line's notice, and the small tests and addresses of the
// track menu, the share link, the list player's inks and the side page.
//
//   ui::coverFade fade;                                   // a field of the panel
//   auto [prev, t] = fade.step(id, "cover:" + hash, now, reduced, image);
//   ui::paintHeroImage(painter, prev, box, t, image);     // cross-fades
//   ui::stationShareURL("st_1ab", "");                    // {"https://…/s/st_1ab", true}
//   ui::noteLinkLabel("Read more", "example.org");        // "Read more (example.org)"
//
// Thread safety: plain values and pure functions; the painters run on the
// painting thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"
#include "ui/commands.h"
#include "ui/decode_cache.h"
#include "ui/palette.h"
#include "ui/status.h"

namespace sonavel::ui {

// ---- the hero image and its cross-fade ----

// What the hero shows; a value, copied freely (bitmaps are shared).
struct heroImage {
  // The application image's stand-in background.
  struct appBack {
    Color panel, muted;
    bool dark = false;
  };
  std::optional<Bitmap> cover;  // track or episode cover
  std::optional<Bitmap> logo;   // station logo; an episode's show art
  genre art;                    // drawn genre art
  std::optional<Bitmap> scene;  // genre scene picture
  std::optional<appBack> app;
  bool show = false;  // the content is a podcast episode
  Color washBase;     // under an episode's show art

  bool hasCoverOrLogo() const { return cover || logo; }
  // Paints the image fully into the rectangle.
  void paintOpaque(tk::Painter& p, const framework::Rect& r) const;
};

// The 450 ms fade from the old cover to a new one of the same station.
struct coverFade {
  bool init = false;
  std::string station, key;  // key: "cover:" + hash, "logo" or "genre"
  heroImage cur;
  std::optional<heroImage> prev;
  bool fading = false;
  tk::Time at{};

  // Takes this frame's image; gives the image fading out (none when no
  // fade runs) and the progress 0..1.
  std::pair<std::optional<heroImage>, float> step(const std::string& station,
                                                  const std::string& key, tk::Time now,
                                                  bool reduceMotion, const heroImage& image);
};
inline constexpr std::chrono::milliseconds kCoverFade{450};

// The identity of an image's look (bitmaps, art, stand-in, wash), for
// caches of pictures painted from it.
std::string heroImageKey(const heroImage& im);
// Paints the current image over the previous one by the progress.
void paintHeroImage(tk::Painter& p, const std::optional<heroImage>& prev, const framework::Rect& r,
                    float t, const heroImage& cur);
// A bitmap cropped to cover the rectangle, at an alpha (capped at 1).
void paintBitmapAlpha(tk::Painter& p, const Bitmap& b, const framework::Rect& r, float alpha);

// ---- the expanded hero ----

struct heroExpandState {
  bool on = false;
  float acc = 0;       // wheel distance gathered towards a toggle
  tk::Time at{};       // the last wheel event taken into acc
  tk::Time toggled{};  // the last toggle (also the hero's height animation)
  bool below = false;  // a wheel event came while the list was scrolled away
  tk::Time belowAt{};
  bool hold = false;  // the wheel reached the list's top just now
  float holdAcc = 0;
};
// The collapsed hero's height at a scale.
float heroBase(float k);

// ---- the seek slider ----

struct seekState {
  double pos = 0;  // seconds: what the slider shows and edits
  bool down = false, released = false, holding = false;
  double hold = 0;  // seconds: the committed target
  tk::Time holdAt{};
  double total = 0;  // seconds: the duration the slider was last built for
};
// The slider's step and range for a duration in seconds: step 1..5 s,
// maximum a whole number of steps.
std::pair<double, double> seekStepMax(double total);
// The painter of a seek slider's box: the track, the played part up to the
// knob (from the right edge in right-to-left layouts) and the knob; an
// empty track paints no played part.
tk::PaintFn drawSeekTrack(float fraction, const Palette& pal, bool rtl, bool empty = false);
// The fill of a stream's live line and the list player's edge: 0 idle or
// failed; a local file's position; 1 once connected; 0.3..1 by the buffer
// while connecting at the buffering stage; 0.15 while connecting.
float heroProgress(const playback::Snapshot& snap, int bufferPercent);

// ---- the hero's top line ----

struct heroStatusNotice {
  std::string badge, station;
  uint64_t gen = 0;
  tk::Time since{};
  bool seen = false;
  // How long the badge is still shown as a notice (3 s from its first show).
  tk::Duration remaining(const std::string& badge, const std::string& station, uint64_t gen,
                         tk::Time now);
};

// ---- track menu and share links ----

// (artist, title, known) of a stream title against the station's name.
struct trackKnown {
  std::string artist, title;
  bool known = false;
};
trackKnown trackOf(std::string_view title, std::string_view stationName);
// The five track-search services in their order: labels come from the
// language's findNames; the address of a query.
inline constexpr int kFindServices = 5;
std::string searchAddress(int service, std::string_view query);
// The share address of a station (none for custom, local and odd ids).
std::pair<std::string, bool> stationShareURL(std::string_view id, std::string_view release);
std::string canonicalStationLink(std::string_view id, std::string_view release);
// A lower-case UUID.
bool isReleaseID(std::string_view s);
std::string shareText(std::string_view name, std::string_view address);
// "· MP3 · 128 kbps"; empty without parts.
std::string qualityLine(const Info& info);
// The store badge's artwork by language ("ru" the Russian one) and its size
// at a height, clear space included.
const framework::image::VectorImage& appleBadge(std::string_view lang);
std::pair<float, float> badgeSize(std::string_view lang, float h);

// ---- the list player ----

Color listWorstBackground(const Palette& p);
// (ink, muted ink) of the list player's text over its backdrop.
std::pair<Color, Color> listInk(const Palette& p);

// ---- volume and speed ----

// The open volume popover of a panel (openKey: its control's key).
struct volumeCtl {
  std::string openKey;
  bool shown = false, fresh = false;  // fresh: opened by a click in this frame
};
// The speed buttons of one view: the open popover, the slider's value and
// the speed last received.
struct speedCtl {
  std::string openKey;
  bool fresh = false;
  double val = 0, last = 0;
};
// The speed pill and its popover (the settings window's speed row passes
// its own state and key); returns the pill.
tk::El speedWidget(tk::Ctx& c, const strs& s, std::string_view key, speedCtl& ctl, bool enabled,
                   const std::function<void(double)>& set, float scale, double speed,
                   const Palette& pal);
void speedPanel(tk::Ctx& c, const strs& s, std::string_view key, speedCtl& ctl,
                const std::function<void(double)>& set, double speed, const Palette& pal);

// The volume a step gives from the shown volume: clamped, whole percent.
double steppedVolume(double shown, double step);

// ---- the side page ----

std::string noteLinkLabel(std::string_view text, std::string_view host);
// An http(s) address with a host, at most 2048 bytes, no blanks.
bool webLink(std::string_view text);
// The error sheet's address: no user information, no fragment; empty when
// it does not parse or has no host.
std::string safeURL(std::string_view address);

// ---- shared with the podcast screens ----

// A time stamp in a text: bytes [start, end) and the time in seconds.
struct timeMark {
  size_t start = 0, end = 0;
  int at = 0;
};
std::vector<timeMark> timeMarks(std::string_view text);
// The decoded picture of `key` through a decode cache (decoded off the UI
// thread; none while pending, without bytes, or when it did not decode).
std::optional<Bitmap> decodeCached(decodeCache& cache, const std::string& key,
                                   const std::function<artwork::Bytes(const std::string&)>& fetch);
// A download button's label, icon (empty: none) and what its click does
// through the podcast commands (nothing when they are null).
struct dlChoice {
  std::string label, icon;
  std::function<void()> run;
};
dlChoice dlAction(const strs& s, podCommands* pc, const PodEpisode& ep);

}  // namespace sonavel::ui
