/*
 * Lets playback use a LAN music server through one client: it asks what a channel plays now, opens
 * tracks and channel streams, and collects the tracks of an album, artist or folder. Tracks on
 * their way to playback pass through lanTrack, which cleans and converts them, and errors of the
 * client's calls through lanError, which gives them a code and a retry flag. Errors that appear
 * only later, while audio is being read, take the same route, because the readers are handed out
 * wrapped in lanAudio or lanBody. Nothing is remembered between calls, so they may come in any
 * order.
 */
#include "shell/lan/lanlibrary.h"

#include <algorithm>

#include "base/context.h"
#include "base/io/io.h"
#include "lanclient/audio.h"
#include "lanclient/pager.h"
#include "metadata/text/text.h"
#include "netgate/netgate.h"
#include "playback/session.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {
namespace {

constexpr int kPageSize = 200;
// The largest metadata interval accepted from a server, 1024 * 1024.
constexpr int64_t kMaxMetaInt = 1048576;

// The original error stays inside as Err. Status and RetryAfter are filled only when the server
// answered with an APIError; for a network failure they keep their defaults.
base::Error sourceError(std::string code, bool retry, const base::Error& err) {
  playback::SourceError e{.Code = std::move(code), .Retry = retry, .Err = err};
  if (const lanclient::APIError* api = base::As<lanclient::APIError>(err)) {
    e.Status = api->Status;
    e.RetryAfter = std::chrono::duration_cast<base::Duration>(api->RetryAfter);
  }
  return playback::MakeSourceError(std::move(e));
}

// The seekable track reader, with its read errors mapped.
class lanAudio final : public base::io::ReadSeekCloser {
 public:
  explicit lanAudio(std::unique_ptr<lanclient::AudioReader> r) : r_(std::move(r)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    base::io::ReadResult res = r_->Read(buf);
    // The end of the track must pass unmapped: lanError would turn it into a retryable
    // "connectionFailed", and a track that played to its end would look like a broken connection.
    if (res.err && !base::io::IsEOF(res.err)) res.err = lanError(res.err);
    return res;
  }
  base::Result<int64_t> Seek(int64_t offset, base::io::Whence whence) override {
    return r_->Seek(offset, whence);
  }
  base::Error Close() override { return r_->Close(); }

 private:
  std::unique_ptr<lanclient::AudioReader> r_;
};

// A channel stream's body, with its read errors mapped.
class lanBody final : public base::io::ReadCloser {
 public:
  explicit lanBody(base::http::Body b) : b_(std::move(b)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    // Must come before the read: zero bytes mean the end of the body below, so an empty buffer
    // would be reported as the end of the stream.
    if (buf.empty()) return {};
    auto n = b_.Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (!n) return {0, lanError(n.error())};
    // The body signals its end by zero bytes without an error, while callers of this interface
    // wait for EOFError.
    if (*n == 0) return {0, base::io::EOFError()};
    return {*n, {}};
  }
  base::Error Close() override {
    b_.Close();
    return {};
  }

 private:
  base::http::Body b_;
};

class lanLibrary final : public app::LANLibrary {
 public:
  explicit lanLibrary(std::shared_ptr<const lanclient::Client> c) : c_(std::move(c)) {}

  base::Result<playback::ChannelNow> ChannelNow(const base::Context& ctx,
                                                const std::string& channelID) override {
    auto now = c_->ChannelNow(ctx, channelID);
    if (!now) return lanError(now.error());
    playback::ChannelNow out;
    out.ServerTimeMs = now->serverTimeMs;
    out.Track = lanTrack(now->track);
    out.Offset = std::chrono::milliseconds(now->offsetMs);
    out.Next = lanTracks(now->next);
    return out;
  }

