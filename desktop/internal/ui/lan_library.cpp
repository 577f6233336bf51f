/*
 * Draws the Library tab from the current LAN snapshot and turns clicks and scrolling into requests
 * to the server side. Each frame lanFlags settles whether a library is present and whether offline
 * mode applies, libHeader draws the chips and the connection line, and libList picks a banner, a
 * message or the chosen list. Lists go through libRows, which draws the rows near the view and
 * asks for the next page near the end. Requests return nothing here; their results appear in a
 * later snapshot. The `lan` member carries the state between frames: the chosen chip, what was
 * already asked for, and the offline history.
 */
#include "ui/lan_library.h"

#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_strings.h"
#include "ui/podui.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using framework::Insets;
using playback::ContentKind;
using playback::State;

namespace {

// One static empty view shared by all callers, so a pointer to it stays valid for the life of the
// program.
const app::LANView& emptyView() {
  static const app::LANView v;
  return v;
}

const std::string kLoadingEn = "Loading…";

std::string loadingText(const strs& s) { return std::string(i18n{"Loading…", "Загрузка…"}.in(s)); }

bool oneState(const std::string& s, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

}  // namespace

// ---- pure rules ----

std::shared_ptr<const app::LANView> lanViewOf(const Panel& p) {
  // Both a missing hook and a hook that returns null fall through to the empty view, so callers
  // can dereference the result without a check.
  if (p.LAN) {
    if (std::shared_ptr<const app::LANView> v = p.LAN()) return v;
  }
  // The aliasing constructor makes a non-null pointer that owns nothing: no allocation, and
  // nothing is freed when it goes away. This works because the view it points to is static.
  return std::shared_ptr<const app::LANView>(std::shared_ptr<void>(), &emptyView());
}

// The empty string doubles as "no LAN library", and lanFlags relies on that to set `lan.on`.
std::string lanServerState(const app::Model& m) { return m.LAN ? m.LAN->Server : std::string(); }

bool lanStarred(const Panel& p, std::string_view kind, const std::string& id) {
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  // Looks through the starred items of the snapshot, in time linear in their number. Kinds other
  // than "track" and "channel" give false, so albums must use their own Starred flag.
  if (kind == "track") {
    return std::any_of(v->My.Tracks.begin(), v->My.Tracks.end(),
                       [&](const app::LANTrackRow& r) { return r.Track.ID == id; });
  }
  if (kind == "channel") {
    return std::any_of(v->My.Channels.begin(), v->My.Channels.end(),
                       [&](const app::LANChannelItem& c) { return c.ID == id; });
  }
  return false;
}

// Two signals can report the same stop: offline mode switching on while a station was active, and
// the stop counter going up. This merges them into one notice. It must run once per frame, since
// it compares with the previous call and counts its grace in calls.
bool lanUI::offlineToast(uint64_t seq, bool offlineNow, bool active) {
  // Uses the station state of the previous call, because the station may already have stopped in
  // the frame where offline mode first shows. The first call only records, so starting up offline
  // gives no notice.
  bool edge = offKnown && offlineNow && !offWas && stationWas;
  bool bumped = seqKnown && seqSeen < seq;
  offKnown = true;
  offWas = offlineNow;
  stationWas = active;
  seqKnown = true;
  seqSeen = seq;
  int g = edgeGrace;
  if (g > 0) edgeGrace = g - 1;
  // A counter rise within two calls after an edge belongs to the notice already shown. For
  // example, an edge in frame 10 sets the grace to 2; a rise in frame 11 or 12 is swallowed, while
  // one in frame 13 shows a new notice.
  if (bumped && g > 0) {
    edgeGrace = 0;
    return false;
  }
  // Reached when the counter rises outside the grace. If the edge falls in this same frame, the
  // one notice covers both.
  if (bumped) return true;
  if (edge) {
    edgeGrace = 2;
    return true;
  }
  return false;
}

// ---- the seam ----

lanScreens::lanScreens() = default;
lanScreens::~lanScreens() {
  // Holding the shared lock, waits for decode tasks that may still be calling the redraw hook.
  // That hook must not itself wait for the thread that destroys the screens, or neither would
  // finish.
  std::unique_lock lock(lan.shared->mu);
  lan.shared->returned.wait(lock, [&] { return lan.shared->running == 0; });
}

void lanScreens::lanFlags(Panel& p, frame& f) {
  {
    // Decode threads use the same shared state, so the redraw hook is replaced under the lock. The
    // tick tells the cover cache which covers were drawn in the current frame. The block ends the
    // lock before the rest of the work.
    std::lock_guard lock(lan.shared->mu);
    lan.shared->invalidate = p.Redraw;
    ++lan.shared->tick;
  }
  std::string state = lanServerState(f.m);
  lan.on = !state.empty();
  // Without a LAN library offline mode has no effect here, and a panel without the Offline hook
  // counts as online.
  lan.offline = lan.on && p.Offline && p.Offline();
  p.lan.on = lan.on;
  p.lan.offline = lan.offline;

  const playback::Snapshot& pb = f.m.Playback;
  // A paused or failed station does not count as active, so going offline then raises no notice by
  // the edge rule.
  bool active = pb.Kind == ContentKind::kStation && f.m.Current.has_value() &&
                (pb.State == State::kConnecting || pb.State == State::kPlaying ||
                 pb.State == State::kReconnecting || pb.State == State::kBuffering);
  uint64_t seq = f.m.LANSettings ? f.m.LANSettings->Client.OfflineStopSeq : 0;
  if (lan.offlineToast(seq, lan.offline, active)) {
    f.c.Toast({.key = "lanoffline",
               .title = std::string(i18n{"Offline mode is on. The station stopped.",
                                         "Автономный режим включён. Станция остановлена."}
                                        .in(f.s)),
               .closeLabel = std::string(f.s.t("close"))});
  }
  // Offline mode puts the scope back to Library on each call. When it ends the scope stays there
  // as long as the library exists, and falls back to all once the library is gone.
  if (lan.offline) {
    p.scope = scopeLibrary;
  } else if (p.scope == scopeLibrary && !lan.on) {
    p.scope = scopeAll;
  }
}

// ---- header ----

void lanScreens::libHeader(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  // The height is the 40 of the chip row plus the 20 of the info line. libList adds the same 60 to
  // the list top, so these numbers must change together.
  c.Column("libhead").Background(f.pal.PanelSolid).Height(60 * f.k).Shrink(0).Children([&] {
    c.Scroll("libchipscroll", lan.chipScroll, tk::Axis::X).Height(40 * f.k).Shrink(0).Children([&] {
      libChips(p, f);
    });
    libChipFades(p, f);
    libInfoLine(p, f, *v);
  });
}

void lanScreens::libChips(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  struct chipDef {
    const char* list;
    i18n label;
  };
  // The `list` names are also the keys of the asked and paging maps and the names sent to
  // LANOpenList, so they are not display text.
  static const chipDef kChips[] = {{"channels", {"Channels", "Каналы"}},
                                   {"artists", {"Artists", "Исполнители"}},
                                   {"albums", {"Albums", "Альбомы"}},
                                   {"folders", {"Folders", "Папки"}}};
  std::string chosen = lan.chip.empty() ? "channels" : lan.chip;
  c.Row("libchips")
      .Height(40 * f.k)
      .Padding(Insets{8, 12, 4, 12})
      .Gap(6)
      .Role(tk::Role::TabList)
      .Label(i18n{"Library lists", "Списки фонотеки"}.in(f.s))
      .Children([&] {
        for (const chipDef& d : kChips) {
          bool selected = chosen == d.list;
          tk::El chip = pillChipSized(c, std::string("libchip:") + d.list, d.label.in(f.s),
                                      selected, "", f.k, 28, 12, f.pal);
          chip.Role(tk::Role::Tab);
          // A click on the selected chip does nothing. Otherwise the list is requested at once if
          // it was not asked for before, and another frame is needed because this one has already
          // drawn the old selection.
          if (chip.Clicked() && !selected) {
            lan.chip = d.list;
            lanAsk(p, d.list);
            f.c.RequestFrame();
          }
        }
      });
}

void lanScreens::libChipFades(Panel&, frame& f) {
  tk::Ctx& c = f.c;
  float maxX = lan.chipScroll.max.x;
  // Half a unit of slack keeps rounding in the layout from showing a fade when the chips really
  // fit.
  if (maxX <= 0.5f) return;
  float x = lan.chipScroll.offset.x;
  bool rtl = c.Rtl();
  Color solid = f.pal.PanelSolid;
  Color clear = solid;
  // Fading to the same color with zero alpha, not to some other transparent color, keeps a foreign
  // tint out of the middle of the gradient.
  clear.a = 0;
  auto fade = [&](std::string_view key, bool atRight) {
    // The fades lie over the chips, so they let pointer input through; otherwise the outer chips
    // could not be clicked.
    tk::El b = c.Box(key).Absolute().Top(0).Width(24).Height(40 * f.k).PassThrough();
    if (atRight) {
      b.Right(0).Background(paint::Fill::Linear(90, {{0, clear}, {0.7f, solid}}));
    } else {
      b.Left(0).Background(paint::Fill::Linear(270, {{0, clear}, {0.7f, solid}}));
    }
  };
  // The offset counts from the start of the row, which is the right side in right-to-left layouts,
  // so the sides swap there. With a range of 80, offset 0 shows the end fade, 40 shows both and 80
  // shows the start fade.
  if (x < maxX - 0.5f) fade("libchipfade-end", !rtl);
  if (x > 0.5f) fade("libchipfade-start", rtl);
}

void lanScreens::libInfoLine(Panel&, frame& f, const app::LANView& v) {
  tk::Ctx& c = f.c;
  std::string state = lanServerState(f.m);
  c.Row("libinfo")
      .Height(20 * f.k)
      .Padding(0, 12)
      .Gap(6)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        std::string lockLabel(
            v.TLS ? i18n{"Encrypted connection (HTTPS)", "Шифрованное соединение (HTTPS)"}.in(f.s)
                  : i18n{"Not encrypted (plain HTTP)", "Без шифрования (обычный HTTP)"}.in(f.s));
        c.Icon(icon(v.TLS ? "lock" : "unlock", 1.8f), 12)
            .TextColor(v.TLS ? f.pal.Muted : f.pal.Danger)
            .Label(lockLabel)
            .Shrink(0);
        std::string text;
        // With access denied the track count is left out and the host stands alone. Otherwise the
        // line reads like "nas.local:8443 · " and the count, or just the count when no host is
        // known.
        if (state == "unauthorized") {
          text = v.Host;
        } else if (v.Host.empty()) {
          text = tracksCount(f.s, v.TrackCount);
        } else {
          text = v.Host + " · " + tracksCount(f.s, v.TrackCount);
        }
        flatText(c, text, {.size = 12, .lh = 16.2f, .weight = 400, .color = f.pal.Muted})
            .Grow(1)
            .MinWidth(0);
      });
}

