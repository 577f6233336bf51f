// The client of a LAN music server's /lan/v1 API, over HTTPS (or plain HTTP
// where the user allowed it), through the network gate.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto c, lanclient::Client::New({.Address = "https://music.lan:8443",
//                                                             .TLSFingerprint = pin,
//                                                             .Token = token}));
//   SONAVEL_ASSIGN_OR_RETURN(lanclient::Info info, c->Info(ctx));
//   SONAVEL_ASSIGN_OR_RETURN(auto page, c->Artists(ctx, {.Limit = 200}));
//   SONAVEL_ASSIGN_OR_RETURN(auto audio, c->OpenAudio(ctx, page.items[0].id));   // audio.h
//
// Errors are tested by identity: every answer outside 2xx is an `APIError`
// (base::As<APIError>) that matches ErrBadRequest, ErrHostNotAllowed,
// ErrUnauthorized, ErrNotFound, ErrRateLimited, ErrIndexNotReady or
// ErrRangeNotSatisfiable by its status; every failure below HTTP is a
// `TransportError` that matches ErrUnreachable (and ErrFingerprintMismatch,
// ErrRedirect, base::ErrCanceled or base::ErrDeadlineExceeded by its cause)
// and never shows its cause's text; caps and bad JSON wrap
// ErrInvalidResponse; the client's own argument checks fail before any
// connection with ErrInvalidID or ErrBadRequest.
//
// A Client is immutable after New: any number of threads may call it at
// once. JSON and cover calls are bounded by the client's deadline and the
// caller's context, streams by the caller's context only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "base/url/url.h"
#include "lanclient/token.h"

