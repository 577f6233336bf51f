// The active skin and the user's layout overrides as the library keeps them,
// and per-package settings of UI packages. The store does not understand
// overrides: an `OverrideValidator` supplied by the skin subsystem judges
// each document when it is saved and again when it is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::library {

// Judges one stored override document. Implementations are called with the
// store mutex held (on load) and must never call back into the store.
class OverrideValidator {
 public:
  virtual ~OverrideValidator() = default;
  // No error when the raw JSON document is acceptable; the refusal otherwise.
  virtual base::Error ValidateOverride(std::string_view raw) const = 0;
};

inline const base::ErrorId ErrNoOverrideValidator{"no override validator configured"};
inline const base::ErrorId ErrPackageSettingKey{"invalid package setting scope or key"};
// The Quarantined entry of each stored override the validator refused.
inline constexpr std::string_view kInvalidPersistedOperation = "invalid persisted operation";

struct UIOverride {
  std::string ID;       // stable operation identifier; never empty
  std::string Surface;  // budgets are per surface
  std::string Raw;      // the override document (JSON)
  bool operator==(const UIOverride&) const = default;
};

struct UIActivation {
  std::string PackageID;
  std::string Version;
  uint64_t Revision = 0;
  std::string ContentHash;
  std::string Publisher;
  std::optional<std::vector<std::string>> Capabilities;  // absent: stored as null
  std::vector<UIOverride> Overrides;                     // in the order they apply
  std::vector<std::string> Quarantined;                  // filled by load only
  bool operator==(const UIActivation&) const = default;
};

// Budgets per surface of one activation.
inline constexpr size_t kMaxOverridesPerSurface = 1000;
inline constexpr size_t kMaxOverrideBytesPerSurface = 65536;

}  // namespace sonavel::library
