// Lenient reading of the server's records: unknown members ignored, names
// matched without regard to case, null and missing members left at zero.
#include "lanclient/records.h"

#include "base/json/decode.h"
#include "base/json/scan.h"

namespace sonavel::lanclient::records {
namespace {

namespace json = base::json;

// Last-wins has an effect only because Root lets the parser accept duplicate members; a stricter
// parse would fail before these options applied. The root object and each list element are read
// with this same set.
const json::ReadOptions kLenient{.unknown = json::Unknown::kIgnore,
                                 .match = json::Match::kFold,
                                 .repeated = json::Repeated::kLastWins,
                                 .nulls = json::Nulls::kAsAbsent};

// A plain function pointer is enough, since the readers keep no state of their own. They return
// void: a member of the wrong type is remembered by the ObjectReader and comes out at Finish.
template <class T>
using ReadFn = void (*)(json::ObjectReader&, T&);

// A list member read element by element with `read`.
template <class T>
void List(json::ObjectReader& r, std::string_view name, std::vector<T>& out, ReadFn<T> read) {
  // Called for each element in turn. The path is passed on to the element's own reader so that an
  // error can be placed within the list.
  r.OptionalArray(name, [&](json::Value v, const std::string& path) -> base::Result<void> {
    T item;
    // A null element becomes a default item instead of being dropped, so positions and counts
    // hold: [a, null, b] gives three entries, the middle one empty.
    if (v.IsNull()) {
      out.push_back(std::move(item));
      return base::Ok();
    }
    json::ObjectReader er(v, kLenient, path);
    read(er, item);
    // Finish has to run before the push, because read itself reports nothing. A bad element
    // therefore ends the list with an error and is not added.
    SONAVEL_RETURN_IF_ERROR(er.Finish());
    out.push_back(std::move(item));
    return base::Ok();
  });
}

template <class T>
void Object(json::ObjectReader& r, std::string_view name, T& out, ReadFn<T> read) {
  // Fills out in place. When the member is missing or null the callback does not run and out keeps
  // its defaults, so the caller cannot tell that from an empty object.
  r.OptionalObject(name, [&](json::ObjectReader& x) { read(x, out); });
}

void ReadGain(json::ObjectReader& r, ReplayGain& g) {
  r.Optional("trackGainDb", g.trackGainDb)
      .Optional("trackPeak", g.trackPeak)
      .Optional("albumGainDb", g.albumGainDb)
      .Optional("albumPeak", g.albumPeak);
}

// The one mapping for a track wherever it appears: pages, folders, album details, search results
// and channels. A member added here is picked up by all of them.
void ReadTrack(json::ObjectReader& r, Track& t) {
  r.Optional("id", t.id)
      .Optional("title", t.title)
      .Optional("artist", t.artist)
      .Optional("album", t.album)
      .Optional("albumArtist", t.albumArtist)
      .Optional("genre", t.genre)
      .Optional("date", t.date)
      .Optional("trackNumber", t.trackNumber)
      .Optional("discNumber", t.discNumber)
      .Optional("durationMs", t.durationMs)
      .Optional("codec", t.codec)
      .Optional("sampleRate", t.sampleRate)
      .Optional("channels", t.channels)
      .Optional("bitrateKbps", t.bitrateKbps)
      .Optional("sizeBytes", t.sizeBytes)
      .Optional("playable", t.playable)
      .Optional("unsupportedReason", t.unsupportedReason)
      .Optional("hasCover", t.hasCover)
      .Optional("albumId", t.albumId)
      .Optional("artistId", t.artistId)
      .Optional("folderId", t.folderId)
      .Optional("fileName", t.fileName);
  // The emplace sits inside the callback so that replayGain stays empty when the server sends
  // none. An empty object {} does engage it, with default gains, which keeps "no data" apart from
  // "zero gain".
  r.OptionalObject("replayGain",
                   [&](json::ObjectReader& x) { ReadGain(x, t.replayGain.emplace()); });
}

void ReadAlbum(json::ObjectReader& r, Album& a) {
  r.Optional("id", a.id)
      .Optional("title", a.title)
      .Optional("artist", a.artist)
      .Optional("artistId", a.artistId)
      .Optional("year", a.year)
      .Optional("genre", a.genre)
      .Optional("trackCount", a.trackCount)
      .Optional("durationMs", a.durationMs)
      .Optional("hasCover", a.hasCover);
}

void ReadArtist(json::ObjectReader& r, Artist& a) {
  r.Optional("id", a.id)
      .Optional("name", a.name)
      .Optional("albumCount", a.albumCount)
      .Optional("trackCount", a.trackCount)
      .Optional("coverAlbumId", a.coverAlbumId);
}

// Reads both the folder being browsed and its subfolders, so the two carry the same members.
void ReadFolder(json::ObjectReader& r, Folder& f) {
  r.Optional("id", f.id)
      .Optional("name", f.name)
      .Optional("parentId", f.parentId)
      .Optional("folderCount", f.folderCount)
      .Optional("trackCount", f.trackCount)
      .Optional("coverTrackId", f.coverTrackId);
}

void ReadChannel(json::ObjectReader& r, Channel& c) {
  r.Optional("id", c.id)
      .Optional("name", c.name)
      .Optional("description", c.description)
      .Optional("mode", c.mode);
  // As with replayGain, now is engaged only when the member is there; a channel without it keeps
  // an empty now.
  r.OptionalObject("now", [&](json::ObjectReader& x) { ReadTrack(x, c.now.emplace()); });
}

// Parses `doc` and reads its root object with `read`.
template <class T, class Fn>
base::Result<T> Root(const std::string& doc, Fn read) {
  // The byte and value limits are derived from the document so that they cannot be reached: 200
  // bytes give limits of 201, and each value takes at least one byte. Nesting depth is the limit
  // left with effect, so the size of a body is not bounded here. String content that is not valid
  // is replaced instead of failing the whole record.
  json::ParseOptions po{.maxBytes = doc.size() + 1,
                        .maxDepth = 10000,
                        .maxValues = doc.size() + 1,
                        .duplicates = json::Duplicates::kAllow,
                        .strings = json::StringMode::kReplace};
  SONAVEL_ASSIGN_OR_RETURN(json::Document d, json::Parse(doc, po));
  // Value-initialized because absent members leave their targets untouched; without the braces,
  // plain numbers and flags could hold garbage.
  T out{};
  // Tested before the ObjectReader is built, since null is not an object. The document "null" thus
  // succeeds with a default record.
  if (d.Root().IsNull()) return out;  // Go leaves the target as it is for null
  json::ObjectReader r(d.Root(), kLenient);
  read(r, out);
  // Errors gathered while reading surface here; without this call a half-read record would be
  // returned as a success.
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return out;
}

}  // namespace

// No member is required: "{}" decodes successfully with everything at its default, so a caller
// that depends on apiVersion or serverId has to check it.
base::Result<Info> DecodeInfo(const std::string& doc) {
  return Root<Info>(doc, [](json::ObjectReader& r, Info& i) {
    r.Optional("apiVersion", i.apiVersion)
        .Optional("serverId", i.serverId)
        .Optional("serverName", i.serverName)
        .Optional("serverVersion", i.serverVersion)
        .Optional("indexRevision", i.indexRevision)
        .Optional("indexState", i.indexState)
        .Optional("trackCount", i.trackCount)
        .Optional("serverTimeMs", i.serverTimeMs)
        .Optional("tls", i.tls)
        .Optional("auth", i.auth)
        .Optional("clientLimits", i.clientLimits);
  });
}

base::Result<Track> DecodeTrack(const std::string& doc) {
  return Root<Track>(doc, [](json::ObjectReader& r, Track& t) { ReadTrack(r, t); });
}

// A page without "nextCursor" leaves the cursor at its default, and one without "items" gives an
// empty list; neither is an error.
base::Result<TrackPage> DecodeTrackPage(const std::string& doc) {
  return Root<TrackPage>(doc, [](json::ObjectReader& r, TrackPage& p) {
    List<Track>(r, "items", p.items, &ReadTrack);
    r.Optional("nextCursor", p.nextCursor);
  });
}

base::Result<AlbumPage> DecodeAlbumPage(const std::string& doc) {
  return Root<AlbumPage>(doc, [](json::ObjectReader& r, AlbumPage& p) {
    List<Album>(r, "items", p.items, &ReadAlbum);
    r.Optional("nextCursor", p.nextCursor);
  });
}

base::Result<ArtistPage> DecodeArtistPage(const std::string& doc) {
  return Root<ArtistPage>(doc, [](json::ObjectReader& r, ArtistPage& p) {
    List<Artist>(r, "items", p.items, &ReadArtist);
    r.Optional("nextCursor", p.nextCursor);
  });
}

// Folders and tracks share a single cursor, read from the top level of the body.
base::Result<Browse> DecodeBrowse(const std::string& doc) {
  return Root<Browse>(doc, [](json::ObjectReader& r, Browse& b) {
    Object<Folder>(r, "folder", b.folder, &ReadFolder);
    List<Folder>(r, "folders", b.folders, &ReadFolder);
    List<Track>(r, "tracks", b.tracks, &ReadTrack);
    r.Optional("nextCursor", b.nextCursor);
  });
}

// A body lacking "album" still succeeds, with a default album beside whatever tracks were sent.
base::Result<AlbumDetail> DecodeAlbumDetail(const std::string& doc) {
  return Root<AlbumDetail>(doc, [](json::ObjectReader& r, AlbumDetail& d) {
    Object<Album>(r, "album", d.album, &ReadAlbum);
    List<Track>(r, "tracks", d.tracks, &ReadTrack);
  });
}

base::Result<ArtistDetail> DecodeArtistDetail(const std::string& doc) {
  return Root<ArtistDetail>(doc, [](json::ObjectReader& r, ArtistDetail& d) {
    Object<Artist>(r, "artist", d.artist, &ReadArtist);
    List<Album>(r, "albums", d.albums, &ReadAlbum);
  });
}

// The four lists are independent, so one missing kind of result leaves just its own vector empty.
// No cursor is read.
base::Result<SearchResult> DecodeSearchResult(const std::string& doc) {
  return Root<SearchResult>(doc, [](json::ObjectReader& r, SearchResult& s) {
    List<Track>(r, "tracks", s.tracks, &ReadTrack);
    List<Album>(r, "albums", s.albums, &ReadAlbum);
    List<Artist>(r, "artists", s.artists, &ReadArtist);
    List<Channel>(r, "channels", s.channels, &ReadChannel);
  });
}

// The target is the bare vector, but the root is still read as an object: {"channels":[...]} is
// unwrapped here.
base::Result<std::vector<Channel>> DecodeChannelList(const std::string& doc) {
  return Root<std::vector<Channel>>(doc, [](json::ObjectReader& r, std::vector<Channel>& cs) {
    List<Channel>(r, "channels", cs, &ReadChannel);
  });
}

base::Result<ChannelNow> DecodeChannelNow(const std::string& doc) {
  return Root<ChannelNow>(doc, [](json::ObjectReader& r, ChannelNow& n) {
    r.Optional("channelId", n.channelId)
        .Optional("mode", n.mode)
        .Optional("serverTimeMs", n.serverTimeMs);
    // Members are found by name, so the order of these calls need not follow the JSON. Unlike a
    // channel's now, track is a plain value, and a missing one shows as a default Track.
    Object<Track>(r, "track", n.track, &ReadTrack);
    r.Optional("offsetMs", n.offsetMs);
    List<Track>(r, "next", n.next, &ReadTrack);
  });
}

// Flattens {"error":{"code":"x","message":"y"}} into the two strings. A JSON object without
// "error" succeeds with both empty.
base::Result<ErrorBody> DecodeErrorBody(const std::string& doc) {
  return Root<ErrorBody>(doc, [](json::ObjectReader& r, ErrorBody& e) {
    r.OptionalObject("error", [&](json::ObjectReader& x) {
      x.Optional("code", e.code).Optional("message", e.message);
    });
  });
}

}  // namespace sonavel::lanclient::records
