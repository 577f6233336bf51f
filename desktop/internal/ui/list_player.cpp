// The list view's player: a strip at the top of the window over a blurred
// copy of the hero image, expanded (thumbnail, lines, menu, control row and
// a progress edge) or collapsed to one bar, for a stream or a file.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

using playback::State;

// These styles carry no colour, as it depends on the palette and the background; `inked` adds it
// to a copy when drawing.
constexpr textStyle kTitle{.size = 15, .lh = 20, .weight = 650};
constexpr textStyle kSecond{.size = 12.5f, .lh = 16, .weight = 400};
constexpr textStyle kBar{.size = 13, .lh = 17.5f, .weight = 600};

textStyle inked(textStyle st, Color col) {
  st.color = col;
  return st;
}

// The list hero's transport bar along the bottom of its column.
tk::El listBar(frame& f) {
  return f.c.Row("lhbar")
      .Ltr()
      .Absolute()
      .Left(0)
      .Right(0)
      .Bottom(0)
      .Height(f.listHeroColHeight())
      .Padding(0, 10)
      .Gap(2)
      .Align(tk::Align::Center);
}

}  // namespace

// Works out the background that is hardest to read on: a pure white image in the dark theme, a
// pure black one in the light theme, under the same layers that listHero draws. With a white
// panel, black at 0.7 gives about 77, and the veil of 0.62 raises that to about 187. The 0.7 and
// 0.62 must match the image opacity and the veil in listHero, or the ink is chosen for the wrong
// background.
Color listWorstBackground(const Palette& p) {
  Color back = p.Dark ? Color::Rgba(255, 255, 255, 255) : Color::Rgba(0, 0, 0, 255);
  Color under = composite(withAlpha(back, 0.7f), p.PanelSolid);
  return composite(withAlpha(p.PanelSolid, 0.62f), under);
}

// Returns the main and the muted text colour for the strip. The muted one moves towards the main
// one in tenths until its ratio to the worst background reaches 4.6. If no step gets there, the
// last one ends at the main colour itself, so the loop always finishes with a usable value.
std::pair<Color, Color> listInk(const Palette& p) {
  Color worst = listWorstBackground(p);
  Color muted = p.Muted;
  for (int i = 0; i <= 10; i++) {
    if (ratio(muted, worst) >= 4.6) break;
    muted = mix(p.Muted, p.Text, float(i) / 10);
  }
  return {p.Text, muted};
}

