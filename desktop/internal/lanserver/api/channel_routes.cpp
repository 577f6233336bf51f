// The radio channel endpoints: the list, where a channel stands now, the ICY
// stream of an "icy" channel, and the channel part of the search.
#include <unistd.h>

#include "base/io/io.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "lanserver/api/handler.h"
#include "lanserver/channels/relay.h"
#include "lanserver/index/sortkey.h"

namespace sonavel::lanserver::api {

// Splits a text into folded words, for the query and the channel texts alike, so that the two can
// be compared. Apostrophes are removed first, which makes "don't" one word, "dont". Punctuation is
// trimmed only at the ends: "(live!)" gives "live", while a hyphen inside a word stays.
std::vector<std::string> queryWords(std::string_view text) {
  std::string cleaned;
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r == U'\'' || r == U'\u2019') continue;
    base::utf8::AppendRune(cleaned, r);
  }
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string folded = index::SortKey(piece);
    static constexpr std::string_view kTrim = " .,;:!?-_()[]{}\"/\\";
    size_t a = folded.find_first_not_of(kTrim);
    // A piece made up of punctuation alone yields no word, so the query "!!?" gives an empty list.
    if (a == std::string::npos) return;
    size_t b = folded.find_last_not_of(kTrim);
    out.push_back(folded.substr(a, b - a + 1));
  };
  size_t start = std::string::npos, i = 0;
  std::string_view s = cleaned;
  while (i < s.size()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    // Bytes that do not decode count as part of a word and never as a space.
    bool space = d.rune != base::utf8::kRuneError && base::unicode::IsWhiteSpace(d.rune);
    if (space && start != std::string::npos) {
      add(s.substr(start, i - start));
      start = std::string::npos;
    } else if (!space && start == std::string::npos) {
      start = i;
    }
    i += d.width;
  }
  // The loop adds a word only on meeting the space after it, so one that runs to the end of the
  // text is added here.
  if (start != std::string::npos) add(s.substr(start));
  return out;
}

namespace internal {
namespace {

namespace sqlite = base::sqlite;

// A Channel record; `now` left out when its track is not in the index.
base::Result<std::string> ChannelRecord(const channels::Channel& ch, TrackLoader& loader,
                                        base::WallTime at) {
  json::Writer jw(json::Escaping::kStandard);
  jw.BeginObject().Member("id", ch.ID).Member("name", clamp(ch.Name, 80));
  // An empty description is left out of the record rather than written as an empty string.
  if (std::string d = clamp(ch.Description, 200); !d.empty()) jw.Member("description", d);
  jw.Member("mode", ch.Mode);
  channels::Position p = ch.At(at, 0);
  base::Result<TrackRow> t = loader.get(p.TrackID);
  if (t) {
    jw.Key("now");
    WriteTrack(jw, *t);
  } else if (!base::Is(t.error(), ErrNoRow)) {
    return t.error();
  }
  jw.EndObject();
  return *jw.Finish();
}

// Each query word must begin some word of the channel, in whatever order. An empty query would
// match every channel, so the caller has to turn that away first.
bool MatchesAll(const std::vector<std::string>& query, const std::vector<std::string>& words) {
  for (const std::string& q : query) {
    bool found = std::any_of(words.begin(), words.end(),
                             [&](const std::string& w) { return w.starts_with(q); });
    if (!found) return false;
  }
  return true;
}

// A file read through a descriptor it owns.
class OwnedFile final : public base::io::ReaderAt {
 public:
  explicit OwnedFile(base::files::Fd fd) : fd_(std::move(fd)), r_(fd_.Get()) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    return r_.ReadAt(buf, off);
  }

 private:
  // Must stay declared before r_, which is built from the descriptor held here and reads through
  // it.
  base::files::Fd fd_;
  base::io::FileReaderAt r_;
};

}  // namespace

