// The artist, album and folder pages of the LAN library, the LAN track rows
// with their menu, and the panel's LAN sheets (trust, missing decoder).
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_library.h"
#include "ui/lan_trust_view.h"
#include "ui/podtext.h"
#include "ui/status.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using framework::Insets;
using playback::ContentKind;
using playback::State;

// ---- the page stack ----

void lanScreens::pushLAN(Panel& p, frame& f, const std::string& kind, const std::string& id) {
  // The app side keeps the stack of LAN pages, while the UI keeps one pageState for the whole
  // stack. The push goes to the app first, then pg is either created for the first LAN page or
  // merely given the new key.
  if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANPush(kind, id);
  if (pg.kind != pageLAN || pg.leaving) {
    // An open category page is saved as a parent before pg is overwritten below, or the way back
    // to it would be lost. With no page, or one that is already leaving, old parents no longer
    // apply and are dropped. Other page kinds leave the parents as they are.
    if (pg.kind == pageCategory && !pg.leaving) {
      cat.parents.push_back(pg);
    } else if (pg.kind == pageNone || pg.leaving) {
      cat.parents.clear();
    }
    pg = pageState{};
    pg.kind = pageLAN;
    pg.key = id;
    pg.at = f.now;
  } else {
    // Moving from one LAN page to another keeps pg.at, so the time at which the LAN page opened
    // does not restart.
    pg.key = id;
  }
  // The scroll offset and the measured list position belong to the page just left. Kept, they
  // would open the new page part way down and with the wrong rows built.
  pg.scroll = {};
  pageV_ = {};
  f.c.RequestFrame();
}

// Steps back inside the LAN stack and returns true if it did. With a single page left it returns
// false and pops nothing, so that last page is taken off by lanPageClosed instead. With artist
// then album open, the first call returns to the artist and the second returns false.
bool lanScreens::lanPopInner(Panel& p, frame&) {
  if (pg.kind != pageLAN) return false;
  if (lanViewOf(p)->Pages.size() < 2) return false;
  if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANPop();
  pg.scroll = {};
  pageV_ = {};
  return true;
}

// Pops the last LAN page from the app's stack, the one lanPopInner refuses to pop.
void lanScreens::lanPageClosed(Panel& p) {
  if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANPop();
}

// Draws the top page of the stack: a player header or a plain back strip, then one scroller with
// the hero, the albums or folders, the tracks, and the error or loading line.
void lanScreens::lanPage(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  std::optional<app::LANPageView> page;
  if (!v->Pages.empty()) {
    // The page is copied, both for this frame and into lan.lastPage. The sections below refer to
    // this frame's copy, so a click that changes the stack does not pull the data from under them.
    page = v->Pages.back();
    lan.lastPage = page;
  } else if (pg.leaving) {
    // Once the stack has been emptied, a page that is still leaving has no entry in the view. The
    // last copy keeps its content on screen until it is gone.
    page = lan.lastPage;
  }
  if (playerShown(p, f)) {
    pagePlayerHeader(p, f);
  } else {
    c.Row("lanpgstrip")
        .Padding(Insets{8, 8, 4, 8})
        .Shrink(0)
        .Background(f.pal.PanelSolid)
        .Children([&] { pgBack(p, f, "pgback", false); });
  }
  const std::string loading(i18n{"Loading…", "Загрузка…"}.in(f.s));
  if (!page) {
    p.statusLine(f, loading);
    return;
  }
  c.Scroll("lanpgscroll", pg.scroll).Grow(1).Basis(0).Children([&] {
    c.Column().Padding(Insets{0, 0, 14, 0}).Children([&] {
      lanPageHero(p, f, *page);
      // Albums show for an artist and subfolders for a folder; other kinds go straight to the
      // tracks. An artist or folder may have tracks as well, which follow in the same scroller.
      if (page->Kind == "artist") {
        lanAlbumGrid(p, f, *page);
      } else if (page->Kind == "folder") {
        for (size_t i = 0; i < page->Folders.size(); ++i) {
          libItemRow(p, f, "folders", int(i), false, page->Folders[i]);
        }
      }
      lanPageTracks(p, f, *page);
      lanPageMore(p, f, *page);
      // An error hides the loading line, but the albums, folders and tracks already loaded stay
      // above it.
      if (page->Err) {
        c.Text(i18n{"The page did not load.", "Страница не загрузилась."}.in(f.s))
            .Key("lanpgerr")
            .TextColor(f.pal.Muted)
            .Padding(20, 12);
      } else if (page->Loading) {
        p.statusLine(f, loading);
      }
    });
  });
}