// ---- body ----

namespace {

// Whether the view holds lists from an earlier visit to the server.
bool storedLists(const app::LANView& v) {
  // The "empty" test in libList is the opposite of this plus the condition that nothing is
  // loading; a new list in the view has to be added to both.
  return v.TrackCount > 0 || !v.Channels.empty() || !v.Artists.Items.empty() ||
         !v.Albums.Items.empty() || !v.Folders.Items.empty() || !v.FolderTracks.empty();
}

}  // namespace

void lanScreens::libList(Panel& p, frame& f) {
  // Accounts for the header drawn by libHeader, so that libRows works out its visible window from
  // the right top.
  f.listTop += 60 * f.k;
  std::shared_ptr<const app::LANView> vp = lanViewOf(p);
  const app::LANView& v = *vp;
  std::string state = lanServerState(f.m);
  // The banner comes before the returns below, so a refused or unreachable server still gets its
  // explanation.
  libBanner(p, f, v, state);
  if (state == "unauthorized") return;
  // The loading flags matter: without them the empty message would flash while the first lists are
  // still on their way.
  bool empty = v.TrackCount == 0 && v.Channels.empty() && v.Artists.Items.empty() &&
               v.Albums.Items.empty() && v.Folders.Items.empty() && v.FolderTracks.empty() &&
               !v.ChannelsLoading && !v.Artists.Loading && !v.Albums.Loading && !v.Folders.Loading;
  if (oneState(state, {"ok", "updating"}) && empty) {
    libEmptyState(f);
    return;
  }
  bool stale = oneState(state, {"unavailable", "certificate"});
  // A server never reached leaves nothing to show below the banner: no
  // list is loading from it.
  if (stale && !storedLists(v)) return;
  std::string list = lan.chip.empty() ? "channels" : lan.chip;
  // Runs on every frame that gets this far, which covers the default list that no chip click has
  // requested; lanAsk drops the repeats.
  lanAsk(p, list);
  if (list == "channels") {
    // Rows already present stay on screen during a reload; the loading line replaces the list only
    // when there is nothing to show.
    if (v.ChannelsLoading && v.Channels.empty()) {
      p.statusLine(f, loadingText(f.s));
    } else if (!v.Channels.empty()) {
      // Channels arrive as a whole, so no further page is requested and no loading line is added
      // below them.
      libRows(p, f, list, int(v.Channels.size()), false, false,
              [&](int i) { libChannelRow(p, f, i, stale, v.Channels[size_t(i)]); });
    } else {
      libNone(f, state, "No channels on this server", "На сервере нет каналов");
    }
    return;
  }
  const app::LANListState* ls = &v.Folders;
  if (list == "artists") ls = &v.Artists;
  if (list == "albums") ls = &v.Albums;
  bool folders = ls == &v.Folders;
  // Gives the reference something empty to bind to for artists and albums, without copying the
  // folder tracks. Both outlive the row callback, which libRows runs before it returns.
  const std::vector<app::LANTrackRow> noTracks;
  const std::vector<app::LANTrackRow>& tracks = folders ? v.FolderTracks : noTracks;
  int items = int(ls->Items.size());
  if (ls->Loading && items == 0 && tracks.empty()) {
    p.statusLine(f, loadingText(f.s));
  } else if (items > 0 || !tracks.empty() || ls->More) {
    std::string rowList = folders ? "folders" : list;
    // Folders and loose tracks form one list with the folders first. With 3 folders and 5 tracks
    // the count is 8, and row 4 is the second track.
    libRows(p, f, rowList, items + int(tracks.size()), ls->More, ls->Loading, [&](int i) {
      if (i < items) {
        libItemRow(p, f, rowList, i, stale, ls->Items[size_t(i)]);
      } else {
        libTrackRow(p, f, i, "folder", "", tracks[size_t(i - items)]);
      }
    });
  } else if (list == "artists") {
    libNone(f, state, "No artists", "Нет исполнителей");
  } else if (list == "albums") {
    libNone(f, state, "No albums", "Нет альбомов");
  } else {
    libNone(f, state, "No folders", "Нет папок");
  }
}

