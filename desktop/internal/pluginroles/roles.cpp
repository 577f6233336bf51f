/*
 * Turns plugin modules, which answer by events, into calls that return a value. Invoker numbers
 * each request, posts it to the attached router and waits on a queue until ProviderResult or
 * ProviderFailed finds that number, or time runs out; the table of waiters is shared under mu_.
 * Normalizer uses such a call for titles, checks the answer strictly and returns the configured
 * fallback when the module can't be used or is wrong. The artwork functions give the finder a
 * Remote over an Invoker and list what that module may reach. Attach has to come before Invoke can
 * succeed.
 */
#include "pluginroles/roles.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "artwork/errors.h"
#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"
#include "pluginrouter/encode.h"
#include "pluginruntime/json.h"

namespace sonavel::pluginroles {

namespace {

using namespace std::chrono_literals;

// This and the next value apply when a configuration gives no positive timeout.
constexpr base::Duration kInvokeTimeout = 12s;
constexpr base::Duration kNormalizeTimeout = 400ms;
constexpr base::Duration kPause = 30s;
// Counted in bytes, whereas kMaxField below counts code points.
constexpr size_t kMaxInput = 1024;
constexpr size_t kMaxField = 200;

// Holds a reference, so the Invoker must outlive the remote.
class remote final : public artwork::Remote {
 public:
  explicit remote(Invoker& inv) : inv_(inv) {}
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view request) override {
    return inv_.Invoke(ctx, request);
  }

