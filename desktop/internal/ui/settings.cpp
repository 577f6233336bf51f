/*
 * Draws the settings screen from a table of sections and rows: a list of tabs at the side and the
 * page of the selected section. Each frame, View takes one model snapshot, replaces a hidden
 * section with General, draws the tabs and hands the same snapshot to content. Content gives some
 * sections a body of their own and returns; for the others it draws the table rows, then the extra
 * cards. The rows read their values from the snapshot and send changes out through cmd as a key
 * and a value. `section` is the state that Open, the tabs and the page share.
 */
#include "ui/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, i18n p) { return Translate(s.lang, p.en, p.ru); }

}  // namespace

// ---- the table ----

std::vector<settingSection> settingSections() {
  using x = const xstrs&;
  // The order here is the order of the tabs. Positional rows give key, kind, label and hint; rows
  // with choices or conditions name their fields. The kind selects the widget in Settings::row: 0
  // checkbox, 1 choice, 2 speed, 3 language, 4 panel pin, 5 a label with fixed text.
  std::vector<settingSection> out;
  // A row's key looks up its value in the model's Bools or Choices and goes back through cmd, so a
  // renamed key no longer finds the value kept under the old one. panelPinned is the exception: it
  // reads PanelPinned and has its own command.
  out.push_back(
      {"general",
       "gear",
       [](x t) { return t.general; },
       {
           {"launchAtLogin", 0, {"Launch Sonavel at login", "Запускать Sonavel при входе"}},
           {.key = "dockIcon",
            .kind = 0,
            .label = {"Show icon in Dock", "Показывать значок в Dock"},
            .only = "darwin"},
           {.key = "menuBarText",
            .kind = 1,
            .label = {"Next to icon", "Рядом со значком"},
            .choices = {{"nothing", {"Nothing", "Ничего"}},
                        {"station", {"Station", "Станция"}},
                        {"track", {"Track", "Трек"}}},
            .only = "darwin"},
           {.key = "panelView",
            .kind = 1,
            .label = {"Panel view", "Вид панели"},
            .choices = {{"cover", {"Cover", "Обложка"}}, {"list", {"List", "Список"}}}},
           {.key = "coverColors",
            .kind = 1,
            .label = {"Colors from cover", "Цвета обложки"},
            .choices = {{"tint", {"Tint", "Тон"}},
                        {"full", {"Full", "Полные"}},
                        {"off", {"Off", "Выкл."}}}},
           {"panelPinned",
            4,
            {"Keep panel open", "Не закрывать панель"},
            {"The panel stays open when you click outside. Off at each launch.",
             "Панель не закрывается при щелчке вне её. При каждом запуске выключено."}},
           {"compactList", 0, {"Compact station list", "Компактный список станций"}},
           {"showLogos", 0, {"Show station logos", "Показывать логотипы станций"}},
           {"coverSearch",
            0,
            {"Search the internet for track covers", "Искать обложки треков в интернете"},
            {"Sends only artist and title to the cover service.",
             "Отправляет только исполнителя и название трека."}},
           {"downloadLogos",
            0,
            {"Download station logos and site icons",
             "Загружать логотипы станций и значки сайтов"}},
           {"notifyTrack",
            0,
            {"Notify on track change", "Уведомлять о смене трека"},
            {"Only when the panel is closed.", "Только когда панель закрыта."}},
           {"language", 3, {"Interface language", "Язык интерфейса"}},
           {.key = "windowMode",
            .kind = 1,
            .label = {"Window mode", "Режим окна"},
            .hint = {"Popup opens from the tray icon. Window has the system buttons and a fixed "
                     "width. The app restarts when you change it.",
                     "Всплывающая панель открывается из значка в трее. Окно имеет системные "
                     "кнопки и фиксированную ширину. Приложение перезапустится при смене."},
            .choices = {{"popup", {"Popup", "Панель"}}, {"window", {"Window", "Окно"}}}},
       }});
  // A null title makes secTitle choose the text by section id. Personalize is marked defaultOn, so
  // it shows checked while the model has no entry for its key; the row after it shows unchecked in
  // that case.
  out.push_back(
      {"discover",
       "search",
       nullptr,
       {
           {.key = "discover.personalize",
            .kind = 0,
            .label = {"Personalize Discover", "Персональные рекомендации в Обзоре"},
            .hint = {"Uses your listening on this account to pick suggestions.",
                     "Подбирает рекомендации по тому, что вы слушаете в этом аккаунте."},
            .defaultOn = true},
           {"discover.aiShelves",
            0,
            {"AI-shaped shelves", "Полки, составленные ИИ"},
            {"The server sends your genre and category preferences, with no account or device "
             "ID, to an AI service (DeepSeek, through DigitalOcean) to order the shelves.",
             "Сервер отправляет ваши предпочтения по жанрам и категориям, без аккаунта и "
             "идентификатора устройства, в сервис ИИ (DeepSeek через DigitalOcean), чтобы "
             "упорядочить полки."}},
       }});
  // Choice values are sent as text, also where they are numbers: picking "5 min" for
  // pauseDisconnect sends "5", and "Immediately" sends "0".
  out.push_back(
      {"playback",
       "play",
       [](x t) { return t.playbackSec; },
       {
           {.key = "onLaunch",
            .kind = 1,
            .label = {"On launch", "При запуске"},
            .choices = {{"nothing", {"Nothing", "Ничего"}},
                        {"resume", {"Resume the last station", "Продолжить последнюю станцию"}}}},
           {"resumeAfterSleep", 0, {"Resume after sleep", "Возобновлять после сна"}},
           {.key = "pauseDisconnect",
            .kind = 1,
            .label = {"On pause, disconnect after", "На паузе отключаться через"},
            .hint = {"While the connection stays open, you can resume from the pause point or "
                     "return to live.",
                     "Пока соединение открыто, можно продолжить с места паузы или вернуться в "
                     "эфир."},
            .choices = {{"0", {"Immediately", "Сразу"}},
                        {"1", {"1 min", "1 мин"}},
                        {"5", {"5 min", "5 мин"}},
                        {"15", {"15 min", "15 мин"}},
                        {"30", {"30 min", "30 мин"}}}},
           {.key = "streamQuality",
            .kind = 1,
            .label = {"Stream quality", "Качество потока"},
            .choices = {{"auto", {"Auto", "Авто"}},
                        {"high", {"High", "Высокое"}},
                        {"save", {"Save data", "Экономия трафика"}}}},
           {.key = "volumeLeveling",
            .kind = 1,
            .label = {"Volume leveling", "Выравнивание громкости"},
            .hint = {"Uses the ReplayGain tags of library server tracks. Radio stays unchanged.",
                     "Использует теги ReplayGain треков с сервера фонотеки. Радио не меняется."},
            .choices = {{"off", {"Off", "Выкл."}},
                        {"track", {"Track", "По треку"}},
                        {"album", {"Album", "По альбому"}},
                        {"auto", {"Auto", "Авто"}}}},
           {"smoothFade",
            0,
            {"Smooth fade on pause and station change",
             "Плавное затухание при паузе и смене станции"}},
           {"hideRegion",
            0,
            {"Hide stations not available in my region",
             "Скрывать станции, недоступные в моём регионе"}},
       }});
  // Sections without rows get their page from a branch in content; this one and the next appear
  // only when a LAN view is attached.
  out.push_back({"library", "disc", nullptr, {}});
  out.push_back({"server", "server", nullptr, {}});
  // The two kind 5 rows use the hint field as the value beside the label, such as "Back" and "15
  // s", and send no command.
  out.push_back(
      {"podcasts",
       "mic",
       nullptr,
       {
           {"podHideExplicit",
            0,
            {"Hide explicit (E) podcasts", "Скрывать подкасты с пометкой «Откровенное» (E)"},
            {"The podcast author sets the mark in the feed.",
             "Пометку ставит автор подкаста в ленте."}},
           {"podDeleteWhenPlayed",
            0,
            {"Delete a download when the episode is played",
             "Удалять загрузку, когда выпуск дослушан"}},
           {"podBack", 5, {"Back", "Назад"}, {"15 s", "15 с"}},
           {"podForward", 5, {"Forward", "Вперёд"}, {"30 s", "30 с"}},
           {"podSpeed", 2, {"Speed for new episodes", "Скорость для новых выпусков"}},
       }});
  out.push_back({"account", "user", [](x t) { return t.accountSec; }, {}});
  out.push_back({"shortcuts", "key", [](x t) { return t.shortcuts; }, {}});
  out.push_back(
      {"equalizer",
       "eq",
       [](x t) { return t.equalizer; },
       {
           {"eqEnabled", 0, {"Enable equalizer", "Включить эквалайзер"}},
           {"eqAuto",
            0,
            {"Select the preset by genre automatically", "Выбирать пресет по жанру автоматически"}},
       }});
  out.push_back({"plugins", "ext", [](x t) { return t.pluginsSec; }, {}});
  // The update state changes two rows here. With a managed updater, autoUpdate shows managedHint
  // in place of hint and autoDownload appears; without one, autoDownload is left out because of
  // needsUpdater.
  out.push_back(
      {"advanced",
       "sliders",
       [](x t) { return t.advanced; },
       {
           {.key = "proxy",
            .kind = 1,
            .label = {"Proxy", "Прокси"},
            .choices = {{"system", {"System", "Системный"}},
                        {"none", {"None", "Нет"}},
                        {"manual", {"Manual", "Вручную"}}}},
           {.key = "autoUpdate",
            .kind = 0,
            .label = {"Check for updates automatically", "Проверять обновления автоматически"},
            .hint = {"Check stable releases every six hours. Download and install manually. "
                     "Startup compatibility checks always run.",
                     "Проверять стабильные версии каждые шесть часов. Скачивание и установка "
                     "вручную. При запуске совместимость проверяется всегда."},
            .managedHint = {"Checks once a day. A new version opens the update window.",
                            "Проверка раз в сутки. Новая версия открывает окно обновления."}},
           {.key = "autoDownload",
            .kind = 0,
            .label = {"Automatically download and install updates",
                      "Автоматически скачивать и устанавливать обновления"},
            .hint = {"Off until you turn it on. A new version installs in the background and "
                     "starts at the next launch.",
                     "Выключено, пока вы не включите. Новая версия устанавливается в фоне и "
                     "запускается при следующем запуске."},
            .needsUpdater = true},
           {"analytics",
            0,
            {"Share usage", "Передавать данные об использовании"},
            {"Sonavel sends Amplitude, an analytics service in the EU, the stations, genres, and "
             "tracks you play, and your search text. This can show religious or political "
             "views. Amplitude stores your IP address and finds your country and city. While "
             "you are signed in, the data links to your account. It keeps the data one year. "
             "You can turn this off at any time in Settings. Sonavel never sends your own "
             "stations, stream addresses, file names, or local music.",
             "Sonavel передаёт в Amplitude, сервис аналитики в ЕС, станции, жанры и треки, "
             "которые вы слушаете, и текст вашего поиска. Это может показывать религиозные или "
             "политические взгляды. Amplitude хранит ваш IP-адрес и определяет страну и город. "
             "Пока вы вошли, данные связаны с аккаунтом. Данные хранятся один год. Вы можете "
             "отключить передачу в любой момент в Настройках. Sonavel не передаёт ваши "
             "станции, адреса потоков, имена файлов и локальную музыку."}},
           {"localControl",
            0,
            {"Local control", "Локальное управление"},
            {"Lets scripts and tools on this computer control playback. Stays on this device.",
             "Позволяет скриптам и программам на этом компьютере управлять воспроизведением. "
             "Остаётся на этом устройстве."}},
       }});
  // View draws a separator above this section and the next by their ids, so the lines move with
  // them if the order changes.
  out.push_back({"statistics", "chart", [](x t) { return t.statistics; }, {}});
  out.push_back({"about", "info", [](x t) { return t.about; }, {}});
  return out;
}

