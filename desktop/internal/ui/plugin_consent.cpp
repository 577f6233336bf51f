/*
 * Draws the consent window afresh on each call to View: a heading, a scrolling body and a button
 * row, chosen by the phase of the review. View takes one copy of the model and hands it to the
 * title, the body and the buttons, so the parts of a frame agree on the phase and trust. The
 * user's decision leaves through Allow or Cancel on the commands object, and its effect comes back
 * with a later read of the model. The wording for trust and for updates is chosen in several
 * places, which have to stay in step.
 */
#include "ui/plugin_consent.h"

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/plugin_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {}  // namespace

// The order of the checks sets the priority. Failure comes first, then the unverified warning,
// then the update wording: an unverified package with PreviousVersion "1.0" is titled as an
// unverified install during review, not as an update. Once its phase moves on to committing or
// done, the same package reads "Update a plugin".
std::string consentTitle(const ConsentModel& m, const strs& s) {
  if (m.Phase == shell::kPhaseFailed)
    return Translate(s.lang, "Could not add the plugin", "Не удалось добавить плагин");
  if (m.Phase == shell::kPhaseReview && m.Trust == shell::kTrustUnverified) {
    return Translate(s.lang, "Install plugin from an unverified publisher",
                     "Установка плагина от непроверенного издателя");
  }
  if (!m.PreviousVersion.empty()) return Translate(s.lang, "Update a plugin", "Обновить плагин");
  return Translate(s.lang, "Add a plugin", "Добавить плагин");
}

void Consent::View(tk::Ctx& c) {
  // Calling an empty std::function throws, so a missing model is replaced by a default state.
  ConsentModel m = model ? model() : ConsentModel{};
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float k = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * k);
  // Escape does what the Cancel and Close buttons do. It is ignored while committing, when the
  // button row is absent too, so this window offers no way to interrupt a commit.
  if (m.Phase != shell::kPhaseCommitting && c.KeyPressed(tk::key::Escape) && cmd != nullptr) {
    cmd->Cancel();
  }
  c.Column("consent")
      .Grow(1)
      .Padding(framework::Insets{20, 24, 20, 24})
      .Gap(10)
      .Align(tk::Align::Stretch)
      .Children([&] {
        c.Text(consentTitle(m, s)).FontSize(17 * k).FontWeight(650).HeadingLevel(1).Lines(0);
        auto& scroll = c.State<tk::ScrollState>("consent:body");
        // Lines that reach the view's edge would run under the bar's thumb.
        c.Scroll("body", scroll, tk::Axis::Y, {.clearOfBars = true})
            .Grow(1)
            .Basis(0)
            .MinHeight(120)
            .Children([&] {
              c.Column().Gap(8).Align(tk::Align::Stretch).Children([&] { body(c, s, k, m, pal); });
            });
        // The buttons stay outside the scroll area, so a long list of permissions cannot push them
        // out of reach.
        buttons(c, s, m, pal);
      });
}

// Chooses the content below the heading. A phase without a case here draws an empty body, while
// the heading and the Cancel button remain.
void Consent::body(tk::Ctx& c, const strs& s, float k, const ConsentModel& m, const Palette& pal) {
  switch (m.Phase) {
    case shell::kPhaseReview:
      return review(c, s, k, m, pal);
    case shell::kPhaseCommitting:
      c.Row("working").Gap(8).Align(tk::Align::Center).Children([&] {
        c.Box().Size(16, 16).Center().Children([&] { spinner(c, pal.Text); });
        c.Text(Translate(s.lang, "Working…", "Подождите…")).FontWeight(600);
      });
      return;
    case shell::kPhaseDone:
      c.Row("added").Gap(8).Align(tk::Align::Center).Children([&] {
        c.Icon(icon("check", 2), 16).TextColor(pal.Accent).Shrink(0);
        c.Text(
             Translate(s.lang, "The plugin is added. You can turn it off or remove it in Plugins.",
                       "Плагин добавлен. Вы можете выключить или удалить его в разделе «Плагины»."))
            .FontWeight(600)
            .Lines(0)
            .Grow(1)
            .MinWidth(0);
      });
      return;
    case shell::kPhaseFailed:
      c.Text(std::string(failureText(m.Failure).in(s)))
          .Key("failure")
          .FontWeight(600)
          .TextColor(pal.Danger)
          .Lines(0);
      return;
    default:
      return;
  }
}

