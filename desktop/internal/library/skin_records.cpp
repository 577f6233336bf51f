// The active skin with the user's layout overrides, and UI package settings.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/unicode/case.h"
#include "library/internal.h"
#include "library/records_json.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;
namespace json = base::json;

namespace {

// The columns copied out of an override document; a member that is missing
// or has another type leaves its column empty (0 for numbers).
struct OverrideColumns {
  // Bound by insertOverride just as they stand, so a document without the member is stored as if
  // it held 0 or an empty text.
  int64_t schemaVersion = 0;
  std::string targetKind, page, target, destination, baseSkin, alias, operation;
  int64_t baseRevision = 0;
};

// Has no failure result: a document that does not parse or is not an object gives all defaults,
// and the insert goes on. LoadUIActivation reads back only the ID, the surface and the full
// document, so a value lost here never changes a loaded override.
OverrideColumns overrideColumns(std::string_view raw) {
  OverrideColumns c;
  // Duplicate members are let through, and each one visited overwrites the column again, but only
  // if its type fits: a text "page" followed by a numeric "page" keeps the text.
  auto doc = json::Parse(
      raw, {.duplicates = json::Duplicates::kAllow, .strings = json::StringMode::kReplace});
  if (!doc || !doc->Root().IsObject()) return c;
  auto text = [](json::Value v, std::string& out) {
    if (v.IsString()) out = std::string(v.String());
  };
  for (json::Member m : doc->Root().Members()) {
    // Names match without regard to case, so "Page" and "page" fill the same column.
    auto is = [&](std::string_view n) { return base::unicode::EqualFold(m.Name(), n); };
    if (is("schemaVersion")) {
      if (auto v = json::ReadInt64(m.Val)) c.schemaVersion = *v;
    } else if (is("baseRevision")) {
      // Read as unsigned, then stored in a signed 64-bit column: values above INT64_MAX wrap, so
      // 18446744073709551615 is stored as -1.
      if (auto v = json::ReadUint64(m.Val)) c.baseRevision = static_cast<int64_t>(*v);
    } else if (is("targetKind")) {
      text(m.Val, c.targetKind);
    } else if (is("page")) {
      text(m.Val, c.page);
    } else if (is("target")) {
      text(m.Val, c.target);
    } else if (is("destination")) {
      text(m.Val, c.destination);
    } else if (is("baseSkin")) {
      text(m.Val, c.baseSkin);
    } else if (is("alias")) {
      text(m.Val, c.alias);
    } else if (is("operation")) {
      text(m.Val, c.operation);
    }
  }
  return c;
}

// Stops at the first refusal, taking the overrides in list order. Repeated IDs are not looked for
// here; the constraint on ui_override refuses them during the insert.
base::Result<void> checkOverrides(const UIActivation& a, const OverrideValidator* v) {
  // Lets an activation without overrides pass with no validator. It also guarantees that the loop
  // below, which dereferences v, is entered only when v is set.
  if (v == nullptr && !a.Overrides.empty()) return ErrNoOverrideValidator;
  std::map<std::string, std::pair<size_t, size_t>> budget;  // surface -> (count, bytes)
  for (size_t i = 0; i < a.Overrides.size(); ++i) {
    const UIOverride& o = a.Overrides[i];
    if (o.ID.empty()) {
      return base::Error::New(fmt::format("override at position {} has no stable operation ID", i));
    }
    if (base::Error e = v->ValidateOverride(o.Raw)) return e;
    // The first override of a surface creates its entry as (0, 0), so overrides of different
    // surfaces may be interleaved in the list.
    auto& [count, bytes] = budget[o.Surface];
    ++count;
    bytes += o.Raw.size();
    // The current override is already counted in, so exactly 1000 overrides or 65536 bytes pass
    // and one more fails. Only the document's bytes count, not its ID or surface name.
    if (count > kMaxOverridesPerSurface || bytes > kMaxOverrideBytesPerSurface) {
      return base::Error::New(fmt::format("override budget exceeded for surface {}", o.Surface));
    }
  }
  return base::Ok();
}

// The list index becomes the position column, which is what lets LoadUIActivation return the
// overrides in the order they were saved.
base::Result<void> insertOverride(Tx& tx, const UIOverride& o, size_t position) {
  OverrideColumns c = overrideColumns(o.Raw);
  return Exec(tx.db,
              "INSERT INTO ui_override(operation_id, position, schema_version, target_kind, "
              "surface_id, page_id, target_id, destination_id, base_skin, base_revision, alias, "
              "operation, document_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              o.ID, static_cast<int64_t>(position), c.schemaVersion, c.targetKind, o.Surface,
              c.page, c.target, c.destination, c.baseSkin, c.baseRevision, c.alias, c.operation,
              o.Raw);
}

// JSON numbers come back as doubles, as the package settings promise.
void numbersAsDoubles(nlohmann::json& v) {
  // Changes the value in place and descends into arrays and objects: {"w":3} becomes {"w":3.0}.
  // Integers beyond 2^53 may be rounded.
  if (v.is_number_integer()) {
    // is_number_integer is true for unsigned numbers too, so they are told apart first; reading
    // one above INT64_MAX as int64_t would turn it negative.
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_structured()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

}  // namespace

// The lock keeps the swap from racing with the copy in SaveUIActivation and the use in
// LoadUIActivation. Null is accepted; stored overrides are then all quarantined on load.
void Store::SetOverrideValidator(std::shared_ptr<const OverrideValidator> v) {
  std::scoped_lock lock(mu_);
  validator_ = std::move(v);
}

base::Result<void> Store::SaveUIActivation(const UIActivation& a) {
  std::shared_ptr<const OverrideValidator> v;
  {
    // The copied pointer keeps the validator alive if SetOverrideValidator replaces it meanwhile,
    // and lets the checks run after this lock is released.
    std::scoped_lock lock(mu_);
    v = validator_;
  }
  // Comes before the write, so a refused activation touches no row.
  SONAVEL_RETURN_IF_ERROR(checkOverrides(a, v.get()));
  // An absent list and an empty one stay distinct: only the absent one is written as the text
  // null, which the load compares against.
  const std::string caps = a.Capabilities ? StringListJSON(*a.Capabilities) : "null";
  return write([&](Tx& tx) -> base::Result<void> {
    // The fixed id 1 keeps a single active skin: a second activation updates that row. Numbered
    // parameters let the six bound values serve both the insert and the update.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "INSERT INTO active_skin(id, package_id, version, revision, "
                                 "content_hash, publisher, capabilities_json) "
                                 "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE "
                                 "SET package_id = ?1, version = ?2, revision = ?3, "
                                 "content_hash = ?4, publisher = ?5, capabilities_json = ?6",
                                 a.PackageID, a.Version, static_cast<int64_t>(a.Revision),
                                 a.ContentHash, a.Publisher, caps));
    // relative_key is set only on insert; a package that already has a row keeps the key stored
    // there.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                 "INSERT INTO installed_ui_package(package_id, version, revision, "
                                 "content_hash, install_state, relative_key, publisher, "
                                 "capabilities_json) VALUES (?1, ?2, ?3, ?4, 'active', "
                                 "'packages/' || ?1, ?5, ?6) ON CONFLICT(package_id) DO UPDATE "
                                 "SET version = ?2, revision = ?3, content_hash = ?4, "
                                 "install_state = 'active', publisher = ?5, "
                                 "capabilities_json = ?6",
                                 a.PackageID, a.Version, static_cast<int64_t>(a.Revision),
                                 a.ContentHash, a.Publisher, caps));
    // The saved list replaces the stored one entirely. Deleting first lets an ID that was already
    // stored be inserted again at another position.
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM ui_override"));
    for (size_t i = 0; i < a.Overrides.size(); ++i) {
      SONAVEL_RETURN_IF_ERROR(insertOverride(tx, a.Overrides[i], i));
    }
    return base::Ok();
  });
}

