/*
 * Draws the About window anew from the current model on each View call and passes presses on to
 * the command object. View takes the model, language and palette, places the initial focus and
 * lets aboutContent lay out icon, version, update state, links and credits. The text helpers
 * return an empty string for "nothing to show", which the layout uses to leave a row out. Focus
 * depends on the same keys and conditions as the layout, so the two have to change together.
 */
#include "ui/about.h"

#include "buildinfo/buildinfo.h"
#include "ui/flat_text.h"
#include "ui/genre_art.h"

namespace sonavel::ui {

namespace {

// `name` is the identifier: it forms the control's key and is what OpenAboutLink receives. `en`
// and `ru` are only shown.
struct link {
  std::string_view name, en, ru;
};

// The first entry takes the keyboard focus when the update check cannot, so reordering the rows
// moves that focus too.
constexpr link kLinks[] = {
    {"website", "Website: ", "Сайт: "},
    {"licenses", "Licenses", "Лицензии"},
    {"privacy", "Privacy policy", "Политика конфиденциальности"},
    {"support", "Support Sonavel", "Поддержать Sonavel"},
};

// English and Russian texts; another language looks the composed English
// text up whole in its translation map.
std::string tr(const strs& s, const std::string& en, const std::string& ru) {
  return Translate(s.lang, en, ru);
}

}  // namespace

std::string siteHost() {
  std::string_view u = buildinfo::kProductURL;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  if (auto p = u.find_first_of("/?#"); p != std::string_view::npos) u = u.substr(0, p);
  return std::string(u);
}

// Empty when updates are disabled or the state has no text of its own; the caller then draws no
// line.
std::string updateLine(const UpdateStatus& u, const strs& s) {
  if (!u.Enabled) return {};
  switch (u.State) {
    case UpdateState::Checking:
      return tr(s, "Checking for updates…", "Проверка обновлений…");
    case UpdateState::UpToDate:
      if (!u.Latest.empty())
        return tr(s, "Sonavel is up to date (latest: " + u.Latest + ").",
                  "У вас последняя версия (актуальная: " + u.Latest + ").");
      return tr(s, "Sonavel is up to date.", "У вас последняя версия.");
    case UpdateState::Available:
      return tr(s, "Version " + u.Latest + " is available.", "Доступна версия " + u.Latest + ".");
    case UpdateState::Failed:
      return tr(s, "Could not check for updates.", "Не удалось проверить обновления.");
    default:
      return {};
  }
}

// Also decides whether the download button exists, since an empty label hides it. A managed
// installation gets no button, though updateLine still announces the version.
std::string updateDownloadLabel(const UpdateStatus& u, const strs& s) {
  if (!u.Enabled || u.Managed || u.State != UpdateState::Available) return {};
  return tr(s, "Download " + u.Latest, "Скачать " + u.Latest);
}

// Draws the control and returns true when it was clicked while enabled. A disabled one is still
// drawn, in the muted colour and with no underline, and its clicks are dropped here, so callers
// need no check of their own.
bool aboutAction(tk::Ctx& c, std::string_view key, std::string_view text, bool enabled,
                 const Palette& pal, bool link) {
  tk::El b = c.Button(key, link ? tk::Role::Link : tk::Role::Button)
                 .Radius(4)
                 .Label(text)
                 .Description(text);
  // Keyboard focus underlines the text just as hovering does.
  bool lit = enabled && (b.Hovered() || b.FocusVisible());
  b.Children([&] {
    c.Text(text)
        .TextColor(enabled ? pal.Accent : pal.Muted)
        .TextAlign(framework::text::Align::Center)
        .Underline(lit);
  });
  return enabled && b.Clicked();
}

// Either pointer may be null: without `updates` the whole update block is left out, while without
// `links` the links are still drawn but pressing them does nothing.
void aboutContent(tk::Ctx& c, std::string_view version, const UpdateStatus& u, const strs& s,
                  const Palette& pal, aboutLinks* links, aboutUpdates* updates) {
  const float ts = textScale(c);
  c.Column("aboutcontent").Align(tk::Align::Center).Gap(6).Children([&] {
    if (std::optional<Bitmap> icon = appIcon()) {
      c.Image(*icon).Key("abouticon").Size(72 * ts, 72 * ts).Radius(16 * ts).Label(s.appIcon);
    }
    c.Text(s.appName)
        .Key("aboutname")
        .FontSize(17 * ts)
        .FontWeight(650)
        .TextAlign(framework::text::Align::Center);
    c.Text(tr(s, "Version", "Версия") + " " + std::string(version))
        .Key("aboutversion")
        .TextColor(pal.Muted)
        .TextAlign(framework::text::Align::Center);
    if (u.Enabled && updates != nullptr) {
      std::string line = updateLine(u, s);
      if (!line.empty())
        c.Text(line)
            .Key("aboutupdate")
            .TextColor(pal.Muted)
            .TextAlign(framework::text::Align::Center);
      // Stays in place but disabled while a check runs, so the layout does not jump and a second
      // check cannot be started from here.
      if (aboutAction(c, "aboutcheck", tr(s, "Check for Updates…", "Проверить обновления…"),
                      u.State != UpdateState::Checking, pal))
        updates->CheckForUpdates();
      std::string dl = updateDownloadLabel(u, s);
      if (!dl.empty() && aboutAction(c, "aboutdownload", dl, true, pal))
        updates->OpenUpdateDownload();
    }
    for (const link& l : kLinks) {
      std::string label = Translate(s.lang, l.en, l.ru);
      if (l.name == "website") label += siteHost();
      // The control is called before `links` is tested; in the other order a null pointer would
      // stop the row from being drawn.
      if (aboutAction(c, "aboutlink:" + std::string(l.name), label, true, pal, true) && links)
        links->OpenAboutLink(std::string(l.name));
    }
    for (const std::pair<std::string_view, std::string_view>& n :
         {std::pair<std::string_view, std::string_view>{"Track data: MusicBrainz (CC0)",
                                                        "Данные о треках: MusicBrainz (CC0)"},
          {"Covers: Cover Art Archive. Rights stay with the holders.",
           "Обложки: Cover Art Archive. Права остаются у правообладателей."}}) {
      c.Text(Translate(s.lang, n.first, n.second))
          .FontSize(12 * ts)
          .TextColor(pal.Muted)
          .TextAlign(framework::text::Align::Center)
          .Lines(0);
    }
  });
}

void About::View(tk::Ctx& c) {
  AboutModel m = model_();
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float ts = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * ts);
  // The one command object may implement either interface, both or neither; a failed cast gives
  // null, which aboutContent accepts.
  auto* links = dynamic_cast<aboutLinks*>(cmd_);
  auto* updates = dynamic_cast<aboutUpdates*>(cmd_);
  // The window gets the keyboard with nothing focused in it: its first
  // control takes the focus (the update check while it can be pressed),
  // so that a screen reader says where the keyboard is.
  const bool keyboard = c.Input().WindowFocused();
  // Acts only on the call where the window gains the keyboard, and only if no control has focus,
  // so a user's later choice is not overridden.
  if (keyboard && !hadKeyboard_ && c.FocusedKey().empty()) {
    // Mirrors the conditions under which aboutContent draws the check button enabled; if they
    // drift apart, focus could go to a key that is absent or disabled.
    const bool check =
        m.Update.Enabled && updates != nullptr && m.Update.State != UpdateState::Checking;
    c.Input().Focus(check ? "aboutcheck" : "aboutlink:" + std::string(kLinks[0].name));
  }
  // Stored on every call, after the test above, so that losing the keyboard arms the focus step
  // for the next time.
  hadKeyboard_ = keyboard;
  // A window smaller than its content (one fitted into a small screen at a
  // large scale) scrolls it, so that its last lines stay in reach; in a
  // window that holds it the content stays centred.
  c.Scroll("aboutscroll", scroll_).Grow(1).MinHeight(0).Children([&] {
    // The minimum height equal to the window's is what gives Center room to work when the content
    // is short; taller content grows past it and scrolls.
    c.Column("aboutwin").MinHeight(c.Height()).Padding(28, 24).Center().Children([&] {
      aboutContent(c, m.Version, m.Update, s, pal, links, updates);
    });
  });
}

}  // namespace sonavel::ui
