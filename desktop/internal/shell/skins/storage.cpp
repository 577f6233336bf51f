/*
 * Keeps package bytes as files in one folder and converts the activation between the shell's
 * ActivationState and the library store's record. Ids and hashes are turned into paths by path and
 * versionPath, which check them first, and both public write methods end in the private write(),
 * which moves a finished temporary file into place. Overrides go to the store as JSON text and
 * come back through the skin decoder. InitSkins joins the parts at start-up: it wraps the library
 * store, builds the Activator on it and then has the saved skin restored.
 */
#include "shell/skins/storage.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files/files.h"
#include "base/format.h"
#include "library/store.h"
#include "pluginhost/plugin.h"
#include "shell/pluginmgr/private_file.h"
#include "skin/json.h"
#include "skin/overrides.h"

namespace sonavel::shell {

namespace {

constexpr std::string_view kExt = ".sonavel-ui";

base::Error invalidID(std::string_view id) {
  return base::Error::New(fmt::format("invalid package ID {}", base::Quote(id)));
}

// Accepts exactly 64 digits, two for each of 32 bytes. Upper case is refused, so one hash has one
// spelling and one file name, and no dot or slash can get into the path through it.
bool lowerHex32(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::filesystem::path> FSPackageStorage::path(std::string_view id) const {
  if (!pluginhost::ValidPluginID(id)) return std::unexpected(invalidID(id));
  return Dir / (std::string(id) + std::string(kExt));
}

base::Result<std::filesystem::path> FSPackageStorage::versionPath(std::string_view id,
                                                                  std::string_view hash) const {
  if (!pluginhost::ValidPluginID(id)) return std::unexpected(invalidID(id));
  if (!lowerHex32(hash)) return base::Error::New("invalid package content hash");
  return Dir / (std::string(id) + "-" + std::string(hash) + std::string(kExt));
}

// Expects a path built by path() or versionPath(). The temporary name is fixed for each target, so
// two writes of the same target must not overlap.
base::Result<void> FSPackageStorage::write(const std::filesystem::path& p, std::string_view bytes) {
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(Dir, 0700));
  std::filesystem::path tmp = p;
  // The temporary file sits beside its target, because rename cannot move a file to another file
  // system.
  tmp += ".tmp";
  if (auto ok = WritePrivateFile(tmp, bytes); !ok) {
    ::unlink(tmp.c_str());
    return ok;
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    // The error is built before unlink runs, since unlink may overwrite errno.
    base::Error err = base::files::SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

base::Result<std::string> FSPackageStorage::Read(std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, path(id));
  return base::files::ReadFile(p, SIZE_MAX);
}

base::Result<void> FSPackageStorage::Write(std::string_view id, std::string_view bytes) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, path(id));
  return write(p, bytes);
}

base::Result<std::string> FSPackageStorage::ReadVersion(std::string_view id,
                                                        std::string_view hash) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, versionPath(id, hash));
  auto bytes = base::files::ReadFile(p, kMaxUIPackageBytes);
  // Only the size error gets a message of its own; others, such as a missing file, reach the
  // caller unchanged.
  if (!bytes && base::Is(bytes.error(), base::files::ErrTooLarge)) {
    return base::Error::New(fmt::format("package exceeds {} bytes", kMaxUIPackageBytes));
  }
  return bytes;
}

base::Result<void> FSPackageStorage::WriteVersion(std::string_view id, std::string_view hash,
                                                  std::string_view bytes) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, versionPath(id, hash));
  return write(p, bytes);
}

// Writes the members in a fixed order. The doubled braces are fmt escapes for single ones, and an
// override without payload entries gets "payload":{}.
std::string overrideDocument(const skin::Override& o) {
  std::string payload = "{";
  bool first = true;
  for (const auto& [k, v] : o.Payload) {
    if (!first) payload += ',';
    first = false;
    // Keys and strings go through dump() for their quotes and escapes. It throws on text that is
    // not valid UTF-8.
    payload += nlohmann::json(k).dump() + ":" + skin::WriteValue(v);
  }
  payload += '}';
  auto s = [](const std::string& t) { return nlohmann::json(t).dump(); };
  return fmt::format(
      R"({{"schemaVersion":{},"id":{},"targetKind":{},"surface":{},"page":{},"target":{},)"
      R"("destination":{},"baseSkin":{},"baseRevision":{},"alias":{},"operation":{},"payload":{}}})",
      o.SchemaVersion, s(o.ID), s(o.TargetKind), s(o.Surface), s(o.Page), s(o.Target),
      s(o.Destination), s(o.BaseSkin), o.BaseRevision, s(o.Alias), s(o.Operation), payload);
}

std::vector<library::UIOverride> encodeOverrides(const std::vector<skin::Override>& overrides) {
  std::vector<library::UIOverride> out;
  for (const skin::Override& o : overrides) out.push_back({o.ID, o.Surface, overrideDocument(o)});
  return out;
}

// Reads only the Raw document, not the ID and Surface stored beside it. The order is kept, but the
// result can be shorter than the input.
std::vector<skin::Override> decodeOverrides(const std::vector<library::UIOverride>& stored) {
  std::vector<skin::Override> out;
  for (const library::UIOverride& u : stored) {
    skin::Override o;
    if (skin::DecodeJSONAt(u.Raw, o, "ui_override")) out.push_back(std::move(o));
  }
  return out;
}

// The store keeps a plain pointer to the backend, which must outlive it.
std::unique_ptr<LibraryActivationStore> NewLibraryActivationStore(library::Store* backend) {
  if (backend == nullptr) return nullptr;
  backend->SetOverrideValidator(std::make_shared<skin::OverrideValidator>());
  return std::make_unique<LibraryActivationStore>(backend);
}

base::Result<SkinParts> InitSkins(library::Store* store, pluginhost::Registry& registry,
                                  SetPlanFn setPlan, std::string appVersion,
                                  std::string_view defaultSkin, PackageStorage* packages) {
  SkinParts parts;
  parts.store = NewLibraryActivationStore(store);
  // Without a library store the Activator gets a null pointer here. Otherwise the pointer stays
  // good when parts is returned, because moving a unique_ptr leaves its object where it is.
  SONAVEL_ASSIGN_OR_RETURN(parts.activator,
                           Activator::New(registry, std::move(setPlan), std::move(appVersion),
                                          defaultSkin, parts.store.get()));
  SONAVEL_RETURN_IF_ERROR(parts.activator->LoadSaved(defaultSkin, parts.store.get(), packages));
  return parts;
}

base::Result<ActivationState> LibraryActivationStore::LoadActivation() {
  auto a = Backend->LoadUIActivation();
  if (!a) return std::unexpected(a.error());
  ActivationState s{.PackageID = a->PackageID,
                    .Version = a->Version,
                    .Revision = a->Revision,
                    .ContentHash = a->ContentHash,
                    .Publisher = a->Publisher,
                    .ApprovedCapabilities = a->Capabilities.value_or(std::vector<std::string>{}),
                    .Overrides = decodeOverrides(a->Overrides)};
  return s;
}

base::Result<void> LibraryActivationStore::SaveActivation(const ActivationState& s) {
  library::UIActivation a{.PackageID = s.PackageID,
                          .Version = s.Version,
                          .Revision = s.Revision,
                          .ContentHash = s.ContentHash,
                          .Publisher = s.Publisher,
                          .Capabilities = s.ApprovedCapabilities,
                          .Overrides = encodeOverrides(s.Overrides)};
  return Backend->SaveUIActivation(a);
}

}  // namespace sonavel::shell
