// Global shortcuts: a fixed table of twelve actions, five with a key
// combination the desktop may grant; the user's choice per action is stored
// as "shortcut.<action>", and a refused registration shows as a conflict.
//
//   auto m = std::make_shared<ShortcutManager>(registrar, store, shortcutActions(ops));
//   m->OnChange = [&] { fw->InvalidateAll(); };
//   m->Start();                                   // registers the wanted ones
//   settings->SetShortcuts(m);                    // the settings rows switch them
//
// Threads: every method from any thread; `mu_` guards the two maps only,
// and the registrar and store are called outside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/model.h"
#include "base/error.h"
#include "shell/core/settings.h"

namespace sonavel::shell {

struct ShortcutAction {
  std::string Action;
  std::string Accel;  // empty: no combination, cannot be registered
  bool DefaultOn = false;
  std::function<void()> Run;
};

class ShortcutRegistrar {
 public:
  virtual ~ShortcutRegistrar() = default;
  virtual base::Result<void> Register(std::string_view accel, std::function<void()> handler) = 0;
  virtual void Unregister(std::string_view accel) = 0;
};

// What the actions do; each may be empty (the action then does nothing).
struct ShortcutOps {
  std::function<void()> toggle;       // play or pause (the command facade)
  std::function<void()> togglePanel;  // hide a visible panel, else show it
  std::function<void()> openSearch;   // show the panel with its search focused
  std::function<void(double)> stepVolume;
  std::function<void()> toggleMute;
  std::function<void(int)> step;
  std::function<void()> random;
  std::function<void()> skipToLive;
  std::function<void()> copyTrack;
  std::function<void()> toggleNotify;
};

// The twelve actions in settings-row order, bound to `ops`.
std::vector<ShortcutAction> shortcutActions(const ShortcutOps& ops);
// The combination as the settings window shows it ("CmdOrCtrl+" and "Cmd+"
// as "Ctrl+"); empty for none.
std::string displayKeys(std::string_view os, std::string_view accel);

// The station `delta` steps from `current` in `list`, wrapping; the first
// when `current` is not in it; empty for an empty list.
std::string stepChoice(const std::vector<std::string>& list, const std::string& current, int delta);
// The volume one step away, rounded to hundredths (halves away from zero).
double steppedVolume(double volume, double delta);

class ShortcutManager final : public ShortcutSwitch {
 public:
  ShortcutManager(std::shared_ptr<ShortcutRegistrar> reg, std::shared_ptr<SettingsStore> store,
                  std::vector<ShortcutAction> actions);

  void Start();
  void Reload();
  void SetEnabled(std::string_view action, bool on) override;
  std::vector<ShortcutRow> Rows() override;
  // The shown combination while registered and not in conflict, else "".
  std::string Keys(std::string_view action);

  std::function<void()> OnChange;  // set before Start

 private:
  bool wanted(const ShortcutAction& a, const std::map<std::string, std::string>& settings) const;
  bool enable(const ShortcutAction& a);
  void disable(const ShortcutAction& a);
  const ShortcutAction* find(std::string_view action) const;

  std::shared_ptr<ShortcutRegistrar> reg_;
  std::shared_ptr<SettingsStore> store_;
  const std::string os_ = "linux";
  std::vector<ShortcutAction> actions_;
  std::mutex mu_;
  std::map<std::string, bool, std::less<>> on_, conflict_;  // guarded by mu_
};

}  // namespace sonavel::shell
