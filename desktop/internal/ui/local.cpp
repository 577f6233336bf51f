// The local files list of the My tab: rows of the open music folder, its
// header, keyboard selection and following the playing track.
#include "framework/image/decode.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_library.h"

namespace sonavel::ui {

using framework::Insets;
using playback::State;

namespace {

// Decodes one code point; advances `i`.
char32_t nextRune(std::string_view s, size_t& i) {
  // The top bits of the lead byte give the length: 110 is two bytes, 1110 three, 11110 four. Other
  // bytes, stray continuation bytes included, count as one rune each, so the caller's loop still
  // advances over malformed text. E4 B8 80 gives 4, then 0x138, then U+4E00.
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the string is read as single bytes, so the loop below stays
  // inside it.
  if (i + size_t(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += size_t(len);
  return cp;
}

// Columns a rune takes: two for leading Hangul Jamo and for everything from U+2E80 up, otherwise
// one.
int runeWidth(char32_t cp) { return cp >= 0x2E80 || (cp >= 0x1100 && cp <= 0x115F) ? 2 : 1; }

}  // namespace

std::string middleEllipsis(std::string_view s, int max) {
  std::vector<std::pair<size_t, int>> runes;  // start byte, width
  int total = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    int w = runeWidth(nextRune(s, i));
    runes.emplace_back(at, w);
    total += w;
  }
  // Below four columns the dots would leave no room for a rune, so the text comes back whole,
  // longer than max.
  if (total <= max || max < 4) return std::string(s);
  // The dots take three columns and the head gets an odd one left over: max 30 gives 14 + 3 + 13,
  // max 31 gives 14 + 3 + 14. Wide runes are not split, so a tail of 13 columns holds six of them
  // and the result can be narrower than max.
  int headMax = (max - 2) / 2, tailMax = (max - 3) / 2;
  size_t head = 0;
  int used = 0;
  while (head < runes.size() && used + runes[head].second <= headMax) used += runes[head++].second;
  size_t tail = runes.size();
  used = 0;
  while (tail > head && used + runes[tail - 1].second <= tailMax) used += runes[--tail].second;
  std::string out(s.substr(0, head < runes.size() ? runes[head].first : s.size()));
  out += "...";
  if (tail < runes.size()) out += s.substr(runes[tail].first);
  return out;
}

// The dot stands only between two non-empty parts: "Band · Album", but plain "Band" or "Album"
// when the other is empty.
std::string localSecondary(const localRow& r) {
  std::string out = r.Artist;
  if (!r.Album.empty()) {
    if (!out.empty()) out += " · ";
    out += r.Album;
  }
  return out;
}

// Takes this frame's rows, which the list, the keys and the reveal then read through f.local. An
// empty list still sets hasLocal; only a lister without a value, or no lister, leaves it false.
// The selection is dropped unless localList or localKeys stamped the previous frame's number.
void lanScreens::localFrame(Panel& p, frame& f) {
  lanFlags(p, f);
  f.local = {};
  f.hasLocal = false;
  if (auto* l = ask<localLister>(p.cmd)) {
    if (std::optional<app::SharedList<localRow>> rows = l->LocalRows()) {
      f.local = std::move(*rows);
      f.hasLocal = true;
    }
  }
  // The selection shows only while the list is on screen.
  if (localFrameNo_ + 1 != f.c.FrameNumber()) localSelOn = false;
}

void lanScreens::localHeader(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  std::string title(i18n{"Local files", "Локальные файлы"}.in(f.s));
  bool named = false;
  if (auto* n = ask<localFolderNamer>(p.cmd)) {
    std::string name = n->LocalFolderName();
    if (!name.empty()) {
      title = name;
      named = true;
    }
  }
  title = middleEllipsis(title, 30);
  c.Row("localhead")
      .Height(28 * f.k + (f.myChips ? 6 : 2))
      .Padding(Insets{f.myChips ? 8.f : 4.f, 12, 6, 12})
      .Gap(8)
      .Align(tk::Align::Center)
      .Background(f.pal.PanelSolid)
      .Shrink(0)
      .Children([&] {
        localFolderTitle(p, f, title, named);
        c.Box().Grow(1);
        if (auto* sh = ask<localShuffler>(p.cmd)) {
          bool on = sh->LocalShuffle();
          std::string label(on ? i18n{"Shuffle, on", "Перемешать, включено"}.in(f.s)
                               : i18n{"Shuffle", "Перемешать"}.in(f.s));
          tk::El b = c.Button("shuffle").Radius(6).Padding(2, 6).Shrink(0);
          b.Label(label).Description(
              i18n{"Play the tracks in random order", "Воспроизводить треки в случайном порядке"}
                  .in(f.s));
          if (b.Hovered()) b.Background(f.pal.Hover);
          toggleLook look = toggleLookOf(on, f.pal);
          look.apply(b);
          b.Children([&] { c.Icon(icon("shuffle", 1.8f), 16).TextColor(look.fg); });
          // The shuffle state is read from the command object in each frame and not stored here,
          // so the button changes only once LocalShuffle reports the new value.
          if (b.Clicked()) sh->SetLocalShuffle(!on);
        }
      });
}

void lanScreens::localFolderTitle(Panel& p, frame& f, const std::string& title, bool named) {
  tk::Ctx& c = f.c;
  textStyle st{.size = 11, .lh = 14.85f, .weight = 600, .ls = 0.44f, .color = f.pal.Muted};
  auto* rv = ask<localFolderRevealer>(p.cmd);
  if (!named || !rv) {
    st.natural = true;
    flatText(c, title, st).MinWidth(0).Shrink(1);
    return;
  }
  tk::El b = c.Button("localfolder").Gap(5).Radius(6).Padding(2, 6).Align(tk::Align::Center);
  b.Label(title).Description(
      i18n{"Show folder in the file manager", "Показать папку в файловом менеджере"}.in(f.s));
  bool hot = b.Hovered();
  if (hot) b.Background(f.pal.Hover);
  st.color = hot ? f.pal.Text : f.pal.Muted;
  st.natural = true;
  b.Children([&] {
    c.Row().Gap(5).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("folder", 1.8f), 14).TextColor(st.color);
      flatText(c, title, st);
    });
  });
  if (b.Clicked()) rv->RevealLocalFolder();
}

