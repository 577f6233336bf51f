/*
 * Turns the text typed in the panel's search into a delayed podcast request and draws whatever
 * answer the view holds. `podSearchGroup` runs while a frame is built: `podSearchHits` first lets
 * `stepPodSearch` send what is due, then shows a feed row, a skeleton, an error or the hits.
 * Request and answer meet only through state: `podQ`, `podQAt`, `podQSent` and `podCatSent`
 * remember what was typed and sent, and the view's `Search` is compared with them to tell a fresh
 * answer from an older one. `podScopeChips` sets `p.scope`, which `podSearchGroup` reads to leave
 * podcasts out.
 */
#include "base/unicode/case.h"
#include "base/utf8.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/fold.h"
#include "ui/icons.h"
#include "ui/podtext.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;

namespace {

// Cuts whitespace at both ends and keeps it inside: two spaces, "a b" and a newline give "a b".
// Text of whitespace alone gives an empty string; once a first character is found, a last one
// exists too, so `e` needs no check.
std::string trimmedText(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Null when the panel's commands do not also implement `podCommands`, or when there are none.
// Callers must test the result before they use it.
podCommands* podCmds(Panel& p) { return dynamic_cast<podCommands*>(p.cmd); }

}  // namespace

// Decides between opening an address and searching for words. Spaces around a pasted address do
// not matter, but a space or tab inside it makes the text an ordinary search.
bool isFeedURL(std::string_view text) {
  std::string t = trimmedText(text);
  if (!t.starts_with("http://") && !t.starts_with("https://")) return false;
  return t.find(' ') == std::string::npos && t.find('\t') == std::string::npos;
}

// Gives the first hit, in the order received, whose folded title starts with the folded text. The
// pointer leads into `hits`, so that vector must outlive its use.
const PodShow* bestMatch(const std::vector<PodShow>& hits, std::string_view text) {
  // Counts characters, not bytes: two Cyrillic letters take four bytes and are still too short to
  // single out a show.
  if (base::utf8::RuneCount(text) <= 2) return nullptr;
  std::string q = fold(text);
  for (const PodShow& h : hits) {
    if (fold(h.Title).starts_with(q)) return &h;
  }
  return nullptr;
}

// Joins author and episode count, with the separator only when both are there. Without a positive
// count the author stands alone, and may be empty.
std::string podMeta(std::string_view lang, const PodShow& show) {
  if (show.Episodes <= 0) return show.Author;
  std::string out = show.Author;
  if (!out.empty()) out += " · ";
  return out + episodesCount(lang, show.Episodes);
}

int discoverScreens::podSearchCategory(Panel& p) {
  return static_cast<int>(atoiOr0(p.filters.podcat));
}

// Called on each frame that draws podcast results, and sends at most one request per pair of text
// and category. Text typed at time t goes out in the first frame at or after t plus
// `kSearchSettle`; each edit before that moves t.
void discoverScreens::stepPodSearch(Panel& p, frame& f) {
  std::string q = trimmedText(p.query);
  // The trimmed text is compared, so a trailing space does not start the wait again. A change of
  // category does not touch `podQAt` either: with settled text it is sent at once.
  if (q != podQ) {
    podQ = q;
    podQAt = f.now;
  }
  int c = podSearchCategory(p);
  podCommands* pc = podCmds(p);
  if (!pc || isFeedURL(q)) return;
  // One character is too little to search for, and a pair already sent is not sent again. The
  // retry button therefore calls the search itself, as this check would hold it back.
  if (base::utf8::RuneCount(q) <= 1 || (q == podQSent && c == podCatSent)) return;
  if (!p.Pod || !view(p, f).Search.Available) return;
  auto due = podQAt + kSearchSettle;
  if (f.now < due) {
    // Sending happens only inside a frame. Without this request, a user who stops typing might
    // bring no further frame, and the search would wait for the next input.
    f.c.RequestFrameAt(due);
    return;
  }
  // Marked before the call, so the next frames see the pair as sent even while the answer is
  // pending or after it failed.
  podQSent = q;
  podCatSent = c;
  // Searching within a category is an optional ability of the commands object. Without it, or with
  // no category chosen, the text is searched everywhere.
  auto* in = dynamic_cast<podCategorySearcher*>(p.cmd);
  if (c > 0 && in) {
    in->SearchPodcastsIn(q, c);
  } else {
    pc->SearchPodcasts(q);
  }
}

// Tells the caller whether anything was drawn for podcasts. In the Stations scope it leaves before
// `stepPodSearch`, so nothing is sent from here.
bool discoverScreens::podSearchGroup(Panel& p, frame& f) {
  if (!f.podcasts || f.scene != sceneResults || p.scope == scopeStations) return false;
  // Both calls run before the results are joined. Writing them straight into `||` would skip the
  // hits, and the sending of the search, whenever the trending part drew something.
  bool a = podCategoryTrending(p, f);
  bool b = podSearchHits(p, f);
  return a || b;
}

// The order of the branches matters: an address wins over any search state, then come waiting,
// failure, no hits and hits. True means that something was drawn.
bool discoverScreens::podSearchHits(Panel& p, frame& f) {
  stepPodSearch(p, f);
  std::string q = trimmedText(p.query);
  if (isFeedURL(q)) {
    feedRow(p, f, q);
    return true;
  }
  PodSearch s = p.Pod ? view(p, f).Search : PodSearch{};
  if (!s.Available) return false;
  if (base::utf8::RuneCount(q) < 2) return false;
  // An answer to the last text sent still counts while newer text settles. After "ton" was
  // answered and "tone" typed, the hits for "ton" stay on screen until "tone" is sent, instead of
  // blinking to a skeleton on each key.
  const bool current = (s.Query == q || s.Query == podQSent) && s.Cat == podSearchCategory(p);
  // Until the directory has answered this very text, what shows (an older
  // answer, nothing yet) is not told: the answer is on its way.
  f.shown.podWaiting = podCmds(p) && (s.Loading || s.Query != q || s.Cat != podSearchCategory(p));
  std::string head = base::unicode::ToUpper(Translate(f.s.lang, "Podcasts", "Подкасты"), f.s.lang);
  // The skeleton is only for an empty list. Hits from an earlier answer stay visible while the
  // next one loads.
  if ((s.Loading && s.Hits.empty()) || (!current && s.Hits.empty() && s.Err.empty())) {
    p.section(f, head);
    podSkeleton(f);
    return true;
  }
  // An error that comes with hits is not shown: the hits are drawn instead.
  if (!s.Err.empty() && s.Hits.empty()) {
    p.section(f, head);
    podSearchError(p, f, s.Err);
    return true;
  }
  if (s.Hits.empty()) {
    // Alone in the podcasts scope, the chips' count is all that shows.
    if (p.scope == scopePodcasts) f.shown.podcasts = podcastsCount(f.s.lang, 0);
    return false;
  }
  f.shown.podcasts = podcastsCount(f.s.lang, int(s.Hits.size()));
  // `s` is a local copy of the search state, so the pointer stays good through the call. The
  // matched show is drawn twice, as the card and again in its place in the list.
  if (const PodShow* best = bestMatch(s.Hits, q)) bestMatchCard(p, f, *best);
  p.section(f, head + " · " + std::to_string(s.Hits.size()));
  for (size_t i = 0; i < s.Hits.size(); i++) podHitRow(p, f, s.Hits[i], int(i), q);
  return true;
}

// Offers the typed address as a row; nothing is opened until the click. `address` comes in already
// trimmed, and it is passed on as it is shown.
void discoverScreens::feedRow(Panel& p, frame& f, const std::string& address) {
  tk::Ctx& c = f.c;
  std::string title = Translate(f.s.lang, "Open podcast feed", "Открыть ленту подкаста");
  f.shown.podcasts = title;
  tk::El b = c.Button("feedrow")
                 .AsRow()
                 .Margin(Insets{10, 12, 0, 12})
                 .Padding(10, 12)
                 .Gap(10)
                 .Radius(12)
                 .Align(tk::Align::Center)
                 .Shrink(0);
  b.Label(title);
  b.Background(b.Hovered() ? f.pal.Hover : f.pal.Field);
  b.Children([&] {
    c.Icon(icon("link", 1.8f), 18).TextColor(f.pal.Accent).Shrink(0);
    c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
      flatText(c, title, {.size = 13.5f, .lh = 18, .weight = 650, .color = f.pal.Text});
      flatText(c, address, {.size = 11.5f, .lh = 15, .weight = 400, .color = f.pal.Muted});
    });
  });
  if (b.Clicked() && podCmds(p)) {
    pushFeed(p, f, address);
    // Asks for one more frame after the push, so the new page does not have to wait for further
    // input to appear.
    f.c.RequestFrame();
  }
}

