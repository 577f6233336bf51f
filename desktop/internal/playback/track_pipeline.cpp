// LAN tracks and local files: a LAN track's ranged input, its decoder, its
// start position and ReplayGain; a local MP3 file.
#include <algorithm>
#include <cmath>

#include "decode/decoder.h"
#include "playback/pipeline.h"
#include "playback/track_input.h"

namespace sonavel::playback {

// ---- trackInput ----

base::io::ReadResult trackInput::Read(std::span<std::byte> buf) {
  if (closed_.load()) return {0, base::io::ErrClosedPipe};
  base::io::ReadResult r;
  {
    std::scoped_lock lock(mu_);
    r = r_->Read(buf);
  }
  // A read that fails because Close cancelled the context says nothing about the track, so errors
  // seen after closed_ is set are not kept.
  if (r.err && !base::io::IsEOF(r.err) && !closed_.load()) {
    std::scoped_lock lock(errMu_);
    if (!err_) err_ = r.err;
  }
  return r;
}

base::Result<int64_t> trackInput::Seek(int64_t offset, base::io::Whence whence) {
  if (closed_.load()) return base::io::ErrClosedPipe;
  // Shares mu_ with Read and Close, so the input is never moved while it is being read or closed.
  std::scoped_lock lock(mu_);
  return r_->Seek(offset, whence);
}

base::Error trackInput::Close() {
  std::call_once(once_, [&] {
    // The order matters. closed_ goes first so that the read error caused by the cancel is not
    // recorded. The cancel comes before the lock because a waiting Read holds mu_; locking first
    // would wait for the network.
    closed_.store(true);
    cancel_();
    std::scoped_lock lock(mu_);
    base::Ignore(r_->Close());
  });
  return {};
}

base::Error trackInput::err() const {
  std::scoped_lock lock(errMu_);
  return err_;
}

// ---- LAN tracks ----

namespace {

// Reaches `start` by decoding and discarding; the start in output frames.
base::Result<int64_t> SkipStart(decode::PCMDecoder& d, Duration start) {
  const double want = std::chrono::duration<double>(start).count();
  double consumed = 0;
  std::vector<float> scratch;
  while (consumed < want) {
    decode::Format f = d.Format();
    if (f.SampleRate <= 0 || f.Channels <= 0) {
      return base::Errorf("{}: no format to skip by", decode::ErrCorrupt);
    }
    auto left = static_cast<int64_t>((want - consumed) * f.SampleRate);
    // Less than one source frame remains, which no read could deliver; without this exit the loop
    // would ask for zero frames.
    if (left <= 0) break;
    int64_t frames = std::min<int64_t>(left, 4096);
    scratch.resize(std::max(scratch.size(), size_t(4096) * size_t(f.Channels)));
    base::io::ReadResult r =
        d.Read(std::span(scratch).first(static_cast<size_t>(frames * f.Channels)));
    // r.n counts single samples, so dividing by the channels gives frames. They are added before
    // the error is looked at, because a read may deliver data together with one.
    consumed += double(r.n / size_t(f.Channels)) / f.SampleRate;
    if (r.err) {
      // The next round asks for the format again, while the seconds consumed so far stay valid.
      if (base::Is(r.err, decode::ErrFormatChanged)) continue;
      // A start beyond the end is not an error: the position actually reached is returned.
      if (base::io::IsEOF(r.err)) return static_cast<int64_t>(consumed * 48000);
      return r.err;
    }
  }
  return static_cast<int64_t>(std::llround(consumed * 48000));
}

base::Result<int64_t> TrackStart(decode::PCMDecoder& d, Duration start) {
  if (start <= Duration::zero()) return 0;
  // Seeks directly when the decoder can and its frame count is not negative; otherwise the start
  // is reached by decoding up to it.
  auto* fs = dynamic_cast<decode::FrameSeeker*>(&d);
  if (fs && fs->Frames() >= 0) return seekStart(d, start);
  return SkipStart(d, start);
}

}  // namespace

TrackOpenFunc Pipeline::TrackOpener() {
  // The returned function holds a shared pointer, so the pipeline lives as long as its opener
  // does.
  auto self = shared_from_this();
  return [self](const base::Context& ctx, const TrackOpenRequest& req) {
    return asSession(self->OpenTrack(ctx, req));
  };
}

base::Result<std::shared_ptr<EpisodeSession>> Pipeline::OpenTrack(const base::Context& ctx,
                                                                  const TrackOpenRequest& req) {
  if (!req.Track.Open) return UnsupportedEpisodeMedia();
  // The input gets a context of its own, so closing the track can cancel its reads without ending
  // the caller's context.
  auto [ictx, icancel] = base::WithCancel(ctx);
  base::Result<TrackInput> opened = req.Track.Open(ictx);
  if (!opened) {
    icancel();
    return ctx.Done() ? ctx.Err() : opened.error();
  }
  auto in = std::make_shared<trackInput>(opened->In, icancel);
  SONAVEL_ASSIGN_OR_RETURN(decodedFile f,
                           decodeFile(ctx, in, opened->Size, true, TrackStart, req.Start));
  // The gain of this track is set on a clone, so the pipeline's own EQ is not the object being
  // changed.
  std::unique_ptr<dsp::EQ> eq = EQ ? EQ->Clone() : nullptr;
  if (eq) {
    const dsp::ReplayGain* g = req.Track.Info.Gain ? &*req.Track.Info.Gain : nullptr;
    eq->SetReplayGain(g, req.Track.AlbumOrder);
  }
  return fileSession(ctx, req.Gen, std::move(f), in, std::move(eq), std::nullopt, req.OnStall);
}

// ---- local files ----

namespace {

// The file as a byte reader; closed once. It notes when a read met the end
// of the file, which tells a decoder failure on a truncated file from one on
// data that is not MP3.
class localInput : public base::io::ReadCloser {
 public:
  explicit localInput(std::shared_ptr<base::io::ReadCloser> r) : r_(std::move(r)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    base::io::ReadResult r = r_->Read(buf);
    if (base::io::IsEOF(r.err)) ended_.store(true);
    return r;
  }
  bool Ended() const { return ended_.load(); }
  base::Error Close() override {
    base::Error e;
    // Several paths may close the file: the context callback, a failed open and a cancelled open.
    // The first call closes it and gets its error; later calls return none.
    std::call_once(once_, [&] { e = r_->Close(); });
    return e;
  }

