// The show page: the tinted hero with the play button and the featured
// episode, the subscribe controls, the page menu and the unsubscribe sheet,
// the filter row (sticky once scrolled past) and the episode list.
#include <fmt/format.h>

#include <algorithm>

#include "ui/fold.h"
#include "ui/icons.h"
#include "ui/podui.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// Strips spaces, tabs and line ends from both ends: "  a b \n" becomes "a b". Empty or all-blank
// input finds no first character and returns "", which callers use to treat blank text as absent.
std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, b - a + 1));
}

// Splits on runs of blanks, so " new  york " gives "new" and "york". Blank input gives an empty
// list, which visibleEpisodes reads as no search.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) j++;
    // j equals i when the skipped blanks ran to the end of the text; without the test a trailing
    // space would add an empty word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Counts characters in UTF-8 text by skipping continuation bytes, those of the form 10xxxxxx.
// "Ещё" takes 6 bytes and counts as 3, so a length limit means the same in Russian and English.
int codePoints(std::string_view s) {
  int n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) n++;
  }
  return n;
}

Color alphaTimes(Color c, float k) { return withAlpha(c, k); }

// Gives null when p.cmd is null or does not implement podCommands, so callers have to test the
// result before use.
podCommands* podCmd(Panel& p) { return dynamic_cast<podCommands*>(p.cmd); }

}  // namespace

// Applies the filter, then the search, then the order. Filter 1 keeps Listen 0 and 2, filter 2
// keeps downloaded episodes, and other values keep everything. The result points into eps, so it
// is valid only while that vector lives unchanged.
std::vector<const PodEpisode*> visibleEpisodes(const std::vector<PodEpisode>& eps, int filter,
                                               std::string_view query, bool oldest) {
  // The query and the titles go through the same fold, so that they are compared in one form.
  std::vector<std::string> ws = words(fold(query));
  std::vector<const PodEpisode*> out;
  for (const PodEpisode& e : eps) {
    if (filter == 1 && e.Listen != 0 && e.Listen != 2) continue;
    if (filter == 2 && e.DL.State != "downloaded") continue;
    if (!ws.empty()) {
      std::string t = fold(e.Title);
      // Every word must occur somewhere in the title, in any order and also inside longer words:
      // "art hist" finds a title folded to "history of art".
      bool all = std::all_of(ws.begin(), ws.end(),
                             [&](const std::string& w) { return t.find(w) != std::string::npos; });
      if (!all) continue;
    }
    out.push_back(&e);
  }
  // No dates are compared: the list is just turned round, so the order is right as long as eps
  // arrives newest first.
  if (oldest) std::reverse(out.begin(), out.end());
  return out;
}

// Picks the first episode with Listen 2, then the first with Listen 0, then the first in the list;
// null means the list is empty. The two passes matter: an episode with Listen 0 at the top must
// not win over one with Listen 2 further down. The pointer is into eps.
const PodEpisode* heroEpisode(const std::vector<PodEpisode>& eps) {
  for (const PodEpisode& e : eps) {
    if (e.Listen == 2) return &e;
  }
  for (const PodEpisode& e : eps) {
    if (e.Listen == 0) return &e;
  }
  return eps.empty() ? nullptr : &eps.front();
}

// Takes the notes up to the first blank line, or all of them if there is none. Notes that start
// with a blank line give "", and showHeader then leaves the summary out.
std::string featuredSummary(std::string_view notes) {
  size_t at = notes.find("\n\n");
  return std::string(at == std::string_view::npos ? notes : notes.substr(0, at));
}

// An empty code means still loading, and a code without a text of its own falls through to "Show
// is not available". The button appears for "offline" alone, and only if the caller allows a
// retry.
void podcastScreens::pageMessage(Panel& p, frame& f, const std::string& code, bool retry) {
  tk::Ctx& c = f.c;
  std::string text;
  if (code.empty()) {
    text = Translate(f.s.lang, "Loading…", "Загрузка…");
  } else if (code == "offline") {
    text = Translate(f.s.lang,
                     "No network. Downloaded episodes are available; the others open when the "
                     "network is back.",
                     "Нет сети. Доступны скачанные выпуски; остальные откроются, когда сеть "
                     "вернётся.");
  } else if (code == "blocked") {
    // The feed reader never reaches loopback, private or other special
    // addresses: the reason is the address, not the network.
    text = Translate(f.s.lang,
                     "This feed is on this computer or your local network, where podcasts are not "
                     "opened. Paste the feed's public address instead.",
                     "Эта лента находится на этом компьютере или в вашей локальной сети, а оттуда "
                     "подкасты не открываются. Вставьте общедоступный адрес ленты.");
  } else {
    text = Translate(f.s.lang, "Show is not available", "Подкаст недоступен");
  }
  c.Column("pgstate").Grow(1).Padding(40, 24).Gap(10).Align(tk::Align::Center).Children([&] {
    wrapText(c, text, {.size = 14, .lh = 19, .weight = 600, .color = f.pal.Muted, .align = 1})
        .Key("pgstatetext")
        .Width(f.w - 48);
    if (retry && code == "offline") {
      if (textButton(c, Translate(f.s.lang, "Try again", "Повторить"), true, f.pal, "pgretry")
              .Clicked()) {
        if (podCommands* pc = podCmd(p)) {
          // A page opened for a typed feed address asks for the address again.
          if (pg.key.empty() && !pg.feedURL.empty()) {
            pc->OpenFeedURL(pg.feedURL);
          } else {
            pc->OpenShow(pg.key);
          }
        }
      }
    }
  });
}