// Tells whether the table has the id, not whether the section is shown now; sectionShown answers
// that.
bool isSettingSection(std::string_view id) {
  for (const settingSection& s : settingSections())
    if (s.id == id) return true;
  return false;
}

// ---- the frame ----

Settings& Settings::WithLAN(std::function<app::LANSettings()> m, app::LANSettingsCommands* c) {
  // Both the model function and the commands are required. With either one absent, lan stays as it
  // was, and a null lan keeps the library and server sections hidden. The commands pointer is
  // passed on as a raw pointer.
  if (m && c != nullptr) lan = std::make_unique<lanSettingsView>(std::move(m), c);
  return *this;
}

void Settings::lanEnter() {
  if (lan != nullptr) lan->enter(section);
}

// An unknown id leaves the current section in place. A known but hidden id is accepted, and the
// next View turns it into "general".
void Settings::Open(std::string_view id) {
  if (isSettingSection(id)) section = std::string(id);
}

bool Settings::sectionShown(std::string_view id, const SettingsModel& m) const {
  if (id == "library") return lan != nullptr;
  // The null test must come first, because the server section also asks the LAN model whether a
  // server is available.
  if (id == "server") return lan != nullptr && lan->model().Server.Available;
  if (id == "podcasts") return m.Podcasts.On;
  if (id == "account") return m.Account.Offered;
  if (id == "plugins") {
    // Plugin support is an optional interface of cmd. The cast gives null when cmd does not
    // implement it, and the section is then hidden, as it also is without a pluginsBody.
    auto* p = dynamic_cast<pluginsAvailability*>(cmd);
    return pluginsBody && p != nullptr && p->PluginsAvailable();
  }
  return true;
}

