// What the external plugin host needs of the plugin UI data: the one store
// of the values and views every installed plugin publishes. The plugin
// windows' side implements it (declarations, values, view models, media
// policy and view actions); the host declares each run's data, resets it at
// every new session, forgets it at the stop, and asks it for the values,
// key types and action bodies on the shell's behalf.
//
// Threads: every operation from any thread; the implementation guards its
// own state and calls its hooks without its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"
#include "pluginrouter/router.h"
#include "shell/pluginmgr/extwindow.h"

namespace sonavel::shell {

// Whether a package may play media and from where.
struct mediaPolicy {
  bool granted = false;  // the window asks for media and "media.play" is granted
  std::vector<mediaOrigin> origins;
  bool operator==(const mediaPolicy&) const = default;
};

class extUIData : public pluginrouter::UIPublisher {
 public:
  // A run's data ids with their type names (at launch). Errors: a
  // host-owned id.
  virtual base::Result<void> declare(const pluginauthority::Principal& p,
                                     const std::map<std::string, std::string>& types) = 0;
  // A planned package's data types, running or not. Errors: a host-owned id.
  virtual base::Result<void> know(std::string_view packageID,
                                  const std::map<std::string, std::string>& types) = 0;
  // Drops the published values at the begin of a new session.
  virtual void reset(const pluginauthority::Principal& p) = 0;
  // Forgets the run's declarations and values (the known types stay).
  virtual void forget(const pluginauthority::Principal& p) = 0;
  virtual void setMedia(const pluginauthority::Principal& p, mediaPolicy policy) = 0;
  // The hook run when known types changed (the host's key-types hook).
  virtual void setOnKnown(std::function<void()> fn) = 0;
  // The "ext." values of every plugin.
  virtual pluginhost::ValueMap Values() = 0;
  virtual std::optional<pluginhost::ValueType> KeyType(std::string_view key) = 0;
  // The event body of a user action on a view. Errors: pluginrouter::Error
  // with rule "ui".
  virtual base::Result<std::string> Action(const pluginauthority::Principal& p,
                                           std::string_view key, uint64_t epoch, uint64_t revision,
                                           std::string_view target, std::string_view action,
                                           std::string_view value) = 0;
};

}  // namespace sonavel::shell