// Sends the open request for a list once, however often it is called. The list is marked before
// the command is looked up, so a panel without the browser capability does not try again on later
// frames.
void lanScreens::lanAsk(Panel& p, const std::string& list) {
  if (lan.asked[list]) return;
  lan.asked[list] = true;
  if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANOpenList(list);
}

void lanScreens::libRows(Panel& p, frame& f, const std::string& list, int count, bool more,
                         bool loading, const std::function<void(int)>& row) {
  tk::Ctx& c = f.c;
  // Every row must take exactly this height: the window and both spacers are computed from it, and
  // a taller row would make the list jump while scrolling.
  float pitch = f.rowH() * f.k;
  auto [first, end] = p.rowsV.window(count, pitch, f.listTop, p.scroll.offset.y, 620 + p.pullH);
  // The anchor measures where the list starts: placed after the rows, it
  // took the list's end for its top once the end was in sight, and the next
  // windows drew rows far above the view, which stayed empty from then on.
  p.rowsV.anchor(c, p.scroll);
  // Spacers stand in for the rows outside the window, so the scroll range is that of the full
  // list. For rows 40 to 59 of 200 at a pitch of 50 they are 2000 above and 7000 below.
  if (first > 0) c.Box().Height(float(first) * pitch).Shrink(0);
  for (int i = first; i < end; ++i) row(i);
  if (end < count) c.Box().Height(float(count - end) * pitch).Shrink(0);
  // The next page is requested when the window comes within three rows of the end, so with 100
  // rows from an end of 97 on.
  if (more && !loading && count > 0 && end >= count - 3) {
    auto it = lan.moreAt.find(list);
    int at = it == lan.moreAt.end() ? 0 : it->second;
    // One request per row count: this runs every frame, and the count stays the same until the
    // page arrives. A jump in libIndex erases the entry, since the restarted list may reach the
    // same count again.
    if (at != count) {
      lan.moreAt[list] = count;
      if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANLoadMore(list);
    }
  }
  if (loading) p.statusLine(f, loadingText(f.s));
}

