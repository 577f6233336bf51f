// The checks every library export document passes before it may be
// imported: size, strict JSON, format and schema version, structure and
// member types, field rules, then the cross-record rules S1 to S6.

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/timeutil/timeutil.h"
#include "base/utf8.h"
#include "catalog/jcs/jcs.h"
#include "contracts/flakeid/flakeid.h"
#include "library/import_rules.h"
#include "library/transfer.h"

namespace sonavel::library {

namespace json = base::json;
using base::Q;

namespace {

// Builds the failures this parser raises. kind names the stage that refused the document, and rule
// is filled in by the cross-record checks alone. Failure takes rule before msg, the reverse of the
// parameters here.
base::Error fail(std::string kind, std::string msg, std::string rule = {}) {
  return base::Error::Of(Failure{std::move(kind), std::move(rule), std::move(msg)});
}

// ---- Structure ----

struct ListSpec {
  // Used both to look up the list in the root object and as the first part of the error path.
  std::string_view name;
  std::vector<std::string_view> required;
};

// Built once and returned by reference. The required names match the Required calls in readFav,
// readCustom, readOver, readEQ and readTrack, so a change to a record's required members belongs
// in both places.
const std::vector<ListSpec>& listSpecs() {
  static const std::vector<ListSpec> specs = {
      {"favorites",
       {"id", "stationID", "positionKey", "createdAt", "modifiedAt", "revision", "snapshot"}},
      {"customStations", {"id", "name", "inputURL", "createdAt", "modifiedAt", "revision"}},
      {"overrides", {"id", "stationID", "modifiedAt", "revision"}},
      {"eqPresets", {"id", "name", "preampDB", "gainsDB", "createdAt", "modifiedAt", "revision"}},
      {"savedTracks", {"id", "title", "addedAt", "modifiedAt", "revision"}},
  };
  return specs;
}

// Checks presence and shape, not member types, which decodeDoc handles. Running first lets it name
// a missing member by list and index, as in "favorites[2] has no member revision". settings is not
// in the list below, so a document may leave it out.
base::Result<void> checkStructure(json::Value root) {
  if (!root.IsObject()) return fail("schema", "the file is not a JSON object");
  for (std::string_view m :
       {"format", "schemaVersion", "exportedAt", "app", "catalogRevision", "favorites",
        "customStations", "overrides", "eqPresets", "savedTracks"}) {
    // Presence is enough here. catalogRevision must be there, but a null is accepted, because
    // decodeDoc reads it as an optional member.
    if (!root.Find(m)) return fail("schema", fmt::format("missing member {}", m));
  }
  for (const ListSpec& spec : listSpecs()) {
    json::Value list = *root.Find(spec.name);
    // A null list passes and is later read as an empty one by readList.
    if (list.IsNull()) continue;
    bool objects = list.IsArray();
    // The flag in the loop condition ends the scan at the first element that is not an object. It
    // also keeps Size and At from being called on a value that is not an array. An empty array
    // passes.
    for (size_t i = 0; objects && i < list.Size(); ++i) objects = list.At(i).IsObject();
    if (!objects) return fail("schema", fmt::format("{} is not a list of objects", spec.name));
    for (size_t i = 0; i < list.Size(); ++i) {
      json::Value el = list.At(i);
      for (std::string_view m : spec.required) {
        if (!el.Find(m)) {
          return fail("schema", fmt::format("{}[{}] has no member {}", spec.name, i, m));
        }
      }
      if (spec.name == "favorites") {
        // The decoder treats null as absent and would accept this, so the refusal has to happen
        // here. A favorite without a custom name must omit the member; an override may carry a
        // null one.
        if (auto cn = el.Find("customName"); cn && cn->IsNull()) {
          return fail("schema", fmt::format("{}[{}].customName is null", spec.name, i));
        }
      }
    }
  }
  return base::Ok();
}

// ---- Member types ----

const json::ReadOptions kDoc{.unknown = json::Unknown::kRefuse,
                             .match = json::Match::kFold,
                             .repeated = json::Repeated::kRefuse,
                             .nulls = json::Nulls::kAsAbsent};

// The shape shared by the record readers below, which lets readList handle the five record types
// with one loop.
template <class T>
using ElementReader = std::function<void(json::ObjectReader&, T&)>;

// Reads a list of objects (absent or null: empty) element by element.
template <class T>
void readList(json::ObjectReader& r, std::string_view name, std::vector<T>& out,
              const ElementReader<T>& read) {
  // The element gets its own reader with its own path, so an error inside a record names the list
  // and position it came from.
  r.OptionalArray(name, [&](json::Value el, const std::string& path) -> base::Result<void> {
    json::ObjectReader er(el, kDoc, path);
    T item;
    read(er, item);
    // The reads above report nothing themselves; their errors surface here. Finish must therefore
    // come before the push, or a half-read record would enter the list.
    SONAVEL_RETURN_IF_ERROR(er.Finish());
    out.push_back(std::move(item));
    return base::Ok();
  });
}

// Reads types only; checkFav judges the values afterwards. The snapshot must be present, yet its
// members are optional here, so a missing name leaves an empty string for checkFav to judge.
void readFav(json::ObjectReader& r, ExportFav& f) {
  r.Required("id", f.ID).Required("stationID", f.StationID).Required("positionKey", f.PositionKey);
  r.Required("createdAt", f.CreatedAt).Required("modifiedAt", f.ModifiedAt);
  r.Required("revision", f.Revision).Optional("customName", f.CustomName);
  r.RequiredObject("snapshot", [&](json::ObjectReader& s) {
    s.Optional("name", f.Snapshot.Name).Optional("networkName", f.Snapshot.NetworkName);
    s.Optional("country", f.Snapshot.Country).Optional("genres", f.Snapshot.Genres);
  });
}

void readCustom(json::ObjectReader& r, ExportCustom& c) {
  r.Required("id", c.ID).Required("name", c.Name).Required("inputURL", c.InputURL);
  r.Optional("description", c.Description);
  r.Required("createdAt", c.CreatedAt).Required("modifiedAt", c.ModifiedAt);
  r.Required("revision", c.Revision).Optional("verifiedAt", c.VerifiedAt);
  // Filled by the callback and copied into c.Endpoint only when the member was present. This keeps
  // a station without an endpoint distinct from one whose endpoint has default hints.
  CustomEndpoint e;
  if (r.OptionalObject("endpoint", [&](json::ObjectReader& x) {
        x.Required("url", e.URL).Optional("codecHint", e.CodecHint);
        x.Optional("bitrateHint", e.BitrateHint);
      })) {
    c.Endpoint = e;
  }
}

// Overrides have no creation time, so there is none to read here and rule S6 has nothing to
// compare for them.
void readOver(json::ObjectReader& r, ExportOver& o) {
  r.Required("id", o.ID).Required("stationID", o.StationID);
  r.Optional("customName", o.CustomName).Optional("genreID", o.GenreID);
  r.Optional("eqPresetID", o.EQPresetID).Optional("qualityPreference", o.QualityPreference);
  r.Required("modifiedAt", o.ModifiedAt).Required("revision", o.Revision);
}

void readEQ(json::ObjectReader& r, ExportEQ& p) {
  r.Required("id", p.ID).Required("name", p.Name).Required("preampDB", p.PreampDB);
  r.Required("gainsDB", p.GainsDB).Required("createdAt", p.CreatedAt);
  r.Required("modifiedAt", p.ModifiedAt).Required("revision", p.Revision);
}

void readTrack(json::ObjectReader& r, ExportTrack& t) {
  r.Required("id", t.ID).Optional("artist", t.Artist).Required("title", t.Title);
  r.Optional("album", t.Album).Optional("stationID", t.StationID);
  r.Optional("stationName", t.StationName).Optional("observedAt", t.ObservedAt);
  r.Required("addedAt", t.AddedAt).Required("modifiedAt", t.ModifiedAt);
  r.Required("revision", t.Revision);
  // Provider and url are both optional to the reader; whether a link is acceptable is decided
  // later by checkTrack.
  r.OptionalArray("storeLinks", [&](json::Value el, const std::string& path) -> base::Result<void> {
    json::ObjectReader lr(el, kDoc, path);
    StoreLink l;
    lr.Optional("provider", l.Provider).Optional("url", l.URL);
    SONAVEL_RETURN_IF_ERROR(lr.Finish());
    t.StoreLinks.push_back(std::move(l));
    return base::Ok();
  });
}

// Setting names are open-ended, so they can't be read by fixed member names like the other
// records. The members are walked instead, and rules::Setting judges each pair later. Errors here
// are plain ones, which decodeDoc turns into a schema failure.
base::Result<void> readSettings(json::ObjectReader& r, ExportDoc& d) {
  auto v = r.Find("settings");
  // With no settings member d.Settings stays unset, which applySettings takes as nothing to
  // import.
  if (!v) return base::Ok();
  if (!v->IsObject()) {
    return base::Error::New(fmt::format("json: member {}: want object, got {}", Q("settings"),
                                        json::KindName(v->Kind())));
  }
  // Collected in a local map and moved into the document at the end, so a bad value leaves
  // d.Settings unset and not half filled.
  std::map<std::string, std::string> m;
  for (json::Member mem : v->Members()) {
    // Setting values are strings throughout; a number or boolean is refused and not converted.
    if (!mem.Val.IsString()) {
      return base::Error::New(fmt::format("json: member {}: want string, got {}",
                                          Q("settings." + std::string(mem.Name())),
                                          json::KindName(mem.Val.Kind())));
    }
    m[std::string(mem.Name())] = std::string(mem.Val.String());
  }
  d.Settings = std::move(m);
  return base::Ok();
}

// Turns the JSON tree into typed records and stops short of judging their values. The reader
// gathers errors across the calls, and Finish at the end reports them as a schema failure.
base::Result<ExportDoc> decodeDoc(json::Value root) {
  ExportDoc d;
  json::ObjectReader r(root, kDoc);
  r.Required("format", d.Format).Required("schemaVersion", d.SchemaVersion);
  r.Required("exportedAt", d.ExportedAt);
  r.RequiredObject("app", [&](json::ObjectReader& a) {
    a.Required("name", d.App.Name).Required("version", d.App.Version);
    a.Required("platform", d.App.Platform);
  });
  r.Optional("catalogRevision", d.CatalogRevision);
  // The record type is spelled out because it can't be deduced from a plain function such as
  // readFav; with it given, the function converts to an ElementReader.
  readList<ExportFav>(r, "favorites", d.Favorites, readFav);
  readList<ExportCustom>(r, "customStations", d.CustomStations, readCustom);
  readList<ExportOver>(r, "overrides", d.Overrides, readOver);
  readList<ExportEQ>(r, "eqPresets", d.EQPresets, readEQ);
  readList<ExportTrack>(r, "savedTracks", d.SavedTracks, readTrack);
  // Settings are read only while the reader is still free of errors, so a settings problem can't
  // hide an earlier one, which Finish reports below.
  if (r.Ok()) {
    if (auto s = readSettings(r, d); !s) return fail("schema", s.error().Text());
  }
  if (auto done = r.Finish(); !done) return fail("schema", done.error().Text());
  return d;
}

}  // namespace

// ---- Field rules ----

namespace {

// Keeps the first failed path.
class SchemaErr {
 public:
  // Later failures are ignored, so the order of the checks decides which field the user is told
  // about. The path must not be empty, since an empty one would read as no failure.
  void Bad(std::string_view path) {
    if (path_.empty()) path_ = std::string(path);
  }
  // Does not stop the caller: the remaining checks still run after a failure, and their arguments
  // are evaluated too. Optional values must therefore be tested for presence before they are
  // dereferenced in a call.
  void Check(bool ok, std::string_view path) {
    if (!ok) Bad(path);
  }
  bool Failed() const { return !path_.empty(); }
  base::Error Err() const { return fail("schema", fmt::format("{} is not valid", path_)); }

