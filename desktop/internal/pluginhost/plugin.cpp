/*
 * Checks identifiers by byte length and then by regular expression, and builds the snapshots and
 * group widgets that the rest of the framework passes around. A snapshot keeps its values in a
 * shared const map that is filled before the snapshot is handed out, so readers need no lock.
 */
#include "pluginhost/plugin.h"

#include "base/regex/regex.h"

namespace sonavel::pluginhost {

namespace {

// The grammars, compiled once; each matches the whole text.
struct Grammars {
  // The closing + demands at least one dot: "playback.stop" passes, "playback" does not.
  base::regex::Regex plugin{R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*)+$)"};
  base::regex::Regex local{R"(^[A-Za-z][A-Za-z0-9-]*$)"};
  // One word plus at most seven dotted ones makes the limit of eight.
  base::regex::Regex instance{R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*){0,7}$)"};
  base::regex::Regex contribution{R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z][A-Za-z0-9-]*)*$)"};
};

const Grammars& G() {
  // Initialised once even when several threads call first, and not deleted, so it stays usable
  // while other statics are destroyed at exit.
  static const Grammars* g = new Grammars();
  return *g;
}

bool Within(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

}  // namespace

bool ValidPluginID(std::string_view id) { return Within(id, 3, 128) && G().plugin.FullMatch(id); }
bool ValidLocalID(std::string_view id) { return Within(id, 1, 128) && G().local.FullMatch(id); }
bool ValidInstanceID(std::string_view id) {
  return Within(id, 1, 128) && G().instance.FullMatch(id);
}
bool ValidContributionID(std::string_view id) {
  return Within(id, 1, 128) && G().contribution.FullMatch(id);
}

// An empty map rather than null lets Value and Values dereference without a test.
Snapshot::Snapshot() : values_(std::make_shared<const ValueMap>()) {}

std::optional<pluginhost::Value> Snapshot::Value(std::string_view key) const {
  auto it = values_->find(key);
  if (it == values_->end()) return std::nullopt;
  return it->second;
}

ValueMap Snapshot::Values() const { return *values_; }

Snapshot NewSnapshot(uint64_t revision, uint64_t generation, ValueMap values) {
  Snapshot s;
  s.Revision = revision;
  s.Generation = generation;
  s.values_ = std::make_shared<const ValueMap>(std::move(values));
  return s;
}

std::vector<WidgetDescriptor> GroupWidgets(std::string_view prefix,
                                           std::initializer_list<std::string_view> names) {
  std::vector<WidgetDescriptor> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    WidgetDescriptor w;
    w.ID = std::string(prefix) + std::string(name);
    w.Role = "group";
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace sonavel::pluginhost