void discoverScreens::podSkeleton(frame& f) {
  tk::Ctx& c = f.c;
  c.Row("podskel0").Padding(8, 12).Shrink(0).Children([&] {
    flatText(c, Translate(f.s.lang, "Searching podcasts…", "Ищем подкасты…"),
             {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted});
  });
  // Starts at 1 because the text line above already has the key `podskel0`.
  for (int i = 1; i <= 3; i++) {
    c.Row("podskel" + std::to_string(i))
        .Padding(6, 12)
        .Gap(10)
        .Align(tk::Align::Center)
        .Shrink(0)
        .Children([&] {
          c.Box().Size(32, 32).Radius(8).Background(f.pal.Field).Shrink(0);
          c.Column().Grow(1).Gap(6).Children([&] {
            c.Box().Size(140, 11).Radius(5).Background(f.pal.Field);
            c.Box().Size(90, 9).Radius(4).Background(f.pal.Field);
          });
        });
  }
}

// Maps an error code to a message and to whether trying again makes sense. An unknown code gets
// the general message with the button, so a new code still gives the user a way on.
void discoverScreens::podSearchError(Panel& p, frame& f, const std::string& code) {
  const std::string& lang = f.s.lang;
  std::string msg;
  bool retry = true;
  if (code == "offline") {
    msg =
        Translate(lang, "Podcast search works only with a network. Stations are found without it.",
                  "Поиск подкастов работает только при подключении к сети. Станции находятся "
                  "и без неё.");
  } else if (code == "notfound") {
    msg = Translate(lang, "Show is not available", "Подкаст недоступен");
    retry = false;
  } else if (code == "rate") {
    msg = Translate(lang, "Too many searches. Try again in a minute",
                    "Слишком много поисков. Повторите через минуту");
    // The message asks for a minute's wait, so there is no button that would send another search
    // right away.
    retry = false;
  } else {
    msg =
        Translate(lang, "Podcast search is not available now", "Поиск подкастов сейчас недоступен");
  }
  f.shown.podcasts = msg;
  tk::Ctx& c = f.c;
  c.Column("poderr").Padding(10, 12).Gap(8).Shrink(0).Children([&] {
    c.Text(msg)
        .FontSize(12.5f * f.k)
        .LineHeight(framework::text::LineHeight::Times(1.4f))
        .TextColor(f.pal.Muted)
        .Lines(0)
        .MinWidth(0);
    if (retry &&
        textButton(c, Translate(lang, "Try again", "Повторить"), false, f.pal, "poderrretry")
            .Clicked()) {
      if (podCommands* pc = podCmds(p)) pc->SearchPodcasts(trimmedText(p.query));
    }
  });
}