 private:
  // Empty means that nothing has failed so far.
  std::string path_;
};

// p is the record's path, such as "favorites[3]". If the position key there is the first failure
// in the document, the user reads "favorites[3].positionKey is not valid".
void checkFav(SchemaErr& e, const ExportFav& f, const std::string& p) {
  // Only the prefix is tested here; rule S2 later demands that the rest equals the station ID.
  e.Check(f.ID.starts_with("fav:"), p + ".id");
  e.Check(rules::StationRef(f.StationID), p + ".stationID");
  e.Check(rules::PositionKey(f.PositionKey), p + ".positionKey");
  e.Check(rules::Time(f.CreatedAt), p + ".createdAt");
  e.Check(rules::Time(f.ModifiedAt), p + ".modifiedAt");
  e.Check(rules::Revision(f.Revision), p + ".revision");
  if (f.CustomName) e.Check(rules::FavoriteCustomName(*f.CustomName), p + ".customName");
  const FavoriteSnapshot& s = f.Snapshot;
  e.Check(rules::Name(s.Name), p + ".snapshot.name");
  // Network name and country are plain strings, so an empty one stands for a missing member and is
  // allowed. The station name above has no such exemption.
  if (!s.NetworkName.empty()) e.Check(rules::Name(s.NetworkName), p + ".snapshot.networkName");
  if (!s.Country.empty()) e.Check(rules::Country(s.Country), p + ".snapshot.country");
  // The count and the slugs share one flag and one path. Once the flag is false, the && skips the
  // rule for the remaining genres.
  bool genres = s.Genres.size() <= rules::kMaxGenres;
  for (const std::string& g : s.Genres) genres = genres && rules::GenreSlug(g);
  e.Check(genres, p + ".snapshot.genres");
}

void checkCustom(SchemaErr& e, const ExportCustom& c, const std::string& p) {
  e.Check(contracts::flakeid::Valid("cs", c.ID), p + ".id");
  e.Check(rules::CustomName(c.Name), p + ".name");
  e.Check(rules::StreamURL(c.InputURL), p + ".inputURL");
  if (c.Description) {
    // The limit counts characters and not bytes, so a description in a non-Latin script gets the
    // same length as an English one.
    e.Check(base::utf8::RuneCount(*c.Description) <= rules::kMaxDescription, p + ".description");
  }
  e.Check(rules::Time(c.CreatedAt), p + ".createdAt");
  e.Check(rules::Time(c.ModifiedAt), p + ".modifiedAt");
  e.Check(rules::Revision(c.Revision), p + ".revision");
  if (c.VerifiedAt) e.Check(rules::Time(*c.VerifiedAt), p + ".verifiedAt");
  // The endpoint's fields are checked only when readCustom found the member; a station without one
  // is valid.
  if (c.Endpoint) {
    e.Check(rules::StreamURL(c.Endpoint->URL), p + ".endpoint.url");
    e.Check(rules::CodecHint(c.Endpoint->CodecHint), p + ".endpoint.codecHint");
    e.Check(rules::BitrateHint(c.Endpoint->BitrateHint), p + ".endpoint.bitrateHint");
  }
}

// The four preference fields are optional and tested only when present, so an override that sets
// none of them passes.
void checkOver(SchemaErr& e, const ExportOver& o, const std::string& p) {
  e.Check(o.ID.starts_with("ovr:"), p + ".id");
  e.Check(rules::StationRef(o.StationID), p + ".stationID");
  if (o.CustomName) e.Check(rules::Name(*o.CustomName), p + ".customName");
  if (o.GenreID) e.Check(rules::GenreSlug(*o.GenreID), p + ".genreID");
  // Checks the form of the reference alone. Whether a referenced custom preset is in the document
  // is left to rule S5.
  if (o.EQPresetID) e.Check(rules::PresetRef(*o.EQPresetID), p + ".eqPresetID");
  if (o.QualityPreference) e.Check(rules::Quality(*o.QualityPreference), p + ".qualityPreference");
  e.Check(rules::Time(o.ModifiedAt), p + ".modifiedAt");
  e.Check(rules::Revision(o.Revision), p + ".revision");
}

void checkEQ(SchemaErr& e, const ExportEQ& q, const std::string& p) {
  e.Check(contracts::flakeid::Valid("eq", q.ID), p + ".id");
  e.Check(rules::Name(q.Name), p + ".name");
  e.Check(rules::Gain(q.PreampDB), p + ".preampDB");
  // Exactly eight gains are required, which is the length of the array applyPresets fills. The
  // size and the values are reported under one path.
  bool gains = q.GainsDB.size() == 8;
  for (double g : q.GainsDB) gains = gains && rules::Gain(g);
  e.Check(gains, p + ".gainsDB");
  e.Check(rules::Time(q.CreatedAt), p + ".createdAt");
  e.Check(rules::Time(q.ModifiedAt), p + ".modifiedAt");
  e.Check(rules::Revision(q.Revision), p + ".revision");
}

void checkTrack(SchemaErr& e, const ExportTrack& t, const std::string& p) {
  e.Check(contracts::flakeid::Valid("trk", t.ID), p + ".id");
  size_t title = base::utf8::RuneCount(t.Title);
  // A title needs at least one character, while artist and album below may be empty or missing.
  e.Check(title >= 1 && title <= rules::kMaxTrackText, p + ".title");
  // Artist and album share a limit and the path ending in ".text", so the error doesn't tell which
  // of the two was too long.
  for (const auto* text : {&t.Artist, &t.Album}) {
    if (*text) e.Check(base::utf8::RuneCount(**text) <= rules::kMaxTrackText, p + ".text");
  }
  if (t.StationID) e.Check(rules::StationRef(*t.StationID), p + ".stationID");
  if (t.StationName) e.Check(rules::Name(*t.StationName), p + ".stationName");
  if (t.ObservedAt) e.Check(rules::Time(*t.ObservedAt), p + ".observedAt");
  e.Check(rules::Time(t.AddedAt), p + ".addedAt");
  e.Check(rules::Time(t.ModifiedAt), p + ".modifiedAt");
  e.Check(rules::Revision(t.Revision), p + ".revision");
  // Too many links and a single bad link are reported alike, against the list as a whole.
  bool links = t.StoreLinks.size() <= rules::kMaxLinks;
  for (const StoreLink& l : t.StoreLinks) links = links && rules::StoreLinkOK(l);
  e.Check(links, p + ".storeLinks");
}

// Runs after decodeDoc, so types are settled and only values are judged. Document-wide fields come
// before the records, so a wrong header is reported ahead of a bad record.
base::Result<void> checkFields(const ExportDoc& d) {
  SchemaErr e;
  // Still needed after unsupportedVersion, which stays silent when the format is wrong. A document
  // with a foreign format and an unknown version passes that step and is refused here with "format
  // is not valid".
  e.Check(d.Format == kExportFormat, "format");
  e.Check(d.SchemaVersion == kExportSchemaVersion, "schemaVersion");
  if (d.Settings) {
    e.Check(d.Settings->size() <= rules::kMaxSettings, "settings size");
    for (const auto& [k, v] : *d.Settings) e.Check(rules::Setting(k, v), "settings." + k);
  }
  e.Check(rules::Time(d.ExportedAt), "exportedAt");
  e.Check(d.App.Name == "Sonavel" && rules::AppVersion(d.App.Version), "app");
  e.Check(rules::Platform(d.App.Platform), "app.platform");
  if (d.CatalogRevision) e.Check(rules::CatalogRevision(*d.CatalogRevision), "catalogRevision");
  // One path covers the five size limits. Standing before the loops, it also wins over an error
  // inside an oversized list.
  e.Check(d.Favorites.size() <= rules::kMaxFavorites &&
              d.CustomStations.size() <= rules::kMaxCustomStations &&
              d.Overrides.size() <= rules::kMaxOverrides &&
              d.EQPresets.size() <= rules::kMaxPresets && d.SavedTracks.size() <= rules::kMaxTracks,
          "list size");
  for (size_t i = 0; i < d.Favorites.size(); ++i) {
    checkFav(e, d.Favorites[i], fmt::format("favorites[{}]", i));
  }
  for (size_t i = 0; i < d.CustomStations.size(); ++i) {
    checkCustom(e, d.CustomStations[i], fmt::format("customStations[{}]", i));
  }
  for (size_t i = 0; i < d.Overrides.size(); ++i) {
    checkOver(e, d.Overrides[i], fmt::format("overrides[{}]", i));
  }
  for (size_t i = 0; i < d.EQPresets.size(); ++i) {
    checkEQ(e, d.EQPresets[i], fmt::format("eqPresets[{}]", i));
  }
  for (size_t i = 0; i < d.SavedTracks.size(); ++i) {
    checkTrack(e, d.SavedTracks[i], fmt::format("savedTracks[{}]", i));
  }
  // The result is examined once, after the last record, because SchemaErr remembers the failure
  // across the loops.
  if (e.Failed()) return e.Err();
  return base::Ok();
}

// ---- Cross-record rules ----

std::pair<int64_t, int32_t> instant(std::string_view t) {
  // The pair compares by seconds and then by nanoseconds, so times with different offsets are
  // ordered as instants. 10:00:00+02:00 is 08:00:00Z and comes before 08:30:00Z, though its text
  // sorts after it.
  auto p = base::timeutil::ParseRFC3339Parts(t);
  if (!p) return {0, 0};
  return {p->unixSeconds, p->nanos};
}

// Checks what one record can't show alone and returns at the first broken rule, with the rule's
// number in the failure. It expects checkFields to have passed, so that IDs and times are already
// well formed.
base::Result<void> semanticCheck(const ExportDoc& d) {
  // One set serves the five lists, so an ID must be unique across the document and not merely
  // within its own list.
  std::set<std::string> ids;
  auto unique = [&](const std::string& id) -> base::Result<void> {
    // insert reports false in second when the ID is already in the set, which makes the test and
    // the insertion one step.
    if (!ids.insert(id).second) {
      return fail("semantic", fmt::format("duplicate record ID {}", Q(id)), "S1");
    }
    return base::Ok();
  };
  for (const auto& f : d.Favorites) SONAVEL_RETURN_IF_ERROR(unique(f.ID));
  for (const auto& c : d.CustomStations) SONAVEL_RETURN_IF_ERROR(unique(c.ID));
  for (const auto& o : d.Overrides) SONAVEL_RETURN_IF_ERROR(unique(o.ID));
  for (const auto& p : d.EQPresets) SONAVEL_RETURN_IF_ERROR(unique(p.ID));
  for (const auto& t : d.SavedTracks) SONAVEL_RETURN_IF_ERROR(unique(t.ID));

  for (const auto& f : d.Favorites) {
    // Together with S1 this limits a station to one favorite, and the loop below does the same for
    // overrides. The apply steps rely on it: they classify against the library as it was before
    // the import, so a second favorite for a new station would be taken for another addition.
    if (f.ID != "fav:" + f.StationID) {
      return fail("semantic", fmt::format("favorite {} has stationID {}", Q(f.ID), Q(f.StationID)),
                  "S2");
    }
  }
  for (const auto& o : d.Overrides) {
    // applyOverrides writes 'ovr:' plus the station ID as the row's ID, so this rule makes the
    // document's ID agree with the stored one.
    if (o.ID != "ovr:" + o.StationID) {
      return fail("semantic", fmt::format("override {} has stationID {}", Q(o.ID), Q(o.StationID)),
                  "S2");
    }
  }

  // Two favorites with the same key would have no defined order between them.
  std::set<std::string> keys;
  for (const auto& f : d.Favorites) {
    if (!keys.insert(f.PositionKey).second) {
      return fail("semantic", fmt::format("duplicate positionKey {}", Q(f.PositionKey)), "S3");
    }
  }

  // The set is complete before the first reference is tested, so the order of records in the
  // document doesn't matter.
  std::set<std::string> customs;
  for (const auto& c : d.CustomStations) customs.insert(c.ID);
  for (const auto& f : d.Favorites) {
    // Only references in the form of a custom station ID must be found in the document. The others
    // are let through, since the document has no list to look them up in.
    if (contracts::flakeid::Valid("cs", f.StationID) && !customs.contains(f.StationID)) {
      return fail("semantic",
                  fmt::format("favorite {} references a missing custom station", Q(f.ID)), "S4");
    }
  }
  for (const auto& o : d.Overrides) {
    if (contracts::flakeid::Valid("cs", o.StationID) && !customs.contains(o.StationID)) {
      return fail("semantic",
                  fmt::format("override {} references a missing custom station", Q(o.ID)), "S4");
    }
  }

  std::set<std::string> presets;
  for (const auto& p : d.EQPresets) presets.insert(p.ID);
  for (const auto& o : d.Overrides) {
    // An override without a preset passes, and so does a reference that isn't in the form of a
    // custom preset ID.
    if (o.EQPresetID && contracts::flakeid::Valid("eq", *o.EQPresetID) &&
        !presets.contains(*o.EQPresetID)) {
      return fail(
          "semantic",
          fmt::format("override {} references a missing preset {}", Q(o.ID), Q(*o.EQPresetID)),
          "S5");
    }
  }

  // Shared by the four kinds of record that have a creation time.
  auto order = [](const std::string& id, const std::string& created,
                  const std::string& modified) -> base::Result<void> {
    // Equal times are allowed. Fractions count: created at 10:00:00.5Z and modified at 10:00:00Z
    // compares 0 with 500000000 nanoseconds in the same second, and the record is refused.
    if (instant(modified) < instant(created)) {
      return fail("semantic",
                  fmt::format("record {}: modifiedAt {} is before {}", Q(id), modified, created),
                  "S6");
    }
    return base::Ok();
  };
  for (const auto& f : d.Favorites) SONAVEL_RETURN_IF_ERROR(order(f.ID, f.CreatedAt, f.ModifiedAt));
  for (const auto& c : d.CustomStations) {
    SONAVEL_RETURN_IF_ERROR(order(c.ID, c.CreatedAt, c.ModifiedAt));
  }
  for (const auto& p : d.EQPresets) SONAVEL_RETURN_IF_ERROR(order(p.ID, p.CreatedAt, p.ModifiedAt));
  // Tracks have no creation member, so the time they were added takes its place.
  for (const auto& t : d.SavedTracks) SONAVEL_RETURN_IF_ERROR(order(t.ID, t.AddedAt, t.ModifiedAt));
  return base::Ok();
}

// Step 3: the format and schema version alone, read as a lenient decoder
// would; any trouble here is left for the structure checks to report.
std::optional<int64_t> unsupportedVersion(json::Value root) {
  if (!root.IsObject()) return std::nullopt;
  // Unknown and repeated members are tolerated here, unlike in kDoc, so that a document of another
  // schema version is still recognized as such.
  json::ReadOptions lenient{.unknown = json::Unknown::kIgnore,
                            .match = json::Match::kFold,
                            .repeated = json::Repeated::kLastWins,
                            .nulls = json::Nulls::kAsAbsent};
  json::ObjectReader r(root, lenient);
  std::string format;
  // Optional, so that a missing version isn't mistaken for version 0.
  std::optional<int64_t> version;
  r.Optional("format", format).Optional("schemaVersion", version);
  // A version is returned only when the format matches and the version differs from the supported
  // one. Every other case, the supported version included, gives nullopt and lets ParseImport go
  // on.
  if (!r.Ok() || format != kExportFormat || !version || *version == kExportSchemaVersion) {
    return std::nullopt;
  }
  return version;
}

}  // namespace

// Runs the stages from cheap to specific and stops at the first failure, so a later stage can rely
// on the earlier ones. A plan is returned only when the last stage has passed, and PreviewImport
// and ApplyImport take their document from it.
base::Result<ImportPlan> ParseImport(std::string_view bytes) {
  // Tested before the bytes are parsed, so an oversized file costs no parsing. A file of exactly
  // kMaxImportBytes is accepted.
  if (bytes.size() > kMaxImportBytes) {
    return fail("too-large",
                fmt::format("file has {} bytes, cap {}", bytes.size(), kMaxImportBytes));
  }
  // A gate only: its result is used for the error, and the tree the later stages read comes from
  // the separate Parse below.
  if (auto strict = catalog::jcs::Validate(bytes); !strict) {
    return fail("parse", strict.error().Text());
  }
  auto doc = json::Parse(bytes, {.maxBytes = kMaxImportBytes, .maxValues = size_t{1} << 26});
  if (!doc) return fail("parse", doc.error().Text());
  json::Value root = doc->Root();
  // Must come before checkStructure. A document of another version may lack members this one
  // requires, and the user would then read about a missing member instead of an unsupported
  // version.
  if (auto v = unsupportedVersion(root)) {
    return fail("unsupported-schema",
                fmt::format("schemaVersion {} is not supported; this app reads version {}", *v,
                            kExportSchemaVersion));
  }
  // The four stages build on each other: shape, then types, then single values, then relations
  // between records. semanticCheck, for example, compares times that checkFields has already
  // tested.
  SONAVEL_RETURN_IF_ERROR(checkStructure(root));
  SONAVEL_ASSIGN_OR_RETURN(ExportDoc d, decodeDoc(root));
  SONAVEL_RETURN_IF_ERROR(checkFields(d));
  SONAVEL_RETURN_IF_ERROR(semanticCheck(d));
  ImportPlan plan;
  // The document becomes const and shared at this point, so copies of the plan refer to the same
  // checked records and can't alter them through it.
  plan.doc_ = std::make_shared<const ExportDoc>(std::move(d));
  return plan;
}

// An empty string stands both for a document without a revision and for a plan that holds no
// document.
std::string ImportPlan::CatalogRevision() const {
  return doc_ && doc_->CatalogRevision ? *doc_->CatalogRevision : std::string();
}

// A plan without a document gives an empty one, so a preview of it counts nothing and an apply has
// no records to write. Otherwise the reference belongs to the plan's shared document and is valid
// while some plan still holds it.
const ExportDoc& ImportPlan::Doc() const {
  static const ExportDoc kEmpty;
  return doc_ ? *doc_ : kEmpty;
}

}  // namespace sonavel::library
