#include "platform/host/host.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "platform/linux/aac_decoder.h"

namespace sonavel::platform::host {

namespace {
constexpr size_t kInput = 4096;
constexpr size_t kOutput = 8192;
constexpr int kMaxIdle = 1000;
// Caller buffers from this size on take the decoder's PCM directly: a frame
// of any channel count fits them.
constexpr size_t kDirect = 256;
}  // namespace

Stream::Stream(probe::Decoder& d, std::shared_ptr<base::io::Reader> src)
    : d_(d), src_(std::move(src)), in_(kInput), buf_(kOutput) {}

base::Result<std::unique_ptr<Stream>> Stream::New(probe::Decoder& d,
                                                  std::shared_ptr<base::io::Reader> src) {
  std::unique_ptr<Stream> s(new Stream(d, std::move(src)));
  if (base::Error e = s->Fill()) {
    if (base::io::IsEOF(e)) return base::Error::New("host: the input ended before the first PCM");
    return e;
  }
  s->cur_ = s->stashFmt_;
  return s;
}

base::Error Stream::Fill() {
  SONAVEL_ASSIGN_OR_RETURN(size_t n, Pump(buf_));
  stashN_ = n;
  pos_ = 0;
  stashFmt_ = d_.Format();
  return {};
}

base::Result<size_t> Stream::Pump(std::span<float> into) {
  for (;;) {
    base::io::ReadResult r = d_.Read(into);
    if (r.n > 0) return r.n;
    if (r.err) return r.err;
    if (srcEOF_) {
      if (++idle_ > kMaxIdle) {
        return base::Error::New("host: the OS decoder gives no PCM and no end of stream");
      }
      continue;
    }
    base::io::ReadResult in = src_->Read(in_);
    if (in.n > 0) {
      base::io::ReadResult w = d_.Write(std::span(in_).first(in.n));
      if (w.err) return w.err;
    }
    if (base::io::IsEOF(in.err)) {
      srcEOF_ = true;
      if (base::Error e = d_.CloseWrite()) return e;
    } else if (in.err) {
      return base::Errorf("host: decoder input: {}", in.err);
    }
  }
}

base::io::ReadResult Stream::Read(std::span<float> out) {
  if (pos_ == stashN_ && out.size() < kDirect) {
    if (base::Error e = Fill()) return {0, e};
  } else if (pos_ == stashN_) {
    // Nothing stashed: the decoder's PCM goes straight to the caller, and is
    // stashed only when it comes in a new format.
    std::span<float> into = out.first(std::min(out.size(), buf_.size()));
    base::Result<size_t> n = Pump(into);
    if (!n) return {0, n.error()};
    if (d_.Format() == cur_) return {*n, {}};
    std::copy_n(into.begin(), *n, buf_.begin());
    stashN_ = *n;
    pos_ = 0;
    stashFmt_ = d_.Format();
  }
  if (stashFmt_ != cur_) {
    cur_ = stashFmt_;
    return {0, ErrFormatChanged};
  }
  size_t ch = static_cast<size_t>(std::max(cur_.Channels, 1));
  size_t n = std::min(stashN_ - pos_, out.size() / ch * ch);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return {n, {}};
}

base::Error Stream::Close() { return owned_ ? owned_->Close() : base::Error(); }

base::Result<std::unique_ptr<Stream>> OpenAAC(std::shared_ptr<base::io::Reader> r) {
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<probe::Decoder> d,
                           linux::NewAACDecoder(Container::kADTS));
  base::Result<std::unique_ptr<Stream>> s = Stream::New(*d, std::move(r));
  if (!s) {
    base::Ignore(d->Close());
    return s.error();
  }
  (*s)->owned_ = std::move(d);
  return s;
}

base::Result<std::unique_ptr<M4ADecoder>> OpenM4A(std::shared_ptr<base::io::ReadSeeker>, int64_t) {
  return base::Errorf("host: M4A episode decoder: {}", ErrUnsupported);
}

base::Result<std::unique_ptr<probe::Decoder>> openAAC() {
  return linux::NewAACDecoder(Container::kADTS);
}

decode::OpenFunc AACOpener() {
  std::function<base::Result<std::unique_ptr<Stream>>(std::shared_ptr<base::io::Reader>)> open =
      OpenAAC;
  std::function<decode::Format(const platform::Format&)> conv = [](const platform::Format& f) {
    return decode::Format{f.SampleRate, f.Channels};
  };
  return decode::AdaptOpen<Stream, platform::Format>(open, conv,
                                                     {&ErrFormatChanged, &ErrCodecMissing});
}

namespace {

// Runs `load` on a task of its own and waits for it or the end of `ctx`.
// False when `ctx` ended first; the load then finishes on its own.
bool waitLoaded(const base::Context& ctx, std::function<void()> load) {
  struct slot {
    std::mutex mu;
    base::CondVar ready;
    bool done = false;  // guarded by mu
  };
  auto s = std::make_shared<slot>();
  base::StartTask("probe.load", [s, load = std::move(load)] {
    load();
    std::scoped_lock lock(s->mu);
    s->done = true;
    s->ready.NotifyAll();
  });
  std::unique_lock lock(s->mu);
  (void)s->ready.Wait(ctx, lock, [&] { return s->done; });
  return s->done;
}

}  // namespace

probe::Result CheckAAC(const base::Context& ctx, base::Clock& clock, std::function<void()> load,
                       probe::Opener open) {
  // The first GStreamer start in a new home scans every plugin to build its
  // registry, which takes longer than the decoder check itself: that time is
  // not the decoder's answer, so the limit starts once GStreamer is up.
  if ((load && !waitLoaded(ctx, std::move(load))) || ctx.Done()) {
    return {.Status = probe::Status::kUnknown, .Err = ctx.Err()};
  }
  probe::Result r;
  // One more try when only the limit ran out (a loaded machine): a check
  // that could not finish says nothing about the decoder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [deadline, cancel] = base::WithTimeout(ctx, clock, kCheckLimit);
    r = probe::AAC(deadline, open);
    cancel();
    if (r.Status != probe::Status::kUnknown || ctx.Done()) break;
  }
  return r;
}

std::vector<Finding> CheckSystem(const base::Context& ctx, base::Clock& clock) {
  probe::Result r = CheckAAC(
      ctx, clock, [] { base::Ignore(linux::ADTSElement()); }, openAAC);
  return {Finding{"AAC decoder", true, std::move(r)}};
}

}  // namespace sonavel::platform::host
