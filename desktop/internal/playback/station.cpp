// Station streams and live bodies: the network bytes go into a time-shift
// ring on a feed task, a live decoder reads them back, the first sound waits
// for the start buffer, and titles are released when their audio is heard.
#include <algorithm>
#include <condition_variable>

#include "audioout/output.h"
#include "decode/decoder.h"
#include "diag/task.h"
#include "playback/pipeline.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultStartBuffer = 1500ms;
constexpr Duration kDefaultDeadline = 900s;
constexpr size_t kFeedBuffer = 16384;

struct CodecRow {
  streamio::Format format;
  const char* codec;
  const char* contentType;
};
constexpr CodecRow kLiveCodecs[] = {
    {streamio::Format::kMP3, "mp3", "audio/mpeg"},
    {streamio::Format::kAAC, "aac", "audio/aac"},
    {streamio::Format::kOgg, "vorbis", "audio/ogg"},
    {streamio::Format::kFLAC, "flac", "audio/flac"},
    {streamio::Format::kOggFLAC, "flac", "audio/ogg"},
    {streamio::Format::kOggOpus, "opus", "audio/ogg"},
};

// The ICY reader reads the body; closing goes to the body itself.
class liveBody final : public base::io::ReadCloser {
 public:
  liveBody(std::unique_ptr<base::io::Reader> reader, std::shared_ptr<base::io::ReadCloser> body)
      : reader_(std::move(reader)), body_(std::move(body)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return reader_->Read(buf); }
  base::Error Close() override { return body_->Close(); }

 private:
  std::unique_ptr<base::io::Reader> reader_;
  std::shared_ptr<base::io::ReadCloser> body_;
};

// Reads a shared body without owning its closing.
class borrowed final : public base::io::Reader {
 public:
  explicit borrowed(std::shared_ptr<base::io::ReadCloser> b) : b_(std::move(b)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return b_->Read(buf); }

 private:
  std::shared_ptr<base::io::ReadCloser> b_;
};

std::shared_ptr<decode::Retention> NewRing(const decode::RetentionConfig& base,
                                           const OpenRequest& req) {
  decode::RetentionConfig rc = base;
  rc.Deadline = req.PauseDeadline == Duration::zero() ? kDefaultDeadline : req.PauseDeadline;
  rc.OnDisconnect = nullptr;
  if (req.OnDisconnect) {
    auto cb = req.OnDisconnect;
    rc.OnDisconnect = [cb](decode::DisconnectReason) { cb(); };
  }
  return std::make_shared<decode::Retention>(std::move(rc));
}

void Feed(std::shared_ptr<base::io::ReadCloser> body, std::shared_ptr<decode::Retention> ring,
          uint64_t gen, std::function<void(uint64_t, size_t)> onReadBytes) {
  std::vector<std::byte> buf(kFeedBuffer);
  for (;;) {
    base::io::ReadResult r = body->Read(buf);
    if (r.n > 0) {
      if (onReadBytes) onReadBytes(gen, r.n);
      base::io::ReadResult w = ring->Write(std::span(buf).first(r.n));
      if (w.err) {
        base::Ignore(body->Close());
        return;
      }
    }
    if (r.err) {
      ring->CloseWrite(r.err);
      base::Ignore(body->Close());
      return;
    }
  }
}

void Titles(base::Context ctx, std::shared_ptr<audioout::Source> src,
            std::shared_ptr<decode::Retention> ring,
            std::function<void(const std::string&)> onTitle) {
  while (base::Sleep(ctx, base::SystemClock(), 100ms)) {
    uint64_t heard = src->PlayedPos();
    if (heard == 0) continue;
    ring->MarkersUpTo(heard, [&](uint64_t, const std::string& title, base::WallTime) {
      if (onTitle && !ctx.Done()) onTitle(title);
    });
  }
}

}  // namespace

// ---- openers ----

