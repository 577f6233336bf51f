// Settings: string key/value pairs of the library file.

#include "library/settings.h"

#include <algorithm>

#include "base/regex/regex.h"
#include "contracts/account-sync/registry.h"
#include "library/internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

base::Result<void> checkSettingKey(std::string_view key) {
  static const base::regex::Regex kKey("^[A-Za-z][A-Za-z0-9_.:-]{0,63}$");
  if (!kKey.FullMatch(key)) return ErrSettingKey;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word :
       {"password", "passwd", "secret", "token", "credential", "apikey", "api_key", "private"}) {
    if (lower.find(word) != std::string::npos) return ErrSettingKey;
  }
  return base::Ok();
}

base::Result<void> checkSettingValue(std::string_view key, std::string_view value) {
  static const base::regex::Regex kCountry("^([A-Z]{2}|auto)$");
  static const base::regex::Regex kLanguage("^([a-z]{2,3}|auto)$");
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

bool importableSetting(std::string_view key) {
  return std::find(kImportableSettings.begin(), kImportableSettings.end(), key) !=
             kImportableSettings.end() &&
         !localOnlySetting(key);
}

base::Result<void> upsertSettingTx(Tx& tx, std::string_view key, std::string_view value) {
  return Exec(tx.db,
              "INSERT INTO settings(key, value, modified_at) VALUES (?, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
              "modified_at = excluded.modified_at",
              key, value, tx.Stamp());
}

std::optional<std::string> Store::Setting(std::string_view key) const {
  return readDB(std::optional<std::string>(), [&](sqlite::Database& db) {
    auto v = QueryText(db, "SELECT value FROM settings WHERE key = ?", key);
    return v ? *v : std::nullopt;
  });
}

std::map<std::string, std::string> Store::Settings() const {
  return readDB(std::map<std::string, std::string>(), [](sqlite::Database& db) {
    std::map<std::string, std::string> out;
    auto st = db.Prepare("SELECT key, value FROM settings");
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      if (!row) break;  // what was read stays
      if (!*row) break;
      out[st->ColumnText(0)] = st->ColumnText(1);
    }
    return out;
  });
}

base::Result<void> Store::SetSetting(std::string_view key, std::string_view value) {
  SONAVEL_RETURN_IF_ERROR(checkSettingKey(key));
  if (value.size() > kMaxSettingValueBytes) return ErrSettingValue;
  SONAVEL_RETURN_IF_ERROR(checkSettingValue(key, value));
  if (auto session = routed(); session && syncedSetting(key)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->SetPreferenceWithIntent(*this, *session, key, value);
  }
  return write([&](Tx& tx) { return upsertSettingTx(tx, key, value); });
}

base::Result<void> Store::DeleteSetting(std::string_view key) {
  if (auto session = routed(); session && syncedSetting(key)) {
    auto l = ledger();
    if (!l) return ErrNoLedger;
    return l->ResetPreferenceWithIntent(*this, *session, key);
  }
  return write([&](Tx& tx) { return Exec(tx.db, "DELETE FROM settings WHERE key = ?", key); });
}

}  // namespace sonavel::library