namespace {

// The subscribe button: the label box holds every label it can show so the
// width stays when the label changes.
void subscribeButton(podcastScreens& ps, Panel& p, frame& f, bool compact, float x,
                     const PodShow& show, const tone& t, float width) {
  tk::Ctx& c = f.c;
  podCommands* pc = podCmd(p);
  std::string sub = Translate(f.s.lang, "Subscribe", "Подписаться");
  std::string subd = Translate(f.s.lang, "Subscribed", "Подписан");
  std::string unsub = Translate(f.s.lang, "Unsubscribe…", "Отписаться…");
  // x is the button's height; half of it as the radius makes the ends round, and the side padding
  // grows with it. The strip passes 26 and the hero 36, both times f.k.
  tk::El b = c.Button("subbtn").Height(x).Radius(x / 2).Padding(0, 0.45f * x).Center().Shrink(0);
  // The label is the state, not the text on show: it stays "Subscribed" while hover or focus
  // changes the visible words to "Unsubscribe…".
  b.Label(show.Subscribed ? subd : sub);
  bool hot = b.Hovered() || b.FocusVisible();
  std::string shown = show.Subscribed ? (hot ? unsub : subd) : sub;
  if (compact) {
    b.Border(1.5f, alphaTimes(t.text, 0.4f));
  } else {
    // The width argument counts only here; in the compact form the button takes its width from the
    // label box.
    b.Width(width).Background(alphaTimes(t.text, 0.12f));
  }
  b.Children([&] {
    c.Row().Gap(5).Align(tk::Align::Center).Children([&] {
      c.Icon(icon(show.Subscribed ? "check" : "plus", 2), 13).TextColor(t.text);
      c.Box("subtext").Height(17).Shrink(0).Children([&] {
        // An invisible stack of the labels for this state. It sets the box's width to the longest
        // one, and the clip to 17 keeps the box one line high.
        c.Column().Height(17).Clip().Opacity(0).Children([&] {
          if (show.Subscribed) {
            flatText(c, subd,
                     {.size = 13, .lh = 17, .weight = 650, .color = t.text, .natural = true});
            flatText(c, unsub,
                     {.size = 13, .lh = 17, .weight = 650, .color = t.text, .natural = true});
          } else {
            flatText(c, sub,
                     {.size = 13, .lh = 17, .weight = 650, .color = t.text, .natural = true});
          }
        });
        // The visible text is laid over that stack and taken out of the flow, so changing it on
        // hover cannot resize the button or move its neighbours.
        c.Row().Absolute().Left(0).Right(0).Top(0).Justify(tk::Justify::Center).Children([&] {
          flatText(c, shown,
                   {.size = 13, .lh = 17, .weight = 650, .color = t.text, .natural = true})
              .Key("subshown");
        });
      });
    });
  });
  if (b.Clicked()) {
    if (show.Subscribed) {
      // Unsubscribing is not done here: the flag makes unsubscribeSheet ask first. Subscribing
      // takes effect at once and offers Undo instead.
      ps.pg.unsub = true;
    } else if (pc) {
      pc->SetSubscribed(show.Key, true);
      // The Undo action can run long after this frame, so it holds its own copy of the key and not
      // a reference to show. The pc pointer it also holds must outlive the toast.
      std::string key = show.Key;
      f.c.Toast({.key = "subundo",
                 .title = subd + ": " + show.Title,
                 .actionLabel = Translate(f.s.lang, "Undo", "Отменить"),
                 .action = [pc, key] { pc->SetSubscribed(key, false); },
                 .onClose = p.toastClosed("subundo"),
                 .closeLabel = std::string(f.s.t("close"))});
    }
  }
}

void showMenuButton(podcastScreens& ps, Panel& p, frame& f, const PodShow& show, Color col) {
  tk::Ctx& c = f.c;
  std::string label = Translate(f.s.lang, "Show menu", "Меню подкаста");
  tk::El b = c.Button("showmore").Size(28 * f.k, 28 * f.k).Radius(7).Center().Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered() || b.FocusVisible()) b.Background(withAlpha(col, 0.18f));
  b.Children([&] { c.Icon(icon("more", 1.8f), 16).TextColor(col); });
  podCommands* pc = podCmd(p);
  std::string lang = f.s.lang;
  // The menu callback gets copies of the show and the language, so it does not depend on this
  // frame's data still being there. The screens, the context and pc are held as plain pointers and
  // must outlive the menu.
  PodShow s = show;
  podcastScreens* psp = &ps;
  tk::Ctx* cp = &c;
  menuOn(c, b, [psp, pc, lang, s, cp](tk::Menu& m) {
    if (s.Subscribed) {
      // Opens the same sheet as the subscribe button, so both ways of unsubscribing ask for
      // confirmation.
      if (m.Item(Translate(lang, "Unsubscribe…", "Отписаться…"))) psp->pg.unsub = true;
    } else if (m.Item(Translate(lang, "Subscribe", "Подписаться"))) {
      if (pc) pc->SetSubscribed(s.Key, true);
    }
    // Without podCommands the item is not built at all, because pc is tested first.
    if (pc && m.Item(Translate(lang, "Mark all as played", "Отметить все прослушанными"))) {
      pc->MarkShowPlayed(s.Key);
    }
    if (!s.FeedURL.empty() &&
        m.Item(Translate(lang, "Copy RSS feed address", "Скопировать адрес RSS-ленты"))) {
      cp->Host().SetClipboard(s.FeedURL);
    }
  });
}

}  // namespace

