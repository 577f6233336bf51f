// The registry: the one table of every in-process plugin and of every
// identifier the plugins contribute (data keys, commands, widgets, pages,
// windows, themes, icons and their aliases).
//
//   pluginhost::Registry registry;
//   SONAVEL_RETURN_IF_ERROR(registry.Register(corePlugins));        // all or nothing
//   SONAVEL_ASSIGN_OR_RETURN(auto order, registry.Resolve({"sonavel.appearance"}));
//   if (auto cmd = registry.Command("playback.select")) ...
//   SONAVEL_RETURN_IF_ERROR(registry.ValidateUse(skinID, "icon.play", "", skinUses));
//
// The registry only grows: no plugin or contribution is ever removed, and a
// registered plugin ID can never be registered again. SetLifecycle replaces a
// built-in or bundled plugin's hooks any number of times.
//
// Only a descriptor's own ID is found by Command, Data and Widget (and by
// the command router); an alias answers only to ValidateUse and occupies its
// ID against other plugins.
//
// Errors are plain texts (%q quoted with escapes): Register's "invalid plugin
// ID %q", "plugin %s: <VersionError>", "plugin %s: data ID %q uses the ext.
// prefix of external plugins", "plugin %s: invalid or duplicate data ID %q"
// (and command, widget), "duplicate plugin ID %q", "duplicate contribution
// ID %q owned by %s and %s", "plugin %s: invalid alias %q -> %q", "plugin
// %s: alias %q targets unknown contribution %q"; SetLifecycle's "set
// lifecycle: unknown plugin %q" and "set lifecycle: plugin %q is not built
// in"; Resolve's and ValidateUse's as their comments say. No failure
// changes the registry.
//
// Threads: read on every command call and every frame, from any thread.
// Its state is an immutable epoch replaced whole: readers load the current
// epoch with one atomic load and take no lock, so each call sees one
// consistent epoch; writers (Register, SetLifecycle) serialise on a writer
// mutex, copy the maps they change and publish the new epoch with one atomic
// store. The external resolver is stored and loaded atomically and called
// without any registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"

namespace sonavel::pluginhost {

// Answers the "ext." data keys of installed external plugins (installed by
// the composition adapter); nullopt for a key it does not know.
using ExternalDataResolver = std::function<std::optional<DataDescriptor>(std::string_view key)>;

namespace internal {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

enum contributionKind : uint8_t {
  kindData = 1,
  kindCommand = 2,
  kindWidget = 3,
  kindPage = 4,
  kindWindow = 5,
  kindTheme = 6,
  kindIcon = 7,
};

// The owner record of one contribution ID (an alias copies its target's).
struct contribution {
  std::string owner;
  contributionKind kind = kindData;
  std::string capability;
};

// One published state; never changed after it is published.
struct epoch {
  StringMap<std::shared_ptr<const Plugin>> plugins;
  StringMap<contribution> roles;

  const Plugin* plugin(std::string_view id) const;
  // The command descriptor under exactly this ID (aliases not followed) and
  // its owner, or null.
  const CommandDescriptor* command(std::string_view id, const Plugin** owner) const;
};

}  // namespace internal

// True when a part of the lower-cased key, split at dots, is "host" or
// begins with "host-": such external keys belong to the host and are never
// answered by the external resolver.
bool hostOwnedName(std::string_view key);

class Registry {
 public:
  // An empty registry with no external resolver.
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the plugins, all or nothing: on any error nothing is published,
  // including the plugins of the same call that had passed. Plugins are
  // checked in ascending ID order.
  base::Result<void> Register(std::vector<pluginhost::Plugin> plugins);
  // Replaces all three hooks of a registered plugin with BuiltIn or Bundled set.
  base::Result<void> SetLifecycle(std::string_view pluginID, pluginhost::Lifecycle hooks);

  // The registered descriptor, or null. Holds the epoch it came from.
  std::shared_ptr<const pluginhost::Plugin> Plugin(std::string_view pluginID) const;
  // The command registered under exactly this ID by its owner, or null.
  std::shared_ptr<const CommandDescriptor> Command(std::string_view id) const;
  // The widget registered under exactly this ID by its owner, or null.
  std::shared_ptr<const WidgetDescriptor> Widget(std::string_view id) const;
  // The data key: a registered one (and then never the resolver), else for
  // an unregistered "ext." key that is not host-owned the external
  // resolver's answer, else nullopt.
  std::optional<DataDescriptor> Data(std::string_view key) const;

  // Installs the external data resolver; an empty one removes it.
  void SetExternalData(ExternalDataResolver resolver);

  // The plugins to start for these candidates, every plugin after all its
  // dependencies; built-in or bundled dependencies are included even when
  // not candidates; otherwise the candidates' ascending order decides. The
  // first error ends it: "duplicate candidate plugin %q", "dependency cycle
  // at %s", "missing dependency %s", "dependency owner %s is inactive",
  // "external dependency %s is not in the candidate set", "plugin %s
  // requires missing %s", "plugin %s requires %s %s, found %s".
  base::Result<std::vector<pluginhost::Plugin>> Resolve(
      const std::vector<std::string>& candidates) const;

  // Whether `packageID`, declaring `uses`, may use the contribution under
  // the granted capability (empty: none granted, nothing compared). An alias
  // is checked under its own ID with its target's kind, owner and
  // capability. Errors, in this order: "unknown contribution %q",
  // "contribution %q has an inactive owner", "contribution %q is not
  // declared in uses" (the owner needs no uses entry), "contribution %q
  // requires capability %q".
  base::Result<void> ValidateUse(std::string_view packageID, std::string_view contributionID,
                                 std::string_view capability, const Use& uses) const;

  // The current epoch, for the command router and the supervisor.
  std::shared_ptr<const internal::epoch> Current() const {
    return current_.load(std::memory_order_acquire);
  }

 private:
  std::mutex writeMu_;                                                 // serialises the writers
  std::atomic<std::shared_ptr<const internal::epoch>> current_;        // never null
  std::atomic<std::shared_ptr<const ExternalDataResolver>> external_;  // null: none
};

}  // namespace sonavel::pluginhost