// Builds only the rows near the viewport. The frame number is stamped first, even for an empty
// list, so that localFrame keeps the selection in the next frame. localReveal must come before the
// window is computed, because it can move the offset the window depends on.
void lanScreens::localList(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  localFrameNo_ = c.FrameNumber();
  int n = int(f.local.size());
  if (n == 0) {
    c.Column().Padding(28, 24).Gap(12).Align(tk::Align::Center).Shrink(0).Children([&] {
      c.Text(i18n{"Open an MP3 folder to build a playlist.",
                  "Откройте папку с MP3, чтобы собрать плейлист."}
                 .in(f.s))
          .Lines(0)
          .TextAlign(framework::text::Align::Center)
          .TextColor(f.pal.Muted);
      std::string open(i18n{"Open MP3 folder…", "Открыть папку с MP3…"}.in(f.s));
      tk::El b = c.Button("local:open").Padding(8, 14).Radius(8).Background(f.pal.Accent);
      b.Label(open).Description(open);
      b.Children([&] {
        flatText(
            c, open,
            {.size = 13, .lh = 17.55f, .weight = 600, .color = f.pal.AccentText, .natural = true});
      });
      if (b.Clicked()) {
        if (auto* o = ask<musicFolderOpener>(p.cmd)) o->OpenMusicFolder();
      }
    });
    return;
  }
  localReveal(p, f);
  float pitch = f.rowH() * f.k;
  // Two spacers replace the rows outside first to end, so the content keeps its height of n *
  // pitch and the scroll range does not jump. With 200 rows and a window from 110 to 130 they
  // stand for 110 and 70 rows.
  auto [first, end] = p.rowsV.window(n, pitch, f.listTop, p.scroll.offset.y, 620 + p.pullH);
  p.rowsV.anchor(c, p.scroll);
  int playing = -1;
  for (int i = 0; i < n; ++i) {
    if (f.local[size_t(i)].Playing) {
      playing = i;
      break;
    }
  }
  if (first > 0) c.Box().Height(float(first) * pitch).Shrink(0);
  for (int i = first; i < end; ++i) {
    Color line = f.pal.Sep;
    // A row's line separates it from the row before, so both edges of the playing row need
    // clearing: with row 4 playing, the lines of rows 4 and 5 go.
    if (playing >= 0 && (i == playing || i == playing + 1)) line = Color{};
    localRowView(p, f, i, i > 0, f.local[size_t(i)], line);
  }
  if (end < n) c.Box().Height(float(n - end) * pitch).Shrink(0);
}