base::Result<UIActivation> Store::LoadUIActivation() const {
  using R = base::Result<UIActivation>;
  return readDB(R(UIActivation{}), [&](sqlite::Database& db) -> R {
    UIActivation a;
    SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT package_id, version, revision, "
                                                 "content_hash, publisher, capabilities_json "
                                                 "FROM active_skin WHERE id = 1"));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    // With no active skin the result is a default activation, not an error.
    if (!row) return a;
    a.PackageID = st.ColumnText(0);
    a.Version = st.ColumnText(1);
    // Undoes the cast made on save, so revisions above INT64_MAX come back unchanged.
    a.Revision = static_cast<uint64_t>(st.ColumnInt64(2));
    a.ContentHash = st.ColumnText(3);
    a.Publisher = st.ColumnText(4);
    std::string caps = st.ColumnText(5);
    if (caps != "null") {
      auto list = DecodeStringList(caps);
      if (!list) return base::Error::New("library: active skin capabilities do not decode");
      a.Capabilities = std::move(*list);
    }
    const OverrideValidator* v = validator_.get();  // mu_ is held by readDB
    SONAVEL_ASSIGN_OR_RETURN(auto ov, db.Prepare("SELECT operation_id, surface_id, document_json "
                                                 "FROM ui_override ORDER BY position"));
    for (;;) {
      auto r = ov.Step();
      if (!r) return r.error();
      if (!*r) break;
      UIOverride o{ov.ColumnText(0), ov.ColumnText(1), ov.ColumnText(2)};
      // A refusal drops just this override and the load still succeeds; without a validator each
      // one is refused. The row itself stays in ui_override, so a later load under an accepting
      // validator returns it, unless a save has replaced the list by then.
      if (v == nullptr || v->ValidateOverride(o.Raw)) {
        a.Quarantined.emplace_back(kInvalidPersistedOperation);
        continue;
      }
      a.Overrides.push_back(std::move(o));
    }
    return a;
  });
}

