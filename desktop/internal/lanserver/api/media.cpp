// Audio with byte ranges, and covers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/files.h"
#include "base/io/io.h"
#include "lanserver/api/handler.h"
#include "lanserver/cover/cover.h"

namespace sonavel::lanserver::api {
namespace {

namespace sqlite = base::sqlite;
using internal::Answer;

// The unit of streaming in audio: at most this much of a file is held in memory for one client at
// a time.
constexpr size_t kPiece = 32 * 1024;
constexpr int64_t kMaxCoverFile = 1 << 20;

// The limit of 19 digits keeps std::stoull from throwing in ParseDigits, because
// 9999999999999999999 still fits in 64 unsigned bits.
bool Digits(std::string_view s) {
  return !s.empty() && s.size() < 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> ParseDigits(std::string_view s) {
  if (!Digits(s)) return std::nullopt;
  uint64_t v = std::stoull(std::string(s));
  // Nineteen digits can still exceed the signed range, so such values are refused here, before the
  // cast could turn them negative.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Builds a strong tag from size and modification time in nanoseconds, both in hex and inside the
// quotes that HTTP requires. A file of 1000 bytes modified one second after the epoch gives
// "3e8-3b9aca00". The content is not read, so a change shows only through size or time.
std::string ETag(const struct stat& st) {
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(ns));
}

// An opened file for an answer.
struct OpenFile {
  base::files::Fd fd;
  struct stat st {};
  std::string rel, codec;
};

}  // namespace

// Reads one byte range against a file of n bytes. With n = 1000, "bytes=0-499" gives first 0 and
// length 500, "bytes=990-2000" is cut to the last 10 bytes, and "bytes=-200" gives first 800 and
// length 200. Lists and malformed text yield the default result. audio answers 206 or 416 only for
// the two named outcomes and sends the whole file otherwise.
ParsedRange parseRange(std::string_view h, int64_t n) {
  h = Trim(h);
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return {};
  std::string_view rest = Trim(h.substr(6));
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = rest.substr(0, dash), b = rest.substr(dash + 1);
  if (!a.empty()) {
    std::optional<int64_t> first = ParseDigits(a);
    if (!first) return {};
    int64_t last = n - 1;
    if (!b.empty()) {
      std::optional<int64_t> second = ParseDigits(b);
      // A reversed pair such as 5-2 is malformed, not unsatisfiable, so it must not lead to a 416.
      if (!second || *second < *first) return {};
      last = std::min(last, *second);
    }
    // Since first < n and last >= first, the length is at least 1. For an empty file no start
    // passes this test.
    if (*first < n) return {RangeOutcome::kSatisfiable, *first, last - *first + 1};
    return {RangeOutcome::kNotSatisfiable, 0, 0};
  }
  std::optional<int64_t> suffix = ParseDigits(b);
  if (!suffix) return {};
  if (*suffix == 0 || n == 0) return {RangeOutcome::kNotSatisfiable, 0, 0};
  // A suffix longer than the file means the whole file: n = 1000 with "-5000" gives first 0 and
  // length 1000.
  int64_t len = std::min(n, *suffix);
  return {RangeOutcome::kSatisfiable, n - len, len};
}

// Weak comparison, as If-None-Match calls for: a W/ prefix is ignored and "*" matches whatever the
// tag is. Splitting at commas works because tags from ETag hold only hex digits, a dash and
// quotes.
bool matchesETag(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = Trim(header.substr(0, comma));
    if (part == "*" || part == tag || (part.starts_with("W/") && part.substr(2) == tag))
      return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::string audioType(std::string_view codec, std::string_view rel) {
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  std::string_view name = rel.substr(rel.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : name.substr(dot))
      ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The Ogg extensions are tested before the codec, because the container decides the type: a FLAC
  // stream in an .oga file must go out as audio/ogg.
  if (ext == ".ogg" || ext == ".oga" || ext == ".opus") return "audio/ogg";
  if (codec == "mp3") return "audio/mpeg";
  if (codec == "aac") return "audio/aac";
  if (codec == "wav") return "audio/wav";
  if (codec == "flac") return "audio/flac";
  if (codec == "alac" || codec == "mp4-aac") return "audio/mp4";
  if (codec == "opus" || codec == "vorbis") return "audio/ogg";
  return "application/octet-stream";
}

namespace internal {

// Looks up the track and opens its file on the pool, then settles the caching and range headers,
// and finally streams the body in pieces. The lambda fills file by reference, which holds because
// the coroutine stays suspended until it is done. The descriptor that was measured is also the one
// read, so size, tag and body belong to the same file even if the path is replaced meanwhile.
Task<void> Handler::audio(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!TrackForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  std::optional<OpenFile> file;
  Answer a = co_await OnPool([&]() -> Answer {
    std::string rel, codec;
    {
      // The inner block ends the life of statement, connection and lease, in that order, before
      // the file is touched, so a slow disk does not hold up the database.
      std::optional<index::Lease> lease = o_.Store->Acquire();
      if (!lease) return Answer::NotFound();
      auto [ctx, cancel] = ctxFor(r);
      base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
      if (!c) return Answer::Fail(c.error());
      base::Result<sqlite::Statement> st =
          (*c)->Prepare("SELECT rel, codec, file_name FROM track WHERE id = ?");
      if (!st) return Answer::Fail(st.error());
      if (auto b = st->BindText(1, id); !b) return Answer::Fail(b.error());
      base::Result<bool> row = st->Step();
      if (!row) return Answer::Fail(row.error());
      if (!*row) return Answer::NotFound();
      rel = st->ColumnIsNull(0) ? "" : st->ColumnText(0);
      codec = st->ColumnIsNull(1) ? "" : st->ColumnText(1);
    }
    std::shared_ptr<const paths::Guard> g = Guard();
    if (!g) return Answer::NotFound();
    base::Result<paths::Opened> opened = g->Open(rel);
    if (!opened) return Answer::NotFound();
    OpenFile f{std::move(opened->Handle), {}, rel, codec};
    if (::fstat(f.fd.Get(), &f.st) != 0) return Answer::NotFound();
    if (codec.empty() || codec == "unknown") return Answer::NotFound();
    file.emplace(std::move(f));
    return Answer{};
  });
  // An Answer with neither err nor code means success, and only then is file set.
  if (a.err || !a.code.empty()) co_return co_await Send(w, r, std::move(a));

  const int64_t size = file->st.st_size;
  const std::string tag = ETag(file->st);
  w.Headers().Set("Accept-Ranges", "bytes");
  w.Headers().Set("ETag", tag);
  w.Headers().Set("Cache-Control", "private, max-age=0");
  // Tested before Range, so a client with a current copy gets 304 even when it asks for a part.
  // The headers above are already set and go out with it.
  if (std::string inm = r.Headers.Get("If-None-Match"); !inm.empty() && matchesETag(inm, tag)) {
    w.WriteHeader(304);
    co_return;
  }
  int64_t first = 0, length = size;
  int status = 200;
  if (std::string range = r.Headers.Get("Range"); !range.empty()) {
    std::string ifRange = r.Headers.Get("If-Range");
    // If-Range needs an exact match. A weak tag, an older tag or a date fails it, and the client
    // gets the full file with 200 instead of a part that does not fit what it holds.
    if (ifRange.empty() || ifRange == tag) {
      ParsedRange pr = parseRange(range, size);
      if (pr.outcome == RangeOutcome::kSatisfiable) {
        status = 206;
        first = pr.first;
        length = pr.length;
      } else if (pr.outcome == RangeOutcome::kNotSatisfiable) {
        w.Headers().Set("Content-Range", fmt::format("bytes */{}", size));
        co_return co_await writeError(w, 416, "range_not_satisfiable", "range outside the file");
      }
    }
  }
  w.Headers().Set("Content-Type", audioType(file->codec, file->rel));
  w.Headers().Set("Content-Length", std::to_string(length));
  if (status == 206) {
    // The end position is inclusive: first 800 and length 200 of 1000 become "bytes 800-999/1000".
    w.Headers().Set("Content-Range",
                    fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
  }
  w.WriteHeader(status);
  if (r.Method == "HEAD") co_return;
  // Each read captures a share of the descriptor, so it stays open for as long as a read on the
  // pool may use it.
  auto fd = std::make_shared<base::files::Fd>(std::move(file->fd));
  int64_t off = first, left = length;
  // A range of 40000 bytes goes out as pieces of 32768 and 7232. A short read is fine, since off
  // and left advance by what was really read.
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece));
    auto read = [fd, off, want] {
      std::string buf(want, '\0');
      ssize_t n = ::pread(fd->Get(), buf.data(), want, off);
      buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return buf;
    };
    std::string piece = co_await hs::Offload(pool_, std::move(read));
    if (piece.empty()) co_return;  // the file shrank or failed: the answer ends short
    // Renewed for each piece, so the timeout limits a stalled client and not the length of a whole
    // song.
    w.SetWriteDeadline(std::chrono::steady_clock::now() + o_.WriteTimeout);
    if (!co_await w.Write(piece)) co_return;  // the client left or stalled
    off += static_cast<int64_t>(piece.size());
    left -= static_cast<int64_t>(piece.size());
  }
}

Task<void> Handler::trackCover(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!TrackForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  co_await cover(w, r, id, false);
}

Task<void> Handler::albumCover(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!AlbumForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  co_await cover(w, r, id, true);
}

// Serves the picture embedded in the audio file, or else the cover image in its folder. For an
// album the first track with a cover stands in, where a missing disc number counts as disc 1 and
// tracks without a number sort behind the numbered ones. The id is taken by value, so the
// coroutine owns it across suspensions.
Task<void> Handler::cover(ResponseWriter& w, Request& r, std::string id, bool ofAlbum) {
  std::string tag, mime, bytes;
  Answer a = co_await OnPool([&]() -> Answer {
    std::string rel, codec;
    bool embedded = false;
    {
      std::optional<index::Lease> lease = o_.Store->Acquire();
      if (!lease) return Answer::NotFound();
      auto [ctx, cancel] = ctxFor(r);
      base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
      if (!c) return Answer::Fail(c.error());
      base::Result<sqlite::Statement> st = (*c)->Prepare(
          ofAlbum ? "SELECT rel, codec, embedded_cover FROM track WHERE album_id = ? AND "
                    "has_cover = 1 ORDER BY coalesce(disc_no, 1), coalesce(track_no, 100000), "
                    "sort_key, id LIMIT 1"
                  : "SELECT rel, codec, embedded_cover FROM track WHERE id = ? AND has_cover = 1");
      if (!st) return Answer::Fail(st.error());
      if (auto b = st->BindText(1, id); !b) return Answer::Fail(b.error());
      base::Result<bool> row = st->Step();
      if (!row) return Answer::Fail(row.error());
      if (!*row) return Answer::NotFound();
      rel = st->ColumnIsNull(0) ? "" : st->ColumnText(0);
      codec = st->ColumnIsNull(1) ? "" : st->ColumnText(1);
      embedded = !st->ColumnIsNull(2) && st->ColumnInt64(2) == 1;
    }
    std::shared_ptr<const paths::Guard> g = Guard();
    if (!g) return Answer::NotFound();
    // Any failure in here, from opening to extracting, falls through to the folder cover instead
    // of ending the request.
    if (embedded) {
      if (base::Result<paths::Opened> f = g->Open(rel)) {
        struct stat st {};
        if (::fstat(f->Handle.Get(), &st) == 0) {
          base::io::FileReaderAt reader(f->Handle.Get());
          if (base::Result<cover::Picture> p = cover::Extract(reader, st.st_size, codec)) {
            tag = ETag(st);
            mime = p->MIME;
            bytes = std::move(p->Data);
            return Answer{};
          }
        }
      }
    }
    size_t slash = rel.rfind('/');
    // "a/b.mp3" gives "a", and a track at the top level gives the empty path.
    std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    index::GuardFiles files(*g);
    base::Result<index::CoverFile> cf = index::OpenFolderCover(files, dir);
    if (!cf) return Answer::NotFound();
    struct stat st {};
    if (::fstat(cf->File.Get(), &st) != 0) return Answer::NotFound();
    // One byte more than the limit, so that an oversized file shows itself: exactly 1048576 bytes
    // pass, while one more fills the buffer and is refused below.
    std::string buf(static_cast<size_t>(kMaxCoverFile + 1), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n =
          ::pread(cf->File.Get(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Answer::NotFound();
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(kMaxCoverFile)) return Answer::NotFound();
    buf.resize(got);
    tag = ETag(st);
    mime = cf->MIME;
    bytes = std::move(buf);
    return Answer{};
  });
  if (a.err || !a.code.empty()) co_return co_await Send(w, r, std::move(a));
  // sendImage
  w.Headers().Set("ETag", tag);
  w.Headers().Set("Cache-Control", "private, max-age=0");
  // The image is already in memory here, so a 304 saves the transfer but not the read.
  if (std::string inm = r.Headers.Get("If-None-Match"); !inm.empty() && matchesETag(inm, tag)) {
    w.WriteHeader(304);
    co_return;
  }
  w.Headers().Set("Content-Type", mime);
  w.Headers().Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)co_await w.Write(bytes);
}

}  // namespace internal
}  // namespace sonavel::lanserver::api
