/*
 * Turns per-day listening totals into JSON bodies, posts them in order and keeps its progress in a
 * small state file. A pass in Run derives a range of UTC days from the saved state, gets their
 * totals from a configured callback, has guestBodies filter and pack them, and hands each body to
 * the transport. Progress is saved after each accepted body, so an interrupted pass resumes at the
 * first unsent day. Methods ending in Locked expect the caller to hold mu_, which guards the
 * shared state.
 */
#include "discoverfeed/guest.h"

#include <algorithm>

#include "base/http/message.h"
#include "base/json/decode.h"
#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "contracts/discover/primitives.h"
#include "diag/task.h"
#include "discoverfeed/lenient.h"

namespace sonavel::discoverfeed {

namespace json = base::json;
namespace http = base::http;
namespace tu = base::timeutil;

namespace {

constexpr std::string_view kFileName = "guest-stats.json";
constexpr size_t kMaxFile = 64 << 10;
constexpr base::Duration kExchangeLimit = std::chrono::seconds(30);
constexpr int64_t kMaxSeconds = 86400;
constexpr size_t kMaxStations = 200;
constexpr size_t kMaxGenres = 100;
constexpr size_t kMaxBodyDays = 31;
constexpr size_t kMaxBodyBytes = 32768;
constexpr int64_t kWindowDays = 31;

// Sorting comes before the cut, so the limit drops the smallest values. For example a=0, b=90000,
// c=50 gives b=86400, c=50.
std::vector<GuestSecond> top(const std::map<std::string, int64_t>& values, size_t limit) {
  std::vector<GuestSecond> out;
  for (const auto& [id, s] : values) {
    const int64_t v = std::clamp<int64_t>(s, 0, kMaxSeconds);
    if (v > 0) out.push_back({id, v});
  }
  std::sort(out.begin(), out.end(), [](const GuestSecond& a, const GuestSecond& b) {
    // The tie-break on ID makes the order, and thus the choice at the limit, deterministic:
    // std::sort does not keep equal elements in place.
    return a.Seconds != b.Seconds ? a.Seconds > b.Seconds : a.ID < b.ID;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string dayJSON(const GuestDay& d) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("day", d.Day);
  // Both arrays are written even when one is empty, so a day without genres carries an empty
  // "genres" list.
  for (const auto& [name, list] : {std::pair{"stations", &d.Stations}, {"genres", &d.Genres}}) {
    w.Key(name).BeginArray();
    for (const GuestSecond& s : *list) {
      w.BeginObject().Member("id", s.ID).Member("seconds", s.Seconds).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish().value_or(std::string());
}

// The body around its days' JSON texts.
struct BodyFrame {
  std::string head, tail = "]}";
  explicit BodyFrame(std::string_view installID) {
    json::Writer w(json::Escaping::kHtmlSafe);
    w.BeginObject()
        .Member("protocolVersion", 1)
        .Member("platformFamily", "desktop")
        .Member("statsInstallID", installID)
        .Member("analyticsConsent", true);
    // The writer's object is deliberately left open here: the days are spliced in as ready text,
    // and tail closes both the array and the object.
    head = w.Text() + ",\"days\":[";
  }
  // Must agree with Make byte for byte, as guestBodies relies on it for the size limit. Three days
  // totalling 300 bytes take head + 300 + 2 commas + 2 bytes of tail.
  size_t Size(size_t daysBytes, size_t days) const {
    return head.size() + daysBytes + (days > 0 ? days - 1 : 0) + tail.size();
  }
  std::string Make(const std::vector<std::string>& days) const {
    std::string b = head;
    for (size_t i = 0; i < days.size(); ++i) {
      if (i > 0) b += ',';
      b += days[i];
    }
    return b + tail;
  }
};

std::optional<GuestState> decodeGuest(std::string_view text) {
  auto doc = parseLenient(text);
  if (!doc) return std::nullopt;
  GuestState st;
  // A JSON null counts as a valid empty state, whereas a failed read returns nullopt and drops any
  // fields already filled.
  if (doc->Root().IsNull()) return st;
  json::ObjectReader r(doc->Root(), lenientRead());
  r.Optional("statsInstallID", st.StatsInstallID)
      .Optional("sentThrough", st.SentThrough)
      .Optional("lastAttempt", st.LastAttempt);
  if (!r.Finish()) return std::nullopt;
  return st;
}

}  // namespace

// ---- the transport ----

GuestHTTP::GuestHTTP(std::string endpoint, std::shared_ptr<http::RoundTripper> transport,
                     std::string userAgent, base::Clock& clock)
    : endpoint_(std::move(endpoint)),
      transport_(std::move(transport)),
      userAgent_(std::move(userAgent)),
      clock_(clock) {}

base::Result<std::shared_ptr<GuestHTTP>> NewGuestHTTP(std::string_view apiBase,
                                                      std::shared_ptr<http::RoundTripper> transport,
                                                      std::string userAgent, base::Clock* clock) {
  SONAVEL_ASSIGN_OR_RETURN(std::string endpoint, endpointOf(apiBase, "/v1/statistics/guest"));
  if (!transport) transport = http::DefaultTransport();
  return std::make_shared<GuestHTTP>(std::move(endpoint), std::move(transport),
                                     std::move(userAgent), clock ? *clock : base::SystemClock());
}

base::Result<int> GuestHTTP::Post(const base::Context& ctx, std::string_view body) {
  http::Request req{.method = "POST", .url = endpoint_, .body = std::string(body)};
  req.headers.Set("Content-Type", "application/json");
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  auto [c, cancel] = base::WithTimeout(ctx, clock_, kExchangeLimit);
  base::Result<http::Response> resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    return ErrTransport;
  }
  const int status = resp->status;
  // The body is closed before the context is cancelled, and any status counts as an answer;
  // judging it is left to Run.
  resp->body.Close();
  cancel();
  return status;
}

// ---- bodies ----

GuestDay dayEntry(const stats::DayListening& d) {
  GuestDay out;
  out.Day = d.Day;
  std::map<std::string, int64_t> stations;
  int64_t custom = 0;
  bool anyCustom = false;
  for (const auto& [id, s] : d.Stations) {
    if (id.starts_with("cs_")) {
      anyCustom = true;
      // Negative values are left out so they cannot lower the sum: 50 and -20 give 50. The daily
      // cap applies later, in top, to the sum as a whole.
      if (s > 0) custom = dc::satAdd(custom, s);
    } else if (patterns().stationKey.FullMatch(id)) {
      stations[id] = s;
    }
  }
  if (anyCustom) stations["cs"] = custom;
  std::map<std::string, int64_t> genres;
  for (const auto& [id, s] : d.Genres) {
    if (patterns().genreKey.FullMatch(id)) genres[id] = s;
  }
  out.Stations = top(stations, kMaxStations);
  out.Genres = top(genres, kMaxGenres);
  return out;
}

std::vector<GuestBody> guestBodies(std::string_view installID,
                                   const std::vector<stats::DayListening>& days) {
  const BodyFrame frame(installID);
  std::vector<GuestBody> out;
  std::vector<std::string> batch;
  size_t batchBytes = 0;
  std::string lastDay;
  auto emit = [&] {
    out.push_back({frame.Make(batch), lastDay});
    batch.clear();
    batchBytes = 0;
  };
  for (const stats::DayListening& d : days) {
    GuestDay e = dayEntry(d);
    if (e.Stations.empty() && e.Genres.empty()) continue;
    std::string j = dayJSON(e);
    // The size is tested as if the day were already added, with its comma. The test for a
    // non-empty batch lets an oversized day go out alone instead of emitting an empty body.
    if (!batch.empty() && (batch.size() == kMaxBodyDays ||
                           frame.Size(batchBytes + j.size(), batch.size() + 1) > kMaxBodyBytes)) {
      emit();
    }
    batchBytes += j.size();
    batch.push_back(std::move(j));
    // Set only after a possible emit, so the body just closed carries its own last day and not
    // this one.
    lastDay = e.Day;
  }
  if (!batch.empty()) emit();
  return out;
}

// ---- the uploader ----

GuestUploader::GuestUploader(GuestConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      zone_(cfg_.Location ? *cfg_.Location : LocalZone()) {
  if (cfg_.Dir.empty()) return;
  if (auto text = base::files::ReadFile(cfg_.Dir / kFileName, kMaxFile)) {
    if (auto st = decodeGuest(*text)) st_ = std::move(*st);
  }
}

std::shared_ptr<GuestUploader> GuestUploader::New(GuestConfig cfg) {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // NoteSignedIn calls shared_from_this.
  return std::shared_ptr<GuestUploader>(new GuestUploader(std::move(cfg)));
}

GuestState GuestUploader::State() {
  // Waits for a running pass, posts included, so the callbacks that Run invokes must not call
  // this: the mutex is not recursive.
  std::scoped_lock l(mu_);
  return st_;
}

void GuestUploader::saveLocked() {
  if (cfg_.Dir.empty()) return;
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("statsInstallID", st_.StatsInstallID);
  if (!st_.SentThrough.empty()) w.Member("sentThrough", st_.SentThrough);
  if (!st_.LastAttempt.empty()) w.Member("lastAttempt", st_.LastAttempt);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return;
  if (!base::files::MkdirAll(cfg_.Dir, 0700)) return;
  base::files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = std::string(kFileName) + ".";
  o.ops = cfg_.FileOps;
  base::Ignore(base::files::WriteAtomic(cfg_.Dir / kFileName, *text, o));
}

void GuestUploader::markSignedInLocked() {
  const std::string today = tu::FormatDay(tu::DayOf(clock_.Now()));
  // Year-month-day text compares in date order and "" sorts first, so the mark only moves forward,
  // and a repeat on the same day writes nothing.
  if (st_.SentThrough < today) {
    st_.SentThrough = today;
    saveLocked();
  }
}

void GuestUploader::applyPendingLocked() {
  // The exchange clears the flag in one step, so one request is applied once, by whichever lock
  // holder gets here first.
  if (signInPending_.exchange(false)) markSignedInLocked();
}

void GuestUploader::NoteSignedIn() {
  // Raised before trying the lock, so that a pass still running can pick it up as it ends.
  signInPending_ = true;
  if (mu_.try_lock()) {
    std::scoped_lock l(std::adopt_lock, mu_);
    applyPendingLocked();
    return;
  }
  // A pass holds the lock across its posts: the mark waits for it here,
  // not in the caller.
  auto body = [self = shared_from_this()] {
    std::scoped_lock l(self->mu_);
    self->applyPendingLocked();
  };
  if (cfg_.StartTask) {
    cfg_.StartTask("discoverfeed.guestSignIn", std::move(body));
  } else {
    diag::StartTask("discoverfeed.guestSignIn", std::move(body));
  }
}

void GuestUploader::Run(const base::Context& ctx) {
  if (!cfg_.Transport || !cfg_.Stats) return;
  std::scoped_lock l(mu_);
  // Declared after the lock, so it is destroyed before the unlock and applies the mark with mu_
  // held on every return path.
  struct Pending {
    GuestUploader* u;
    ~Pending() { u->applyPendingLocked(); }  // a sign-in during the pass, now the bodies are done
  } pending{this};

  if (cfg_.SignedIn && cfg_.SignedIn()) {
    markSignedInLocked();
    return;
  }
  if (!(cfg_.AnalyticsConsent && cfg_.AnalyticsConsent()) || stopped_) return;

  const base::WallTime now = clock_.Now();
  const std::string localToday = dayIn(zone_, now);
  // The once-a-day check uses the local day, while the range below uses UTC days; the two can
  // differ around midnight.
  if (localToday == st_.LastAttempt) return;

  const int64_t today = tu::DayOf(now);
  const int64_t last = today - 1;
  int64_t first = today - kWindowDays;
  // With today = 100 the window is 69 to 99. A SentThrough of 97 moves first to 98; a sign-in mark
  // of 100 moves it to 101, past last, so nothing is sent.
  if (auto sent = tu::ParseDay(st_.SentThrough); sent && *sent + 1 > first) first = *sent + 1;

  if (!patterns().installID.FullMatch(st_.StatsInstallID)) st_.StatsInstallID = newInstallID();

  if (first > last) {
    st_.LastAttempt = localToday;
    saveLocked();
    return;
  }
  auto days = cfg_.Stats(tu::FormatDay(first), tu::FormatDay(last));
  // LastAttempt stays unchanged here, so a later Run on the same local day tries again.
  if (!days) return;

  for (const GuestBody& b : guestBodies(st_.StatsInstallID, *days)) {
    base::Result<int> status = cfg_.Transport->Post(ctx, b.JSON);
    if (status && (*status == 200 || *status == 204)) {
      st_.SentThrough = b.LastDay;
      saveLocked();
      continue;
    }
    if (status && *status == 404) {
      // Kept in memory only: a new uploader will ask the service again.
      stopped_ = true;
      saveLocked();
      return;
    }
    // Any other status, or no answer, ends attempts for this local day; the unsent days remain for
    // a later pass.
    st_.LastAttempt = localToday;
    saveLocked();
    return;
  }
  // Covers days without entries, which appear in no body's LastDay and would otherwise be queried
  // again.
  st_.SentThrough = tu::FormatDay(last);
  st_.LastAttempt = localToday;
  saveLocked();
}

}  // namespace sonavel::discoverfeed
