// Export: the library as an export document.
//
// Every stored value must meet the import rules, or the document fails its
// own check and the user gets no backup at all. Records are therefore
// mended where a part of them is at fault (a modification time before the
// creation time after the clock stepped back, a genre that is not a slug, a
// link or hint of the wrong form), and left out only when the record itself
// cannot be imported; a favorite or override that names a left-out custom
// station goes with it, and an override naming a left-out preset loses that
// reference. The document's own check still runs last.

#include <set>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/import_rules.h"
#include "library/internal.h"
#include "library/names.h"
#include "library/orderkeys.h"
#include "library/records_json.h"
#include "library/settings.h"
#include "library/sqlutil.h"
#include "library/store.h"
#include "library/streamurl.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// What was read under the lock.
struct Raw {
  std::vector<Favorite> favorites;
  std::vector<CustomStation> customs;
  std::vector<library::Override> overrides;
  std::vector<EQPreset> presets;
  std::vector<SavedTrack> tracks;
};

std::vector<library::Override> readOverrides(sqlite::Database& db) {
  std::vector<library::Override> out;
  auto st = db.Prepare(
      "SELECT station_id, custom_name, genre_id, eq_preset_id, quality_preference, modified_at, "
      "revision FROM station_override ORDER BY station_id");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;  // a row that fails ends the list
    // Filled by position, so the SELECT list must follow the member order of Override.
    out.push_back({st->ColumnText(0), st->ColumnText(1), st->ColumnText(2), st->ColumnText(3),
                   st->ColumnText(4), parseTime(st->ColumnText(5)), st->ColumnInt64(6)});
  }
  return out;
}

std::vector<EQPreset> readPresets(sqlite::Database& db) {
  std::vector<EQPreset> out;
  auto st = db.Prepare(
      "SELECT id, name, preamp_db, gains_json, created_at, modified_at, revision FROM eq_preset "
      "ORDER BY id");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    EQPreset p;
    p.ID = st->ColumnText(0);
    p.Name = st->ColumnText(1);
    p.PreampDB = st->ColumnDouble(2);
    p.GainsDB = DecodeGains(st->ColumnText(3));
    p.CreatedAt = parseTime(st->ColumnText(4));
    p.ModifiedAt = parseTime(st->ColumnText(5));
    p.Revision = st->ColumnInt64(6);
    out.push_back(std::move(p));
  }
  return out;
}

// The five lists are read in one readDB call, so the reference checks made later compare lists
// that were taken together.
Raw readRaw(sqlite::Database& db) {
  Raw r;
  r.favorites = readFavorites(db);
  std::vector<std::string> ids;
  // Identifiers are collected first and the stations then read one by one, in identifier order. A
  // station that readCustom cannot return is passed over without being counted in the report.
  if (auto st = db.Prepare("SELECT id FROM custom_station ORDER BY id")) {
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      ids.push_back(st->ColumnText(0));
    }
  }
  for (const std::string& id : ids) {
    if (auto c = readCustom(db, id)) r.customs.push_back(std::move(*c));
  }
  r.overrides = readOverrides(db);
  r.presets = readPresets(db);
  r.tracks = readTracks(db);
  return r;
}

// Builds the document's records, mending what can be mended.
class Builder {
 public:
  explicit Builder(ExportReport& rep) : rep_(rep) {}

  // Times: a modification before the creation is clamped to the creation.
  std::pair<std::string, std::string> times(Time created, Time modified, bool& mended) {
    // With a creation at 10:05 and a modification at 10:02, both come out as 10:05. The flag is
    // only ever set here, never cleared, so one flag can gather the mends of a whole record.
    if (modified < created) {
      modified = created;
      mended = true;
    }
    return {tstr(created), tstr(modified)};
  }

  std::string cutName(std::string_view s, bool& mended) {
    // Measured in code points: a name of 200 passes unchanged, and one of 201 loses its last.
    if (base::utf8::RuneCount(s) <= 200) return std::string(s);
    mended = true;
    return std::string(base::utf8::CutRunes(s, 200));
  }

  // Called once at the end of a record, so a record with three mended parts adds one to Repaired,
  // not three.
  void count(bool mended) {
    if (mended) ++rep_.Repaired;
  }
  void drop() { ++rep_.Dropped; }
  void skip() { ++rep_.Skipped; }

 private:
  // Only a reference: the report must outlive the builder, and its counts grow while the records
  // are being built.
  ExportReport& rep_;
};