base::Result<void> Store::SetUIPackageSetting(std::string_view packageID, std::string_view key,
                                              int64_t schemaVersion, const nlohmann::json& value) {
  // The lowered copy serves only the check, so "apiToken" is refused for containing "token"; an
  // accepted key is stored in its original spelling.
  std::string lower(key);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (packageID.empty() || key.empty() || lower.find("secret") != std::string::npos ||
      lower.find("password") != std::string::npos || lower.find("token") != std::string::npos) {
    return ErrPackageSettingKey;
  }
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8. Turning that into an error here, before the
    // write, leaves an earlier setting untouched.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(std::string("library: package setting value: ") + e.what());
  }
  return write([&](Tx& tx) {
    // One row per package and key: setting it again replaces both the schema version and the
    // value.
    return Exec(tx.db,
                "INSERT INTO ui_package_setting(package_id, key, schema_version, value_json) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(package_id, key) DO UPDATE SET "
                "schema_version = excluded.schema_version, value_json = excluded.value_json",
                packageID, key, schemaVersion, text);
  });
}

base::Result<std::map<std::string, nlohmann::json>> Store::UIPackageSettings(
    std::string_view packageID) const {
  using Map = std::map<std::string, nlohmann::json>;
  using R = base::Result<Map>;
  return readDB(R(Map()), [&](sqlite::Database& db) -> R {
    SONAVEL_ASSIGN_OR_RETURN(auto st, Query(db,
                                            "SELECT key, value_json FROM ui_package_setting "
                                            "WHERE package_id = ?",
                                            packageID));
    Map out;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      // The false argument turns parse exceptions off; bad text yields a discarded value instead.
      nlohmann::json v = nlohmann::json::parse(st.ColumnText(1), nullptr, false);
      // A row that does not parse is left out of the map and the remaining settings are still
      // returned.
      if (v.is_discarded()) continue;
      numbersAsDoubles(v);
      out[st.ColumnText(0)] = std::move(v);
    }
    return out;
  });
}

}  // namespace sonavel::library
