/*
 * Reads the music daemon's song database, plain or gzip, and passes each accepted song to a
 * callback. Read stacks byte sources: Replay looks at the first bytes and hands them out again, an
 * inflater joins in when they are gzip's, and Limited caps what comes out. Parser::Run cuts that
 * stream into lines and a small state machine follows them through header, directories, songs and
 * playlists. The first error ends the run, and the Outcome still carries the header and the counts
 * gathered until then.
 */
#include "lanserver/mpddb/mpddb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/utf8.h"

namespace sonavel::lanserver::mpddb {
namespace {

namespace compress = base::compress;

// The byte limit was reached and more data followed.
const base::ErrorId kByteLimit{"mpddb: byte limit"};

// ---- text rules ----

bool Forbidden(char32_t r) {
  // Control characters, plus the Unicode marks that change text direction, with which a name could
  // be displayed in another order than it is stored.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Valid UTF-8 free of forbidden code points. ASCII, the common case, takes
// the short road.
bool CleanRunes(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    // The width tells a decoding failure from a real U+FFFD in the text, which takes three bytes
    // and is accepted.
    if (d.rune == base::utf8::kRuneError && d.width == 1) return false;
    if (Forbidden(d.rune)) return false;
    i += d.width;
  }
  return true;
}

bool UnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes whole code points: a no-break space is the two bytes C2 A0 and goes as one. A malformed
// byte is not a space, so trimming stops there and CleanRunes judges it later.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (!UnicodeSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeLastRune(s);
    if (!UnicodeSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

// The 17 tag names kept; every other song line is ignored.
bool TagName(std::string_view k) {
  static constexpr std::string_view kNames[] = {
      "Artist",       "ArtistSort", "Album",     "AlbumSort", "AlbumArtist", "AlbumArtistSort",
      "Title",        "TitleSort",  "Track",     "Disc",      "Genre",       "Date",
      "OriginalDate", "Composer",   "Performer", "Name",      "Label"};
  // A quick refusal for most other keys. It holds because the names in the table start with
  // letters from A to T; a new name outside that range needs the bounds widened. The comparison is
  // case-sensitive.
  if (k.empty() || k.front() < 'A' || k.front() > 'T') return false;
  for (std::string_view n : kNames) {
    if (n.size() == k.size() && n == k) return true;
  }
  return false;
}

// ---- sources ----

// read(2) on a file the source owns.
class FileSource final : public compress::ByteSource {
 public:
  explicit FileSource(base::files::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> out) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is repeated. Any other error ends the reading, including
      // EAGAIN from a pipe that was opened non-blocking.
      if (errno != EINTR) return base::files::SysErrno(errno);
    }
  }

 private:
  base::files::Fd fd_;
};

// Bytes already taken from a source (to look at the start), handed out
// again before the rest of it.
class Replay final : public compress::ByteSource {
 public:
  // Keeps a reference, so the source must outlive this object.
  explicit Replay(compress::ByteSource& in) : in_(in) {}

  // Makes the first `n` bytes available in Head() (fewer at the end).
  base::Result<void> Fill(size_t n) {
    // Loops because a source may return fewer bytes than asked for. Reaching the end early is no
    // error here; callers compare Head().size() with what they need.
    while (head_.size() < n && !ended_) {
      size_t have = head_.size();
      // Grows the buffer to read straight into it, then cuts it back to the bytes that arrived. On
      // failure the bytes held before the call remain.
      head_.resize(n);
      base::Result<size_t> got = in_.Read({head_.data() + have, n - have});
      if (!got) {
        head_.resize(have);
        return got.error();
      }
      head_.resize(have + *got);
      ended_ = *got == 0;
    }
    return base::Ok();
  }
  std::string_view Head() const { return head_; }

