// The panel's keys: selection through the rows, play and star the selected
// station, favourites stepping, volume and mute, episode skips, the add form
// and settings, copying the stream title, the player's expansion and the
// Escape chain; and the two hint cards of the My tab.
#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

constexpr uint32_t kCtrl = tk::kModPrimary;

}  // namespace

void Panel::keyboard(frame& f, const rowList& rows) {
  tk::Ctx& c = f.c;
  if ((sheetShowing(f) && form == 0) || screens->pageCovers(*this, f)) return;
  int n = int(rows.size());
  int at = -1;
  if (!sel.empty()) {
    at = rowIndex(rows, sel);
    if (at < 0) sel.clear();
  }

  auto step = [&](int target, int dir) {
    if (n == 0) return;
    target = std::clamp(target, 0, n - 1);
    while (target >= 0 && target < n && rows[size_t(target)]->ID.starts_with("genre:")) {
      target += dir;
    }
    if (target < 0 || target >= n) return;
    sel = rows[size_t(target)]->ID;
    rowPlace(rows, target);
    revealRow(f, target);
    c.RequestFrame();
  };
  // Enter for the selected row, also while the search field holds the focus
  // (the field then records nothing itself: enterTaken_).
  auto enter = [&](uint32_t mods) {
    if (c.KeyPressed(tk::key::Enter, mods)) return true;
    for (tk::Interaction::KeyPress& kp : c.Keys()) {
      if (kp.e.key == tk::key::Enter && (kp.e.mods & tk::kModMask) == mods && kp.to == "q" &&
          !enterTaken_) {
        enterTaken_ = true;
        return true;
      }
    }
    return false;
  };

  if (c.KeyPressed(tk::key::Down)) {
    step(at + 1, 1);
  } else if (c.KeyPressed(tk::key::Up)) {
    step(at < 0 ? n - 1 : at - 1, -1);
  } else if (at >= 0 && enter(0)) {
    const std::string id = rows[size_t(at)]->ID;
    if (f.scene == sceneResults && cmd) cmd->RecordSearch(query);
    if (f.localFavs.contains(id)) {
      screens->playLocalFavorite(*this, f, id);
    } else if (cmd) {
      cmd->Select(id);
    }
  } else if (at >= 0 && enter(kCtrl)) {
    const std::string id = rows[size_t(at)]->ID;
    if (f.localFavs.contains(id)) {
      if (auto* l = ask<localFavActions>(cmd)) l->RemoveLocalFavorite(id);
    } else if (cmd) {
      cmd->ToggleFavorite(id);
    }
  }

  // Skips inside a podcast episode.
  std::optional<FileNow> file = screens->fileNow(*this, f);
  if (file && file->Kind == fileEpisode && !searchFocused && form == 0 && renameID.empty()) {
    if (auto* sk = ask<fileSkipper>(cmd)) {
      if (c.KeyPressed(tk::key::Left)) {
        sk->SkipBy(-std::chrono::seconds(15));
      } else if (c.KeyPressed(tk::key::Right)) {
        sk->SkipBy(std::chrono::seconds(30));
      }
    }
  }

  double vol = f.m.Volume;
  // A volume key has nothing on the screen that takes the focus: the new
  // volume is said once the model has it (announce), or at once when the
  // key changes nothing (already at the end).
  auto sayVolume = [&](bool changes) {
    volSay = changes;
    volSaid = f.m.Muted ? 0 : vol;
    if (!changes) c.Announce(fmt::format("{} {}%", f.s.volume, std::lround(volSaid * 100)));
  };
  if (c.KeyPressed(']', kCtrl)) {
    if (cmd) cmd->SetVolume(std::min(1.0, vol + 0.05));
    sayVolume(f.m.Muted || vol < 1.0);
  } else if (c.KeyPressed('[', kCtrl)) {
    if (cmd) cmd->SetVolume(std::max(0.0, vol - 0.05));
    sayVolume(f.m.Muted || vol > 0.0);
  } else if (c.KeyPressed('0', kCtrl)) {
    if (cmd) cmd->ToggleMute();
    sayVolume(vol > 0.0);
  } else if (c.KeyPressed('n', kCtrl)) {
    openAddForm();
  } else if (c.KeyPressed(',', kCtrl)) {
    if (auto* so = ask<settingsOpener>(cmd)) so->OpenSettings("");
  } else if (c.KeyPressed('c', kCtrl)) {
    if (!searchFocused && !f.m.Playback.Title.empty()) c.Host().SetClipboard(f.m.Playback.Title);
  } else if (c.KeyPressed(tk::key::Down, kCtrl)) {
    stepFavorite(f, 1, false);
  } else if (c.KeyPressed(tk::key::Up, kCtrl)) {
    stepFavorite(f, -1, false);
  } else if (c.KeyPressed('l', kCtrl)) {
    poleByKey(f);
  } else if (c.KeyPressed(tk::key::Escape)) {
    if (form != 0) {
      closeForm();
    } else if (pager.page == 1) {
      pager.goTo(0, f.now);
    } else if (heroExp.on) {
      poleByKey(f);
    } else if (volCtl.shown) {
      // The volume popover takes Escape itself.
    } else if (picking != 0 && c.FocusedKey() == "fpickq") {
      picking = 0;  // the filter picker's field closes only the picker
    } else if (!query.empty() || searchFocused || c.FocusedKey() == "q" || filters.any()) {
      clearSearch();
    } else if (auto* pc = ask<panelCloser>(cmd)) {
      pc->ClosePanel();
    }
    c.RequestFrame();
  }
}

