// Where skin activation keeps what it needs across runs: the bytes of
// imported UI packages as files in one folder, and the saved activation in
// the library store.
//
//   shell::FSPackageStorage packages{configDir / "Sonavel" / "packages"};
//   SONAVEL_RETURN_IF_ERROR(packages.WriteVersion(id, hash, bytes));
//   shell::LibraryActivationStore store{&libraryStore};
//
// Files: <id>.sonavel-ui and <id>-<hash>.sonavel-ui (0600, folder 0700),
// written through the final name + ".tmp" and a rename; a failed write leaves
// no temporary file and the older file as it was. Ids must pass
// ValidPluginID and hashes be 64 lower-case hex digits, checked before any
// file is touched.
//
// The saved activation keeps the granted capabilities only; the declared
// ones come back from the package when it is compiled again. Overrides are
// stored as their JSON documents; one that no longer decodes is dropped on
// load.
//
// Thread safety: no locks; files are written only by the import's save task
// and renamed into place, and the library store serialises its own calls.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/skin.h"
#include "shell/skins/activation.h"

namespace sonavel::library {
class Store;
}

namespace sonavel::shell {

// The size limit of UI packages.
inline constexpr size_t kMaxUIPackageBytes = 33554432;

class FSPackageStorage : public PackageStorage, public VersionedPackageStorage {
 public:
  explicit FSPackageStorage(std::filesystem::path dir) : Dir(std::move(dir)) {}
  std::filesystem::path Dir;

  // No size limit.
  base::Result<std::string> Read(std::string_view id) override;
  base::Result<void> Write(std::string_view id, std::string_view bytes) override;
  // Refuses files over kMaxUIPackageBytes ("package exceeds 33554432 bytes").
  base::Result<std::string> ReadVersion(std::string_view id, std::string_view hash) override;
  base::Result<void> WriteVersion(std::string_view id, std::string_view hash,
                                  std::string_view bytes) override;

  base::Result<std::filesystem::path> path(std::string_view id) const;
  base::Result<std::filesystem::path> versionPath(std::string_view id, std::string_view hash) const;

 private:
  base::Result<void> write(const std::filesystem::path& path, std::string_view bytes);
};

std::vector<library::UIOverride> encodeOverrides(const std::vector<skin::Override>& overrides);
std::vector<skin::Override> decodeOverrides(const std::vector<library::UIOverride>& stored);
// The twelve-member JSON document of an override.
std::string overrideDocument(const skin::Override& o);

// The saved activation over a library store: installs the skin override
// validator in the store first (without it overrides cannot be saved).
std::unique_ptr<class LibraryActivationStore> NewLibraryActivationStore(library::Store* backend);

// What the plugin engine's set-up makes of skins: the activation store and
// the Activator with the saved skin restored (or the default one shown).
struct SkinParts {
  std::unique_ptr<LibraryActivationStore> store;  // null without a library store
  std::unique_ptr<Activator> activator;
};
// `store` and `packages` may be null. Errors: NewActivator's and LoadSaved's
// (only a failing default skin).
base::Result<SkinParts> InitSkins(library::Store* store, pluginhost::Registry& registry,
                                  SetPlanFn setPlan, std::string appVersion,
                                  std::string_view defaultSkin, PackageStorage* packages);

class LibraryActivationStore : public ActivationStore {
 public:
  explicit LibraryActivationStore(library::Store* backend) : Backend(backend) {}
  library::Store* Backend;

  base::Result<ActivationState> LoadActivation() override;
  base::Result<void> SaveActivation(const ActivationState& s) override;
};

}  // namespace sonavel::shell
