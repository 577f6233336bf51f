// Episodes: the downloaded file or a resumable download of the enclosure,
// the container recognised from its first bytes, the decoder chosen for it,
// the start position, and an audio source in episode mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

#include "base/files/files.h"
#include "diag/task.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "playback/pipeline.h"
#include "playback/track_input.h"
#include "streamio/episode.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

namespace {

// Turns an episode request into a playing session. OpenEpisodeInput supplies a seekable input,
// sniffEpisode recognises its container from the leading bytes, fileDecoder picks a decoder for
// it, seekStart moves that decoder, and fileSession wraps the result in an audio source. The input
// is held by shared pointer because both the decoder and the source receive it, and decodeFile
// closes it when opening fails. Sniffing moves the read position, so the input is rewound before a
// decoder is built. Start positions are passed on in frames at 48000 per second, whatever rate the
// file has.
const base::Error& NoAudioContainer() {
  static const base::Error* const e =
      new base::Error(base::Errorf("{}: no audio container", streamio::ErrUnsupportedFormat));
  return *e;
}
// Built on first use and left allocated, so the reference stays valid even while static objects
// are being destroyed. It stands for ENOENT alone; other open failures keep their errno.
const base::Error& EpisodeFileMissing() {
  static const base::Error* const e =
      new base::Error(base::Errorf("{}: episode file missing", streamio::ErrInvalidURL));
  return *e;
}

// The names are the labels fileDecoder puts on its decoders. A new label there needs a line here,
// or the session's facts carry an empty content type.
std::string ContentType(std::string_view codec) {
  if (codec == "mp3") return "audio/mpeg";
  if (codec == "aac") return "audio/aac";
  if (codec == "m4a") return "audio/mp4";
  if (codec == "vorbis") return "audio/ogg";
  if (codec == "flac") return "audio/flac";
  return {};
}

// A downloaded episode file.
class fileInput final : public base::io::ReadSeekCloser {
 public:
  explicit fileInput(base::files::Fd fd) : fd_(std::move(fd)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    if (closed_.load()) return {0, base::io::ErrClosedPipe};
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      // A signal that interrupts the call before any data arrives is no failure, so the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::files::SysError("read", "episode", errno)};
      // read() also returns 0 for an empty buffer, which says nothing about the end of the file,
      // so only a request for at least one byte can report EOF.
      if (n == 0 && !buf.empty()) return {0, base::io::EOFError()};
      return {static_cast<size_t>(n), {}};
    }
  }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override {
    if (closed_.load()) return base::io::ErrClosedPipe;
    int how = w == base::io::Whence::kStart     ? SEEK_SET
              : w == base::io::Whence::kCurrent ? SEEK_CUR
                                                : SEEK_END;
    off_t r = ::lseek(fd_.Get(), off, how);
    if (r < 0) return base::files::SysError("seek", "episode", errno);
    return static_cast<int64_t>(r);
  }
  base::Error Close() override {
    // The exchange lets one caller through, so the descriptor is closed once and later calls
    // return no error. decodeFile needs this: a cancel closes the input from its callback, and the
    // failure path closes it again.
    if (closed_.exchange(true)) return {};
    base::Result<void> r = fd_.Close();
    return r ? base::Error() : r.error();
  }

 private:
  base::files::Fd fd_;
  std::atomic<bool> closed_{false};
};

// A stream-layer download as the input.
class downloadInput final : public base::io::ReadSeekCloser {
 public:
  explicit downloadInput(std::unique_ptr<streamio::Episode> e) : e_(std::move(e)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return e_->Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override { return e_->Seek(off, w); }
  base::Error Close() override { return e_->Close(); }

 private:
  std::unique_ptr<streamio::Episode> e_;
};

struct Input {
  std::shared_ptr<base::io::ReadSeekCloser> in;
  // -1 means the length is unknown. fileDecoder then leaves the value alone when it skips tags,
  // and opens ADTS through the plain opener instead of the track one.
  int64_t size = -1;
};

// The two layer bits separate the formats, being zero in ADTS. FF FB gives 0xFB & 0x06 = 0x02, so
// kMPEG; FF F1 gives 0, so kADTS. When the result is false *c is untouched, so callers set it to
// kNone first.
bool FrameTest(uint8_t b0, uint8_t b1, episodeContainer* c) {
  if (b0 != 0xFF) return false;
  if ((b1 & 0xF0) == 0xF0) {
    *c = (b1 & 0x06) != 0 ? episodeContainer::kMPEG : episodeContainer::kADTS;
    return true;
  }
  // Accepts a sync of eleven bits: FF E3 fails the test above, but its layer bits are 0x02, so it
  // is still kMPEG. Zero layer bits are refused here, since ADTS needs all twelve sync bits.
  if ((b1 & 0xE0) == 0xE0 && (b1 & 0x06) != 0) {
    *c = episodeContainer::kMPEG;
    return true;
  }
  return false;
}

// Reads until `buf` is full or the input ends; the count and the error that
// stopped it.
base::io::ReadResult ReadFull(base::io::Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    base::io::ReadResult x = r.Read(buf.subspan(got));
    // Counted before the error is looked at, because a reader can deliver its last bytes together
    // with the error.
    got += x.n;
    if (x.err) return {got, x.err};
  }
  return {got, {}};
}

