/*
 * Keeps plugins and their contribution IDs in an immutable epoch that writers copy, extend and
 * publish whole. Register validates each plugin, flattens its contributions into role records and
 * adds them to a private copy, which becomes visible only through the final store. A lookup loads
 * one epoch, finds the role by ID, and then searches the owning plugin's own list for the
 * descriptor. Resolve and ValidateUse likewise work on a single epoch from start to end, so a
 * concurrent writer cannot change their answer midway. External data keys are the one thing
 * answered from outside the epoch.
 */
#include "pluginhost/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "pluginhost/version.h"

namespace sonavel::pluginhost {

using internal::contribution;
using internal::contributionKind;
using internal::epoch;

namespace {

base::Error Textf(std::string text) { return base::Error::New(std::move(text)); }

// Linear search. The result points into the list, so whoever uses it must keep the epoch that owns
// the list alive.
template <class D>
const D* FindByID(const std::vector<D>& list, std::string_view id) {
  for (const D& d : list) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

const std::vector<std::string>& UsesOf(const Use& u, contributionKind kind) {
  switch (kind) {
    case internal::kindData:
      return u.Data;
    case internal::kindCommand:
      return u.Commands;
    case internal::kindWidget:
      return u.Widgets;
    case internal::kindPage:
      return u.Pages;
    case internal::kindWindow:
      return u.Windows;
    case internal::kindTheme:
      return u.Themes;
    case internal::kindIcon:
      return u.Icons;
  }
  // Reached only by a value outside the enumeration.
  return u.Icons;
}

// The checks of one descriptor; the first failure.
base::Result<void> validatePlugin(const Plugin& p) {
  if (!ValidPluginID(p.ID)) return Textf(fmt::format("invalid plugin ID {}", base::Q(p.ID)));
  if (base::Result<Version> v = ParseVersion(p.Version); !v) {
    return base::Errorf("plugin {}: {}", p.ID, v.error());
  }
  // One set serves data, commands and widgets, so an ID used for both a data key and a command is
  // refused. The views point into p, which outlives the set.
  std::set<std::string_view> seen;
  for (const DataDescriptor& d : p.Data) {
    // Registered keys win over the external resolver in Registry::Data, so a plugin must not be
    // able to claim a key in its namespace.
    if (d.ID.starts_with("ext.")) {
      return Textf(fmt::format("plugin {}: data ID {} uses the ext. prefix of external plugins",
                               p.ID, base::Q(d.ID)));
    }
    if (!ValidPluginID(d.ID) || !seen.insert(d.ID).second) {
      return Textf(fmt::format("plugin {}: invalid or duplicate data ID {}", p.ID, base::Q(d.ID)));
    }
  }
  for (const CommandDescriptor& c : p.Commands) {
    // The tests run left to right, so an invalid ID is not inserted. An empty Invoke is refused
    // here as well, under the same text.
    if (!ValidPluginID(c.ID) || !seen.insert(c.ID).second || !c.Invoke) {
      return Textf(
          fmt::format("plugin {}: invalid or duplicate command ID {}", p.ID, base::Q(c.ID)));
    }
  }
  for (const WidgetDescriptor& w : p.Widgets) {
    if (!ValidPluginID(w.ID) || !seen.insert(w.ID).second) {
      return Textf(
          fmt::format("plugin {}: invalid or duplicate widget ID {}", p.ID, base::Q(w.ID)));
    }
  }
  return base::Ok();
}

// The plugin's contributions in collection order; a repeated ID keeps the
// record collected last.
std::map<std::string, contribution> Collect(const Plugin& p) {
  std::map<std::string, contribution> out;
  auto add = [&](const std::string& id, contributionKind kind, const std::string& capability) {
    // Assignment overwrites: an ID listed as both page and icon ends up as an icon. Repeats within
    // one plugin therefore don't reach the duplicate check in Register, which compares against
    // other plugins and aliases.
    out[id] = contribution{p.ID, kind, capability};
  };
  for (const DataDescriptor& d : p.Data) add(d.ID, internal::kindData, d.Capability);
  for (const CommandDescriptor& c : p.Commands) add(c.ID, internal::kindCommand, c.Capability);
  for (const WidgetDescriptor& w : p.Widgets) add(w.ID, internal::kindWidget, w.Capability);
  for (const std::string& id : p.Pages) add(id, internal::kindPage, "");
  // Windows are plain IDs with no descriptor to carry a capability, so they all get this fixed
  // one.
  for (const std::string& id : p.Windows) add(id, internal::kindWindow, "windows.open");
  for (const std::string& id : p.Themes) add(id, internal::kindTheme, "");
  for (const std::string& id : p.Icons) add(id, internal::kindIcon, "");
  return out;
}

base::Error DuplicateContribution(std::string_view id, std::string_view first,
                                  std::string_view second) {
  return Textf(
      fmt::format("duplicate contribution ID {} owned by {} and {}", base::Q(id), first, second));
}

}  // namespace

// The pointer is owned by this epoch; callers hold the epoch's shared_ptr while they use it.
const Plugin* epoch::plugin(std::string_view id) const {
  auto it = plugins.find(id);
  return it == plugins.end() ? nullptr : it->second.get();
}

// An alias of a command carries the command's kind and owner, so it passes the role test, but
// FindByID then finds no descriptor under the alias's own ID and the result is null. The owner is
// written only on success.
const CommandDescriptor* epoch::command(std::string_view id, const Plugin** owner) const {
  auto role = roles.find(id);
  if (role == roles.end() || role->second.kind != internal::kindCommand) return nullptr;
  const Plugin* p = plugin(role->second.owner);
  if (!p) return nullptr;
  const CommandDescriptor* c = FindByID(p->Commands, id);
  if (c && owner) *owner = p;
  return c;
}

// Compares whole parts: "ext.Host-x.level" is host-owned through "host-x", while
// "ext.hostess.level" is not, because "hostess" is neither "host" nor starts with "host-".
// Lower-casing covers ASCII letters only and does not depend on the locale.
bool hostOwnedName(std::string_view key) {
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::string lower(part);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    if (lower == "host" || lower.starts_with("host-")) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

Registry::Registry() : current_(std::make_shared<const epoch>()) {}

base::Result<void> Registry::Register(std::vector<pluginhost::Plugin> plugins) {
  // Held from reading the current epoch to storing the next one. Otherwise two writers could start
  // from the same epoch and the later store would drop the other's additions.
  std::scoped_lock lock(writeMu_);
  std::shared_ptr<const epoch> cur = Current();
  std::sort(plugins.begin(), plugins.end(),
            [](const pluginhost::Plugin& a, const pluginhost::Plugin& b) { return a.ID < b.ID; });
  // Copies the maps but shares the plugin descriptors. Each early return below simply discards
  // this copy.
  auto next = std::make_shared<epoch>(*cur);
  for (pluginhost::Plugin& p : plugins) {
    SONAVEL_RETURN_IF_ERROR(validatePlugin(p));
    // Also catches two equal IDs within one call, since earlier plugins are already in the copy.
    if (next->plugins.contains(p.ID)) {
      return Textf(fmt::format("duplicate plugin ID {}", base::Q(p.ID)));
    }
    // A plugin's own contributions go in before its aliases, so that an alias can target them.
    for (auto& [id, rec] : Collect(p)) {
      auto [it, added] = next->roles.try_emplace(id, rec);
      if (!added) return DuplicateContribution(id, it->second.owner, p.ID);
    }
    // A target must already be in the copy: registered earlier, brought by a plugin with a lower
    // ID in this call, or the plugin's own. With "a.core" and "b.icons" in one call, an alias in
    // "a.core" to an icon of "b.icons" fails as unknown, while the reverse works.
    for (const auto& [alias, target] : p.Aliases) {
      if (!ValidContributionID(alias) || !ValidContributionID(target)) {
        return Textf(fmt::format("plugin {}: invalid alias {} -> {}", p.ID, base::Q(alias),
                                 base::Q(target)));
      }
      auto t = next->roles.find(target);
      if (t == next->roles.end()) {
        return Textf(fmt::format("plugin {}: alias {} targets unknown contribution {}", p.ID,
                                 base::Q(alias), base::Q(target)));
      }
      // The alias record names the target's owner, not the plugin declaring the alias, so
      // ValidateUse tests whether the target's owner is active without a second lookup.
      contribution copy = t->second;
      auto [it, added] = next->roles.try_emplace(alias, std::move(copy));
      if (!added) return DuplicateContribution(alias, it->second.owner, p.ID);
    }
    // The key is copied out first because p is moved in the next statement, and the order in which
    // its arguments are evaluated is not fixed.
    std::string id = p.ID;
    next->plugins.emplace(std::move(id), std::make_shared<const pluginhost::Plugin>(std::move(p)));
  }
  // The release store pairs with the acquire load in Current, so a reader that sees the new epoch
  // also sees its filled maps.
  current_.store(std::move(next), std::memory_order_release);
  return base::Ok();
}

base::Result<void> Registry::SetLifecycle(std::string_view pluginID, pluginhost::Lifecycle hooks) {
  std::scoped_lock lock(writeMu_);
  std::shared_ptr<const epoch> cur = Current();
  const pluginhost::Plugin* p = cur->plugin(pluginID);
  if (!p) return Textf(fmt::format("set lifecycle: unknown plugin {}", base::Q(pluginID)));
  if (!p->BuiltIn && !p->Bundled) {
    return Textf(fmt::format("set lifecycle: plugin {} is not built in", base::Q(pluginID)));
  }
  // A published descriptor may be in use by readers, so the hooks are replaced in a copy. Readers
  // still holding the old epoch or plugin keep the old hooks.
  auto changed = std::make_shared<pluginhost::Plugin>(*p);
  changed->Lifecycle = std::move(hooks);
  auto next = std::make_shared<epoch>();
  next->plugins = cur->plugins;
  // The find cannot miss: the ID was found in cur, whose map was just copied.
  next->plugins.find(pluginID)->second = std::move(changed);
  next->roles = cur->roles;
  current_.store(std::move(next), std::memory_order_release);
  return base::Ok();
}

std::shared_ptr<const pluginhost::Plugin> Registry::Plugin(std::string_view pluginID) const {
  std::shared_ptr<const epoch> e = Current();
  auto it = e->plugins.find(pluginID);
  // The copied shared_ptr keeps this descriptor alive after a later epoch replaces it.
  return it == e->plugins.end() ? nullptr : it->second;
}

std::shared_ptr<const CommandDescriptor> Registry::Command(std::string_view id) const {
  std::shared_ptr<const epoch> e = Current();
  const CommandDescriptor* c = e->command(id, nullptr);
  if (!c) return nullptr;
  // The aliasing constructor points at the descriptor but shares ownership of the whole epoch, so
  // the command stays valid for as long as the caller keeps the result.
  return std::shared_ptr<const CommandDescriptor>(std::move(e), c);
}

std::shared_ptr<const WidgetDescriptor> Registry::Widget(std::string_view id) const {
  std::shared_ptr<const epoch> e = Current();
  auto role = e->roles.find(id);
  // As with commands, an alias of a widget passes this test and then fails the search in the
  // owner's list.
  if (role == e->roles.end() || role->second.kind != internal::kindWidget) return nullptr;
  const pluginhost::Plugin* p = e->plugin(role->second.owner);
  const WidgetDescriptor* w = p ? FindByID(p->Widgets, id) : nullptr;
  if (!w) return nullptr;
  return std::shared_ptr<const WidgetDescriptor>(std::move(e), w);
}

std::optional<DataDescriptor> Registry::Data(std::string_view key) const {
  std::shared_ptr<const epoch> e = Current();
  // A registered ID ends the lookup here even when it is a command or an alias, so the resolver
  // cannot supply a data key under a name already taken.
  if (auto role = e->roles.find(key); role != e->roles.end()) {
    if (role->second.kind != internal::kindData) return std::nullopt;
    const pluginhost::Plugin* p = e->plugin(role->second.owner);
    const DataDescriptor* d = p ? FindByID(p->Data, key) : nullptr;
    if (!d) return std::nullopt;
    return *d;
  }
  if (!key.starts_with("ext.") || hostOwnedName(key)) return std::nullopt;
  // The local shared_ptr keeps the resolver alive through the call, even if SetExternalData
  // replaces it meanwhile.
  std::shared_ptr<const ExternalDataResolver> resolver = external_.load(std::memory_order_acquire);
  if (!resolver) return std::nullopt;
  return (*resolver)(key);
}

void Registry::SetExternalData(ExternalDataResolver resolver) {
  std::shared_ptr<const ExternalDataResolver> next;
  // An empty function is stored as null, so the pointer test in Data is enough before calling.
  if (resolver) next = std::make_shared<const ExternalDataResolver>(std::move(resolver));
  external_.store(std::move(next), std::memory_order_release);
}

base::Result<std::vector<pluginhost::Plugin>> Registry::Resolve(
    const std::vector<std::string>& candidates) const {
  std::shared_ptr<const epoch> e = Current();
  // The ordered set both detects repeats and makes the walk below start from candidates in
  // ascending order.
  std::set<std::string> wanted;
  for (const std::string& id : candidates) {
    if (!wanted.insert(id).second) {
      return Textf(fmt::format("duplicate candidate plugin {}", base::Q(id)));
    }
  }
  enum Mark { kInProgress, kDone };
  std::map<std::string, Mark> marks;
  std::vector<pluginhost::Plugin> out;

  // Depth-first walk that appends a plugin after its dependencies. If "b.x" needs "a.y", visiting
  // "b.x" first marks it in progress, visits and appends "a.y", and then appends "b.x". It is a
  // std::function so that the lambda can call itself by name.
  std::function<base::Result<void>(const std::string&)> visit =
      [&](const std::string& id) -> base::Result<void> {
    if (auto m = marks.find(id); m != marks.end()) {
      // Meeting a plugin still in progress means the path has come back to it; a plugin that
      // depends on itself ends here too.
      if (m->second == kInProgress) return Textf(fmt::format("dependency cycle at {}", id));
      return base::Ok();
    }
    const pluginhost::Plugin* p = e->plugin(id);
    // Dependencies are looked up before they are visited, so this text arises only for a candidate
    // that is not registered.
    if (!p) return Textf(fmt::format("missing dependency {}", id));
    if (!p->Active) return Textf(fmt::format("dependency owner {} is inactive", id));
    if (!p->BuiltIn && !p->Bundled && !wanted.contains(id)) {
      return Textf(fmt::format("external dependency {} is not in the candidate set", id));
    }
    marks[id] = kInProgress;
    // The epoch's list is const, so a copy is sorted; the resulting order does not depend on how
    // the plugin listed its dependencies.
    std::vector<Dependency> deps = p->Dependencies;
    std::stable_sort(deps.begin(), deps.end(),
                     [](const Dependency& a, const Dependency& b) { return a.ID < b.ID; });
    for (const Dependency& dep : deps) {
      const pluginhost::Plugin* d = e->plugin(dep.ID);
      if (!d) return Textf(fmt::format("plugin {} requires missing {}", id, dep.ID));
      base::Result<Version> v = ParseVersion(d->Version);
      // Checked for each dependency before the visit, so a plugin already placed must still
      // satisfy the range of every later one that needs it. A version that does not parse counts
      // as a mismatch.
      if (!v || !VersionSatisfies(*v, dep.Range)) {
        return Textf(
            fmt::format("plugin {} requires {} {}, found {}", id, dep.ID, dep.Range, d->Version));
      }
      SONAVEL_RETURN_IF_ERROR(visit(dep.ID));
    }
    marks[id] = kDone;
    out.push_back(*p);
    return base::Ok();
  };
  for (const std::string& id : wanted) SONAVEL_RETURN_IF_ERROR(visit(id));
  return out;
}

base::Result<void> Registry::ValidateUse(std::string_view packageID,
                                         std::string_view contributionID,
                                         std::string_view capability, const Use& uses) const {
  std::shared_ptr<const epoch> e = Current();
  auto role = e->roles.find(contributionID);
  if (role == e->roles.end()) {
    return Textf(fmt::format("unknown contribution {}", base::Q(contributionID)));
  }
  // The reference stays valid because e holds the epoch until the function returns.
  const contribution& c = role->second;
  const pluginhost::Plugin* owner = e->plugin(c.owner);
  if (!owner || !owner->Active) {
    return Textf(fmt::format("contribution {} has an inactive owner", base::Q(contributionID)));
  }
  // An alias is searched for under its own ID, in the list of its target's kind: an alias of an
  // icon must appear in Icons, and listing the target alone does not cover it.
  if (packageID != c.owner && !Contains(UsesOf(uses, c.kind), contributionID)) {
    return Textf(fmt::format("contribution {} is not declared in uses", base::Q(contributionID)));
  }
  // Compared only when both sides name a capability. Passing "playback.read" for a window fails,
  // since windows carry "windows.open", while a page accepts it because its capability is empty.
  if (!capability.empty() && !c.capability.empty() && capability != c.capability) {
    return Textf(fmt::format("contribution {} requires capability {}", base::Q(contributionID),
                             base::Q(c.capability)));
  }
  return base::Ok();
}

}  // namespace sonavel::pluginhost