FavoriteSnapshot mendSnapshot(FavoriteSnapshot s, Builder& b, bool& mended) {
  s.Name = b.cutName(s.Name, mended);
  if (!s.NetworkName.empty()) s.NetworkName = b.cutName(s.NetworkName, mended);
  // A country that breaks the rule is cleared, not cut, since a shortened one would name something
  // else or nothing.
  if (!s.Country.empty() && !rules::Country(s.Country)) {
    s.Country.clear();
    mended = true;
  }
  std::vector<std::string> genres;
  for (std::string& g : s.Genres) {
    // Genres keep their order. A bad one does not use up a place, so a good genre after it can
    // still be taken until kMaxGenres is reached.
    if (rules::GenreSlug(g) && genres.size() < rules::kMaxGenres) {
      genres.push_back(std::move(g));
    } else {
      mended = true;
    }
  }
  s.Genres = std::move(genres);
  return s;
}

// An empty result means that the station cannot be exported; Store::Export counts the drop. A
// station that is kept counts its own mends here.
std::optional<ExportCustom> exportCustom(const CustomStation& c, Builder& b) {
  bool mended = false;
  Scrubbed in = scrubURL(c.InputURL);
  // The address and the revision have no replacement value, so a fault in either refuses the whole
  // station. The rule is applied to the address as scrubURL returns it.
  if (!in.usable || !rules::StreamURL(in.url) || !rules::Revision(c.Revision)) return std::nullopt;
  ExportCustom e;
  e.ID = c.ID;
  e.Name = c.Name;
  // Normalizing is tried only when the name fails the rule, so a valid name is exported exactly as
  // stored.
  if (!rules::CustomName(e.Name)) {
    auto n = NormalizeCustomStationName(c.Name);
    if (!n) return std::nullopt;
    e.Name = std::move(*n);
    mended = true;
  }
  e.InputURL = in.url;
  if (!c.Description.empty()) {
    e.Description = std::string(base::utf8::CutRunes(c.Description, rules::kMaxDescription));
    mended = mended || *e.Description != c.Description;
  }
  std::tie(e.CreatedAt, e.ModifiedAt) = b.times(c.CreatedAt, c.ModifiedAt, mended);
  e.Revision = c.Revision;
  if (!IsZero(c.VerifiedAt)) e.VerifiedAt = tstr(c.VerifiedAt);
  if (c.Endpoint) {
    Scrubbed ep = scrubURL(c.Endpoint->URL);
    // Stricter than for the input address: an endpoint for which scrubURL sets found is left out
    // rather than exported in its scrubbed form. The station itself stays and counts as mended.
    if (ep.usable && !ep.found && rules::StreamURL(ep.url)) {
      CustomEndpoint out{ep.url, c.Endpoint->CodecHint, c.Endpoint->BitrateHint};
      // The comma puts both assignments under the if, so a hint that passes does not mark the
      // station as mended.
      if (!rules::CodecHint(out.CodecHint)) out.CodecHint.clear(), mended = true;
      if (!rules::BitrateHint(out.BitrateHint)) out.BitrateHint = 0, mended = true;
      e.Endpoint = std::move(out);
    } else {
      mended = true;
    }
  }
  b.count(mended);
  return e;
}

std::optional<ExportEQ> exportPreset(const EQPreset& p, Builder& b) {
  if (p.Name.empty() || !rules::Gain(p.PreampDB) || !rules::Revision(p.Revision)) {
    return std::nullopt;
  }
  // A gain out of range refuses the preset; clamping it would give the user a different sound
  // under the same name.
  for (double g : p.GainsDB) {
    if (!rules::Gain(g)) return std::nullopt;
  }
  bool mended = false;
  ExportEQ e{p.ID, b.cutName(p.Name, mended), p.PreampDB,
             std::vector<double>(p.GainsDB.begin(), p.GainsDB.end())};
  std::tie(e.CreatedAt, e.ModifiedAt) = b.times(p.CreatedAt, p.ModifiedAt, mended);
  e.Revision = p.Revision;
  b.count(mended);
  return e;
}