OpenFunc Pipeline::Opener() {
  auto self = shared_from_this();
  return [self](const base::Context& ctx, const OpenRequest& req) {
    return asSession(self->Open(ctx, req));
  };
}

LiveOpenFunc Pipeline::LiveDecoder() {
  auto self = shared_from_this();
  return [self](const base::Context& ctx, const OpenRequest& req,
                std::unique_ptr<base::io::ReadCloser> body, int64_t metaInt) {
    return asSession(self->OpenLive(ctx, req, std::move(body), metaInt));
  };
}

namespace {

// The titles a stream opened ahead reads before its ring exists go to the
// ring once it does.
class titleSlot {
 public:
  void Mark(const std::string& title) {
    std::scoped_lock lock(mu_);
    if (ring_) {
      ring_->Mark(title);
    } else {
      early_.push_back(title);
    }
  }
  void Bind(std::shared_ptr<decode::Retention> ring) {
    std::scoped_lock lock(mu_);
    ring_ = std::move(ring);
    for (const std::string& t : early_) ring_->Mark(t);
    early_.clear();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<decode::Retention> ring_;  // guarded by mu_
  std::vector<std::string> early_;           // guarded by mu_
};

streamio::Options StreamOptions(const std::vector<streamio::Format>& formats,
                                const OpenRequest& req,
                                std::function<void(const streamio::Metadata&)> onMeta) {
  streamio::Options o;
  o.Generation = req.Gen;
  o.Basic = req.Basic;
  o.Formats = formats;
  o.UntrustedOrigin = !req.TrustOrigin;
  o.OnMeta = std::move(onMeta);
  return o;
}

}  // namespace

struct Pipeline::prefetched {
  std::string url;
  bool trust = false;
  uint64_t gen = 0;
  std::shared_ptr<titleSlot> titles = std::make_shared<titleSlot>();
  base::Context ctx;
  base::CancelFunc cancel;
  base::Timer keep;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                         // guarded by mu
  bool abandoned = false;                    // guarded by mu
  std::unique_ptr<streamio::Stream> stream;  // guarded by mu
  base::Error err;                           // guarded by mu

  void finish(base::Result<std::unique_ptr<streamio::Stream>> r) {
    std::unique_ptr<streamio::Stream> dropped;
    {
      std::scoped_lock lock(mu);
      done = true;
      if (!r) {
        err = r.error();
      } else if (abandoned) {
        dropped = std::move(*r);
      } else {
        stream = std::move(*r);
      }
      cv.notify_all();
    }
    if (dropped) base::Ignore(dropped->Close());
  }

  // Nobody will take it: the open ends and what it opened is closed.
  void abandon() {
    std::unique_ptr<streamio::Stream> dropped;
    {
      std::scoped_lock lock(mu);
      abandoned = true;
      dropped = std::move(stream);
    }
    keep.Stop();
    cancel();
    if (dropped) base::Ignore(dropped->Close());
  }

  // The opened stream or the open's error, once the open is over; the
  // error of `c` when it ends first (and the open is abandoned).
  base::Result<std::unique_ptr<streamio::Stream>> wait(const base::Context& c) {
    base::DoneRegistration reg = c.OnDone([this] {
      std::scoped_lock lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || c.Done(); });
    if (!done) {
      lock.unlock();
      reg.StopAndWait();
      abandon();
      return c.Err();
    }
    std::unique_ptr<streamio::Stream> s = std::move(stream);
    base::Error e = err;
    lock.unlock();
    reg.StopAndWait();
    keep.Stop();
    if (s) return s;
    return e;
  }
};

namespace {

// An open ahead of the address, trust and generation of `req`, not yet
// started.
std::shared_ptr<Pipeline::prefetched> newAhead(const OpenRequest& req) {
  auto pf = std::make_shared<Pipeline::prefetched>();
  pf->url = req.URL;
  pf->trust = req.TrustOrigin;
  pf->gen = req.Gen;
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  pf->ctx = c;
  pf->cancel = cancel;
  return pf;
}

// Starts the open of `pf` on a task of its own; its titles go to its slot.
void startAhead(const std::shared_ptr<Pipeline::prefetched>& pf,
                const std::vector<streamio::Format>& formats) {
  // No login: one goes only with the coordinator's own open.
  OpenRequest ahead{.URL = pf->url, .Gen = pf->gen, .TrustOrigin = pf->trust};
  streamio::Options o = StreamOptions(
      formats, ahead, [t = pf->titles](const streamio::Metadata& m) { t->Mark(m.Title); });
  diag::StartTask("playback.prefetch",
                  [pf, o = std::move(o)] { pf->finish(streamio::Open(pf->ctx, pf->url, o)); });
}

}  // namespace

class EarlyStream {
 public:
  EarlyStream(std::shared_ptr<Pipeline::prefetched> pf, std::vector<streamio::Format> formats)
      : pf_(std::move(pf)), formats_(std::move(formats)) {}
  ~EarlyStream() {
    if (pf_) pf_->abandon();
  }
  EarlyStream(const EarlyStream&) = delete;
  EarlyStream& operator=(const EarlyStream&) = delete;