// Put the error that callers test for first: fileDecoder recognises openHostM4A's joined result as
// ErrUnsupportedEpisodeMedia and falls back on the strength of it.
base::Error Join(const base::Error& first, const base::Error& second) {
  return base::Errorf("{}: {}", first, second);
}

// The size of the ID3v2 tag whose 10-byte header is `h`, header and footer
// included.
int64_t TagSize(std::span<const std::byte> h) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
  // Each size byte carries seven bits. Bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the tag takes
  // 267 bytes, or 277 with a footer. The result is at least 10, so sniffPastTags moves forward
  // with every tag. `h` must hold ten bytes.
  int64_t size = int64_t(b(6) & 0x7F) << 21 | int64_t(b(7) & 0x7F) << 14 |
                 int64_t(b(8) & 0x7F) << 7 | int64_t(b(9) & 0x7F);
  return size + 10 + ((b(5) & 0x10) ? 10 : 0);
}

// Podcast tools write a tag followed by zero padding, or one tag version
// after another, before the first audio frame. Past a tag at the start, any
// further tags and runs of zero bytes are skipped, within these bounds so a
// file of zeros or of tags alone costs little to refuse.
constexpr int kMaxLeadingTags = 16;
// Counts the zeros of all runs together. With blocks of 4096 bytes, 64 blocks of zeros reach the
// limit exactly and the 65th exceeds it.
constexpr int64_t kMaxPaddingRead = 256 << 10;

// The container after the ID3v2 tag that starts the input, and the offset
// of the bytes that told it.
base::Result<episodeContainer> sniffPastTags(base::io::ReadSeeker& in, int64_t* at) {
  int64_t pos = 0, padding = 0;
  int tags = 0;
  for (;;) {
    // The block read has moved the input past `pos`, so each round seeks again. A tag that claims
    // to reach beyond the end leaves the next read with no bytes, and the loop ends at the check
    // for fewer than two.
    SONAVEL_RETURN_IF_ERROR(in.Seek(pos, base::io::Whence::kStart));
    std::array<std::byte, 4096> h{};
    base::io::ReadResult t = ReadFull(in, h);
    // Once the limit is reached, a further "ID3" falls through to FrameTest, which refuses the
    // letter I, and the answer is kNone.
    if (t.n >= 10 && std::memcmp(h.data(), "ID3", 3) == 0 && tags < kMaxLeadingTags) {
      pos += TagSize(h);
      ++tags;
      continue;
    }
    size_t zeros = 0;
    while (zeros < t.n && h[zeros] == std::byte{0}) ++zeros;
    // A block that is only partly zeros is read again from its first other byte. FrameTest then
    // has both its bytes even when the audio starts on the last byte of a block.
    if (zeros > 0) {
      padding += static_cast<int64_t>(zeros);
      pos += static_cast<int64_t>(zeros);
      if (zeros == t.n && t.err) return episodeContainer::kNone;  // zeros to the end
      if (padding > kMaxPaddingRead) return episodeContainer::kNone;
      continue;
    }
    // Fewer than two bytes means ReadFull stopped early, so its error is normally the one
    // returned; EOF becomes "no audio container" in fileDecoder.
    if (t.n < 2) return t.err ? t.err : base::Error(base::io::ErrUnexpectedEOF);
    episodeContainer c = episodeContainer::kNone;
    // The return value is not needed, because `c` stays kNone when the bytes start no frame. Past
    // a tag only MPEG and ADTS are looked for.
    FrameTest(static_cast<uint8_t>(h[0]), static_cast<uint8_t>(h[1]), &c);
    *at = pos;
    return c;
  }
}