// Draws the whole strip and returns its height in this frame. During the animation that is a value
// between the two layouts, not the target, so whatever is placed below can follow the movement.
// Stream or file, and full or collapsed, choose one of four layouts; all of them share the
// background drawn here.
float Panel::listHero(frame& f) {
  tk::Ctx& c = f.c;
  bool collapsed = f.heroCollapsed();
  float full = f.listHeroHeight();
  float target = collapsed ? f.listHeroColHeight() : full;
  float h = c.Animate("height", target,
                      {std::chrono::milliseconds(220), tk::Curve::Bezier(0.2f, 0.9f, 0.3f, 1)});
  bool reduced = ReduceTransparency ? ReduceTransparency() : false;
  // High contrast also switches the image off, even when the transparency setting does not ask for
  // it.
  if (!reduced) reduced = c.Prefs().highContrast;
  auto [ink, muted] = listInk(f.pal);
  std::optional<FileNow> file = fileNow(f);
  float w = f.w;
  c.Box("lhero")
      .Width(w)
      .Height(h)
      .Shrink(0)
      .Clip()
      .DragRegion()
      .Label(xstrsOf(f.s.lang).miniPlayer)
      .Children([&] {
        // The background keeps its full height and hangs on the bottom edge while the strip grows
        // or shrinks. The strip only clips it, so the picture is neither rescaled nor redrawn
        // during the animation.
        c.Box().Absolute().Left(0).Bottom(0).Size(w, full).PassThrough().Clip().Children([&] {
          if (reduced) {
            c.Box().Absolute().Left(0).Top(0).Size(w, full).Background(f.pal.Surface);
            return;
          }
          heroImage pic = f.image();
          Color solid = f.pal.PanelSolid;
          // The image is drawn once per look and size; the toolkit keeps
          // its blur, so no subtree is blurred every frame.
          const Bitmap& bm = cachedPicture(
              "lhero|" + heroImageKey(pic) + fmt::format("|{}|{}|{}", w, full, solid.r), w + 144,
              full + 144, c.Scale(), [pic, solid, w, full](tk::Painter& p, const Rect& r) {
                // The bitmap is 72 larger on each side than the strip and filled with the panel
                // colour first. The blur of 24 then mixes the edges of the image with that colour
                // instead of with transparent pixels.
                p.FillRect(r, solid);
                pic.paintOpaque(p, {r.x + 72, r.y + 72, w, full});
              });
          // Shifted by the margin of 72, so the image itself lines up with the strip and the
          // margin falls outside the clip.
          c.Image(bm)
              .Absolute()
              .Left(-72)
              .Top(-72)
              .Size(w + 144, full + 144)
              .Fit(paint::Fit::Fill)
              .PassThrough()
              .Blur(24)
              .Opacity(0.7f);
          // A veil of the panel colour that limits how bright or dark the image can get behind the
          // text; listWorstBackground assumes the same strength.
          c.Box().Absolute().Left(0).Top(0).Size(w, full).PassThrough().Background(
              withAlpha(solid, 0.62f));
        });
        // Only one layout is built per frame, which is why they can share keys such as "lplay" and
        // "more".
        if (collapsed && file) {
          listFileBar(f, *file, ink);
        } else if (collapsed) {
          listStreamBar(f, ink);
        } else if (file) {
          listFileFull(f, *file, ink, muted);
        } else {
          listStreamFull(f, ink, muted);
        }
      });
  return h;
}

// Lays out the artwork and beside it the given text lines, top to bottom. The callers decide how
// many lines there are, so streams and files share the same frame. The row passes clicks through.
void Panel::listLead(frame& f, const std::vector<std::function<void()>>& lines) {
  tk::Ctx& c = f.c;
  const frame* fp = &f;
  heroImage cur = fp->image();
  // Changes copies only; the images kept in the frame stay as they are.
  cur.show = false;
  std::optional<heroImage> prev = f.fadePrev;
  if (prev) prev->show = false;
  float t = f.fadeT;
  c.Row("lhtoprow")
      .Absolute()
      .Left(0)
      .Top(12)
      .Width(f.w)
      .Padding(0, 12)
      .Gap(12)
      .PassThrough()
      .Children([&] {
        c.Box("lhart")
            .Size(64, 64)
            .Shrink(0)
            .Radius(8)
            .Clip()
            .Shadow({.x = 0, .y = 1, .blur = 4, .spread = 0, .color = Color::Rgba(0, 0, 0, 77)})
            .Paint([cur, prev, t](tk::Painter& p, const Rect& r) {
              p.Clipped(r, framework::Corners::All(8), [&] { paintHeroImage(p, prev, r, t, cur); });
            });
        c.Column("lhmeta")
            .Grow(1)
            .Basis(0)
            .MinWidth(0)
            .Align(tk::Align::Stretch)
            .Padding(framework::Insets{0, 28 + listMoreShift(f), 0, 0})
            .Children([&] {
              for (const auto& line : lines) line();
            });
      });
}

// The panel's close button takes the strip's top right corner (6 from the
// top and the right, over everything): with it, the menu button stands 6 px
// to its left instead of underneath, where no click could reach it, and the
// lines make room for both.
float Panel::listMoreShift(const frame& f) const {
  return OnClose ? 28 * textScale(f.c.Prefs()) + 6 : 0;
}

