/*
 * Turns an HLS playlist into one run of MPEG-TS bytes, pulled by the caller through Read. Open
 * settles on a media playlist; Read then drains the current segment and asks NextSegment for
 * another when none is open, which in turn calls Reload once a live list is used up. Position is
 * held as a sequence number rather than an index, so it survives the list being replaced. A break
 * noted by NextSegment or Seek stays pending until a segment with a valid packet grid delivers its
 * first bytes.
 */
#include "framework/video/hls_feed.h"

#include <algorithm>
#include <cstring>

#include "base/url/url.h"
#include "streamio/media/errors.h"
#include "streamio/ts/id3.h"

namespace sonavel::framework::video {

namespace hls = streamio::hls;

namespace {

constexpr size_t kMaxDocument = 1 << 20;
constexpr int kMaxReloadFailures = 3;
// Enough of a segment's start to see three packets of the grid.
constexpr size_t kGridLook = 3 * 188;
constexpr size_t kChunk = 32 * 1024;

base::Result<std::string> ReadDocument(HlsBody& body) {
  std::string doc;
  char buf[16 * 1024];
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(size_t n, body.read(std::span(buf, sizeof buf)));
    if (n == 0) return doc;
    doc.append(buf, n);
    // Checked after each append, so the text can exceed the limit by at most one 16 KiB buffer
    // before it is refused; exactly 1 MiB passes.
    if (doc.size() > kMaxDocument) return ErrHlsTooLarge;
  }
}

base::Result<hls::Playlist> Parse(std::string_view doc, const std::string& address) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  // An address that does not parse is not an error here: the playlist is then parsed without a
  // base.
  return hls::ParseHLS(doc, u ? &*u : nullptr);
}

// The bytes start a transport stream: two sync bytes one packet apart
// within the first packet's length (the demultiplexer finds its grid from
// there), or a lone short packet.
bool HasGrid(std::string_view b) {
  if (b.size() < 188) return false;
  if (b.size() < 2 * 188) return b[0] == 0x47;
  // The first packet may begin at any offset below 188: sync bytes at 4 and 192 pass, for
  // instance. The second bound keeps the look-ahead inside the buffer.
  for (size_t i = 0; i < 188 && i + 188 < b.size(); ++i) {
    if (b[i] == 0x47 && b[i + 188] == 0x47) return true;
  }
  return false;
}

// Ranks a variant, lower being better: 0 with video, 1 with no codecs declared, 2 without video
// among its codecs, and -1 to exclude it as soon as one codec is unknown.
int Group(const hls::Variant& v) {
  if (v.Codecs.empty()) return 1;
  bool video = false;
  for (const std::string& c : v.Codecs) {
    hls::CodecClass k = hls::ClassOf(c);
    if (k == hls::CodecClass::kUnknown) return -1;
    video = video || k == hls::CodecClass::kVideo;
  }
  return video ? 0 : 2;
}

}  // namespace

