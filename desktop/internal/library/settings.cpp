// Settings: string key/value pairs of the library file.

#include "library/settings.h"

#include <algorithm>
#include <chrono>

#include "base/files/files.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/regex/regex.h"
#include "contracts/account-sync/registry.h"
#include "library/internal.h"
#include "library/leaving.h"
#include "library/partition.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

base::Result<void> checkSettingKey(std::string_view key) {
  // Built once and never freed, so no destructor runs at exit while another thread may still be
  // checking a key.
  static const base::regex::Regex& kKey =
      *new base::regex::Regex("^[A-Za-z][A-Za-z0-9_.:-]{0,63}$");
  if (!kKey.FullMatch(key)) return ErrSettingKey;
  // The words are looked for anywhere in a lower-case copy: "myTokenCount" becomes "mytokencount",
  // contains "token" and is refused. Harmless keys that happen to contain one of the words are
  // refused too.
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word :
       {"password", "passwd", "secret", "token", "credential", "apikey", "api_key", "private"}) {
    if (lower.find(word) != std::string::npos) return ErrSettingKey;
  }
  return base::Ok();
}

// Keys other than these two pass with any value; the length limit is not tested here, so callers
// check it themselves.
base::Result<void> checkSettingValue(std::string_view key, std::string_view value) {
  static const base::regex::Regex& kCountry = *new base::regex::Regex("^([A-Z]{2}|auto)$");
  static const base::regex::Regex& kLanguage = *new base::regex::Regex("^([a-z]{2,3}|auto)$");
  if (key == "popular.country" && !kCountry.FullMatch(value)) return ErrSettingValue;
  if (key == "popular.language" && !kLanguage.FullMatch(value)) return ErrSettingValue;
  return base::Ok();
}

bool localOnlySetting(std::string_view key) {
  return std::find(kLocalOnlySettings.begin(), kLocalOnlySettings.end(), key) !=
         kLocalOnlySettings.end();
}

bool syncedSetting(std::string_view key) {
  return contracts::accountsync::PreferenceRegistry().Syncable("desktop", key).has_value();
}

// The local-only set wins if a key is ever put into both.
bool importableSetting(std::string_view key) {
  return std::find(kImportableSettings.begin(), kImportableSettings.end(), key) !=
             kImportableSettings.end() &&
         !localOnlySetting(key);
}

// Checks neither key nor value, so callers must have done so. An existing row is updated in place
// and gets the time of this transaction.
base::Result<void> upsertSettingTx(Tx& tx, std::string_view key, std::string_view value) {
  return Exec(tx.db,
              "INSERT INTO settings(key, value, modified_at) VALUES (?, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
              "modified_at = excluded.modified_at",
              key, value, tx.Stamp());
}

// A failed query looks the same as a missing key: both give nullopt.
std::optional<std::string> Store::Setting(std::string_view key) const {
  return readDB(std::optional<std::string>(), [&](sqlite::Database& db) {
    // Kept writes are newer than the table, so they come first. A kept deletion is found here as
    // nullopt and must not fall through to the old row.
    if (auto kept = unsaved_.find(key); kept != unsaved_.end()) return kept->second;
    auto v = QueryText(db, "SELECT value FROM settings WHERE key = ?", key);
    return v ? *v : std::nullopt;
  });
}

std::map<std::string, std::string> Store::Settings() const {
  return readDB(std::map<std::string, std::string>(), [&](sqlite::Database& db) {
    std::map<std::string, std::string> out;
    auto st = db.Prepare("SELECT key, value FROM settings");
    if (st) {
      for (;;) {
        auto row = st->Step();
        if (!row) break;  // what was read stays
        if (!*row) break;
        out[st->ColumnText(0)] = st->ColumnText(1);
      }
    }
    // Laid over the rows last, so that kept writes win: rows a=1 and b=2 with a kept a=9 and a
    // kept deletion of b give just a=9.
    for (const auto& [key, value] : unsaved_) {
      if (value) {
        out[key] = *value;
      } else {
        out.erase(key);
      }
    }
    return out;
  });
}

namespace {

// Whether a busy write gave up because the quit began, not after the whole
// busy timeout.
bool cutShortByTheQuit(const base::Error& err) {
  // A busy error before that moment goes back to the caller, and an error of another kind is never
  // turned into a kept write.
  return base::Is(err, sqlite::ErrBusy) && std::chrono::steady_clock::now() >= LeavingBy();
}

}  // namespace

