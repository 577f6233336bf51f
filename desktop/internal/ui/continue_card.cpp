// The Continue card: a tinted card with the blurred art behind it, a small
// art square, a kind line, a title and a play capsule; for stations, episodes
// and local files of the last-played list.
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/podui.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// The blurred art behind a card and its tint; nothing without an image.
// The picture is blurred once per image and size (the canvas caches blurred
// images), not every frame as a blurred layer would be; its edges are
// carried on into the blur, so the card shows it to its rim.
void cardBackdropBitmap(frame& f, const std::optional<Bitmap>& img, float radius, Color top,
                        Color bottom) {
  // Without an image the card's own gradient stays bare, with no tint over it.
  if (!img) return;
  tk::Ctx& c = f.c;
  Bitmap bm = *img;
  // The box overhangs the card by 24 on each side, so the picture has room past the rim; the
  // clipped, rounded box in continueCardView cuts off what sticks out.
  c.Box().Absolute().Left(-24).Top(-24).Right(-24).Bottom(-24).PassThrough().Paint(
      [bm](tk::Painter& p, const Rect& r) {
        // Takes the overhang off again to find the card, then grows the picture by a tenth of the
        // card on each side. For a 156 by 192 card the picture is 187.2 by 230.4 and starts 15.6
        // to the left and 19.2 above, still within the overhang.
        Rect card{r.x + 24, r.y + 24, r.w - 48, r.h - 48};
        Rect at{card.x - 0.1f * card.w, card.y - 0.1f * card.h, card.w * 1.2f, card.h * 1.2f};
        p.DrawBlurredImage(bm, at, paint::Fit::Cover, 8);
      });
  // The tint is laid after the picture, so its colours must be partly transparent or they would
  // hide the art.
  c.Box().Absolute().Left(0).Top(0).Right(0).Bottom(0).PassThrough().Radius(radius).Background(
      paint::Fill::Linear(160, {{0, top}, {1, bottom}}));
}

}  // namespace

