// The HLS reader: a session task follows the media playlist and fetches its
// segments into a packet queue; the stream's reader takes them out.
#include <condition_variable>

#include "base/io/io.h"
#include "base/task.h"
#include "diag/builders.h"
#include "streamio/hls/hls.h"
#include "streamio/hls/packet_queue.h"
#include "streamio/internal.h"
#include "streamio/ts/demux.h"
#include "streamio/ts/id3.h"

namespace sonavel::streamio::internal {

namespace {

// 32 KiB is also the most a packed-audio packet holds, so 64 of them, 64 * 32 KiB = 2 MiB, meet
// the queue's packet and byte limits together.
constexpr size_t kChunk = 32 << 10;
constexpr size_t kMaxLeadingTag = 1 << 20;
constexpr int kMaxReloadFailures = 3;

using MediaPlaylist = std::pair<hls::Playlist, url::URL>;

// The media playlist at `u` and the address it came from after redirects.
base::Result<MediaPlaylist> FetchMedia(Walker& w, const base::Context& ctx, const url::URL& u) {
  SONAVEL_ASSIGN_OR_RETURN(Hop hop, w.Connect(ctx, u, HopSpec{}));
  Watchdog dog(std::move(hop.body), w.Clock(), w.Opts().StallTimeout, hop.cancel);
  auto doc = w.ReadDoc(dog, hop.cancel);
  dog.Stop();
  if (!doc) return doc.error();
  SONAVEL_ASSIGN_OR_RETURN(hls::Playlist pl, hls::ParseHLS(*doc, &hop.finalURL));
  if (pl.Master) {
    return base::Errorf("{}: master playlist inside a master playlist", media::ErrInvalidPlaylist);
  }
  // Run keeps this address as media_, so the next reload goes to where the redirects led and not
  // through them again.
  return MediaPlaylist{std::move(pl), hop.finalURL};
}

// Set once by the session task when it ends.
class Done {
 public:
  void Set() {
    std::scoped_lock lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// Whether the bytes show the 188-byte grid once MPEG-TS segments have come.
bool HasGrid(std::string_view b) {
  // From 188 to 375 bytes there is room for just one whole packet, so a sync byte at the start is
  // enough. From 376 on the loop wants two sync bytes 188 apart, at whatever offset the grid
  // begins.
  if (b.size() >= 188 && b.size() <= 375 && b[0] == 0x47) return true;
  for (size_t i = 0; i + 188 < b.size(); ++i) {
    if (b[i] == 0x47 && b[i + 188] == 0x47) return true;
  }
  return false;
}

// Reads until `buf` is full, the body ends or an error comes.
io::ReadResult Fill(io::Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    io::ReadResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) return {got, res.err};
  }
  return {got, {}};
}

// Owned by the session task alone, except `format`.
class Session {
 public:
  Session(std::shared_ptr<Walker> w, std::shared_ptr<hls::PacketQueue> q, url::URL media,
          hls::Playlist pl)
      : w_(std::move(w)), q_(std::move(q)), media_(std::move(media)), pl_(std::move(pl)) {}

  void Run(const base::Context& ctx);

  // The stream's format once the demultiplexer has fixed its audio type; 0 until then.
  std::atomic<int32_t> format{0};

 private:
  base::Error Segment(const base::Context& ctx, const hls::Segment& seg);
  base::Error LeadingTag(BufReader& br);
  void NewTitle(std::string title);