  base::Result<size_t> Read(std::span<char> out) override {
    // A call returns held bytes or fresh ones, not a mix, so a short read does not mean the end.
    if (pos_ < head_.size()) {
      size_t n = std::min(out.size(), head_.size() - pos_);
      std::memcpy(out.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return in_.Read(out);
  }

 private:
  compress::ByteSource& in_;
  std::string head_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Passes at most `left` bytes, then fails with kByteLimit when more follow.
class Limited final : public compress::ByteSource {
 public:
  Limited(compress::ByteSource& in, int64_t max) : in_(in), left_(max) {}
  base::Result<size_t> Read(std::span<char> out) override {
    // An exact fit and an overflow look alike until one more byte is asked for. With a limit of 5,
    // a source of 5 bytes ends normally and one of 6 fails here.
    if (left_ == 0) {
      char probe;
      SONAVEL_ASSIGN_OR_RETURN(size_t n, in_.Read({&probe, 1}));
      if (n > 0) return base::Error(kByteLimit);
      return size_t{0};
    }
    // Never asks for more than is left, so left_ cannot drop below zero.
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(out.size())));
    SONAVEL_ASSIGN_OR_RETURN(size_t n, in_.Read(out.first(want)));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  compress::ByteSource& in_;
  int64_t left_;
};

// A gzip member header (RFC 1952) at the start of `r`, read far enough to
// know it is whole. Only the header is checked here; the rest is the
// decompressor's.
base::Error CheckGzipHeader(Replay& r) {
  // Bounds the search for the end of the name and comment, which carry no length and could
  // otherwise fill memory.
  constexpr size_t kMaxHeader = 1 << 20;
  SONAVEL_RETURN_IF_ERROR(r.Fill(10));
  std::string_view h = r.Head();
  if (h.size() < 10) return base::Errorf("{}: gzip header", compress::ErrTruncated);
  auto flags = static_cast<uint8_t>(h[3]);
  // 8 is deflate, the one method gzip defines; the top three flag bits are reserved and must be
  // zero.
  if (static_cast<uint8_t>(h[2]) != 8 || (flags & 0xE0) != 0) {
    return base::Errorf("{}: gzip header", compress::ErrCorrupt);
  }
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    // Fill may move the buffer, which would leave h dangling, so Head() is fetched anew from here
    // on.
    SONAVEL_RETURN_IF_ERROR(r.Fill(pos + 2));
    if (r.Head().size() < pos + 2) return base::Errorf("{}: gzip header", compress::ErrTruncated);
    // The length is little-endian and the casts keep char from being sign-extended. Bytes 05 01
    // give 5 + 256 = 261, so pos goes from 10 to 273. Whether those bytes exist is settled by a
    // later Fill.
    pos += 2 + (static_cast<uint8_t>(r.Head()[pos]) | static_cast<uint8_t>(r.Head()[pos + 1]) << 8);
  }
  // The order matters: when both fields are present, the name is stored before the comment.
  for (uint8_t field : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT
    if (!(flags & field)) continue;
    for (;;) {
      if (pos >= kMaxHeader) return base::Errorf("{}: gzip header too long", compress::ErrCorrupt);
      // Reads ahead in steps of 4096 bytes, so a short name does not pull in the whole allowance.
      SONAVEL_RETURN_IF_ERROR(r.Fill(std::min(kMaxHeader, pos + 4096)));
      if (r.Head().size() <= pos) return base::Errorf("{}: gzip header", compress::ErrTruncated);
      size_t z = r.Head().find('\0', pos);
      if (z != std::string_view::npos) {
        pos = z + 1;
        break;
      }
      // No terminator so far; the search goes on after the bytes already scanned.
      pos = r.Head().size();
    }
  }
  // The two bytes of the header checksum are stepped over, not compared.
  if (flags & 0x02) pos += 2;  // FHCRC
  // Confirms that everything counted into pos is really there, such as an extra field whose
  // claimed length runs past the end.
  SONAVEL_RETURN_IF_ERROR(r.Fill(pos));
  if (r.Head().size() < pos) return base::Errorf("{}: gzip header", compress::ErrTruncated);
  return {};
}

// ---- the parser ----

enum class Phase { kBefore, kInfo, kBody };

// An open directory. The path is kept even for a bad one, because the lines that follow are still
// matched against it.
struct Dir {
  std::string path;
  bool bad = false;
};

class Parser {
 public:
  // The limits are copied but the callback is held by reference, so it must outlive the parser.
  Parser(const Limits& limits, const Callback& cb) : lim_(limits), cb_(cb) {}

