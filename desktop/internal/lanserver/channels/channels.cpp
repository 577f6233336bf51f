/*
 * Turns configured sources into channels and works out by arithmetic what each one plays at a
 * given instant. Build fetches candidate rows by folder, search or playlist, drops those that
 * cannot be scheduled, and either adds a channel to a new set or records why it was refused. At
 * splits the time since the epoch into a cycle number and a position, then looks the position up
 * in the order of that cycle. Orders depend on the channel's identifier, items and cycle number
 * alone; the mutex-guarded cache saves work and does not affect the answer.
 */
#include "lanserver/channels/channels.h"

#include <stdlib.h>

#include <algorithm>
#include <climits>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "lanserver/ids/ids.h"
#include "lanserver/index/sortkey.h"

namespace sonavel::lanserver::channels {
namespace {

namespace sqlite = base::sqlite;

// Folder and search queries stop here through SQL LIMIT; rows beyond it are not counted as
// skipped.
constexpr int64_t kMaxRows = 100'000;
constexpr size_t kMaxPlaylistBytes = 1 << 20;
// Longest accepted playlist line in bytes, its line feed included.
constexpr size_t kLineBuffer = 4098;
constexpr size_t kMaxEntries = 100'000;

// C++ division rounds toward zero, which would put times just before the epoch into cycle 0.
// FloorDiv(-1, 21000) gives -1, so the position in the cycle becomes 20999 and stays non-negative.
// `b` must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// One candidate track.
struct Row {
  // NULL is kept apart from 0 here, so Build can tell an unknown rate, channel count or duration
  // from a stored one.
  std::string id;
  std::optional<int64_t> dur, playable, rate, ch;
  std::optional<std::string> codec;
};

std::optional<int64_t> IntOrNull(const sqlite::Statement& st, int col) {
  if (st.ColumnIsNull(col)) return std::nullopt;
  return st.ColumnInt64(col);
}

const base::ErrorId ErrQuery{"index query failed"};

// Every row of a prepared candidate query.
base::Result<std::vector<Row>> ReadRows(sqlite::Statement& st) {
  std::vector<Row> rows;
  for (;;) {
    base::Result<bool> more = st.Step();
    // Whatever stopped the step, the caller sees this one error and the rows read so far are
    // dropped.
    if (!more) return ErrQuery;
    if (!*more) return rows;
    Row r;
    r.id = st.ColumnText(0);
    r.dur = IntOrNull(st, 1);
    if (!st.ColumnIsNull(2)) r.codec = st.ColumnText(2);
    r.playable = IntOrNull(st, 3);
    r.rate = IntOrNull(st, 4);
    r.ch = IntOrNull(st, 5);
    rows.push_back(std::move(r));
  }
}

// ReadRows addresses these columns by number, so both must change together, and each query has to
// name the track table `t`.
constexpr std::string_view kColumns =
    "t.id, t.duration_ms, t.codec, t.playable, t.sample_rate, t.channels";

struct Candidates {
  // `skipped` holds source entries that never became a row; Build adds the rows it rejects itself.
  std::vector<Row> rows;
  int64_t skipped = 0;
};

base::Result<Candidates> FolderRows(sqlite::Database& db, std::string_view folder,
                                    const std::function<bool(std::string_view)>& safeRel) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // "/" is empty by now, so safeRel also decides whether the bare root may be a source.
  if (!safeRel(folder)) return base::Error::New("folder not valid");
  base::Result<sqlite::Statement> st = db.Prepare(fmt::format(
      "SELECT {} FROM track t WHERE t.rel > ? AND t.rel < ? ORDER BY t.rel LIMIT ?", kColumns));
  if (!st) return ErrQuery;
  std::string f(folder);
  // "0" is the byte right after "/", so under bytewise comparison the two bounds enclose what lies
  // below the folder at any depth. "Jazz" takes in "Jazz/Live/b.mp3" but not "Jazz2/c.mp3", and
  // wildcard characters in a folder name need no escaping.
  if (!st->BindText(1, f + "/") || !st->BindText(2, f + "0") || !st->BindInt64(3, kMaxRows)) {
    return ErrQuery;
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, ReadRows(*st));
  return Candidates{std::move(rows), 0};
}

base::Result<Candidates> SearchRows(sqlite::Database& db, std::string_view search) {
  std::string match = index::MatchQuery(search, true);
  if (match.empty()) return base::Error::New("search has no word");
  // Sorting by path instead of relevance gives the same index the same item order, on which the
  // timeline rests.
  base::Result<sqlite::Statement> st =
      db.Prepare(fmt::format("SELECT {} FROM track t JOIN track_fts ON track_fts.rowid = t.rowid "
                             "WHERE track_fts MATCH ? ORDER BY t.rel LIMIT ?",
                             kColumns));
  if (!st || !st->BindText(1, match) || !st->BindInt64(2, kMaxRows)) return ErrQuery;
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, ReadRows(*st));
  return Candidates{std::move(rows), 0};
}