  base::Result<playback::TrackInput> OpenTrack(const base::Context& ctx,
                                               const std::string& trackID) override {
    auto r = c_->OpenAudio(ctx, trackID);
    if (!r) return lanError(r.error());
    // Read before the move: the initializers below run in order, so by the time .Size is set, *r
    // has already been emptied by .In.
    int64_t size = (*r)->Size();
    return playback::TrackInput{.In = std::make_shared<lanAudio>(std::move(*r)), .Size = size};
  }

  base::Result<playback::LiveBody> ChannelStream(const base::Context& ctx,
                                                 const std::string& channelID) override {
    auto s = c_->ChannelStream(ctx, channelID, true);
    if (!s) return lanError(s.error());
    int64_t metaInt = s->MetaInt;
    // The interval comes from the server. Values outside 1 to 1048576 become 0: 16000 stays, -1
    // and 1048577 do not.
    if (metaInt < 1 || metaInt > kMaxMetaInt) metaInt = 0;
    return playback::LiveBody{.Body = std::make_unique<lanBody>(std::move(s->Body)),
                              .MetaInt = metaInt};
  }

  base::Result<app::LANContextTracks> ContextTracks(const base::Context& ctx,
                                                    const app::LANContextKind& kind,
                                                    const std::string& id) override {
    if (kind == "album") return album(ctx, id);
    if (kind == "artist") return artist(ctx, id);
    if (kind == "folder") return folder(ctx, id);
    return playback::MakeSourceError({.Code = "invalidInput"});
  }

 private:
  // The tracks arrive in the same answer as the title, so there is no paging and
  // kLANContextMaxTracks plays no part.
  base::Result<app::LANContextTracks> album(const base::Context& ctx, const std::string& id) {
    auto a = c_->Album(ctx, id);
    if (!a) return lanError(a.error());
    return app::LANContextTracks{.Title = metadata::text::Clean(a->album.title),
                                 .Tracks = lanTracks(a->tracks)};
  }

  // The first request supplies the name, the pager then the tracks. An error on any page drops
  // what was collected, so a partial list is never returned as a full one.
  base::Result<app::LANContextTracks> artist(const base::Context& ctx, const std::string& id) {
    auto a = c_->Artist(ctx, id);
    if (!a) return lanError(a.error());
    auto pager = lanclient::NewPager<lanclient::Track>(
        c_, lanclient::ArtistTrackPager(c_, id, {.Limit = kPageSize}));
    std::vector<lanclient::Track> all;
    // The limit is tested before each request and a page is taken whole: with full pages of 200,
    // the loop stops after 100 of them even if the server has more.
    while (!pager.Done() && all.size() < kLANContextMaxTracks) {
      auto page = pager.Next(ctx);
      if (page.err) return lanError(page.err);
      // After a restart the pager begins the list again, and keeping the earlier tracks would list
      // them twice. Clearing has to come before the insert, or this page would be lost too.
      if (page.restarted) all.clear();
      all.insert(all.end(), std::make_move_iterator(page.items.begin()),
                 std::make_move_iterator(page.items.end()));
    }
    return app::LANContextTracks{.Title = metadata::text::Clean(a->artist.name),
                                 .Tracks = lanTracks(all)};
  }

  base::Result<app::LANContextTracks> folder(const base::Context& ctx, const std::string& id) {
    auto pager = lanclient::NewPager<lanclient::Browse>(
        c_, lanclient::BrowsePager(c_, id, {.Limit = kPageSize}));
    std::vector<lanclient::Track> all;
    std::string title;
    while (!pager.Done() && all.size() < kLANContextMaxTracks) {
      auto page = pager.Next(ctx);
      if (page.err) return lanError(page.err);
      if (page.restarted) all.clear();
      for (lanclient::Browse& b : page.items) {
        // Each page repeats the folder, so the title needs no request of its own; the last page
        // read decides it. Only the tracks listed directly are taken, and no subfolder is opened.
        title = b.folder.name;
        all.insert(all.end(), std::make_move_iterator(b.tracks.begin()),
                   std::make_move_iterator(b.tracks.end()));
      }
    }
    return app::LANContextTracks{.Title = metadata::text::Clean(title), .Tracks = lanTracks(all)};
  }