  // Feeds the data of `in` through the line rules.
  base::Error Run(compress::ByteSource& in);

  InfoBlock info_;
  Stats stats_;

 private:
  // Stamps the cause with the current line_, which is why Run raises the counter before it handles
  // a line or reports a failure.
  base::Error At(base::Error cause) const {
    return base::Error::Of(Error{line_, std::move(cause)});
  }
  base::Error Line(std::string_view line);
  base::Error HeaderLine(std::string_view key, std::string_view value);
  base::Error BodyLine(std::string_view key, std::string_view value);
  base::Error SongLine(std::string_view key, std::string_view value, bool hasValue);
  void AddTag(std::string_view name, std::string_view value);
  base::Error End();

  const Limits lim_;
  const Callback& cb_;
  int64_t line_ = 0;
  Phase phase_ = Phase::kBefore;
  bool formatSeen_ = false;
  std::vector<Dir> dirs_;
  // The name from a "directory" line, waiting for its "begin". While one is pending, any other
  // structural line is an error.
  std::string announced_;
  bool hasAnnounced_ = false;
  bool inSong_ = false, songBad_ = false, songRange_ = false;
  bool inPlaylist_ = false;
  // One object serves all songs, so its strings keep their storage. The callback's reference is
  // overwritten by the next song; copy what must last.
  Song song_;
};

base::Error Parser::Run(compress::ByteSource& in) {
  const auto maxLine = static_cast<size_t>(lim_.MaxLine);
  // Large reads keep the system calls few; the line cap is checked apart.
  std::vector<char> buf(std::min<size_t>(std::max<size_t>(maxLine, 256 << 10), 1 << 20));
  size_t beg = 0, end = 0;
  bool eof = false;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.data() + beg, '\n', end - beg));
    if (nl) {
      size_t len = static_cast<size_t>(nl - (buf.data() + beg));
      // The newline counts towards the limit, so the longest accepted line has MaxLine - 1 bytes.
      if (len >= maxLine) {
        ++line_;
        return At(ErrLimit);
      }
      ++line_;
      if (base::Error e = Line({buf.data() + beg, len})) return e;
      beg += len + 1;
      continue;
    }
    // Stops as soon as the unfinished line is too long, without reading on to find its end.
    if (end - beg >= maxLine) {
      ++line_;
      return At(ErrLimit);
    }
    if (eof) {
      // The last line need not end in a newline.
      if (end > beg) {
        ++line_;
        if (base::Error e = Line({buf.data() + beg, end - beg})) return e;
      }
      return End();
    }
    // Moves the unfinished line to the front to make room. Views handed to Line die here, so
    // whatever the parser keeps must be copied.
    if (beg > 0) {
      std::memmove(buf.data(), buf.data() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    // A full buffer at this point holds less than maxLine bytes, so it really grows. That keeps
    // the span below from being empty; a read of zero bytes would be taken for the end.
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, maxLine + 1));
    base::Result<size_t> n = in.Read({buf.data() + end, buf.size() - end});
    if (!n) {
      // The failure is placed on the line that was about to be read.
      ++line_;
      // kByteLimit stays inside this code; callers see the same ErrLimit as for the other limits.
      if (base::Is(n.error(), kByteLimit)) return At(ErrLimit);
      return At(base::files::WithoutPath(n.error()));
    }
    if (*n == 0) eof = true;
    end += *n;
  }
}