std::optional<ExportTrack> exportTrack(const SavedTrack& t, Builder& b) {
  if (t.Title.empty() || !rules::Revision(t.Revision)) return std::nullopt;
  bool mended = false;
  auto text = [&](std::string_view s) {
    std::string out(base::utf8::CutRunes(s, rules::kMaxTrackText));
    // Cutting can only shorten the text, so comparing byte sizes is enough to notice it.
    mended = mended || out.size() != s.size();
    return out;
  };
  ExportTrack e;
  e.ID = t.ID;
  e.Title = text(t.Title);
  if (!t.Artist.empty()) e.Artist = text(t.Artist);
  if (!t.Album.empty()) e.Album = text(t.Album);
  if (!t.StationID.empty() && validStationRefID(t.StationID)) e.StationID = t.StationID;
  if (!t.StationName.empty()) e.StationName = b.cutName(t.StationName, mended);
  if (!IsZero(t.ObservedAt)) e.ObservedAt = tstr(t.ObservedAt);
  std::tie(e.AddedAt, e.ModifiedAt) = b.times(t.AddedAt, t.ModifiedAt, mended);
  e.Revision = t.Revision;
  for (const StoreLink& l : t.StoreLinks) {
    // Links are taken in stored order until kMaxLinks. Those refused or left over mark the track
    // as mended, and the track is still exported.
    if (rules::StoreLinkOK(l) && e.StoreLinks.size() < rules::kMaxLinks) {
      e.StoreLinks.push_back(l);
    } else {
      mended = true;
    }
  }
  b.count(mended);
  return e;
}

// The set customs holds the stations that were really exported, so it must be complete before the
// first call. Unlike exportCustom, this function counts its own losses.
std::optional<ExportFav> exportFav(const Favorite& f, const ExportOptions& opts,
                                   const std::set<std::string>& customs, Builder& b) {
  // A station reference of the wrong form counts as skipped, while one to a custom station that
  // was left out counts as dropped.
  if (!validStationRefID(f.StationID)) {
    b.skip();
    return std::nullopt;
  }
  if ((contracts::flakeid::Valid("cs", f.StationID) && !customs.contains(f.StationID)) ||
      !rules::Revision(f.Revision)) {
    b.drop();
    return std::nullopt;
  }
  bool mended = false;
  FavoriteSnapshot snap = f.Snapshot;
  if (opts.Snapshot) {
    // A snapshot from the callback replaces the stored one whole; with no answer, the stored one
    // is used.
    if (auto looked = opts.Snapshot(f.StationID)) snap = std::move(*looked);
  }
  // Falls back to the identifier so that the exported snapshot always has a name.
  if (snap.Name.empty()) snap.Name = f.StationID;
  ExportFav e;
  e.ID = f.ID;
  e.StationID = f.StationID;
  e.PositionKey = f.PositionKey;
  std::tie(e.CreatedAt, e.ModifiedAt) = b.times(f.CreatedAt, f.ModifiedAt, mended);
  e.Revision = f.Revision;
  if (!f.CustomName.empty()) {
    auto n = NormalizeFavoriteName(f.CustomName);
    // A custom name that cannot be normalized, or that becomes empty, is left out; the favorite
    // stays and shows its snapshot name.
    if (n && !n->empty()) {
      e.CustomName = std::move(*n);
      mended = mended || *e.CustomName != f.CustomName;
    } else {
      mended = true;
    }
  }
  e.Snapshot = mendSnapshot(std::move(snap), b, mended);
  b.count(mended);
  return e;
}

// Follows exportFav for the station reference, then judges the optional parts one by one: a bad
// genre, preset or quality is left out and the rest of the override is kept.
std::optional<ExportOver> exportOver(const library::Override& o,
                                     const std::set<std::string>& customs,
                                     const std::set<std::string>& presets, Builder& b) {
  if (!validStationRefID(o.StationID)) {
    b.skip();
    return std::nullopt;
  }
  if ((contracts::flakeid::Valid("cs", o.StationID) && !customs.contains(o.StationID)) ||
      !rules::Revision(o.Revision)) {
    b.drop();
    return std::nullopt;
  }
  bool mended = false;
  ExportOver e;
  // Derived from the station, so station X gives "ovr:X", and overrides of different stations get
  // different identifiers.
  e.ID = "ovr:" + o.StationID;
  e.StationID = o.StationID;
  if (!o.CustomName.empty()) e.CustomName = b.cutName(o.CustomName, mended);
  if (!o.GenreID.empty()) {
    if (rules::GenreSlug(o.GenreID))
      e.GenreID = o.GenreID;
    else
      mended = true;
  }
  if (!o.EQPresetID.empty()) {
    bool user = contracts::flakeid::Valid("eq", o.EQPresetID);
    // Only presets with an "eq" identifier are looked up among the exported ones. Other references
    // need just the form that PresetRef accepts.
    bool ok = rules::PresetRef(o.EQPresetID) && (!user || presets.contains(o.EQPresetID));
    if (ok)
      e.EQPresetID = o.EQPresetID;
    else
      mended = true;
  }
  if (!o.QualityPreference.empty()) {
    if (rules::Quality(o.QualityPreference))
      e.QualityPreference = o.QualityPreference;
    else
      mended = true;
  }
  e.ModifiedAt = tstr(o.ModifiedAt);
  e.Revision = o.Revision;
  b.count(mended);
  return e;
}

