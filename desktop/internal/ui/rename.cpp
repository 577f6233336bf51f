/*
 * Drives the rename dialog of a favorite and checks names before they are sent. startRename fills
 * the panel's rename fields; renameDialog, run for each frame, draws the dialog while renameID is
 * set, and sends the accepted text through the favoriteRenamer command. The answer is not returned
 * by that call: it arrives in a later frame as RenameError in the model, so the saved ID and text
 * are kept to reopen the dialog with them.
 */
#include "base/error.h"
#include "base/utf8.h"
#include "library/errors.h"
#include "library/names.h"
#include "ui/discover_shelves.h"
#include "ui/syscard.h"

namespace sonavel::ui {

// Gives 0 for a usable name, 1 for one that is too long and 2 for any other error. errorText turns
// the same codes into messages, so the two must change together.
int checkFavoriteName(std::string_view name) {
  auto r = library::NormalizeFavoriteName(name);
  if (r) return 0;
  if (base::Is(r.error(), library::ErrNameTooLong)) return 1;
  return 2;
}

namespace {

std::string errorText(const frame& f, int check) {
  if (check == 1) return std::string(f.s.t("errTooLong"));
  if (check == 2) return std::string(f.s.t("errInvalid"));
  return {};
}

}  // namespace

// Sets state and asks for a frame; the dialog appears when renameDialog next runs. An old refusal
// is dropped here so that it can't show up against this station.
void discoverScreens::startRename(Panel& p, frame& f, const catalog::Station& s) {
  p.renameID = s.ID;
  p.renameText = f.nameOf(s);
  p.renameFocus = true;
  p.renameSelect = true;
  refusal_.clear();
  f.c.RequestFrame();
}

void discoverScreens::renameDialog(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  // A refusal of the last saved name reopens the dialog once, with the text
  // as typed; the error stands until the text changes.
  // A refusal still shown from before the save is not this save's answer.
  if (f.m.RenameError.empty()) staleRefusal_ = false;
  if (p.renameID.empty() && !savedID_.empty() && !f.m.RenameError.empty() && !staleRefusal_) {
    int kind = f.m.RenameError == "too_long" ? 1 : 2;
    p.renameID = savedID_;
    p.renameText = savedText_;
    p.renameFocus = true;
    refusal_ = errorText(f, kind);
    refusedText_ = savedText_;
    savedID_.clear();
  }
  if (p.renameID.empty()) return;
  // The station can leave the list while its dialog is open; the dialog then closes without a
  // command.
  const catalog::Station* st = p.stationByID(f, p.renameID);
  if (!st) {
    p.renameID.clear();
    refusal_.clear();
    return;
  }
  std::string id = p.renameID;
  std::string err = errorText(f, checkFavoriteName(p.renameText));
  // The local check goes first. A refusal stands while the text equals the refused one: once
  // another valid text is typed it is forgotten, and typing the refused text again does not bring
  // it back.
  if (err.empty() && !refusal_.empty()) {
    if (p.renameText == refusedText_) {
      err = refusal_;
    } else {
      refusal_.clear();
    }
  }
  bool custom = false;
  std::string previous;
  if (auto it = f.m.FavoriteNames.find(id); it != f.m.FavoriteNames.end() && it->second.Custom) {
    custom = true;
    previous = it->second.Name;
  }
  float k = f.k;
  enum { none, submit, reset, cancel } act = none;
  std::string title(f.s.t("renameTitle"));
  bool open = true;
  c.Dialog("renamedlg", open, [&] {
    c.Column("renamecard")
        .Width(336)
        .Background(f.pal.PanelSolid)
        .Radius(12)
        .Border(1, f.pal.Hairline)
        .Shadow({.x = 0, .y = 10, .blur = 30, .color = Color::Rgba(0, 0, 0, 77)})
        .Padding(20)
        .Gap(12)
        .Label(title)
        .Children([&] {
          c.Text(title).FontSize(14 * k).FontWeight(650).TextColor(f.pal.Text).MinWidth(0).Lines(0);
          tk::El field = c.TextInput("renamefield", p.renameText);
          field.Label(title).Grow(0);
          if (p.renameFocus) {
            field.Focus();
            p.renameFocus = false;
          }
          // The request to select stays set until the selection covers the whole text, so it is
          // repeated in later frames if needed. The length is compared in code points: "Радио"
          // counts 5, not its 10 bytes.
          if (p.renameSelect) {
            field.SelectAll();
            if (size_t(field.SelectionLength()) == base::utf8::RuneCount(p.renameText)) {
              p.renameSelect = false;
            }
          }
          if (field.Submitted()) act = submit;
          if (!err.empty()) {
            c.Text(err)
                .Key("renameerr")
                .FontSize(12 * k)
                .TextColor(f.pal.Danger)
                .MinWidth(0)
                .Lines(0);
          }
          c.Row().Wrap().Gap(8).Justify(tk::Justify::End).Children([&] {
            if (custom &&
                textButton(c, f.s.t("resetName"), false, f.pal, "renamereset").Clicked()) {
              act = reset;
            }
            if (textButton(c, f.s.t("cancel"), false, f.pal, "renamecancel").Clicked())
              act = cancel;
            tk::El save = textButton(c, f.s.t("save"), true, f.pal, "renamesave");
            save.Disabled(!err.empty());
            if (save.Clicked()) act = submit;
          });
        });
  });
  if (!open) act = cancel;
  // The field can submit by itself, which the disabled Save button does not prevent, so a submit
  // with an error is dropped here and the dialog stays open.
  if (act == submit && !err.empty()) act = none;
  if (act == none) return;
  auto* renamer = ask<favoriteRenamer>(p.cmd);
  if (act == submit && renamer) {
    std::string text = p.renameText;
    renamer->RenameFavorite(id, text);
    savedID_ = id;
    savedText_ = text;
    // An error already in the model at this moment answers an earlier save. It is marked stale
    // until the model's error has been empty once.
    staleRefusal_ = !f.m.RenameError.empty();
    tk::ToastSpec t;
    t.key = "rename";
    t.title = std::string(f.s.t("renamed"));
    t.actionLabel = std::string(f.s.t("undo"));
    // Undo runs after this frame, so it looks up the renamer again and owns copies of the ID and
    // name. Without an earlier custom name, previous is empty, which sends the same command as a
    // reset.
    t.action = [&p, id, previous] {
      if (auto* r = ask<favoriteRenamer>(p.cmd)) r->RenameFavorite(id, previous);
    };
    t.onClose = p.toastClosed("rename");
    t.closeLabel = std::string(f.s.t("close"));
    c.Toast(std::move(t));
  } else if (act == reset && renamer) {
    renamer->RenameFavorite(id, "");
    savedID_.clear();
  }
  refusal_.clear();
  p.focusRowID = id;
  p.renameID.clear();
}

}  // namespace sonavel::ui