// All checks come before the choice of route, so the ledger and the table get only keys and values
// that passed.
base::Result<void> Store::SetSetting(std::string_view key, std::string_view value) {
  SONAVEL_RETURN_IF_ERROR(checkSettingKey(key));
  if (value.size() > kMaxSettingValueBytes) return ErrSettingValue;
  SONAVEL_RETURN_IF_ERROR(checkSettingValue(key, value));
  // This path returns the ledger's result as it is; a synced key is not put into the side file
  // while a session is attached.
  if (auto session = routed(); session && syncedSetting(key)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->SetPreferenceWithIntent(*this, *session, key, value);
  }
  auto r = write([&](Tx& tx) { return upsertSettingTx(tx, key, value); });
  // Success here can mean that the value is only in the side file and lands in the table later.
  if (!r && cutShortByTheQuit(r.error())) return keepUnsaved(key, std::string(value), r.error());
  return r;
}

base::Result<void> Store::DeleteSetting(std::string_view key) {
  if (auto session = routed(); session && syncedSetting(key)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->ResetPreferenceWithIntent(*this, *session, key);
  }
  auto r = write([&](Tx& tx) { return Exec(tx.db, "DELETE FROM settings WHERE key = ?", key); });
  // Deleting accepts any key, and one that was never stored is simply not there. Only a valid key
  // may be kept, though, because loadUnsavedLocked skips the others and a deletion reported as
  // done would be lost.
  if (!r && cutShortByTheQuit(r.error()) && checkSettingKey(key)) {
    return keepUnsaved(key, std::nullopt, r.error());
  }
  return r;
}

// ---- Writes the quit cut short ----
//
// The side file is one JSON object from key to value (null for a deletion),
// replaced atomically, so a crash leaves the previous one or the new one.
// Only the quit writes it; the next write that lands takes it into the
// file within the same transaction and then removes it.

base::Result<void> Store::keepUnsaved(std::string_view key, std::optional<std::string> value,
                                      base::Error busy) {
  std::scoped_lock lock(mu_);
  if (path_.empty() || !writableLocked()) return busy;
  // The copy lets a failed save be undone. Otherwise reads would show a value that the caller was
  // told is not stored.
  Unsaved before = unsaved_;
  unsaved_.insert_or_assign(std::string(key), std::move(value));
  if (auto r = saveUnsavedLocked(); !r) {
    unsaved_ = std::move(before);
    return busy;
  }
  return base::Ok();
}

base::Result<void> Store::saveUnsavedLocked() const {
  const fs::path side = unsavedSettingsPath(path_);
  // With nothing left to keep, the file must go, or the next open would apply old values again.
  // Removing a file that does not exist is no error.
  if (unsaved_.empty()) {
    std::error_code ec;
    fs::remove(side, ec);
    if (ec) return base::files::SysError("remove", side, ec.value());
    return base::Ok();
  }
  base::json::Writer w(base::json::Escaping::kMinimal);
  w.BeginObject();
  for (const auto& [key, value] : unsaved_) {
    w.Key(key);
    if (value) {
      w.String(*value);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  SONAVEL_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return base::files::WriteAtomic(
      side, text, {.mode = 0600, .tempPrefix = "." + side.filename().string() + ".tmp-"});
}

// Starts from an empty map, so entries from an earlier path cannot mix in. A missing, oversized or
// malformed file leaves it empty and reports nothing.
void Store::loadUnsavedLocked() {
  unsaved_.clear();
  if (path_.empty()) return;
  // Keys and values within the settings' own limits, a few dozen at most.
  constexpr size_t kMaxSideFile = 1 << 20;
  auto text = base::files::ReadFile(unsavedSettingsPath(path_), kMaxSideFile);
  if (!text) return;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return;
  for (base::json::Member m : doc->Root().Members()) {
    const std::string key(m.Name());
    // The file could have been changed from outside, so each entry passes the same checks as
    // SetSetting; a bad one is skipped and the rest still count.
    if (!checkSettingKey(key)) continue;
    const base::json::Value v = m.Val;
    if (v.IsNull()) {
      unsaved_.insert_or_assign(key, std::nullopt);
    } else if (v.IsString() && v.String().size() <= kMaxSettingValueBytes &&
               checkSettingValue(key, v.String())) {
      unsaved_.insert_or_assign(key, std::string(v.String()));
    }
  }
}

// Leaves unsaved_ untouched, so nothing is lost if the transaction fails later. It stops at the
// first error for the caller to roll back. The rows get the time of this transaction, not the time
// at which the setting was changed.
base::Result<void> Store::applyUnsavedTx(Tx& tx) const {
  for (const auto& [key, value] : unsaved_) {
    if (value) {
      SONAVEL_RETURN_IF_ERROR(upsertSettingTx(tx, key, *value));
    } else {
      SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM settings WHERE key = ?", key));
    }
  }
  return base::Ok();
}

}  // namespace sonavel::library