// Fills a `rowOpts` with callbacks and hands it to the panel's `listRow`. Several callbacks hold
// `p` and `f` by reference, so they may run only while this frame is alive.
void discoverScreens::podHitRow(Panel& p, frame& f, const PodShow& show, int index,
                                const std::string& query) {
  const std::string& lang = f.s.lang;
  std::string subLabel =
      show.Subscribed ? Translate(lang, "Subscribed", "Подписан")
                      : Translate(lang, "Subscribe to the podcast", "Подписаться на подкаст");
  // Copied so that the toggle does not depend on `show`. It asks for the opposite of the state
  // drawn in this frame and changes nothing here; the row looks different once the view reports
  // the new state.
  std::string key = show.Key;
  bool subscribed = show.Subscribed;
  auto toggle = [&p, key, subscribed] {
    if (podCommands* pc = podCmds(p)) pc->SetSubscribed(key, !subscribed);
  };
  rowOpts o{.Key = "pod:" + show.Key,
            .Label = show.Title + ", " + show.Author,
            .HoverID = "pod:" + show.Key,
            .Lined = index > 0,
            .Line = f.pal.Sep,
            .Name = show.Title,
            .Sub = podMeta(lang, show)};
  std::string q = trimmedText(query);
  if (!q.empty()) {
    int at = matchAt(show.Title, q);
    // The range is counted in characters and its end is exclusive: a match at 6 for the four
    // letters of "week" gives {6, 10}. No match leaves the row without a highlight.
    if (at >= 0) o.Match = {at, at + static_cast<int>(base::utf8::RuneCount(q))};
  }
  o.Logo = [this, &p, &f, art = show.Art](const rowStyle&) {
    podArtGenre(p, f, art, "", 28, f.list ? 7 : 6);
  };
  o.Click = [this, &p, &f, key] { pushShow(p, f, key); };
  o.Menu = [subLabel, toggle](tk::Menu& m) {
    if (m.Item(subLabel)) toggle();
  };
  o.End = [&p, &f, show, subLabel, toggle](const rowStyle& st, bool active) {
    if (show.Explicit) qualityBadge(f, "E", st.sub);
    // A subscribed show keeps its bell in view as a sign of its state; for the others the button
    // appears only while the row is active.
    if (active || show.Subscribed) {
      p.rowButton(f, "podsub:" + show.Key, show.Subscribed ? "bellf" : "bell",
                  subLabel + ": " + show.Title, toggle, show.Subscribed ? f.pal.Accent : st.text);
    }
  };
  p.listRow(f, o);
}