bool heroButtonsStacked(frame& f) {
  // The width of one button when two share a row: 32 is the column's padding of 16 on both sides,
  // 10 the gap. At f.w 360 that is (360 - 42) / 2 = 159.
  float half = (f.w - 32 - 10) / 2;
  float play = 0, sub = 0;
  // Every label the button can take is measured, not just the current one, so the layout does not
  // jump between a row and a column when playback or the subscription changes.
  for (const std::string& l :
       {Translate(f.s.lang, "Listen", "Слушать"), Translate(f.s.lang, "Continue", "Продолжить"),
        Translate(f.s.lang, "Listen again", "Слушать снова"),
        Translate(f.s.lang, "Pause", "Пауза")}) {
    play = std::max(play, shapeText(l, 650, 14 * f.k, 0)->width);
  }
  for (const std::string& l : {Translate(f.s.lang, "Subscribe", "Подписаться"),
                               Translate(f.s.lang, "Subscribed", "Подписан"),
                               Translate(f.s.lang, "Unsubscribe…", "Отписаться…")}) {
    sub = std::max(sub, shapeText(l, 650, 13 * f.k, 0)->width);
  }
  // 24 leaves 12 on each side of the text. With half at 159, a label wider than 135 puts the
  // buttons one under the other.
  return half < 24 + play || half < 24 + sub;
}