// Draws the cover, title and optional subtitle, then the two buttons that play the whole page in
// order or shuffled.
void lanScreens::lanPageHero(Panel& p, frame& f, const app::LANPageView& page) {
  tk::Ctx& c = f.c;
  c.Row("lanhero")
      .Padding(Insets{10, 12, 8, 12})
      .Gap(14)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        lanTile(p, f, page.CoverKey, page.Title, 96, 12);
        c.Column().Grow(1).Basis(0).MinWidth(0).Gap(2).Children([&] {
          flatText(c, page.Title, {.size = 17, .lh = 22, .weight = 700, .color = f.pal.Text});
          if (!page.Sub.empty()) {
            flatText(c, page.Sub, {.size = 12, .lh = 16.2f, .weight = 400, .color = f.pal.Muted});
          }
        });
      });
  auto* pc = ask<lanContextCmds>(p.cmd);
  // The buttons need the play command and are held back while the LAN model is loading. A missing
  // LAN model does not disable them by itself.
  bool disabled = !pc || (f.m.LAN && f.m.LAN->Loading);
  c.Row("lanactions").Padding(Insets{0, 12, 8, 12}).Gap(8).Shrink(0).Children([&] {
    auto button = [&](std::string_view key, std::string_view iconName, std::string_view label,
                      bool primary, bool shuffle) {
      tk::El b = c.Button(key)
                     .Height(34 * f.k)
                     .Padding(0, 16)
                     .Radius(17 * f.k)
                     .Align(tk::Align::Center)
                     .Justify(tk::Justify::Center)
                     .Label(label)
                     .Disabled(disabled)
                     .Shrink(0);
      Color ink = primary ? f.pal.AccentText : f.pal.Text;
      if (primary) {
        b.Background(f.pal.Accent);
      } else {
        b.Border(1, f.pal.Sep);
        if (b.Hovered()) b.Background(f.pal.Hover);
      }
      b.Children([&] {
        c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
          c.Icon(icon(iconName, 1.8f), 14).TextColor(ink);
          flatText(c, label, {.size = 13, .lh = 17, .weight = 650, .color = ink, .natural = true});
        });
      });
      // The empty track ID means that no starting track is named. The disabled test also protects
      // pc, because a null pc makes disabled true.
      if (b.Clicked() && !disabled) pc->PlayLANContext(page.Kind, page.ID, "", shuffle);
    };
    button("lanplayall", "play", i18n{"Play all", "Слушать всё"}.in(f.s), true, false);
    button("lanshuffle", "shuffle", i18n{"Shuffle", "Перемешать"}.in(f.s), false, true);
  });
}

// Returns the cover if lanBitmap has one, or else a gradient tile with the title's monogram. Both
// have the same size and radius, so the layout around them does not move when a cover arrives.
tk::El lanScreens::lanTile(Panel& p, frame& f, const std::string& coverKey,
                           const std::string& title, float size, float radius) {
  tk::Ctx& c = f.c;
  if (std::optional<Bitmap> bm = lanBitmap(p, coverKey)) {
    return c.Image(*bm).Size(size, size).Radius(radius).Clip().Fit(paint::Fit::Cover).Shrink(0);
  }
  // The tone key is built from the title and not from the cover key, so items with the same title
  // ask for the same tone.
  tone t = toneFor(p, "lan:" + title, "", {});
  tk::El tile = c.Box()
                    .Size(size, size)
                    .Radius(radius)
                    .Shrink(0)
                    .Center()
                    .Background(paint::Fill::Linear(135, {{0, t.bg1}, {1, t.bg2}}));
  // The letters scale with the tile: a 96 tile gets a font size of 34.56.
  tile.Children(
      [&] { c.Text(monogram(title)).FontSize(0.36f * size).FontWeight(700).TextColor(t.text); });
  return tile;
}

