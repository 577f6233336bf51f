// The episode page: one episode full size, its three actions and its notes
// with seekable time stamps.
#include <fmt/format.h>

#include "ui/podui.h"

namespace sonavel::ui {

using std::chrono::seconds;
using Insets = framework::Insets;

// Joins only the parts that exist, so no stray separators appear: a new explicit episode without a
// date or length gives "New · E". Listen is 0 for new, 2 for started and 3 for played; other
// values add no word.
std::string podcastScreens::episodeMeta(const frame& f, const PodEpisode& ep) {
  std::vector<std::string> parts;
  if (ep.Listen == 0) parts.push_back(Translate(f.s.lang, "New", "Новый"));
  // Relative dates are counted from wall_, so episodePage has to set it before this runs.
  if (std::string d = relDate(f.s, wall_, ep.Published); !d.empty()) parts.push_back(d);
  if (ep.Length > base::Duration::zero()) parts.push_back(PodDuration(f.s, ep.Length));
  if (ep.Listen == 2) {
    parts.push_back(PodLeftText(f.s, ep.Left()));
  } else if (ep.Listen == 3) {
    parts.push_back(Translate(f.s.lang, "played", "прослушан"));
  }
  if (ep.Explicit) parts.push_back("E");
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : " · ") + s;
  return out;
}

void podcastScreens::episodeActions(Panel& p, frame& f, const PodEpisode& ep, bool unavailable) {
  tk::Ctx& c = f.c;
  podCommands* pc = dynamic_cast<podCommands*>(p.cmd);
  auto [cur, act] = curEpisode(p, f);
  // The empty check keeps an episode with an empty key from matching when nothing is current.
  // Playing also needs the current episode to be active.
  bool current = !cur.empty() && cur == ep.Key, playing = current && act;
  c.Row("epacts").Wrap().Padding(0, 12).Gap(8).Children([&] {
    // Play, pause, continue or again.
    std::string text, iconName = "play";
    if (playing) {
      text = Translate(f.s.lang, "Pause", "Пауза");
      iconName = "pause";
    } else if (ep.Listen == 2) {
      // The label goes back three seconds and stops at zero: a position of 65 s shows 62 s, and 2
      // s shows 0. PlayEpisode receives just the key, so changing the 3 here changes only the
      // text.
      base::Duration from = ep.Position > seconds(3) ? ep.Position - seconds(3) : base::Duration{};
      text = fill(Translate(f.s.lang, "Continue from {t}", "Продолжить с {t}"), {"t", clock(from)});
    } else if (ep.Listen == 3) {
      text = Translate(f.s.lang, "Listen again", "Слушать снова");
    } else {
      text = Translate(f.s.lang, "Listen", "Слушать");
    }
    tk::El play = p.epBtnSized(f, "epplay", text, true, iconName, 34, 14, 13, 13, 0);
    if (unavailable) play.Disabled();
    // The availability test is repeated on the click, so the action does not rest on the disabled
    // look alone.
    if (play.Clicked() && !unavailable) {
      if (playing) {
        // Pausing goes through the panel's toggle with the current playback generation; starting
        // any other episode goes through PlayEpisode.
        p.toggle(f.m.Playback.Gen);
      } else if (pc) {
        pc->PlayEpisode(ep.Key);
      }
    }
    // Download.
    dlChoice d = dlAction(f.s, pc, ep);
    tk::El dl = p.epBtnSized(f, "epdl", d.label, false, d.icon, 34, 14, 13, 13, 0);
    // Unavailable blocks only a fresh download. An episode with a state, such as "failed", keeps
    // its button.
    bool dlOff = unavailable && ep.DL.State.empty();
    if (dlOff) dl.Disabled();
    if (dl.Clicked() && !dlOff) d.run();
    // Mark played.
    bool played = ep.Listen == 3;
    tk::El mark = p.epBtnSized(f, "epmark",
                               played ? Translate(f.s.lang, "Unmark", "Снять отметку")
                                      : Translate(f.s.lang, "Played", "Прослушан"),
                               false, "check", 34, 14, 13, 13, 0);
    // Sends the opposite of the current mark, so one button both sets and removes it.
    if (mark.Clicked() && pc) pc->MarkEpisodePlayed(ep.Key, !played);
  });
}