base::Error Parser::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view key = line, value;
  bool hasValue = false;
  // The key ends at the first ": ".
  for (size_t i = line.find(':'); i != std::string_view::npos; i = line.find(':', i + 1)) {
    // A colon without a blank after it belongs to the key: "a:b: c" splits into "a:b" and "c".
    if (i + 1 < line.size() && line[i + 1] == ' ') {
      key = line.substr(0, i);
      value = line.substr(i + 2);
      hasValue = true;
      break;
    }
  }
  // A line "Name:" has the key "Name" and no value, so SongLine will not make a tag of it.
  if (!hasValue && key.ends_with(':')) key.remove_suffix(1);
  switch (phase_) {
    case Phase::kBefore:
      // Empty lines may come before the header; anything else but info_begin means this is not a
      // database.
      if (key.empty()) return {};
      if (key != "info_begin") return At(ErrNoInfo);
      phase_ = Phase::kInfo;
      return {};
    case Phase::kInfo:
      return HeaderLine(key, value);
    case Phase::kBody:
      // Inside a song every line goes to SongLine, so a directory line there is seen as a missing
      // song_end.
      if (inSong_) return SongLine(key, value, hasValue);
      return BodyLine(key, value);
  }
  return {};
}

base::Error Parser::HeaderLine(std::string_view key, std::string_view value) {
  if (key == "format") {
    int v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be the number: "2x" leaves p short of the end and is refused, as is any
    // version but 1 and 2.
    if (ec != std::errc() || p != value.data() + value.size() || (v != 1 && v != 2)) {
      return At(ErrVersion);
    }
    info_.FormatVersion = v;
    formatSeen_ = true;
  } else if (key == "fs_charset") {
    std::string up(value);
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (up != "UTF-8" && up != "UTF8") return At(ErrCharset);
    // Compared in capitals but stored as the file spells it.
    info_.FSCharset = std::string(value);
  } else if (key == "mpd_version") {
    // Purely informative, so an unsuitable value is dropped without failing the file.
    if (cleanText(value, 64)) info_.MPDVersion = std::string(value);
  } else if (key == "info_end") {
    // The body is not read until the format is known to be a supported one.
    if (!formatSeen_) return At(ErrVersion);
    if (info_.FSCharset.empty()) info_.FSCharset = "UTF-8";
    phase_ = Phase::kBody;
  }
  return {};
}

base::Error Parser::BodyLine(std::string_view key, std::string_view value) {
  // Everything up to playlist_end is passed over, so lines inside a playlist cannot disturb the
  // directory stack.
  if (inPlaylist_) {
    if (key == "playlist_end") {
      inPlaylist_ = false;
      ++stats_.Playlists;
    }
    return {};
  }
  if (key == "directory") {
    if (hasAnnounced_) return At(ErrBlocks);
    announced_.assign(value);
    hasAnnounced_ = true;
  } else if (key == "begin") {
    if (!hasAnnounced_) return At(ErrBlocks);
    // "directory" gives the bare name and "begin" the path from the root. With "A" open,
    // "directory: B" must be followed by "begin: A/B".
    std::string path = dirs_.empty() ? announced_ : dirs_.back().path + "/" + announced_;
    if (value != path) return At(ErrBlocks);
    // Tested before the push, so at most MaxDepth directories are open at once.
    if (static_cast<int64_t>(dirs_.size()) >= lim_.MaxDepth) return At(ErrLimit);
    // An unsuitable name does not stop the reading. The mark passes down to all directories below,
    // and their songs are counted as skipped instead of delivered.
    bool bad = (!dirs_.empty() && dirs_.back().bad) || !safeName(announced_);
    dirs_.push_back(Dir{std::move(path), bad});
    hasAnnounced_ = false;
    ++stats_.Directories;
  } else if (key == "end") {
    // Directories close in reverse order, and "end" must repeat the full path of the innermost
    // one.
    if (hasAnnounced_ || dirs_.empty() || value != dirs_.back().path) return At(ErrBlocks);
    dirs_.pop_back();
  } else if (key == "song_begin") {
    if (hasAnnounced_) return At(ErrBlocks);
    inSong_ = true;
    songRange_ = false;
    // song_ is reused, so each field must be set again for a new song; one left out would carry
    // over the previous song's value.
    song_.Name.assign(value);
    if (dirs_.empty()) {
      song_.Dir.clear();
      song_.Path.assign(value);
    } else {
      song_.Dir = dirs_.back().path;
      song_.Path.assign(song_.Dir).append("/").append(value);
    }
    songBad_ = (!dirs_.empty() && dirs_.back().bad) || !safeName(value);
    // Stands for an unknown duration, the same value durationMs gives for text it cannot read.
    song_.DurationMs = -1;
    song_.Format.clear();
    song_.MTime = 0;
    song_.Tags.clear();
  } else if (key == "playlist_begin") {
    if (hasAnnounced_) return At(ErrBlocks);
    // The playlist's own name is not looked at; the playlist is counted at its end.
    inPlaylist_ = true;
  } else if (key == "info_begin" || key == "info_end" || key == "song_end" ||
             key == "playlist_end") {
    return At(ErrBlocks);
  }
  return {};
}