void lanScreens::lanAlbumGrid(Panel& p, frame& f, const app::LANPageView& page) {
  if (page.Albums.empty()) return;
  tk::Ctx& c = f.c;
  p.section(f, i18n{"Albums", "Альбомы"}.in(f.s));
  // Two columns share the width left after 12 of padding on each side and a gap of 12. With f.w at
  // 420, each tile is (420 - 36) / 2 = 192 wide.
  float w = (f.w - 24 - 12) * 0.5f;
  for (size_t i = 0; i < page.Albums.size(); i += 2) {
    c.Row("lanagrid:" + std::to_string(i))
        .Padding(Insets{0, 12, 12, 12})
        .Gap(12)
        .Align(tk::Align::Start)
        .Shrink(0)
        .Children([&] {
          // The bound stops the last row short when the count is odd. Five albums give rows
          // starting at 0, 2 and 4, and the last holds one tile, which keeps its half width.
          for (size_t j = i; j < std::min(i + 2, page.Albums.size()); ++j) {
            const app::LANItem& a = page.Albums[j];
            tk::El b = c.Button("lanatile:" + a.ID)
                           .Width(w)
                           .Gap(4)
                           .Radius(10)
                           .AsColumn()
                           .Align(tk::Align::Start)
                           .Label(a.Title + ", " + a.Sub)
                           .Shrink(0);
            b.Children([&] {
              lanTile(p, f, a.CoverKey, a.Title, w, 10);
              flatText(c, a.Title, {.size = 13, .lh = 17, .weight = 600, .color = f.pal.Text})
                  .Width(w);
              flatText(c, a.Sub, {.size = 11.5f, .lh = 15, .weight = 400, .color = f.pal.Muted})
                  .Width(w);
            });
            if (b.Clicked()) pushLAN(p, f, "album", a.ID);
          }
        });
  }
}

void lanScreens::lanPageTracks(Panel& p, frame& f, const app::LANPageView& page) {
  if (page.Tracks.empty()) return;
  if (page.Kind == "artist") p.section(f, i18n{"Tracks", "Треки"}.in(f.s));
  // A folder page holds up to 2,000 tracks: only the rows in view (and a
  // margin) are built, spacers keep the page's full height for the scroller
  // and for the paging rule.
  tk::Ctx& c = f.c;
  int n = int(page.Tracks.size());
  // The spacers and the window both count in this pitch. It has to match the height a row really
  // takes, or the list would jump as rows enter and leave the window.
  float pitch = f.rowH() * f.k;
  // Before the first layout the viewport height is 0, so an estimate stands in for it; with 0 the
  // window would have no view to fill.
  float view = pg.scroll.viewport.h > 0 ? pg.scroll.viewport.h : 620 + p.pullH;
  // The list starts below the hero and, on some pages, below albums or folders. Until its real top
  // has been seen, 170 scaled by f.k is used.
  float estTop = pageV_.seen ? pageV_.top : 170 * f.k;
  auto [first, end] = pageV_.window(n, pitch, estTop, pg.scroll.offset.y, view);
  pageV_.anchor(c, pg.scroll, "lanpgscroll");
  // The spacer replaces the rows before the window. With first at 40 and a pitch of 50, it is
  // 2,000 high.
  if (first > 0) c.Box().Height(float(first) * pitch).Shrink(0);
  for (int i = first; i < end; ++i) {
    // The row gets its index in the whole list, not in the window, so its key stays the same while
    // the page scrolls.
    libTrackRow(p, f, i, page.Kind, page.ID, page.Tracks[size_t(i)]);
  }
  if (end < n) c.Box().Height(float(n - end) * pitch).Shrink(0);
}