// Draws a card from a filled spec alone, so stations and episodes share one layout. The layers go
// down in order (gradient, clipped backdrop, content, outline), and a later one covers an earlier
// one.
void podcastScreens::continueCardView(Panel&, frame& f, const continueSpec& cs) {
  tk::Ctx& c = f.c;
  float s = f.k, r = 16 * s;
  tk::El card = c.Button(cs.key).AsColumn().Size(156 * s, 192 * s).Radius(r).Shrink(0);
  card.Label(cs.label).Shadow(cardShadowOf(f.pal));
  // A hover colour equal to Color{} counts as none, and the card keeps its gradient under the
  // pointer. Otherwise both stops take the hover colour, which makes the fill flat.
  bool flat = card.Hovered() && cs.hover != Color{};
  Color a = flat ? cs.hover : cs.bg1, b = flat ? cs.hover : cs.bg2;
  card.Background(paint::Fill::Linear(160, {{0, a}, {1, b}}));
  card.Children([&] {
    c.Box().Absolute().Left(0).Top(0).Right(0).Bottom(0).Radius(r).Clip().PassThrough().Children(
        [&] { cardBackdropBitmap(f, cs.backdrop, r, cs.scrimTop, cs.scrimBottom); });
    c.Column()
        .Absolute()
        .Left(0)
        .Top(0)
        .Right(0)
        .Bottom(0)
        .Padding(12)
        .Gap(6)
        .PassThrough()
        .Children([&] {
          c.Box(cs.key + ":thumb").Size(56 * s, 56 * s).Shrink(0).Children([&] {
            // An empty thumb function leaves a blank square of the same size, so the texts below
            // keep their place.
            if (cs.thumb) cs.thumb(56 * s, 12 * s);
          });
          flatText(c, cs.kind, {.size = 11.5f, .lh = 14, .weight = 500, .color = cs.kindColor});
          c.Text(cs.title)
              .Lines(0)
              .MinWidth(0)
              .FontSize(14 * s)
              .FontWeight(650)
              .LineHeight(framework::text::LineHeight::Times(1.28f))
              .TextColor(cs.titleCol)
              .Lines(2)
              .Ellipsis(true)
              .Grow(1);
          const continueCapsule& cap = cs.capsule;
          c.Row(cap.key)
              .Height(28 * s)
              .Radius(14 * s)
              .Padding(Insets{0, 12, 0, 10})
              .Gap(5)
              .Align(tk::Align::Center)
              .Background(cap.bg)
              .Shrink(0)
              .AlignSelf(tk::Align::Start)
              .Children([&] {
                c.Icon(icon(cap.icon, 2), 12 * s).TextColor(cap.fg);
                flatText(c, cap.text,
                         {.size = 12.5f, .lh = 16, .weight = 600, .color = cap.fg, .natural = true})
                    .Key(cap.key + ":text");
                // Negative progress means no bar, while zero still draws the pale track without a
                // fill. The clamp keeps a position past the end from drawing beyond the track;
                // 0.25 fills 4.5 of its 18 units.
                if (cap.progress >= 0) {
                  float frac = std::clamp(cap.progress, 0.0f, 1.0f);
                  Color fg = cap.fg;
                  c.Box(cap.key + ":bar")
                      .Size(18 * s, 3 * s)
                      .Radius(1.5f * s)
                      .Shrink(0)
                      .Paint([fg, frac](tk::Painter& p, const Rect& rr) {
                        p.FillRoundRect(rr, framework::Corners::All(1.5f), withAlpha(fg, 0.3f));
                        if (frac > 0) {
                          p.FillRoundRect({rr.x, rr.y, rr.w * frac, rr.h},
                                          framework::Corners::All(1.5f), fg);
                        }
                      });
                }
              });
        });
    Color sep = f.pal.Sep, accent = f.pal.Accent;
    bool current = cs.current;
    c.Box().Absolute().Left(0).Top(0).Right(0).Bottom(0).PassThrough().Paint(
        [sep, accent, current, r](tk::Painter& p, const Rect& rr) {
          // Insetting by half the stroke width puts the stroke's outer edge on the card's rim, and
          // the radius shrinks by the same amount to keep the corners parallel. The accent ring is
          // 2 wide and drawn last, so it covers the separator line.
          Rect a1{rr.x + 0.5f, rr.y + 0.5f, rr.w - 1, rr.h - 1};
          p.StrokeRoundRect(a1, framework::Corners::All(r - 0.5f), 1, sep);
          if (current) {
            Rect a2{rr.x + 1, rr.y + 1, rr.w - 2, rr.h - 2};
            p.StrokeRoundRect(a2, framework::Corners::All(r - 1), 2, accent);
          }
        });
  });
  if (card.Clicked() && cs.click) cs.click();
}

continueSpec podcastScreens::episodeSpec(Panel& p, frame& f, const std::string& shelfKey,
                                         bool current, bool playing, std::function<void()> click,
                                         const PodEpisode& ep) {
  tone t = toneFor(p, ep.ShowKey, "", {ep.ShowArt});
  continueSpec s;
  std::string listen = Translate(f.s.lang, "Listen", "Слушать");
  continueCapsule cap{.key = "ccap:" + shelfKey + ":" + ep.Key, .icon = "play"};
  // Playing wins over the listening state, so a half-heard episode that plays shows Pause.
  // Otherwise Listen 2 shows the time left and other values the full length; a time that is not
  // positive gives the word instead.
  if (playing) {
    cap.icon = "pause";
    cap.text = Translate(f.s.lang, "Pause", "Пауза");
  } else if (ep.Listen == 2) {
    cap.text = ep.Left() > base::Duration::zero() ? PodDuration(f.s, ep.Left()) : listen;
  } else {
    cap.text = ep.Length > base::Duration::zero() ? PodDuration(f.s, ep.Length) : listen;
  }
  // The length test also guards the division. A position of 15 minutes in 60 gives 0.25.
  if (ep.Listen == 2 && !playing && ep.Length > base::Duration::zero()) {
    cap.progress = float(double(ep.Position.count()) / double(ep.Length.count()));
  }
  cap.bg = t.btn;
  cap.fg = t.btnText;
  s.key = "ccard:" + shelfKey + ":" + ep.Key;
  s.label = ep.Title;
  // The comma is added when both parts exist: "A" and "B" give "A, B", an empty title gives "B".
  if (!ep.Show.empty()) s.label += (s.label.empty() ? "" : ", ") + ep.Show;
  // The thumb function runs after this method has returned, so it owns a copy of the episode.
  // Panel and frame are held as bare pointers, so the spec must be used up within the frame it was
  // made for.
  PodEpisode copy = ep;
  Panel* pp = &p;
  frame* fp = &f;
  s.thumb = [this, pp, fp, copy](float size, float radius) {
    episodeArt(*pp, *fp, size, radius, copy);
  };
  if (!ep.ShowArt.empty() && p.PodArt)
    s.backdrop = decodeCached(p.podArtCache(), ep.ShowArt, p.PodArt);
  s.bg1 = t.bg1;
  s.bg2 = t.bg2;
  s.scrimTop = withAlpha(t.bg1, 0.55f);
  s.scrimBottom = withAlpha(t.bg2, 0.7f);
  s.kind = ep.Show;
  s.kindColor = withAlpha(t.text, 0.75f);
  s.title = ep.Title;
  s.titleCol = t.text;
  s.capsule = cap;
  s.current = current;
  s.click = std::move(click);
  return s;
}