base::Error Parser::SongLine(std::string_view key, std::string_view value, bool hasValue) {
  if (key == "song_end") {
    inSong_ = false;
    // The order decides the count: a song that has a Range and also a bad path is counted as
    // virtual.
    if (songRange_) {
      ++stats_.SkippedVirtual;
    } else if (songBad_) {
      ++stats_.SkippedPath;
    } else {
      // Skipped songs do not use up the limit. The file fails at the first acceptable song past
      // MaxSongs.
      if (stats_.Songs >= lim_.MaxSongs) return At(ErrLimit);
      ++stats_.Songs;
      // An error from the callback ends the reading and comes back to the caller unchanged; the
      // song is already counted by then. Without a callback the songs are just counted.
      if (cb_) return cb_(song_);
    }
    return {};
  }
  if (key == "Time") {
    song_.DurationMs = durationMs(value);
  } else if (key == "Range") {
    songRange_ = true;
  } else if (key == "mtime") {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // A time that is malformed or negative leaves the 0 set at song_begin.
    if (ec == std::errc() && p == value.data() + value.size() && v >= 0) song_.MTime = v;
  } else if (key == "Format") {
    if (cleanText(value, 32)) song_.Format.assign(value);
  } else if (key == "end" || key == "begin" || key == "directory" || key == "song_begin" ||
             key == "playlist_begin") {
    // A new block inside a song means its song_end is missing.
    return At(ErrBlocks);
  } else if (hasValue && TagName(key)) {
    AddTag(key, value);
  }
  return {};
}

void Parser::AddTag(std::string_view name, std::string_view value) {
  value = TrimSpace(value);
  // A bad value costs the song this one tag, not its place in the result.
  if (value.empty() || !CleanRunes(value)) return;
  if (static_cast<int64_t>(value.size()) > lim_.MaxTagBytes) {
    // Cuts back to the start of a character, as continuation bytes have the top bits 10. With a
    // limit of 4, "abcé" is 5 bytes and byte 4 is the second half of "é", so cut moves to 3 and
    // "abc" remains.
    auto cut = static_cast<size_t>(lim_.MaxTagBytes);
    while (cut > 0 && (static_cast<uint8_t>(value[cut]) & 0xC0) == 0x80) --cut;
    value = value.substr(0, cut);
  }
  if (static_cast<int64_t>(song_.Tags.size()) >= lim_.MaxTags) return;
  // Compares the shortened values, so two long ones with the same kept part count as one.
  for (const mpddb::Tag& t : song_.Tags) {
    if (t.Name == name && t.Value == value) return;
  }
  song_.Tags.push_back(mpddb::Tag{std::string(name), std::string(value)});
}

base::Error Parser::End() {
  switch (phase_) {
    case Phase::kBefore:
      return At(ErrNoInfo);
    case Phase::kInfo:
      return At(ErrEOFInBlock);
    case Phase::kBody:
      // A complete file ends between blocks at the root; anything still open means it was cut off.
      if (inSong_ || inPlaylist_ || hasAnnounced_ || !dirs_.empty()) return At(ErrEOFInBlock);
      return {};
  }
  return {};
}

}  // namespace