// Asks for the next part of a long page when the scroll nears the end. It runs each frame, so the
// checks below keep it to one request for each loaded length.
void lanScreens::lanPageMore(Panel& p, frame& f, const app::LANPageView& page) {
  std::string key = page.Kind + ":" + page.ID;
  // The first frame of a page just records its key. The scroll state was reset by the page change,
  // and its zero range would look like a page scrolled to its end.
  if (key != lan.pageSeen) {
    lan.pageSeen = key;
    return;
  }
  if (!page.More || page.Loading) return;
  // The number of the first track not yet loaded marks the request: with 200 tracks loaded, want
  // is 201. The same number is not asked for twice, so a load that adds nothing is not repeated
  // from here; once tracks arrive, the number changes and paging goes on.
  int want = 1 + int(page.Tracks.size());
  if (auto it = lan.pageAt.find(key); it != lan.pageAt.end() && it->second == want) return;
  float rowH = f.rowH() * f.k;
  // Loading starts within three rows of the end. A zero range means the content does not fill the
  // view, so it loads more without any scrolling.
  if (pg.scroll.max.y > 0 && pg.scroll.max.y - pg.scroll.offset.y > 3 * rowH) return;
  auto* mc = ask<lanPageMoreCmds>(p.cmd);
  if (!mc) return;
  // Recorded after the command is known to exist, so a frame without it does not use up the
  // request.
  lan.pageAt[key] = want;
  mc->LANLoadMorePage();
}

// ---- track rows ----

std::string lanTrackStatus(const strs& s, const app::LANTrackRow& r) {
  // The first reason that applies wins: gone, then unsupported, then GStreamer. An empty result
  // means the track can be played, and libTrackRow relies on that.
  if (r.Gone) return std::string(i18n{"Not on the server", "Нет на сервере"}.in(s));
  if (!r.Track.Unsupported.empty()) {
    return std::string(i18n{"Format not supported", "Формат не поддерживается"}.in(s));
  }
  if (r.NeedsGStreamer) return std::string(i18n{"Needs GStreamer", "Нужен GStreamer"}.in(s));
  return {};
}

