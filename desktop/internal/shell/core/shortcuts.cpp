/*
 * Binds the shortcut table to its operations and tracks which combinations the registrar has
 * granted. Start and Reload read the stored settings, decide per action through wanted, and pass
 * through enable or disable, which call the registrar first and then record the outcome under mu_.
 * SetEnabled takes the same path for one action and writes the choice back to the store. Rows and
 * Keys read only the recorded outcome, so they never query the registrar.
 */
#include "shell/core/shortcuts.h"

#include <algorithm>
#include <cmath>

#include "shell/core/fault.h"

namespace sonavel::shell {

std::vector<ShortcutAction> shortcutActions(const ShortcutOps& o) {
  auto run = [](std::function<void()> f) { return f ? f : [] {}; };
  // Fixes the argument now, so that stepping operations fit the no-argument Run; an empty
  // operation becomes a no-op instead of throwing std::bad_function_call when called.
  auto bind = [](auto f, auto arg) -> std::function<void()> {
    if (!f) return [] {};
    return [f, arg] { f(arg); };
  };
  return {
      {"playPause", "Ctrl+Alt+Space", true, run(o.toggle)},
      {"openPanel", "Ctrl+Alt+R", true, run(o.togglePanel)},
      {"search", "Ctrl+Alt+F", true, run(o.openSearch)},
      {"volumeUp", "", false, bind(o.stepVolume, 0.1)},
      {"volumeDown", "", false, bind(o.stepVolume, -0.1)},
      {"mute", "", false, run(o.toggleMute)},
      {"next", "Ctrl+Alt+Down", false, bind(o.step, +1)},
      {"previous", "Ctrl+Alt+Up", false, bind(o.step, -1)},
      {"random", "", false, run(o.random)},
      {"skipToLive", "", false, run(o.skipToLive)},
      {"copyTrack", "", false, run(o.copyTrack)},
      {"notify", "", false, run(o.toggleNotify)},
  };
}

std::string displayKeys(std::string_view, std::string_view accel) {
  std::string s(accel);
  for (std::string_view from : {"CmdOrCtrl+", "Cmd+"}) {
    // Resumes 5 characters on, just past the inserted "Ctrl+". "CmdOrCtrl+Shift+Cmd+K" becomes
    // "Ctrl+Shift+Cmd+K" in the first pass and "Ctrl+Shift+Ctrl+K" in the second.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 5)) {
      s.replace(at, from.size(), "Ctrl+");
    }
  }
  return s;
}

std::string stepChoice(const std::vector<std::string>& list, const std::string& current,
                       int delta) {
  if (list.empty()) return "";
  auto it = std::find(list.begin(), list.end(), current);
  if (it == list.end()) return list.front();
  auto n = static_cast<ptrdiff_t>(list.size());
  // C++ remainders keep the sign of the dividend, so n is added before the last modulo. With three
  // entries, index 0 and delta -1 this gives (0 - 1 + 3) % 3 = 2, the last one.
  return list[static_cast<size_t>(((it - list.begin()) + delta % n + n) % n)];
}

double steppedVolume(double volume, double delta) {
  return std::round((volume + delta) * 100) / 100;  // std::round: halves away from zero
}

ShortcutManager::ShortcutManager(std::shared_ptr<ShortcutRegistrar> reg,
                                 std::shared_ptr<SettingsStore> store,
                                 std::vector<ShortcutAction> actions)
    : reg_(std::move(reg)), store_(std::move(store)), actions_(std::move(actions)) {}

// The pointer stays valid without a lock because actions_ is not changed after construction.
const ShortcutAction* ShortcutManager::find(std::string_view action) const {
  for (const auto& a : actions_) {
    if (a.Action == action) return &a;
  }
  return nullptr;
}

bool ShortcutManager::wanted(const ShortcutAction& a,
                             const std::map<std::string, std::string>& settings) const {
  auto it = settings.find("shortcut." + a.Action);
  if (it == settings.end()) return a.DefaultOn;
  // A stored value that does not parse as a boolean counts as no choice and falls back to the
  // default.
  return parseBool(it->second).value_or(a.DefaultOn);
}

// Returns whether the combination was granted. A refusal is reported as a fault and leaves the
// action off and in conflict, which SetEnabled uses to decide whether to store.
bool ShortcutManager::enable(const ShortcutAction& a) {
  auto r = reg_->Register(a.Accel, a.Run);
  std::scoped_lock lock(mu_);
  if (r) {
    on_[a.Action] = true;
    conflict_[a.Action] = false;
    return true;
  }
  fault("shortcuts", "internal", r.error());
  on_[a.Action] = false;
  conflict_[a.Action] = true;
  return false;
}

void ShortcutManager::disable(const ShortcutAction& a) {
  reg_->Unregister(a.Accel);
  std::scoped_lock lock(mu_);
  on_[a.Action] = false;
  conflict_[a.Action] = false;
}

void ShortcutManager::Start() {
  auto settings = store_ ? store_->Settings() : std::map<std::string, std::string>{};
  for (const auto& a : actions_) {
    // OnChange is not called here, unlike in Reload and SetEnabled.
    if (!a.Accel.empty() && wanted(a, settings)) enable(a);
  }
}

void ShortcutManager::Reload() {
  auto settings = store_ ? store_->Settings() : std::map<std::string, std::string>{};
  for (const auto& a : actions_) {
    if (a.Accel.empty()) continue;
    bool want = wanted(a, settings);
    bool on;
    {
      // The lock covers only the lookup: enable and disable take mu_ themselves, and it is not
      // recursive.
      std::scoped_lock lock(mu_);
      auto it = on_.find(a.Action);
      on = it != on_.end() && it->second;
    }
    // A refused action is recorded as off, so each Reload tries it again while it is still wanted.
    if (want && !on) {
      enable(a);
    } else if (!want && on) {
      disable(a);
    }
  }
  if (OnChange) OnChange();
}

void ShortcutManager::SetEnabled(std::string_view action, bool on) {
  const ShortcutAction* a = find(action);
  if (!a || a->Accel.empty()) return;
  bool store = true;
  if (on) {
    store = enable(*a);
  } else {
    disable(*a);
  }
  // Switching on is stored only once granted; switching off is stored regardless.
  if (store && store_) {
    if (auto r = store_->SetSetting("shortcut." + a->Action, on ? "true" : "false"); !r) {
      fault("shortcuts", "internal", r.error());
    }
  }
  // Runs after a refusal too, since the conflict flag may have changed.
  if (OnChange) OnChange();
}

std::vector<ShortcutRow> ShortcutManager::Rows() {
  std::scoped_lock lock(mu_);
  std::vector<ShortcutRow> rows;
  for (const auto& a : actions_) {
    auto on = on_.find(a.Action);
    auto c = conflict_.find(a.Action);
    rows.push_back({.Action = a.Action,
                    .Keys = displayKeys(os_, a.Accel),
                    .On = on != on_.end() && on->second,
                    .Conflict = c != conflict_.end() && c->second});
  }
  return rows;
}

std::string ShortcutManager::Keys(std::string_view action) {
  const ShortcutAction* a = find(action);
  if (!a) return "";
  std::scoped_lock lock(mu_);
  auto on = on_.find(action);
  auto c = conflict_.find(action);
  bool registered = on != on_.end() && on->second;
  bool conflict = c != conflict_.end() && c->second;
  return registered && !conflict ? displayKeys(os_, a->Accel) : "";
}

}  // namespace sonavel::shell