namespace {

// Connecting, buffering and the other remaining states all look like an ordinary current row; just
// failure and pause have their own look.
rowState stateOfCurrent(State st) {
  if (st == State::kFailed) return rowStateFailed;
  if (st == State::kPaused) return rowStatePaused;
  return rowStateCurrent;
}

}  // namespace

void lanScreens::libChannelRow(Panel& p, frame& f, int index, bool stale,
                               const app::LANChannelItem& ch) {
  const playback::Snapshot& pb = f.m.Playback;
  bool current = pb.Kind == ContentKind::kLanChannel && pb.Channel.ID == ch.ID;
  std::string sub;
  // A channel missing from the server wins over what it was last playing, and its row is dimmed
  // even when the server itself is reachable.
  if (ch.Gone) {
    sub = i18n{"Not on the server", "Нет на сервере"}.in(f.s);
    stale = true;
  } else if (!current && !ch.Now.Title.empty()) {
    std::string t = ch.Now.Artist.empty() ? ch.Now.Title : ch.Now.Artist + " — " + ch.Now.Title;
    sub = fill(i18n{"Now: {t}", "Сейчас: {t}"}.in(f.s), {"t", t});
  }
  // Either source is enough, so the menu offers removal even if the list item itself does not
  // carry the star.
  bool starred = ch.Starred || lanStarred(p, "channel", ch.ID);
  rowOpts o;
  o.Key = "lanch:" + ch.ID;
  o.Label = sub.empty() ? ch.Name : ch.Name + ", " + sub;
  o.Tip = o.Name = ch.Name;
  o.Sub = sub;
  o.State = current ? stateOfCurrent(pb.State) : rowStateNone;
  o.Plain = o.Dimmed = stale;
  o.Lined = index >= 1 && !f.list;
  o.Line = f.pal.Sep;
  if (ask<app::LANBrowser>(p.cmd)) {
    // The menu callback gets copies, because it may run after the snapshot that holds `ch` has
    // been replaced.
    std::string id = ch.ID;
    bool gone = ch.Gone;
    o.Menu = [this, &p, id, gone, starred](tk::Menu& m) {
      libStarMenu(p, m, "channel", id, gone, starred);
    };
  }
  std::string key = ch.CoverKey;
  // Refers to the frame itself, so this callback must not be kept beyond the frame being drawn.
  o.Logo = [this, &p, &f, key](const rowStyle& st) { libCoverTile(p, f, key, "radio", st); };
  app::LANChannel play{ch.ID, ch.Name, ch.Mode};
  State st = pb.State;
  o.Click = [&p, play, current, st] {
    auto* cc = ask<lanChannelCmds>(p.cmd);
    if (!cc) return;
    // A second click stops the channel while it connects, plays or buffers. A current channel that
    // is paused or has failed is started again instead.
    if (current && (st == State::kConnecting || st == State::kPlaying || st == State::kBuffering)) {
      cc->StopLANChannel();
    } else {
      cc->PlayLANChannel(play);
    }
  };
  p.listRow(f, o);
}