// The input from `at` on, as if the file began there: the MP3 decoder then
// starts at the frame the sniffer found, past every tag and padding it
// skipped (its own look for the first frame covers only a few kilobytes
// after one tag).
class fromOffset final : public base::io::ReadSeeker {
 public:
  fromOffset(std::shared_ptr<base::io::ReadSeeker> in, int64_t at) : in_(std::move(in)), at_(at) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return in_->Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override {
    // Only an absolute offset needs the shift; the other two kinds already count from a place in
    // the real input. With at_ = 4096, Seek(100, kStart) goes to 4196 and returns 100.
    if (w == base::io::Whence::kStart) off += at_;
    SONAVEL_ASSIGN_OR_RETURN(int64_t got, in_->Seek(off, w));
    if (got < at_) return base::Error::New("playback: seek before the episode's audio");
    return got - at_;
  }

 private:
  std::shared_ptr<base::io::ReadSeeker> in_;
  int64_t at_;
};

}  // namespace

// Leaves `in` wherever the last read ended, so the caller must rewind it. *audioAt stays 0 unless
// tags or padding were skipped.
base::Result<episodeContainer> sniffEpisode(base::io::ReadSeeker& in, int64_t* audioAt) {
  int64_t ignored = 0;
  if (!audioAt) audioAt = &ignored;
  *audioAt = 0;
  SONAVEL_RETURN_IF_ERROR(in.Seek(0, base::io::Whence::kStart));
  std::array<std::byte, 12> head{};
  base::io::ReadResult r = ReadFull(in, head);
  // An input of 4 to 11 bytes is still examined: the rest of `head` is zero, which matches none of
  // the signatures below.
  if (r.err && r.n < 4) return r.err;
  auto b = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  if (r.n >= 8 && std::memcmp(head.data() + 4, "ftyp", 4) == 0) return episodeContainer::kMP4;
  if (std::memcmp(head.data(), "OggS", 4) == 0) return episodeContainer::kOgg;
  if (std::memcmp(head.data(), "fLaC", 4) == 0) return episodeContainer::kFLAC;
  episodeContainer c = episodeContainer::kNone;
  if (r.n >= 10 && std::memcmp(head.data(), "ID3", 3) == 0) return sniffPastTags(in, audioAt);
  FrameTest(b(0), b(1), &c);
  return c;
}

