// The vocabulary of the in-process plugin framework: typed values and data
// snapshots, the descriptors a plugin registers (data keys, commands,
// widgets, lifecycle hooks), declared uses, and the identifier grammars.
//
//   pluginhost::Plugin p{.ID = "sonavel.player", .Version = "1.0.0", .Active = true};
//   p.Commands.push_back({.ID = "playback.stop", .Capability = "playback.control",
//                         .Invoke = [&](const base::Context&, const Invocation&) {
//                           return port.Stop();
//                         }});
//   SONAVEL_RETURN_IF_ERROR(registry.Register({p}));
//
// Descriptors are values: the registry keeps its own copy of each Plugin,
// but the functions inside (commands, availability, hooks) are shared with
// the plugin that built them and must be safe to call from any thread.
//
// Everything here is a plain value; any thread may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sonavel::pluginhost {

// ---- Identifiers ----
//
// A word is an ASCII letter followed by ASCII letters, digits and hyphens.
// Length is tested first, then the whole text against the grammar.

// 3 to 128 bytes, two or more words joined by dots. Plugin IDs, and the IDs
// of data keys, commands and widgets.
bool ValidPluginID(std::string_view id);
// 1 to 128 bytes, exactly one word.
bool ValidLocalID(std::string_view id);
// 1 to 128 bytes, one to eight words joined by dots.
bool ValidInstanceID(std::string_view id);
// 1 to 128 bytes, one or more words joined by dots.
bool ValidContributionID(std::string_view id);

// ---- Values ----

enum ValueType : uint8_t {
  ValueNone = 0,        // no value
  ValueBool = 1,        // in Bool
  ValueNumber = 2,      // in Number (integers as well)
  ValueString = 3,      // in String
  ValueImage = 4,       // in String: names an image ("playback:" + generation)
  ValueStationRef = 5,  // in String: the JSON form of a station reference
};

// Only the member the type names is meaningful; the others stay zero.
struct Value {
  ValueType Type = ValueNone;
  bool Bool = false;
  double Number = 0;
  std::string String;

  bool operator==(const Value&) const = default;
};

inline Value BoolValue(bool b) { return {.Type = ValueBool, .Bool = b}; }
inline Value NumberValue(double n) { return {.Type = ValueNumber, .Number = n}; }
inline Value StringValue(std::string s) { return {.Type = ValueString, .String = std::move(s)}; }
inline Value ImageValue(std::string s) { return {.Type = ValueImage, .String = std::move(s)}; }
inline Value StationRefValue(std::string json) {
  return {.Type = ValueStationRef, .String = std::move(json)};
}

// Data key (or argument name) to value, in ascending byte order.
using ValueMap = std::map<std::string, Value, std::less<>>;

// One published state of the data keys. Never changes after it is made;
// copies share the values.
class Snapshot {
 public:
  // API version 1, revision 0, generation 0, no values.
  Snapshot();

  int APIVersion = 1;
  uint64_t Revision = 0;
  uint64_t Generation = 0;  // the playback generation

  // The value of a key, if the snapshot holds one.
  std::optional<pluginhost::Value> Value(std::string_view key) const;
  // A fresh copy of every value; changing it leaves the snapshot alone.
  ValueMap Values() const;

 private:
  friend Snapshot NewSnapshot(uint64_t revision, uint64_t generation, ValueMap values);
  std::shared_ptr<const ValueMap> values_;  // never null; immutable
};

// A snapshot with API version 1 and a private copy of `values`.
Snapshot NewSnapshot(uint64_t revision, uint64_t generation, ValueMap values = {});

// ---- Descriptors ----

// A plugin this one needs, within a version range (version.h).
struct Dependency {
  std::string ID;
  std::string Range;
};

// One data key a plugin publishes.
struct DataDescriptor {
  std::string ID;
  ValueType Type = ValueNone;
  std::string Capability;  // empty: none
  // The value belongs to one playback generation (for the snapshot's readers).
  bool GenerationScoped = false;
};