void lanScreens::libItemRow(Panel& p, frame& f, const std::string& list, int index, bool stale,
                            const app::LANItem& it) {
  std::string kind = "album", glyphName = "disc";
  if (list == "artists") {
    kind = "artist";
    glyphName = "user";
  } else if (list == "folders") {
    kind = "folder";
    glyphName = "folder";
  }
  std::string sub = it.Sub;
  if (it.Gone) {
    sub = i18n{"Not on the server", "Нет на сервере"}.in(f.s);
    stale = true;
  }
  // The star menu is for albums; artist and folder rows get none.
  bool menu = list == "albums" && ask<app::LANBrowser>(p.cmd);
  rowOpts o;
  o.Key = "lanit:" + list + ":" + it.ID;
  o.Label = it.Title + ", " + sub;
  o.Tip = o.Name = it.Title;
  o.Sub = sub;
  o.Plain = o.Dimmed = stale;
  // A stale album with a menu is not marked unavailable, so a starred album gone from the server
  // can still be removed through that menu.
  o.Unavailable = stale && !menu;
  o.Lined = index >= 1 && !f.list;
  o.Line = f.pal.Sep;
  if (menu) {
    std::string id = it.ID;
    bool gone = it.Gone, starred = it.Starred;
    o.Menu = [this, &p, id, gone, starred](tk::Menu& m) {
      libStarMenu(p, m, "album", id, gone, starred);
    };
  }
  std::string key = it.CoverKey;
  o.Logo = [this, &p, &f, key, glyphName](const rowStyle& st) {
    libCoverTile(p, f, key, glyphName, st);
  };
  std::string id = it.ID;
  // The kind comes from the list, not from the item, and together with the ID it names the page to
  // open.
  o.Click = [this, &p, &f, kind, id] { pushLAN(p, f, kind, id); };
  p.listRow(f, o);
}