void discoverScreens::bestMatchCard(Panel& p, frame& f, const PodShow& show) {
  tk::Ctx& c = f.c;
  // The card's background comes from this tone, so the texts on it take `t.text` rather than the
  // palette's colour, which is meant for the panel.
  tone t = toneFor(p, show.Key, show.Category, {show.Art});
  std::string sub = "Podcast";
  sub = Translate(f.s.lang, "Podcast · {author} · {n}", "Подкаст · {author} · {n}");
  std::string author = show.Author;
  std::string n = show.Episodes > 0 ? episodesCount(f.s.lang, show.Episodes) : std::string();
  // Each empty part leaves together with the separator before it.
  auto drop = [&sub](std::string_view part) {
    std::string piece = " · " + std::string(part);
    if (size_t at = sub.find(piece); at != std::string::npos) sub.erase(at, piece.size());
  };
  // Has to happen before `fill`, while the placeholders can still be found. Without an author,
  // "Podcast · {author} · {n}" becomes "Podcast · {n}"; without both, only "Podcast" is left.
  if (author.empty()) drop("{author}");
  if (n.empty()) drop("{n}");
  sub = fill(sub, {"author", author, "n", n});
  c.Row("podbest")
      .Margin(Insets{8, 12, 4, 12})
      .Padding(12)
      .Gap(12)
      .Radius(14)
      .Align(tk::Align::Center)
      .Background(paint::Fill::Linear(160, {{0, t.bg1}, {1, t.bg2}}))
      .Shrink(0)
      .Children([&] {
        tk::El b = c.Button("podbestopen")
                       .AsRow()
                       .Grow(1)
                       .Basis(0)
                       .MinWidth(0)
                       .Gap(12)
                       .Align(tk::Align::Center);
        b.Label(show.Title + ", " + show.Author);
        b.Children([&] {
          podArtGenre(p, f, show.Art, "", 64, 10);
          c.Column().Grow(1).Basis(0).MinWidth(0).Gap(2).Children([&] {
            flatText(c, show.Title, {.size = 15, .lh = 20, .weight = 700, .color = t.text});
            flatText(c, sub,
                     {.size = 11.5f, .lh = 15, .weight = 400, .color = withAlpha(t.text, 0.75f)});
          });
        });
        if (b.Clicked()) pushShow(p, f, show.Key);
      });
}