// Without the player header the title row and the buttons give up the menu and the subscribe
// button, because the strip in showPage carries them. Each then exists once per frame, which
// matters as both places use the same element keys.
void podcastScreens::showHeader(Panel& p, frame& f, const PodPage& page) {
  tk::Ctx& c = f.c;
  const PodShow& show = page.Show;
  tone t = toneFor(p, show.Key, show.Category, {show.Art});
  bool h = playerShown(p, f);
  // Null when the page has no episodes; the play button and the featured card are then left out.
  const PodEpisode* hero = heroEpisode(page.Episodes);
  const PodView& v = view(p, f);
  c.Column("shero")
      .Padding(16)
      .Gap(4)
      .Align(tk::Align::Stretch)
      .Shrink(0)
      .Background(paint::Fill::Linear(180, {{0, t.bg1}, {1, t.bg2}}))
      .Children([&] {
        c.Row().Justify(tk::Justify::Center).Margin(Insets{0, 0, 10, 0}).Children([&] {
          c.Box("sheroart")
              .Size(128 * f.k, 128 * f.k)
              .Radius(14 * f.k)
              .Shadow({.x = 0, .y = 8, .blur = 24, .color = Color::Rgba(0, 0, 0, 89)})
              .Shrink(0)
              .Children([&] { podArtGenre(p, f, show.Art, "", 128 * f.k, 14 * f.k); });
        });
        c.Row().Align(tk::Align::Center).Gap(6).Children([&] {
          c.Text(show.Title)
              .Lines(0)
              .MinWidth(0)
              .Key("stitle")
              .FontSize(19 * f.k)
              .FontWeight(700)
              .TextColor(t.text)
              .Lines(2)
              .Ellipsis(true)
              .Grow(1)
              .MinWidth(0);
          if (h) showMenuButton(*this, p, f, show, t.text);
        });
        uint8_t align = h ? 0 : 1;
        // The author and the count are texts a screen reader reads too.
        flatText(c, show.Author,
                 {.size = 13,
                  .lh = 17,
                  .weight = 500,
                  .color = alphaTimes(t.text, 0.8f),
                  .align = align})
            .Role(readableRole(show.Author));
        std::string meta =
            episodesCount(f.s.lang, show.Episodes > 0 ? show.Episodes : int(page.Episodes.size()));
        if (!show.Category.empty()) meta = show.Category + " · " + meta;
        if (show.Explicit) meta += " · E";
        flatText(c, meta,
                 {.size = 12,
                  .lh = 16,
                  .weight = 400,
                  .color = alphaTimes(t.text, 0.7f),
                  .align = align})
            .Key("smeta")
            .Role(readableRole(meta));
        // Description.
        std::string desc = trim(show.Description);
        // The text was trimmed first, so a description of blanks leaves neither an empty line nor
        // a button.
        if (!desc.empty()) {
          tk::El d = c.Text(desc)
                         .Lines(0)
                         .MinWidth(0)
                         .Key("sdesc")
                         .FontSize(12.5f * f.k)
                         .LineHeight(framework::text::LineHeight::Times(1.45f))
                         .TextColor(alphaTimes(t.text, 0.85f))
                         .Margin(Insets{6, 0, 0, 0});
          if (!pg.descOpen) d.Lines(2).Ellipsis(true);
          // The 70 characters are a rough guess at what fits in two lines; nothing is measured.
          // The second test keeps the button on a description that is open, so that it can be
          // closed again.
          if (codePoints(desc) > 70 || pg.descOpen) {
            std::string label = pg.descOpen ? Translate(f.s.lang, "Collapse", "Свернуть")
                                            : Translate(f.s.lang, "More", "Ещё");
            c.Row().Children([&] {
              // The left margin of -6 cancels the side padding of 6, so the button's text lines up
              // with the description while its hover background reaches past it.
              tk::El b = c.Button("sdescbtn").Margin(Insets{0, 0, 0, -6}).Padding(2, 6).Radius(6);
              b.Label(label);
              if (b.Hovered() || b.FocusVisible()) b.Background(alphaTimes(t.text, 0.14f));
              b.Children([&] {
                flatText(c, label,
                         {.size = 12.5f, .lh = 16, .weight = 650, .color = t.text, .natural = true})
                    .Underline();
              });
              // The text and label above were built from the old value, so the change shows when
              // the page is next built.
              if (b.Clicked()) pg.descOpen = !pg.descOpen;
            });
          }
        }
        // Buttons.
        bool stacked = h && heroButtonsStacked(f);
        tk::El btns =
            c.Row().Margin(Insets{10, 0, 4, 0}).Gap(stacked ? 8 : 10).Align(tk::Align::Center);
        if (stacked) btns.AsColumn();
        if (!h) btns.Justify(tk::Justify::Center);
        // Stacked buttons take the full inner width, otherwise half of it less the gap of 10, as
        // in heroButtonsStacked. At f.w 360 that is 328 or 159.
        float each = stacked ? f.w - 32 : (f.w - 42) / 2;
        btns.Children([&] {
          if (hero) {
            auto [cur, act] = curEpisode(p, f);
            // The empty test keeps a page from claiming a match when nothing is loaded. An episode
            // that is current but paused has playing false, so it shows one of the play labels.
            bool current = !cur.empty() && cur == hero->Key, playing = current && act;
            std::string label = playing             ? Translate(f.s.lang, "Pause", "Пауза")
                                : hero->Listen == 2 ? Translate(f.s.lang, "Continue", "Продолжить")
                                : hero->Listen == 3
                                    ? Translate(f.s.lang, "Listen again", "Слушать снова")
                                    : Translate(f.s.lang, "Listen", "Слушать");
            // With no network only a downloaded episode can be played, so the button is switched
            // off for the others.
            bool off = v.Offline && hero->DL.State != "downloaded";
            bool withIcon = true;
            float pad = 28;
            if (h) {
              // A fixed width needs the padding worked out from the content; n is gap, icon and
              // text. With a = 159 and f.k = 1, a text of 70 gives n = 90 and keeps the padding of
              // 28. A text of 90 gives n = 110 and a padding of 24.5. A text of 120 gives n = 140,
              // so the icon goes and the padding is 19.5.
              float a = each, tw = shapeText(label, 650, 14 * f.k, 0)->width, n = 6 + 14 * f.k + tw;
              if (a >= 56 + n) {
                pad = 28;
              } else if (a >= 24 + n) {
                pad = (a - n) / 2;
              } else {
                withIcon = false;
                pad = a >= 24 + tw ? std::min(28.0f, (a - tw) / 2) : 12;
              }
            }
            tk::El b = c.Button("sbig").Height(36 * f.k).Radius(18 * f.k).Padding(0, pad).Center();
            if (h) b.Width(each);
            b.Background(t.btn).Label(label);
            if (b.Hovered()) b.Opacity(0.88f);
            if (off) b.Disabled();
            b.Children([&] {
              c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
                if (withIcon)
                  c.Icon(icon(playing ? "pause" : "play", 2), 14 * f.k).TextColor(t.btnText);
                flatText(
                    c, label,
                    {.size = 14, .lh = 18, .weight = 650, .color = t.btnText, .natural = true});
              });
            });
            if (b.Clicked() && !off) {
              // The current episode is paused or resumed in place; another one is started through
              // playEpisode.
              if (current) {
                p.toggle(f.m.Playback.Gen);
              } else {
                playEpisode(p, f, *hero);
              }
            }
          }
          if (h) subscribeButton(*this, p, f, false, 36 * f.k, show, t, each);
        });
        // Featured episode.
        if (hero) {
          std::string meta;
          // The line depends on the listening state: Listen 0 gives "New" and the date, Listen 2
          // the time left, and other states the date alone.
          if (hero->Listen == 0) {
            meta =
                Translate(f.s.lang, "New", "Новый") + " · " + relDate(f.s, wall_, hero->Published);
          } else if (hero->Listen == 2) {
            meta = PodLeftText(f.s, hero->Left());
          } else {
            meta = relDate(f.s, wall_, hero->Published);
          }
          c.Column("sfeat")
              .Margin(Insets{12, 0, 0, 0})
              .Padding(10, 12)
              .Gap(3)
              .Radius(12 * f.k)
              .Background(alphaTimes(t.text, 0.1f))
              .Children([&] {
                flatText(
                    c, meta,
                    {.size = 11.5f, .lh = 15, .weight = 600, .color = alphaTimes(t.text, 0.75f)})
                    .Role(readableRole(meta));
                c.Text(hero->Title)
                    .Lines(0)
                    .MinWidth(0)
                    .FontSize(14 * f.k)
                    .FontWeight(700)
                    .LineHeight(framework::text::LineHeight::Times(1.25f))
                    .TextColor(t.text)
                    .Lines(2)
                    .Ellipsis(true);
                if (std::string sum = featuredSummary(hero->Notes); !sum.empty()) {
                  c.Text(sum)
                      .Lines(0)
                      .MinWidth(0)
                      .Key("sfeatnotes")
                      .FontSize(12.5f * f.k)
                      .LineHeight(framework::text::LineHeight::Times(1.4f))
                      .TextColor(alphaTimes(t.text, 0.85f))
                      .Lines(3)
                      .Ellipsis(true);
                }
                c.Row().Justify(tk::Justify::End).Children([&] {
                  std::string label = Translate(f.s.lang, "Show episode", "Открыть выпуск");
                  tk::El b = c.Button("sfeatopen").Padding(3, 8).Radius(6);
                  b.Label(label);
                  if (b.Hovered() || b.FocusVisible()) b.Background(alphaTimes(t.text, 0.14f));
                  b.Children([&] {
                    flatText(
                        c, label,
                        {.size = 12.5f, .lh = 16, .weight = 650, .color = t.text, .natural = true})
                        .Underline();
                  });
                  if (b.Clicked()) pushEpisode(p, f, hero->Key);
                });
              });
        }
      });
}