 private:
  Invoker& inv_;
};

// Keeps just the host name: the scheme becomes https, and port and path are dropped. A base that
// doesn't parse gives an empty origin.
std::string HostOrigin(std::string_view base) {
  auto u = base::url::Parse(base);
  return u ? "https://" + u->Hostname() : std::string();
}

std::string ValidOnly(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    // A decoding error has width 1, while a real U+FFFD in the text is three bytes wide and is
    // kept. The bytes 41 FF 42 become "AB".
    if (!(d.rune == base::utf8::kRuneError && d.width == 1)) out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

}  // namespace

// ---- Invoker ----

Invoker::Invoker(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()) {}

std::unique_ptr<Invoker> Invoker::New(Config cfg) {
  return std::unique_ptr<Invoker>(new Invoker(std::move(cfg)));
}

// The router is not owned. Invoke uses the pointer after releasing the lock, so the router must
// outlive calls already under way.
void Invoker::Attach(pluginrouter::Router* router) {
  std::scoped_lock lock(mu_);
  router_ = router;
}

// Finding and removing are one step under the lock, so of an answer, a failure and a timeout only
// the first gets the waiter; the others get null.
std::shared_ptr<Invoker::Waiter> Invoker::take(uint64_t id) {
  std::scoped_lock lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return nullptr;
  std::shared_ptr<Waiter> w = std::move(it->second);
  waiters_.erase(it);
  return w;
}

base::Result<std::string> Invoker::Invoke(const base::Context& ctx, std::string_view request) {
  if (ctx.Done()) return ctx.Err();
  if (cfg_.Ready && !cfg_.Ready()) return artwork::ErrProviderUnavailable;
  pluginrouter::Router* router;
  uint64_t id;
  // One slot is enough, because take hands the waiter to a single sender.
  auto waiter = std::make_shared<Waiter>(1);
  {
    std::scoped_lock lock(mu_);
    if (!router_) return artwork::ErrProviderUnavailable;
    router = router_;
    id = ++next_;
    // Registered before the post, or a fast answer would find no waiter. The lock ends here
    // because the answer's path takes it too.
    waiters_[id] = waiter;
  }
  uint64_t rev = cfg_.Authority ? cfg_.Authority->ConfigRevision(cfg_.Principal) : 0;
  // The request is inserted as it is, so it must already be valid JSON. Revision 0 is sent as 1.
  std::string event = fmt::format(
      R"({{"kind":"provider.invoke","invocationID":"{}","configRevision":"{}","role":"{}","request":{}}})",
      id, rev == 0 ? 1 : rev, cfg_.Role, request);
  if (base::Result<void> posted = router->Post(event); !posted) {
    take(id);
    const pluginrouter::Error* e = pluginrouter::AsError(posted.error());
    // An invalid_output error is passed on and counts against the module in Normalizer; other
    // refusals mean that it is unavailable, which doesn't.
    if (e && e->Code == "invalid_output") return posted.error();
    return artwork::ErrProviderUnavailable;
  }
  base::Duration timeout = cfg_.Timeout > base::Duration::zero() ? cfg_.Timeout : kInvokeTimeout;
  auto [wait, cancel] = base::WithTimeout(ctx, clock_, timeout);
  base::Result<std::optional<std::string>> got = waiter->Pop(wait);
  cancel();
  if (!got) {
    // Taking the waiter first shuts out later answers; TryPop then picks up one already delivered.
    take(id);
    // An answer may have raced the end of the wait: it wins.
    got = waiter->TryPop();
  }
  if (!got) {
    // The caller's own cancellation is reported ahead of the timeout set here.
    if (ctx.Done()) return ctx.Err();
    return ErrNoResultInTime;
  }
  if (!*got) return ErrTurnFailed;
  return std::move(**got);
}

void Invoker::ProviderResult(const pluginauthority::Principal& p, uint64_t invocation, uint64_t,
                             std::string_view result) {
  if (p != cfg_.Principal) return;
  std::shared_ptr<Waiter> w = take(invocation);
  if (!w) return;
  // An empty result is treated like a failed turn: both put nullopt in the queue, which Invoke
  // returns as ErrTurnFailed.
  if (result.empty()) {
    base::Ignore(w->TryPush(std::nullopt));
  } else {
    base::Ignore(w->TryPush(std::string(result)));
  }
}

void Invoker::ProviderFailed(const pluginauthority::Principal& p, uint64_t invocation,
                             std::string_view) {
  if (p != cfg_.Principal) return;
  if (std::shared_ptr<Waiter> w = take(invocation)) base::Ignore(w->TryPush(std::nullopt));
}

std::unique_ptr<artwork::Remote> ArtworkRemote(Invoker& inv) {
  return std::make_unique<remote>(inv);
}

std::vector<pluginbroker::Endpoint> ArtworkEndpoints() {
  // Origins come from the constants of the finder and the build, so they follow a change there.
  const std::string itunes = HostOrigin(artwork::kITunesBase);
  const std::string mb = HostOrigin(artwork::kMusicBrainzBase);
  const std::string proxy = HostOrigin(buildinfo::kServiceOrigin);
  return {
      {.ID = "itunes-search",
       .Origin = itunes,
       .Path = "/search",
       .Method = "GET",
       .Query =
           {{"term", "string"}, {"media", "string"}, {"entity", "string"}, {"limit", "integer"}}},
      {.ID = "itunes-lookup",
       .Origin = itunes,
       .Path = "/lookup",
       .Method = "GET",
       .Query = {{"id", "integer"}, {"entity", "string"}}},
      {.ID = "mb-recording",
       .Origin = mb,
       .Path = "/ws/2/recording",
       .Method = "GET",
       .Query = {{"query", "string"}, {"fmt", "string"}, {"limit", "integer"}}},
      {.ID = "proxy-match",
       .Origin = proxy,
       .Path = "/v1/artwork/match",
       .Method = "GET",
       .Query = {{"artist", "string"}, {"title", "string"}}},
  };
}

std::vector<std::string> ArtworkPermissions() { return {"network.request"}; }

std::map<std::string, int> ArtworkServices() { return {{"sonavel.network", 1}}; }

// ---- Normalizer ----

Normalizer::Normalizer(invoker& inv, NormalizerConfig cfg)
    : inv_(inv), cfg_(std::move(cfg)), clock_(cfg_.Now ? *cfg_.Now : base::SystemClock()) {}

bool Normalizer::paused() {
  std::scoped_lock lock(mu_);
  return failures_ > 2 && clock_.Monotonic() < openTill_;
}

// The third failure in a row starts a pause. If it comes at 100 s, calls use the fallback until
// 130 s; the count stays, so one more failure then pauses again at once, while a success clears
// it.
void Normalizer::record(bool success) {
  std::scoped_lock lock(mu_);
  if (success) {
    failures_ = 0;
    return;
  }
  if (++failures_ > 2) openTill_ = clock_.Monotonic() + kPause;
}

metadata::text::Parsed Normalizer::Normalize(std::string_view raw, std::string_view station) {
  // Bad bytes in raw are removed below, but a station with any goes straight to the fallback.
  if (!base::utf8::Valid(station) || raw.size() > kMaxInput || station.size() > kMaxInput ||
      paused()) {
    return cfg_.Fallback(raw, station);
  }
  const std::string valid = ValidOnly(raw);
  std::string request = R"({"op":"normalize","raw":)";
  pluginrouter::appendString(request, valid);
  request += R"(,"station":)";
  pluginrouter::appendString(request, station);
  request += "}";
  base::Duration timeout = cfg_.Timeout > base::Duration::zero() ? cfg_.Timeout : kNormalizeTimeout;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, timeout);
  base::Result<std::string> answer = inv_.Invoke(ctx, request);
  cancel();
  // An unavailable module leaves the failure count alone, so it can be used as soon as it is back.
  if (!answer && base::Is(answer.error(), artwork::ErrProviderUnavailable)) {
    return cfg_.Fallback(raw, station);
  }
  base::Result<metadata::text::Parsed> checked =
      answer ? checkNormalized(*answer, raw, valid)
             : base::Result<metadata::text::Parsed>(answer.error());
  if (!checked) {
    record(false);
    return cfg_.Fallback(raw, station);
  }
  record(true);
  return *checked;
}

