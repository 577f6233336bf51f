/*
 * Runs the podcast pages that slide over the panel, and draws the widgets they share: headers,
 * artwork, episode rows, play capsules and download buttons. One record, pg, holds the open page,
 * and cat.parents holds the category pages to return to. Push methods replace pg and tell the
 * command object what to load, pgClose steps back or starts the slide-out, and pagesOverlay draws
 * the result and moves the focus. Actions that must wait for a later frame are left in fields such
 * as sideAt and openDLNext, which podSteps picks up.
 */
#include "ui/podui.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "artwork/fetcher.h"
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using std::chrono::milliseconds;
using Insets = framework::Insets;

namespace {

// Both times are read in several places: pageOffsetAt for the position, pageCovers for the end of
// the slide-in and pgActive for the moment a leaving page is dropped.
constexpr auto kSlideIn = milliseconds(300);
constexpr auto kSlideOut = milliseconds(260);

// Cubic ease-out, quick at first and slow at the end: t = 0.5 already gives 0.875. It expects t
// within 0 to 1, which the callers see to.
float easeOut(float t) { return 1 - std::pow(1 - t, 3.0f); }

// Null when the panel has no command object or it does not offer the podcast commands, so each
// caller tests the result before use.
podCommands* podCmd(Panel& p) { return dynamic_cast<podCommands*>(p.cmd); }

// Connecting and buffering count as playing, so the button offers "Pause" while the sound is still
// on its way.
bool active(playback::State s) {
  using playback::State;
  return s == State::kConnecting || s == State::kPlaying || s == State::kReconnecting ||
         s == State::kBuffering;
}

}  // namespace

paint::Shadow cardShadowOf(const Palette& pal) {
  float a = pal.Dark ? 0.40f : 0.12f;
  return {.x = 0, .y = 2, .blur = 6, .color = Color::Rgba(0, 0, 0, alphaOf(a))};
}

// Gives the page's distance from its resting place: 0 is in place, w is fully out. Sets moving
// only while a slide is under way, which is how the caller knows that another frame is needed.
float pageOffsetAt(const pageState& pg, tk::Time now, float w, bool reduced, bool* moving) {
  *moving = false;
  if (pg.leaving) {
    if (reduced) return w;
    float t =
        std::chrono::duration<float>(now - pg.leaveAt) / std::chrono::duration<float>(kSlideOut);
    if (t >= 1) return w;
    *moving = true;
    // A frame time earlier than the start would make t negative; max holds the page at its
    // starting place.
    return w * easeOut(std::max(t, 0.0f));
  }
  // A zero start time marks a page that is simply there, as pgClose sets it for a parent that
  // comes back.
  if (reduced || pg.at == tk::Time{}) return 0;
  float t = std::chrono::duration<float>(now - pg.at) / std::chrono::duration<float>(kSlideIn);
  if (t >= 1) return 0;
  *moving = true;
  return w * (1 - easeOut(std::max(t, 0.0f)));
}

// ---- the page stack ----

bool podcastScreens::pgActive(tk::Time now) {
  if (pg.kind == pageNone) return false;
  // This query also changes state: once the slide-out time has passed it clears pg. Code that
  // reads pg.kind in a frame should therefore run after it.
  if (pg.leaving && now - pg.leaveAt >= kSlideOut) {
    pg = pageState{};
    return false;
  }
  return true;
}

float podcastScreens::pgOffset(frame& f) {
  bool moving = false;
  float x = pageOffsetAt(pg, f.now, f.w, f.c.Prefs().reduceMotion, &moving);
  // About 60 frames a second, and only during a slide, so a page at rest costs no redraws.
  if (moving) f.c.RequestFrameAfter(milliseconds(16));
  return x;
}

bool podcastScreens::pageCovers(Panel&, const frame& f) {
  // False during both slides, when part of what lies beneath the page can still be seen.
  return pg.kind != pageNone && !pg.leaving && (pg.at == tk::Time{} || f.now - pg.at >= kSlideIn);
}

namespace {

// The push rule: keep a category page as a parent, else replace.
void pushRecord(pageState& pg, catUI& cat, int kind, const std::string& key, tk::Time now) {
  // Only category pages are stacked. From a category to show A and on to episode E, the stack
  // holds just the category, so closing E returns there and not to A. A push from no page, or from
  // one that is leaving, starts with an empty stack.
  if (pg.kind == pageCategory && !pg.leaving) {
    cat.parents.push_back(pg);
  } else if (pg.kind == pageNone || pg.leaving) {
    cat.parents.clear();
  }
  // A fresh record keeps the former page's scroll position, leaving flag and feed address out of
  // the new one.
  pg = pageState{};
  pg.kind = kind;
  pg.key = key;
  pg.at = now;
}

}  // namespace