std::string Settings::secTitle(const settingSection& sec, const strs& s) const {
  // A title function wins over the ids below. The last line serves "podcasts" without testing for
  // it, so a new section with a null title needs its own case or it would be called Podcasts.
  if (sec.title) return sec.title(s.x());
  if (sec.id == "discover") return Translate(s.lang, "Discover", "Обзор");
  if (sec.id == "library") return Translate(s.lang, "Library server", "Сервер фонотеки");
  if (sec.id == "server") return Translate(s.lang, "Server", "Сервер");
  return Translate(s.lang, "Podcasts", "Подкасты");
}

// Diagnostics parts are shown by default. Only a plugin value of type bool that is false hides
// one; no snapshot function, no such key or a value of another type leaves it visible.
bool Settings::diagShows(std::string_view key) const {
  if (!pluginSnap) return true;
  std::optional<pluginhost::Value> v = pluginSnap().Value(key);
  if (v && v->Type == pluginhost::ValueBool) return v->Bool;
  return true;
}

void Settings::View(tk::Ctx& c) {
  // One snapshot serves the whole frame, so the tabs and the page agree on which sections and rows
  // exist.
  const SettingsModel m = model();
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float ts = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * ts);
  // A section can disappear while it is open, for example when podcasts are turned off. This must
  // run before lanEnter and the tabs, which all read `section`.
  if (!sectionShown(section, m)) section = "general";
  lanEnter();
  const std::vector<settingSection> secs = settingSections();
  // The side list grows with the text scale but never gets narrower than 200: scale 1.5 gives 250,
  // scale 0.9 still gives 200.
  const float sideW = 200 + 100 * std::max(0.0f, ts - 1);
  c.Row("settingswin").Grow(1).MinHeight(0).Children([&] {
    tk::El side = c.Column("sections")
                      .Width(sideW)
                      .Shrink(0)
                      .Padding(10, 8)
                      .Gap(2)
                      .Background(pal.Surface)
                      .Role(tk::Role::TabList)
                      .Label(tr(s, {"Settings sections", "Разделы настроек"}))
                      .FocusGroup(tk::Axis::Y);
    // Starts empty in each frame, so focusedSec_ is cleared once no tab has the focus.
    std::string focusedNow;
    side.Children([&] {
      for (const settingSection& sec : secs) {
        if (!sectionShown(sec.id, m)) continue;
        if (sec.id == "statistics" || sec.id == "about")
          c.Box().Height(1).Margin(4, 6).Background(pal.Sep).Role(tk::Role::Separator);
        const std::string title = secTitle(sec, s);
        // Read before the click and focus checks below, which may change `section`. The highlight
        // can therefore be one frame behind the page, which is drawn after the loop.
        const bool on = section == sec.id;
        tk::El item = c.Button("sec:" + std::string(sec.id), tk::Role::Tab)
                          .Height(30 * ts)
                          .Padding(0, 10)
                          .Radius(7)
                          .Label(title)
                          .Selected(on)
                          .AsRow()
                          .Gap(10)
                          .Align(tk::Align::Center);
        // A requested focus goes to the selected tab only if nothing else holds the focus, so it
        // does not pull the user out of another control.
        if (on && focusSection_ && c.FocusedKey().empty()) item.Focus();
        const bool lit = item.Hovered() || item.FocusVisible();
        item.Background(on ? pal.Press : (lit ? pal.Hover : Color{}));
        // Arrows move the focus along the list and the page follows it, once,
        // when the focus comes to the item; a press takes the focus with it.
        if (item.Clicked()) {
          section = std::string(sec.id);
          if (!item.Focused()) item.Focus();
        } else if (item.Focused() && item.FocusVisible() && !on && c.Input().KeyboardModality() &&
                   focusedSec_ != sec.id) {
          // focusedSec_ still holds the tab focused in the last frame, so this runs only when the
          // focus arrives. Without that test, Open("about") while the focus rests on "general"
          // would be undone in the next frame.
          section = std::string(sec.id);
        }
        if (item.Focused()) focusedNow = std::string(sec.id);
        item.Children([&] {
          c.Icon(icon(sec.icon, 1.8f), 16 * ts).Tint(on ? pal.Accent : pal.Muted).Shrink(0);
          flatText(c, title, {.size = 13, .lh = 17, .weight = on ? 600 : 400, .color = pal.Text})
              .Grow(1)
              .MinWidth(0);
        });
      }
    });
    // Stored after the loop, because each tab above compares itself with the value of the frame
    // before.
    focusedSec_ = focusedNow;
    // The request lasts one frame, even if no tab took the focus.
    focusSection_ = false;
    // Comparing with the last section drawn catches a change from a tab, from Open or from the
    // fallback alike. The page then starts at the top, while redraws of the same section keep
    // their scroll position.
    if (scrolledFor_ != section) {
      scroll_.ScrollTo({0, 0}, false);
      scrolledFor_ = section;
    }
    c.Scroll("content", scroll_).Grow(1).MinWidth(0).Height(tk::Pct(100)).Children([&] {
      content(c, s, m, pal, secs);
    });
  });
}