// Expanding or collapsing the player by a key clears the search and moves
// the list, so the focused element is often gone with it, and with nothing
// focused the next Tab would start at the top: the hero's cover button,
// which stays and says how to go back ("Close the player (Ctrl+L)"), takes
// the focus, and a screen reader hears where the keyboard is. That happens
// at the edge of the change (`poleEdge`).
void Panel::poleByKey(frame& f) {
  const bool was = heroExp.on;
  screens->togglePole(*this, f);
  if (heroExp.on != was) poleFocus_ = true;
}

void Panel::stepFavorite(frame& f, int direction, bool wrap) {
  const app::SharedList<std::string>& favs = f.m.Favorites;
  int n = int(favs.size());
  if (n == 0) return;
  int b = -1;
  if (f.m.Current) {
    for (int i = 0; i < n; ++i) {
      if (favs[size_t(i)] == f.m.Current->ID) {
        b = i;
        break;
      }
    }
  }
  int target = b >= 0 ? b + direction : (direction > 0 ? 0 : n - 1);
  if (wrap) {
    target = ((target % n) + n) % n;
  } else if (target < 0 || target >= n) {
    return;
  }
  const std::string& id = favs[size_t(target)];
  if (f.m.Current && f.m.Current->ID == id) return;
  if (cmd) cmd->Select(id);
  if (const catalog::Station* s = stationByID(f, id)) {
    stepName = f.nameOf(*s);
    stepAt = f.now;
    if (!stepName.empty()) f.c.Announce(stepName);
  }
}

void Panel::revealRow(frame& f, int index) {
  float pitch = f.rowH() * f.k;
  float top = (f.listTop != 0 ? f.listTop : listTopPrev) + float(index) * pitch;
  float sticky, viewport;
  if (f.list) {
    sticky = listStick(f);
    viewport = wantPrev_ != 0 ? wantPrev_ : 640;
  } else {
    sticky = 72 + 52 * f.k + f.pinnedTabsH();
    viewport = 620;
  }
  float y = scroll.offset.y;
  if (top < sticky + y) {
    scroll.offset.y = std::max(0.0f, top - sticky);
  } else if (top + pitch > y + viewport) {
    scroll.offset.y = top + pitch - viewport;
  }
  scroll.StopGlide();
}

float Panel::shortcutHint(frame& f) {
  auto* dismisser = ask<hintDismisser>(cmd);
  if (!dismisser || !f.ws.Seen || hintClosed || edit) return 0;
  if (f.ws.ShortcutHintSeen && !hintShown) return 0;
  if (!hintShown) {
    hintShown = true;
    dismisser->DismissShortcutHint();
  }
  tk::Ctx& c = f.c;
  float k = f.k;
  c.Column("hint")
      .Margin(framework::Insets{6, 12, 4, 12})
      .Height(112 * k)
      .Shrink(0)
      .Padding(10, 12)
      .Gap(8)
      .Radius(10)
      .Background(f.pal.Field)
      .Children([&] {
        std::string text = fill(f.s.t("hint"), {"mod", "Ctrl+"});
        c.Text(text).Lines(0).FontSize(12.5f * k).TextColor(f.pal.Muted).Grow(1).MinHeight(0);
        c.Row().Justify(tk::Justify::End).Shrink(0).Children([&] {
          if (textButton(c, f.s.t("gotIt"), false, f.pal, "hintok").Clicked()) {
            hintClosed = true;
            c.RequestFrame();
          }
        });
      });
  return 122 * k;
}

float Panel::filterHint(frame& f, int favRowCount) {
  if (favRowCount < 31 || edit) return 0;
  flatText(f.c, f.s.t("filterHint"), {.size = 12, .lh = 16.2f, .weight = 400, .color = f.pal.Muted})
      .Margin(framework::Insets{0, 12, 4, 12})
      .Shrink(0);
  return 20.2f * f.k;
}

}  // namespace sonavel::ui