void podcastScreens::pushShow(Panel& p, frame& f, const std::string& showKey) {
  pushRecord(pg, cat, pageShow, showKey, f.now);
  showV_ = {};
  if (podCommands* pc = podCmd(p)) pc->OpenShow(showKey);
  f.c.RequestFrame();
}

void podcastScreens::pushFeed(Panel& p, frame& f, const std::string& feedURL) {
  pushRecord(pg, cat, pageShow, "", f.now);
  showV_ = {};
  // Has to come after pushRecord, which resets the whole record.
  pg.feedURL = feedURL;
  if (podCommands* pc = podCmd(p)) pc->OpenFeedURL(feedURL);
  f.c.RequestFrame();
}

void podcastScreens::pushDownloads(Panel&, frame& f) {
  pushRecord(pg, cat, pageDownloads, "", f.now);
  // Cleared so that the key kept from an earlier visit does not carry over to this one.
  lowDiskKey_.clear();
  f.c.RequestFrame();
}

void podcastScreens::pushEpisode(Panel& p, frame& f, const std::string& episodeKey) {
  pushRecord(pg, cat, pageEpisode, episodeKey, f.now);
  if (podCommands* pc = podCmd(p)) pc->OpenEpisode(episodeKey);
  f.c.RequestFrame();
}

// Goes back by one level and tries the nearest first: an inner list of the LAN or category page,
// then a parent category, and last the slide-out of the page itself. Does nothing if no page is
// open or it is already leaving, so a second press cannot restart the slide.
void podcastScreens::pgClose(Panel& p, frame& f) {
  if (pg.kind == pageNone || pg.leaving) return;
  podCommands* pc = podCmd(p);
  // Reads pg.kind at the time of the call, so it must run before pg is overwritten by the parent.
  auto closeCmd = [&] {
    if (!pc) return;
    if (pg.kind == pageShow) pc->CloseShow();
    if (pg.kind == pageEpisode) pc->CloseEpisode();
  };
  // The LAN and category pages' inner lists are those screens' own; until
  // they land, their inner pops answer false.
  if (pg.kind == pageLAN && lanPopInner(p, f)) {
    f.c.RequestFrame();
    return;
  }
  if (pg.kind == pageCategory && !cat.list.empty()) {
    cat.list.clear();
    // The list had its own scroll state; the category page beneath gets back the offset kept in
    // cat.pageY.
    pg.scroll = {};
    pg.scroll.offset.y = cat.pageY;
    f.c.RequestFrame();
    return;
  }
  if (!cat.parents.empty() && pg.kind != pageLAN && pg.kind != pageCategory) {
    closeCmd();
    pg = cat.parents.back();
    cat.parents.pop_back();
    // The parent was already open before, so it appears in place and does not slide in again.
    pg.at = tk::Time{};
    f.c.RequestFrame();
    return;
  }
  pg.leaving = true;
  pg.leaveAt = f.now;
  // The show page keeps drawing what it showed while it slides out, after
  // CloseShow dropped the view's page.
  if (pg.kind == pageShow) {
    const PodView& v = view(p, f);
    // Stored only if the view's page belongs to the show on screen, since the view may still hold
    // another one. This has to happen before closeCmd below.
    if (v.Page && showMatches(*v.Page)) pg.last = v.Page;
  }
  closeCmd();
  if (pg.kind == pageLAN) lanPageClosed(p);
  if (pg.kind == pageCategory) {
    cat.list.clear();
    cat.parents.clear();
  }
  f.c.RequestFrame();
}

// Drops the page with its parents at once, with no slide-out.
void podcastScreens::closeAllPages(Panel& p, frame& f) {
  if (pg.kind == pageShow) {
    if (podCommands* pc = podCmd(p)) pc->CloseShow();
  }
  cat = catUI{};
  pg = pageState{};
  f.c.RequestFrame();
}

