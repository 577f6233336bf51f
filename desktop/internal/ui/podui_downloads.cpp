// The downloads page: the summary with free space and the played clean-up,
// the downloads grouped by state, "Retry all" and the low-disk sheet.
#include "base/unicode/case.h"
#include "ui/icons.h"
#include "ui/podui.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// Below this much free space the summary warns.
constexpr int64_t kLowSpace = 209'715'200;

}  // namespace

// Draws the whole page from v.Downloads on each pass. The summary uses the view's ready totals,
// while the groups are sorted out here from Items.
void podcastScreens::downloadsPage(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const PodView& v = view(p, f);
  pageHead(p, f, "dlhead", Translate(f.s.lang, "Downloads", "Загрузки"));
  // The sheet is built before the scroll area and outside it, so it does not move with the list.
  lowDiskSheet(p, f, v.Downloads);
  const PodDownloadsView& d = v.Downloads;
  c.Scroll("dlscroll", pg.scroll).Grow(1).Basis(0).Children([&] {
    c.Column().Padding(Insets{0, 0, 14, 0}).Children([&] {
      // Summary.
      c.Column("dlsum").Padding(Insets{12, 12, 4, 12}).Gap(3).Children([&] {
        std::string title =
            d.Done > 0
                ? fill(Translate(f.s.lang, "{n} · {size}", "{n} · {size}"),
                       {"n", episodesCount(f.s.lang, d.Done), "size", fmtSize(f.s.lang, d.Bytes)})
                : Translate(f.s.lang, "No downloaded episodes", "Нет скачанных выпусков");
        flatText(c, title, {.size = 15, .lh = 20, .weight = 700, .color = f.pal.Text});
        // With a free space of 0 or less the line is left out, so no warning appears either.
        if (d.Free > 0) {
          std::string line =
              fill(Translate(f.s.lang, "Free on disk: {size}", "Свободно на диске: {size}"),
                   {"size", fmtSize(f.s.lang, d.Free)});
          // The comparison is strict: exactly 209,715,200 free bytes is not low, one byte less is.
          bool low = d.Free < kLowSpace;
          if (low) {
            line += Translate(f.s.lang, " — little space for new downloads",
                              " — мало места для новых загрузок");
          }
          flatText(
              c, line,
              {.size = 12, .lh = 16, .weight = 400, .color = low ? f.pal.Warning : f.pal.Muted})
              .Key("dlfree");
        }
        if (d.Played > 0) {
          c.Row("dlclean").Margin(Insets{6, 0, 0, 0}).Gap(8).Align(tk::Align::Center).Children([&] {
            flatText(c,
                     fill(Translate(f.s.lang, "Played: {n}, {size}", "Прослушанные: {n}, {size}"),
                          {"n", episodesCount(f.s.lang, d.Played), "size",
                           fmtSize(f.s.lang, d.PlayedBytes)}),
                     {.size = 12.5f, .lh = 16, .weight = 500, .color = f.pal.Text})
                .Grow(1)
                .MinWidth(0);
            if (textButton(c, Translate(f.s.lang, "Delete", "Удалить"), false, f.pal, "dlcleanbtn")
                    .Clicked()) {
              deletePlayedDownloads(p, f, d);
            }
          });
        }
      });
      // On an empty list the hint stands in for the groups, which then draw nothing. The summary
      // and the footer stay.
      if (d.Items.empty()) {
        c.Box().Padding(20, 24).Children([&] {
          c.Text(Translate(f.s.lang,
                           "Press the download button of an episode to listen without a network.",
                           "Нажмите кнопку загрузки у выпуска, чтобы слушать его без сети."))
              .Lines(0)
              .MinWidth(0)
              .Key("dlhint")
              .FontSize(12.5f * f.k)
              .TextColor(f.pal.Muted)
              .TextAlign(framework::text::Align::Center);
        });
      }
      // Each episode lands in exactly one group. Any state other than "failed" and "downloaded",
      // an empty one included, counts as busy, so a new state would show under "Downloading" until
      // it gets a branch here. Within a group the order of Items is kept.
      std::vector<PodEpisode> busy, done, failed;
      for (const PodEpisode& e : d.Items) {
        if (e.DL.State == "failed") {
          failed.push_back(e);
        } else if (e.DL.State == "downloaded") {
          done.push_back(e);
        } else {
          busy.push_back(e);
        }
      }
      dlGroup(p, f, Translate(f.s.lang, "Downloading", "Загружается"), busy);
      dlGroup(p, f, Translate(f.s.lang, "Downloaded", "Скачанные"), done);
      dlGroup(p, f, Translate(f.s.lang, "Failed", "Не удалось"), failed);
      if (!failed.empty()) {
        c.Row().Padding(4, 12).Children([&] {
          if (textButton(c, Translate(f.s.lang, "Retry all", "Повторить все"), false, f.pal,
                         "dlretryall")
                  .Clicked()) {
            // Retrying goes through ResumeDownload, once for each failed episode. If p.cmd does
            // not implement podCommands, the click does nothing.
            if (auto* pc = dynamic_cast<podCommands*>(p.cmd)) {
              for (const PodEpisode& e : failed) pc->ResumeDownload(e.Key);
            }
          }
        });
      }
      c.Box().Padding(Insets{12, 12, 0, 12}).Children([&] {
        c.Text(Translate(
                   f.s.lang,
                   "Episodes download from the publisher sites. There are no automatic downloads.",
                   "Выпуски загружаются с сайтов авторов подкастов. Автоматических загрузок нет."))
            .Lines(0)
            .MinWidth(0)
            .Key("dlfoot")
            .FontSize(11.5f * f.k)
            .LineHeight(framework::text::LineHeight::Times(1.4f))
            .TextColor(f.pal.Muted);
      });
    });
  });
}

