// The station forms (add, edit, request) and the options menu behind the
// header's gear button.
#include "ui/forms.h"

#include "base/unicode/props.h"
#include "base/url/url.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"

namespace sonavel::ui {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::unicode::TrimWhiteSpace(s)); }

}  // namespace

// ---- checks and texts ----

bool validStreamURL(std::string_view text) {
  auto u = base::url::Parse(base::unicode::TrimWhiteSpace(text));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

bool loginOverHTTP(std::string_view text) {
  auto u = base::url::Parse(base::unicode::TrimWhiteSpace(text));
  // A lone password travels in the clear just as well as a user name.
  return u && u->scheme == "http" && u->user &&
         (!u->user->username.empty() || !u->user->password.empty());
}

std::string formErrText(const strs& s, const FormError& kind) {
  if (kind.empty()) return {};
  if (kind == "secret") return std::string(s.t("errFormSecret"));
  if (kind == "invalid") return std::string(s.t("errFormInvalid"));
  if (kind == "too_long") return std::string(s.t("errFormTooLong"));
  if (kind == "duplicate") return std::string(s.t("errFormDuplicate"));
  return std::string(s.t("errFormOther"));
}

FormError formErrorKind(const base::Error& err) {
  if (!err) return {};
  if (const FormErr* f = base::As<FormErr>(err); f && !f->Kind.empty()) return f->Kind;
  return "other";
}

// ---- opening and closing ----

void Panel::openAddForm() {
  form = 1;
  formFocus = true;
  formEditID.clear();
  formErr.clear();
  formURL.clear();
  formName.clear();
  formDesc.clear();
  formChecked.clear();
  formNameSet = false;
  searchFocused = false;
}

void Panel::openEditForm(const catalog::Station& s) {
  form = 1;
  formFocus = true;
  searchFocused = false;
  formErr.clear();
  formURL.clear();
  formName.clear();
  formDesc.clear();
  formChecked.clear();
  formHasLogin = false;
  formRemoveLogin = false;
  formEditID = s.ID;
  std::string address = s.StreamURL;
  if (model) {
    app::Model m = model();
    if (auto it = m.Custom.find(s.ID); it != m.Custom.end()) {
      formHasLogin = it->second.HasLogin;
      if (!it->second.InputURL.empty()) address = it->second.InputURL;
    }
  }
  formURL = address;
  formName = s.Name;
  formDesc = s.Description;
  formNameSet = true;
  formChecked = trimmed(address);
}

void Panel::openRequestForm(std::string_view text) {
  form = 2;
  formFocus = true;
  formEditID.clear();
  formErr.clear();
  formQuery = std::string(text);
  searchFocused = false;
}

// ---- the scene ----

void Panel::formScene(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const Palette& p = f.pal;
  std::string title(form == 2             ? f.s.t("requestTitle")
                    : !formEditID.empty() ? f.s.t("editTitle")
                                          : f.s.t("addTitle"));
  c.Column("form").Grow(1).Basis(0).MinHeight(0).Children([&] {
    c.Row().Height(48 * k).Shrink(0).Padding(10, 12).Gap(8).Align(tk::Align::Center).Children([&] {
      tk::El back = iconButton(c, c.Rtl() ? "right" : "left", f.s.np.back, p.Text, p, "formback");
      if (back.Clicked()) closeForm();
      flatText(c, title, {.size = 13, .lh = 16.9f, .weight = 600, .color = p.Text, .align = 1})
          .Grow(1)
          .Basis(0)
          .HeadingLevel(1);
      c.Box().Size(28 * k, 28 * k).Shrink(0);
    });
    c.Scroll("formbody", formScroll_, tk::Axis::Y, {.bars = false})
        .Grow(1)
        .Basis(0)
        .MinHeight(0)
        .Children([&] {
          c.Column().Padding(framework::Insets{8, 12, 16, 12}).Gap(8).Shrink(0).Children([&] {
            if (form == 1) {
              addForm(f);
            } else {
              requestForm(f);
            }
          });
        });
  });
}

tk::El Panel::formField(frame& f, std::string_view key, std::string_view label, std::string& text,
                        bool focus, std::string_view placeholder) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const Palette& p = f.pal;
  flatText(c, label, {.size = 12, .lh = 16.2f, .weight = 500, .color = p.Muted});
  std::optional<tk::El> input;
  tk::El row =
      c.Row()
          .Height(34 * k)
          .Shrink(0)
          .Padding(0, 10)
          .Radius(8)
          .Background(p.Field)
          .Align(tk::Align::Center)
          .Children([&] {
            tk::TextOpts o;
            o.placeholder = std::string(placeholder);
            input =
                c.TextInput(key, text, o).FontSize(14 * k).TextColor(p.Text).Label(label).Grow(1);
            if (focus) input->Focus();
          });
  // The field shows where the keyboard is, as the toolkit's buttons do.
  if (input->FocusVisible()) row.Ring(2, p.Accent, 1);
  return *input;
}

