/*
 * Cuts transport stream bytes into packets and rebuilds sections, audio frames and ID3 tags from
 * their payloads. Feed aligns on the packet grid and hands each packet to Packet, which checks
 * continuity and sends table payloads to Section, and audio or metadata payloads through FeedPES
 * to Frames or the ID3 buffer. The tables steer the rest: the PAT gives the PID of the PMT, and
 * the PMT gives the audio and metadata PIDs, so nothing comes out before both have arrived in that
 * order. Results gather in out_ and title_, which Feed clears on entry, while a fatal error stays
 * in err_ until Reset.
 */
#include "streamio/ts/demux.h"

#include <algorithm>
#include <array>

#include "streamio/media/errors.h"
#include "streamio/media/format.h"
#include "streamio/ts/id3.h"

namespace sonavel::streamio::ts {

namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr size_t kMaxSection = 1024;
constexpr size_t kMaxCarry = 16384;
constexpr int64_t kMaxSkipped = 65536;
constexpr int64_t kMaxNoAudio = 4 << 20;
constexpr size_t kMaxID3 = 256 << 10;

using Bytes = std::span<const uint8_t>;

// CRC-32 of MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no
// final inversion); 0 over a section with its own CRC.
uint32_t Crc32(Bytes b) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t x : b) crc = (crc << 8) ^ kTable[((crc >> 24) ^ x) & 0xFF];
  return crc;
}

bool ValidPID(int pid) { return pid >= 16 && pid <= 8190; }

}  // namespace

Demuxer::Demuxer() { Reset(); }

void Demuxer::Reset() {
  uint8_t pinned = pinned_;
  pend_.clear();
  synced_ = false;
  // The PAT has the fixed PID 0. The other streams start at -1, which no 13-bit packet PID equals,
  // so their packets are ignored until a table names them.
  pat_ = Stream{.pid = 0};
  pmt_ = audio_ = id3_ = Stream{};
  codec_ = 0;
  pinned_ = pinned;
  started_ = false;
  carry_.clear();
  locked_ = false;
  skipped_ = noAudio_ = 0;
  id3Buf_.clear();
  id3Over_ = false;
  out_.clear();
  title_.clear();
  err_ = base::Error();
}

// Tables, continuity counters and carry_ stay, so a frame may run on into the next segment if the
// counters do.
void Demuxer::SegmentStart() {
  pend_.clear();
  synced_ = false;
}

Demuxer::Stream& Demuxer::Of(Which w) {
  switch (w) {
    case Which::kPAT:
      return pat_;
    case Which::kPMT:
      return pmt_;
    case Which::kAudio:
      return audio_;
    default:
      return id3_;
  }
}

// Drops the partial units of one stream but keeps its PID and counter. Its payload is then ignored
// until a packet with the unit start flag.
void Demuxer::ResetAssembly(Which w) {
  Stream& s = Of(w);
  s.psiOn = false;
  s.pes.on = false;
  if (w == Which::kAudio) {
    carry_.clear();
    locked_ = false;
  }
  if (w == Which::kID3) {
    id3Buf_.clear();
    id3Over_ = false;
  }
}

void Demuxer::Follow(Which w, int pid) {
  Stream& s = Of(w);
  s = Stream{.pid = pid};
  ResetAssembly(w);
}