std::optional<hls::Variant> ChooseVideoVariant(const std::vector<hls::Variant>& variants) {
  const hls::Variant* best = nullptr;
  // Worse than any real group, so the first usable variant is taken before best is dereferenced.
  // Group outweighs bandwidth: a video variant at 800 kbit/s beats an undeclared one at 5 Mbit/s.
  int bestGroup = 3;
  for (const hls::Variant& v : variants) {
    int g = Group(v);
    if (g < 0) continue;
    if (g < bestGroup || (g == bestGroup && v.Bandwidth > best->Bandwidth)) {
      best = &v;
      bestGroup = g;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

HlsFeed::~HlsFeed() = default;

base::Result<std::unique_ptr<HlsFeed>> HlsFeed::Open(const base::Context& ctx, HlsGet get,
                                                     base::Clock& clock, std::string_view doc,
                                                     const std::string& address) {
  std::unique_ptr<HlsFeed> f(new HlsFeed(std::move(get), clock));
  SONAVEL_ASSIGN_OR_RETURN(hls::Playlist pl, Parse(doc, address));
  f->media_ = address;
  if (pl.Master) {
    std::optional<hls::Variant> v = ChooseVideoVariant(pl.Variants);
    if (!v) return ErrHlsVariant;
    SONAVEL_ASSIGN_OR_RETURN(HlsBody body, f->Get(ctx, v->URL));
    SONAVEL_ASSIGN_OR_RETURN(std::string media, ReadDocument(body));
    SONAVEL_ASSIGN_OR_RETURN(pl, Parse(media, body.address));
    if (pl.Master) {
      return base::Errorf("{}: master playlist inside a master playlist",
                          streamio::media::ErrInvalidPlaylist);
    }
    // The last hop's address, so later reloads go straight to where the list was found.
    f->media_ = body.address;
  }
  f->live_ = !pl.EndList;
  if (pl.EndList) {
    // Replaces the -1 that marks a live list, which would otherwise be part of the sum.
    f->length_ = std::chrono::nanoseconds(0);
    for (const hls::Segment& s : pl.Segments) f->length_ += s.Duration;
  }
  f->pl_ = std::move(pl);
  return f;
}

std::chrono::nanoseconds HlsFeed::Length() const { return length_; }
bool HlsFeed::Live() const { return live_; }

base::Result<HlsBody> HlsFeed::Get(const base::Context& ctx, const std::string& address) {
  ++requests_;
  return get_(ctx, address);
}

// Opens the next segment, waiting for a live list to bring one; leaves no
// segment open at the end of a finished list.
base::Error HlsFeed::NextSegment(const base::Context& ctx) {
  for (;;) {
    const std::vector<hls::Segment>& segs = pl_.Segments;
    if (next_ == -1 && !segs.empty()) {
      // A live list holding sequence numbers 10 to 14 starts at index 2, number 12.
      size_t start = pl_.EndList || segs.size() <= 3 ? 0 : segs.size() - 3;
      next_ = segs[start].Seq;
    }
    // The window has moved on: with 13 due and 16 now first, 13 to 15 are gone, so reading resumes
    // at 16 with a break.
    if (!segs.empty() && next_ < segs.front().Seq) {
      pendingBreak_ = true;
      next_ = segs.front().Seq;
    }
    for (const hls::Segment& s : segs) {
      if (s.Seq < next_) continue;
      if (s.Discontinuity) pendingBreak_ = true;
      base::Result<HlsBody> body = Get(ctx, s.URL);
      if (!body) return body.error();
      // Advanced only once the request has succeeded, and kept outside the list so that a reload
      // finds its place again.
      next_ = s.Seq + 1;
      fetchedThisPass_ = true;
      seg_ = std::move(*body);
      head_.clear();
      headChecked_ = false;
      return base::Error();
    }
    if (pl_.EndList) {
      ended_ = true;
      return base::Error();
    }
    // With a target of 6 s this waits 6 s after a pass that fetched something, otherwise 3 s.
    base::Duration wait = fetchedThisPass_ ? pl_.TargetDuration : pl_.TargetDuration / 2;
    fetchedThisPass_ = false;
    if (base::Result<void> slept = base::Sleep(ctx, clock_, wait); !slept) return slept.error();
    if (base::Error err = Reload(ctx)) return err;
  }
}

base::Error HlsFeed::Reload(const base::Context& ctx) {
  base::Result<hls::Playlist> pl = [&]() -> base::Result<hls::Playlist> {
    SONAVEL_ASSIGN_OR_RETURN(HlsBody body, Get(ctx, media_));
    SONAVEL_ASSIGN_OR_RETURN(std::string doc, ReadDocument(body));
    SONAVEL_ASSIGN_OR_RETURN(hls::Playlist p, Parse(doc, body.address));
    if (p.Master) {
      return base::Errorf("{}: master playlist inside a master playlist",
                          streamio::media::ErrInvalidPlaylist);
    }
    media_ = body.address;
    return p;
  }();
  // Comes before the failure count, so a cancelled context is reported as such and not as a failed
  // reload.
  if (ctx.Done()) return ctx.Err();
  if (pl) {
    pl_ = std::move(*pl);
    failures_ = 0;
    return base::Error();
  }
  // The third failure in a row returns its own error; a success in between resets the count.
  if (++failures_ >= kMaxReloadFailures) return pl.error();
  // Nothing to fetch on the next pass, which then waits half a target.
  hls::Playlist empty;
  empty.TargetDuration = pl_.TargetDuration;
  pl_ = std::move(empty);
  return base::Error();
}

base::Result<size_t> HlsFeed::Read(const base::Context& ctx, std::span<char> out, bool* discont) {
  *discont = false;
  // A zero return for an empty buffer says nothing about the end of the stream.
  if (out.empty()) return size_t(0);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (!seg_) {
      if (ended_) return size_t(0);
      if (base::Error err = NextSegment(ctx)) return err;
      continue;
    }
    if (!headChecked_) {
      // The segment's start: a leading ID3 tag (timed metadata of packed
      // segments) is passed over, then the packet grid is checked.
      auto fill = [&](size_t want) -> base::Result<void> {
        // Reads whole chunks, so head_ may receive more than was wanted; the surplus is handed out
        // later. A segment that ends early just leaves head_ shorter.
        char buf[kChunk];
        while (head_.size() < want) {
          SONAVEL_ASSIGN_OR_RETURN(size_t n, seg_->read(std::span(buf, sizeof buf)));
          if (n == 0) break;
          head_.append(buf, n);
        }
        return base::Ok();
      };
      // Ten bytes are the length of an ID3 header, which holds the tag's size.
      SONAVEL_RETURN_IF_ERROR(fill(10));
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(head_.data()), head_.size());
      if (std::optional<size_t> tag = streamio::ts::Id3Len(bytes)) {
        size_t skip = *tag;
        // A tag can be longer than what is buffered: of 40,000 bytes with 32,768 in head_, the
        // first round drops those and the next reads on for the remaining 7,232.
        while (skip > 0) {
          if (head_.empty()) {
            SONAVEL_RETURN_IF_ERROR(fill(std::min(skip, kChunk)));
            if (head_.empty()) break;
          }
          size_t n = std::min(skip, head_.size());
          head_.erase(0, n);
          skip -= n;
        }
      }
      SONAVEL_RETURN_IF_ERROR(fill(kGridLook));
      if (head_.empty()) {  // an empty segment adds nothing
        // A pending break is left set here, so it passes to the next segment that has data.
        seg_.reset();
        continue;
      }
      if (!HasGrid(head_)) return ErrHlsSegment;
      headChecked_ = true;
      *discont = pendingBreak_;
      pendingBreak_ = false;
    }
    // The checked bytes go out first, over several calls if the caller's buffer is small; only
    // then is the body read directly.
    if (!head_.empty()) {
      size_t n = std::min(out.size(), head_.size());
      std::memcpy(out.data(), head_.data(), n);
      head_.erase(0, n);
      return n;
    }
    SONAVEL_ASSIGN_OR_RETURN(size_t n, seg_->read(out));
    if (n > 0) return n;
    // The end of a segment is not the end of the stream, so the loop moves on instead of returning
    // 0.
    seg_.reset();
  }
}

std::chrono::nanoseconds HlsFeed::Seek(std::chrono::nanoseconds at) {
  if (!pl_.EndList || pl_.Segments.empty()) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds start{0};
  for (size_t i = 0; i < pl_.Segments.size(); ++i) {
    const hls::Segment& s = pl_.Segments[i];
    // With segments of 6, 6 and 4 s, a seek to 7 s picks the second and returns 6 s; a seek to 20
    // s picks the last and returns 12 s.
    if (at < start + s.Duration || i + 1 == pl_.Segments.size()) {
      next_ = s.Seq;
      break;
    }
    start += s.Duration;
  }
  // Drops the half-read segment and its buffered bytes, and clears the end mark so that a feed
  // already read to its end can play again.
  seg_.reset();
  head_.clear();
  headChecked_ = false;
  pendingBreak_ = true;
  ended_ = false;
  return start;
}

}  // namespace sonavel::framework::video
