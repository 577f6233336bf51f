// The library's own search and the starred items of the My tab.
#include "ui/flat_text.h"
#include "ui/lan_library.h"

namespace sonavel::ui {

using framework::Insets;

namespace {

// Draws the library search and the starred items from a view snapshot, and sends the typed query
// to the LAN browser after a pause. Each search frame trims the query and steps the sending first,
// then draws one outcome: a server hint, a loading line, a nothing-found hint or the result
// sections. The wait has no timer of its own; it compares frame times and asks for a frame at the
// deadline. The wanted query, the time it changed and the last one sent stay in `lan` between
// frames.
std::string trimmed(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Characters, not bytes: UTF-8 lead bytes.
int runes(std::string_view s) {
  int n = 0;
  for (char ch : s) {
    // Continuation bytes look like 10xxxxxx and are skipped. "Ж" is D0 96: D0 counts, 96 does not,
    // so the result is 1.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

constexpr auto kDebounce = std::chrono::milliseconds(400);

}  // namespace

void lanScreens::stepLibSearch(Panel& p, frame& f, const std::string& q, const std::string& state) {
  auto* b = ask<app::LANBrowser>(p.cmd);
  if (!b) return;
  std::string want = q;
  // An unusable server or a short query turns into an empty one, which cancels the search sent
  // before. Once the server is back, the typed text differs from the sent one again and goes out
  // without new typing.
  if (state == "unavailable" || state == "certificate" || state == "unauthorized" || runes(q) < 2) {
    want.clear();
  }
  // The clock restarts only when the wanted text changes; restarting it on each frame would keep
  // the wait from ending.
  if (want != lan.qWant) {
    lan.qWant = want;
    lan.qAt = f.now;
  }
  // Also covers text typed back in time: after "jazz" was sent, adding and deleting a letter
  // within 400 ms sends nothing.
  if (want == lan.qSent) return;
  // An empty query skips the wait, so clearing the field takes effect at once.
  if (!want.empty() && f.now - lan.qAt < kDebounce) {
    // With no further typing there may be no other frame, and the query would stay unsent.
    f.c.RequestFrameAt(lan.qAt + kDebounce);
    return;
  }
  lan.qSent = want;
  b->LANSearch(want);
}

void lanScreens::hintBlock(frame& f, std::string_view title, std::string_view text) {
  tk::Ctx& c = f.c;
  c.Column("lanhint")
      .Padding(Insets{28, 24, 28, 24})
      .Gap(6)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        c.Text(title)
            .Lines(0)
            .FontSize(14 * f.k)
            .FontWeight(650)
            .TextColor(f.pal.Text)
            .TextAlign(framework::text::Align::Center);
        if (!text.empty()) {
          c.Text(text).Lines(0).TextColor(f.pal.Muted).TextAlign(framework::text::Align::Center);
        }
      });
}

void lanScreens::libSearch(Panel& p, frame& f) {
  std::string q = trimmed(p.query);
  std::string state = lanServerState(f.m);
  // Must come before the early returns below, so that a failing server or a short query still
  // cancels the old search.
  stepLibSearch(p, f, q, state);
  const i18n unavailable{"The library server is not available.", "Сервер фонотеки недоступен."};
  if (state == "certificate") {
    hintBlock(f, i18n{"The server certificate changed", "Сертификат сервера изменился"}.in(f.s),
              unavailable.in(f.s));
    return;
  }
  if (state == "unavailable" || state == "unauthorized") {
    hintBlock(f, i18n{"Server not available", "Сервер недоступен"}.in(f.s), unavailable.in(f.s));
    return;
  }
  tk::Ctx& c = f.c;
  // Updating is not a failure: the note is added and the results are drawn below it.
  if (state == "updating") {
    flatText(c,
             i18n{"Library is updating. Results come from the previous index.",
                  "Фонотека обновляется. Результаты из прежнего индекса."}
                 .in(f.s),
             {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted})
        .Margin(Insets{10, 12, 0, 12});
  }
  // Below two characters nothing is sent and nothing is shown: a
  // "Loading…" there could never end.
  if (runes(q) < 2) return;
  // Holds the snapshot for the whole method, since `s` refers into it.
  std::shared_ptr<const app::LANView> vp = lanViewOf(p);
  const app::LANSearchView& s = vp->Search;
  // Results belong to the query they were asked with. If "jazz" is loaded and the field says "jazz
  // b", the loading line shows during the wait as well, not the old rows.
  if (s.Query != q || s.Loading) {
    p.statusLine(f, i18n{"Loading…", "Загрузка…"}.in(f.s));
    return;
  }
  if (s.Tracks.empty() && s.Albums.empty() && s.Artists.empty() && s.Channels.empty()) {
    hintBlock(f,
              fill(i18n{"Nothing found for «{q}»", "Ничего не найдено по «{q}»"}.in(f.s), {"q", q}),
              "");
    return;
  }
  // The heading carries the number of rows in this snapshot, as in "· 12".
  auto head = [&](i18n title, size_t n) {
    p.section(f, tabCaps(title.in(f.s), f.s.lang) + " · " + std::to_string(n));
  };
  if (!s.Tracks.empty()) {
    head({"Tracks", "Треки"}, s.Tracks.size());
    for (size_t i = 0; i < s.Tracks.size(); ++i) libTrackRow(p, f, int(i), "", "", s.Tracks[i]);
  }
  if (!s.Albums.empty()) {
    head({"Albums", "Альбомы"}, s.Albums.size());
    for (size_t i = 0; i < s.Albums.size(); ++i) {
      libItemRow(p, f, "albums", int(i), false, s.Albums[i]);
    }
  }
  if (!s.Artists.empty()) {
    head({"Artists", "Исполнители"}, s.Artists.size());
    for (size_t i = 0; i < s.Artists.size(); ++i) {
      libItemRow(p, f, "artists", int(i), false, s.Artists[i]);
    }
  }
  if (!s.Channels.empty()) {
    head({"Channels", "Каналы"}, s.Channels.size());
    for (size_t i = 0; i < s.Channels.size(); ++i) {
      libChannelRow(p, f, int(i), false, s.Channels[i]);
    }
  }
}

// Needs no server state: whatever is starred in the snapshot is listed, and empty groups get no
// heading. Channels come first here, while the search puts them last.
void lanScreens::libMy(Panel& p, frame& f) {
  std::shared_ptr<const app::LANView> vp = lanViewOf(p);
  const app::LANMyView& my = vp->My;
  if (my.Channels.empty() && my.Albums.empty() && my.Tracks.empty()) {
    hintBlock(f,
              i18n{"Star channels, albums, and tracks. They appear here.",
                   "Отметьте звездой каналы, альбомы и треки — они появятся здесь."}
                  .in(f.s),
              "");
    return;
  }
  if (!my.Channels.empty()) {
    p.section(f, tabCaps(i18n{"Channels", "Каналы"}.in(f.s), f.s.lang));
    for (size_t i = 0; i < my.Channels.size(); ++i) {
      libChannelRow(p, f, int(i), false, my.Channels[i]);
    }
  }
  if (!my.Albums.empty()) {
    p.section(f, tabCaps(i18n{"Albums", "Альбомы"}.in(f.s), f.s.lang));
    for (size_t i = 0; i < my.Albums.size(); ++i) {
      libItemRow(p, f, "albums", int(i), false, my.Albums[i]);
    }
  }
  if (!my.Tracks.empty()) {
    p.section(f, tabCaps(i18n{"Tracks", "Треки"}.in(f.s), f.s.lang));
    for (size_t i = 0; i < my.Tracks.size(); ++i) libTrackRow(p, f, int(i), "", "", my.Tracks[i]);
  }
}

}  // namespace sonavel::ui