// Draws the chips or, while pg.searching is set, the search field. showPage calls it either in the
// page or in the sticky box, never both in one frame, since the keys would then be there twice.
void podcastScreens::showFilters(Panel& p, frame& f, const PodPage& page) {
  (void)p;
  tk::Ctx& c = f.c;
  if (!pg.searching) {
    c.Row("sfilt")
        .Padding(8, 14)
        .Gap(5)
        .Align(tk::Align::Center)
        .Background(f.pal.PanelSolid)
        .Children([&] {
          struct chip {
            const char* key;
            std::string label;
          };
          // The position in this array is the value stored in pg.filter, so the order has to agree
          // with the filter numbers in visibleEpisodes: 0 all, 1 new and started, 2 downloaded.
          chip chips[3] = {{"sf:all", Translate(f.s.lang, "All", "Все")},
                           {"sf:new", Translate(f.s.lang, "New and started", "Новые и начатые")},
                           {"sf:dl", Translate(f.s.lang, "Downloaded", "Скачанные")}};
          // One choice among three: tabs to a screen reader, as the other
          // chip rows are, the chosen one selected.
          c.Row("sfilttabs")
              .Gap(5)
              .Align(tk::Align::Center)
              .Role(tk::Role::TabList)
              .Label(Translate(f.s.lang, "Episode filter", "Фильтр выпусков"))
              .Children([&] {
                for (int i = 0; i < 3; i++) {
                  if (pillChipSized(c, chips[i].key, chips[i].label, pg.filter == i, "", f.k, 28,
                                    12, f.pal)
                          .Role(tk::Role::Tab)
                          .Clicked()) {
                    pg.filter = i;
                  }
                }
              });
          c.Spacer();
          std::string find = Translate(f.s.lang, "Find an episode", "Найти выпуск") + " (Ctrl+F)";
          if (iconButton(c, "search", find, f.pal.Text, f.pal, "sfind").Clicked())
            pg.searching = true;
          std::string order =
              pg.oldest ? Translate(f.s.lang, "Order: oldest first", "Порядок: сначала старые")
                        : Translate(f.s.lang, "Order: newest first", "Порядок: сначала новые");
          if (iconButton(c, "sort", order, f.pal.Text, f.pal, "sorder").Clicked())
            pg.oldest = !pg.oldest;
        });
    return;
  }
  c.Row("sfsearch")
      .Padding(8, 12)
      .Gap(8)
      .Align(tk::Align::Center)
      .Background(f.pal.PanelSolid)
      .Children([&] {
        c.Row("sfq")
            .Grow(1)
            .Height(32 * f.k)
            .Padding(Insets{0, 4, 0, 9})
            .Gap(6)
            .Radius(8)
            .Align(tk::Align::Center)
            .Background(f.pal.Field)
            .Children([&] {
              c.Icon(icon("search", 1.8f), 14).TextColor(f.pal.Muted);
              std::string ph = fill(
                  Translate(f.s.lang, "Find an episode in «{show}»", "Найти выпуск в «{show}»"),
                  {"show", page.Show.Title});
              c.Box().Grow(1).Height(18.9f * f.k).Children([&] {
                tk::El in =
                    c.TextInput("sq", pg.query).FontSize(14 * f.k).TextColor(f.pal.Text).Label(ph);
                // pg.focus remembers that the field was given the focus for this search. Without
                // it each frame would pull the focus back, and the user could not move to another
                // control.
                if (!pg.focus) {
                  pg.focus = true;
                  in.Focus();
                }
                // The hint is a text laid over the empty field. It lets the pointer through, so a
                // click on it still reaches the input below.
                if (pg.query.empty()) {
                  flatText(c, ph, {.size = 14, .lh = 18.9f, .weight = 400, .color = f.pal.Muted})
                      .Absolute()
                      .Left(0)
                      .Right(0)
                      .Top(0)
                      .PassThrough();
                }
              });
            });
        if (textButton(c, Translate(f.s.lang, "Done", "Готово"), false, f.pal, "sqdone")
                .Clicked()) {
          // Leaving the search also drops the query, so no hidden text goes on narrowing the list.
          // The chosen filter stays. Clearing pg.focus lets the next search take the focus again.
          pg.searching = false;
          pg.query.clear();
          pg.focus = false;
        }
      });
}