// 72000 frames give 1 s plus 24000 * 10^9 / 48000 ns, which is 1.5 s. The remainder is below
// 48000, so its product stays far inside 64 bits.
Duration outputFrames(int64_t frames) {
  // Whole seconds first: frames times 10^9 would overflow past 53 hours.
  return std::chrono::seconds(frames / 48000) + Duration(frames % 48000 * 1'000'000'000 / 48000);
}

// Returns the start in 48000 Hz frames. A decoder that cannot seek or does not know its length
// gives 0 and plays from the beginning; only a failed SeekFrame is an error.
base::Result<int64_t> seekStart(decode::PCMDecoder& d, Duration start) {
  auto* fs = dynamic_cast<decode::FrameSeeker*>(&d);
  if (!fs || fs->Frames() < 0 || start <= Duration::zero()) return 0;
  int64_t rate = d.Format().SampleRate;
  if (rate <= 0) return 0;
  auto target = static_cast<int64_t>(std::chrono::duration<double>(start).count() * double(rate));
  // A start past the end lands on the end.
  target = std::min(target, fs->Frames());
  if (base::Error e = fs->SeekFrame(target)) return e;
  // At 44100 Hz a start of 62 s is frame 2734200, and 2734200 * 48000 / 44100 = 2976000, the same
  // 62 s at the output rate.
  return target * 48000 / rate;
}

base::Result<Pipeline::FileDecoder> Pipeline::fileDecoder(
    std::shared_ptr<base::io::ReadSeekCloser> in, int64_t size, bool seekable) {
  int64_t audioAt = 0;
  base::Result<episodeContainer> c = sniffEpisode(*in, &audioAt);
  if (!c) {
    // Running out of bytes while sniffing means the input is too short to be audio. Any other
    // error, such as a failed read, is passed on as it is.
    if (base::Is(c.error(), base::io::ErrEOF) || base::Is(c.error(), base::io::ErrUnexpectedEOF)) {
      return NoAudioContainer();
    }
    return c.error();
  }
  SONAVEL_RETURN_IF_ERROR(in->Seek(0, base::io::Whence::kStart));
  auto wrapTrack = [&](decode::DecoderResult d, const char* codec) -> base::Result<FileDecoder> {
    if (d) return FileDecoder{std::move(*d), codec};
    // A missing codec is kept apart from a file the decoder refused, so the caller can tell a lack
    // in the system from a bad episode.
    if (base::Is(d.error(), decode::ErrCodecMissing))
      return Join(UnsupportedEpisodeMedia(), d.error());
    return Join(base::Error(streamio::ErrUnsupportedFormat), d.error());
  };
  auto registry = [&](const char* codec) -> base::Result<FileDecoder> {
    // Asked first, so that an unregistered codec is reported as unsupported media and not as a bad
    // format.
    if (!Decoders.Has(codec)) return UnsupportedEpisodeMedia();
    decode::DecoderResult d =
        seekable ? Decoders.OpenSeekable(codec, in) : Decoders.Open(codec, in);
    if (d) return FileDecoder{std::move(*d), codec};
    if (base::Is(d.error(), decode::ErrCodecMissing)) return UnsupportedEpisodeMedia();
    return Join(base::Error(streamio::ErrUnsupportedFormat), d.error());
  };
  switch (*c) {
    case episodeContainer::kMPEG: {
      std::shared_ptr<base::io::ReadSeeker> from = in;
      if (audioAt > 0) {
        from = std::make_shared<fromOffset>(in, audioAt);
        // The decoder sees the input without the skipped part, so the size shrinks with it:
        // 1000000 bytes with audio at 4096 become 995904. An unknown size stays negative.
        if (size >= 0) size = std::max<int64_t>(size - audioAt, 0);
      }
      decode::DecoderResult d = Decoders.OpenTrack("mp3", from, size);
      if (d) return FileDecoder{std::move(*d), "mp3"};
      return Join(base::Error(streamio::ErrUnsupportedFormat), d.error());
    }
    case episodeContainer::kMP4: {
      if (OpenM4A) {
        decode::DecoderResult d = OpenM4A(in, size);
        if (d) return FileDecoder{std::move(*d), "m4a"};
        // Only "the host cannot do this" leads to the built-in decoder. Any other failure ends the
        // open here.
        if (!base::Is(d.error(), ErrUnsupportedEpisodeMedia)) return d.error();
        // The host's attempt may have moved the read position, and the next decoder has to start
        // at the first byte.
        SONAVEL_RETURN_IF_ERROR(in->Seek(0, base::io::Whence::kStart));
      }
      if (!Decoders.Has("aac")) return UnsupportedEpisodeMedia();
      return wrapTrack(Decoders.OpenTrack("mp4-aac", in, size), "m4a");
    }
    case episodeContainer::kADTS:
      if (!Decoders.Has("aac")) return UnsupportedEpisodeMedia();
      // The track opener is used only with a known, non-zero size; a download of unknown length
      // goes through the registry.
      if (size > 0) return wrapTrack(Decoders.OpenTrack("aac", in, size), "aac");
      return registry("aac");
    case episodeContainer::kOgg:
      return registry("vorbis");
    case episodeContainer::kFLAC:
      return registry("flac");
    default:
      return NoAudioContainer();
  }
}

namespace {

base::Result<Input> OpenEpisodeInput(const Pipeline& p, const base::Context& ctx,
                                     const EpisodeOpenRequest& req) {
  // A downloaded file takes precedence, and the URL is not looked at even when that file turns out
  // to be missing.
  if (!req.Episode.File.empty()) {
    int fd = ::open(req.Episode.File.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) return EpisodeFileMissing();
      return base::files::SysError("open", req.Episode.File, errno);
    }
    base::files::Fd f(fd);
    struct stat st;
    if (::fstat(f.Get(), &st) != 0) return base::files::SysError("stat", req.Episode.File, errno);
    return Input{std::make_shared<fileInput>(std::move(f)), static_cast<int64_t>(st.st_size)};
  }
  base::Result<std::unique_ptr<streamio::Episode>> e =
      streamio::OpenEpisode(ctx, req.Episode.URL,
                            {.Generation = req.Gen,
                             .CacheDir = p.EpisodeCacheDir,
                             .AllowPrivate = p.EpisodeAllowPrivate});
  if (!e) return e.error();
  // Read before the move below, which leaves `e` holding an empty pointer.
  int64_t size = (*e)->Size();
  return Input{std::make_shared<downloadInput>(std::move(*e)), size};
}

}  // namespace