void Settings::content(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal,
                       const std::vector<settingSection>& secs) {
  const float ts = textScale(c);
  // Points into the caller's vector, which lives until the frame is drawn. An id that is not in
  // the table draws no page.
  const settingSection* sec = nullptr;
  for (const settingSection& x : secs)
    if (x.id == section) sec = &x;
  if (sec == nullptr) return;
  c.Column("page").Padding(20, 24).Gap(10).Children([&] {
    // A lambda, so that the same heading can stand alone or share a row with the statistics share
    // button.
    auto title = [&] {
      c.Text(secTitle(*sec, s)).Key("sectitle").FontSize(17 * ts).FontWeight(650).HeadingLevel(1);
    };
    if (sec->id == "statistics" && shareButtonShown(m)) {
      c.Row("statisticsTitle").Align(tk::Align::Center).Children([&] {
        title();
        c.Spacer();
        shareButton(c, s, pal);
      });
    } else {
      title();
    }
    const std::string_view id = sec->id;
    if (id == "about") return about(c, s, m, pal);
    if (id == "account") {
      // An injected account page replaces the built-in one completely.
      if (accountPage)
        accountPage(c, s, m, pal);
      else
        account(c, s, m, pal);
      return;
    }
    if (id == "plugins") {
      if (pluginsBody) pluginsBody(c, s, ts, pal);
      return;
    }
    if (id == "shortcuts") return shortcuts(c, s, m, pal);
    if (id == "library" || id == "server") {
      if (lan != nullptr) {
        // Set on each frame before either LAN page draws, so that the view has the current
        // callback.
        lan->redraw = redraw;
        const lanPage page{c, s, pal, ts};
        if (id == "library")
          lan->client(page);
        else
          lan->serverBody(page);
      }
      return;
    }
    // Sections with a body of their own have returned by now. The table rows come first and the
    // cards below are added under them; statistics has no rows and gets only its body.
    rows(c, s, *sec, m, pal);
    if (id == "general") popularRow(c, s, pal);
    if (id == "podcasts") podcastsCards(c, s, m, pal);
    if (id == "equalizer" && eq != nullptr) {
      // The preset menu and the sliders share this one snapshot, so they show the same equalizer
      // state within a frame.
      const EQModel em = eq->Model();
      eq->presetMenu(c, s, s.x(), em);
      eq->slidersAndStation(c, s, em, pal);
    }
    if (id == "advanced") {
      // A plugin value can remove the system check card, but for diagnostics it is only passed on
      // as a flag. Backup, diagnostics and reset are called in every case.
      if (diagShows("diagnostics.systemCheckCard")) systemCheck(c, s, m, pal);
      backup(c, s, pal);
      diagnostics(c, s, diagShows("diagnostics.privacySection"), m, pal);
      reset(c, s, pal);
    }
    if (id == "statistics") statistics(c, s, m, pal);
  });
}

