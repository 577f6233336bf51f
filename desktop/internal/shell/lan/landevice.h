// The LAN settings of this device: the small file "lan-device.json" that
// keeps the LAN client settings and the server-mode switch apart from the
// library store, the settings store the LAN controller writes through, and
// the capped reader of small files the LAN files share.
//
//   auto store = shell::NewLANDeviceStore(shell::LANDevicePath(), shell.Store);
//   auto vals = store->Settings();            // library settings, LAN keys from the file
//   SONAVEL_RETURN_IF_ERROR(store->SetSetting("lan.offline", "true"));
//
//   // Start-up, before any window: offline mode from the file and the policy.
//   shell::ApplyEarlyGate(netgate::ProcessGate(),
//                         shell::ReadLANDeviceSettings(shell::LANDevicePath()), policy);
//
// A damaged device file (not a regular file, above 64 KiB, not a JSON object
// of strings) is recorded as the fault "lan.device" / "invalidInput" and
// starts the run in offline mode; it stays on disk until the first LAN
// setting is written.
//
// Thread safety: LANDeviceStore may be used from any thread; its lock is
// taken after the LAN controller's and never held while calling the
// fallback. The free functions may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files/files.h"
#include "shell/core/settings_store.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNotRegularFile{"shell: not a regular file"};
inline const base::ErrorId ErrAboveSizeLimit{"shell: file above the size limit"};

// Limits of readSmallFile's callers.
inline constexpr size_t kLANDeviceFileLimit = 65536;
inline constexpr size_t kLANConnectionFileLimit = 4096;
inline constexpr size_t kLANServerConfigLimit = 65536;

// The seven keys kept per device, in their order.
inline constexpr std::array<std::string_view, 7> kLANDeviceKeys = {
    "lan.server",  "lan.allowHTTP", "lan.pin",          "lan.mdns",
    "lan.srvName", "lan.offline",   "lanServer.enabled"};
bool IsLANDeviceKey(std::string_view key);

// A regular file of at most `limit` bytes, opened without following a
// symbolic link in its last element. Errors: the open's own (a missing
// file matches base::files::ErrNotExist), ErrNotRegularFile,
// ErrAboveSizeLimit (also for a file that grew while read), read errors.
base::Result<std::string> readSmallFile(const std::filesystem::path& path, size_t limit);

// The device keys of the file. Empty for an empty path or a missing file;
// {"lan.offline": "true"} for a damaged one (recorded as a fault).
std::map<std::string, std::string> ReadLANDeviceSettings(const std::filesystem::path& path);

// The device keys from the file (or memory, without a path); every other key
// goes to the fallback.
class LANDeviceStore final : public SettingsStore {
 public:
  // All settings of the fallback, with the device keys taken from the file
  // only (a device key the file lacks is absent).
  std::map<std::string, std::string> Settings() override;
  // Other keys: the fallback's result (success without a fallback). Device
  // keys: kept and the file rewritten under the lock; a failed write puts
  // the old value back and returns the write's error.
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override;

 private:
  friend std::shared_ptr<LANDeviceStore> NewLANDeviceStore(std::filesystem::path,
                                                           std::shared_ptr<SettingsStore>,
                                                           const base::files::Ops*);
  base::Result<void> writeLocked();

  std::filesystem::path path_;               // immutable; may be empty
  std::shared_ptr<SettingsStore> fallback_;  // immutable; may be null
  const base::files::Ops* ops_ = nullptr;    // immutable; test seam of the writes
  std::mutex mu_;
  std::map<std::string, std::string> vals_;  // guarded by mu_; device keys only
};

// Reads the file; on the first run with this file (none at `path`), moves
// the device keys found in the fallback's settings into it once (a failed
// write leaves them in memory). `ops` replaces the writes' system calls in
// tests.
std::shared_ptr<LANDeviceStore> NewLANDeviceStore(std::filesystem::path path,
                                                  std::shared_ptr<SettingsStore> fallback,
                                                  const base::files::Ops* ops = nullptr);

}  // namespace sonavel::shell