EpisodeOpenFunc Pipeline::EpisodeOpener() {
  // The returned function shares ownership, so the pipeline lives as long as the opener does. This
  // needs a pipeline already held by a shared_ptr, as DefaultPipeline makes it.
  auto self = shared_from_this();
  return [self](const base::Context& ctx, const EpisodeOpenRequest& req) {
    return asSession(self->OpenEpisode(ctx, req));
  };
}

base::Result<std::shared_ptr<EpisodeSession>> Pipeline::OpenEpisode(const base::Context& ctx,
                                                                    const EpisodeOpenRequest& req) {
  SONAVEL_ASSIGN_OR_RETURN(Input in, OpenEpisodeInput(*this, ctx, req));
  SONAVEL_ASSIGN_OR_RETURN(decodedFile f,
                           decodeFile(ctx, in.in, in.size, false, seekStart, req.Start));
  // Each session gets its own copy of the equaliser; a pipeline without one passes null.
  std::unique_ptr<dsp::EQ> eq = EQ ? EQ->Clone() : nullptr;
  return fileSession(ctx, req.Gen, std::move(f), in.in, std::move(eq), req.Rate, req.OnStall);
}

base::Result<Pipeline::decodedFile> Pipeline::decodeFile(
    const base::Context& ctx, std::shared_ptr<base::io::ReadSeekCloser> in, int64_t size,
    bool seekable, StartFunc startAt, Duration start) {
  // Opening can block on a slow download. Closing the input when the context ends makes the
  // pending read give up instead of holding this call.
  base::DoneRegistration guard = ctx.OnDone([in] { base::Ignore(in->Close()); });
  base::Result<FileDecoder> fd = fileDecoder(in, size, seekable);
  base::Result<int64_t> at = 0;
  // A decoder may have been built just as the context ended; dropping it here avoids a pointless
  // seek.
  if (fd && ctx.Done()) fd = ctx.Err();
  if (fd) at = startAt(*fd->decoder, start);
  // The registration has to end before the input is handed to the caller, whose session manages it
  // from then on.
  guard.StopAndWait();
  if (!fd || !at) {
    base::Ignore(in->Close());
    // Reached with a good decoder only when the seek to the start failed.
    if (fd) base::Ignore(fd->decoder->Close());
    // Cancellation is reported first, because closing the input makes the decoder fail with an
    // error that would hide the real cause.
    if (ctx.Done()) return ctx.Err();
    // A track's failed read is why its decoder failed.
    if (auto* track = dynamic_cast<trackInput*>(in.get())) {
      if (base::Error e = track->err()) return e;
    }
    return fd ? at.error() : fd.error();
  }
  return decodedFile{std::move(*fd), *at};
}

std::shared_ptr<EpisodeSession> Pipeline::fileSession(const base::Context& ctx, uint64_t gen,
                                                      decodedFile f,
                                                      std::shared_ptr<base::io::ReadSeekCloser> in,
                                                      std::unique_ptr<dsp::EQ> eq,
                                                      std::optional<double> rate,
                                                      std::function<void(bool)> onStall) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<audioout::Source> src = audioout::NewSource({
      .Gen = gen,
      .Decoder = std::move(f.file.decoder),
      .Input = in,
      .Pos = [] { return uint64_t{1}; },
      .EQ = std::move(eq),
      .Stats = Stats,
      .Episode = true,
      .StartFrame = f.startFrame,
  });
  // Without a requested rate the source keeps its own default.
  if (rate) src->SetRate(ClampRate(*rate));
  std::shared_ptr<EpisodeSession> s(new EpisodeSession());
  s->src_ = src;
  // Stays null for episodes, whose inputs are fileInput or downloadInput.
  s->in_ = std::dynamic_pointer_cast<trackInput>(in);
  s->facts_ = {f.file.codec, ContentType(f.file.codec)};
  s->live(sctx, cancel, s);
  if (onStall) s->watchStall(sctx, std::move(onStall));
  return s;
}

// ---- the session ----

EpisodeSession::~EpisodeSession() { base::Ignore(Close()); }

// Zero stands for an unknown length as well as for an empty one.
Duration EpisodeSession::ContentDuration() {
  int64_t frames = src_->ContentFrames();
  if (frames <= 0) return Duration::zero();
  return outputFrames(frames);
}