void lanScreens::libTrackRow(Panel& p, frame& f, int index, const std::string& kind,
                             const std::string& id, const app::LANTrackRow& in) {
  // The callbacks below share this copy, so they do not depend on the page's own row staying
  // alive.
  auto row = std::make_shared<const app::LANTrackRow>(in);
  const playback::TrackInfo& t = row->Track;
  std::string status = lanTrackStatus(f.s, *row);
  bool has = !status.empty();
  std::string sub;
  if (has) {
    sub = status;
  } else {
    // An album page leaves out the artist and shows just the duration. Elsewhere the two are
    // joined with a dot, and an unknown duration of zero is left out.
    if (kind != "album") sub = t.Artist;
    if (t.Duration > base::Duration{0}) {
      if (!sub.empty()) sub += " · ";
      sub += clock(t.Duration);
    }
  }
  const playback::Snapshot& pb = f.m.Playback;
  bool current = pb.Kind == ContentKind::kLanTrack && pb.Track.ID == t.ID;
  rowOpts o;
  std::string idx = std::to_string(index);
  // The index is part of the key because the same track may be listed twice, and two rows with one
  // key would clash.
  o.Key = "lantr:" + id + ":" + t.ID + ":" + idx;
  o.Label = sub.empty() ? t.Title : t.Title + ", " + sub;
  o.Tip = o.Name = t.Title;
  o.Sub = sub;
  if (current) {
    o.State = pb.State == State::kFailed   ? rowStateFailed
              : pb.State == State::kPaused ? rowStatePaused
                                           : rowStateCurrent;
    o.Run = &p.marq.of("lantr:" + t.ID);
  }
  // With one flag set at a time, a gone track is Plain and Dimmed; an unsupported one is also
  // Unavailable; one that needs GStreamer is just Dimmed, since its click still opens a sheet.
  o.Plain = has && !row->NeedsGStreamer;
  o.Dimmed = has;
  o.Unavailable = has && !row->NeedsGStreamer && !row->Gone;
  o.Lined = index >= 1 && !f.list;
  o.Line = f.pal.Sep;
  // Album rows show the track number in place of a cover. A number of 0 falls back to the cover
  // tile.
  if (kind == "album" && row->Number > 0) {
    int number = row->Number;
    o.Logo = [&f, number](const rowStyle& st) {
      flatText(f.c, std::to_string(number),
               {.size = 13, .lh = 17, .weight = 500, .color = st.sub, .align = 1, .natural = true});
    };
  } else {
    std::string key = row->CoverKey;
    o.Logo = [this, &p, &f, key](const rowStyle& st) { libCoverTile(p, f, key, "music", st); };
  }
  if (!has) {
    o.End = [this, &p, &f, row, idx](const rowStyle& st, bool active) {
      tk::Ctx& c = f.c;
      const playback::TrackInfo& tr = row->Track;
      // The star stays visible on favorites; on other rows it appears while the row is active.
      if (ask<app::LANBrowser>(p.cmd) && (row->Starred || active)) {
        std::string label(row->Starred
                              ? i18n{"Remove from favorites", "Убрать из избранного"}.in(f.s)
                              : i18n{"Add to favorites", "Добавить в избранное"}.in(f.s));
        p.rowButton(
            f, "lanstar:" + tr.ID + ":" + idx, row->Starred ? "starf" : "star",
            label + ": " + tr.Title,
            [&p, id = tr.ID] {
              if (auto* b = ask<app::LANBrowser>(p.cmd)) b->LANToggleStar("track", id);
            },
            row->Starred ? f.pal.Accent : st.text);
      }
      std::string more(i18n{"More", "Ещё"}.in(f.s));
      tk::El b = c.Button("lanmore:" + tr.ID + ":" + idx)
                     .Size(28 * f.k, 28 * f.k)
                     .Radius(7)
                     .Center()
                     .Shrink(0);
      b.Label(more + ": " + tr.Title).Description(more);
      if (b.Hovered()) b.Background(f.pal.Hover);
      b.Children([&] { c.Icon(icon("more", 1.8f), 16).TextColor(st.sub); });
      menuOn(c, b, [this, &p, &f, row](tk::Menu& m) { libTrackMenu(p, f, m, *row); });
    };
  }
  o.Menu = [this, &p, &f, row](tk::Menu& m) { libTrackMenu(p, f, m, *row); };
  o.Click = [this, &p, row, kind, id, current, has] {
    // The order of these checks matters. The GStreamer sheet must come before the test for has,
    // which would swallow the click, and a track that is gone or unsupported must not open it.
    if (row->NeedsGStreamer && !row->Gone && row->Track.Unsupported.empty()) {
      lan.sysOpen = true;
      return;
    }
    if (has) return;
    // A click on the current track pauses or resumes it instead of starting it again.
    if (current) {
      if (p.cmd) p.cmd->Toggle();
      return;
    }
    const playback::TrackInfo& tr = row->Track;
    auto* cc = ask<lanContextCmds>(p.cmd);
    // Playing within the page's context lets the neighbouring tracks follow. An empty id is
    // accepted for a folder; for other kinds it falls through to the track's album, and without an
    // album to the single track.
    if (!kind.empty() && (!id.empty() || kind == "folder") && cc) {
      cc->PlayLANContext(kind, id, tr.ID, false);
      return;
    }
    if (!tr.AlbumID.empty()) {
      if (cc) cc->PlayLANContext("album", tr.AlbumID, tr.ID, false);
      return;
    }
    if (auto* tc = ask<lanTrackCmds>(p.cmd)) tc->PlayLANTrack(tr);
  };
  p.listRow(f, o);
}

void lanScreens::libTrackMenu(Panel& p, frame& f, tk::Menu& menu, const app::LANTrackRow& row) {
  const playback::TrackInfo& t = row.Track;
  // A gone track gets just the star menu, and an unsupported one gets no entries at all.
  if (row.Gone) {
    libStarMenu(p, menu, "track", t.ID, true, row.Starred);
    return;
  }
  if (!t.Unsupported.empty()) return;
  if (auto* q = ask<lanQueueCmds>(p.cmd)) {
    if (menu.Item(i18n{"Play next", "Играть следующим"}.in(f.s), {.key = "lanmenu:next"})) {
      q->LANPlayNext(t);
    }
    if (menu.Item(i18n{"Add to queue", "В очередь"}.in(f.s), {.key = "lanmenu:queue"})) {
      q->LANAddToQueue(t);
    }
  }
  if (auto* b = ask<app::LANBrowser>(p.cmd)) {
    i18n label = row.Starred ? i18n{"Remove from favorites", "Убрать из избранного"}
                             : i18n{"Add to favorites", "Добавить в избранное"};
    if (menu.Item(label.in(f.s), {.key = "lanmenu:star"})) b->LANToggleStar("track", t.ID);
  }
  if (ask<sleepSetter>(p.cmd) && p.sleepAvailable()) {
    menu.Submenu(f.s.np.sleepTimer, [&p, &f](tk::Menu& m) { p.sleepMenu(f, m); },
                 {.key = "lanmenu:sleep"});
  }
}

