// The library export document ("sonavel.library-export", schema version 4):
// its in-memory form, the checks a document must pass to be imported
// (`ParseImport`), and the records of an export and an import.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string bytes, store.Export({.AppVersion = "1.4.0"}));
//   ... write bytes to the chosen file ...
//
//   auto plan = library::ParseImport(bytes);
//   if (!plan) {
//     if (const auto* f = base::As<library::Failure>(plan.error())) show(f->Kind, f->Rule);
//   }
//   library::Preview p = store.PreviewImport(*plan);   // shown to the user
//   SONAVEL_ASSIGN_OR_RETURN(library::Preview done, store.ApplyImport(*plan));
//
// Thread safety: ParseImport is pure and may run on any thread; an
// ImportPlan is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/records.h"

namespace sonavel::library {

inline constexpr std::string_view kExportFormat = "sonavel.library-export";
inline constexpr int64_t kExportSchemaVersion = 4;
// The largest document ParseImport reads; callers read one byte more so an
// oversized file still reaches the size rule.
inline constexpr size_t kMaxImportBytes = 16777216;

// ---- The document ----

struct ExportApp {
  std::string Name;
  std::string Version;
  std::string Platform;
};

struct ExportFav {
  std::string ID;
  std::string StationID;
  std::string PositionKey;
  std::string CreatedAt;
  std::string ModifiedAt;
  int64_t Revision = 0;
  std::optional<std::string> CustomName;
  FavoriteSnapshot Snapshot;
};

struct ExportCustom {
  std::string ID;
  std::string Name;
  std::string InputURL;
  std::optional<std::string> Description;
  std::string CreatedAt;
  std::string ModifiedAt;
  int64_t Revision = 0;
  std::optional<std::string> VerifiedAt;
  std::optional<CustomEndpoint> Endpoint;
};

struct ExportOver {
  std::string ID;
  std::string StationID;
  std::optional<std::string> CustomName;
  std::optional<std::string> GenreID;
  std::optional<std::string> EQPresetID;
  std::optional<std::string> QualityPreference;
  std::string ModifiedAt;
  int64_t Revision = 0;
};

struct ExportEQ {
  std::string ID;
  std::string Name;
  double PreampDB = 0;
  std::vector<double> GainsDB;
  std::string CreatedAt;
  std::string ModifiedAt;
  int64_t Revision = 0;
};

struct ExportTrack {
  std::string ID;
  std::optional<std::string> Artist;
  std::string Title;
  std::optional<std::string> Album;
  std::optional<std::string> StationID;
  std::optional<std::string> StationName;
  std::optional<std::string> ObservedAt;
  std::string AddedAt;
  std::string ModifiedAt;
  int64_t Revision = 0;
  std::vector<StoreLink> StoreLinks;  // empty: left out
};

struct ExportDoc {
  std::string Format;
  int64_t SchemaVersion = 0;
  std::string ExportedAt;
  ExportApp App;
  std::optional<std::string> CatalogRevision;  // null
  std::vector<ExportFav> Favorites;
  std::vector<ExportCustom> CustomStations;
  std::vector<ExportOver> Overrides;
  std::vector<ExportEQ> EQPresets;
  std::vector<ExportTrack> SavedTracks;
  std::optional<std::map<std::string, std::string>> Settings;
};

// The document's text: 2-space indentation, "<", ">" and "&" unescaped,
// one final newline. Errors: only a number the writer cannot write.
base::Result<std::string> EncodeExport(const ExportDoc& doc);

// "Sonavel Settings YYYY-MM-DD.sonavel.json" for an export made at `t` (UTC date).
std::string ExportFileName(Time t);

// ---- Export ----

// What Export left out or mended so the document passes its own checks.
struct ExportReport {
  // Favorites and overrides left out because their station identifier is
  // not a catalog or custom station identifier.
  int64_t Skipped = 0;
  // Every other record left out: custom stations, presets and tracks that
  // break the import rules, the favorites and overrides naming a custom
  // station that is not exported, and settings that break the setting rules.
  int64_t Dropped = 0;
  // Records exported after a repair: a modification time clamped to the
  // creation time, a bad genre, country, hint, link or name part dropped,
  // duplicate order keys spread apart.
  int64_t Repaired = 0;
};

struct ExportOptions {
  std::string AppVersion;       // "major.minor.patch"
  std::string Platform;         // "" becomes "linux", "darwin" becomes "macos"
  std::string CatalogRevision;  // "" writes null
  // A fresher snapshot of a station. Called after the records were read,
  // without the store's mutex held, so it may read the store itself.
  std::function<std::optional<FavoriteSnapshot>(std::string_view stationID)> Snapshot;
  Time Now{};  // zero: the store clock's time
  ExportReport* Report = nullptr;
};

// ---- Import checks ----

// A refused document. Text: "<Kind> <Rule>: <Msg>", or "<Kind>: <Msg>"
// without a rule. Found in a returned error with base::As<Failure>.
struct Failure {
  std::string Kind;  // "too-large", "parse", "unsupported-schema", "schema", "semantic"
  std::string Rule;  // "S1".."S6" for "semantic", else empty
  std::string Msg;
  std::string Text() const {
    return Rule.empty() ? Kind + ": " + Msg : Kind + " " + Rule + ": " + Msg;
  }
};

// A document that passed every check.
class ImportPlan {
 public:
  // "catalogRevision", or "" when null.
  std::string CatalogRevision() const;
  // The checked document; an empty one for a plan not made by ParseImport
  // (a default-constructed plan previews and applies as nothing).
  const ExportDoc& Doc() const;

 private:
  friend base::Result<ImportPlan> ParseImport(std::string_view bytes);
  std::shared_ptr<const ExportDoc> doc_;
};

// Checks a document: size, strict JSON, format and schema version, structure
// and member types, field rules, then the cross-record rules S1 to S6. The
// error wraps a `Failure`. No side effects.
base::Result<ImportPlan> ParseImport(std::string_view bytes);

// ---- Preview and apply ----

struct Counts {
  int64_t Add = 0;
  int64_t Update = 0;
  int64_t Keep = 0;
  bool operator==(const Counts&) const = default;
};

struct Preview {
  Counts Favorites;
  Counts CustomStations;
  Counts Overrides;
  Counts EQPresets;
  Counts SavedTracks;
  Counts Settings;
  std::vector<std::string> SettingChanges;   // importable keys added or changed
  std::vector<std::string> SettingsIgnored;  // keys neither importable nor local-only
  bool operator==(const Preview&) const = default;
};

}  // namespace sonavel::library