void podcastScreens::windowedRows(Panel& p, frame& f, vlist& v, int context,
                                  const std::vector<const PodEpisode*>& eps, float estTop,
                                  const tk::ScrollState& scroll, std::string_view viewKey) {
  // Long lists: only the rows near the visible part are built; the others
  // keep their place with the height they had when last drawn.
  tk::Ctx& c = f.c;
  // The guessed height of a row that has no known bounds yet; it comes to 84 at f.k = 1.
  float est = 10 + 18 + 2 + 15 * f.k + 5 + 24 + 10;
  // Heights are looked up under this prefix plus the episode's key, such as "ep1:" and the key for
  // context 1. The rows have to be drawn under the same keys, or the guess stays in use for good.
  std::string prefix = fmt::format("ep{}:", context);
  // offs[i] is the top of row i within the list, and the extra last entry is the total height.
  // Rows of 84, 100 and 84 give 0, 84, 184, 268.
  std::vector<float> offs(eps.size() + 1, 0);
  for (size_t i = 0; i < eps.size(); i++) {
    float h = est;
    if (std::optional<Rect> r = c.LastBounds(prefix + eps[i]->Key); r && r->h > 0) h = r->h;
    offs[i + 1] = offs[i] + h;
  }
  float view = 620;
  if (std::optional<Rect> r = c.LastBounds(viewKey); r && r->h > 0) view = r->h;
  // The rows from first up to but not including end are built. estTop tells where the list begins
  // in the scrolled content.
  auto [first, end] = v.windowOffsets(offs, estTop, scroll.offset.y, view);
  v.anchor(c, scroll, viewKey);
  // This box and the one after the rows take the height of the rows left out, so the total height
  // and the scroll position hold. With the offsets above, first = 1 and end = 2 give boxes of 84
  // and 84 round the middle row.
  if (first > 0) c.Box().Height(offs[size_t(first)]).Shrink(0);
  for (int i = first; i < end; i++) episodeRow(p, f, context, *eps[size_t(i)]);
  if (size_t(end) < eps.size()) c.Box().Height(offs.back() - offs[size_t(end)]).Shrink(0);
}