// ---- sheets ----

void lanScreens::lanTrustSheet(Panel& p, frame& f) {
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  // The sheet has no open flag of its own: it shows for as long as the view carries a trust
  // question.
  if (!v->Trust) return;
  std::shared_ptr<const app::LANTrust> t = v->Trust;
  auto* b = ask<app::LANBrowser>(p.cmd);
  // The answer carries the address and fingerprint of the question that was on screen, so it
  // cannot be taken for a reply to a newer one. Holding t keeps those strings alive.
  auto answer = [b, t](bool accept) {
    if (b) (void)b->LANTrust(accept, t->Address, t->Fingerprint);
  };
  bool open = true;
  std::string title(i18n{"Trust this server?", "Доверять этому серверу?"}.in(f.s));
  lanSheet(f.c, "lantrustdlg", open, title, f.pal, "lantrustcancel", [&] {
    lanTrustContent(
        f.c, f.s, "lantrust", t->ServerName, t->Fingerprint, [&] { answer(false); }, f.k, f.pal,
        [&] { answer(true); });
  });
  // Closing the sheet without choosing counts as a refusal.
  if (!open) answer(false);
}

// Draws both LAN sheets. The trust sheet comes first and does not depend on sysOpen, which a click
// on a track row sets.
void lanScreens::lanSysSheet(Panel& p, frame& f) {
  lanTrustSheet(p, f);
  if (!lan.sysOpen) return;
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  bool open = true;
  // The Close button of the GStreamer card takes the first focus; the
  // system-check card has its own controls.
  bool issues = !p.sysIssues(f.m).empty();
  lanSheet(c, "lansysdlg", open, x.sysTitle, f.pal, issues ? "" : "langst-close", [&] {
    c.Scroll("lansysbody", c.State<tk::ScrollState>("lansysbody/scroll"))
        .Shrink(1)
        .MinHeight(0)
        .Children([&] {
          c.Column().Padding(12).Gap(8).Children([&] {
            // If the system check reports issues, its card is shown; otherwise the plain GStreamer
            // card explains why the track does not play.
            if (issues) {
              p.sysCard(f, true);
            } else {
              gstCard(p, f);
            }
          });
        });
  });
  if (!open) lan.sysOpen = false;
}

void lanScreens::gstCard(Panel&, frame& f) {
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  c.Column("langst").Gap(6).Children([&] {
    c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("warn", 1.8f), 16).TextColor(f.pal.Danger).Shrink(0);
      flatText(c, i18n{"Needs GStreamer", "Нужен GStreamer"}.in(f.s),
               {.size = 13.5f, .lh = 18, .weight = 650, .color = f.pal.Text})
          .Grow(1)
          .MinWidth(0);
    });
    c.Text(i18n{"Without GStreamer, AAC tracks do not play.",
                "Без GStreamer треки AAC не воспроизводятся."}
               .in(f.s))
        .Lines(0)
        .MinWidth(0)
        .FontSize(12.5f * f.k)
        .TextColor(f.pal.Text);
    c.Text(x.sysUnknownDistro).Lines(0).MinWidth(0).FontSize(12 * f.k).TextColor(f.pal.Muted);
    c.Row().Gap(8).Justify(tk::Justify::End).Padding(Insets{4, 0, 0, 0}).Children([&] {
      if (textButton(c, f.s.t("close"), true, f.pal, "langst-close").Clicked()) {
        // The sheet is already being drawn in this frame, so another frame is requested to make it
        // disappear.
        lan.sysOpen = false;
        c.RequestFrame();
      }
    });
  });
}

}  // namespace sonavel::ui