void lanScreens::libStarMenu(Panel& p, tk::Menu& menu, const std::string& kind,
                             const std::string& id, bool gone, bool starred) {
  auto* b = ask<app::LANBrowser>(p.cmd);
  if (!b) return;
  // There may be no current frame when the menu is built; the labels then fall back to English.
  const strs& s = p.cur ? p.cur->s : stringsFor("en");
  i18n label = gone      ? i18n{"Remove", "Убрать"}
               : starred ? i18n{"Remove from favorites", "Убрать из избранного"}
                         : i18n{"Add to favorites", "Добавить в избранное"};
  // All three labels lead to the same toggle, so "Remove" for an item gone from the server simply
  // takes its star away.
  if (menu.Item(label.in(s), {.key = "lanstarmenu:" + kind + ":" + id})) {
    b->LANToggleStar(kind, id);
  }
}

// ---- banners and empty states ----

void lanScreens::libBanner(Panel& p, frame& f, const app::LANView& v, const std::string& state) {
  // Only an unreachable server offers Retry; the other banners leave the Settings button. States
  // not listed here, such as "ok", draw nothing.
  if (state == "certificate") {
    banner(p, f, "libban", "lock",
           i18n{"The server certificate changed", "Сертификат сервера изменился"}.in(f.s), false,
           i18n{"Sonavel did not connect. Check the certificate in Settings.",
                "Sonavel не подключился. Проверьте сертификат в настройках."}
               .in(f.s));
  } else if (state == "unavailable") {
    // Without lists from an earlier visit there is nothing "below" to
    // speak of: only the reason stays.
    i18n text =
        storedLists(v)
            ? i18n{"Sonavel cannot reach {host}. The lists below come from the last visit.",
                   "Sonavel не может подключиться к {host}. Списки ниже сохранены с "
                   "прошлого раза."}
            : i18n{"Sonavel cannot reach {host}.", "Sonavel не может подключиться к {host}."};
    std::string body = fill(text.in(f.s), {"host", v.Host});
    banner(p, f, "libban", "warn", i18n{"Server not available", "Сервер недоступен"}.in(f.s), true,
           body);
  } else if (state == "unauthorized") {
    banner(p, f, "libban", "lock", i18n{"Access denied", "Доступ закрыт"}.in(f.s), false,
           i18n{"The server needs an access token. Enter it in Settings.",
                "Сервер требует токен доступа. Введите его в настройках."}
               .in(f.s));
  } else if (state == "updating") {
    banner(p, f, "libban", "clock", i18n{"Library is updating", "Фонотека обновляется"}.in(f.s),
           false,
           i18n{"Search uses the old index until the rebuild ends.",
                "Пока идёт обновление, поиск работает по старому индексу."}
               .in(f.s));
  }
}