// Gives the right padding that keeps the row named by `key` clear of the close button. It uses the
// bounds of the last layout, so before both elements have been laid out the result is the plain
// 10. Only a row that overlaps the button vertically makes room: one ending at 360 with the button
// starting at 326 gets 360 - 326 + 4 = 38.
float Panel::compactRight(frame& f, std::string_view key) const {
  float right = 10;
  if (!OnClose) return right;
  auto rb = f.c.LastBounds(key);
  auto cb = f.c.LastBounds("close-panel");
  if (rb && cb && rb->y < cb->y + cb->h && cb->y < rb->y + rb->h) {
    right = std::max(right, rb->x + rb->w - cb->x + 4);
  }
  return right;
}

void Panel::listMore(frame& f, const std::string& label, const tk::MenuFn& menu) {
  tk::El more = iconButton(f.c, "more", label, f.pal.Text, f.pal, "more");
  // With the close button at text scale 1 this is 6 + 34 = 40 from the right edge.
  more.Absolute().Top(6).Right(6 + listMoreShift(f));
  menuOn(f.c, more, menu);
}

void Panel::listControls(frame& f, const std::function<void()>& children) {
  f.c.Row("lhrow")
      .Ltr()
      .Absolute()
      .Left(12)
      .Right(12)
      .Bottom(14)
      .Height(46 * f.k)
      .Justify(tk::Justify::SpaceBetween)
      .Align(tk::Align::Center)
      .Children(children);
}

// Draws progress that cannot be dragged, as the line lets clicks through to what lies below.
// Values outside 0 to 1 are clamped, so the bar never leaves its track.
void Panel::listLine(frame& f, float fraction) {
  Color track = f.pal.Press, accent = f.pal.Accent;
  bool rtl = f.c.Rtl();
  fraction = std::clamp(fraction, 0.0f, 1.0f);
  f.c.Box("lhedge").Absolute().Left(0).Bottom(0).Size(f.w, 4).PassThrough().Paint(
      [=](tk::Painter& p, const Rect& r) {
        p.FillRect(r, track);
        float w = fraction * r.w;
        if (w <= 0) return;
        // In right-to-left layouts the bar fills from the right: a quarter of 360 is 90 wide and
        // starts at 270.
        p.FillRect({rtl ? r.x + r.w - w : r.x, r.y, w, r.h}, accent);
      });
}

void Panel::listStreamFull(frame& f, Color ink, Color muted) {
  tk::Ctx& c = f.c;
  bool live = nowLive(f);
  auto [first, second] = streamLines(f);
  auto [artist, title] = trackParts(f.m.Playback.Title);
  // While live with a known track title, the second line is the artist; otherwise it is what
  // streamLines offers.
  std::string sub = (!title.empty() && live) ? artist : second;
  // The link to the store needs a cover, its badge and an address that passes secureURL; if one is
  // missing, the line is left out.
  bool source = f.cover && f.img.Badge && secureURL(f.img.StoreURL);
  // The closures refer to local variables of this function, so listLead has to run them before it
  // returns and must not keep them.
  std::vector<std::function<void()>> lines{
      [&] {
        marqueeText(c, &marq.of("lhero:title"), first, live, 0, inked(kTitle, ink))
            .Key("lhero:title");
      },
      [&] {
        marqueeText(c, &marq.of("lhero:artist"), sub, live, 0, inked(kSecond, muted))
            .Key("lhero:artist");
      },
      [&] { listStateLine(f, muted); },
  };
  if (source) lines.emplace_back([&] { listSourcePill(f); });
  listLead(f, lines);
  listMore(f, xstrsOf(f.s.lang).trackActions, [this, &f](tk::Menu& m) { trackMenu(f, m); });
  auto [iconName, label] = streamPlayIcon(f);
  listControls(f, [&] {
    volumeControl(f, "vol");
    stepButton(f, "lprev", -1, 36, f.pal.Text);
    roundPlay(f, "lplay", iconName, label, 46);
    stepButton(f, "lnext", 1, 36, f.pal.Text);
    starButton(f, "lstar", 36);
  });
  listLine(f, heroProgress(f.m.Playback, f.info.BufferPercent));
}