base::Result<std::vector<std::string>> Handler::searchChannels(const base::Context& ctx,
                                                               sqlite::Database& db,
                                                               std::string_view q, int64_t limit,
                                                               base::WallTime at) const {
  (void)ctx;  // the connection's statements already stop with it
  std::vector<std::string> out;
  std::vector<std::string> words = queryWords(q);
  if (words.empty()) return out;
  // Holding the pointer keeps this set alive while it is walked, even if another takes its place.
  std::shared_ptr<const channels::Set> set = Channels();
  if (!set) return out;
  SONAVEL_ASSIGN_OR_RETURN(TrackLoader loader, TrackLoader::New(db));
  for (const auto& ch : set->List()) {
    // Matches come in the order of the set, without ranking, so the limit keeps the first ones.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (!MatchesAll(words, queryWords(ch->Name + " " + ch->Description))) continue;
    SONAVEL_ASSIGN_OR_RETURN(std::string rec, ChannelRecord(*ch, loader, at));
    out.push_back(std::move(rec));
  }
  return out;
}

Task<void> Handler::channelList(ResponseWriter& w, Request& r) {
  // Database work blocks, so it runs on the pool, and the coroutine waits for it before sending.
  // The references the lambda captures stay valid for that reason.
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::JSON(R"({"channels":[]})");
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    base::Result<TrackLoader> loader = TrackLoader::New(**c);
    if (!loader) return Answer::Fail(loader.error());
    // Read once, so that all channels are placed at the same moment.
    const base::WallTime at = Now();
    std::shared_ptr<const channels::Set> set = Channels();
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject().Key("channels").BeginArray();
    if (set) {
      for (const auto& ch : set->List()) {
        base::Result<std::string> rec = ChannelRecord(*ch, *loader, at);
        if (!rec) return Answer::Fail(rec.error());
        jw.Raw(*rec);
      }
    }
    jw.EndArray().EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

Task<void> Handler::channelNow(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  std::shared_ptr<const channels::Set> set = Channels();
  // A malformed ID, no set at all and an unknown channel all end as null here and share one
  // answer.
  std::shared_ptr<const channels::Channel> ch = ChannelForm(id) && set ? set->Get(id) : nullptr;
  if (!ch) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotFound();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    base::Result<TrackLoader> loader = TrackLoader::New(**c);
    if (!loader) return Answer::Fail(loader.error());
    const base::WallTime t = Now();
    channels::Position p = ch->At(t, 5);
    base::Result<TrackRow> cur = loader->get(p.TrackID);
    // Without its current track the channel has nothing to report, hence 404. A missing track
    // among the next ones is only skipped, so that list may hold fewer than five.
    if (!cur)
      return base::Is(cur.error(), ErrNoRow) ? Answer::NotFound() : Answer::Fail(cur.error());
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject()
        .Member("channelId", ch->ID)
        .Member("mode", ch->Mode)
        .Member(
            "serverTimeMs",
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    jw.Key("track");
    WriteTrack(jw, *cur);
    jw.Member("offsetMs", p.OffsetMs).Key("next").BeginArray();
    for (const channels::Item& item : p.Next) {
      base::Result<TrackRow> n = loader->get(item.TrackID);
      if (!n) {
        if (base::Is(n.error(), ErrNoRow)) continue;
        return Answer::Fail(n.error());
      }
      WriteTrack(jw, *n);
    }
    jw.EndArray().EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

// Each success must be matched by one releaseListener. With a limit of 2 the count goes from 0 to
// 1 to 2, and the third caller is refused.
bool Handler::acquireListener(const std::string& id) {
  std::scoped_lock l(listenersMu_);
  int64_t& n = listeners_[id];
  if (n >= o_.MaxListeners) {
    // The lookup above creates an entry of 0, which is removed again when the limit allows nobody.
    if (n == 0) listeners_.erase(id);
    return false;
  }
  ++n;
  return true;
}

void Handler::releaseListener(const std::string& id) {
  std::scoped_lock l(listenersMu_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // Drops the entry with its last listener, so the map does not grow with channels nobody hears.
  if (--it->second < 1) listeners_.erase(it);
}

Task<void> Handler::channelStream(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  std::shared_ptr<const channels::Set> set = Channels();
  std::shared_ptr<const channels::Channel> ch = ChannelForm(id) && set ? set->Get(id) : nullptr;
  if (!ch) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  if (ch->Mode != "icy") {
    co_return co_await writeError(w, 404, "not_icy_channel",
                                  "this channel has a schedule, not a stream");
  }
  if (!acquireListener(ch->ID)) {
    w.Headers().Set("Retry-After", "30");
    co_return co_await writeError(w, 503, "listener_limit",
                                  "the channel has the most listeners it allows");
  }
  // Gives the place back on every way out from here on, including a HEAD request and a failed
  // flush. It keeps its own copy of the ID.
  struct Release {
    Handler* h;
    std::string id;
    ~Release() { h->releaseListener(id); }
  } release{this, ch->ID};

  w.Headers().Set("Content-Type", "audio/mpeg");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Icy-Name", clamp(ch->Name, 80));
  int64_t metaint = 0;
  if (r.Headers.Get("Icy-MetaData") == "1") {
    metaint = o_.MetaInt;
    w.Headers().Set("Icy-Metaint", std::to_string(metaint));
  }
  w.WriteHeader(200);
  // Named, not a temporary of a condition: GCC 12 mishandles those around a
  // co_await.
  const base::Result<void> flushed = co_await w.Flush();
  if (!flushed || r.Method == "HEAD") co_return;

  auto [ctx, cancel] = base::WithCancel(r.Ctx());
  // The stream ends either with the request or with the server's own stop signal, since both reach
  // the same context.
  base::DoneRegistration stop = o_.StreamStop.OnDone([cancel = cancel] { cancel(); });
  const auto timeout = o_.WriteTimeout;
  channels::WriteFn write = [&w, timeout](std::string_view b) -> Task<base::Error> {
    // The deadline is set anew for each write, so it limits how long one write may stall and not
    // how long the stream may last.
    w.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
    base::Result<void> res = co_await w.Write(b);
    co_return res ? base::Error() : res.error();
  };
  channels::StreamOptions so;
  so.now = [this] { return Now(); };
  so.metaint = metaint;
  so.pool = &pool_;
  so.flush = [&w, timeout]() -> Task<base::Error> {
    w.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
    base::Result<void> res = co_await w.Flush();
    co_return res ? base::Error() : res.error();
  };
  so.open = [this](const base::Context& sctx,
                   const std::string& track) -> Task<base::Result<channels::OpenedTrack>> {
    // The job captures by value because it runs on a pool thread. The inner block gives the
    // connection and the lease back before the file is opened.
    auto job = [this, sctx, track]() -> base::Result<channels::OpenedTrack> {
      std::string rel, title, artist;
      {
        std::optional<index::Lease> lease = o_.Store->Acquire();
        if (!lease) return base::Error::New("no index");
        SONAVEL_ASSIGN_OR_RETURN(index::DB::Conn c, lease->Pool().Get(sctx));
        SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st,
                                 c->Prepare("SELECT rel, title, artist FROM track WHERE id = ?"));
        SONAVEL_RETURN_IF_ERROR(st.BindText(1, track));
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) return ErrNoRow;
        rel = st.ColumnText(0);
        title = st.ColumnText(1);
        artist = st.ColumnIsNull(2) ? "" : st.ColumnText(2);
      }
      std::shared_ptr<const paths::Guard> g = Guard();
      if (!g) return base::Error::New("no guard");
      SONAVEL_ASSIGN_OR_RETURN(paths::Opened f, g->Open(rel));
      const int64_t size = f.Info.Size;
      std::string text = clamp(title, 255);
      // Listeners see "Artist - Title", or the title alone when the track has no artist.
      if (!artist.empty()) text = clamp(artist, 255) + " - " + text;
      return channels::OpenedTrack{std::make_shared<OwnedFile>(std::move(f.Handle)), size, text,
                                   nullptr};
    };
    co_return co_await hs::Offload(pool_, std::move(job));
  };
  base::Error e = co_await channels::Stream(ctx, write, *ch, std::move(so));
  // Has to be read before cancel() below, which would make every stream look as if it had been
  // stopped and so keep real errors out of the log.
  const bool ended = ctx.Done();
  stop.Stop();
  cancel();
  if (e && !ended) o_.Log.Info("lan api: stream ended");
}

}  // namespace internal
}  // namespace sonavel::lanserver::api
