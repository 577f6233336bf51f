/*
 * Turns the library store's string settings into typed values in memory and sends accepted changes
 * back out to the store and to the hooks. Two static tables decide which keys and texts exist, and
 * loading, reading and setting all consult them. Load fills local maps, publishes them under mu_
 * and then works from the locals; it also installs the Prefs callback through which two of the
 * switches are stored. The setters check the key or value first, write through persistBool or
 * save, and finish with the report and the change notice. Because mu_ is not recursive and hooks
 * may read settings back, each lock sits in a small scope that ends before outside code runs.
 */
#include "shell/core/settings.h"

#include <array>
#include <charconv>
#include <cmath>

#include "shell/core/fault.h"
#include "shell/reports/usage.h"
#include "ui/texts.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;

// The default applies when the store has no text for the key or a text parseBool refuses.
struct boolSetting {
  std::string_view key;
  bool def;
};
// The array size has to match the rows: too small does not compile, and too large leaves extra
// rows with an empty key, which settingDefault would then accept as a setting.
constexpr std::array<boolSetting, 23> kBools = {{
    {"launchAtLogin", false},      {"dockIcon", false},
    {"compactList", false},        {"showLogos", true},
    {"coverSearch", true},         {"downloadLogos", true},
    {"crashReportOffer", true},    {"notifyTrack", false},
    {"resumeAfterSleep", true},    {"smoothFade", true},
    {"hideRegion", false},         {"consentAsked", false},
    {"welcomeSeen", false},        {"shortcutHintSeen", false},
    {"eqEnabled", false},          {"eqAuto", true},
    {"autoUpdate", true},          {"analytics", false},
    {"podHideExplicit", false},    {"podDeleteWhenPlayed", false},
    {"localControl", true},        {"discover.personalize", true},
    {"discover.aiShelves", false},
}};

struct choiceSetting {
  std::string_view key;
  std::vector<std::string_view> values;  // empty: computed (speeds, languages)
};
// The first value of a row is its default, so reordering a list changes what users without a
// stored value get.
const std::vector<choiceSetting>& choiceTable() {
  static const std::vector<choiceSetting> table = {
      {"menuBarText", {"nothing", "station", "track"}},
      {"panelView", {"cover", "list"}},
      {"windowMode", {"popup", "window"}},
      {"coverColors", {"tint", "full", "off"}},
      {"onLaunch", {"nothing", "resume"}},
      {"pauseDisconnect", {"0", "1", "5", "15", "30"}},
      {"streamQuality", {"auto", "high", "save"}},
      {"proxy", {"system", "none", "manual"}},
      {"updateChannel", {"stable"}},
      {"podSpeed", {}},
      {"volumeLeveling", {"off", "track", "album", "auto"}},
      {"language", {}},
  };
  return table;
}

// Compares exact texts with no case folding or number parsing, so "List" does not match "list" and
// "1.0" does not match "1".
bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (s == v) return true;
  }
  return false;
}

// A panel pull height read as a 32-bit float; nothing unless strictly
// between 0 and 4000.
std::optional<float> parsePull(std::string_view text) {
  // std::from_chars accepts no plus sign, so "+312.5" would be refused without this.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "312px", and isfinite refuses "inf" and "nan",
  // which from_chars does parse.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  if (!(v > 0 && v < 4000)) return std::nullopt;
  return v;
}

std::string formatPull(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // parsePull refuses "0", so this fallback loads as a height that is not set.
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string languageTag(std::string_view choice) {
  return choice == "system" ? std::string() : std::string(choice);
}

}  // namespace

std::optional<bool> settingDefault(std::string_view key) {
  for (const boolSetting& b : kBools) {
    if (b.key == key) return b.def;
  }
  return std::nullopt;
}

// The two computed keys are answered before the table is searched, because their rows hold no
// values. Every key in choiceTable must yield at least one value here, since Load takes front()
// without checking.
std::vector<std::string> settingChoices(std::string_view key) {
  if (key == "podSpeed") return speedChoices();
  if (key == "language") {
    std::vector<std::string> out = {"system"};
    for (std::string& t : ui::LocaleTags()) out.push_back(std::move(t));
    return out;
  }
  for (const choiceSetting& c : choiceTable()) {
    if (c.key == key) return {c.values.begin(), c.values.end()};
  }
  return {};
}