void podcastScreens::episodePage(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  // Must come before episodeMeta, which reads wall_ for the date.
  wall_ = p.wallNow();
  const PodView& v = view(p, f);
  pageHead(p, f, "ephead", Translate(f.s.lang, "Episode", "Выпуск"));
  // The view may hold no episode or one from another page, so its key must match pg.key before
  // anything of it is shown.
  if (!v.Episode || v.Episode->Key != pg.key) {
    pageMessage(p, f, "notfound", false);
    return;
  }
  // A copy, because a click below can run OpenShow while the rest of the page is still being drawn
  // from ep.
  const PodEpisode ep = *v.Episode;
  // Offline, only a finished download can be played; a partial one does not count.
  bool unavailable = v.Offline && ep.DL.State != "downloaded";
  c.Scroll("epscroll", pg.scroll).Grow(1).Basis(0).Children([&] {
    c.Column().Padding(Insets{0, 0, 14, 0}).Children([&] {
      c.Row("epshow").Padding(Insets{12, 12, 4, 12}).Gap(12).Align(tk::Align::Center).Children([&] {
        episodeArt(p, f, 56, 10, ep);
        tk::El name = c.Button("epshowname").Radius(6).Padding(2, 4).MinWidth(0).Shrink(1);
        name.Label(ep.Show);
        name.Children([&] {
          flatText(c, ep.Show,
                   {.size = 14, .lh = 19, .weight = 650, .color = f.pal.Accent, .natural = true});
        });
        if (name.Clicked()) {
          // The show replaces the episode page; the episode gets no close.
          std::string show = ep.ShowKey;
          if (pg.kind == pageCategory && !pg.leaving) cat.parents.push_back(pg);
          pageState next;
          next.kind = pageShow;
          next.key = show;
          next.at = f.now;
          // From here pg describes the show, while this pass goes on drawing the episode from its
          // copy. The requested frame then draws the new page.
          pg = std::move(next);
          if (auto* pc = dynamic_cast<podCommands*>(p.cmd)) pc->OpenShow(show);
          c.RequestFrame();
        }
      });
      c.Box().Padding(Insets{6, 12, 4, 12}).Children([&] {
        c.Text(ep.Title)
            .Lines(0)
            .MinWidth(0)
            .FontSize(17 * f.k)
            .FontWeight(700)
            .LineHeight(framework::text::LineHeight::Times(1.25f))
            .TextColor(f.pal.Text);
      });
      flatText(c, episodeMeta(f, ep), {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted})
          .Margin(Insets{0, 12, 8, 12});
      // The length check also prevents a division by zero below.
      if (ep.Listen == 2 && ep.Length > base::Duration::zero()) {
        // 900 s of 3600 s gives 0.25. The clamp keeps a position past the end from painting beyond
        // the track.
        float frac =
            std::clamp(float(double(ep.Position.count()) / double(ep.Length.count())), 0.0f, 1.0f);
        Color track = f.pal.Press, fillC = f.pal.Accent;
        c.Box("epprog")
            .Height(4)
            .Radius(2)
            .Margin(Insets{0, 12, 12, 12})
            .Paint([=](tk::Painter& pt, const Rect& r) {
              pt.FillRoundRect(r, framework::Corners::All(2), track);
              if (frac > 0)
                pt.FillRoundRect({r.x, r.y, r.w * frac, r.h}, framework::Corners::All(2), fillC);
            });
      }
      episodeActions(p, f, ep, unavailable);
      noteLine(f, "epnet",
               Translate(f.s.lang,
                         "No network, and the episode is not downloaded. It opens when the network "
                         "is back.",
                         "Нет сети, а выпуск не скачан. Он откроется, когда сеть вернётся."),
               unavailable);
      // Without notes the heading is left out too, while the closing line about links stays.
      if (!ep.Blocks.empty()) {
        p.sideTitleWait(f, Translate(f.s.lang, "About the episode", "О выпуске"), ep.Key,
                        ep.Blocks);
        p.notesBlocks(f, ep.Blocks, 60, ep.Key);
      }
      c.Box().Padding(Insets{12, 12, 0, 12}).Children([&] {
        c.Text(Translate(
                   f.s.lang,
                   "Notes show without scripts and embedded content. Links open in the browser.",
                   "Заметки показаны без скриптов и встроенного содержимого. Ссылки откроются "
                   "в браузере."))
            .Lines(0)
            .MinWidth(0)
            .FontSize(11.5f * f.k)
            .LineHeight(framework::text::LineHeight::Times(1.4f))
            .TextColor(f.pal.Muted);
      });
    });
  });
}

}  // namespace sonavel::ui