// Equal order keys (two restored favorites may share one) would fail the
// document; the exported favorites then get fresh keys in their order.
void spreadDuplicateKeys(std::vector<ExportFav>& favs, Builder& b) {
  std::set<std::string> seen;
  bool dup = false;
  // Once dup is true the insert is no longer evaluated; a single repeated key settles the matter.
  for (const ExportFav& f : favs) dup = dup || !seen.insert(f.PositionKey).second;
  if (!dup) return;
  // With keys a, b, b the three favorites get the three keys of spreadKeys(3) by index, so the
  // order of the list is what survives. A favorite whose key happens to stay the same is not
  // counted.
  std::vector<std::string> keys = spreadKeys(favs.size());
  for (size_t i = 0; i < favs.size(); ++i) {
    if (favs[i].PositionKey != keys[i]) b.count(true);
    favs[i].PositionKey = keys[i];
  }
}

std::map<std::string, std::string> exportSettings(const std::map<std::string, std::string>& all,
                                                  Builder& b) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : all) {
    // Settings meant for this device are left out before counting, so they do not appear in the
    // report as losses.
    if (localOnlySetting(k)) continue;
    // The map is walked in key order, so when there are too many settings it is the highest keys
    // that are dropped.
    if (!rules::Setting(k, v) || out.size() == rules::kMaxSettings) {
      b.drop();
      continue;
    }
    out[k] = v;
  }
  return out;
}

// An empty platform becomes "linux" and "darwin" becomes "macos"; other words, such as "windows",
// pass unchanged.
std::string platformWord(std::string_view p) {
  if (p.empty()) return "linux";
  if (p == "darwin") return "macos";
  return std::string(p);
}

}  // namespace

base::Result<std::string> Store::Export(const ExportOptions& opts) const {
  ExportDoc d;
  d.Format = kExportFormat;
  d.SchemaVersion = kExportSchemaVersion;
  Time now = IsZero(opts.Now) ? parseTime(stamp()) : opts.Now;
  d.ExportedAt = tstr(now);
  d.App = {"Sonavel", opts.AppVersion, platformWord(opts.Platform)};
  if (!opts.CatalogRevision.empty()) d.CatalogRevision = opts.CatalogRevision;

  // From here on the code works on copies, so mending, encoding and the opts.Snapshot callback run
  // after readDB has returned.
  Raw raw = readDB(Raw(), readRaw);
  ExportReport rep;
  Builder b(rep);
  std::set<std::string> customIDs, presetIDs;
  // Custom stations and presets go first, because favorites and overrides are checked against the
  // identifiers gathered here. An identifier is added only once its record has been accepted.
  for (const CustomStation& c : raw.customs) {
    if (auto e = exportCustom(c, b)) {
      customIDs.insert(e->ID);
      d.CustomStations.push_back(std::move(*e));
    } else {
      b.drop();
    }
  }
  for (const EQPreset& p : raw.presets) {
    if (auto e = exportPreset(p, b)) {
      presetIDs.insert(e->ID);
      d.EQPresets.push_back(std::move(*e));
    } else {
      b.drop();
    }
  }
  for (const Favorite& f : raw.favorites) {
    // No else branch: exportFav and exportOver have already counted the record as skipped or
    // dropped, and counting here would double it.
    if (auto e = exportFav(f, opts, customIDs, b)) d.Favorites.push_back(std::move(*e));
  }
  // Runs after the filtering, so a key shared only with a left-out favorite does not renumber the
  // rest.
  spreadDuplicateKeys(d.Favorites, b);
  for (const library::Override& o : raw.overrides) {
    if (auto e = exportOver(o, customIDs, presetIDs, b)) d.Overrides.push_back(std::move(*e));
  }
  for (const SavedTrack& t : raw.tracks) {
    if (auto e = exportTrack(t, b)) {
      d.SavedTracks.push_back(std::move(*e));
    } else {
      b.drop();
    }
  }
  auto settings = exportSettings(Settings(), b);
  if (!settings.empty()) d.Settings = std::move(settings);
  // Copied out before encoding and checking, so the caller has the counts even when one of those
  // fails.
  if (opts.Report) *opts.Report = rep;

  SONAVEL_ASSIGN_OR_RETURN(std::string bytes, EncodeExport(d));
  // The finished bytes go through the importer itself. A refusal returns its reason under
  // ErrExportSelfCheck, and the caller gets no document.
  if (auto check = ParseImport(bytes); !check) {
    return base::Errorf("{}: {}", ErrExportSelfCheck, check.error());
  }
  return bytes;
}

}  // namespace sonavel::library