void podcastScreens::unsubscribeSheet(Panel& p, frame& f, const PodPage& page) {
  if (!pg.unsub) return;
  tk::Ctx& c = f.c;
  podCommands* pc = podCmd(p);
  int n = 0;
  // Adds 1 for each downloaded episode on the page. The count picks the wording below and decides
  // whether deleting is offered.
  for (const PodEpisode& e : page.Episodes) n += e.DL.State == "downloaded";
  std::string key = page.Show.Key;
  bool done = false;
  c.Dialog(
      "unsubdlg", pg.unsub,
      [&] {
        c.Column("unsubsheet")
            .Background(f.pal.PanelSolid)
            .Border(Insets{1, 0, 0, 0}, f.pal.Hairline)
            .Clip()
            .Radius(14)
            .Shadow({.x = 0, .y = -6, .blur = 24, .color = Color::Rgba(0, 0, 0, 56)})
            .Label(Translate(f.s.lang, "Unsubscribe…", "Отписаться…"))
            .Children([&] {
              c.Column().Padding(Insets{16, 12, 14, 12}).Gap(8).Children([&] {
                flatText(c,
                         fill(Translate(f.s.lang, "Unsubscribe from «{show}»?",
                                        "Отписаться от «{show}»?"),
                              {"show", page.Show.Title}),
                         {.size = 14, .lh = 19, .weight = 650, .color = f.pal.Text});
                std::string body =
                    n == 0
                        ? Translate(f.s.lang,
                                    "New episodes stop showing. Your listening positions stay on "
                                    "this computer.",
                                    "Новые выпуски перестанут появляться. Позиции прослушивания "
                                    "останутся на этом компьютере.")
                        : fill(Translate(f.s.lang,
                                         "New episodes stop showing. Downloaded episodes ({n}) and "
                                         "listening positions stay on this computer.",
                                         "Новые выпуски перестанут появляться. Скачанные выпуски "
                                         "({n}) и позиции прослушивания останутся на этом "
                                         "компьютере."),
                               {"n", std::to_string(n)});
                c.Text(body)
                    .Lines(0)
                    .MinWidth(0)
                    .FontSize(12.5f * f.k)
                    .LineHeight(framework::text::LineHeight::Times(1.4f))
                    .TextColor(f.pal.Muted);
                if (textButton(c, Translate(f.s.lang, "Unsubscribe", "Отписаться"), true, f.pal,
                               "unsubgo")
                        .Clicked()) {
                  if (pc) pc->SetSubscribed(key, false);
                  done = true;
                }
                // n is tested first, so with nothing downloaded the button is not even built.
                if (n > 0 && textButton(c,
                                        Translate(f.s.lang, "Unsubscribe and delete downloads",
                                                  "Отписаться и удалить загрузки"),
                                        false, f.pal, "unsubdel")
                                 .Clicked()) {
                  if (pc) pc->UnsubscribeAndDelete(key);
                  done = true;
                }
                if (textButton(c, Translate(f.s.lang, "Cancel", "Отмена"), false, f.pal,
                               "unsubcancel")
                        .Clicked()) {
                  done = true;
                }
              });
            });
      },
      {.placement = tk::DialogPlacement::Bottom});
  // The buttons only note the choice; the flag is cleared after the dialog has been built. This
  // frame already contains the sheet, so another is asked for to take it away.
  if (done) {
    pg.unsub = false;
    c.RequestFrame();
  }
}