// The roots as given, then the resolved form of each that differs.
std::vector<std::string> WithRealPaths(const std::vector<std::string>& roots) {
  // The configured spellings stay in front because ParsePlaylist takes the first root that
  // matches. Resolved forms are added so that absolute lines written through a symbolic link's
  // target match too.
  std::vector<std::string> out = roots;
  for (const std::string& r : roots) {
    // With a null buffer realpath allocates the result, which has to go back through free. A root
    // that cannot be resolved keeps its configured form.
    char* real = ::realpath(r.c_str(), nullptr);
    if (real == nullptr) continue;
    std::string s(real);
    ::free(real);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

base::Result<Candidates> PlaylistRows(sqlite::Database& db, std::string_view name,
                                      const std::vector<std::string>& roots,
                                      const paths::Guard* playlists,
                                      const std::function<bool(std::string_view)>& safeRel) {
  if (playlists == nullptr) return base::Error::New("mpd_playlists not set");
  base::Result<paths::Opened> f = playlists->Open(name);
  if (!f) return base::Error::New("playlist file not readable");
  // Borrows the descriptor from `f` and never closes it, so `f` has to outlive the parse.
  struct FdReader final : base::io::Reader {
    explicit FdReader(int fd) : fd(fd) {}
    base::io::ReadResult Read(std::span<std::byte> buf) override {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return {0, base::files::SysErrno(errno)};
      if (n == 0) return {0, base::io::EOFError()};
      return {static_cast<size_t>(n), {}};
    }
    int fd;
  } reader(f->Handle.Get());
  Playlist list = ParsePlaylist(reader, WithRealPaths(roots), safeRel);
  base::Result<sqlite::Statement> st =
      db.Prepare(fmt::format("SELECT {} FROM track t WHERE t.id = ?", kColumns));
  if (!st) return ErrQuery;
  Candidates c;
  c.skipped = list.skipped;
  // Identifiers are derived from the relative path, so each entry is looked up by the identifier
  // it would have. Playlist order is kept and a path listed twice plays twice. The statement is
  // reset before each new binding because it is reused.
  for (const std::string& p : list.paths) {
    if (!st->Reset() || !st->BindText(1, ids::make("tr_", p))) return ErrQuery;
    SONAVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, ReadRows(*st));
    if (rows.empty()) {
      ++c.skipped;
    } else {
      c.rows.push_back(std::move(rows.front()));
    }
  }
  return c;
}

}  // namespace

uint64_t seedOf(std::string_view id, int64_t cycle) {
  std::string input(id);
  // The zero byte separates the parts: without it "ch_1" in cycle 23 and "ch_12" in cycle 3 would
  // hash the same text.
  input.push_back('\0');
  input += std::to_string(cycle);
  base::crypto::Sha256Digest d = base::crypto::Sha256(input);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | d[i];
  return seed;
}

// `total_` is summed from Items, which works because Items is declared before it and is therefore
// initialised first. At divides by the total, so the list must not be empty and durations must be
// positive.
Channel::Channel(std::string id, std::string name, std::string description, std::string mode,
                 bool shuffle, std::vector<Item> items, int sampleRate, int channels)
    : ID(std::move(id)),
      Name(std::move(name)),
      Description(std::move(description)),
      Mode(std::move(mode)),
      Shuffle(shuffle),
      Items(std::move(items)),
      SampleRate(sampleRate),
      Channels(channels),
      total_([this] {
        int64_t t = 0;
        for (const Item& i : Items) t += i.DurMs;
        return t;
      }()) {}