// Puts the facts in the order of the decision: the warning, the plugin, its publisher and key,
// then what it may do and reach. Sections with no data are left out, so a plugin without
// destinations or media shows no empty address lists.
void Consent::review(tk::Ctx& c, const strs& s, float k, const ConsentModel& m,
                     const Palette& pal) {
  auto label = [&](const std::string& t) {
    return c.Text(t).FontSize(12 * k).TextColor(pal.Muted).Lines(0);
  };
  auto line = [&](const std::string& t) { return c.Text(t).Lines(0); };
  // Fingerprints and addresses are forced left to right, so their characters keep their order in
  // any surrounding text.
  auto code = [&](std::string_view key, const std::string& t) {
    return c.SelectableText(key, t).FontFamily("monospace").Ltr().FontSize(12.5f * k);
  };
  if (m.Trust == shell::kTrustUnverified) {
    line(Translate(
             s.lang,
             "Sonavel has not verified this publisher. Anyone can make a plugin. A plugin is a "
             "program that runs on this computer. Install it only if you trust the publisher and "
             "got the file from a source that you trust.",
             "Sonavel не проверил этого издателя. Плагин может сделать кто угодно. Плагин — это "
             "программа, которая работает на этом компьютере. Устанавливайте его, только если "
             "доверяете издателю и получили файл из надёжного источника."))
        .Key("intro")
        .FontWeight(650)
        .TextColor(pal.Warning);
  } else {
    line(Translate(
             s.lang,
             "A plugin is a program. It runs on this computer. Add it only if you trust its "
             "publisher.",
             "Плагин — это программа. Он работает на этом компьютере. Добавляйте его, только если "
             "доверяете издателю."))
        .Key("intro");
  }
  label(Translate(s.lang, "Plugin", "Плагин"));
  c.SelectableText("package", m.PackageID).FontFamily("monospace").Ltr().FontWeight(650);
  label(put(Translate(s.lang, "Version {v}", "Версия {v}"), "v", m.Version));
  // A non-empty PreviousVersion is what marks an update; the title and the label of the allow
  // button use the same test.
  if (!m.PreviousVersion.empty()) {
    line(put(Translate(s.lang, "This version asks for more access than version {v}.",
                       "Эта версия просит больше доступа, чем версия {v}."),
             "v", m.PreviousVersion))
        .Key("update-note")
        .FontWeight(600);
  }
  if (!m.Roles.empty()) {
    label(Translate(s.lang, "Type", "Тип"));
    for (const std::string& r : m.Roles) line(std::string(roleText(r).in(s)));
  }
  // A name counts as verified only at this trust level. At the other levels it is the package's
  // own claim and is labelled so, or left out when it is empty.
  if (m.Trust == shell::kTrustVerifiedPublisher) {
    label(Translate(s.lang, "Verified publisher", "Проверенный издатель"));
    line(m.PublisherName).FontWeight(650);
    line(Translate(s.lang, "Sonavel verified this publisher.", "Sonavel проверил этого издателя."))
        .Key("verified")
        .TextColor(pal.Accent);
  } else if (!m.PublisherName.empty()) {
    label(Translate(s.lang, "Publisher name (the package says this; Sonavel did not check it)",
                    "Имя издателя (так сказано в пакете; Sonavel его не проверял)"));
    line(m.PublisherName).FontWeight(650);
  }
  label(Translate(s.lang, "Publisher key", "Ключ издателя"));
  label(Translate(s.lang, "Fingerprint", "Отпечаток"));
  std::vector<std::string> fp = fingerprintLines(m.KeyID);
  for (size_t i = 0; i < fp.size(); ++i) code("fp:" + std::to_string(i), fp[i]);
  // The two notes can share the key "trust-note" because their branches exclude each other. A
  // verified publisher gets no note here, as its block above already says so.
  if (m.Trust == shell::kTrustKnownKey) {
    label(Translate(s.lang, "You trust this key.", "Вы доверяете этому ключу.")).Key("trust-note");
  } else if (m.Trust == shell::kTrustUnverified) {
    line(Translate(s.lang, "Sonavel has not verified this publisher.",
                   "Sonavel не проверил этого издателя."))
        .Key("trust-note")
        .FontWeight(600)
        .TextColor(pal.Warning);
  }
  c.Box().Height(1).Background(pal.Sep).Shrink(0);
  line(Translate(s.lang, "This plugin asks to:", "Плагин просит разрешения:")).FontWeight(650);
  // The row's key comes from the permission code and is the same for new and old permissions, so
  // codes must not repeat within the list.
  for (const ConsentPermission& p : m.Permissions) {
    std::string d(permissionText(p.Code).in(s));
    if (p.New) {
      line(put(Translate(s.lang, "New: {text}", "Новое: {text}"), "text", d))
          .Key("perm:" + p.Code)
          .FontWeight(650);
    } else {
      line(d).Key("perm:" + p.Code);
    }
  }
  if (!m.Destinations.empty()) {
    line(Translate(s.lang, "It may connect only to these addresses:",
                   "Он может подключаться только к этим адресам:"))
        .FontWeight(650);
    for (size_t i = 0; i < m.Destinations.size(); ++i) {
      code("dest:" + std::to_string(i), m.Destinations[i]);
    }
  }
  if (!m.Media.empty()) {
    line(Translate(s.lang, "It may play video only from these addresses:",
                   "Он может воспроизводить видео только с этих адресов:"))
        .FontWeight(650);
    for (size_t i = 0; i < m.Media.size(); ++i) {
      std::string kinds;
      // The inner parentheses are needed because + binds tighter than ?:. Without them the empty
      // case would add just "", `kinds` would stay empty and no kind would ever be listed. With
      // kinds "a" and "b" the row ends in "(a, b)".
      for (const std::string& kd : m.Media[i].Kinds) kinds += (kinds.empty() ? "" : ", ") + kd;
      code("media:" + std::to_string(i), m.Media[i].Origin + " (" + kinds + ")");
    }
  }
  if (!m.WindowLabel.empty()) {
    line(put(Translate(s.lang, "It adds a tray item and a window: {label}",
                       "Он добавляет пункт в меню в трее и окно: {label}"),
             "label", m.WindowLabel));
  }
  // Any one of the three sections is enough to show this line; a plugin that lists permissions
  // alone does not get it.
  if (!m.Destinations.empty() || !m.Media.empty() || !m.WindowLabel.empty()) {
    line(Translate(s.lang, "The publisher of this plugin answers for its content and sources.",
                   "Издатель этого плагина отвечает за его содержимое и источники."))
        .Key("answers")
        .FontWeight(650);
  }
  // The text speaks of "the addresses above", so it has to stay below the address lists. The model
  // decides whether it applies.
  if (m.Combined) {
    line(Translate(
             s.lang,
             "This plugin can see the track that plays. It can send track names to the "
             "addresses above.",
             "Этот плагин видит, какой трек играет. Он может отправлять названия треков на адреса "
             "выше."))
        .Key("combined")
        .FontWeight(650)
        .TextColor(pal.Warning);
  }
}