std::string_view settingEvent(std::string_view key) { return settingEventFor(key).value_or(""); }

std::vector<std::string> speedChoices() {
  std::vector<std::string> out = {"1"};
  // k counts tenths: 7 gives "0.7", 15 gives "1.5" and 20 gives "2". 10 is skipped because "1"
  // already leads the list as the default.
  for (int k = 5; k <= 30; ++k) {
    if (k == 10) continue;
    out.push_back(k % 10 == 0 ? std::to_string(k / 10)
                              : std::to_string(k / 10) + "." + std::to_string(k % 10));
  }
  return out;
}

base::Duration pauseDeadline(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] =
      std::from_chars(text.data() + (text.size() - digits.size()), text.data() + text.size(), n);
  // The whole text must be used up: "5m" stops at the "m" and fails.
  bool ok = !digits.empty() && ec == std::errc() && end == text.data() + text.size();
  if (ok && !text.empty() && text.front() == '-') n = -n;
  // "5" gives five minutes. The table's own choice "0" parses but is below the range, so it ends
  // in the negative duration like unreadable text.
  if (ok && n >= 1 && n <= 60) return std::chrono::minutes(n);
  return base::Duration(-1);
}

std::optional<bool> parseBool(std::string_view t) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == s) return true;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == s) return false;
  }
  return std::nullopt;
}

SettingsController::SettingsController(std::shared_ptr<SettingsStore> store,
                                       std::shared_ptr<shell::Prefs> prefs, SettingsHooks hooks)
    : store_(std::move(store)), prefs_(std::move(prefs)), hooks_(std::move(hooks)) {}

SettingsController::~SettingsController() {
  // The callback holds a bare this, and Prefs is shared and may outlive the controller, so it must
  // be cleared here.
  if (prefs_) prefs_->OnSet({});
}

void SettingsController::Load() {
  std::map<std::string, std::string> stored = store_ ? store_->Settings() : decltype(stored){};
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, std::string, std::less<>> choices;
  for (const boolSetting& b : kBools) {
    bool v = b.def;
    if (auto it = stored.find(std::string(b.key)); it != stored.end()) {
      v = parseBool(it->second).value_or(b.def);
    }
    bools[std::string(b.key)] = v;
  }
  for (const choiceSetting& c : choiceTable()) {
    std::vector<std::string> allowed = settingChoices(c.key);
    // Starts from the default and replaces it only with a stored text that is still allowed, so a
    // value dropped from the table falls back by itself.
    std::string v = allowed.front();
    if (auto it = stored.find(std::string(c.key));
        it != stored.end() && contains(allowed, it->second)) {
      v = it->second;
    }
    choices[std::string(c.key)] = v;
  }
  // The device's own file wins over the store.
  if (hooks_.WindowModeRead) {
    std::string mode = hooks_.WindowModeRead();
    // Any other text from the device file leaves the choice taken from the store in place.
    if (mode == "popup" || mode == "window") choices["windowMode"] = mode;
  }
  // Window mode needs the dock icon. The stored text is untouched, so the user's own switch counts
  // again once a load finds popup mode.
  if (choices["windowMode"] == "window") bools["dockIcon"] = true;  // in memory only
  float pull = 0;
  if (auto it = stored.find("panelPullH"); it != stored.end()) {
    pull = parsePull(it->second).value_or(0);
  }
  {
    // All three values are replaced under one lock, so another thread never sees new switches
    // beside old choices.
    std::scoped_lock lock(mu_);
    bools_ = bools;
    choices_ = choices;
    pull_ = pull;
  }

  if (hooks_.Language) hooks_.Language(languageTag(choices["language"]));
  // On the first Load this runs before the callback is installed, so handing Prefs its loaded
  // values writes nothing back to the store.
  if (prefs_) prefs_->Load(bools["coverSearch"], bools["notifyTrack"]);
  if (hooks_.DownloadLogos) hooks_.DownloadLogos(bools["downloadLogos"]);
  if (prefs_) {
    prefs_->OnSet([this](std::string_view key, bool on) { persistBool(key, on); });
  }
  if (hooks_.Analytics) hooks_.Analytics(bools["analytics"]);
  if (hooks_.LocalControl) hooks_.LocalControl(bools["localControl"]);
  if (hooks_.AutoUpdate) hooks_.AutoUpdate(bools["autoUpdate"]);
  if (hooks_.PauseDeadline) hooks_.PauseDeadline(pauseDeadline(choices["pauseDisconnect"]));
  if (hooks_.VolumeLeveling) hooks_.VolumeLeveling(choices["volumeLeveling"]);
  // Only the on state is applied here; Reload adds the off calls for both this switch and the
  // login item.
  if (hooks_.DockIcon && bools["dockIcon"]) hooks_.DockIcon(true);
  if (hooks_.OpenAtLogin && bools["launchAtLogin"]) {
    if (auto r = hooks_.OpenAtLogin(true); !r) fault("loginitem", "internal", r.error());
  }
}

