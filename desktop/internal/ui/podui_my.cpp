// The My tab's Podcasts segment: the offline note, the Continue shelf, new
// episodes, the subscriptions shelf with its Find tile, and the row that
// opens the downloads page; the segment's empty state.
#include "ui/icons.h"
#include "ui/podui.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

// Stands in for all the sections of the segment. The button opens no page of its own: it moves the
// focus to the panel's search, where a show can be found and subscribed to.
void podcastsEmpty(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  c.Column("podempty").Padding(28, 24).Gap(8).Align(tk::Align::Center).Children([&] {
    c.Text(Translate(f.s.lang, "Subscriptions will show here", "Подписки появятся здесь"))
        .Lines(0)
        .MinWidth(0)
        .FontSize(15 * f.k)
        .FontWeight(650)
        .TextColor(f.pal.Text)
        .TextAlign(framework::text::Align::Center);
    c.Text(Translate(f.s.lang,
                     "Find a podcast and press Subscribe. New episodes will wait for you here.",
                     "Найдите подкаст и нажмите «Подписаться». Новые выпуски будут ждать вас "
                     "здесь."))
        .Lines(0)
        .MinWidth(0)
        .TextColor(f.pal.Muted)
        .TextAlign(framework::text::Align::Center);
    if (textButton(c, Translate(f.s.lang, "Find a podcast", "Найти подкаст"), true, f.pal,
                   "podfind")
            .Clicked()) {
      p.FocusSearch();
    }
    c.Box().Padding(Insets{14, 0, 0, 0}).Children([&] {
      c.Text(Translate(f.s.lang,
                       "Subscriptions, positions, and downloads stay only on this computer.",
                       "Подписки, позиции и загрузки хранятся только на этом компьютере."))
          .Lines(0)
          .MinWidth(0)
          .FontSize(11.5f * f.k)
          .TextColor(f.pal.Muted)
          .TextAlign(framework::text::Align::Center);
    });
  });
}

// Builds the segment from one `PodView`, top to bottom. The offline note comes before the empty
// check, so it can show above the empty state too.
void podcastScreens::podcastsSegment(Panel& p, frame& f) {
  const PodView& v = view(p, f);
  noteLine(f, "podoffline",
           Translate(f.s.lang,
                     "No network. Downloaded episodes are available; the others open when the "
                     "network is back.",
                     "Нет сети. Доступны скачанные выпуски; остальные откроются, когда сеть "
                     "вернётся."),
           v.Offline);
  // Only subscriptions and unfinished episodes count here. One episode in `Continue` with no
  // subscriptions still gives the full layout, with the Find tile alone on its shelf.
  if (v.Subs.empty() && v.Continue.empty()) {
    podcastsEmpty(p, f);
    return;
  }
  if (!v.Continue.empty()) {
    // `Count` and `Item` read the same local copy, so an index below `Count` is within `eps`. The
    // lambda holds it by reference and must not be called after this block ends.
    std::vector<PodEpisode> eps = v.Continue;
    p.shelfWith(f, {.Key = "pcont",
                    .Title = Translate(f.s.lang, "Continue", "Продолжить"),
                    .Label = Translate(f.s.lang, "Continue shelf", "Полка «Продолжить»"),
                    .Count = int(eps.size()),
                    .Gap = 12,
                    .Step = 168,
                    .Item = [&](int i) { continueCard(p, f, "pcont", eps[size_t(i)]); }});
  }
  // `newEpisodes` leaves by itself when there is nothing new, header included. The other two have
  // no such check: the shelf keeps its Find tile and the downloads row is there even with nothing
  // saved.
  newEpisodes(p, f, v);
  subsShelf(p, f, v);
  downloadsRow(p, f, v);
}