// Describes one row in rowOpts and leaves the drawing to Panel::listRow. The keys are built from
// the index, so a row is identified by its position in the list, not by its track.
void lanScreens::localRowView(Panel& p, frame& f, int index, bool lined, const localRow& r,
                              Color line) {
  State st = f.m.Playback.State;
  const xstrs& x = f.s.x();
  rowOpts o;
  std::string idx = std::to_string(index);
  o.Key = "lrow:" + idx;
  o.Label = r.Display;
  if (r.Playing) {
    o.Label += ", " + (st == State::kPaused   ? x.rowPaused
                       : st == State::kFailed ? x.rowFailed
                                              : x.rowPlaying);
    o.State = st == State::kFailed   ? rowStateFailed
              : st == State::kPaused ? rowStatePaused
                                     : rowStateCurrent;
  }
  o.Tip = o.Name = r.Display;
  o.Selected = localSelOn && index == localSel;
  o.Restored = r.Current && !r.Playing;
  o.Lined = lined && !f.list;
  o.Line = line;
  o.Sub = localSecondary(r);
  if (r.Playing && st != State::kFailed) o.Run = &p.marq.of("pl:" + idx);
  o.Click = [this, &p, &f, index] { localActivate(p, f, index); };
  auto* fav = ask<localFavoriter>(p.cmd);
  if (fav) {
    bool favorite = r.Favorite;
    o.Menu = [&f, fav, index, favorite](tk::Menu& m) {
      i18n label = favorite ? i18n{"Remove track from favorites", "Убрать трек из избранного"}
                            : i18n{"Add track to favorites", "Добавить трек в избранное"};
      if (m.Item(label.in(f.s), {.key = "lmenu:fav"})) fav->ToggleLocalFavorite(index);
    };
  }
  // Logo and End capture this copy, so they do not depend on how long the caller's row lives.
  localRow row = r;
  o.Logo = [this, &p, &f, index, row](const rowStyle& s) {
    if (std::optional<Bitmap> bm = localCover(p, index, row)) {
      f.c.Image(*bm).Size(28, 28).Radius(f.list ? 7 : 6).Clip().Fit(paint::Fit::Cover).Shrink(0);
    } else {
      f.c.Icon(glyph("music", 1.5f), 24).TextColor(s.text).Shrink(0);
    }
  };
  // A paused row is active but has pause false, so its button offers play; a failed row is
  // neither.
  bool active = r.Playing && st != State::kFailed;
  bool pause = r.Playing && st == State::kPlaying;
  o.End = [this, &p, &f, index, row, active, pause, fav, idx](const rowStyle& s, bool hovered) {
    p.rowEndSlots(
        f, active, hovered,
        [&](Color ink) {
          localPlayButton(
              p, f, "lplay:" + idx, row.Display, pause,
              [this, &p, &f, index] { localActivate(p, f, index); }, ink);
        },
        [&](Color ink) {
          if (!fav) return;
          localStar(
              p, f, "lstar:" + idx, row.Favorite, row.Playing,
              [fav, index] { fav->ToggleLocalFavorite(index); }, ink);
        },
        s.text);
  };
  p.listRow(f, o);
}

// Empty bytes are not cached, so such a cover is asked for again at the next draw. A picture that
// fails to decode is cached as an empty result, which spares decoding it again in every frame. The
// 56 px limit is twice the size the row draws.
std::optional<Bitmap> lanScreens::localCover(Panel& p, int index, const localRow& r) {
  auto* cv = ask<localCoverer>(p.cmd);
  if (!r.HasCover || !cv) return std::nullopt;
  // The zero byte keeps index and title apart: row 1 with "2 Song" and row 12 with " Song" would
  // otherwise share a key. The title gives a differently named track at the same index its own
  // entry.
  std::string key = std::to_string(index);
  key += '\0';
  key += r.Display;
  if (auto it = localCovers.find(key); it != localCovers.end()) return it->second;
  std::string bytes = cv->LocalCover(index);
  if (bytes.empty()) return std::nullopt;
  // The cache is emptied whole at 200 entries; covers still on screen are fetched and decoded
  // again when next drawn.
  if (localCovers.size() >= 200) localCovers.clear();
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::optional<Bitmap> bm;
  if (auto d = framework::image::DecodeToFit(data, 56, 56)) bm = std::move(*d);
  localCovers[key] = bm;
  return bm;
}

