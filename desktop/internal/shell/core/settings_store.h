// The settings port shared by the shell's settings controller and the LAN
// device store: string settings, key to value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::shell {

// The string settings of the open library partition.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Errors: the store's refusals and write errors.
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  // Every stored setting; what could be read (empty at worst) on failure.
  virtual std::map<std::string, std::string> Settings() = 0;
};

}  // namespace sonavel::shell