// A page covers the whole panel, so the element that had the focus is out
// of sight under it (or gone, when the page came from inside another page)
// and the next Tab would start over: the page's Back button takes the focus
// as the page opens, and the element the page was opened from takes it
// back as the page goes, as long as the focus is still on the page. The
// panel under a page is built again only as the page leaves, so the focus
// is given back until it holds there, at the latest once the page is gone.
void podcastScreens::pageFocus(frame& f, bool open, bool gone) {
  tk::Interaction& in = f.c.Input();
  // Kind, key and address together identify the page. Going from one page to another changes this
  // text and counts as a new opening, so Back gets the focus again.
  std::string shown = open ? std::to_string(pg.kind) + '\n' + pg.key + '\n' + pg.feedURL : "";
  if (open && shown != pgShown_) {
    // Noted only when the first page opens, so a chain of pages still gives the focus back to the
    // element it all began from. A focus already inside the page slot is not kept, as that element
    // goes away with the page.
    if (pgShown_.empty()) pgFrom_ = in.FocusWithin("pgslot") ? std::string() : in.FocusedKey();
    pgReturn_.clear();
    in.Focus("pgback");
  } else if (!open && !pgShown_.empty()) {
    pgReturn_ = std::exchange(pgFrom_, std::string());
  }
  pgShown_ = std::move(shown);
  if (open || pgReturn_.empty()) return;
  const std::string& now = in.FocusedKey();
  // Focus set in one frame may not hold if the element is not built yet, so success is judged in a
  // later frame by reading it back.
  if (now == pgReturn_) {
    pgReturn_.clear();  // it held
  } else if (now.empty() || in.FocusWithin("pgslot")) {
    in.Focus(pgReturn_);
    if (gone) pgReturn_.clear();
  } else {
    pgReturn_.clear();  // the user moved on
  }
}

void podcastScreens::pagesOverlay(Panel& p, frame& f) {
  // Comes first because pgActive may clear a page whose slide-out is over; pageFocus then gets its
  // last chance to return the focus.
  if (!pgActive(f.now)) return pageFocus(f, false, true);
  tk::Ctx& c = f.c;
  // Without a known height, a default of 620 plus the panel's pull is used.
  float h = c.Height() > 0 ? c.Height() : 620 + p.pullH;
  // Escape reaches the page only when no sheet, popover or menu took it.
  if (!pg.leaving && c.KeyPressed(tk::key::Escape)) pgClose(p, f);
  if (pg.kind == pageNone) return pageFocus(f, false, true);
  // A leaving page already counts as closed here, so the focus starts to return while the page is
  // still sliding.
  pageFocus(f, !pg.leaving, false);
  float x = pgOffset(f);
  // Everything on the page sits inside this box, whose key pageFocus uses to tell whether the
  // focus is on the page.
  c.Box("pgslot")
      .Absolute()
      .Left(0)
      .Top(0)
      .Size(f.w, h)
      .Translate(x, 0)
      .Z(5)
      .Background(f.pal.PanelSolid)
      .Children([&] { c.Column("pgcol").Size(f.w, h).Children([&] { pageBody(p, f); }); });
}

void podcastScreens::pageBody(Panel& p, frame& f) {
  switch (pg.kind) {
    case pageShow:
      showPage(p, f);
      break;
    case pageDownloads:
      downloadsPage(p, f);
      break;
    case pageEpisode:
      episodePage(p, f);
      break;
    case pageLAN:
      lanPage(p, f);
      break;
    default:
      // LAN and category pages are drawn by their own screens.
      break;
  }
}

void podcastScreens::pgBack(Panel& p, frame& f, std::string_view key, bool art) {
  tk::Ctx& c = f.c;
  std::string label = Translate(f.s.lang, "Back", "Назад");
  tk::El b =
      c.Button(key).Padding(Insets{3, 6, 3, 0}).Radius(10).Align(tk::Align::Center).Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  // In right-to-left layouts "back" points to the right.
  bool rtl = c.Rtl();
  b.Children([&] {
    c.Row().Align(tk::Align::Center).Children([&] {
      c.Icon(icon(rtl ? "right" : "left", 1.8f), 18).TextColor(f.pal.Text);
      if (art) p.artLead(f);
    });
  });
  if (b.Clicked()) pgClose(p, f);
}

// Either a file or a station is enough to show the player in a page's header.
bool podcastScreens::playerShown(Panel& p, const frame& f) {
  return p.fileNow(f).has_value() || f.m.Current.has_value();
}

void podcastScreens::pagePlayerHeader(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  // The accent tint is blended into the solid panel colour first, which gives the header an opaque
  // background.
  Color back = composite(withAlpha(f.pal.Accent, 0.1f), f.pal.PanelSolid);
  c.Column("pghead").Width(f.w).Shrink(0).Background(back).Children([&] {
    // The Back button is handed to the player strip as its leading element, so that the strip
    // decides where it goes.
    auto lead = [&] { pgBack(p, f, "pgback", true); };
    if (std::optional<FileNow> file = p.fileNow(f)) {
      p.fileCompact(f, "pgcpl", lead, *file);
    } else {
      p.streamCompact(f, "pgcpl", lead);
    }
    c.Box().Height(1).Shrink(0).Background(f.pal.Sep);
  });
}

