/*
 * Downloads over HTTPS with retries, a header timeout and a watchdog on the body. open checks the
 * address once, then loops over tryOnce, whose hint says whether and how soon to repeat; bytes
 * builds on open and collects the body under a limit. A 200 answer leaves wrapped in a stallBody,
 * which shares a Watch with two clock timers: reads record time and byte count, the timers judge
 * them, set a reason flag and cancel the request, and the failing read turns that flag into an
 * error. The body's holder ends the request by closing or destroying it.
 */
#include "updatesource/fetcher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "base/http/message.h"
#include "base/url/url.h"
#include "netgate/netgate.h"

namespace sonavel::updatesource {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr base::Duration kMaxRetryAfter = 30s;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the timers and the reader of one body share.
struct Watch {
  Watch(base::Clock& c, base::CancelFunc cancel) : clock(c), cancel(std::move(cancel)) {}
  base::Clock& clock;
  const base::CancelFunc cancel;
  base::Duration d{0};
  int64_t need = 0;
  base::Duration window{0};
  std::atomic<int64_t> last{0};  // monotonic nanoseconds of the last byte
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> lastCount{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> slow{false};
  std::atomic<bool> done{false};
  // Set before the timers may run, then only used through their own
  // thread-safe methods.
  base::Timer timer;
  base::Timer speedTimer;

  int64_t Now() const { return clock.Monotonic().time_since_epoch().count(); }
};

// Stall check: re-armed every quarter of the stall time, so a silence is
// noticed between d and 1.25 × d after the last byte.
void checkStall(const std::weak_ptr<Watch>& weak) {
  // The timers hold weak pointers, so a callback that fires after the body is gone finds nothing
  // to lock and returns.
  auto w = weak.lock();
  if (!w || w->done) return;
  if (w->Now() - w->last < w->d.count()) {
    w->timer.Reset(w->d / 4);
    return;
  }
  // The flag goes up before the cancel, so a read woken by the cancel already finds its reason.
  w->stalled = true;
  w->cancel();
}

// Speed check: each window is judged on its own bytes.
void checkSpeed(const std::weak_ptr<Watch>& weak) {
  auto w = weak.lock();
  if (!w || w->done) return;
  const int64_t count = w->count;
  // The exchange stores the new baseline and yields the old one; bytes that arrive after count was
  // loaded fall into the next window.
  const int64_t got = count - w->lastCount.exchange(count);
  if (got < w->need) {
    w->slow = true;
    w->cancel();
    return;
  }
  w->speedTimer.Reset(w->window);
}

class stallBody final : public base::io::ReadCloser {
 public:
  stallBody(http::Body body, base::Context ctx, std::shared_ptr<Watch> w)
      : body_(std::move(body)), ctx_(std::move(ctx)), w_(std::move(w)) {}
  ~stallBody() override { (void)Close(); }

