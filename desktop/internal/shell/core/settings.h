// The settings controller: the one reader and writer of the user's settings
// for the shell and its windows. It holds 23 on/off switches and 12 choices
// plus the height the panel's list was pulled to, loads them from the
// library store's string settings, refuses keys and values outside its two
// fixed tables, writes every accepted change back and runs the side effect
// each setting needs through its hooks.
//
//   auto ctl = std::make_shared<shell::SettingsController>(store, prefs, hooks);
//   ctl->Load();                                  // once, when the shell is ready
//   ctl->SetBool("autoUpdate", false);            // store, AutoUpdate(false), report, Changed
//   ctl->SetChoice("pauseDisconnect", "5");       // store, PauseDeadline(5 min), report, Changed
//   if (ctl->Choice("panelView") == "list") ...
//
// A change runs in this order: the value in memory under the controller's
// lock, the store write, the setting's hooks, the analytics report, then
// the change notice. No hook, store call or fault event ever runs under the
// lock; Load applies its hooks from copies.
//
// Keys and values outside the tables, and switching the dock icon off in
// window mode, are ignored without any event. Stored texts that do not
// parse fall back to the defaults. A failed store write becomes the fault
// "settings" and the value in memory keeps the change; a login item that
// cannot be set becomes the fault "loginitem" (the opposite value is then
// stored and shown). "menuBarText", "onLaunch", "streamQuality", "proxy",
// "updateChannel", "showLogos", "resumeAfterSleep", "smoothFade" and
// "hideRegion" are stored, shown, reported and carried by imports, and
// change nothing else.
//
// Thread safety: every method from any thread (the UI thread and background
// tasks); hooks run on the caller's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "library/store.h"
#include "shell/core/prefs.h"
#include "shell/core/settings_store.h"
#include "shell/core/updates.h"
#include "ui/settings.h"

namespace sonavel::shell {

// The library store as the shell sees it: its settings and the saved
// equalizer presets. Further operations are optional capabilities its
// users test for.
class Store : public SettingsStore {
 public:
  virtual std::vector<library::EQPreset> EQPresets() = 0;
};

// Optional on a Store: the library store itself, for the skin activation
// and the skins' own settings.
class uiLibrary {
 public:
  virtual ~uiLibrary() = default;
  virtual library::Store* Library() = 0;
};

// One global shortcut as the settings window draws it.
using ShortcutRow = ui::ShortcutRow;

// The global shortcut manager, as far as the controller drives it.
class ShortcutSwitch {
 public:
  virtual ~ShortcutSwitch() = default;
  virtual void SetEnabled(std::string_view action, bool on) = 0;
  // One row per action, in the manager's order.
  virtual std::vector<ShortcutRow> Rows() = 0;
};

// The side effects of settings; every hook is optional.
struct SettingsHooks {
  std::function<base::Result<void>(bool)> OpenAtLogin;
  std::function<void(bool)> DockIcon;
  std::function<void(base::Duration)> PauseDeadline;
  std::function<void(const std::string& tag)> Language;  // "" for "system"
  std::function<void()> Changed;
  std::function<void(bool)> Analytics;
  std::function<void(bool)> LocalControl;
  std::function<void(bool)> AutoUpdate;
  std::function<void(bool)> DownloadLogos;
  std::function<void(const std::string& name)> SettingChanged;  // the analytics name
  std::function<void()> DiscoverPersonalize;
  std::function<void(const std::string& mode)> VolumeLeveling;
  std::function<std::string()> WindowModeRead;
  std::function<void(const std::string& mode)> WindowModeWrite;
  std::function<void()> WindowModeRestart;
};

// What the settings window shows; the shell fills the fields the
// controller leaves empty.
using SettingsModel = ui::SettingsModel;

// What the About window and the settings' "about" section read of it.
ui::AboutModel aboutModel(const SettingsModel& m);

class SettingsController {
 public:
  // `store` and `prefs` may be null: then reads see the defaults and writes
  // go nowhere.
  SettingsController(std::shared_ptr<SettingsStore> store, std::shared_ptr<shell::Prefs> prefs,
                     SettingsHooks hooks);
  // Removes the Prefs callback Load installed.
  ~SettingsController();
  SettingsController(const SettingsController&) = delete;
  SettingsController& operator=(const SettingsController&) = delete;

  // Reads the store and applies every hook (Language, the Prefs switches,
  // DownloadLogos, the Prefs callback, Analytics, LocalControl, AutoUpdate,
  // PauseDeadline, VolumeLeveling, DockIcon when on, OpenAtLogin when on);
  // raises no change notice.
  void Load();
  // Load, then DockIcon(false) and OpenAtLogin(false) for switches that are
  // off, then Changed.
  void Reload();

  // The current value; before the first Load the table's default (false,
  // or "" for a key without allowed values).
  bool Bool(std::string_view key) const;
  std::string Choice(std::string_view key) const;
  // Keys outside the tables and values outside the allowed lists are ignored.
  void SetBool(std::string_view key, bool on);
  void SetChoice(std::string_view key, std::string_view value);
  // SetEnabled of the attached shortcut manager, then Changed.
  void SetShortcutEnabled(std::string_view action, bool on);
  // Attaches the shortcut manager (null detaches it).
  void SetShortcuts(std::shared_ptr<ShortcutSwitch> s);

  SettingsModel Model(std::string platform, std::string version) const;

  // The panel pull height in pixels; 0 when not set.
  float PanelPull() const;
  // Stores "panelPullH" as the shortest decimal text of the float.
  void SetPanelPull(float h);

 private:
  void save(std::string_view key, std::string_view value);
  void persistBool(std::string_view key, bool on);
  void report(std::string_view key, bool on);
  void changed();

  const std::shared_ptr<SettingsStore> store_;  // immutable; may be null
  const std::shared_ptr<shell::Prefs> prefs_;   // immutable; may be null
  const SettingsHooks hooks_;                   // immutable

  mutable std::mutex mu_;
  std::map<std::string, bool, std::less<>> bools_;           // guarded by mu_
  std::map<std::string, std::string, std::less<>> choices_;  // guarded by mu_
  float pull_ = 0;                                           // guarded by mu_
  std::shared_ptr<ShortcutSwitch> shortcuts_;                // guarded by mu_
};

// ---- the tables ----

// The default of a bool setting; nothing for a key outside the table.
std::optional<bool> settingDefault(std::string_view key);
// The allowed values of a choice setting, the default first ("language"
// included); empty for any other key.
std::vector<std::string> settingChoices(std::string_view key);
// The analytics name of a setting ("autoUpdate" → "update_check"); "" for
// a key without one.
std::string_view settingEvent(std::string_view key);
// "1", then 0.5 to 3 in tenths without 1, in their shortest texts (26).
std::vector<std::string> speedChoices();
// Minutes 1 to 60 from a decimal integer text; anything else is minus one
// nanosecond, which playback reads as a deadline already passed.
base::Duration pauseDeadline(std::string_view text);
// A stored bool text: "1", "t", "T", "TRUE", "true", "True" and the six
// false forms; nothing for any other text.
std::optional<bool> parseBool(std::string_view text);

}  // namespace sonavel::shell