// A line of form text, 12 × k, that is its own accessible label.
static void formLine(frame& f, std::string_view text, Color col) {
  f.c.Text(text).FontSize(12 * f.k).TextColor(col).Lines(0).Label(text).Shrink(0);
}

// The address check's line: a slot at least one line high whatever font
// draws its mark, so that its answers replacing each other (and the wait
// between them) move nothing below.
static void checkLine(frame& f, std::string_view text, Color col, std::string_view key = {}) {
  f.c.Column().MinHeight(18 * f.k).Shrink(0).Justify(tk::Justify::Center).Children([&] {
    tk::El t = f.c.Text(text).FontSize(12 * f.k).TextColor(col).Lines(0).Label(text).Shrink(0);
    if (!key.empty()) t.Key(key);
  });
}

void Panel::addForm(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  const strs& s = f.s;
  bool focus = formFocus;
  formFocus = false;
  bool editing = !formEditID.empty();

  std::string example = "https://radio.example.com/live.mp3";
  std::string placeholder = (s.lang == "ru" ? "Например: " : "For example: ") + example;
  tk::El url = formField(f, "addurl", s.t("streamAddress"), formURL, focus, placeholder);
  std::string address = trimmed(formURL);
  bool valid = validStreamURL(address);
  if (url.Changed() && valid && address != formChecked) {
    formChecked = address;
    if (auto* sc = ask<streamChecker>(cmd)) sc->CheckStreamURL(address);
  }
  ui::AddCheck check = AddCheck ? AddCheck() : ui::AddCheck{};
  if (check.URL != address) check = {};

  if (!address.empty()) {
    if (!valid) {
      checkLine(f, s.t("badURL"), p.Danger);
    } else if (check.State == addChecking) {
      checkLine(f, s.t("checking"), p.Muted);
    } else if (check.State == addPassed) {
      checkLine(f, "✓ " + check.Detail, p.Muted);
    } else if (check.State == addFailed) {
      checkLine(f, "✕ " + check.Detail, p.Danger);
    } else {
      // The check of the address typed last has not answered yet: its line
      // keeps its room, so the fields below stay where the pointer aims.
      checkLine(f, "", p.Muted, "addcheckroom");
    }
  }
  if (loginOverHTTP(address)) formLine(f, s.t("loginHTTPWarn"), p.Muted);
  if (editing && formHasLogin && address.find('@') == std::string::npos) {
    if (formRemoveLogin) {
      formLine(f, s.t("loginRemoved"), p.Muted);
    } else {
      c.Row().Gap(8).Align(tk::Align::Center).Shrink(0).Children([&] {
        formLine(f, s.t("loginSaved"), p.Muted);
        if (textButton(c, s.t("removeLogin"), false, p, "removelogin").Clicked()) {
          formRemoveLogin = true;
        }
      });
    }
  }
  if (check.State == addPassed && !check.Name.empty() && !formNameSet) formName = check.Name;

  std::string nameBefore = formName;
  tk::El name = formField(f, "addname", s.t("nameLabel"), formName, false, {});
  if (formName != nameBefore) formNameSet = true;
  tk::El desc = formField(f, "adddesc", s.t("descLabel"), formDesc, false, {});
  if (url.Changed() || name.Changed() || desc.Changed()) formErr.clear();

  std::string err = formErrText(s, formErr);
  if (!err.empty()) {
    formLine(f, err, p.Danger);
    // The refusal is the address field's: a screen reader on the field
    // reads it as the field's error.
    if (formErr == "duplicate" || formErr == "secret") {
      url.Description(err);
      url.GetNode().access.invalid = true;
    }
  }

  c.Row().Gap(8).Wrap().Justify(tk::Justify::End).Shrink(0).Children([&] {
    if (textButton(c, s.t("cancel"), false, p, "addcancel").Clicked()) closeForm();
    if (valid && check.State == addFailed) {
      if (textButton(c, s.t("saveUnchecked"), false, p, "addunchecked").Clicked()) {
        saveForm(f, address, true);
      }
    }
    bool disabled = !valid || check.State == addChecking || check.State == addFailed;
    tk::El go = textButton(c, s.t(editing ? "save" : "addToFav"), true, p, "addgo");
    go.Disabled(disabled);
    if (disabled) {
      go.Opacity(0.5f);
      i18n why = address.empty()
                     ? i18n{"Enter the stream address first.", "Сначала введите адрес потока."}
                 : !valid ? i18n{"The address must start with http:// or https://.",
                                 "Адрес должен начинаться с http:// или https://."}
                 : check.State == addChecking
                     ? i18n{"Wait for the check of the address.", "Дождитесь проверки адреса."}
                     : i18n{
                           "The address did not pass the check. Fix it, or use Save without "
                           "checking.",
                           "Адрес не прошёл проверку. Исправьте его или выберите «Сохранить без "
                           "проверки»."};
      // In place of the label textButton gave it as its description.
      go.GetNode().access.description = std::string(why.in(s));
    }
    if (go.Clicked()) saveForm(f, address, check.State != addPassed);
  });
}