  base::io::ReadResult Read(std::span<std::byte> buf) override {
    auto r = body_.Read(std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (r && *r > 0) {
      w_->last = w_->Now();
      w_->count += static_cast<int64_t>(*r);
      return {*r, {}};
    }
    // A successful read of zero bytes is the end of the body, unless the caller's buffer was empty
    // and nothing could be read.
    if (r) return {0, buf.empty() ? base::Error() : base::io::EOFError()};
    // A watchdog's cancel reaches the reader as a plain read failure, so the flags are consulted
    // first. If both are set, the speed error wins.
    if (w_->slow) return {0, ErrTooSlow};
    if (w_->stalled) return {0, ErrStalled};
    return {0, r.error()};
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // Marked done before the timers stop, so that a check starting from here on neither cancels
    // nor re-arms itself.
    w_->done = true;
    w_->timer.Stop();
    w_->speedTimer.Stop();
    w_->cancel();
    body_.Close();
    return {};
  }

 private:
  http::Body body_;
  base::Context ctx_;  // the request's; its reads wait within it
  std::shared_ptr<Watch> w_;
  bool closed_ = false;
};

}  // namespace

std::string statusError::Text() const {
  return fmt::format("updatesource: GET {}: HTTP {}", URL, Code);
}

base::Result<void> checkURL(std::string_view url, std::string_view host) {
  auto u = base::url::Parse(url);
  if (!u) return base::Errorf("{}: {}", ErrURLParts, u.error().Text());
  if (u->scheme != "https") return ErrNotHTTPS;
  // Compared as text with the port included, so a written ":443" differs from a host given without
  // a port.
  if (u->host != host) return base::Errorf("{}: {}", ErrWrongHost, u->host);
  if (u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() ||
      !u->rawFragment.empty() || !u->opaque.empty()) {
    return ErrURLParts;
  }
  return base::Ok();
}

base::Duration retryAfter(std::string_view value) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is dropped here: "+3" gives 3 s.
  if (value.starts_with('+')) value.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The number must use up the whole value: "1.5" stops at the point and gives 0, as does a date.
  // Values below 1 also give 0, which leaves the planned wait in force.
  if (ec != std::errc() || ptr != value.data() + value.size() || n < 1) return 0s;
  return std::min<base::Duration>(std::chrono::seconds(n), kMaxRetryAfter);
}

Stream newStallBody(http::Body body, base::Context ctx, base::CancelFunc cancel, base::Clock& clock,
                    base::Duration d, int64_t minSpeed, base::Duration window) {
  auto w = std::make_shared<Watch>(clock, std::move(cancel));
  w->d = d;
  // The silence is counted from creation, so a body that never delivers a first byte stalls too.
  w->last = w->Now();
  std::weak_ptr<Watch> weak = w;
  // Armed far away first and then reset, so the handle is in place before
  // its callback can run.
  if (d > 0s) {
    w->timer = clock.AfterFunc(base::Duration::max(), [weak] { checkStall(weak); });
    w->timer.Reset(d / 4);
  }
  if (minSpeed > 0 && window > 0s) {
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    // With 8192 bytes per second and a 120 s window, need is 983,040 bytes. Fractions of a second
    // are dropped, and a window under one second counts as one.
    w->need = minSpeed * std::max<int64_t>(seconds, 1);
    w->window = window;
    w->speedTimer = clock.AfterFunc(base::Duration::max(), [weak] { checkSpeed(weak); });
    w->speedTimer.Reset(window);
  }
  return std::make_unique<stallBody>(std::move(body), std::move(ctx), std::move(w));
}

fetcher::fetcher(std::shared_ptr<http::RoundTripper> transport, base::Clock& clock,
                 fetcherSettings settings)
    : client_(std::move(transport)), clock_(clock), s_(std::move(settings)) {}

fetcher::attempt fetcher::tryOnce(const base::Context& ctx, std::string_view url,
                                  bool speedCheck) const {
  auto [actx, cancel] = base::WithCancel(ctx);
  http::Request req{.url = std::string(url)};
  req.headers.Set("User-Agent", "framework-updater");
  req.headers.Set("Accept-Encoding", "identity");
  auto late = std::make_shared<std::atomic<bool>>(false);
  base::Timer headerTimer;
  if (s_.headerTimeout > 0s) {
    headerTimer = clock_.AfterFunc(s_.headerTimeout, [late, cancel] {
      *late = true;
      cancel();
    });
  }
  auto resp = client_->RoundTrip(actx, std::move(req));
  headerTimer.StopAndWait();
  // Checked before the answer itself: headers that arrive just as the timer fires still count as
  // late, because the context their body depends on has been cancelled.
  if (*late) {
    if (resp) resp->body.Close();
    cancel();
    return {base::Errorf("{}: {}", ErrHeaderTimeout, url), 0s};
  }
  if (!resp) {
    cancel();
    const base::Error& err = resp.error();
    // These errors would meet a repeat in the same way, so the negative hint makes open give up at
    // once.
    if (base::Is(err, netgate::ErrOffline) || base::Is(err, http::ErrBadURL) ||
        base::Is(err, http::ErrBadRequest)) {
      return {err, -1s};
    }
    return {err, 0s};
  }
  if (resp->status == 200) {
    const int64_t length = resp->contentLength;
    // The cancel function moves on with the body instead of being called here, since reading still
    // needs the request's context.
    Stream body = newStallBody(std::move(resp->body), actx, cancel, clock_, s_.stallTimeout,
                               speedCheck ? s_.minSpeed : 0, speedCheck ? s_.speedWindow : 0s);
    return {response{std::move(body), length}, 0s};
  }
  const int status = resp->status;
  // A redirect status without a Location falls through to statusError; neither outcome is
  // repeated.
  const bool redirect = IsRedirect(status) && !resp->headers.Get("Location").empty();
  const std::string after = resp->headers.Get("Retry-After");
  resp->body.Close();
  cancel();
  if (redirect) return {base::Errorf("{}: {}", ErrRedirect, url), -1s};
  base::Error err = base::Error::Of(statusError{std::string(url), status});
  if (status == 429 || status >= 500) return {std::move(err), retryAfter(after)};
  return {std::move(err), -1s};
}

base::Result<response> fetcher::open(const base::Context& ctx, std::string_view url,
                                     std::string_view host, bool speedCheck) const {
  SONAVEL_RETURN_IF_ERROR(checkURL(url, host));
  for (size_t i = 0;; ++i) {
    attempt a = tryOnce(ctx, url, speedCheck);
    if (a.result) return std::move(a.result);
    // The index counts finished attempts from 0: with two planned waits, the attempts at 0 and 1
    // may be followed by another and the one at 2 is final.
    if (a.hint < 0s || ctx.Done() || i >= s_.retryWaits.size()) return std::move(a.result);
    // The longer wait wins: a plan of 1 s and a hint of 10 s wait 10 s, while a hint of 0 keeps
    // the 1 s.
    const base::Duration wait = std::max(s_.retryWaits[i], a.hint);
    if (s_.onWait) s_.onWait(wait);
    if (auto slept = base::Sleep(ctx, clock_, wait); !slept) return slept.error();
  }
}

base::Result<std::string> fetcher::bytes(const base::Context& ctx, std::string_view url,
                                         std::string_view host, int64_t limit) const {
  SONAVEL_ASSIGN_OR_RETURN(response r, open(ctx, url, host, false));
  if (r.length >= 0 && r.length > limit) {
    (void)r.body->Close();
    return base::Errorf("{}: {} has {} bytes, limit {}", ErrTooLarge, url, r.length, limit);
  }
  std::string out;
  std::vector<std::byte> buf(16 << 10);
  while (static_cast<int64_t>(out.size()) <= limit) {
    // One byte beyond the limit is let in as proof of excess. With a limit of 100, a body of 100
    // bytes leaves room for one more and ends there, while a 101st byte ends the loop and is
    // refused below.
    const size_t room = static_cast<size_t>(limit + 1) - out.size();
    base::io::ReadResult got = r.body->Read(std::span(buf).first(std::min(buf.size(), room)));
    out.append(reinterpret_cast<const char*>(buf.data()), got.n);
    if (base::io::IsEOF(got.err)) break;
    if (got.err) {
      (void)r.body->Close();
      return got.err;
    }
  }
  (void)r.body->Close();
  if (static_cast<int64_t>(out.size()) > limit) {
    return base::Errorf("{}: {}, limit {}", ErrTooLarge, url, limit);
  }
  return out;
}

}  // namespace sonavel::updatesource