void podcastScreens::pageHead(Panel& p, frame& f, std::string_view key, std::string_view title) {
  tk::Ctx& c = f.c;
  // With something playing, the compact player takes the place of the title. Both forms name their
  // Back button "pgback", the key that pageFocus gives the focus to.
  if (playerShown(p, f)) {
    pagePlayerHeader(p, f);
    return;
  }
  c.Row(key)
      .Width(f.w)
      .Height(48 * f.k)
      .Padding(0, 8)
      .Gap(6)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        pgBack(p, f, "pgback", false);
        flatText(c, title, {.size = 15, .lh = 20, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .MinWidth(0);
      });
  c.Box().Height(1).Shrink(0).Background(f.pal.Sep);
}

const PodView& podcastScreens::view(Panel& p, const frame& f) {
  uint64_t n = f.c.FrameNumber();
  // The shared view is fetched once per frame, so all widgets of a frame read the same snapshot.
  // Don't keep the returned reference for a later frame: the next fetch replaces view_.
  if (viewFrame_ != n) {
    view_ = p.podShared();
    viewFrame_ = n;
  }
  return *view_;
}

// ---- art and tones ----

tk::El podcastScreens::podArtGenre(Panel& p, frame& f, const std::string& art,
                                   std::string_view genreText, float size, float radius, bool ask) {
  tk::Ctx& c = f.c;
  // Sources are tried from best to plainest: the show's own art, a scene for the genre, the app's
  // tile, and finally a plain box. Each has the same size, so the layout does not move when better
  // art arrives.
  if (p.PodArt && !art.empty()) {
    std::optional<Bitmap> bm;
    if (ask) {
      bm = decodeCached(p.podArtCache(), art, p.PodArt);
    } else if (std::optional<decoded> d = p.podArtCache().peek(art)) {
      bm = d->bitmap;
    }
    if (bm) {
      return c.Image(*bm).Size(size, size).Radius(radius).Clip().Fit(paint::Fit::Cover).Shrink(0);
    }
  }
  if (!genreText.empty()) {
    if (std::optional<Bitmap> bm = sceneThumb(genreText)) {
      return c.Image(*bm).Size(size, size).Radius(radius).Clip().Fit(paint::Fit::Cover).Shrink(0);
    }
  }
  if (std::optional<tk::El> tile = appImageTile(c, size, radius, 1)) return tile->Shrink(0);
  return c.Box().Size(size, size).Radius(radius).Background(f.pal.Field).Shrink(0);
}

tk::El podcastScreens::episodeArt(Panel& p, frame& f, float size, float radius,
                                  const PodEpisode& ep) {
  // The episode's own picture comes first; without one, the show's art stands in, with an empty
  // genre so that the scene step is skipped.
  if (p.PodEpisodeArt && !ep.Art.empty()) {
    if (std::optional<Bitmap> bm = decodeCached(epArts_, ep.Art, p.PodEpisodeArt)) {
      return f.c.Image(*bm).Size(size, size).Radius(radius).Clip().Fit(paint::Fit::Cover).Shrink(0);
    }
  }
  return podArtGenre(p, f, ep.ShowArt, "", size, radius);
}

std::optional<Bitmap> podcastScreens::episodeCover(Panel& p, const frame& f) {
  // Both conditions matter: the playback must be an episode, and the panel must offer the
  // callbacks for the file and its art.
  if (f.m.Playback.Kind != playback::ContentKind::kEpisode || !p.File || !p.PodEpisodeArt) {
    return std::nullopt;
  }
  std::optional<FileNow> file = p.File();
  if (!file || file->EpisodeArt.empty()) return std::nullopt;
  return decodeCached(epArts_, file->EpisodeArt, p.PodEpisodeArt);
}

// Returns whether a hue was found, and the hue. Both outcomes are remembered by art address, so an
// image without a usable hue is not examined again.
std::pair<bool, double> podcastScreens::podHue(Panel& p, const std::string& art) {
  if (art.empty() || !p.PodArt) return {false, 0};
  if (auto it = podHues.find(art); it != podHues.end()) return {it->second.ok, it->second.h};
  artwork::Bytes bytes = p.PodArt(art);
  // Empty bytes are not remembered, so the art is asked for again on the next call and may have
  // arrived by then.
  if (bytes.empty()) return {false, 0};
  hueOf h;
  // Oversized or broken images give no hue; the same check as the decode.
  if (artwork::Check(bytes, kMaxDecodePixels)) {
    auto [hue, ok] = logoHue(bytes.Span());
    h.h = hue;
    h.ok = ok;
  }
  // A plain limit on memory: at 200 entries the map starts afresh, and hues are worked out again
  // as needed.
  if (podHues.size() >= 200) podHues.clear();
  podHues[art] = h;
  return {h.ok, h.h};
}

