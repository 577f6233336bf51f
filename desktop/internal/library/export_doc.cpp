// Writing the export document: member order, indentation and escaping are
// part of the format.

#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "library/records.h"
#include "library/transfer.h"

namespace sonavel::library {

namespace json = base::json;

namespace {

// Presence alone decides here: an unset optional leaves the member out, while one that holds an
// empty string or a zero is still written. The name must not be written beforehand with Key,
// because nothing would follow it when the value is unset.
template <class T>
void optional(json::Writer& w, std::string_view name, const std::optional<T>& v) {
  if (v) w.Member(name, *v);
}

void writeFav(json::Writer& w, const ExportFav& f) {
  w.BeginObject().Member("id", f.ID).Member("stationID", f.StationID);
  w.Member("positionKey", f.PositionKey).Member("createdAt", f.CreatedAt);
  w.Member("modifiedAt", f.ModifiedAt).Member("revision", f.Revision);
  optional(w, "customName", f.CustomName);
  // The key goes out first and WriteSnapshot then supplies its value, so the two calls must stay
  // together.
  w.Key("snapshot");
  WriteSnapshot(w, f.Snapshot);
  w.EndObject();
}

void writeCustom(json::Writer& w, const ExportCustom& c) {
  w.BeginObject().Member("id", c.ID).Member("name", c.Name).Member("inputURL", c.InputURL);
  optional(w, "description", c.Description);
  w.Member("createdAt", c.CreatedAt).Member("modifiedAt", c.ModifiedAt);
  w.Member("revision", c.Revision);
  optional(w, "verifiedAt", c.VerifiedAt);
  // An endpoint is written only when one is set. Inside it the hints are plain fields, so empty
  // text and 0 count as no hint: a BitrateHint of 0 gives no member, 128 gives "bitrateHint" with
  // 128.
  if (c.Endpoint) {
    w.Key("endpoint").BeginObject().Member("url", c.Endpoint->URL);
    if (!c.Endpoint->CodecHint.empty()) w.Member("codecHint", c.Endpoint->CodecHint);
    if (c.Endpoint->BitrateHint != 0) w.Member("bitrateHint", c.Endpoint->BitrateHint);
    w.EndObject();
  }
  w.EndObject();
}

// An override carries only the choices it holds. With nothing but a genre set, the members are id,
// stationID, genreID, modifiedAt and revision, in that order.
void writeOver(json::Writer& w, const ExportOver& o) {
  w.BeginObject().Member("id", o.ID).Member("stationID", o.StationID);
  optional(w, "customName", o.CustomName);
  optional(w, "genreID", o.GenreID);
  optional(w, "eqPresetID", o.EQPresetID);
  optional(w, "qualityPreference", o.QualityPreference);
  w.Member("modifiedAt", o.ModifiedAt).Member("revision", o.Revision).EndObject();
}

void writeEQ(json::Writer& w, const ExportEQ& p) {
  w.BeginObject().Member("id", p.ID).Member("name", p.Name).Member("preampDB", p.PreampDB);
  w.Key("gainsDB").BeginArray();
  // Array elements have no name, so the gains go through Double instead of Member. They keep their
  // order in GainsDB.
  for (double g : p.GainsDB) w.Double(g);
  w.EndArray();
  w.Member("createdAt", p.CreatedAt).Member("modifiedAt", p.ModifiedAt);
  w.Member("revision", p.Revision).EndObject();
}

void writeTrack(json::Writer& w, const ExportTrack& t) {
  w.BeginObject().Member("id", t.ID);
  optional(w, "artist", t.Artist);
  w.Member("title", t.Title);
  optional(w, "album", t.Album);
  optional(w, "stationID", t.StationID);
  optional(w, "stationName", t.StationName);
  optional(w, "observedAt", t.ObservedAt);
  w.Member("addedAt", t.AddedAt).Member("modifiedAt", t.ModifiedAt);
  w.Member("revision", t.Revision);
  // A track without links has no "storeLinks" member at all, unlike the top-level lists, which
  // appear even when empty.
  if (!t.StoreLinks.empty()) {
    w.Key("storeLinks").BeginArray();
    for (const StoreLink& l : t.StoreLinks) {
      w.BeginObject().Member("provider", l.Provider).Member("url", l.URL).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Writes one named array, calling `each` once per item in vector order. `each` must write exactly
// one complete value. An empty vector still gives the key with an empty array.
template <class T, class F>
void writeList(json::Writer& w, std::string_view name, const std::vector<T>& items, F each) {
  w.Key(name).BeginArray();
  for (const T& item : items) each(w, item);
  w.EndArray();
}

}  // namespace

base::Result<std::string> EncodeExport(const ExportDoc& d) {
  json::Writer w(json::Escaping::kStandard, json::Layout::kIndented);
  w.BeginObject().Member("format", d.Format).Member("schemaVersion", d.SchemaVersion);
  w.Member("exportedAt", d.ExportedAt);
  w.Key("app").BeginObject().Member("name", d.App.Name).Member("version", d.App.Version);
  w.Member("platform", d.App.Platform).EndObject();
  // This key is present in every document: an unset revision is written as null instead of being
  // left out, so it does not go through optional().
  w.Key("catalogRevision");
  if (d.CatalogRevision) {
    w.Value(*d.CatalogRevision);
  } else {
    w.Null();
  }
  writeList(w, "favorites", d.Favorites, writeFav);
  writeList(w, "customStations", d.CustomStations, writeCustom);
  writeList(w, "overrides", d.Overrides, writeOver);
  writeList(w, "eqPresets", d.EQPresets, writeEQ);
  writeList(w, "savedTracks", d.SavedTracks, writeTrack);
  // Unset and empty settings look the same in the output, since both leave the member out.
  // Otherwise the members follow the iteration order of the container.
  if (d.Settings && !d.Settings->empty()) {
    w.Key("settings").BeginObject();
    for (const auto& [k, v] : *d.Settings) w.Member(k, v);
    w.EndObject();
  }
  w.EndObject();
  // An error from Finish is returned to the caller in place of text. The closing newline is added
  // afterwards because it lies outside the JSON value.
  SONAVEL_ASSIGN_OR_RETURN(std::string text, w.Finish());
  text += '\n';
  return text;
}

// The name holds the day and no time of day, so two exports from the same day get the same file
// name.
std::string ExportFileName(Time t) {
  return "Sonavel Settings " + base::timeutil::FormatDay(base::timeutil::DayOf(t)) +
         ".sonavel.json";
}

}  // namespace sonavel::library