void lanScreens::localStar(Panel& p, frame& f, const std::string& key, bool favorite, bool playing,
                           const std::function<void()>& click, Color ink) {
  if (!favorite) {
    p.rowButton(f, key, "star", i18n{"Add track to favorites", "Добавить трек в избранное"}.in(f.s),
                click, ink);
  } else {
    p.rowButton(f, key, "starf",
                i18n{"Remove track from favorites", "Убрать трек из избранного"}.in(f.s), click,
                playing ? ink : f.pal.Accent);
  }
}

void lanScreens::localPlayButton(Panel& p, frame& f, const std::string& key,
                                 const std::string& name, bool pause,
                                 const std::function<void()>& click, Color ink) {
  p.rowButton(f, key, pause ? "pause" : "play", (pause ? f.s.pause : f.s.play) + " " + name, click,
              ink);
}

// The common path for a click, the play button and Enter. The row playing locally is toggled; a
// failed one, like any other row, goes to LocalSelect to be started again.
void lanScreens::localActivate(Panel& p, frame& f, int index) {
  const playback::Snapshot& pb = f.m.Playback;
  if (index >= 0 && index < int(f.local.size()) && f.local[size_t(index)].Playing && pb.Local &&
      pb.State != State::kFailed) {
    p.toggle(pb.Gen);
    return;
  }
  if (auto* s = ask<localSelecter>(p.cmd)) s->LocalSelect(index);
  // Makes the present offset count as the followed one, so localReveal resumes following after the
  // user has scrolled and picked a row.
  localY = p.scroll.offset.y;
}

// The selection stops at both ends and does not wrap. With none, Down takes row 0 and Up the last
// row. If the list shrinks to four rows under a selection of 9, either arrow lands on row 3, and
// Enter does nothing until then.
void lanScreens::localKeys(Panel& p, frame& f) {
  int n = int(f.local.size());
  if (n == 0 || p.sheetShowing(f)) return;
  tk::Ctx& c = f.c;
  int sel = localSelOn ? localSel : -1;
  int last = n - 1;
  // -2 means that no arrow key was pressed, since -1 already stands for no selection in sel.
  int next = -2;
  if (c.KeyPressed(tk::key::Down)) {
    next = std::max(0, std::min(last, sel + 1));
  } else if (c.KeyPressed(tk::key::Up)) {
    next = sel < 0 ? std::max(last, 0) : std::max(0, std::min(last, sel - 1));
  } else if (c.KeyPressed(tk::key::Enter)) {
    if (localSelOn && localSel < n) localActivate(p, f, localSel);
    return;
  }
  if (next == -2) return;
  localSel = next;
  localSelOn = true;
  // Stamped here as well as in localList, so the selection just made passes the check in
  // localFrame next frame.
  localFrameNo_ = c.FrameNumber();
  p.revealRow(f, next);
  localY = p.scroll.offset.y;
  c.RequestFrame();
}

// Acts only when the index of the playing row changes, and stores it before looking at the scroll
// position. A change that finds the list scrolled by the user is therefore skipped for good, not
// made up for later.
void lanScreens::localReveal(Panel& p, frame& f) {
  int playing = -1;
  for (size_t i = 0; i < f.local.size(); ++i) {
    if (f.local[i].Playing) {
      playing = int(i);
      break;
    }
  }
  if (playing == localPlay) return;
  localPlay = playing;
  if (playing < 0) return;
  float y = p.scroll.offset.y;
  // An offset other than localY means the user has scrolled. The second comparison allows for
  // content that became shorter: with localY at 900 and a new maximum of 400, an offset of 400
  // still counts as followed.
  if (y != localY && y != std::min(localY, p.scroll.max.y)) return;
  p.revealRow(f, playing);
  localY = p.scroll.offset.y;
  f.c.RequestFrame();
}

}  // namespace sonavel::ui