Fed Demuxer::Feed(Bytes in) {
  out_.clear();
  title_.clear();
  if (err_) return {{}, {}, err_};
  pend_.insert(pend_.end(), in.begin(), in.end());
  size_t pos = 0;
  while (pend_.size() - pos >= kPacket && !err_) {
    if (pend_[pos] == kSync) {
      if (!synced_) {
        // A 0x47 can also be payload, so the grid counts as found only if the byte 188 further on
        // is 0x47 too. With fewer than 376 bytes the search waits for the next call.
        if (pend_.size() - pos < 2 * kPacket) break;
        if (pend_[pos + kPacket] != kSync) {
          ++pos;
          continue;
        }
        synced_ = true;
      }
      Packet(pend_.data() + pos);
      pos += kPacket;
      continue;
    }
    if (synced_) {
      synced_ = false;
      for (Which w : {Which::kPAT, Which::kPMT, Which::kAudio, Which::kID3}) ResetAssembly(w);
    }
    auto next = std::find(pend_.begin() + pos + 1, pend_.end(), kSync);
    pos = size_t(next - pend_.begin());
  }
  pend_.erase(pend_.begin(), pend_.begin() + pos);
  if (!err_) {
    // The whole chunk counts even if Frames has just zeroed the counter: a 32768-byte chunk with a
    // frame in it leaves 32768.
    noAudio_ += int64_t(in.size());
    if (noAudio_ > kMaxNoAudio) {
      err_ = base::Errorf("{}: no audio frames in MPEG-TS", media::ErrUnsupportedFormat);
    }
  }
  return {out_, title_, err_};
}

void Demuxer::Packet(const uint8_t* p) {
  const int pid = (p[1] & 0x1F) << 8 | p[2];
  Which w;
  if (pid == pat_.pid) {
    w = Which::kPAT;
  } else if (pid == pmt_.pid) {
    w = Which::kPMT;
  } else if (pid == audio_.pid) {
    w = Which::kAudio;
  } else if (pid == id3_.pid) {
    w = Which::kID3;
  } else {
    return;
  }
  Stream& s = Of(w);
  if (p[1] & 0x80) {  // transport error
    ResetAssembly(w);
    s.cc = -1;
    return;
  }
  size_t start = 4;
  bool discontinuity = false;
  if (p[3] & 0x20) {
    size_t len = p[4];
    // 183 is what 188 leaves after 4 header bytes and the length byte. A field of exactly 183 puts
    // start at 188, an empty payload.
    if (len > 183) {
      ResetAssembly(w);
      return;
    }
    if (len > 0) discontinuity = (p[5] & 0x80) != 0;
    start = 5 + len;
  }
  // Packets without payload do not advance the counter, so they must leave before the comparison
  // below.
  if (!(p[3] & 0x10)) return;
  const int cc = p[3] & 0x0F;
  if (s.cc != -1 && !discontinuity) {
    if (cc == s.cc) return;  // repeated packet
    // 0 follows 15. After a gap this packet is still used, as it may start a new unit.
    if (cc != (s.cc + 1) % 16) ResetAssembly(w);
  }
  s.cc = cc;
  const bool unitStart = (p[1] & 0x40) != 0;
  Bytes payload(p + start, kPacket - start);
  if (w == Which::kPAT || w == Which::kPMT) {
    Section(w, payload, unitStart);
    return;
  }
  if (unitStart) {
    // A tag without a declared length ends only when the next unit starts, so it is read here,
    // before the buffer is cleared below.
    if (w == Which::kID3 && s.pes.on && s.pes.inES && s.pes.left == -1) ID3Done();
    // The missing bytes would leave a false join in carry_. After a PES packet that ended as
    // declared, or had no length, carry_ stays and a frame may span both.
    if (w == Which::kAudio && s.pes.on && s.pes.left > 0) {  // a packet cut short
      carry_.clear();
      locked_ = false;
    }
    s.pes.on = true;
    s.pes.inES = false;
    s.pes.hdr.clear();
    s.pes.left = -1;
    if (w == Which::kID3) {
      id3Buf_.clear();
      id3Over_ = false;
    }
  }
  bool complete = false;
  Bytes es = FeedPES(s.pes, payload, complete);
  if (w == Which::kAudio) {
    if (!es.empty()) Frames(es);
    return;
  }
  // The first piece over the limit gives up the whole tag: later pieces are not added, and ID3Done
  // does not parse it.
  if (!id3Over_ && id3Buf_.size() + es.size() <= kMaxID3) {
    id3Buf_.insert(id3Buf_.end(), es.begin(), es.end());
  } else if (!es.empty()) {
    id3Over_ = true;
  }
  if (complete) ID3Done();
}