void Panel::saveForm(frame& f, std::string_view address, bool unchecked) {
  std::string url(address), name = trimmed(formName), desc = trimmed(formDesc);
  base::Error err;
  bool editing = !formEditID.empty();
  if (editing) {
    if (auto* eo = ask<stationEditorOpts>(cmd)) {
      err = eo->EditStationWith(formEditID, url, name, desc, {.RemoveLogin = formRemoveLogin});
    } else if (auto* ed = ask<stationEditor>(cmd)) {
      err = ed->EditStation(formEditID, url, name, desc);
    }
  } else if (auto* ad = ask<stationAdder>(cmd)) {
    err = ad->AddStation(url, name, desc, unchecked);
  } else if (auto* an = ask<stationAdderNoError>(cmd)) {
    an->AddStation(url, name, desc, unchecked);
  }
  if (err) {
    formErr = formErrorKind(err);
    // Said where the keyboard is (the button just pressed), besides shown.
    f.c.Announce(formErrText(f.s, formErr));
    return;
  }
  form = 0;
  formEditID.clear();
  formErr.clear();
  if (!editing) {
    tab = tabMy;
    // Saved from a search (its "Nothing found" page, say), the search would
    // stay over the My tab and show the same page again, with no sign of
    // the new station: the search ends, and the station's row is in view.
    // (Not clearSearch: the keyboard goes to the new row, not the field.)
    endSearch();
    focusAdded_ = true;
    favoritesAtSave_ = {f.m.Favorites.begin(), f.m.Favorites.end()};
  }
  // A failure that came before the save, while the form covered the panel,
  // belongs to the station played earlier: its sheet would open over the
  // station just saved. The hero's "Details" still opens it.
  const playback::Snapshot& pb = f.m.Playback;
  if (pb.State == playback::State::kFailed && f.m.Current) sheetClosed = {pb.Gen, pb.StationID};
  f.c.RequestFrame();
}

void Panel::requestForm(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  const strs& s = f.s;
  bool focus = formFocus;
  formFocus = false;
  formField(f, "reqfield", s.t("requestHint"), formQuery, focus, {});
  formLine(f, s.t("requestNote"), p.Muted);
  std::string text = trimmed(formQuery);
  c.Row().Gap(8).Wrap().Justify(tk::Justify::End).Shrink(0).Children([&] {
    if (textButton(c, s.t("cancel"), false, p, "reqcancel").Clicked()) closeForm();
    tk::El send = textButton(c, s.t("send"), true, p, "reqsend");
    send.Disabled(text.empty());
    if (text.empty()) send.Opacity(0.5f);
    if (send.Clicked() && !text.empty()) {
      if (auto* r = ask<requester>(cmd)) r->RequestStation(text);
      closeForm();
    }
  });
}

// ---- the options menu ----

void Panel::optionsMenu(tk::Menu& menu, const strs& s) {
  using tk::kModPrimary;
  if (menu.Item(i18n{"Add station by URL…", "Добавить станцию по адресу…"}.in(s),
                {.key = "opt:add", .accel = {'n', kModPrimary}})) {
    openAddForm();
    formFrom_ = "opts";  // the menu's button
  }
  menu.Separator();
  bool any = false;
  if (auto* eq = ask<equalizerOpener>(cmd)) {
    any = true;
    if (menu.Item(i18n{"Equalizer…", "Эквалайзер…"}.in(s), {.key = "opt:equalizer"})) {
      eq->OpenEqualizer();
    }
  }
  if (auto* vis = ask<visualizerOpener>(cmd); vis && vis->VisualizerAvailable()) {
    any = true;
    if (menu.Item(i18n{"Visualizer", "Визуализатор"}.in(s), {.key = "opt:visualizer"})) {
      vis->OpenVisualizer();
    }
  }
  if (auto* so = ask<settingsOpener>(cmd)) {
    any = true;
    if (menu.Item(i18n{"Settings…", "Настройки…"}.in(s),
                  {.key = "opt:settings", .accel = {',', kModPrimary}})) {
      so->OpenSettings("");
    }
  }
  if (any) menu.Separator();
  if (menu.Item(i18n{"Report a problem…", "Сообщить о проблеме…"}.in(s), {.key = "opt:report"})) {
    reportAppProblem();
  }
  if (menu.Item(i18n{"Request a station…", "Предложить станцию…"}.in(s), {.key = "opt:request"})) {
    openRequestForm("");
    formFrom_ = "opts";  // the menu's button, as for the add form
  }
  if (auto* ab = ask<aboutOpener>(cmd)) {
    if (menu.Item(i18n{"About Sonavel", "О Sonavel"}.in(s), {.key = "opt:about"})) ab->OpenAbout();
  }
  menu.Separator();
}

void Panel::reportAppProblem() {
  if (auto* r = ask<appProblemReporter>(cmd)) {
    r->ReportAppProblem();
  } else if (auto* d = ask<diagnosticsCommands>(cmd)) {
    d->PrepareReport("");
  }
}

}  // namespace sonavel::ui