base::Result<metadata::text::Parsed> checkNormalized(std::string_view answer, std::string_view raw,
                                                     std::string_view rawValid) {
  base::Result<pluginruntime::Value> v = pluginruntime::ParseBounded(answer);
  const pluginruntime::Object* o = v ? v->Obj() : nullptr;
  // Exactly five members, and all five names are looked up below, so an extra or missing one is
  // rejected.
  if (!o || o->Members.size() != 5) return ErrRejected;
  auto text = [&](std::string_view key) -> const std::string* {
    const pluginruntime::Value* m = o->Get(key);
    return m ? m->String() : nullptr;
  };
  const std::string *status = text("status"), *kind = text("kind"), *artist = text("artist"),
                    *title = text("title"), *confidence = text("confidence");
  if (!status || !kind || !artist || !title || !confidence || *status != "ok") return ErrRejected;
  static const std::pair<std::string_view, metadata::text::Kind> kKinds[] = {
      {"empty", metadata::text::Kind::kEmpty},
      {"track", metadata::text::Kind::kTrack},
      {"text", metadata::text::Kind::kText},
      {"talk", metadata::text::Kind::kTalk},
      {"junk", metadata::text::Kind::kJunk}};
  const auto* k = std::find_if(std::begin(kKinds), std::end(kKinds),
                               [&](const auto& e) { return e.first == *kind; });
  if (k == std::end(kKinds)) return ErrRejected;
  double c = 0;
  // Confidence arrives as a string and must be a number to its last character: "0.5" passes,
  // "0.5x" and "1.01" don't.
  auto [ptr, ec] = std::from_chars(confidence->data(), confidence->data() + confidence->size(), c);
  if (ec != std::errc() || ptr != confidence->data() + confidence->size() || std::isnan(c) ||
      c < 0 || c > 1) {
    return ErrRejected;
  }
  if (!base::utf8::Valid(*artist) || !base::utf8::Valid(*title) ||
      base::utf8::RuneCount(*artist) > kMaxField || base::utf8::RuneCount(*title) > kMaxField) {
    return ErrRejected;
  }
  using K = metadata::text::Kind;
  // The kind decides which fields may be filled: a track needs both, text and talk a title alone,
  // empty and junk neither.
  bool shape = false;
  switch (k->second) {
    case K::kTrack:
      shape = !artist->empty() && !title->empty();
      break;
    case K::kText:
    case K::kTalk:
      shape = artist->empty() && !title->empty();
      break;
    case K::kEmpty:
    case K::kJunk:
      shape = artist->empty() && title->empty();
      break;
  }
  if (!shape) return ErrRejected;
  // Artist and title must each occur in the cleaned input, so the module can pick out text but not
  // invent it. An empty field always passes.
  const std::string cleaned = metadata::text::Clean(rawValid);
  if (cleaned.find(*artist) == std::string::npos || cleaned.find(*title) == std::string::npos) {
    return ErrRejected;
  }
  return metadata::text::Parsed{std::string(raw), *artist, *title, k->second, c};
}

}  // namespace sonavel::pluginroles