 protected:
  std::shared_ptr<base::io::ReadCloser> r_;
  std::once_flag once_;
  std::atomic<bool> ended_{false};
};

// The same file, seekable.
class localSeekInput final : public base::io::ReadSeekCloser {
 public:
  localSeekInput(std::shared_ptr<localInput> in, base::io::Seeker* seeker)
      : in_(std::move(in)), seeker_(seeker) {}
  // Reads and closes go through in_, so the end-of-file note and the single close also hold for
  // the seekable form.
  base::io::ReadResult Read(std::span<std::byte> buf) override { return in_->Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override {
    return seeker_->Seek(off, w);
  }
  base::Error Close() override { return in_->Close(); }

 private:
  std::shared_ptr<localInput> in_;
  base::io::Seeker* seeker_;  // the file's; alive as long as in_
};

}  // namespace

base::Result<std::shared_ptr<LocalSession>> Pipeline::OpenLocal(
    const base::Context& ctx, uint64_t gen, std::shared_ptr<base::io::ReadCloser> file) {
  auto plain = std::make_shared<localInput>(file);
  std::shared_ptr<localSeekInput> seekable;
  if (auto* sk = dynamic_cast<base::io::Seeker*>(file.get())) {
    seekable = std::make_shared<localSeekInput>(plain, sk);
  }
  // Closes the file if the context ends while the decoder is still opening and reading from it.
  base::DoneRegistration guard = ctx.OnDone([plain] { base::Ignore(plain->Close()); });
  decode::DecoderResult dec =
      seekable ? Decoders.OpenSeekable("mp3", seekable) : Decoders.Open("mp3", plain);
  guard.StopAndWait();
  if (!dec) {
    base::Ignore(plain->Close());
    // Checked before the decoder's error, because a file closed by the cancel makes the decoder
    // fail for a reason that is not the real one.
    if (ctx.Done()) return ctx.Err();
    // The MP3 decoder reports a file that ends before its first frame as a
    // missing frame sync "before the end of the stream": that, too, is the
    // end of the input.
    if (base::Is(dec.error(), base::io::ErrEOF) ||
        base::Is(dec.error(), base::io::ErrUnexpectedEOF) ||
        (base::Is(dec.error(), decode::ErrNoSync) && plain->Ended())) {
      return base::Errorf("{}: incomplete MP3", decode::ErrCorrupt);
    }
    return dec.error();
  }
  // The context may also end after a successful open. The file may then be closed already, which
  // the single close in localInput allows for.
  if (ctx.Done()) {
    base::Ignore(plain->Close());
    base::Ignore((*dec)->Close());
    return ctx.Err();
  }
  std::unique_ptr<dsp::EQ> eq = EQ ? EQ->Clone() : nullptr;
  auto [sctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<audioout::Source> src = audioout::NewSource({
      .Gen = gen,
      .Decoder = std::move(*dec),
      .Input = plain,
      .Pos = [] { return uint64_t{1}; },
      .EQ = std::move(eq),
      .Stats = Stats,
  });
  std::shared_ptr<LocalSession> s(new LocalSession());
  s->src_ = src;
  s->live(sctx, cancel, s);
  return s;
}

// An owner may have closed the session before, so Close has to bear a second call.
LocalSession::~LocalSession() { base::Ignore(Close()); }

}  // namespace sonavel::playback