Bytes Demuxer::FeedPES(PES& pes, Bytes payload, bool& complete) {
  complete = false;
  if (!pes.on) return {};
  while (!pes.inES) {
    // Two stages: 9 fixed bytes, the last of which counts the further header bytes, then those.
    // With hdr[8] = 5 the second stage wants 14. hdr keeps its bytes between packets, as the
    // header may be split.
    size_t want = pes.hdr.size() < 9 ? 9 : 9 + size_t{pes.hdr[8]};
    size_t n = std::min(want - pes.hdr.size(), payload.size());
    pes.hdr.insert(pes.hdr.end(), payload.begin(), payload.begin() + n);
    payload = payload.subspan(n);
    if (pes.hdr.size() < want) return {};
    if (want == 9) {
      const auto& h = pes.hdr;
      if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[6] & 0xC0) != 0x80) {
        pes.on = false;
        return {};
      }
      int64_t length = h[4] << 8 | h[5];
      pes.left = -1;
      if (length != 0) {
        // The declared length counts from byte 6, so it includes 3 fixed bytes and h[8] optional
        // ones: 10 with h[8] = 0 leaves 7 bytes of data.
        pes.left = length - 3 - h[8];
        if (pes.left < 0) {
          pes.on = false;
          return {};
        }
      }
      if (h[8] == 0) pes.inES = true;
    } else {
      pes.inES = true;
    }
  }
  if (pes.left == -1) return payload;
  size_t n = std::min<size_t>(size_t(pes.left), payload.size());
  pes.left -= int64_t(n);
  if (pes.left == 0) {
    complete = true;
    pes.on = false;
  }
  return payload.first(n);
}

void Demuxer::Section(Which w, Bytes payload, bool start) {
  Stream& s = Of(w);
  if (start) {
    if (payload.empty() || size_t{payload[0]} > payload.size() - 1) {
      s.psiOn = false;
      return;
    }
    size_t pointer = payload[0];
    // The pointer bytes are the tail of the previous section, which must be checked before assign
    // overwrites the buffer.
    if (s.psiOn) {
      s.psi.insert(s.psi.end(), payload.begin() + 1, payload.begin() + 1 + pointer);
      CheckSection(w);
      if (err_) return;
    }
    s.psi.assign(payload.begin() + 1 + pointer, payload.end());
    s.psiOn = true;
  } else {
    if (!s.psiOn) return;
    s.psi.insert(s.psi.end(), payload.begin(), payload.end());
  }
  CheckSection(w);
}

void Demuxer::CheckSection(Which w) {
  Stream& s = Of(w);
  if (!s.psiOn || s.psi.size() < 3) return;
  if (s.psi[0] == 0xFF) {
    s.psiOn = false;
    return;
  }
  size_t total = ((size_t{s.psi[1]} & 0x0F) << 8 | s.psi[2]) + 3;
  if (total > kMaxSection) {
    s.psiOn = false;
    return;
  }
  if (s.psi.size() < total) return;
  s.psiOn = false;
  Bytes sec(s.psi.data(), total);
  // 12 is 8 header bytes plus the 4 of the CRC; the minimum also keeps s.size() - 4 in ParsePAT
  // and ParsePMT from wrapping. A section marked as not yet current is ignored.
  if (total < 12 || !(sec[1] & 0x80) || !(sec[5] & 0x01) || Crc32(sec) != 0) return;
  // Copy: the readers may re-point the streams whose buffers hold the section.
  std::vector<uint8_t> copy(sec.begin(), sec.end());
  if (w == Which::kPAT) {
    ParsePAT(copy);
  } else {
    ParsePMT(copy);
  }
}

void Demuxer::ParsePAT(Bytes s) {
  if (s[0] != 0) return;
  for (size_t i = 8; i + 4 <= s.size() - 4; i += 4) {
    int program = s[i] << 8 | s[i + 1];
    if (program == 0) continue;
    int pid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
    // The same PID again changes nothing, so a repeated PAT does not interrupt the streams.
    if (!ValidPID(pid) || pid == pmt_.pid) return;
    Follow(Which::kPMT, pid);
    Follow(Which::kAudio, -1);
    Follow(Which::kID3, -1);
    codec_ = 0;
    skipped_ = 0;
    return;
  }
}