  std::shared_ptr<Walker> w_;
  std::shared_ptr<hls::PacketQueue> q_;
  url::URL media_;
  hls::Playlist pl_;
  std::string lastTitle_;
  // Set by Run when segments were missed; Segment turns it into disc_ and clears it.
  bool gap_ = false;
  std::unique_ptr<ts::Demuxer> ts_;
  // Held until a packet is pushed, so a segment that yields none passes the mark on to the next.
  bool disc_ = false;
  std::shared_ptr<const media::Metadata> meta_;  // for the next packet
};

void Session::Run(const base::Context& ctx) {
  int64_t next = -1;
  int failures = 0;
  for (;;) {
    const auto& segs = pl_.Segments;
    if (next == -1 && !segs.empty()) {
      // A live list of six starts at index 3, its last three segments; an ended or short one
      // starts at 0. `next` stays -1 while lists come empty, so the choice waits for the first
      // that has segments.
      size_t start = pl_.EndList || segs.size() <= 3 ? 0 : segs.size() - 3;
      next = segs[start].Seq;
    }
    // With `next` at 3 and a list that now begins at 10, segments 3 to 9 are gone: the jump to 10
    // is recorded for Segment.
    if (!segs.empty() && next < segs.front().Seq) {
      gap_ = true;
      next = segs.front().Seq;
    }
    int fetched = 0;
    for (const hls::Segment& seg : segs) {
      if (seg.Seq < next) continue;
      if (base::Error err = Segment(ctx, seg)) {
        // A cancelled context can make Segment fail with whatever it was doing; the context's own
        // error is recorded instead.
        q_->Finish(ctx.Done() ? ctx.Err() : err);
        return;
      }
      next = seg.Seq + 1;
      ++fetched;
    }
    if (pl_.EndList) {
      q_->Finish(io::ErrEOF);
      return;
    }
    // A list that brought nothing new is asked for again sooner: with a target of 5 s, after 2.5
    // s.
    base::Duration wait = fetched > 0 ? pl_.TargetDuration : pl_.TargetDuration / 2;
    if (!base::Sleep(ctx, w_->PollClock(), wait)) {
      q_->Finish(ctx.Err());
      return;
    }
    auto reloaded = FetchMedia(*w_, ctx, media_);
    // Comes before the result is looked at, so a cancelled fetch is not counted as a failed
    // reload.
    if (ctx.Done()) {
      q_->Finish(ctx.Err());
      return;
    }
    if (reloaded) {
      pl_ = std::move(reloaded->first);
      media_ = std::move(reloaded->second);
      failures = 0;
      continue;
    }
    if (++failures >= kMaxReloadFailures) {
      q_->Finish(reloaded.error());
      return;
    }
    // An empty list that keeps the target duration sends the next round straight to the half wait,
    // with nothing fetched: a target of 4 s retries after 2 s.
    hls::Playlist empty;
    empty.TargetDuration = pl_.TargetDuration;
    pl_ = std::move(empty);
  }
}

void Session::NewTitle(std::string title) {
  // A tag repeated in segment after segment yields metadata once; an empty title leaves the last
  // one standing.
  if (title.empty() || title == lastTitle_) return;
  lastTitle_ = title;
  meta_ = std::make_shared<media::Metadata>(
      media::Metadata{std::move(title), "", "utf-8", media::kConfidenceKnown, q_->Generation()});
}

base::Error Session::LeadingTag(BufReader& br) {
  auto [head, err] = br.Peek(10);
  // Peek has consumed nothing, so a body shorter than the 10-byte ID3 header goes on to Segment as
  // it is.
  if (head.size() < 10) return {};
  auto size = ts::Id3Len({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  if (!size) return {};
  if (*size > kMaxLeadingTag) {
    // Too large to hold: skipped without keeping it.
    std::array<std::byte, 4096> scratch;
    // A tag of 1,048,587 bytes goes in 256 full reads of 4,096 and a last one of 11.
    for (size_t left = *size; left > 0;) {
      size_t n = std::min(left, scratch.size());
      if (base::Error e = ReadFull(br, std::span(scratch).first(n))) return e;
      left -= n;
    }
    return {};
  }
  std::string tag(*size, '\0');
  if (base::Error e = ReadFull(br, std::as_writable_bytes(std::span<char>(tag)))) return e;
  std::string before = lastTitle_;
  NewTitle(ts::Id3Title({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()}));
  if (lastTitle_ != before) {
    w_->Opts().Event(diag::Metadata(q_->Generation(), int64_t(*size), {}, "", "ok"));
  }
  return {};
}

base::Error Session::Segment(const base::Context& ctx, const hls::Segment& seg) {
  auto u = ParseStreamURL(seg.URL);
  if (!u) return u.error();
  auto hop = w_->Connect(ctx, *u, HopSpec{});
  if (!hop) return hop.error();
  base::CancelFunc cancel = hop->cancel;
  auto dog = std::make_unique<Watchdog>(std::move(hop->body), w_->Clock(), w_->Opts().StallTimeout,
                                        cancel);
  // br takes the watchdog over, hence the plain pointer. Cleanup is declared after br and so is
  // destroyed before it, which means Stop runs on each return below while the watchdog still
  // exists.
  Watchdog* watchdog = dog.get();
  BufReader br(std::move(dog), kChunk);
  struct Cleanup {
    Watchdog* w;
    ~Cleanup() { w->Stop(); }
  } cleanup{watchdog};

  if (base::Error e = LeadingTag(br)) return e;
  auto [peek, peekErr] = br.Peek(2048);
  std::span<const uint8_t> pb(reinterpret_cast<const uint8_t*>(peek.data()), peek.size());
  // Sniffing chooses until a demuxer exists; from then on the grid test decides, and a miss is an
  // error.
  bool isTS = ts_ ? HasGrid(peek) : media::SniffAudio(pb) == media::Format::kMPEGTS;
  if (ts_ && !isTS) {
    return base::Errorf("{}: HLS segment without an MPEG-TS packet grid",
                        media::ErrUnsupportedFormat);
  }
  if (isTS) {
    if (!ts_) {
      ts_ = std::make_unique<ts::Demuxer>();
    } else if (seg.Discontinuity || gap_) {
      ts_->Reset();
    }
    ts_->SegmentStart();
  }
  disc_ = disc_ || seg.Discontinuity || gap_;
  gap_ = false;

  std::vector<std::byte> buf(kChunk);
  for (;;) {
    io::ReadResult r = Fill(br, buf);
    std::string data;
    if (isTS && r.n > 0) {
      ts::Fed fed = ts_->Feed({reinterpret_cast<const uint8_t*>(buf.data()), r.n});
      if (fed.err) return fed.err;
      data.assign(reinterpret_cast<const char*>(fed.frames.data()), fed.frames.size());
      // Stored before this chunk's packet is pushed, so OpenHLS, which reads it after taking the
      // first packet with data, sees it.
      if (format.load() == 0) {
        uint8_t t = ts_->Pinned();
        if (t == 3 || t == 4) format = int32_t(media::Format::kMP3);
        if (t == 0x0F) format = int32_t(media::Format::kAAC);
      }
      // Before the push below, so a title travels with the frames of its own chunk.
      NewTitle(std::move(fed.title));
    } else if (!isTS) {
      data.assign(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    // A title goes out even when the chunk gave no audio; a packet with neither is not sent.
    if (!data.empty() || meta_) {
      hls::Packet p{q_->Generation(), std::move(data), disc_, std::exchange(meta_, nullptr)};
      if (auto pushed = q_->Push(ctx, std::move(p)); !pushed) return pushed.error();
      disc_ = false;
    }
    // Checked last, since the final read can bring bytes and the end of the body together.
    if (r.err) return io::IsEOF(r.err) ? base::Error() : r.err;
  }
}

// The stream's reader: packets of the stream's generation, their titles
// handed to the hooks before their bytes.
class HLSReader final : public io::Reader {
 public:
  HLSReader(std::shared_ptr<hls::PacketQueue> q, const Options& o,
            std::shared_ptr<std::atomic<bool>> closed)
      : q_(std::move(q)),
        gen_(o.Generation),
        onMeta_(o.OnMeta),
        onTitle_(o.OnTitle),
        closed_(std::move(closed)) {}

  io::ReadResult Read(std::span<std::byte> buf) override {
    // Ahead of cur_, so bytes already taken from the queue are not handed out after a close.
    if (closed_->load()) return {0, media::ErrClosed};
    if (buf.empty()) return {};
    if (base::Error err = Fill()) return {0, err};
    size_t n = std::min(buf.size(), cur_.size() - at_);
    std::memcpy(buf.data(), cur_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

  // Takes packets until one has data (closing the queue wakes it).
  base::Error Fill() {
    // A packet that carries only a title leaves cur_ empty and the loop goes on, so success means
    // at least one unread byte, and `n` in Read is above 0.
    while (at_ >= cur_.size()) {
      auto p = q_->Pop(base::Context::Background());
      if (!p) return p.error();
      if (p->Gen != gen_) continue;
      if (p->Meta) {
        if (onMeta_) onMeta_(*p->Meta);
        if (onTitle_) onTitle_(p->Meta->Title);
      }
      cur_ = std::move(p->Data);
      at_ = 0;
    }
    return {};
  }

  std::string_view Current() const { return std::string_view(cur_).substr(at_); }

 private:
  std::shared_ptr<hls::PacketQueue> q_;
  uint64_t gen_;
  std::function<void(const media::Metadata&)> onMeta_;
  std::function<void(const std::string&)> onTitle_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::string cur_;
  size_t at_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> OpenHLS(const std::shared_ptr<Walker>& w,
                                              const base::Context& ctx, const url::URL& docURL,
                                              std::string doc, OpenInfo info) {
  const Options& o = w->Opts();
  SONAVEL_ASSIGN_OR_RETURN(hls::Playlist pl, hls::ParseHLS(doc, &docURL));
  url::URL media = docURL;
  if (pl.Master) {
    auto v = hls::SelectVariant(
        pl.Variants, [&](media::Format f) { return o.Accepts(f); }, o.MaxBandwidth);
    if (!v) {
      return base::Errorf("{}: no HLS variant with a supported codec", media::ErrUnsupportedFormat);
    }
    info.bitrate = v->Bandwidth;
    SONAVEL_ASSIGN_OR_RETURN(url::URL vu, ParseStreamURL(v->URL));
    SONAVEL_ASSIGN_OR_RETURN(MediaPlaylist m, FetchMedia(*w, ctx, vu));
    pl = std::move(m.first);
    media = std::move(m.second);
  }
  auto [sctx, cancel] = base::WithCancel(ctx);
  auto q = std::make_shared<hls::PacketQueue>(o.Generation);
  auto session = std::make_shared<Session>(w, q, media, std::move(pl));
  auto done = std::make_shared<Done>();
  base::StartTask("streamio.hls", [session, sctx = sctx, done] {
    session->Run(sctx);
    done->Set();
  });
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto reader = std::make_unique<HLSReader>(q, o, closed);
  HLSReader* rp = reader.get();
  auto stream = StreamBody::Make(
      std::move(reader),
      [closed, cancel = cancel, q] {
        // The flag goes first so that Read refuses at once; cancel ends the session's wait between
        // reloads, and Close frees whichever side is waiting in the queue.
        closed->store(true);
        cancel();
        q->Close();
      },
      [done] { done->Wait(); }, std::move(info));
  stream->HLS = true;
  stream->Generation = o.Generation;
  stream->URL = docURL.String();
  // Waits for the first audio, so a session that fails before it fails the opening; a later
  // failure comes out of Read.
  if (base::Error err = rp->Fill()) {
    stream.reset();
    if (io::IsEOF(err)) return base::Errorf("{}: empty HLS stream", media::ErrUnsupportedFormat);
    return err;
  }
  // Packed audio leaves `format` at 0, and then the first bytes themselves decide.
  auto f = media::Format(session->format.load());
  if (f == media::Format::kUnknown) f = media::Sniff("", rp->Current(), "").format;
  if (!o.Accepts(f)) {
    stream.reset();
    return base::Errorf("{}: HLS segments are {}", media::ErrUnsupportedFormat, f);
  }
  stream->Format = f;
  return stream;
}

}  // namespace sonavel::streamio::internal