// ---- rows ----

void Settings::rows(tk::Ctx& c, const strs& s, const settingSection& sec, const SettingsModel& m,
                    const Palette& pal) {
  for (const settingRow& r : sec.rows) {
    // An empty `only` means every platform; otherwise the text must equal the model's platform
    // exactly.
    if (!r.only.empty() && r.only != m.Platform) continue;
    if (r.needsUpdater && !m.Update.Managed) continue;
    // This is the precondition for kind 4 in row(), which uses the result of the same cast without
    // testing it.
    if (r.kind == 4 && dynamic_cast<panelPinner*>(cmd) == nullptr) continue;
    row(c, s, r, m, pal);
  }
}

namespace {

// The speed a stored text reads as: 1 unless it parses above 0.
double storedSpeed(const std::string& text) {
  // The whole text must be a number: "1.5" gives 1.5, while "1.5x" stops before the end and gives
  // 1. Empty text, "0", "-2", "nan" and "inf" give 1 too; the negated comparison is what catches
  // NaN.
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || !(v > 0) || !std::isfinite(v))
    return 1;
  return v;
}

// The shortest decimal text that reads back as the number.
std::string shortestText(double v) {
  // to_chars without a precision writes the shortest form that reads back exactly, so 1.25 becomes
  // "1.25" and storedSpeed returns the same number. 32 characters are enough for any double, and a
  // failure would give empty text.
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc{} ? p : buf);
}

}  // namespace