void lanScreens::banner(Panel& p, frame& f, std::string_view key, std::string_view iconName,
                        std::string_view title, bool retry, std::string_view body) {
  tk::Ctx& c = f.c;
  // Makes an owned string from which the button keys are built, such as "libban:retry" and
  // "libban:settings".
  std::string k(key);
  c.Column(k)
      .Padding(Insets{10, 12, 10, 12})
      .Gap(4)
      .Margin(Insets{8, 12, 4, 12})
      .Radius(10)
      .Background(composite(withAlpha(f.pal.Accent, 0.1f), f.pal.PanelSolid))
      .Role(tk::Role::Alert)
      .Label(title)
      .Shrink(0)
      .Children([&] {
        c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
          c.Icon(icon(iconName, 1.8f), 16).TextColor(f.pal.Text).Shrink(0);
          c.Text(title)
              .FontSize(13.5f * f.k)
              .FontWeight(650)
              .TextColor(f.pal.Text)
              .Grow(1)
              .MinWidth(0);
        });
        c.Text(body)
            .Lines(0)
            .MinWidth(0)
            .FontSize(12 * f.k)
            .LineHeight(framework::text::LineHeight::Times(1.35f))
            .TextColor(f.pal.Muted);
        c.Row().Gap(8).Padding(Insets{4, 0, 0, 0}).Children([&] {
          if (retry) {
            if (textButton(c, i18n{"Retry", "Повторить"}.in(f.s), true, f.pal, k + ":retry")
                    .Clicked()) {
              if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANRetry();
            }
          }
          if (textButton(c, i18n{"Settings", "Настройки"}.in(f.s), false, f.pal, k + ":settings")
                  .Clicked()) {
            if (auto* so = ask<settingsOpener>(p.cmd)) so->OpenSettings("");
          }
        });
      });
}

void lanScreens::libEmptyState(frame& f) {
  tk::Ctx& c = f.c;
  c.Column("libempty")
      .Padding(Insets{28, 24, 28, 24})
      .Gap(8)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        c.Icon(icon("server", 1.4f), 40).TextColor(f.pal.Muted);
        c.Text(i18n{"The library is empty", "Фонотека пуста"}.in(f.s))
            .FontSize(15 * f.k)
            .FontWeight(650)
            .TextColor(f.pal.Text);
        c.Text(i18n{"The server has no tracks yet. Admin: add music folders in Settings → Server, "
                    "then press “Rebuild index”.",
                    "На сервере пока нет треков. Администратору: добавьте папки с музыкой в "
                    "Настройки → Сервер и нажмите «Перестроить индекс»."}
                   .in(f.s))
            .Lines(0)
            .MinWidth(0)
            .TextAlign(framework::text::Align::Center)
            .TextColor(f.pal.Muted);
      });
}

void lanScreens::libNone(frame& f, const std::string& state, std::string_view en,
                         std::string_view ru) {
  // Says that a list is empty only when the server is answering. With the server unreachable, an
  // empty list may just not have been loaded, and the banner already gives the reason.
  if (!oneState(state, {"ok", "updating"})) return;
  f.c.Text(i18n{en, ru}.in(f.s))
      .Key("libnone")
      .FontSize(13 * f.k)
      .TextColor(f.pal.Muted)
      .Padding(24, 12)
      .TextAlign(framework::text::Align::Center)
      .Shrink(0);
}

}  // namespace sonavel::ui