std::shared_ptr<const Channel::CycleOrder> Channel::order(int64_t cycle) const {
  std::scoped_lock l(mu_);
  if (auto it = cache_.find(cycle); it != cache_.end()) return it->second;
  auto o = std::make_shared<CycleOrder>();
  const size_t count = Items.size();
  o->perm.resize(count);
  for (size_t i = 0; i < count; ++i) o->perm[i] = i;
  if (Shuffle) {
    SplitMix64 rnd(seedOf(ID, cycle));
    // A Fisher-Yates shuffle from the end, one draw per step. The number and order of draws shape
    // the schedule, so changing them changes what plays. The test on `count` stops the loop when
    // the list is empty and `count - 1` wraps around.
    for (size_t i = count - 1; i >= 1 && count > 1; --i) {
      size_t j = static_cast<size_t>(rnd.next() % (i + 1));
      std::swap(o->perm[i], o->perm[j]);
    }
  }
  o->start.resize(count);
  int64_t at = 0;
  // Start times are running sums in playing order: durations 3000, 1000 and 2000 give starts 0,
  // 3000 and 4000.
  for (size_t k = 0; k < count; ++k) {
    o->start[k] = at;
    at += Items[o->perm[k]].DurMs;
  }
  // With cycles 4 and 5 held, asking for 6 empties the cache first. Callers still using an old
  // order keep it alive through their shared pointer.
  if (cache_.size() >= 2) cache_.clear();
  cache_.emplace(cycle, o);
  return o;
}

Position Channel::At(base::WallTime t, int n) const {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t ms = (ns - kEpochUnixMs * 1'000'000) / 1'000'000;  // toward zero
  int64_t cycle = FloorDiv(ms, total_);
  const int64_t pos = ms - cycle * total_;
  std::shared_ptr<const CycleOrder> o = order(cycle);
  // upper_bound finds the first item starting after `pos`, and the one before it is playing. With
  // starts 0, 1000 and 7000, position 1000 yields index 1 at offset 0. The first start is 0 and
  // `pos` is not negative, so the subtraction cannot go below 0.
  size_t k = static_cast<size_t>(std::upper_bound(o->start.begin(), o->start.end(), pos) -
                                 o->start.begin() - 1);
  Position p;
  const Item& cur = Items[o->perm[k]];
  p.TrackID = cur.TrackID;
  p.DurMs = cur.DurMs;
  p.OffsetMs = pos - o->start[k];
  for (int i = 0; i < n; ++i) {
    // Past the last item the walk moves into the next cycle and its own order. A channel with one
    // item does so on every step.
    if (++k >= Items.size()) {
      k = 0;
      o = order(++cycle);
    }
    p.Next.push_back(Items[o->perm[k]]);
  }
  return p;
}

std::shared_ptr<const Channel> Set::Get(std::string_view id) const {
  auto it = byID_.find(std::string(id));
  return it == byID_.end() ? nullptr : it->second;
}

void Set::Add(std::shared_ptr<const Channel> c) {
  // The identifier is read before `c` is moved from on the next line. emplace keeps an existing
  // entry, so identifiers are expected to be unique within a set.
  byID_.emplace(c->ID, c);
  list_.push_back(std::move(c));
}

Built Build(const base::Context& ctx, sqlite::Database& db, int64_t rev,
            const std::vector<std::string>& roots, const paths::Guard* playlists,
            const std::function<bool(std::string_view)>& safeRel,
            const std::vector<config::Channel>& configured) {
  auto set = std::make_shared<Set>();
  set->Revision = rev;
  Built out;
  // Lets a cancelled context interrupt a running query, which then refuses its channel as a failed
  // query. The loop has no early return, so the handler is removed again below before the
  // connection goes back to the caller.
  db.SetProgressHandler(1000, [ctx] { return ctx.Done(); });
  for (const config::Channel& cfg : configured) {
    Result res{cfg.ID, 0, 0, ""};
    // When several sources are set, folder wins over search and search over playlist.
    base::Result<Candidates> cand = !cfg.Folder.empty()   ? FolderRows(db, cfg.Folder, safeRel)
                                    : !cfg.Search.empty() ? SearchRows(db, cfg.Search)
                                    : !cfg.Playlist.empty()
                                        ? PlaylistRows(db, cfg.Playlist, roots, playlists, safeRel)
                                        : base::Result<Candidates>(base::Error::New("no source"));
    if (!cand) {
      res.Refused = cand.error().Text();
      out.results.push_back(std::move(res));
      continue;
    }
    res.Skipped = cand->skipped;
    const std::string mode = cfg.Mode.empty() ? "schedule" : cfg.Mode;
    int rate = 0, chans = 0;
    if (mode == "icy") {
      bool ok = !cand->rows.empty();
      // All candidates are checked here, even those the playable filter would drop later. A `rate`
      // of 0 means no row has set the format yet; after a 44100 Hz file, one at 48000 Hz refuses
      // the channel.
      for (const Row& r : cand->rows) {
        if (!r.codec || *r.codec != "mp3" || !r.rate || !r.ch ||
            (rate != 0 && (*r.rate != rate || *r.ch != chans))) {
          ok = false;
          break;
        }
        rate = static_cast<int>(*r.rate);
        chans = static_cast<int>(*r.ch);
      }
      if (!ok) {
        res.Refused = "icy mode needs MP3 files with one sample rate and channel count";
        out.results.push_back(std::move(res));
        continue;
      }
    }
    std::vector<Item> items;
    for (const Row& r : cand->rows) {
      // Only positive durations pass, which keeps the total above 0 and the start times strictly
      // rising.
      if (r.playable == 1 && r.dur && *r.dur > 0) {
        items.push_back({r.id, *r.dur});
      } else {
        ++res.Skipped;
      }
    }
    if (items.empty()) {
      res.Refused = "no playable track with a known duration";
      res.Skipped = cand->skipped + static_cast<int64_t>(cand->rows.size());
      out.results.push_back(std::move(res));
      continue;
    }
    // Counted before the vector is moved into the channel.
    res.Tracks = static_cast<int64_t>(items.size());
    set->Add(std::make_shared<Channel>(cfg.ID, cfg.Name, cfg.Description, mode, cfg.Shuffle,
                                       std::move(items), rate, chans));
    out.results.push_back(std::move(res));
  }
  db.SetProgressHandler(0, {});
  out.set = std::move(set);
  return out;
}