void podcastScreens::dlGroup(Panel& p, frame& f, std::string_view title,
                             const std::vector<PodEpisode>& eps) {
  // Returning before the heading keeps an empty group from leaving a bare title.
  if (eps.empty()) return;
  p.section(f, base::unicode::ToUpper(title, f.s.lang));
  for (const PodEpisode& e : eps) episodeRow(p, f, 0, e);
}

// Deletes at once, without a question; the toast is the way back. Keys are collected along the way
// so that the undo covers exactly the episodes deleted by this click.
void podcastScreens::deletePlayedDownloads(Panel& p, frame& f, const PodDownloadsView& d) {
  auto* pc = dynamic_cast<podCommands*>(p.cmd);
  if (!pc) return;
  std::vector<std::string> keys;
  for (const PodEpisode& e : d.Items) {
    // Both conditions are needed: Listen 3 means played, and a played episode that is still
    // downloading or has failed is left alone.
    if (e.DL.State == "downloaded" && e.Listen == 3) {
      pc->DeleteDownload(e.Key);
      keys.push_back(e.Key);
    }
  }
  // Without a match there is nothing to undo, so no toast appears.
  if (keys.empty()) return;
  // The undo can be pressed after this call has returned, so the action holds its own copy of the
  // keys and must not refer to d or f. It also keeps the plain pointer pc, so the command object
  // has to outlive the toast.
  f.c.Toast({.key = "dldel",
             .title = Translate(f.s.lang, "Download deleted", "Загрузка удалена"),
             .actionLabel = Translate(f.s.lang, "Undo", "Отменить"),
             .action =
                 [pc, keys] {
                   for (const std::string& k : keys) pc->UndoDeleteDownload(k);
                 },
             .onClose = p.toastClosed("dldel"),
             .timeout = std::chrono::seconds(5),
             .closeLabel = std::string(f.s.t("close"))});
}

// Shows one sheet at a time, for the first episode that ran out of space and has not been answered
// yet. pg.spaceSeen holds the answered keys, and lowDiskKey_ names the episode that the sheet is
// open for.
void podcastScreens::lowDiskSheet(Panel&, frame& f, const PodDownloadsView& d) {
  if (!pg.spaceSeen) pg.spaceSeen.emplace();
  const PodEpisode* ep = nullptr;
  for (const PodEpisode& e : d.Items) {
    if (e.DL.Err == "no_space" && !pg.spaceSeen->contains(e.Key)) {
      ep = &e;
      break;
    }
  }
  if (!ep) return;
  tk::Ctx& c = f.c;
  // The sheet is opened only when the episode changes. Setting lowDiskOpen_ on every pass would
  // open it again while the user is closing it.
  if (lowDiskKey_ != ep->Key) {
    lowDiskKey_ = ep->Key;
    lowDiskOpen_ = true;
  }
  std::string key = ep->Key;
  // Set by the OK button inside the dialog body and read after the Dialog call.
  bool answered = false;
  std::string title =
      Translate(f.s.lang, "Not enough space for the download", "Не хватает места для загрузки");
  bool open = c.Dialog(
      "spacedlg", lowDiskOpen_,
      [&] {
        c.Column("spacesheet")
            .Background(f.pal.PanelSolid)
            .Border(Insets{1, 0, 0, 0}, f.pal.Hairline)
            .Clip()
            .Radius(14)
            .Shadow({.x = 0, .y = -6, .blur = 24, .color = Color::Rgba(0, 0, 0, 56)})
            .Label(title)
            .Children([&] {
              c.Column().Padding(Insets{16, 12, 14, 12}).Gap(8).Children([&] {
                c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
                  c.Icon(icon("warn", 1.8f), 18).TextColor(f.pal.Warning);
                  flatText(c, title, {.size = 14, .lh = 19, .weight = 650, .color = f.pal.Text})
                      .Grow(1)
                      .MinWidth(0);
                });
                c.Text(ep->Title + ". " +
                       Translate(f.s.lang, "Delete played downloads or free some disk space.",
                                 "Удалите прослушанные загрузки или освободите место на диске."))
                    .Lines(0)
                    .MinWidth(0)
                    .FontSize(12.5f * f.k)
                    .LineHeight(framework::text::LineHeight::Times(1.4f))
                    .TextColor(f.pal.Muted);
                if (textButton(c, Translate(f.s.lang, "OK", "Понятно"), true, f.pal, "spaceok")
                        .Clicked()) {
                  answered = true;
                }
              });
            });
      },
      {.placement = tk::DialogPlacement::Bottom});
  // OK and closing the sheet in another way count the same. With episodes A and B both out of
  // space, answering A puts it in spaceSeen, and the requested frame finds B and opens the sheet
  // for it. Clearing lowDiskKey_ lets the sheet open again for the same episode if spaceSeen later
  // starts empty.
  if (answered || !open) {
    pg.spaceSeen->insert(key);
    lowDiskKey_.clear();
    c.RequestFrame();
  }
}

}  // namespace sonavel::ui
