// Open: the walk from a station address to the audio, through redirects,
// playlists and HLS.
#include <algorithm>

#include "base/format.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "streamio/internal.h"
#include "streamio/playlist/playlist.h"

namespace sonavel::streamio {

// ---- Options and Stream ----

bool Options::Accepts(media::Format f) const {
  // An empty list does not mean every format: it stands for MP3 alone.
  if (Formats.empty()) return f == media::Format::kMP3;
  return std::find(Formats.begin(), Formats.end(), f) != Formats.end();
}

void Options::Event(diag::Event e) const {
  // A hook replaces the process-wide emitter; an event goes to one of the two, not both.
  if (OnEvent) {
    OnEvent(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

Stream::Stream(std::unique_ptr<base::io::Reader> reader, std::function<void()> close,
               std::function<void()> wait, OpenInfo info)
    : reader_(std::move(reader)),
      close_(std::move(close)),
      wait_(std::move(wait)),
      info_(std::move(info)) {}

Stream::~Stream() {
  // The order matters. Close wakes a blocked read, the lock then waits until that read has left
  // reader_, and wait_ runs last, when the layers are gone. Taking the lock first could block for
  // as long as the read does.
  base::Ignore(Close());
  {
    std::scoped_lock lock(readMu_);
    reader_.reset();
  }
  if (wait_) wait_();
}

base::io::ReadResult Stream::Read(std::span<std::byte> buf) {
  std::scoped_lock lock(readMu_);
  // A read that starts after the close ends here without touching the layers, which may be gone
  // already.
  if (closed_.load() || !reader_) return {0, media::ErrClosed};
  base::io::ReadResult r = reader_->Read(buf);
  // Whatever the reader returned, data included, is dropped once the stream is closed, so the
  // error caused by the cancel is not reported in place of ErrClosed.
  if (closed_.load()) {
    // Closed while reading: the body goes now, on the task that owns it.
    reader_.reset();
    return {0, media::ErrClosed};
  }
  return r;
}

base::Error Stream::Close() {
  std::call_once(closeOnce_, [this] {
    // Set before close_ runs: close_ makes a blocked read return, and that read must find the flag
    // set to report ErrClosed.
    closed_.store(true);
    if (close_) close_();
    // Release the layers now unless a read is in progress (it will).
    std::unique_lock lock(readMu_, std::try_to_lock);
    if (lock.owns_lock()) reader_.reset();
  });
  return {};
}

int64_t Stream::Bitrate() const {
  // Rounds bits per second to the nearest kbit/s: 127,500 gives 128 and 127,499 gives 127. An
  // unknown rate stays 0.
  if (info_.bitrate <= 0) return 0;
  return (info_.bitrate + 500) / 1000;
}

namespace internal {

std::unique_ptr<Stream> StreamBody::Make(std::unique_ptr<io::Reader> reader,
                                         std::function<void()> close, std::function<void()> wait,
                                         OpenInfo info) {
  return std::unique_ptr<Stream>(
      new Stream(std::move(reader), std::move(close), std::move(wait), std::move(info)));
}

void StreamBody::ChainClose(Stream& s, std::function<void()> after) {
  // The earlier close runs first, so the body is cancelled before what is added here. close_ is
  // replaced without a lock, so this must happen before the stream reaches another task.
  s.close_ = [first = std::move(s.close_), after = std::move(after)] {
    if (first) first();
    after();
  };
}

OpenInfo& StreamBody::Info(Stream& s) { return s.info_; }

namespace {

// Depth 0 is the station address itself. Audio at depth 5 still opens, but a playlist there is
// refused.
constexpr int kMaxDepth = 5;
// Counted over the whole walk, nested playlists included, not for each playlist.
constexpr int kMaxEntries = 100;
constexpr size_t kPeek = 2048;

// The walk of one Open: the walker, and the open context that lives as long
// as the stream.
struct Walk {
  std::shared_ptr<Walker> w;
  base::Context ctx;

  base::Result<std::unique_ptr<Stream>> Hop(std::string_view text, int depth);
  base::Result<std::unique_ptr<Stream>> Entries(const std::vector<playlist::Entry>& entries,
                                                int depth);
};

base::Result<std::unique_ptr<Stream>> Walk::Hop(std::string_view text, int depth) {
  const Options& o = w->Opts();
  SONAVEL_ASSIGN_OR_RETURN(url::URL u, ParseStreamURL(text));
  // Credentials in the options replace those in the address. They are removed before the key is
  // made, so the same address with and without them counts as one visit.
  if (o.Basic) u.user.reset();
  std::string key = u.String();
  // An address is marked before it is tried and stays marked after a failure, so a second entry
  // with the same address is also reported as a loop.
  if (w->visited.contains(key)) return media::Derived(media::errLoop);
  w->visited.insert(key);

  SONAVEL_ASSIGN_OR_RETURN(internal::Hop hop, w->Connect(ctx, u, HopSpec{}));
  SONAVEL_ASSIGN_OR_RETURN(int64_t metaint, ParseMetaint(hop.headers.Get("icy-metaint")));
  // The cancel is taken out of hop and copied to the watchdog and to closeBody, either of which
  // may end the connection.
  base::CancelFunc cancel = std::exchange(hop.cancel, base::CancelFunc());
  auto dog = std::make_unique<Watchdog>(std::move(hop.body), w->Clock(), o.StallTimeout, cancel);
  // The stream's close may run on another task while the reading task
  // destroys the layers: it holds the timer, never the Watchdog.
  base::Timer watchdogTimer = dog->StopHandle();
  ICYReader::Hooks hooks{o.MetadataCharset, o.OnMeta, o.OnTitle,
                         [opts = o](diag::Event e) { opts.Event(std::move(e)); }, o.Generation};
  auto icy = std::make_unique<ICYReader>(std::move(dog), metaint, std::move(hooks));
  // The buffer sits above the ICY reader, so Peek sees audio with the title blocks already taken
  // out, and the peeked bytes still reach the stream's first reads.
  auto buf = std::make_unique<BufReader>(std::move(icy), kPeek);
  auto closeBody = [watchdogTimer, cancel]() mutable {
    watchdogTimer.Stop();
    cancel();
  };

  auto [peek, peekErr] = buf->Peek(kPeek);
  // An error that comes with some bytes is no failure here, as a short playlist may end within the
  // peek. With no bytes, the caller's cancel is reported before the read error it caused.
  if (peek.empty()) {
    closeBody();
    if (io::IsEOF(peekErr)) return base::Errorf("{}: empty body", media::ErrUnsupportedFormat);
    if (ctx.Done()) return ctx.Err();
    return peekErr;
  }
  std::string contentType = hop.headers.Get("Content-Type");
  media::Sniffed s = media::Sniff(contentType, peek, hop.finalURL.path);
  switch (s.kind) {
    case media::ContentKind::kAudio: {
      // Each return from here on that gives up the body calls closeBody first, to stop the timer
      // and cancel the connection.
      if (!o.Accepts(s.format)) {
        closeBody();
        return base::Errorf("{}: {}", media::ErrUnsupportedFormat, s.format);
      }
      media::AudioInfo ai = media::ParseAudioInfo(
          hop.headers.Get("Ice-Audio-Info"), hop.headers.Get("Icy-Br"), hop.headers.Get("Icy-Sr"));
      OpenInfo info{hop.finalURL.String(), hop.status,  hop.redirects, contentType, ai.bitrate,
                    ai.sampleRate,         ai.channels, metaint > 0};
      auto stream = StreamBody::Make(std::move(buf), closeBody, nullptr, std::move(info));
      stream->Name = media::SanitizeTitle(hop.headers.Get("icy-name"));
      stream->Format = s.format;
      stream->Generation = o.Generation;
      stream->URL = key;
      return stream;
    }
    case media::ContentKind::kPLS:
    case media::ContentKind::kM3U:
    case media::ContentKind::kHLS:
    case media::ContentKind::kASX:
    case media::ContentKind::kWebloc:
    case media::ContentKind::kURL:
      break;
    case media::ContentKind::kHTML:
      closeBody();
      return base::Errorf("{}: HTML page", media::ErrUnsupportedFormat);
    default:
      closeBody();
      return media::ErrUnsupportedFormat;
  }
  if (depth >= kMaxDepth) {
    closeBody();
    return media::Derived(media::errTooDeep);
  }
  auto doc = w->ReadDoc(*buf, cancel);
  // The document is in memory now, so the connection is released before any entry opens its own.
  closeBody();
  buf.reset();
  if (!doc) return ctx.Done() ? base::Result<std::unique_ptr<Stream>>(ctx.Err()) : doc.error();
  media::ContentKind kind = s.kind;
  std::vector<playlist::Entry> entries;
  if (kind != media::ContentKind::kHLS) {
    auto parsed = playlist::ParsePlaylist(kind, *doc, &hop.finalURL, ctx);
    // The parser may find that the text is really HLS. That error is a change of course, not a
    // failure, so doc has to be left whole for OpenHLS.
    if (!parsed && base::Is(parsed.error(), media::ErrHLSDocument)) {
      kind = media::ContentKind::kHLS;
    } else if (!parsed) {
      return parsed.error();
    } else {
      entries = *std::move(parsed);
    }
  }
  if (kind == media::ContentKind::kHLS) {
    OpenInfo info{hop.finalURL.String(), hop.status, hop.redirects, contentType, 0, 0, 0, false};
    return OpenHLS(w, ctx, hop.finalURL, *std::move(doc), std::move(info));
  }
  return Entries(entries, depth);
}

base::Result<std::unique_ptr<Stream>> Walk::Entries(const std::vector<playlist::Entry>& entries,
                                                    int depth) {
  base::Error remembered;
  // Entries are tried in order and the first that opens wins. An entry that is itself a playlist
  // goes through Hop again, one level deeper.
  for (const playlist::Entry& e : entries) {
    if (w->count >= kMaxEntries) break;
    ++w->count;
    auto r = Hop(e.URL, depth + 1);
    if (r) return r;
    if (ctx.Done()) return ctx.Err();
    // Keep the latest failure, but never let a loop hide a real one.
    if (!remembered || !base::Is(r.error(), media::errLoop)) remembered = r.error();
  }
  if (remembered) return remembered;
  return base::Errorf("{}: no playable entry", media::ErrInvalidPlaylist);
}

diag::Event OpenEvent(const Options& o, const Stream& s, base::Duration elapsed) {
  const OpenInfo& i = s.Info();
  diag::StreamInfo si;
  si.Url = diag::NewURL(i.finalURL);
  si.HTTPStatus = i.status;
  si.Redirects = i.redirects;
  si.ContentType = i.contentType;
  si.Codec = std::string(media::FormatName(s.Format));
  si.Bitrate = i.bitrate;
  si.SampleRate = i.sampleRate;
  si.Channels = i.channels;
  si.ICY = i.icy;
  si.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return diag::StreamOpen(o.Generation, si);
}

}  // namespace

base::Result<std::unique_ptr<Stream>> OpenTuned(const base::Context& ctx, std::string_view address,
                                                const Options& options, Tuning tuning) {
  // Read before tuning is moved into the walker.
  base::Clock& clock = tuning.clock ? *tuning.clock : base::SystemClock();
  const base::MonoTime start = clock.Monotonic();
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Walker> w,
                           Walker::New(address, options, std::move(tuning)));
  auto [octx, cancelOpen] = base::WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // One budget covers every hop and playlist of the walk. The flag tells its cancel apart from the
  // caller's, since both end octx; it is shared because the callback may run after this function
  // has gone on.
  base::Timer budget = clock.AfterFunc(w->Tune().openBudget, [fired, cancel = cancelOpen] {
    fired->store(true);
    cancel();
  });
  w->DecideOrigin(octx);
  Walk walk{w, octx};
  auto r = walk.Hop(address, 0);
  bool stopped = budget.Stop();
  // If the timer could not be stopped, its callback has cancelled or will cancel the context the
  // stream reads through. Such a stream is given up even though it opened.
  if (r && (!stopped || fired->load())) {
    r->reset();
    r = base::Result<std::unique_ptr<Stream>>(media::ErrConnectTimeout);
  }
  if (!r) {
    cancelOpen();
    w->CloseIdle();
    // The timeout is reported in place of the cancel error it caused, unless the caller has
    // cancelled as well.
    if (fired->load() && !ctx.Done()) return media::ErrConnectTimeout;
    return r.error();
  }
  std::unique_ptr<Stream>& s = *r;
  w->Opts().Event(OpenEvent(w->Opts(), *s, clock.Monotonic() - start));
  // The stream's close also releases the open: its idle connections and context.
  StreamBody::ChainClose(*s, [w, cancelOpen = cancelOpen] {
    w->CloseIdle();
    cancelOpen();
  });
  return r;
}

}  // namespace internal

base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, std::string_view address,
                                           const Options& options) {
  return internal::OpenTuned(ctx, address, options, internal::Tuning{});
}

std::unique_ptr<base::io::Reader> NewICYMetaReader(std::unique_ptr<base::io::Reader> body,
                                                   int64_t metaint,
                                                   std::function<void(const Metadata&)> onMeta) {
  // Only the metadata hook is set; the title and event hooks stay at their defaults.
  return std::make_unique<internal::ICYReader>(
      std::move(body), metaint, internal::ICYReader::Hooks{.onMeta = std::move(onMeta)});
}

}  // namespace sonavel::streamio