// Lists up to three new episodes, or all that the view carries once `newAll` is set. `newAll` is a
// member, so the choice lasts from frame to frame.
void podcastScreens::newEpisodes(Panel& p, frame& f, const PodView& v) {
  if (v.New.empty()) return;
  tk::Ctx& c = f.c;
  c.Row("newhead")
      .Height(20 * f.k + 12)
      .Padding(Insets{12, 12, 0, 12})
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        flatText(c, Translate(f.s.lang, "New episodes", "Новые выпуски"),
                 {.size = 15, .lh = 20, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .MinWidth(0);
        // With three or fewer there is nothing to unfold, so no toggle. With `NewTotal` 4 it reads
        // "All 4" over three rows, and a click turns it into "Collapse" over the full list.
        if (v.NewTotal > 3) {
          std::string label = newAll ? Translate(f.s.lang, "Collapse", "Свернуть")
                                     : fill(Translate(f.s.lang, "All {n}", "Все {n}"),
                                            {"n", std::to_string(v.NewTotal)});
          tk::El b = c.Button("newall").Padding(2, 6).Radius(6).Shrink(0);
          b.Label(label);
          if (b.Hovered()) b.Background(f.pal.Hover);
          b.Children([&] {
            flatText(
                c, label,
                {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
          });
          if (b.Clicked()) newAll = !newAll;
        }
      });
  // Worked out after the header, so a click on the toggle already counts for the rows below. The
  // smaller of 3 and the real size keeps a list of two from being read past its end.
  size_t n = newAll ? v.New.size() : std::min<size_t>(3, v.New.size());
  // These point into `v.New` rather than copy the episodes, so they are good only while the view
  // stays alive and unchanged.
  std::vector<const PodEpisode*> rows;
  for (size_t i = 0; i < n; i++) rows.push_back(&v.New[i]);
  windowedRows(p, f, newV_, 0, rows, f.listTop + 400 * f.k, p.scroll, "list");
}

// Lays out one tile for each subscription and a last one that leads to search. Both kinds share
// the same width, gap and corner radius, so they line up in the strip.
void podcastScreens::subsShelf(Panel& p, frame& f, const PodView& v) {
  tk::Ctx& c = f.c;
  float k = f.k;
  // The name is held to the width of the cover, so a long one takes a second line or an ellipsis
  // instead of widening its tile.
  auto title = [&](std::string_view t) {
    c.Text(t)
        .Lines(0)
        .MinWidth(0)
        .FontSize(11.5f * k)
        .FontWeight(500)
        .LineHeight(framework::text::LineHeight::Times(1.25f))
        .TextColor(f.pal.Text)
        .Lines(2)
        .Ellipsis(true)
        .Width(72 * k);
  };
  // Only the tiles near the strip's view ask for their covers: the others
  // keep what is decoded or the placeholder, which nobody sees. Asking for
  // hundreds of covers each frame, more than the cover cache keeps, would
  // evict each frame what the next one asks for and download them all again.
  const tk::ScrollState& strip = p.shelfState("psubs");
  auto sub = [&](const PodShow& s, bool near) {
    std::string label = s.Title;
    // The dot on the cover carries no text, so the spoken label has to tell the same news: "Tones
    // Weekly, has new episodes".
    if (s.NewCount > 0)
      label += ", " + Translate(f.s.lang, "has new episodes", "есть новые выпуски");
    tk::El b = c.Button("subt:" + s.Key)
                   .AsColumn()
                   .Width(72 * k)
                   .Gap(5)
                   .Align(tk::Align::Start)
                   .Radius(10 * k)
                   .Shrink(0);
    b.Label(label);
    if (b.Hovered()) b.Opacity(0.88f);
    b.Children([&] {
      c.Box().Size(72 * k, 72 * k).Shrink(0).Children([&] {
        podArtGenre(p, f, s.Art, "", 72 * k, 10 * k, near);
        if (s.NewCount > 0) {
          // Placed absolutely, so it takes no room in the cover's box. The negative offsets let it
          // stick out 3 past the top right corner, and its border in the panel's colour sets it
          // off from the art.
          c.Box()
              .Absolute()
              .Top(-3)
              .Right(-3)
              .Size(12 * k, 12 * k)
              .Radius(6 * k)
              .Background(f.pal.Accent)
              .Border(2, f.pal.PanelSolid)
              .PassThrough();
        }
      });
      title(s.Title);
    });
    if (b.Clicked()) pushShow(p, f, s.Key);
  };
  auto find = [&] {
    std::string label = Translate(f.s.lang, "Find a podcast", "Найти подкаст");
    // Shares the `subt:` prefix with the show tiles, whose keys end in the show's own key.
    tk::El b = c.Button("subt:find")
                   .AsColumn()
                   .Width(72 * k)
                   .Gap(5)
                   .Align(tk::Align::Start)
                   .Radius(10 * k)
                   .Shrink(0);
    b.Label(label);
    b.Children([&] {
      c.Box()
          .Size(72 * k, 72 * k)
          .Radius(10 * k)
          .Background(f.pal.Field)
          .Center()
          .Shrink(0)
          .Children([&] { c.Icon(icon("search", 1.8f), 24 * k).TextColor(f.pal.Muted); });
      title(label);
    });
    if (b.Clicked()) p.FocusSearch();
  };
  // The copy gives the shelf a fixed list while its tiles are built: both the count and the bounds
  // check in `Item` use it.
  std::vector<PodShow> subs = v.Subs;
  p.shelfWith(f, {.Key = "psubs",
                  .Title = Translate(f.s.lang, "Subscriptions", "Подписки"),
                  .Label = Translate(f.s.lang, "Subscriptions shelf", "Полка «Подписки»"),
                  .Count = int(subs.size()) + 1,
                  .Gap = 12,
                  .Step = 84,
                  .Item = [&](int i) {
                    // The cast comes after the shelf's index, which starts at 0; a negative one
                    // would turn into a huge number and fall to the Find tile.
                    if (size_t(i) < subs.size()) {
                      // `strip` is the scroll state stored under `psubs`, the same key as the
                      // shelf's. If the two keys parted, nearness would be judged by a strip that
                      // does not move.
                      sub(subs[size_t(i)], shelfNear(strip, i, 72 * k, 12, f.w));
                    } else {
                      find();
                    }
                  }});
}

// The button wraps icon, texts and arrow, so the whole row opens the downloads page.
void podcastScreens::downloadsRow(Panel& p, frame& f, const PodView& v) {
  tk::Ctx& c = f.c;
  std::string title = Translate(f.s.lang, "Downloads", "Загрузки");
  std::string summary = downloadsSummary(f.s, v.Downloads);
  tk::El b = c.Button("dlrow")
                 .AsRow()
                 .Margin(Insets{6, 12, 8, 12})
                 .Padding(10, 12)
                 .Gap(12)
                 .Radius(12 * f.k)
                 .Align(tk::Align::Center);
  b.Background(b.Hovered() ? f.pal.Hover : f.pal.Field);
  // Title and summary are joined here because the button's label speaks for both lines of text
  // inside it.
  b.Label(title + ", " + summary);
  // The arrow points onward in the reading direction, so it turns left in right-to-left languages.
  bool rtl = c.Rtl();
  b.Children([&] {
    c.Icon(icon("download", 1.8f), 20 * f.k).TextColor(f.pal.Text).Shrink(0);
    c.Column().Grow(1).Basis(0).MinWidth(0).Gap(1).Children([&] {
      flatText(c, title, {.size = 13.5f, .lh = 18, .weight = 650, .color = f.pal.Text});
      flatText(c, summary, {.size = 11.5f, .lh = 15, .weight = 400, .color = f.pal.Muted})
          .Key("dlsummary");
    });
    c.Icon(icon(rtl ? "left" : "right", 1.8f), 16 * f.k).TextColor(f.pal.Muted).Shrink(0);
  });
  if (b.Clicked()) pushDownloads(p, f);
}

}  // namespace sonavel::ui