void Demuxer::ParsePMT(Bytes s) {
  if (s[0] != 2 || s.size() < 16) return;
  const size_t end = s.size() - 4;
  size_t i = 12 + ((size_t{s[10]} & 0x0F) << 8 | s[11]);
  int audioPID = -1, id3PID = -1;
  uint8_t audioType = 0;
  for (; i + 5 <= end; i += 5 + ((size_t{s[i + 3]} & 0x0F) << 8 | s[i + 4])) {
    uint8_t type = s[i];
    int pid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
    if (!ValidPID(pid) || pid == pmt_.pid) continue;
    if (audioPID == -1 && (type == 0x03 || type == 0x04 || type == 0x0F)) {
      audioPID = pid;
      audioType = type;
    } else if (id3PID == -1 && type == 0x15) {
      id3PID = pid;
    }
  }
  if (audioPID == -1) {
    // Once a frame has been delivered, a map without audio leaves the current audio PID followed.
    if (!started_) {
      err_ = base::Errorf("{}: no supported audio stream in MPEG-TS", media::ErrUnsupportedFormat);
      return;
    }
  } else {
    if (pinned_ != 0 && audioType != pinned_) {
      err_ = base::Errorf("{}: the MPEG-TS audio codec changed", media::ErrUnsupportedFormat);
      return;
    }
    // Following again on an unchanged map would drop the partial frame at each repeat.
    if (audioPID != audio_.pid || audioType != codec_) {
      Follow(Which::kAudio, audioPID);
      codec_ = audioType;
      skipped_ = 0;
    }
  }
  if (id3PID == audio_.pid) id3PID = -1;
  if (id3PID != id3_.pid) Follow(Which::kID3, id3PID);
}

void Demuxer::Frames(Bytes es) {
  carry_.insert(carry_.end(), es.begin(), es.end());
  auto frameLen = [&](Bytes b) {
    return codec_ == 0x0F ? media::AdtsFrameLen(b) : media::Mp3FrameLen(b);
  };
  size_t pos = 0;
  while (carry_.size() - pos > 6) {
    Bytes c(carry_.data() + pos, carry_.size() - pos);
    size_t len = size_t(std::max(frameLen(c), 0));
    // Until locked, a header counts only if another follows right after its frame, because frame
    // data can look like a header.
    bool resync = len == 0 || (!locked_ && c.size() >= len + 7 && frameLen(c.subspan(len)) == 0);
    if (resync) {
      locked_ = false;
      auto next = std::find(c.begin() + 1, c.end(), uint8_t{0xFF});
      size_t drop = size_t(next - c.begin());
      skipped_ += int64_t(drop);
      pos += drop;
      continue;
    }
    // An unlocked frame of 300 bytes waits for 307, a locked one for 300.
    if (c.size() < len || (!locked_ && c.size() < len + 7)) break;
    locked_ = true;
    started_ = true;
    pinned_ = codec_;
    out_.insert(out_.end(), c.begin(), c.begin() + len);
    pos += len;
    skipped_ = 0;
    noAudio_ = 0;
  }
  carry_.erase(carry_.begin(), carry_.begin() + pos);
  if (carry_.size() > kMaxCarry) {
    carry_.clear();
    locked_ = false;
  }
  // Tested after the loop, so a frame found later in the same call has already set the count back
  // to 0.
  if (skipped_ > kMaxSkipped) {
    err_ = base::Errorf("{}: no frames in the MPEG-TS audio stream", media::ErrUnsupportedFormat);
  }
}

void Demuxer::ID3Done() {
  if (!id3Over_) {
    std::string t = Id3Title(id3Buf_);
    if (!t.empty()) title_ = std::move(t);
  }
  id3Buf_.clear();
  id3Over_ = false;
}

}  // namespace sonavel::streamio::ts
