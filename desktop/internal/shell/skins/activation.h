// Skin activation: the compiled skin plans the skin engine draws. The
// Activator holds the active plan, one step of undo and an open preview,
// compiles skin packages (the built-in skins and imported UI packages) with
// the user's layout overrides, decides which capabilities a package gets,
// registers each skin as a known command caller in the plugin registry,
// saves every committed change through an ActivationStore, and at start
// restores the saved activation, falling back to the built-in default skin.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto act, shell::NewActivator(registry, setPlan, "1.4.0",
//                                                          defaultSkin, &store));
//   SONAVEL_RETURN_IF_ERROR(act->LoadSaved(defaultSkin, &store, &packages));
//   SONAVEL_RETURN_IF_ERROR(act->Preview(bytes, {}, /*confirmed=*/true));
//   SONAVEL_RETURN_IF_ERROR(act->ApplyPreview());
//
// Errors: compile and load errors of the skin component unchanged;
// "persistence-error: %w" around a failed save; the texts of the operations
// below.
//
// Locks: `mu_` guards the plans and states; Preview, CancelPreview,
// ApplyPreview, Undo, UseDefault, SafeStartup, ActivePlan and PreviewState
// hold it for their whole run; Inspect, LoadSaved and RetrySaved compile
// without it. `callersMu_` guards the caller set and makes a caller's
// registration one step; it is taken inside `mu_` and alone, never the
// other way round. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/registry.h"
#include "skin/compiler.h"
#include "skin/overrides.h"

namespace sonavel::shell {

// The record of one activation; what is saved. Empty: the default skin.
struct ActivationState {
  std::string PackageID;
  std::string Version;
  uint64_t Revision = 0;
  std::string ContentHash;  // SHA-256 of the package file, lower-case hex
  std::string Publisher;
  std::vector<std::string> Capabilities;          // declared, manifest order
  std::vector<std::string> ApprovedCapabilities;  // granted
  std::vector<skin::Override> Overrides;
};

class ActivationStore {
 public:
  virtual ~ActivationStore() = default;
  virtual base::Result<ActivationState> LoadActivation() = 0;
  virtual base::Result<void> SaveActivation(const ActivationState& s) = 0;
};

class PackageStorage {
 public:
  virtual ~PackageStorage() = default;
  virtual base::Result<std::string> Read(std::string_view id) = 0;
  virtual base::Result<void> Write(std::string_view id, std::string_view bytes) = 0;
};

class VersionedPackageStorage {
 public:
  virtual ~VersionedPackageStorage() = default;
  virtual base::Result<std::string> ReadVersion(std::string_view id, std::string_view hash) = 0;
  virtual base::Result<void> WriteVersion(std::string_view id, std::string_view hash,
                                          std::string_view bytes) = 0;
};

// The engine's SetPlan.
using SetPlanFn = std::function<base::Result<void>(skin::PlanPtr)>;

// An error that is, or wraps, an unknown "ext." data key of an external
// plugin: such a skin becomes valid once the external plugins have started.
bool needsKeyTypes(const base::Error& err);

class Activator {
 public:
  // NewActivator: the default skin compiled and shown. `store` may be null.
  static base::Result<std::unique_ptr<Activator>> New(pluginhost::Registry& registry,
                                                      SetPlanFn setPlan, std::string appVersion,
                                                      std::string_view defaultSkin,
                                                      ActivationStore* store);

  skin::PlanPtr ActivePlan() const;
  // The active plan's state: which package with which capabilities.
  ActivationState ActiveState() const;
  ActivationState PreviewState() const;
  // The package's state (ApprovedCapabilities empty) and compile error;
  // changes nothing.
  base::Result<ActivationState> Inspect(std::string_view bytes);
  base::Result<void> Preview(std::string_view bytes, const std::vector<skin::Override>& overrides,
                             bool confirmed);
  base::Result<void> CancelPreview();
  base::Result<void> ApplyPreview();
  base::Result<void> Undo();
  base::Result<void> UseDefault(std::string_view defaultSkin);
  base::Result<void> SafeStartup(std::string_view defaultSkin);
  // `store` and `storage` may be null (then nothing happens). `storage` may
  // also offer VersionedPackageStorage.
  base::Result<void> LoadSaved(std::string_view defaultSkin, ActivationStore* store,
                               PackageStorage* storage);
  base::Result<void> RetrySaved(ActivationStore* store, PackageStorage* storage);

  // Whether the saved activation waits for external data keys.
  bool PendingKeys() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct compiled {
    skin::PlanPtr plan;
    ActivationState state;
  };
  struct saved {
    skin::PlanPtr plan;  // null: nothing saved
    ActivationState state;
  };
  Activator(pluginhost::Registry& registry, SetPlanFn setPlan, std::string appVersion,
            ActivationStore* store);

  base::Result<compiled> compileFor(std::string_view bytes,
                                    const std::vector<skin::Override>& overrides, bool trusted,
                                    bool registerCaller, const std::vector<std::string>* approved);
  base::Result<void> ensureCaller(const std::string& id, const std::string& version);
  base::Result<saved> savedPlan(ActivationStore* store, PackageStorage* storage);
  base::Result<void> save(const ActivationState& s);
  base::Result<void> safeStartupLocked(std::string_view defaultSkin);

  pluginhost::Registry& registry_;
  const SetPlanFn setPlan_;
  const std::string appVersion_;
  ActivationStore* const store_;
  std::set<Digest> builtIn_;  // immutable after New

  mutable std::mutex mu_;
  skin::PlanPtr active_;  // guarded by mu_
  ActivationState state_;
  skin::PlanPtr previous_;
  ActivationState previousState_;
  skin::PlanPtr preview_;
  ActivationState previewState_;
  bool pendingKeys_ = false;

  mutable std::mutex callersMu_;
  std::set<std::string, std::less<>> callers_;  // guarded by callersMu_
};

}  // namespace sonavel::shell
