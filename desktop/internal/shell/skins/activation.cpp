/*
 * Turns package bytes into plans, hands them to the engine through setPlan_ and keeps the active,
 * previous and preview plan, each paired with its state. Plans come from compileFor, which loads,
 * picks the grants, compiles and, if asked, registers the caller. Preview shows a plan without
 * saving it, so ApplyPreview only has to save and shift the members. Undo and UseDefault save,
 * then show, then change the members. At start, savedPlan rebuilds the stored activation, and
 * LoadSaved or RetrySaved publishes it under mu_.
 */
#include "shell/skins/activation.h"

#include <algorithm>
#include <utility>

#include "base/crypto/hash.h"
#include "desktop/resources/resources.h"
#include "skin/json.h"
#include "skin/reader.h"

namespace sonavel::shell {

// The text test includes the opening quote, so the quoted name itself must begin with "ext."; an
// error that holds no validation error gives false.
bool needsKeyTypes(const base::Error& err) {
  const skin::ValidationError* v = skin::AsValidationError(err);
  return v != nullptr && v->Class == "unknown-contribution" &&
         err.Text().find("\"ext.") != std::string::npos;
}

Activator::Activator(pluginhost::Registry& registry, SetPlanFn setPlan, std::string appVersion,
                     ActivationStore* store)
    : registry_(registry),
      setPlan_(std::move(setPlan)),
      appVersion_(std::move(appVersion)),
      store_(store) {}

base::Result<std::unique_ptr<Activator>> Activator::New(pluginhost::Registry& registry,
                                                        SetPlanFn setPlan, std::string appVersion,
                                                        std::string_view defaultSkin,
                                                        ActivationStore* store) {
  std::unique_ptr<Activator> a(
      new Activator(registry, std::move(setPlan), std::move(appVersion), store));
  // The digests must be in place before the first compileFor, which looks them up without a lock.
  // The default skin is added by itself, so it counts as built in even when ListSkins fails.
  a->builtIn_.insert(base::crypto::Sha256(defaultSkin));
  if (auto skins = resources::ListSkins()) {
    for (const auto& [name, bytes] : *skins) a->builtIn_.insert(base::crypto::Sha256(bytes));
  }
  SONAVEL_ASSIGN_OR_RETURN(compiled c, a->compileFor(defaultSkin, {}, false, true, nullptr));
  SONAVEL_RETURN_IF_ERROR(a->setPlan_(c.plan));
  a->active_ = std::move(c.plan);
  a->state_ = std::move(c.state);
  return a;
}

// A built-in or `trusted` package is granted all it declares, and `approved` is then ignored.
// Otherwise the grants are the approved names that the manifest still declares, and a null
// `approved` grants nothing.
base::Result<Activator::compiled> Activator::compileFor(
    std::string_view bytes, const std::vector<skin::Override>& overrides, bool trusted,
    bool registerCaller, const std::vector<std::string>* approved) {
  const Digest digest = base::crypto::Sha256(bytes);
  const bool builtIn = builtIn_.contains(digest);
  skin::LoadOptions opts{.Registry = &registry_,
                         .AppVersion = appVersion_,
                         .Distributed = true,
                         .BuiltIn = builtIn,
                         .MayReplace = [this](std::string_view id) {
                           // The loader calls back into this lock, so compileFor must not hold
                           // callersMu_ around LoadPackage. The answer is yes only for ids that
                           // ensureCaller registered itself.
                           std::scoped_lock lock(callersMu_);
                           return callers_.contains(id);
                         }};
  SONAVEL_ASSIGN_OR_RETURN(skin::Package pkg, skin::LoadPackage(bytes, opts));
  const skin::Manifest& m = pkg.Manifest;
  std::vector<std::string> granted;
  if (builtIn || trusted) {
    granted = m.capabilities;
  } else if (approved != nullptr) {
    // The result keeps the order of `approved`: with a, b, c declared and c, x, a approved, the
    // grants are c, a.
    for (const std::string& c : *approved) {
      if (std::ranges::find(m.capabilities, c) != m.capabilities.end()) granted.push_back(c);
    }
  }
  ActivationState st{.PackageID = m.id,
                     .Version = m.version,
                     .Revision = m.revision,
                     .ContentHash = base::crypto::Sha256Hex(bytes),
                     .Publisher = m.publisher,
                     .Capabilities = m.capabilities,
                     .ApprovedCapabilities = granted,
                     .Overrides = overrides};
  // `m` refers into `pkg`, so the state has to be filled before this move.
  auto shared = std::make_shared<const skin::Package>(std::move(pkg));
  skin::Compiler compiler(&registry_);
  SONAVEL_ASSIGN_OR_RETURN(skin::PlanPtr plan, compiler.Compile(shared, overrides, granted));
  // Registration comes last, so a package that fails to load or compile leaves no caller behind.
  if (registerCaller) SONAVEL_RETURN_IF_ERROR(ensureCaller(st.PackageID, st.Version));
  return compiled{std::move(plan), std::move(st)};
}

// An id that is already active in the registry is left as it is and stays out of callers_. A
// failed registration is not remembered either, so the next compile tries again.
base::Result<void> Activator::ensureCaller(const std::string& id, const std::string& version) {
  std::scoped_lock lock(callersMu_);
  if (callers_.contains(id)) return {};
  if (auto p = registry_.Plugin(id); p && p->Active) return {};
  pluginhost::Plugin rec;
  rec.ID = id;
  rec.Version = version;
  rec.Active = true;
  if (auto ok = registry_.Register({std::move(rec)}); !ok) {
    return base::Errorf("register skin caller: {}", ok.error());
  }
  callers_.insert(id);
  return {};
}

base::Result<void> Activator::save(const ActivationState& s) {
  // Without a store a save counts as done, so apply and undo still work for the session.
  if (store_ == nullptr) return {};
  if (auto ok = store_->SaveActivation(s); !ok) {
    return base::Errorf("persistence-error: {}", ok.error());
  }
  return {};
}

skin::PlanPtr Activator::ActivePlan() const {
  std::scoped_lock lock(mu_);
  return active_;
}

ActivationState Activator::ActiveState() const {
  std::scoped_lock lock(mu_);
  return state_;
}

ActivationState Activator::PreviewState() const {
  std::scoped_lock lock(mu_);
  // Dropping a preview resets only preview_, so previewState_ may be stale and preview_ decides
  // whether it counts.
  return preview_ ? previewState_ : ActivationState{};
}

bool Activator::PendingKeys() const {
  std::scoped_lock lock(mu_);
  return pendingKeys_;
}

base::Result<ActivationState> Activator::Inspect(std::string_view bytes) {
  // Compiles with every declared capability granted but registers no caller; the grants are then
  // cleared, since nothing has been approved yet.
  SONAVEL_ASSIGN_OR_RETURN(compiled c, compileFor(bytes, {}, true, false, nullptr));
  c.state.ApprovedCapabilities.clear();
  return c.state;
}

base::Result<void> Activator::Preview(std::string_view bytes,
                                      const std::vector<skin::Override>& overrides,
                                      bool confirmed) {
  if (!confirmed) return base::Error::New("package import requires explicit confirmation");
  std::scoped_lock lock(mu_);
  SONAVEL_ASSIGN_OR_RETURN(compiled c, compileFor(bytes, overrides, true, true, nullptr));
  // The callback runs with mu_ held, here and in the operations below. It must not call back into
  // a method that locks mu_, because std::mutex is not recursive.
  SONAVEL_RETURN_IF_ERROR(setPlan_(c.plan));
  preview_ = std::move(c.plan);
  previewState_ = std::move(c.state);
  return {};
}

base::Result<void> Activator::CancelPreview() {
  std::scoped_lock lock(mu_);
  if (!preview_) return {};
  SONAVEL_RETURN_IF_ERROR(setPlan_(active_));
  preview_ = nullptr;
  return {};
}

base::Result<void> Activator::ApplyPreview() {
  std::scoped_lock lock(mu_);
  if (!preview_) return base::Error::New("no package preview to apply");
  if (auto ok = save(previewState_); !ok) {
    // The engine still shows the preview, so the active plan is put back. The result is ignored so
    // that the caller gets the save error.
    base::Ignore(setPlan_(active_));
    preview_ = nullptr;
    return ok;
  }
  // With A active and B in preview this leaves A previous, B active and no preview. The engine
  // already shows B.
  previous_ = std::exchange(active_, std::exchange(preview_, nullptr));
  previousState_ = std::exchange(state_, previewState_);
  pendingKeys_ = false;
  return {};
}

base::Result<void> Activator::Undo() {
  std::scoped_lock lock(mu_);
  if (!previous_) return base::Error::New("no composition transaction to undo");
  SONAVEL_RETURN_IF_ERROR(save(previousState_));
  SONAVEL_RETURN_IF_ERROR(setPlan_(previous_));
  // Swapping keeps the undone plan, so a second Undo brings it back.
  std::swap(active_, previous_);
  std::swap(state_, previousState_);
  pendingKeys_ = false;
  return {};
}

base::Result<void> Activator::UseDefault(std::string_view defaultSkin) {
  std::scoped_lock lock(mu_);
  SONAVEL_ASSIGN_OR_RETURN(compiled c, compileFor(defaultSkin, {}, false, true, nullptr));
  // The saved record is empty although state_ gets the default skin's full state: LoadSaved takes
  // an empty PackageID as nothing saved.
  SONAVEL_RETURN_IF_ERROR(save(ActivationState{}));
  SONAVEL_RETURN_IF_ERROR(setPlan_(c.plan));
  previous_ = std::exchange(active_, std::move(c.plan));
  previousState_ = std::exchange(state_, std::move(c.state));
  preview_ = nullptr;
  pendingKeys_ = false;
  return {};
}

base::Result<void> Activator::SafeStartup(std::string_view defaultSkin) {
  std::scoped_lock lock(mu_);
  return safeStartupLocked(defaultSkin);
}

// The caller holds mu_. The store is not touched, so the saved activation remains there for
// RetrySaved.
base::Result<void> Activator::safeStartupLocked(std::string_view defaultSkin) {
  SONAVEL_ASSIGN_OR_RETURN(compiled c, compileFor(defaultSkin, {}, false, true, nullptr));
  SONAVEL_RETURN_IF_ERROR(setPlan_(c.plan));
  active_ = std::move(c.plan);
  state_ = std::move(c.state);
  previous_ = nullptr;
  preview_ = nullptr;
  pendingKeys_ = false;
  return {};
}

base::Result<Activator::saved> Activator::savedPlan(ActivationStore* store,
                                                    PackageStorage* storage) {
  SONAVEL_ASSIGN_OR_RETURN(ActivationState want, store->LoadActivation());
  if (want.PackageID.empty()) return saved{};
  base::Result<std::string> bytes;
  auto* versioned = dynamic_cast<VersionedPackageStorage*>(storage);
  if (versioned != nullptr && !want.ContentHash.empty()) {
    bytes = versioned->ReadVersion(want.PackageID, want.ContentHash);
    // The plain file may hold other content than the saved version; the hash comparison below then
    // rejects it.
    if (!bytes) bytes = storage->Read(want.PackageID);
  } else {
    bytes = storage->Read(want.PackageID);
  }
  if (!bytes) return std::unexpected(bytes.error());
  SONAVEL_ASSIGN_OR_RETURN(
      compiled c, compileFor(*bytes, want.Overrides, false, true, &want.ApprovedCapabilities));
  if (c.state.PackageID != want.PackageID || c.state.ContentHash != want.ContentHash ||
      c.state.Version != want.Version || c.state.Revision != want.Revision) {
    return base::Error::New("saved package changed");
  }
  return saved{std::move(c.plan), std::move(c.state)};
}

base::Result<void> Activator::LoadSaved(std::string_view defaultSkin, ActivationStore* store,
                                        PackageStorage* storage) {
  if (store == nullptr || storage == nullptr) return {};
  auto s = savedPlan(store, storage);
  if (!s) {
    SONAVEL_RETURN_IF_ERROR(SafeStartup(defaultSkin));
    // SafeStartup takes mu_ itself and clears pendingKeys_, so the flag can only be set
    // afterwards, under a new lock.
    std::scoped_lock lock(mu_);
    pendingKeys_ = needsKeyTypes(s.error());
    return {};
  }
  if (!s->plan) return {};
  {
    // The block ends the lock when setPlan_ fails; SafeStartup below would otherwise deadlock on
    // mu_.
    std::scoped_lock lock(mu_);
    if (setPlan_(s->plan)) {
      active_ = std::move(s->plan);
      state_ = std::move(s->state);
      previous_ = nullptr;
      preview_ = nullptr;
      pendingKeys_ = false;
      return {};
    }
  }
  return SafeStartup(defaultSkin);
}

base::Result<void> Activator::RetrySaved(ActivationStore* store, PackageStorage* storage) {
  if (store == nullptr || storage == nullptr || !PendingKeys()) return {};
  auto s = savedPlan(store, storage);
  if (!s) {
    // Keys that are still unknown keep the flag for another try; a different error ends the
    // waiting. Both return success.
    if (!needsKeyTypes(s.error())) {
      std::scoped_lock lock(mu_);
      pendingKeys_ = false;
    }
    return {};
  }
  if (!s->plan) return {};
  std::scoped_lock lock(mu_);
  // The compile ran without mu_, so an apply, undo or return to the default may have cleared the
  // flag meanwhile. The retry must not overwrite that choice.
  if (!pendingKeys_) return {};
  SONAVEL_RETURN_IF_ERROR(setPlan_(s->plan));
  active_ = std::move(s->plan);
  state_ = std::move(s->state);
  previous_ = nullptr;
  preview_ = nullptr;
  pendingKeys_ = false;
  return {};
}

}  // namespace sonavel::shell
