// Records of sandboxed plugins kept in the library: activations with their
// state epochs, per-epoch key/value state, snapshots of earlier epochs and
// approved permission grants. The operations are methods of `Store`.
//
// All types are plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::library {

// Who a plugin is: "ed25519-sha256:" + 64 hex digits, or "sonavel-bundled",
// and a dotted package identifier.
struct PluginPrincipal {
  std::string PublisherKeyID;
  std::string PackageID;
  auto operator<=>(const PluginPrincipal&) const = default;
};

inline constexpr std::string_view kPluginActive = "active";
inline constexpr std::string_view kPluginDisabled = "disabled";

struct PluginActivationRecord {
  PluginPrincipal Principal;
  std::string Version;
  std::string CodeDigest;  // "sha256:..."
  int64_t StateEpoch = 0;
  int64_t GrantRevision = 0;
  std::string Selection;
  bool EffectsStarted = false;
  std::string Status;  // "active" or "disabled"
  std::string DisabledReason;
  std::string ActivatedAt;
  bool operator==(const PluginActivationRecord&) const = default;
};

// The activation a caller believes to be current.
struct PluginExpect {
  std::string CodeDigest;
  int64_t StateEpoch = 0;
};

struct PluginSnapshot {
  int64_t Epoch = 0;
  std::string CodeDigest;
  std::string Version;
  std::string TakenAt;
  std::string SupersededAt;
  int64_t GrantRevision = 0;
  std::string Selection;
  bool operator==(const PluginSnapshot&) const = default;
};

struct PluginGrantRecord {
  PluginPrincipal Principal;
  std::string Origin;  // "external" or "bundled"
  std::string ContentDigest;
  std::vector<std::string> Permissions;
  std::vector<std::string> EndpointIDs;
  int64_t Revision = 0;  // set by the store
  std::string ApprovedAt;
  bool operator==(const PluginGrantRecord&) const = default;
};

// With a record: approve it; without: revoke. Both only when the current
// grant revision equals ExpectRevision.
struct PluginGrantWrite {
  std::optional<PluginGrantRecord> Record;
  int64_t ExpectRevision = 0;
};

// One transaction that moves a principal from one activation to the next.
struct PluginCommit {
  PluginPrincipal Principal;
  std::optional<PluginExpect> Expect;  // absent: no activation may exist yet
  PluginActivationRecord Record;       // its Principal is ignored
  std::vector<int64_t> NewEpochs;
  std::vector<PluginSnapshot> AddSnapshots;
  std::vector<int64_t> DropSnapshots;
  std::map<int64_t, std::string> SetSuperseded;
  std::vector<int64_t> DropEpochs;
  std::optional<PluginGrantWrite> Grant;
};

struct PluginStateValue {
  std::string Key;
  std::string Value;  // bytes
  int64_t Revision = 0;
  bool operator==(const PluginStateValue&) const = default;
};

// Caller limits of a state put; 0 or less switches a limit off.
struct PluginStateLimits {
  int64_t MaxKeys = 0;
  int64_t MaxValueBytes = 0;
  int64_t MaxTotalBytes = 0;
};

inline constexpr std::array<std::string_view, 10> kPluginPermissions = {
    "locale.read", "catalog.query", "geo.resolve",      "track.read",    "network.request",
    "state.own",   "ui.publish",    "playback.control", "analysis.read", "media.play"};

// The grant rules; ErrInvalidPluginGrant for any breach.
base::Result<void> validGrant(const PluginGrantRecord& r);

}  // namespace sonavel::library