// Puts the station, the playback state and the sleep timer on one line. Only the station name may
// shrink, so a long name gives way and the state and the timer stay readable.
void Panel::listStateLine(frame& f, Color muted) {
  tk::Ctx& c = f.c;
  const status& st = f.st;
  bool live = nowLive(f);
  textStyle base{.size = 12, .lh = 16, .weight = 500, .color = muted, .natural = true};
  textStyle word = base;
  word.weight = 650;
  // A failure is marked by colour on the state word alone; the rest of the line stays muted.
  if (f.m.Playback.State == State::kFailed) word.color = f.pal.Danger;
  std::string name = f.m.Current ? f.nameOf(*f.m.Current) : "";
  c.Row().Gap(5).Align(tk::Align::Center).Children([&] {
    textStyle shrinking = base;
    // Natural width is turned off for the name only, as it is the part that has to fit the space
    // left over.
    shrinking.natural = false;
    marqueeText(c, &marq.of("lhero:station"), name, live, 0, shrinking)
        .Key("lhero:station")
        .Shrink(1)
        .MinWidth(0);
    flatText(c, "·", base).Shrink(0);
    if (st.Live) c.Box().Size(7, 7).Radius(3.5f).Shrink(0).Background(f.pal.Live);
    flatText(c, st.Badge, word).Shrink(0);
    if (!st.Sleep.empty()) {
      flatText(c, "·", base).Shrink(0);
      c.Icon(icon("moon", 1.8f), 12).TextColor(muted).Shrink(0);
      flatText(c, st.Sleep, base).Shrink(0);
    }
  });
}

void Panel::listSourcePill(frame& f) {
  // The column stretches its children; AlignSelf keeps the badge at its own width.
  appleBadgeLink(f, "storelink", 24)
      .AlignSelf(tk::Align::Start)
      .Margin(framework::Insets{1, 0, 0, 0});
}

// The collapsed stream strip has room for one line, so the track and the station are joined there.
void Panel::listStreamBar(frame& f, Color ink) {
  tk::Ctx& c = f.c;
  auto [first, second] = streamLines(f);
  std::string line = first;
  if (f.m.Current) {
    std::string name = f.nameOf(*f.m.Current);
    // When the first line is already the station name, it is not added a second time.
    if (line != name) line += " · " + name;
  }
  State s = f.m.Playback.State;
  bool scroll = s == State::kPlaying || s == State::kPaused;
  auto [iconName, label] = streamPlayIcon(f);
  listBar(f).Children([&] {
    stepButton(f, "lprev", -1, 30, f.pal.Text);
    roundPlay(f, "lplay", iconName, label, 36);
    stepButton(f, "lnext", 1, 30, f.pal.Text);
    marqueeText(c, &marq.of("lhero:bar"), line, scroll, 0, inked(kBar, ink))
        .Key("lhero:bar")
        .Grow(1)
        .Basis(0)
        .MinWidth(0)
        .Margin(0, 6);
    volumeControl(f, "vol");
    std::string actions = xstrsOf(f.s.lang).trackActions;
    tk::El more = iconButton(c, "more", actions, f.pal.Text, f.pal, "more");
    menuOn(c, more, [this, &f](tk::Menu& m) { trackMenu(f, m); });
  });
}