namespace sonavel::lanclient {

namespace http = base::http;
using std::chrono::nanoseconds;

// ---- Sentinels ----
inline const base::ErrorId ErrBadRequest{"lanclient: bad request"};
inline const base::ErrorId ErrHostNotAllowed{"lanclient: server does not accept this host name"};
inline const base::ErrorId ErrUnauthorized{"lanclient: access token required or wrong"};
inline const base::ErrorId ErrNotFound{"lanclient: not found"};
inline const base::ErrorId ErrRateLimited{"lanclient: rate limited"};
inline const base::ErrorId ErrIndexNotReady{"lanclient: index not ready"};
inline const base::ErrorId ErrRangeNotSatisfiable{"lanclient: range not satisfiable"};
inline const base::ErrorId ErrInvalidResponse{"lanclient: response not valid"};
inline const base::ErrorId ErrInvalidID{"lanclient: ID not valid"};
inline const base::ErrorId ErrInvalidAddress{"lanclient: server address not valid"};
inline const base::ErrorId ErrPlainHTTP{"lanclient: plain HTTP is not allowed"};
inline const base::ErrorId ErrInvalidFingerprint{"lanclient: TLS fingerprint not valid"};
inline const base::ErrorId ErrFingerprintMismatch{
    "lanclient: server certificate does not match the fingerprint"};
inline const base::ErrorId ErrRedirect{"lanclient: server sent a redirect"};
inline const base::ErrorId ErrUnreachable{"lanclient: server not reachable"};
// SRV connections (srv.h).
inline const base::ErrorId ErrPeerNotLocal{"lanclient: peer address is not local"};
inline const base::ErrorId ErrTokenWithheld{
    "lanclient: token not sent to an unpinned public SRV server"};
// The audio reader (audio.h).
inline const base::ErrorId ErrRangeIgnored{"lanclient: server did not honor the byte range"};
inline const base::ErrorId ErrAudioChanged{"lanclient: audio file changed on the server"};
inline const base::ErrorId ErrReaderClosed{"lanclient: audio reader closed"};

// An answer with a status outside 200 to 299. Its text is
// "lanclient: server answered <status> <code>".
struct APIError {
  int Status = 0;
  std::string Code;           // the error body's `code`; empty when unreadable
  std::string Message;        // its `message`, cut to 200 code points
  nanoseconds RetryAfter{0};  // 429 only: 0 to 1 h
  std::string Text() const;
  // The fixed errors its status (and code and message) match.
  base::Error Unwrap() const;
};

// A failure below HTTP. Its text names the kind of failure only.
struct TransportError {
  base::Error Err;
  std::string Text() const;
  // The cause and ErrUnreachable.
  base::Error Unwrap() const;
};

// ---- Records of the API ----
struct ReplayGain {
  double trackGainDb = 0, trackPeak = 0, albumGainDb = 0, albumPeak = 0;
};
struct Info {
  int64_t apiVersion = 0;
  std::string serverId, serverName, serverVersion;
  int64_t indexRevision = 0;
  std::string indexState;
  int64_t trackCount = 0, serverTimeMs = 0;
  bool tls = false;
  std::string auth;
  bool clientLimits = false;
};
struct Track {
  std::string id, title, artist, album, albumArtist, genre, date;
  int64_t trackNumber = 0, discNumber = 0, durationMs = 0;
  std::string codec;
  int64_t sampleRate = 0, channels = 0, bitrateKbps = 0, sizeBytes = 0;
  bool playable = false;
  std::string unsupportedReason;
  bool hasCover = false;
  std::string albumId, artistId, folderId, fileName;
  std::optional<ReplayGain> replayGain;
};
struct Album {
  std::string id, title, artist, artistId;
  int64_t year = 0;
  std::string genre;
  int64_t trackCount = 0, durationMs = 0;
  bool hasCover = false;
};
struct Artist {
  std::string id, name;
  int64_t albumCount = 0, trackCount = 0;
  std::string coverAlbumId;
};
struct Folder {
  std::string id, name, parentId;
  int64_t folderCount = 0, trackCount = 0;
  std::string coverTrackId;
};
struct Browse {
  Folder folder;
  std::vector<Folder> folders;
  std::vector<Track> tracks;
  std::string nextCursor;
};
template <class T>
struct Page {
  std::vector<T> items;
  std::string nextCursor;
};
using TrackPage = Page<Track>;
using AlbumPage = Page<Album>;
using ArtistPage = Page<Artist>;
struct AlbumDetail {
  Album album;
  std::vector<Track> tracks;
};
struct ArtistDetail {
  Artist artist;
  std::vector<Album> albums;
};
struct Channel {
  std::string id, name, description, mode;
  std::optional<Track> now;
};
struct ChannelNow {
  std::string channelId, mode;
  int64_t serverTimeMs = 0;
  Track track;
  int64_t offsetMs = 0;
  std::vector<Track> next;
};
struct SearchResult {
  std::vector<Track> tracks;
  std::vector<Album> albums;
  std::vector<Artist> artists;
  std::vector<Channel> channels;
};

struct PageRequest {
  int Limit = 0;       // 0: the server's default; else 1 to 200
  std::string Cursor;  // empty: the first page
  std::string Prefix;  // artists and albums only; at most 8 code points
};
struct SearchOptions {
  int Limit = 0;  // 0: the server's default; else 1 to 100
  std::vector<std::string> Types;
};
struct Cover {
  std::string bytes;
  std::string contentType;
};
// An open channel stream; the caller reads and closes `Body`.
struct Stream {
  http::Body Body;
  std::string ContentType;
  int64_t MetaInt = 0;
};

class AudioReader;

// How the client's connections are dialled (Go's DialContext): the dial
// hooks of base/http and the name resolution they go with.
struct DialHooks {
  std::shared_ptr<http::Dialer> dialer;  // null: allows everything
  http::ResolveFunc resolve;             // empty: the system resolver
};

using PeerLocalFunc = std::function<bool(const base::netaddr::Addr&)>;
using LookupIPFunc = std::function<base::Result<std::vector<base::netaddr::Addr>>(
    const base::Context&, std::string_view host)>;

struct Config {
  std::string Address;
  bool AllowHTTP = false;
  std::string TLSFingerprint;  // 64 lower-case hex digits; empty: no pin
  std::string RootCAs;         // PEM; empty: the system roots
  lanclient::Token Token;
  bool FromMDNS = false;
  bool Picked = false;
  bool FromSRV = false;
  PeerLocalFunc PeerLocal;  // empty: the network gate's LocalIP
  LookupIPFunc LookupIP;    // empty: the system resolver
  nanoseconds Timeout{0};   // 0 or less: 15 s
  std::string UserAgent;
  DialHooks DialContext;
  // The clock of the call deadlines and the transport's timers; null: the
  // system clock. Must outlive the client.
  base::Clock* Clock = nullptr;
};

// The scheme and host (with its port when given) of a server address, or
// ErrInvalidAddress.
base::Result<std::string> ParseAddress(std::string_view text);
// True for exactly 64 of 0-9, a-f.
bool ValidFingerprint(std::string_view text);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Errors: ErrInvalidAddress, ErrPlainHTTP, ErrInvalidFingerprint.
  static base::Result<std::shared_ptr<Client>> New(Config c);
  ~Client();