namespace sonavel::ui {

// ---- local favourites among the favourite stations ----

std::string localFavLabel(const frame& f, bool active, const app::LocalFavorite& l) {
  const langEntry* e = entryByLang(f.s.lang);
  const xstrs& x = e && e->xs ? *e->xs : stringsFor("en").x();
  std::string out = l.Display;
  if (active) {
    switch (f.m.Playback.State) {
      case State::kConnecting:
      case State::kReconnecting:
        out += ", " + x.rowConnecting;
        break;
      case State::kPlaying:
        out += ", " + x.rowPlaying;
        break;
      case State::kPaused:
        out += ", " + x.rowPaused;
        break;
      case State::kFailed:
        out += ", " + x.rowFailed;
        break;
      default:
        break;
    }
  }
  return out + ", " + x.rowFavorite;
}

void lanScreens::playLocalFavorite(Panel& p, frame& f, const std::string& id) {
  const app::LocalFavorite* l = f.localFavs.find(id);
  bool here = l != nullptr && l->Current && f.m.Playback.Local;
  playLocalFav(p, f, here, id);
}

// A failed favourite is played from its ID again even when it is the current one; toggling is kept
// for the other states.
void lanScreens::playLocalFav(Panel& p, frame& f, bool playingHere, const std::string& id) {
  if (playingHere && f.m.Playback.State != State::kFailed) {
    p.toggle(f.m.Playback.Gen);
    return;
  }
  if (auto* a = ask<localFavActions>(p.cmd)) a->PlayLocalFavorite(id);
}

void lanScreens::localFavRow(Panel& p, frame& f, bool current, bool lined, int index, int count,
                             const app::LocalFavorite& l, Color line) {
  State st = f.m.Playback.State;
  // A current favourite with idle playback is not active: it shows no status, and a click plays it
  // instead of toggling.
  bool active = current && st != State::kIdle;
  bool edit = p.edit;
  auto* acts = ask<localFavActions>(p.cmd);
  rowOpts o;
  o.Key = (edit ? "elfav:" : "lfav:") + l.ID;
  o.Label = localFavLabel(f, active, l);
  o.Tip = l.Display;
  o.HoverID = l.ID;
  o.Plain = edit;
  if (active) {
    o.State = st == State::kFailed   ? rowStateFailed
              : st == State::kPaused ? rowStatePaused
                                     : rowStateCurrent;
  }
  o.Selected = p.sel == l.ID && !edit;
  o.Dimmed = p.dragID == l.ID;
  o.Lined = lined;
  o.Line = line;
  o.Name = l.Display;
  o.Sub = l.Album;
  o.Mark =
      active && (st == State::kConnecting || st == State::kReconnecting || st == State::kFailed);
  if (active && !edit && st != State::kFailed) o.Run = &p.marq.of("lfav:" + l.ID);
  std::string id = l.ID;
  // Outside edit mode the row itself is the drag handle, and only under manual sorting; edit mode
  // has the grip below instead.
  if (!edit && p.favSort == sortManual) {
    o.Setup = [&p, &f, id, index, count](tk::El el) { p.dragRow(f, el, id, index, count); };
  }
  if (edit) {
    o.Prefix = [&p, &f, id, index, count](const rowStyle& s) {
      p.grip(f, id, index, count, s.text);
    };
  }
  if (p.dragID == l.ID) {
    o.Tail = [&p, &f, l, index, count] {
      catalog::Station s;
      s.ID = l.ID;
      s.Name = l.Title;
      p.dragGhost(f, l.Display, l.Album, index, count, s);
    };
  }
  o.Logo = [&f](const rowStyle& s) {
    f.c.Icon(glyph("music", 1.5f), 24).TextColor(s.text).Shrink(0);
  };
  if (acts) {
    o.Click = [this, &p, &f, active, id] { playLocalFav(p, f, active, id); };
    o.Menu = [&p, &f, acts, id, edit](tk::Menu& m) {
      if (!edit && p.favSort == sortManual) p.moveMenu(f, m, id);
      if (m.Item(i18n{"Remove track from favorites", "Убрать трек из избранного"}.in(f.s),
                 {.key = "lfmenu:remove"})) {
        acts->RemoveLocalFavorite(id);
      }
    };
    bool pause = active && st == State::kPlaying;
    std::string name = l.Display;
    o.End = [this, &p, &f, acts, id, edit, active, pause, name](const rowStyle& s, bool hovered) {
      auto star = [&](Color ink) {
        localStar(
            p, f, "lfstar:" + id, true, active, [acts, id] { acts->RemoveLocalFavorite(id); }, ink);
      };
      // Edit mode returns early with the star alone, so it shows without hovering and there is no
      // play button.
      if (edit) {
        star(s.text);
        return;
      }
      p.rowEndSlots(
          f, active, hovered,
          [&](Color ink) {
            localPlayButton(
                p, f, "lfplay:" + id, name, pause,
                [this, &p, &f, active, id] { playLocalFav(p, f, active, id); }, ink);
          },
          star, s.text);
    };
  }
  p.listRow(f, o);
}

}  // namespace sonavel::ui