std::pair<Duration, uint64_t> EpisodeSession::ContentPosition(Duration outputPos) {
  // Read before the mapping, so a seek that lands between the two calls is reported under the
  // older epoch.
  uint64_t epoch = src_->SeekEpoch();
  auto out = static_cast<int64_t>(std::chrono::duration<double>(outputPos).count() * 48000);
  int64_t content = src_->ContentAt(out);
  return {outputFrames(content), epoch};
}

void EpisodeSession::watchStall(const base::Context& ctx, std::function<void(bool)> fn) {
  // A strong pointer would keep the source alive for as long as the task runs. The task ends when
  // the context does or when the source is gone.
  std::weak_ptr<audioout::Source> weak = src_;
  diag::StartTask("playback.stall", [ctx, fn = std::move(fn), weak] {
    bool last = false;
    while (base::Sleep(ctx, base::SystemClock(), 100ms)) {
      auto src = weak.lock();
      if (!src) return;
      bool now = src->Stalled();
      // Only changes are reported, starting from "not stalled". With one sample every 100 ms, a
      // stall that begins and ends between two samples goes unnoticed.
      if (now != last) {
        last = now;
        fn(now);
      }
    }
  });
}

// ---- the host's M4A decoder ----

namespace {

// The host's M4A decoder behind the decoder contract.
class m4aDecoder final : public decode::PCMDecoder, public decode::FrameSeeker {
 public:
  explicit m4aDecoder(std::unique_ptr<platform::host::M4ADecoder> d) : d_(std::move(d)) {}
  base::Error Close() override { return d_->Close(); }
  decode::Format Format() const override {
    platform::Format f = d_->Format();
    return {f.SampleRate, f.Channels};
  }
  base::io::ReadResult Read(std::span<float> buf) override {
    base::io::ReadResult r = d_->Read(buf);
    // Translated so that code reading through the decode interface has a single error to test for,
    // whichever decoder is behind it.
    if (r.err && base::Is(r.err, platform::ErrFormatChanged)) r.err = decode::ErrFormatChanged;
    return r;
  }
  int64_t Frames() const override { return d_->Frames(); }
  int64_t Position() const override { return d_->Position(); }
  // Being a FrameSeeker is what lets seekStart find this decoder with its dynamic_cast and honour
  // a start position.
  base::Error SeekFrame(int64_t frame) override { return d_->SeekFrame(frame); }

 private:
  std::unique_ptr<platform::host::M4ADecoder> d_;
};

// The operating system's own M4A decoder. A host that has none (Linux), a
// missing codec or component, makes the caller fall back to the built-in
// MP4 AAC decoder.
decode::DecoderResult openHostM4A(std::shared_ptr<base::io::ReadSeeker> in, int64_t size) {
  base::Result<std::unique_ptr<platform::host::M4ADecoder>> d = platform::host::OpenM4A(in, size);
  if (d) return std::unique_ptr<decode::PCMDecoder>(new m4aDecoder(std::move(*d)));
  const base::Error& failure = d.error();
  if (base::Is(failure, platform::ErrUnsupported) || base::Is(failure, platform::ErrCodecMissing) ||
      base::As<platform::ComponentMissingError>(failure)) {
    return Join(UnsupportedEpisodeMedia(), failure);
  }
  // Passed on without the unsupported mark, so fileDecoder reports it and does not try the
  // built-in decoder.
  return failure;
}

}  // namespace

decode::Decoders DefaultDecoders() {
  decode::Decoders d = decode::DefaultDecoders();
  // fileDecoder asks for "aac" before it opens ADTS and also before the built-in MP4 fallback, so
  // both depend on this name.
  d.Register("aac", platform::host::AACOpener());
  return d;
}

std::vector<streamio::Format> DefaultStationFormats() {
  return {streamio::Format::kMP3, streamio::Format::kAAC, streamio::Format::kOgg,
          streamio::Format::kFLAC, streamio::Format::kOggFLAC};
}

std::shared_ptr<Pipeline> DefaultPipeline() {
  auto p = std::make_shared<Pipeline>();
  p->Decoders = DefaultDecoders();
  // The rate matches the 48000 frames per second in which this pipeline counts output.
  p->EQ = std::make_shared<dsp::EQ>(48000, 2);
  p->Formats = DefaultStationFormats();
  p->OpenM4A = openHostM4A;
  return p;
}

}  // namespace sonavel::playback