void SettingsController::Reload() {
  Load();
  bool dock, login;
  {
    std::scoped_lock lock(mu_);
    dock = bools_["dockIcon"];
    login = bools_["launchAtLogin"];
  }
  // Load skips switches that are off, so an icon or login item left on from earlier settings would
  // stay without these calls.
  if (hooks_.DockIcon && !dock) hooks_.DockIcon(false);
  if (hooks_.OpenAtLogin && !login) {
    if (auto r = hooks_.OpenAtLogin(false); !r) fault("loginitem", "internal", r.error());
  }
  changed();
}

bool SettingsController::Bool(std::string_view key) const {
  {
    std::scoped_lock lock(mu_);
    if (auto it = bools_.find(key); it != bools_.end()) return it->second;
  }
  // Reached before the first Load, when the map is empty, and for unknown keys, which read as
  // false.
  return settingDefault(key).value_or(false);
}

std::string SettingsController::Choice(std::string_view key) const {
  {
    std::scoped_lock lock(mu_);
    if (auto it = choices_.find(key); it != choices_.end()) return it->second;
  }
  std::vector<std::string> allowed = settingChoices(key);
  return allowed.empty() ? std::string() : allowed.front();
}

void SettingsController::SetBool(std::string_view key, bool on) {
  // The table lookup doubles as the check for a known key.
  if (!settingDefault(key)) return;
  if (key == "dockIcon") {
    // Refused before any hook or write, so the icon stays on as long as the mode is "window".
    if (!on && Choice("windowMode") == "window") return;
    if (hooks_.DockIcon) hooks_.DockIcon(on);
    persistBool(key, on);
  } else if (key == "autoUpdate") {
    persistBool(key, on);
    if (hooks_.AutoUpdate) hooks_.AutoUpdate(on);
  } else if (key == "localControl") {
    persistBool(key, on);
    if (hooks_.LocalControl) hooks_.LocalControl(on);
  } else if (key == "downloadLogos") {
    if (hooks_.DownloadLogos) hooks_.DownloadLogos(on);
    persistBool(key, on);
  } else if (key == "launchAtLogin") {
    if (hooks_.OpenAtLogin) {
      if (auto r = hooks_.OpenAtLogin(on); !r) {
        fault("loginitem", "internal", r.error());
        // If switching on fails, false is stored, and the reverse. The early return skips the
        // report but still raises the notice, so a window showing the switch can return to the
        // real state.
        persistBool(key, !on);
        changed();
        return;
      }
    }
    persistBool(key, on);
  } else if (key == "coverSearch" && prefs_) {
    prefs_->SetCoverSearch(on);  // its callback stores the value
  } else if (key == "notifyTrack" && prefs_) {
    prefs_->SetNotifyOnTrack(on);
  } else if (key == "discover.personalize" || key == "discover.aiShelves") {
    persistBool(key, on);
    if (hooks_.DiscoverPersonalize) hooks_.DiscoverPersonalize();
  } else {
    persistBool(key, on);
  }
  report(key, on);
  changed();
}

