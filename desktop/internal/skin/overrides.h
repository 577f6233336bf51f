// Stored layout overrides: one change the user made to a skin's layout
// (hide or show a node, remove it or move it to another slot, reorder a
// slot, add a widget to a slot, set a variant or a widget property, reset
// earlier changes, order the presets of a surface), kept by the library
// store as one JSON document per row and applied by the compiler to its
// private copy of the pages.
//
//   library::Store& store = ...;
//   store.SetOverrideValidator(std::make_shared<skin::OverrideValidator>());
//   std::vector<skin::Override> ops;
//   for (const library::UIOverride& row : activation.Overrides) {
//     skin::Override o;
//     if (skin::DecodeJSONAt(row.Raw, o, "ui_override")) ops.push_back(std::move(o));
//   }
//   SONAVEL_ASSIGN_OR_RETURN(skin::Plan plan, compiler.Compile(pkg, ops, grants));
//   for (const skin::OverrideIssue& i : plan.OverrideIssues()) ...
//
// A bad override never breaks a skin: the compiler sets it aside as an
// OverrideIssue with a class ("override-quarantined", "host-owned",
// "orphan") and a reason, and compiles the rest. Only an alias table that
// cannot be migrated fails a compile; LoadPackage refuses such a table
// already (CheckAliases), so an installed package always migrates.
//
// Threads: pure functions over values the caller owns; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/skin.h"
#include "skin/model.h"

namespace sonavel::skin {

struct Override {
  int64_t SchemaVersion = 0;             // "schemaVersion": 1 to be applied
  std::string ID;                        // "id": empty or repeated IDs are skipped
  std::string TargetKind;                // "targetKind": instance, slot, page, surface, all
  std::string Surface;                   // "surface"
  std::string Page;                      // "page": plain or qualified; empty: every page
  std::string Target;                    // "target": an instance ID
  std::string Destination;               // "destination": the slot of a move
  std::string BaseSkin;                  // "baseSkin": manifest ID + "." + skin ID; empty fits all
  uint64_t BaseRevision = 0;             // "baseRevision"
  std::string Alias;                     // "alias"
  std::string Operation;                 // "operation"
  std::map<std::string, Value> Payload;  // "payload"
};

struct OverrideIssue {
  std::string OperationID;
  std::string Class;  // "override-quarantined", "host-owned", "orphan"
  std::string Reason;
  bool operator==(const OverrideIssue&) const = default;
};

// The library store's judge of stored override documents: the strict
// decoder's error, else "host-owned" at "ui_override", "an override cannot
// target a host-owned control", when the override names a host-owned
// control; schema, operation and targets are left to the compile.
class OverrideValidator : public library::OverrideValidator {
 public:
  base::Error ValidateOverride(std::string_view raw) const override;
};

// Checks an alias table (earlier name → current name): "empty alias",
// "alias collision at %s" (the shared new name), "alias cycle at %s" (where
// the chain started). With several faults, which is reported is not fixed.
base::Result<void> CheckAliases(const std::map<std::string, std::string>& aliases);

// The overrides with Target, Destination and Page replaced by their
// resolution through the alias chains. Errors: those of CheckAliases.
base::Result<std::vector<Override>> MigrateOverrides(
    const std::vector<Override>& overrides, const std::map<std::string, std::string>& aliases);

// Drops each "resetSubtree" and every earlier override in its scope.
std::vector<Override> reduceResetOperations(const std::vector<Override>& overrides);

// Applies one override to every variant of one page. Returns whether it
// applied anywhere; a refusal returns true with the error.
struct ApplyResult {
  bool applied = false;
  base::Error err;
};
ApplyResult applyOverride(PageDocument& page, const Override& o);
ApplyResult applyOverrideNode(Node& root, Node& node, const Override& o);

// The first node with that ID, parents before children, through children only.
Node* findNode(Node& root, std::string_view id);
// Whether the node or one below it (through children) has the ID.
bool nodeContainsID(std::string_view id, const Node& node);

// A valid instance ID that does not begin with "sonavel.recovery".
bool ValidNodeInstanceID(std::string_view id);

// A payload member's text: a string literal, a number's JSON text, else "".
std::string literalString(const std::map<std::string, Value>& payload, std::string_view key);
// A payload member that is an array of strings, else an empty list.
std::vector<std::string> literalStrings(const std::map<std::string, Value>& payload,
                                        std::string_view key);

}  // namespace sonavel::skin