Playlist ParsePlaylist(base::io::Reader& r, const std::vector<std::string>& roots,
                       const std::function<bool(std::string_view)>& safeRel) {
  Playlist out;
  std::vector<std::string> cleanRoots;
  for (const std::string& root : roots) cleanRoots.push_back(base::files::Clean(root));
  // Three things survive from one read to the next: the unsplit text, the byte count, and whether
  // the current line is being thrown away.
  std::string pending;  // read but not yet split into lines
  size_t total = 0;
  bool eof = false, first = true, dropping = false;
  auto handle = [&](std::string line) {
    if (first) {
      first = false;
      if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    bool blank = std::all_of(line.begin(), line.end(),
                             [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    // An empty line counts as blank, so front() is reached only with text present. Blank lines and
    // comments are not counted as skipped.
    if (blank || line.front() == '#') return;
    std::string entry;
    if (line.find("://") != std::string::npos) {
      ++out.skipped;
      return;
    }
    if (line.front() != '/') {
      entry = line;
    } else {
      std::string clean = base::files::Clean(line);
      for (const std::string& root : cleanRoots) {
        // The closing slash keeps "/srv/music2/x.mp3" out of root "/srv/music". Root "/" already
        // ends in one, and a second would match nothing.
        std::string prefix = root == "/" ? "/" : root + "/";
        if (clean.size() > prefix.size() && clean.starts_with(prefix)) {
          entry = clean.substr(prefix.size());
          break;
        }
      }
      if (entry.empty()) {
        ++out.skipped;
        return;
      }
    }
    if (!safeRel(entry)) {
      ++out.skipped;
      return;
    }
    out.paths.push_back(std::move(entry));
  };
  // Reading ends once enough paths are accepted; what follows is neither parsed nor counted.
  while (out.paths.size() < kMaxEntries) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      if (pending.size() >= kLineBuffer) {
        // A line longer than the buffer is read to its end and dropped.
        if (!dropping) ++out.skipped;
        dropping = true;
        pending.clear();
      }
      // The size limit acts like the end of the file, so paths accepted up to there are kept.
      if (total >= kMaxPlaylistBytes) {
        eof = true;
        continue;
      }
      std::byte buf[4096];
      size_t want = std::min(sizeof buf, kMaxPlaylistBytes - total);
      base::io::ReadResult rr = r.Read(std::span<std::byte>(buf, want));
      // Bytes are taken before the error is looked at, so a read that returns both loses no text.
      pending.append(reinterpret_cast<const char*>(buf), rr.n);
      total += rr.n;
      if (rr.err) eof = true;  // the end, or a read error: what was accepted stays
      continue;
    }
    if (nl == std::string::npos) {  // the last line, without a line feed
      if (!pending.empty() && !dropping) handle(std::move(pending));
      break;
    }
    std::string line = pending.substr(0, nl + 1);
    pending.erase(0, nl + 1);
    // This piece is the tail of a long line already counted, and its line feed ends the dropping.
    if (dropping) {
      dropping = false;
      continue;
    }
    // One read can add 4096 bytes to a nearly full buffer, so a line may arrive complete and still
    // be too long.
    if (line.size() > kLineBuffer) {
      ++out.skipped;
      continue;
    }
    handle(std::move(line));
  }
  return out;
}

}  // namespace sonavel::lanserver::channels