// Draws nothing while committing. A finished or failed commit gets a single Close button, which
// also goes through Cancel, since that drops the review and hides the window.
void Consent::buttons(tk::Ctx& c, const strs& s, const ConsentModel& m, const Palette& pal) {
  if (m.Phase == shell::kPhaseCommitting) return;
  c.Row("buttons").Gap(8).Align(tk::Align::Center).Children([&] {
    c.Spacer();
    if (m.Phase == shell::kPhaseDone || m.Phase == shell::kPhaseFailed) {
      if (textButton(c, Translate(s.lang, "Close", "Закрыть"), true, pal, "close").Clicked() &&
          cmd) {
        cmd->Cancel();
      }
      return;
    }
    // textButton both draws the button and reports its click, so it must stand before the `cmd`
    // test: the other way round, a null `cmd` would hide the button.
    if (textButton(c, Translate(s.lang, "Cancel", "Отмена"), false, pal, "cancel").Clicked() &&
        cmd) {
      cmd->Cancel();
    }
    // Outside the review phase there is nothing to approve, so Cancel stands alone.
    if (m.Phase != shell::kPhaseReview) return;
    // Trust is tested before the update, as in consentTitle, so an unverified update reads "Trust
    // and Install" under the matching title.
    std::string allow = m.Trust == shell::kTrustUnverified
                            ? Translate(s.lang, "Trust and Install", "Доверять и установить")
                        : !m.PreviousVersion.empty()
                            ? Translate(s.lang, "Allow and Update", "Разрешить и обновить")
                            : Translate(s.lang, "Allow and Add", "Разрешить и добавить");
    if (textButton(c, allow, true, pal, "allow").Clicked() && cmd) cmd->Allow();
  });
}

}  // namespace sonavel::ui