// Picks the data, draws the player header or the strip, and then either a message or the scrolled
// page. Positions such as pg.bodyY and pg.filterY come from the last drawn bounds, so the sticky
// row is placed from what was measured before.
void podcastScreens::showPage(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const PodView& v = view(p, f);
  // The page's data; while it slides out, what it showed when Back was
  // pressed (pgClose keeps it in `last`).
  const PodPage* data = nullptr;
  if (pg.leaving) {
    if (pg.last) data = &*pg.last;
  } else if (v.Page && showMatches(*v.Page)) {
    // A page that belongs to another show is ignored; data then stays null and the loading text
    // appears.
    data = &*v.Page;
  }
  bool h = playerShown(p, f);
  if (h) pagePlayerHeader(p, f);
  // The bar with Back, used when the player header is not shown. A null page means there is
  // nothing to subscribe to yet, so Back stands alone. Its background is the first colour of the
  // hero's gradient, so the two join without an edge.
  auto strip = [&](const PodShow& show, const PodPage* page) {
    tone t = toneFor(p, show.Key, show.Category, {show.Art});
    c.Row("pgstrip")
        .Width(f.w)
        .Height(48 * f.k)
        .Padding(0, 8)
        .Gap(6)
        .Align(tk::Align::Center)
        .Shrink(0)
        .Background(t.bg1)
        .Children([&] {
          pgBack(p, f, "pgback", false);
          c.Spacer();
          if (page) {
            subscribeButton(*this, p, f, true, 26 * f.k, show, t, 0);
            showMenuButton(*this, p, f, show, t.text);
          }
        });
  };
  if (!data || data->Loading || !data->Err.empty()) {
    // A show with nothing but its key is enough for toneFor to pick a colour before the page has
    // loaded.
    if (!h) strip(PodShow{.Key = pg.key}, nullptr);
    // No data and data still loading both pass "", which pageMessage shows as "Loading…";
    // otherwise the error code goes through.
    pageMessage(p, f, data && !data->Loading ? data->Err : "", true);
    return;
  }
  const PodPage& page = *data;
  // This comes after the early return, so the shortcut works on a loaded page only. Clearing
  // pg.focus makes the field take the focus again even when the search is already open.
  if (c.KeyPressed('f', tk::kModPrimary)) {
    pg.searching = true;
    pg.focus = false;
  }
  if (!h) strip(page.Show, &page);
  // A filterY of 0 means the row has not been measured yet. With 472 measured, the row sticks from
  // just past 472 of scrolling and returns to its place at 472.
  bool sticky = pg.filterY > 0 && pg.filterY < pg.scroll.offset.y;
  tk::El body = c.Scroll("pgscroll", pg.scroll).Grow(1).Basis(0);
  // The top of the scroll area in the window, needed to place the sticky row and to work out
  // filterY.
  if (std::optional<Rect> r = c.LastBounds("pgscroll"); r && r->h > 0) pg.bodyY = r->y;
  body.Children([&] {
    c.Column().Padding(Insets{0, 0, 14, 0}).Children([&] {
      showHeader(p, f, page);
      if (v.Offline) {
        // With no fetch time known, the present time is used. The instant is then given the offset
        // of wall_, so that the date and hour read as local time.
        zonedTime at = page.Show.Fetched.zero() ? wall_ : page.Show.Fetched;
        zonedTime local{at.At, wall_.Offset};
        std::string when = relDate(f.s, wall_, local) + ", " + hourMinute(local);
        // The time stands in mid-sentence, so its ASCII letters are made small. Bytes from 0x80 up
        // belong to multi-byte characters and stay as they are, since changing them one by one
        // would break the UTF-8.
        std::transform(when.begin(), when.end(), when.begin(), [](unsigned char ch) {
          return ch < 0x80 ? char(std::tolower(ch)) : char(ch);
        });
        noteLine(f, "pgoffline",
                 fill(Translate(f.s.lang, "No network. Saved feed data from {time}.",
                                "Нет сети. Показаны сохранённые данные ленты от {time}."),
                      {"time", when}),
                 true);
      }
      tk::El slot = c.Box("sfslot");
      if (sticky) slot.Hidden();
      slot.Children([&] {
        if (!sticky) showFilters(p, f, page);
      });
      if (!sticky) {
        if (std::optional<Rect> r = c.LastBounds("sfslot"); r && r->h > 0) {
          // Turns the place on screen into a place in the scrolled content, which does not change
          // with scrolling: 300 on screen, scrolled by 220, with the area starting at 48, gives
          // 472. While the row is sticky the slot is empty, so the last value is kept.
          pg.filterY = r->y + pg.scroll.offset.y - pg.bodyY;
        }
      }
      std::vector<const PodEpisode*> eps =
          visibleEpisodes(page.Episodes, pg.filter, pg.query, pg.oldest);
      if (!eps.empty()) {
        // 600 times f.k is a rough height for the header above the list, and 1 is the context that
        // goes into the row keys.
        windowedRows(p, f, showV_, 1, eps, 600 * f.k, pg.scroll, "pgscroll");
      } else {
        // Trimmed so that a query of blanks counts as none, as it does in visibleEpisodes; the
        // message then speaks of the filter, not of a search.
        std::string q = trim(pg.query);
        c.Column("sempty").Padding(24).Gap(8).Align(tk::Align::Center).Children([&] {
          if (!q.empty()) {
            flatText(
                c,
                fill(Translate(f.s.lang, "No episodes for «{q}»", "Нет выпусков по запросу «{q}»"),
                     {"q", q}),
                {.size = 15, .lh = 20, .weight = 650, .color = f.pal.Text, .align = 1})
                .Width(f.w - 48);
            c.Text(Translate(f.s.lang, "The search runs on the episode titles of this podcast.",
                             "Поиск идёт по названиям выпусков этого подкаста."))
                .Lines(0)
                .MinWidth(0)
                .FontSize(12.5f * f.k)
                .TextColor(f.pal.Muted)
                .TextAlign(framework::text::Align::Center);
            c.Row().Gap(8).Children([&] {
              // Offered only while a filter is on. It drops the filter and keeps the query, so the
              // same words are looked for in all episodes.
              if (pg.filter != 0 &&
                  textButton(c, Translate(f.s.lang, "Search in all", "Искать во всех"), false,
                             f.pal, "sqall")
                      .Clicked()) {
                pg.filter = 0;
              }
              if (textButton(c, Translate(f.s.lang, "Clear", "Очистить"), false, f.pal, "sqclear")
                      .Clicked()) {
                pg.query.clear();
              }
            });
          } else {
            std::string t =
                pg.filter == 2
                    ? Translate(f.s.lang, "No downloaded episodes.", "Скачанных выпусков нет.")
                    : Translate(f.s.lang, "All episodes are played.", "Все выпуски прослушаны.");
            flatText(c, t, {.size = 13, .lh = 18, .weight = 500, .color = f.pal.Muted, .align = 1})
                .Width(f.w - 48);
            if (textButton(c, Translate(f.s.lang, "Show all", "Показать все"), false, f.pal,
                           "sshowall")
                    .Clicked()) {
              pg.filter = 0;
            }
          }
        });
      }
    });
  });
  // Built after the scroll area and raised with Z, so the episodes pass beneath it. The solid
  // background keeps them from showing through.
  if (sticky) {
    float top = pg.bodyY;
    c.Box("sfsticky")
        .Absolute()
        .Left(0)
        .Top(top)
        .Width(f.w)
        .Z(2)
        .Background(f.pal.PanelSolid)
        .Children([&] { showFilters(p, f, page); });
  }
  // Comes after the controls that set pg.unsub, so a click on the subscribe button can open the
  // sheet in the same frame.
  unsubscribeSheet(p, f, page);
}

}  // namespace sonavel::ui