void Settings::row(tk::Ctx& c, const strs& s, const settingRow& r, const SettingsModel& m,
                   const Palette& pal) {
  const float ts = textScale(c);
  const std::string key(r.key);
  const std::string label = tr(s, r.label);
  // A key the model does not have reads as empty text; each kind below then falls back in its own
  // way.
  auto choiceOf = [&]() -> std::string {
    auto it = m.Choices.find(key);
    return it == m.Choices.end() ? std::string() : it->second;
  };
  std::string hint = tr(s, r.hint);
  if (m.Update.Managed && !r.managedHint.en.empty()) hint = tr(s, r.managedHint);
  // This hint speaks of listening on an account, so it is dropped unless the account step is 3 or
  // a code is present. It comes last to override both hint texts above.
  if (key == "discover.personalize" && m.Account.Step != 3 && m.Account.Code.empty()) hint.clear();
  c.Column("row:" + key).Gap(2).Children([&] {
    switch (r.kind) {
      case 0: {
        // The default counts only while the model has no entry; a stored false wins over
        // defaultOn.
        bool on = r.defaultOn;
        if (auto it = m.Bools.find(key); it != m.Bools.end()) on = it->second;
        bool locked = false;
        if (key == "dockIcon") {
          auto it = m.Choices.find("windowMode");
          // In window mode the Dock icon shows as checked and cannot be changed, whatever is
          // stored. Nothing is sent to cmd for this, so the user's own value comes back with popup
          // mode.
          locked = it != m.Choices.end() && it->second == "window";
          if (locked) on = true;
        }
        tk::El box = c.Checkbox(key, on, label).Disabled(locked);
        // The line below it, said with it when the box has the focus.
        if (!hint.empty()) box.Description(hint);
        if (box.Changed()) cmd->SetBool(key, on);
        break;
      }
      case 1: {
        std::vector<std::string> labels;
        // Stays -1 when the stored value matches none of the choices; the select then has no
        // selection and its spoken label ends with no value.
        int sel = -1;
        const std::string cur = choiceOf();
        for (size_t i = 0; i < r.choices.size(); ++i) {
          labels.push_back(tr(s, r.choices[i].label));
          if (sel < 0 && r.choices[i].value == cur) sel = int(i);
        }
        const std::string shown = sel >= 0 ? labels[size_t(sel)] : std::string();
        c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
          c.Text(label).Width(220).Shrink(0).Lines(0);
          tk::El d = c.Select(key, sel, labels).Width(180 * ts).Label(label + ": " + shown);
          if (d.Changed() && sel >= 0) {
            // The pick is turned back into a value through its label, and the first equal label
            // wins, so the labels within one row must differ in every language.
            const std::string& picked = labels[size_t(sel)];
            for (size_t i = 0; i < r.choices.size(); ++i)
              if (labels[i] == picked) {
                cmd->SetChoice(key, std::string(r.choices[i].value));
                break;
              }
          }
        });
        break;
      }
      case 2: {
        // Text that is missing or cannot be read as a speed shows as 1; a new speed is written by
        // shortestText in a form that storedSpeed reads back.
        const double v = storedSpeed(choiceOf());
        c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
          c.Text(label).Width(220).Shrink(0).Lines(0);
          speedWidget(
              c, s, "set-" + key, speed, true,
              [&](double nv) { cmd->SetChoice(key, shortestText(nv)); }, ts, v, pal);
        });
        break;
      }
      case 3: {
        const std::vector<pickOption> opts = interfaceLanguageOptions(s);
        const std::string cur = choiceOf();
        // The first option stands in when the stored code is missing or not in the list, so the
        // control still shows a language.
        std::string shown = opts.empty() ? std::string() : opts.front().label;
        for (const pickOption& o : opts)
          if (o.code == cur) {
            shown = o.label;
            break;
          }
        // The first use of a key creates its state, and the map keeps it between frames.
        searchSel& st = picks.sels[key];
        st.match = picks.match;
        c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
          c.Text(label).Width(220).Shrink(0).Lines(0);
          auto [code, chosen] = searchSelect(c, st, key, label, shown, 180 * ts, opts, pal);
          if (chosen) cmd->SetChoice(key, code);
        });
        break;
      }
      case 4: {
        bool on = m.PanelPinned;
        tk::El box = c.Checkbox(key, on, label);
        if (!hint.empty()) box.Description(hint);
        if (box.Changed()) {
          // The cast cannot be null here, since rows() skips kind 4 when cmd has no panelPinner.
          // `on` already holds the new state, which selects the note to announce.
          dynamic_cast<panelPinner*>(cmd)->SetPanelPinned(on);
          c.Announce(on ? s.x().pinOnNote : s.x().pinOffNote);
        }
        break;
      }
      case 5:
        c.Row().Gap(10).Children([&] {
          c.Text(label).Width(220).Shrink(0).Lines(0);
          c.Text(tr(s, r.hint)).TextColor(pal.Muted);
        });
        // Returns instead of breaking, because the hint was already drawn as the value and would
        // otherwise appear again below the row.
        return;
      default:
        return;
    }
    if (!hint.empty()) {
      // Kinds 0 and 4 draw a checkbox, so their hint is indented by 24; under the other kinds it
      // starts at the left edge.
      const float pad = (r.kind == 0 || r.kind == 4) ? 24 : 0;
      c.Text(hint).FontSize(12 * ts).TextColor(pal.Muted).Lines(0).Padding(0, pad);
    }
  });
}

}  // namespace sonavel::ui