void SettingsController::SetChoice(std::string_view key, std::string_view value) {
  std::vector<std::string> allowed = settingChoices(key);
  if (allowed.empty() || !contains(allowed, value)) return;
  std::string previous;
  {
    std::scoped_lock lock(mu_);
    auto it = choices_.find(key);
    // The old value is read and replaced under one lock, so no other setter can slip in between
    // and spoil the comparison with previous below.
    previous = it != choices_.end() ? it->second : allowed.front();
    choices_[std::string(key)] = std::string(value);
  }
  save(key, value);
  const std::string v(value);
  if (key == "pauseDisconnect" && hooks_.PauseDeadline) hooks_.PauseDeadline(pauseDeadline(v));
  if (key == "volumeLeveling" && hooks_.VolumeLeveling) hooks_.VolumeLeveling(v);
  if (key == "windowMode") {
    if (hooks_.WindowModeWrite) hooks_.WindowModeWrite(v);
    // A full nested change with its own store write, report and notice, so choosing "window"
    // raises Changed twice. It comes before the restart so that the icon's value is already
    // written by then.
    if (v == "window") SetBool("dockIcon", true);
    // Choosing the mode already in use writes it again but does not restart.
    if (v != previous && hooks_.WindowModeRestart) hooks_.WindowModeRestart();
  }
  if (key == "language" && hooks_.Language) hooks_.Language(languageTag(v));
  // Only the setting's name is reported, not the chosen value.
  if (std::string_view name = settingEvent(key); !name.empty() && hooks_.SettingChanged) {
    hooks_.SettingChanged(std::string(name));
  }
  changed();
}

void SettingsController::SetShortcutEnabled(std::string_view action, bool on) {
  std::shared_ptr<ShortcutSwitch> s;
  {
    std::scoped_lock lock(mu_);
    // The copied pointer keeps the manager alive through the call even if SetShortcuts replaces it
    // meanwhile.
    s = shortcuts_;
  }
  if (!s) return;
  s->SetEnabled(action, on);
  changed();
}

void SettingsController::SetShortcuts(std::shared_ptr<ShortcutSwitch> s) {
  std::scoped_lock lock(mu_);
  shortcuts_ = std::move(s);
}

SettingsModel SettingsController::Model(std::string platform, std::string version) const {
  SettingsModel m{.Platform = std::move(platform), .Version = std::move(version)};
  std::shared_ptr<ShortcutSwitch> s;
  {
    std::scoped_lock lock(mu_);
    m.Bools.insert(bools_.begin(), bools_.end());
    m.Choices.insert(choices_.begin(), choices_.end());
    s = shortcuts_;
  }
  // The manager takes its own lock; never under ours.
  if (s) m.Shortcuts = s->Rows();
  return m;
}

float SettingsController::PanelPull() const {
  std::scoped_lock lock(mu_);
  return pull_;
}

// Raises neither a report nor a change notice.
void SettingsController::SetPanelPull(float h) {
  {
    std::scoped_lock lock(mu_);
    pull_ = h;
  }
  save("panelPullH", formatPull(h));
}

// The caller learns nothing of a failed write; the fault is the only sign of it.
void SettingsController::save(std::string_view key, std::string_view value) {
  if (!store_) return;
  if (auto r = store_->SetSetting(key, value); !r) fault("settings", "internal", r.error());
}

// Also the target of the Prefs callback, so a switch changed directly in Prefs is remembered and
// stored without a report or notice from here.
void SettingsController::persistBool(std::string_view key, bool on) {
  {
    std::scoped_lock lock(mu_);
    bools_[std::string(key)] = on;
  }
  save(key, on ? "true" : "false");
}

void SettingsController::report(std::string_view key, bool on) {
  // The analytics switch drives its own hook in place of a named event.
  if (key == "analytics") {
    if (hooks_.Analytics) hooks_.Analytics(on);
    return;
  }
  if (std::string_view name = settingEvent(key); !name.empty() && hooks_.SettingChanged) {
    hooks_.SettingChanged(std::string(name));
  }
}

void SettingsController::changed() {
  if (hooks_.Changed) hooks_.Changed();
}

ui::AboutModel aboutModel(const SettingsModel& m) {
  return {.Version = m.Version, .Update = m.Update};
}

}  // namespace sonavel::shell