// Draws the All, Stations and Podcasts chips above the results. `stations` is only the number
// shown on the second chip.
void discoverScreens::podScopeChips(Panel& p, frame& f, int stations) {
  std::string q = trimmedText(p.query);
  PodSearch s = p.Pod ? view(p, f).Search : PodSearch{};
  bool shown = f.podcasts && f.scene == sceneResults && s.Available && !q.empty() && !isFeedURL(q);
  if (!shown) {
    // With the chips gone there would be no way to leave the Podcasts scope, so it falls back to
    // All. A chosen category keeps the scope as it is.
    if (p.scope == scopePodcasts && p.filters.podcat.empty()) p.scope = scopeAll;
    return;
  }
  const bool current = (s.Query == q || s.Query == podQSent) && s.Cat == podSearchCategory(p);
  std::string podText = Translate(f.s.lang, "Podcasts", "Подкасты");
  // The number appears only for a finished answer without an error, by the same test of `current`
  // as in `podSearchHits`; until then the chip shows the bare word.
  if (!s.Loading && s.Err.empty() && current) podText += " · " + std::to_string(s.Hits.size());
  struct chip {
    std::string key;
    searchScope scope;
    std::string text;
  };
  const chip chips[] = {
      {"scope:all", scopeAll, Translate(f.s.lang, "All", "Всё")},
      {"scope:st", scopeStations, f.s.x().scopeStations + " · " + std::to_string(stations)},
      {"scope:pod", scopePodcasts, podText}};
  tk::Ctx& c = f.c;
  const float k = f.k;
  c.Row("scopechips").Padding(Insets{8, 12, 0, 12}).Gap(6).Shrink(0).Children([&] {
    for (const chip& ch : chips) {
      bool selected = ch.scope == p.scope;
      tk::El b = c.Button(ch.key).Height(28 * k).Radius(14 * k).Padding(0, 11).Center().Shrink(0);
      b.Label(ch.text).Selected(selected);
      if (selected) {
        b.Background(f.pal.Text);
      } else {
        b.Border(1, f.pal.Sep);
        if (b.Hovered()) b.Background(f.pal.Hover);
      }
      b.Children([&] {
        flatText(c, ch.text,
                 {.size = 12.5f,
                  .lh = 16,
                  .weight = 600,
                  .color = selected ? f.pal.PanelSolid : f.pal.Text,
                  .natural = true});
      });
      // The chips up to this one were already styled with the old scope; code that reads `p.scope`
      // later in the frame sees the new one.
      if (b.Clicked()) p.scope = ch.scope;
    }
  });
}

// The panel argument is unnamed because the hint depends on the frame alone: its language, text
// size and palette.
void discoverScreens::podcastHint(Panel&, frame& f) {
  f.c.Text(Translate(f.s.lang,
                     "Enter a show name, a host name, or a topic. Episodes open from the podcast "
                     "page.",
                     "Введите название шоу, имя ведущего или тему. Выпуски открываются со "
                     "страницы подкаста."))
      .Key("podhint")
      .FontSize(12.5f * f.k)
      .LineHeight(framework::text::LineHeight::Times(1.4f))
      .TextColor(f.pal.Muted)
      .Margin(Insets{8, 12, 4, 12})
      .Lines(0)
      .MinWidth(0);
}

}  // namespace sonavel::ui