void podcastScreens::continueCard(Panel& p, frame& f, const std::string& key,
                                  const PodEpisode& ep) {
  auto [cur, act] = curEpisode(p, f);
  // The empty test keeps an episode with an empty key from matching when there is no current one.
  bool current = !cur.empty() && cur == ep.Key, playing = current && act;
  PodEpisode copy = ep;
  Panel* pp = &p;
  frame* fp = &f;
  continueCardView(
      p, f,
      episodeSpec(
          p, f, key, current, playing, [this, pp, fp, copy] { playEpisode(*pp, *fp, copy); }, ep));
}

void podcastScreens::stationCard(Panel& p, frame& f, const std::string& shelfKey,
                                 const catalog::Station& st) {
  std::string name = f.nameOf(st);
  // A current station that is not playing keeps the accent outline but offers Listen, because On
  // air needs both the matching ID and the playing state.
  bool current = f.m.Current && f.m.Current->ID == st.ID;
  bool onAir = current && f.m.Playback.State == playback::State::kPlaying;
  continueSpec s;
  s.key = "ccard:" + shelfKey + ":" + st.ID;
  std::string radio = Translate(f.s.lang, "Radio", "Радио");
  s.label = name + ", " + radio;
  Panel* pp = &p;
  frame* fp = &f;
  catalog::Station copy = st;
  s.thumb = [pp, fp, copy](float size, float radius) { pp->stationArt(*fp, size, radius, copy); };
  // The logo goes first and a scene is looked up when there is none; with neither, the plain field
  // colour shows.
  if (std::optional<Bitmap> logo = p.logoBitmap(st)) {
    s.backdrop = logo;
  } else if (std::optional<Bitmap> sc = sceneThumb(sceneOf(st))) {
    s.backdrop = sc;
  }
  s.bg1 = s.bg2 = f.pal.Field;
  s.hover = f.pal.Hover;
  s.scrimTop = withAlpha(f.pal.Field, 0.6f);
  s.scrimBottom = withAlpha(f.pal.Field, 0.72f);
  s.kind = radio;
  s.kindColor = f.pal.Muted;
  s.title = name;
  s.titleCol = f.pal.Text;
  s.capsule = {.key = "ccap:" + shelfKey + ":" + st.ID,
               .icon = onAir ? "vol1" : "play",
               .text = onAir ? Translate(f.s.lang, "On air", "В эфире")
                             : Translate(f.s.lang, "Listen", "Слушать"),
               .bg = f.pal.Text,
               .fg = f.pal.PanelSolid,
               .progress = -1};
  s.current = current;
  Commands* cmd = p.cmd;
  std::string id = st.ID;
  // Holds the ID by value, so the click does not depend on the station reference.
  s.click = [cmd, id] {
    if (cmd) cmd->Select(id);
  };
  continueCardView(p, f, s);
}

}  // namespace sonavel::ui