// One declared command argument or widget property.
struct Property {
  ValueType Type = ValueNone;
  bool Required = false;
  pluginhost::Value Default;  // never filled in by the router
  std::optional<double> Min;  // inclusive
  std::optional<double> Max;  // inclusive
  std::vector<std::string> Enum;
};

// What a command's Invoke receives.
struct Invocation {
  uint64_t ID = 0;          // the call number
  std::string PackageID;    // the calling package
  std::string CommandID;    // the command ID as requested
  ValueMap Args;            // a private copy; declared defaults not filled in
  uint64_t Generation = 0;  // the playback generation the caller passed; 0: none
};

// A command's work: success or an error (CommandError, a wrapped
// ErrStaleContext, or the command's own).
using CommandFunc = std::function<base::Result<void>(const base::Context&, const Invocation&)>;
// Whether a command is available in a snapshot, and if not, why.
using AvailableFunc = std::function<std::pair<bool, std::string>(const Snapshot&)>;

struct CommandDescriptor {
  std::string ID;          // e.g. "playback.select"
  std::string Capability;  // the capability a caller must hold; empty: none
  std::map<std::string, Property, std::less<>> Arguments;
  AvailableFunc Available;  // absent: always available
  bool Asynchronous = false;
  bool Debounced = false;
  bool GenerationRequired = false;  // a non-zero generation must accompany a call
  CommandFunc Invoke;               // required
};

// One native widget. The registry reads ID and Capability; the skin compiler
// reads the rest.
struct WidgetDescriptor {
  std::string ID;
  int Version = 0;
  std::string Capability;
  std::map<std::string, Property, std::less<>> Properties;
  std::vector<std::string> Data;
  std::vector<std::string> Commands;
  std::vector<std::string> Analysis;
  double MinWidth = 0;
  double MinHeight = 0;
  double PreferredWidth = 0;
  double PreferredHeight = 0;
  std::string Role;
  bool LabelRequired = false;
  bool VirtualizationSafe = false;
  bool AnimationSafe = false;
};

// For each name in order a widget with ID prefix + name and Role "group",
// every other field zero.
std::vector<WidgetDescriptor> GroupWidgets(std::string_view prefix,
                                           std::initializer_list<std::string_view> names);

// A lifecycle hook: runs under a context that ends at the hook's deadline.
using HookFunc = std::function<base::Result<void>(const base::Context&)>;

// The lifecycle supervisor's hooks of a plugin; an absent hook succeeds.
struct Lifecycle {
  HookFunc Start;
  HookFunc Ready;
  HookFunc Stop;
};

// What a package declares it uses, by kind.
struct Use {
  std::vector<std::string> Data;
  std::vector<std::string> Commands;
  std::vector<std::string> Widgets;
  std::vector<std::string> Pages;
  std::vector<std::string> Windows;
  std::vector<std::string> Themes;
  std::vector<std::string> Icons;
};

// The descriptor of one in-process plugin.
struct Plugin {
  std::string ID;       // ValidPluginID
  std::string Version;  // strict SemVer
  uint64_t Revision = 0;
  bool BuiltIn = false;  // compiled into the program
  bool Bundled = false;  // shipped with the program
  bool Active = false;   // an inactive plugin can be neither used, started nor called
  std::vector<Dependency> Dependencies;
  std::vector<DataDescriptor> Data;
  std::vector<CommandDescriptor> Commands;
  std::vector<WidgetDescriptor> Widgets;
  std::vector<std::string> Pages;
  std::vector<std::string> Windows;
  std::vector<std::string> Themes;
  std::vector<std::string> Icons;
  std::map<std::string, std::string> Aliases;  // alias ID → the contribution it stands for
  pluginhost::Lifecycle Lifecycle;
};

}  // namespace sonavel::pluginhost