  // "https://host:port", never a path.
  const std::string& Address() const { return base_; }
  void CloseIdle() const;
  // Whether the token goes with requests (it is withheld from some
  // discovered servers).
  bool SendsToken() const { return !token_.IsZero(); }

  base::Result<lanclient::Info> Info(const base::Context& ctx) const;
  base::Result<SearchResult> Search(const base::Context& ctx, std::string_view query,
                                    const SearchOptions& o) const;
  base::Result<ArtistPage> Artists(const base::Context& ctx, const PageRequest& p) const;
  base::Result<ArtistDetail> Artist(const base::Context& ctx, std::string_view id) const;
  base::Result<TrackPage> ArtistTracks(const base::Context& ctx, std::string_view id,
                                       const PageRequest& p) const;
  base::Result<AlbumPage> Albums(const base::Context& ctx, const PageRequest& p) const;
  base::Result<AlbumDetail> Album(const base::Context& ctx, std::string_view id) const;
  base::Result<lanclient::Browse> Browse(const base::Context& ctx, std::string_view folder,
                                         const PageRequest& p) const;
  base::Result<lanclient::Track> Track(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<lanclient::Channel>> Channels(const base::Context& ctx) const;
  base::Result<lanclient::ChannelNow> ChannelNow(const base::Context& ctx,
                                                 std::string_view id) const;
  base::Result<Cover> AlbumCover(const base::Context& ctx, std::string_view id) const;
  base::Result<Cover> TrackCover(const base::Context& ctx, std::string_view id) const;
  base::Result<lanclient::Stream> ChannelStream(const base::Context& ctx, std::string_view id,
                                                bool icy) const;
  base::Result<std::unique_ptr<AudioReader>> OpenAudio(const base::Context& ctx,
                                                       std::string_view id) const;

  // ---- for the audio reader and the pagers ----
  // A GET of `path` with the token; `range` adds a Range header.
  base::Result<http::Request> NewRequest(const base::Context& ctx, std::string path,
                                         const base::url::Values& query) const;
  // Sends through the client's round tripper; 2xx answers come back, others
  // as APIError, failures below HTTP as TransportError.
  base::Result<http::Response> Do(const base::Context& ctx, http::Request req) const;
  // The same without judging the status: any answer comes back. A request
  // with the token needs a context from WithWithheldMarker (srv.h).
  base::Result<http::Response> Send(const base::Context& ctx, http::Request req) const;
  // The error of an answer outside 2xx (the body is closed): ErrRedirect
  // inside a TransportError for 3xx, a withheld-token error for a 401 to a
  // request sent again without the token, else the APIError.
  static base::Error StatusError(const base::Context& ctx, http::Response& resp);

 private:
  Client() = default;
  template <class T>
  base::Result<T> getJSON(const base::Context& ctx, std::string path,
                          const base::url::Values& query, size_t byteCap, size_t itemCap,
                          base::Result<T> (*decode)(const std::string&)) const;
  base::Result<Cover> getCover(const base::Context& ctx, std::string path) const;

  std::string base_;
  lanclient::Token token_;
  std::string ua_;
  nanoseconds timeout_{};
  base::Clock* clock_ = nullptr;
  std::shared_ptr<http::RoundTripper> rt_;
  std::vector<std::shared_ptr<http::Transport>> pools_;
};

// ---- Error helpers (also used by the audio reader) ----

// The error of a non-2xx answer; reads at most 4096 bytes of the body.
base::Error apiError(const base::Context& ctx, http::Response& resp);
// Delay of a Retry-After header value at `now`, clamped to 0 .. 1 h.
nanoseconds retryAfter(std::string_view header, std::chrono::system_clock::time_point now);
// An error unchanged when it is or wraps a TransportError or is the
// unexpected end of data; else its cause wrapped in a TransportError.
base::Error transportErr(const base::Error& err);
// Fails with ErrInvalidResponse ("too many items") when an array of the
// document holds more than `cap` elements.
base::Result<void> checkArrayItems(std::string_view doc, size_t cap);
// Checks an identifier of kind "track", "album", "artist", "folder",
// "channel" or "cursor"; ErrInvalidID.
base::Result<void> checkID(std::string_view kind, std::string_view id);

}  // namespace sonavel::lanclient