  // Its open, when it opens the address of `req` with its trust and
  // generation, for `formats`; it is then no longer this one's to give up.
  std::shared_ptr<Pipeline::prefetched> take(const OpenRequest& req,
                                             const std::vector<streamio::Format>& formats) {
    if (!pf_ || pf_->url != req.URL || pf_->trust != req.TrustOrigin || pf_->gen != req.Gen ||
        formats_ != formats) {
      return nullptr;
    }
    return std::exchange(pf_, nullptr);
  }

 private:
  std::shared_ptr<Pipeline::prefetched> pf_;
  std::vector<streamio::Format> formats_;
};

std::shared_ptr<EarlyStream> OpenEarly(const OpenRequest& req) {
  std::vector<streamio::Format> formats = DefaultStationFormats();
  auto pf = newAhead(req);
  startAhead(pf, formats);
  return std::make_shared<EarlyStream>(std::move(pf), std::move(formats));
}

void Pipeline::Prefetch(const OpenRequest& req, std::shared_ptr<EarlyStream> early) {
  if (!early) {
    // The same open asked for again (a link's, then the coordinator's own
    // as it connects) goes on: the station is not asked twice.
    std::scoped_lock lock(prefetchMu_);
    if (prefetch_ && prefetch_->url == req.URL && prefetch_->trust == req.TrustOrigin &&
        prefetch_->gen == req.Gen) {
      return;
    }
  }
  std::shared_ptr<prefetched> pf;
  if (early) pf = early->take(req, Formats);
  // One that was not taken gives its open up (when nobody else holds it).
  early.reset();
  const bool taken = pf != nullptr;
  if (!pf) pf = newAhead(req);
  std::weak_ptr<Pipeline> wp = weak_from_this();
  std::weak_ptr<prefetched> wpf = pf;
  pf->keep = base::SystemClock().AfterFunc(kPrefetchKeep, [wp, wpf] {
    std::shared_ptr<prefetched> f = wpf.lock();
    if (!f) return;
    // An Open that took it meanwhile waits for it: only one still in the
    // slot (or left by a pipeline that is gone) is given up.
    if (std::shared_ptr<Pipeline> p = wp.lock()) {
      std::scoped_lock lock(p->prefetchMu_);
      if (p->prefetch_ != f) return;
      p->prefetch_.reset();
    }
    f->abandon();
  });
  std::shared_ptr<prefetched> old;
  {
    std::scoped_lock lock(prefetchMu_);
    old = std::exchange(prefetch_, pf);
  }
  if (old) old->abandon();
  if (!taken) startAhead(pf, Formats);
}

std::shared_ptr<Pipeline::prefetched> Pipeline::takePrefetched(const OpenRequest& req) {
  std::shared_ptr<prefetched> pf;
  {
    std::scoped_lock lock(prefetchMu_);
    pf = std::exchange(prefetch_, nullptr);
  }
  if (!pf) return nullptr;
  if (pf->url == req.URL && pf->trust == req.TrustOrigin && pf->gen == req.Gen && !req.Basic) {
    // Taken: the Open waits for it as long as its own context lets it.
    pf->keep.Stop();
    return pf;
  }
  pf->abandon();
  return nullptr;
}

base::Result<std::shared_ptr<Stream>> Pipeline::Open(const base::Context& ctx,
                                                     const OpenRequest& req) {
  std::shared_ptr<decode::Retention> ring = NewRing(Retention, req);
  base::Result<std::unique_ptr<streamio::Stream>> st = [&] {
    if (std::shared_ptr<prefetched> pf = takePrefetched(req)) {
      pf->titles->Bind(ring);
      return pf->wait(ctx);
    }
    return streamio::Open(
        ctx, req.URL,
        StreamOptions(Formats, req, [ring](const streamio::Metadata& m) { ring->Mark(m.Title); }));
  }();
  if (!st) {
    base::Ignore(ring->Close());
    return st.error();
  }
  streamio::Format f = (*st)->Format;
  int64_t announced = (*st)->Bitrate();
  std::shared_ptr<base::io::ReadCloser> body(std::move(*st));
  return openRetained(ctx, req, std::move(body), f, std::move(ring), announced);
}

base::Result<std::shared_ptr<Stream>> Pipeline::OpenLive(const base::Context& ctx,
                                                         const OpenRequest& req,
                                                         std::unique_ptr<base::io::ReadCloser> body,
                                                         int64_t metaInt) {
  std::shared_ptr<decode::Retention> ring = NewRing(Retention, req);
  std::shared_ptr<base::io::ReadCloser> shared(std::move(body));
  std::unique_ptr<base::io::Reader> reader = std::make_unique<borrowed>(shared);
  if (metaInt > 0) {
    reader = streamio::NewICYMetaReader(
        std::move(reader), metaInt, [ring](const streamio::Metadata& m) { ring->Mark(m.Title); });
  }
  auto live = std::make_shared<liveBody>(std::move(reader), shared);
  return openRetained(ctx, req, std::move(live), streamio::Format::kMP3, std::move(ring), 0);
}

base::Result<std::shared_ptr<Stream>> Pipeline::openRetained(
    const base::Context& ctx, const OpenRequest& req, std::shared_ptr<base::io::ReadCloser> body,
    streamio::Format format, std::shared_ptr<decode::Retention> ring, int64_t announced) {
  Pipeline& p = *this;
  const CodecRow* row = nullptr;
  for (const CodecRow& r : kLiveCodecs) {
    if (r.format == format) row = &r;
  }
  auto fail = [&](base::Error e) -> base::Error {
    base::Ignore(body->Close());
    base::Ignore(ring->Close());
    return e;
  };
  if (!row) {
    return fail(
        base::Errorf("{}: {}", streamio::ErrUnsupportedFormat, streamio::FormatName(format)));
  }
  diag::StartTask("playback.feed",
                  [body, ring, gen = req.Gen, cb = p.OnReadBytes] { Feed(body, ring, gen, cb); });
  base::DoneRegistration watchdog = ctx.OnDone([ring] { base::Ignore(ring->Close()); });
  decode::DecoderResult dec = p.Decoders.Open(row->codec, ring);
  watchdog.StopAndWait();
  if (!dec) {
    base::Ignore(fail({}));
    if (ctx.Done()) return ctx.Err();
    if (base::Is(dec.error(), decode::ErrCodecMissing)) return dec.error();
    return base::Errorf("{}: {}", streamio::ErrUnsupportedFormat, dec.error());
  }
  if (auto* ts = dynamic_cast<decode::TitleSource*>(dec->get())) {
    ts->SetTitleSink([ring](const std::string& t) { ring->MarkAt(ring->ReadOffset(), t); });
  }
  // Many sources (ffmpeg's among them) announce no bit rate; the frames
  // the decoder joined on carry one.
  int64_t bitrate = announced;
  if (auto* bs = dynamic_cast<decode::BitrateSource*>(dec->get()); bs && bitrate <= 0) {
    bitrate = bs->Bitrate();
  }
  std::unique_ptr<dsp::EQ> eq = p.EQ ? p.EQ->Clone() : nullptr;
  std::shared_ptr<audioout::Source> src = audioout::NewSource({
      .Gen = req.Gen,
      .Decoder = std::move(*dec),
      .Input = ring,
      .Pos = [ring] { return ring->ReadOffset(); },
      .EQ = std::move(eq),
      .Stats = p.Stats,
  });
  auto [sctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<Stream> s(new Stream());
  s->src_ = src;
  s->ret_ = ring;
  s->st_ = body;
  s->gen_ = req.Gen;
  s->facts_ = {.Codec = row->codec, .ContentType = row->contentType, .Bitrate = bitrate};
  Duration want = p.StartBuffer > Duration::zero() ? p.StartBuffer : kDefaultStartBuffer;
  // Never more than the queue holds: a larger start buffer could never fill.
  int64_t queueFrames = int64_t(94) * 1024;
  s->watermark_ = std::min<int64_t>(
      static_cast<int64_t>(std::chrono::duration<double>(want).count() * 48000), queueFrames);
  s->live(sctx, cancel, s);
  diag::StartTask("playback.titles",
                  [sctx = sctx, src, ring, cb = req.OnTitle] { Titles(sctx, src, ring, cb); });
  return s;
}

// ---- the session ----

Stream::~Stream() { base::Ignore(Close()); }

base::io::ReadResult Stream::Read(std::span<float> buf) {
  if (!warm_.load(std::memory_order_relaxed)) {
    if (src_->Buffered() < watermark_ && !src_->Done().Done()) {
      size_t n = buf.size() / 2 * 2;
      std::fill_n(buf.begin(), n, 0.0f);
      return {n, {}};
    }
    warm_.store(true, std::memory_order_relaxed);
  }
  base::io::ReadResult r = readHeard(*src_, buf);
  if (base::io::IsEOF(r.err)) {
    if (base::Error e = src_->Err()) r.err = e;
  }
  return r;
}

bool Stream::AudioReady() noexcept {
  if (!warm_.load(std::memory_order_relaxed) && src_->Buffered() < watermark_ &&
      !src_->Done().Done()) {
    return false;
  }
  return src_->AudioReady();
}

void Stream::Pause() { ret_->Pause(); }

std::pair<bool, Duration> Stream::Resume() {
  decode::ResumeResult r = ret_->Resume();
  return {r.Retained, r.Delay};
}

std::shared_ptr<audioanalysis::Tap> Stream::AnalysisTap() {
  return src_ ? src_->AnalysisTap() : nullptr;
}

base::Error Stream::Close() {
  if (!closing()) return {};
  if (st_) base::Ignore(st_->Close());
  if (src_) base::Ignore(src_->Close());
  return {};
}

// ---- the device output ----

namespace {
class deviceVoice final : public Voice, public seekVoice {
 public:
  explicit deviceVoice(std::shared_ptr<audioout::Voice> v) : v_(std::move(v)) {}
  void Close() override { v_->Close(); }
  void Pause() override { v_->Pause(); }
  void Play() override { v_->Play(); }
  void SetVolume(double v) override { v_->SetVolume(v); }
  Duration Position() override { return v_->Position(); }
  void Seek(Duration d) override { v_->Seek(d); }

 private:
  std::shared_ptr<audioout::Voice> v_;
};
}  // namespace

std::shared_ptr<Voice> DeviceOutput::StartWithEnd(std::shared_ptr<Source> src, double volume,
                                                  std::function<void()> end) {
  return std::make_shared<deviceVoice>(out_.StartWithEnd(std::move(src), std::move(end), volume));
}

}  // namespace sonavel::playback