tone podcastScreens::toneFor(Panel& p, const std::string& key, std::string_view category,
                             const std::vector<std::string>& arts) {
  // The first art with a hue wins, then the category's hue, then the fixed 280. The key decides
  // light or dark in each case.
  for (const std::string& a : arts) {
    if (auto [ok, h] = podHue(p, a); ok) return toneHue(key, h);
  }
  std::string cat(category);
  // A category of blanks alone ends up empty: no character is found, so the whole string is erased
  // here and the next line erases from 0.
  cat.erase(0, cat.find_first_not_of(" \t\r\n"));
  cat.erase(cat.find_last_not_of(" \t\r\n") + 1);
  std::transform(cat.begin(), cat.end(), cat.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  if (!cat.empty()) {
    double h = GenreHue(cat);
    // A negative result is taken as "no hue for this name".
    if (h >= 0) return toneHue(key, h);
  }
  return toneHue(key, 280);
}

// ---- playing ----

std::pair<std::string, bool> podcastScreens::curEpisode(Panel& p, const frame& f) {
  std::optional<FileNow> file = p.fileNow(f);
  // An empty key stands for "no episode playing", so callers test for it before they compare keys.
  if (!file || file->Kind != fileEpisode) return {"", false};
  return {file->ID, active(f.m.Playback.State)};
}

void podcastScreens::playEpisode(Panel& p, frame& f, const PodEpisode& ep) {
  auto [cur, _] = curEpisode(p, f);
  // Pressing the episode that is already loaded does not start it again, but opens the large
  // player and, a little later, its side page.
  if (!cur.empty() && cur == ep.Key) {
    if (!p.heroExp.on) {
      p.heroExp.on = true;
      p.heroExp.toggled = f.now;
    }
    // Leaves 380 ms between opening the large player and moving the pager; stepSideOpen does the
    // second part.
    sideAt = f.now + milliseconds(380);
    f.c.RequestFrameAfter(milliseconds(380));
    if (p.Redraw) p.Redraw();
    return;
  }
  if (podCommands* pc = podCmd(p)) pc->PlayEpisode(ep.Key);
}

void podcastScreens::stepSideOpen(Panel& p, frame& f) {
  if (sideAt == tk::Time{}) return;
  if (f.now < sideAt) {
    // Asks for a frame at the due time, as otherwise nothing might redraw the panel then.
    f.c.RequestFrameAt(sideAt);
    return;
  }
  // Cleared before the check, so the step runs once. If the large player was closed in the
  // meantime, the pager stays where it is.
  sideAt = {};
  if (p.heroExp.on) {
    p.pager.goTo(1, f.now);
    f.c.RequestFrame();
  }
}

void podcastScreens::stepBackToast(Panel& p, frame& f) {
  if (!p.Pod) return;
  const PodView& v = view(p, f);
  // Seq 0 means that nothing was saved yet; a number already seen must not show its toast a second
  // time.
  if (v.Back.Seq == 0 || v.Back.Seq == backSeen) return;
  // Marked as seen even when the next line returns, so a position saved on a switch between two
  // episodes does not show up later, once a station plays.
  backSeen = v.Back.Seq;
  if (f.m.Playback.Kind == playback::ContentKind::kEpisode) return;
  // The button may be pressed many frames later, when the view has been replaced, so the action
  // holds its own copy of the key.
  std::string key = v.Back.Key;
  podCommands* pc = podCmd(p);
  f.c.Toast({.key = "posback",
             .title = fill(Translate(f.s.lang, "Position saved: {t} in «{title}»",
                                     "Позиция сохранена: {t} в «{title}»"),
                           {"t", clock(v.Back.Position), "title", v.Back.Title}),
             .actionLabel = Translate(f.s.lang, "Back", "Вернуться"),
             .action =
                 [pc, key] {
                   if (pc) pc->PlayEpisode(key);
                 },
             .onClose = p.toastClosed("posback"),
             .closeLabel = std::string(f.s.t("close"))});
}

void podcastScreens::stepDownloadsPush(Panel& p, frame& f) {
  if (!p.openDLNext) return;
  // Reset first, so one request opens the page once and not on each frame.
  p.openDLNext = false;
  pushDownloads(p, f);
}

void podcastScreens::podSteps(Panel& p, frame& f) {
  // The wall time is taken once, before the steps run.
  wall_ = p.wallNow();
  stepSideOpen(p, f);
  stepStamp(p, f);
  stepDownloadsPush(p, f);
  if (p.podcastsOn()) stepBackToast(p, f);
}

// ---- episode widgets ----

void podcastScreens::noteLine(frame& f, std::string_view key, std::string_view text, bool show) {
  // Lets callers state the condition in the call instead of wrapping it in an if.
  if (!show) return;
  tk::Ctx& c = f.c;
  c.Row(key)
      .Margin(Insets{8, 12, 0, 12})
      .Padding(8, 10)
      .Gap(8)
      .Radius(10)
      .Background(f.pal.Field)
      .Align(tk::Align::Start)
      .Children([&] {
        c.Icon(icon("warn", 1.8f), 15 * f.k).TextColor(f.pal.Warning).Shrink(0);
        c.Text(text)
            .Lines(0)
            .MinWidth(0)
            .FontSize(12 * f.k)
            .LineHeight(framework::text::LineHeight::Times(1.35f))
            .TextColor(f.pal.Muted)
            .Grow(1)
            .MinWidth(0);
      });
}

// Draws the play button and returns it; the caller handles the click. Its text is the action or
// the time: "Pause" while playing, "Again" for listen state 3, the time left for state 2, else the
// full length.
tk::El podcastScreens::capsule(Panel& p, frame& f, const std::string& key, bool current,
                               bool playing, bool enabled, const PodEpisode& ep) {
  (void)p;
  tk::Ctx& c = f.c;
  std::string text;
  if (playing) {
    text = Translate(f.s.lang, "Pause", "Пауза");
  } else if (ep.Listen == 3) {
    text = Translate(f.s.lang, "Again", "Снова");
  } else if (ep.Listen == 2) {
    text = PodDuration(f.s, ep.Left());
  } else {
    text = PodDuration(f.s, ep.Length);
  }
  tk::El b = c.Button(key).Height(24).Radius(12).Padding(Insets{0, 10, 0, 8}).Shrink(0);
  b.Background(b.Hovered() && enabled ? f.pal.Hover : f.pal.Field);
  if (!enabled) b.Disabled();
  if (current) b.Border(1.5f, withAlpha(f.pal.Accent, 0.5f));
  std::string label = playing
                          ? Translate(f.s.lang, "Pause", "Пауза") + ": " + ep.Title
                          : Translate(f.s.lang, "Play", "Слушать") + ", " + text + ": " + ep.Title;
  b.Label(label);
  // The length test also guards the division below, since an episode of unknown length has zero
  // here.
  bool bar = ep.Listen == 2 && !playing && ep.Length > base::Duration::zero();
  float frac =
      bar ? std::clamp(float(double(ep.Position.count()) / double(ep.Length.count())), 0.0f, 1.0f)
          : 0;
  b.Children([&] {
    c.Row().Gap(5).Align(tk::Align::Center).Children([&] {
      c.Icon(icon(playing ? "pause" : "play", 2), 11).TextColor(f.pal.Text);
      flatText(c, text,
               {.size = 12, .lh = 16, .weight = 650, .color = f.pal.Text, .natural = true});
      if (bar) {
        Color track = f.pal.Press, fillC = f.pal.Accent;
        // Captures by value, because painting can happen after this function has returned and its
        // locals are gone.
        c.Box().Size(18, 3).Shrink(0).Paint([=](tk::Painter& pt, const Rect& r) {
          pt.FillRoundRect(r, framework::Corners::All(1.5f), track);
          if (frac > 0) {
            pt.FillRoundRect({r.x, r.y, r.w * frac, r.h}, framework::Corners::All(1.5f), fillC);
          }
        });
      }
    });
  });
  return b;
}

// The download state sets the icon, the text and the command together, and act ends up as the
// command a click sends. A finished download sets act to null and gets a menu instead, so one
// click cannot delete it.
tk::El podcastScreens::podDownloadButton(Panel& p, frame& f, const std::string& key, bool hot,
                                         const PodEpisode& ep) {
  tk::Ctx& c = f.c;
  const std::string& st = ep.DL.State;
  // An empty box of the same size keeps the row from shifting when the button appears under the
  // pointer.
  if (st.empty() && !hot) return c.Box(key).Size(22, 22).Shrink(0);
  podCommands* pc = podCmd(p);
  std::string iconName = "download", text;
  Color col = f.pal.Muted;
  void (podCommands::*act)(const std::string&) = &podCommands::Download;
  if (st == "queued" || st == "downloading") {
    iconName = "stop";
    text = Translate(f.s.lang, "Stop download", "Остановить загрузку");
    act = &podCommands::CancelDownload;
  } else if (st == "paused") {
    iconName = "play";
    text = Translate(f.s.lang, "Download paused. Press to continue",
                     "Загрузка на паузе. Нажмите, чтобы продолжить");
    act = &podCommands::ResumeDownload;
  } else if (st == "failed") {
    iconName = "warn";
    col = f.pal.Warning;
    text = Translate(f.s.lang, "Download failed. Press to retry",
                     "Не удалось скачать. Нажмите, чтобы повторить");
    act = &podCommands::ResumeDownload;
  } else if (st == "downloaded") {
    iconName = "check";
    col = f.pal.Accent;
    text = Translate(f.s.lang, "Downloaded. Press for options", "Скачано. Нажмите для действий");
    act = nullptr;
  } else {
    text = Translate(f.s.lang, "Download episode", "Скачать выпуск");
  }
  tk::El b = c.Button(key).Size(22, 22).Radius(11).Center().Shrink(0);
  b.Label(text + ": " + ep.Title).Description(text);
  if (b.Hovered()) b.Background(f.pal.Hover);
  // The ring needs a known total, which also keeps the division below from dividing by zero.
  // Queued downloads show the stop icon without a ring.
  bool ring = st == "downloading" && ep.DL.Total > 0;
  float frac = ring ? float(double(ep.DL.Done) / double(ep.DL.Total)) : 0;
  b.Children([&] {
    c.Icon(icon(iconName, 1.8f), 14).TextColor(col);
    if (ring) {
      Color arc = f.pal.Accent, track = f.pal.Press;
      c.Box(key + ":ring")
          .Absolute()
          .Left(0)
          .Top(0)
          .Size(22, 22)
          .PassThrough()
          .Paint([=](tk::Painter& pt, const Rect& r) { drawRing(pt, r, frac, arc, track); });
    }
  });
  if (act) {
    if (b.Clicked() && pc) (pc->*act)(ep.Key);
  } else {
    // The menu and its Undo action run after this call, when ep may no longer exist, so the key
    // and language are copied.
    std::string epKey = ep.Key, lang = f.s.lang;
    tk::Ctx* cp = &c;
    Panel* pp = &p;
    c.MenuButton(b, [cp, pp, pc, epKey, lang](tk::Menu& m) {
      if (m.Item(Translate(lang, "Delete download", "Удалить загрузку")) && pc) {
        pc->DeleteDownload(epKey);
        cp->Toast({.key = "dldel",
                   .title = Translate(lang, "Download deleted", "Загрузка удалена"),
                   .actionLabel = Translate(lang, "Undo", "Отменить"),
                   .action = [pc, epKey] { pc->UndoDeleteDownload(epKey); },
                   .onClose = pp->toastClosed("dldel"),
                   .timeout = std::chrono::seconds(5),
                   .closeLabel = Translate(lang, "Close", "Закрыть")});
      }
    });
  }
  return b;
}

void podcastScreens::episodeRow(Panel& p, frame& f, int context, const PodEpisode& ep) {
  tk::Ctx& c = f.c;
  // Without a network only downloaded episodes can be played; the row stays, but its capsule is
  // disabled and the line says why.
  bool unavailable = view(p, f).Offline && ep.DL.State != "downloaded";
  // The context is part of the key, so the same episode in two lists on screen gives two distinct
  // elements.
  std::string key = fmt::format("ep{}:{}", context, ep.Key);
  auto [cur, act] = curEpisode(p, f);
  bool current = !cur.empty() && cur == ep.Key, playing = current && act;
  std::vector<std::string> sub;
  // In context 1 the show's name is left out, and the new and played marks go on the artwork.
  // Other contexts show the name and put a dot before the title.
  if (context != 1 && !ep.Show.empty()) sub.push_back(ep.Show);
  if (ep.Listen == 0) sub.push_back(Translate(f.s.lang, "New", "Новый"));
  if (std::string d = relDate(f.s, p.wallNow(), ep.Published); !d.empty()) sub.push_back(d);
  if (ep.Listen == 3) sub.push_back(Translate(f.s.lang, "played", "прослушан"));
  if (ep.Explicit) sub.push_back("E");
  if (unavailable) sub.push_back(Translate(f.s.lang, "needs network", "нужна сеть"));
  std::string subText;
  for (const std::string& s : sub) subText += (subText.empty() ? "" : " · ") + s;

  tk::El row = c.Row(key).MinHeight(64).Padding(10, 12).Gap(10).Align(tk::Align::Start);
  // Focus counts like the pointer, so the download button also appears for someone who uses the
  // keyboard.
  bool hot = row.Hovered() || row.FocusWithin();
  row.Children([&] {
    c.Box().Size(32, 32).Shrink(0).Children([&] {
      episodeArt(p, f, 32, 8, ep);
      if (context == 1 && ep.Listen == 0) {
        std::string label = Translate(f.s.lang, "New", "Новый");
        c.Box()
            .Absolute()
            .Left(-3)
            .Top(-3)
            .Size(13, 13)
            .Radius(6.5f)
            .Center()
            .Background(f.pal.Surface)
            .Label(label)
            .Children([&] { c.Box().Size(9, 9).Radius(4.5f).Background(f.pal.Accent); });
      } else if (context == 1 && ep.Listen == 3) {
        c.Box()
            .Absolute()
            .Right(-3)
            .Bottom(-3)
            .Size(15, 15)
            .Radius(7.5f)
            .Center()
            .Background(f.pal.Muted)
            .Label(Translate(f.s.lang, "played", "прослушан"))
            .Children([&] { c.Icon(icon("check", 2.2f), 10).TextColor(f.pal.Surface); });
      }
    });
    c.Column().Grow(1).Basis(0).MinWidth(0).Gap(2).Children([&] {
      tk::El open = c.Button(key + ":open").Radius(6).KeepsFocus();
      open.Label(ep.Title + ", " + ep.Show).Description(ep.Title);
      if (open.Hovered()) open.Background(f.pal.Hover);
      open.Children([&] {
        c.Row().Gap(6).Children([&] {
          if (ep.Listen == 0 && context != 1) {
            c.Box()
                .Size(7, 7)
                .Radius(3.5f)
                .Margin(Insets{6, 0, 0, 0})
                .Background(f.pal.Accent)
                .Label(Translate(f.s.lang, "New", "Новый"))
                .Shrink(0);
          }
          c.Text(ep.Title)
              .Lines(0)
              .MinWidth(0)
              .Key(key + ":t")
              .Lines(2)
              .Ellipsis(true)
              .FontSize(13.5f)
              .LineHeight(framework::text::LineHeight::Px(18))
              .FontWeight(600)
              .TextColor(f.pal.Text)
              .Grow(1)
              .MinWidth(0);
        });
      });
      if (auto* q = dynamic_cast<queueCommands*>(p.cmd); q) {
        std::string epKey = ep.Key;
        Panel* pp = &p;
        frame* fp = &f;
        c.ContextMenu(open, [pp, fp, epKey](tk::Menu& m) { pp->queueItems(*fp, m, epKey); });
      }
      if (open.Clicked()) {
        // In a list the title opens the episode's page; elsewhere it plays the episode at once.
        if (f.list) {
          pushEpisode(p, f, ep.Key);
        } else {
          playEpisode(p, f, ep);
        }
      }
      // Read as a text of its own: the row's date and state are nowhere else.
      flatText(c, subText, {.size = 11.5f, .lh = 15, .weight = 400, .color = f.pal.Muted})
          .Role(readableRole(subText));
      c.Row().Margin(Insets{5, 0, 0, 0}).Gap(8).Align(tk::Align::Center).Children([&] {
        // The capsule plays like the show page's play button: the current
        // episode pauses or resumes, any other starts.
        if (capsule(p, f, key + ":cap", current, playing, !unavailable, ep).Clicked() &&
            !unavailable) {
          if (current) {
            // Passes the generation of the playback on screen along with the request.
            p.toggle(f.m.Playback.Gen);
          } else if (podCommands* pc = podCmd(p)) {
            pc->PlayEpisode(ep.Key);
          }
        }
        podDownloadButton(p, f, key + ":dl", hot, ep);
      });
    });
  });
}

tk::El pillChipSized(tk::Ctx& c, std::string_view key, std::string_view label, bool selected,
                     std::string_view dotLabel, float scale, float height, float textSize,
                     const Palette& pal) {
  // Only the height follows scale; textSize is used as given, so a caller that wants larger text
  // has to scale it itself.
  float h = height * scale;
  tk::El b = c.Button(key).Height(h).Radius(h / 2).Padding(0, 9).Center().Shrink(0);
  b.Label(label).Selected(selected);
  // A selected chip swaps text and panel colours, so the label stays readable on the dark or light
  // fill.
  Color ink = selected ? pal.PanelSolid : pal.Text;
  if (selected) {
    b.Background(pal.Text).Border(1, pal.Text);
  } else {
    b.Border(1, pal.Sep);
    // Hover is shown on unselected chips only, as it would cover the fill that marks the
    // selection.
    if (b.Hovered()) b.Background(pal.Hover);
  }
  b.Children([&] {
    c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
      flatText(
          c, label,
          {.size = textSize, .lh = textSize * 4 / 3, .weight = 600, .color = ink, .natural = true});
      // The dot carries its own label, so its meaning does not rest on colour alone; an empty
      // dotLabel means no dot.
      if (!dotLabel.empty()) {
        c.Box().Size(6, 6).Radius(3).Background(pal.Accent).Shrink(0).Label(dotLabel);
      }
    });
  });
  return b;
}

}  // namespace sonavel::ui
