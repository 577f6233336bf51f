/*
 * Keeps the device's LAN settings in a JSON file and passes all other settings to a fallback
 * store. NewLANDeviceStore fills the values in memory from the file, or on a first run from the
 * fallback. After that, reads merge those values over the fallback's, and each write of a device
 * key rewrites the whole file. An unreadable or malformed file yields offline mode instead of an
 * error.
 */
#include "shell/lan/landevice.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::shell {
namespace {

namespace files = base::files;

// The shell's fault event (shell/fault.h records the same), here without a
// dependency on the shell core, which depends on this library.
void deviceFault(const base::Error& err) {
  diag::Emit(diag::Fault({.Code = "invalidInput", .Component = "lan.device", .Err = err}));
}

std::map<std::string, std::string> damaged() { return {{"lan.offline", "true"}}; }

}  // namespace

bool IsLANDeviceKey(std::string_view key) {
  return std::find(kLANDeviceKeys.begin(), kLANDeviceKeys.end(), key) != kLANDeviceKeys.end();
}

// The wrapped error matches both this library's id and the underlying one, so callers can test for
// either.
base::Result<std::string> readSmallFile(const std::filesystem::path& path, size_t limit) {
  auto r = files::ReadFile(path, limit);
  if (r) return r;
  if (base::Is(r.error(), files::ErrNotRegular)) {
    return base::Error::Wrapping(std::string(ErrNotRegularFile.Text()),
                                 {ErrNotRegularFile, r.error()});
  }
  if (base::Is(r.error(), files::ErrTooLarge)) {
    return base::Error::Wrapping(std::string(ErrAboveSizeLimit.Text()),
                                 {ErrAboveSizeLimit, r.error()});
  }
  return r.error();
}

std::map<std::string, std::string> ReadLANDeviceSettings(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  if (path.empty()) return out;
  auto bytes = readSmallFile(path, kLANDeviceFileLimit);
  if (!bytes) {
    if (base::Is(bytes.error(), files::ErrNotExist)) return out;
    deviceFault(base::Error::New("damaged-device-file"));
    return damaged();
  }
  // Exceptions are switched off here; text that does not parse gives a value that is not an
  // object, which the next check catches.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  bool ok = doc.is_object();
  if (ok) {
    for (const auto& [k, v] : doc.items()) {
      // One value that is not a string spoils the whole file, even under a foreign key. Foreign
      // keys with string values are just skipped.
      if (!v.is_string()) {
        ok = false;
        break;
      }
      if (IsLANDeviceKey(k)) out[k] = v.get<std::string>();
    }
  }
  if (!ok) {
    deviceFault(base::Error::New("damaged-device-file"));
    return damaged();
  }
  return out;
}

std::shared_ptr<LANDeviceStore> NewLANDeviceStore(std::filesystem::path path,
                                                  std::shared_ptr<SettingsStore> fallback,
                                                  const base::files::Ops* ops) {
  auto s = std::shared_ptr<LANDeviceStore>(new LANDeviceStore());
  s->path_ = std::move(path);
  s->fallback_ = std::move(fallback);
  s->ops_ = ops;
  s->vals_ = ReadLANDeviceSettings(s->path_);
  if (s->path_.empty() || !s->fallback_) return s;
  std::error_code ec;
  // A damaged file counts as existing: it is never replaced by the move.
  if (std::filesystem::symlink_status(s->path_, ec).type() !=
          std::filesystem::file_type::not_found ||
      (ec && ec != std::errc::no_such_file_or_directory)) {
    return s;
  }
  bool moved = false;
  for (const auto& [k, v] : s->fallback_->Settings()) {
    if (IsLANDeviceKey(k)) {
      s->vals_[k] = v;
      moved = true;
    }
  }
  if (moved) {
    std::scoped_lock lock(s->mu_);
    base::Ignore(s->writeLocked());
  }
  return s;
}

std::map<std::string, std::string> LANDeviceStore::Settings() {
  std::map<std::string, std::string> out;
  // The fallback is asked before the lock is taken. Its own copies of device keys are then erased,
  // so an outdated value cannot show through.
  if (fallback_) out = fallback_->Settings();
  std::scoped_lock lock(mu_);
  for (std::string_view k : kLANDeviceKeys) out.erase(std::string(k));
  for (const auto& [k, v] : vals_) out[k] = v;
  return out;
}

base::Result<void> LANDeviceStore::SetSetting(std::string_view key, std::string_view value) {
  if (!IsLANDeviceKey(key)) {
    if (!fallback_) return base::Ok();
    return fallback_->SetSetting(key, value);
  }
  std::scoped_lock lock(mu_);
  std::string k(key);
  auto it = vals_.find(k);
  // Remembers whether the key existed at all, so that a failed write removes a new key rather than
  // leaving it empty.
  std::optional<std::string> old;
  if (it != vals_.end()) old = it->second;
  vals_[k] = std::string(value);
  auto w = writeLocked();
  if (!w) {
    if (old) {
      vals_[k] = *old;
    } else {
      vals_.erase(k);
    }
    return w.error();
  }
  return base::Ok();
}

base::Result<void> LANDeviceStore::writeLocked() {
  if (path_.empty()) return base::Ok();
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : vals_) doc[k] = v;
  // Invalid UTF-8 in a value is replaced; the default handler would throw.
  std::string bytes = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SONAVEL_RETURN_IF_ERROR(files::MkdirAll(path_.parent_path(), 0700));
  return files::WriteAtomic(path_, bytes,
                            {.mode = 0600, .tempPrefix = ".lan-device-", .ops = ops_});
}

}  // namespace sonavel::shell