std::string Song::Tag(std::string_view name) const {
  // Inside Song the plain name Tag means this method, so the type needs its namespace. The first
  // match in file order wins, and a missing tag gives an empty string.
  for (const mpddb::Tag& t : Tags) {
    if (t.Name == name) return t.Value;
  }
  return {};
}

std::vector<std::string> Song::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const mpddb::Tag& t : Tags) {
    if (t.Name == name) out.push_back(t.Value);
  }
  return out;
}

Limits Limits::withDefaults() const {
  Limits l = *this;
  auto fill = [](int64_t& v, int64_t d) {
    // Zero and negative both mean "use the default", so no limit can be switched off this way. Run
    // depends on it when it casts MaxLine to an unsigned size.
    if (v <= 0) v = d;
  };
  fill(l.MaxBytes, DefaultLimits.MaxBytes);
  fill(l.MaxLine, DefaultLimits.MaxLine);
  fill(l.MaxDepth, DefaultLimits.MaxDepth);
  fill(l.MaxTags, DefaultLimits.MaxTags);
  fill(l.MaxTagBytes, DefaultLimits.MaxTagBytes);
  fill(l.MaxSongs, DefaultLimits.MaxSongs);
  return l;
}

std::string Error::Text() const {
  return fmt::format("mpddb: line {}: {}", Line, Err ? Err.Text() : "<nil>");
}

Outcome Read(compress::ByteSource& in, const Limits& limits, const Callback& cb) {
  Limits lim = limits.withDefaults();
  Parser p(lim, cb);
  Outcome out;
  Replay head(in);
  // Two bytes are enough to recognise gzip. Shorter input is no error yet; it goes on as plain
  // text, and empty input ends as ErrNoInfo.
  if (base::Result<void> r = head.Fill(2); !r) {
    out.Err = base::Error::Of(Error{0, base::files::WithoutPath(r.error())});
    return out;
  }
  // Declared outside the branch because data points into it until the run is over.
  std::optional<compress::InflateReader> gz;
  compress::ByteSource* data = &head;
  if (head.Head().starts_with("\x1f\x8b")) {
    if (base::Error e = CheckGzipHeader(head)) {
      out.Err = base::Error::Of(Error{0, base::files::WithoutPath(e)});
      return out;
    }
    gz.emplace(
        head, compress::InflateOptions{.framing = compress::Framing::kGzip, .maxOutput = SIZE_MAX});
    data = &*gz;
  }
  Limited limited(*data, lim.MaxBytes);
  out.Err = p.Run(limited);
  // Taken over after a failed run as well, so the caller can see how far it got.
  out.Info = std::move(p.info_);
  out.Stats = p.stats_;
  return out;
}

Outcome ReadFile(const std::filesystem::path& path, const Limits& limits, const Callback& cb) {
  // Non-blocking, so a named pipe in the database's place cannot stall the indexer.
  base::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    Outcome out;
    out.Err = base::Error::Of(Error{0, base::files::SysErrno(errno)});
    return out;
  }
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Ownership of the descriptor moves to the source, so any use of fd has to come before this
  // line.
  FileSource src(std::move(fd));
  return Read(src, limits, cb);
}

bool safeName(std::string_view name) {
  // Accepts 1 to 255 bytes, counted in bytes and not in characters.
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return CleanRunes(name);
}

bool cleanText(std::string_view text, size_t most) {
  return text.size() <= most && CleanRunes(text);
}

int64_t durationMs(std::string_view text) {
  std::string_view t = text;
  // from_chars does not accept a leading plus sign. A lone "+" becomes empty and is refused below.
  if (t.starts_with('+')) t.remove_prefix(1);
  double sec = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), sec);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return -1;
  // from_chars also reads "nan" and "inf". Infinity fails the upper bound of 360000 seconds, which
  // is 100 hours, but NaN compares false with everything and needs its own test.
  if (std::isnan(sec) || sec < 0 || sec > 360000) return -1;
  // Rounds to the nearest millisecond: "12.3456" gives 12346, where a plain cast would give 12345.
  return static_cast<int64_t>(std::round(sec * 1000));
}

}  // namespace sonavel::lanserver::mpddb