  std::shared_ptr<const lanclient::Client> c_;
};

}  // namespace

std::shared_ptr<app::LANLibrary> NewLANLibrary(std::shared_ptr<const lanclient::Client> c) {
  return std::make_shared<lanLibrary>(std::move(c));
}

playback::TrackInfo lanTrack(const lanclient::Track& raw) {
  lanclient::Track t = cleanLANTrack(raw);
  playback::TrackInfo out;
  out.ID = t.id;
  // Tested after cleaning, so a title that cleaning leaves empty also gives way to the file name.
  out.Title = t.title.empty() ? t.fileName : t.title;
  out.Artist = t.artist;
  out.Album = t.album;
  out.AlbumID = t.albumId;
  out.Codec = t.codec;
  // A negative length from the server becomes 0; 215000 becomes 3 minutes 35 seconds.
  out.Duration = std::chrono::milliseconds(std::max<int64_t>(t.durationMs, 0));
  // An unplayable track without a reason gets "format", because an empty Unsupported is what a
  // playable track has.
  if (!t.playable) out.Unsupported = t.unsupportedReason.empty() ? "format" : t.unsupportedReason;
  if (t.replayGain) {
    out.Gain = dsp::ReplayGain{.TrackGainDB = t.replayGain->trackGainDb,
                               .TrackPeak = t.replayGain->trackPeak,
                               .AlbumGainDB = t.replayGain->albumGainDb,
                               .AlbumPeak = t.replayGain->albumPeak};
  }
  return out;
}

std::vector<playback::TrackInfo> lanTracks(const std::vector<lanclient::Track>& ts) {
  std::vector<playback::TrackInfo> out;
  out.reserve(ts.size());
  for (const lanclient::Track& t : ts) out.push_back(lanTrack(t));
  return out;
}

// The order of the checks matters: cancellation first, then the server's status, then the client's
// own errors, and the general cases last. The first match decides.
base::Error lanError(const base::Error& err) {
  if (!err) return {};
  // Further down this would end as a retryable error, and the player could restart what was just
  // stopped.
  if (base::Is(err, base::ErrCanceled)) return err;
  if (const lanclient::APIError* api = base::As<lanclient::APIError>(err)) {
    int s = api->Status;
    if (s == 401) return sourceError("authenticationRequired", false, err);
    if (s == 403) return sourceError("accessDenied", false, err);
    if (s == 404) return sourceError("stationRemoved", false, err);
    // Only these statuses may pass with time: 429 and 503 are retried, while 400 or 409 would get
    // the same answer again and become "invalidInput".
    if (s == 429 || s >= 500) return sourceError("serverError", true, err);
    return sourceError("invalidInput", false, err);
  }
  if (base::Is(err, netgate::ErrOffline)) return sourceError("offlineMode", false, err);
  if (base::Is(err, lanclient::ErrAudioChanged)) return sourceError("connectionFailed", true, err);
  if (base::Is(err, lanclient::ErrFingerprintMismatch)) {
    return sourceError("accessDenied", false, err);
  }
  if (base::Is(err, lanclient::ErrRangeIgnored) || base::Is(err, lanclient::ErrInvalidResponse)) {
    return sourceError("serverError", true, err);
  }
  // These come from the request or the address itself, so repeating the call unchanged would fail
  // the same way; hence no retry.
  for (const base::ErrorId* id :
       {&lanclient::ErrInvalidID, &lanclient::ErrBadRequest, &lanclient::ErrPlainHTTP,
        &lanclient::ErrInvalidAddress, &lanclient::ErrRedirect}) {
    if (base::Is(err, *id)) return sourceError("invalidInput", false, err);
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) return sourceError("connectionTimeout", true, err);
  // Unknown errors count as retryable. A new client error that is permanent needs its own check
  // above, or the player will be told to try again.
  return sourceError("connectionFailed", true, err);
}

}  // namespace sonavel::shell