// The full strip for a file has three text lines, or four when there is a publication date. It
// differs from the stream version in its skip buttons, the speed control and an edge made by
// seekEdgeIn instead of the plain progress line.
void Panel::listFileFull(frame& f, const FileNow& file, Color ink, Color muted) {
  tk::Ctx& c = f.c;
  bool active = file.Active();
  std::string date = fileDate(f.s, wallNow(), file.Published);
  std::vector<std::function<void()>> lines;
  if (!date.empty()) {
    lines.emplace_back([&] {
      flatText(c, date, {.size = 11.5f, .lh = 15, .weight = 400, .color = muted}).MinWidth(0);
    });
  }
  lines.emplace_back([&] {
    marqueeText(c, &marq.of("lhero:title"), file.Title, active, 0, inked(kTitle, ink))
        .Key("lhero:title");
  });
  lines.emplace_back([&] {
    marqueeText(c, &marq.of("lhero:artist"), file.Show, active, 0, inked(kSecond, muted))
        .Key("lhero:artist");
  });
  lines.emplace_back([&] {
    std::string line;
    if (file.Kind == fileLAN) {
      line = lanTrackPill(f.s, f.m.Playback);
    } else {
      // Any kind other than a LAN track or a local file is labelled as a podcast.
      line = "🎙 " + (file.Kind == fileLocal ? Translate(f.s.lang, "Local file", "Локальный файл")
                                               : Translate(f.s.lang, "Podcast", "Подкаст"));
    }
    // The position can run past the stated duration, or the duration can be zero; the time left
    // then stays at zero instead of turning negative.
    base::Duration left = std::max(file.Duration - file.Position, base::Duration::zero());
    line += " · −" + clock(left);
    flatText(c, line, {.size = 12, .lh = 16, .weight = 500, .color = muted}).MinWidth(0);
  });
  listLead(f, lines);
  auto [moreLabel, menu] = fileMenu(f, file);
  listMore(f, moreLabel, menu);
  auto [iconName, label] = filePlayIcon(f, file);
  listControls(f, [&] {
    speedPill(f, file);
    skipButton(f, "lback", false, 44, 30);
    roundPlay(f, "lplay", iconName, label, 46);
    skipButton(f, "lfwd", true, 44, 30);
    fileStar(f, file);
  });
  seekEdgeIn(f, "lseek", 0, file);
}

// The collapsed form for a file: skip buttons take the place of the station steps, and only the
// title is shown.
void Panel::listFileBar(frame& f, const FileNow& file, Color ink) {
  tk::Ctx& c = f.c;
  bool active = file.Active();
  auto [iconName, label] = filePlayIcon(f, file);
  listBar(f).Children([&] {
    skipButton(f, "lback", false, 38, 26);
    roundPlay(f, "lplay", iconName, label, 36);
    skipButton(f, "lfwd", true, 38, 26);
    marqueeText(c, &marq.of("lhero:bar"), file.Title, active, 0, inked(kBar, ink))
        .Key("lhero:bar")
        .Grow(1)
        .Basis(0)
        .MinWidth(0)
        .Margin(0, 6);
    auto [moreLabel, menu] = fileMenu(f, file);
    tk::El more = iconButton(c, "more", moreLabel, f.pal.Text, f.pal, "more");
    menuOn(c, more, menu);
  });
}

void Panel::fileStar(frame& f, const FileNow& file) {
  // A local file is a track of the local library: its own star. A LAN
  // track's star is the LAN item's (none while no LAN screens draw it).
  if (file.Kind == fileLocal) return starButton(f, "lstar", 36);
  if (file.Kind == fileLAN) {
    screens->lanStarButton(*this, f, "lstar", 36);
    return;
  }
  // Asked for while drawing only to decide whether the button is enabled. The click handler asks
  // again, because the command target may be another one by then.
  auto* sub = ask<subscriber>(cmd);
  bool on = file.Subscribed;
  std::string label =
      on ? Translate(f.s.lang, "Unsubscribe from the podcast", "Отписаться от подкаста")
         : Translate(f.s.lang, "Subscribe to the podcast", "Подписаться на подкаст");
  // Copied, because the click handler must not refer to a file description that lives only for
  // this frame.
  std::string id = file.ID;
  tk::El b = ghostIcon(
      f, "lstar", on ? "starf" : "star", label,
      [this, id] {
        if (auto* s = ask<subscriber>(cmd)) s->ToggleSubscription(id);
      },
      36, 20, on ? f.pal.Accent : f.pal.Text);
  // Sets the state on the element as well, so it is not carried by the icon and its colour alone.
  b.Checked(on);
  if (!sub) b.Disabled();
}

}  // namespace sonavel::ui
