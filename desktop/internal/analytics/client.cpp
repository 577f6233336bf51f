/*
 * Holds usage events in a bounded queue and posts them in small batches from one background
 * thread. Turning consent on loads the install ID and then the queue saved under that ID; enqueue
 * wakes the loop, whose flush calls sendOne until it reports nothing more to do. The outcome of
 * each request drops the batch, shrinks it or sets a time before which nothing is sent. State is
 * shared under mu_, which is released around the request and around callbacks. Reports are
 * therefore collected in pending_ first and emitted by emitPending.
 */
#include "analytics/client.h"

#include <algorithm>
#include <span>
#include <tuple>

#include "analytics/validate.h"
#include "base/files/files.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "buildinfo/buildinfo.h"
#include "contracts/flakeid/flakeid.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "ids/ids.h"

namespace sonavel::analytics {
namespace {

namespace files = base::files;
namespace json = base::json;

using namespace std::chrono_literals;

constexpr std::string_view kIDFile = "analytics.json";
constexpr std::string_view kQueueFile = "analytics-queue.json";
constexpr size_t kMaxIDFile = 4096;
// Room for 1000 events of the largest size, with some foreign ones besides.
constexpr size_t kMaxQueueFile = 8 << 20;
constexpr base::Duration kFirstBackoff = 30s;
constexpr base::Duration kMaxBackoff = 1h;
constexpr base::Duration kTooManyWait = 30s;
constexpr base::Duration kDefaultTimeout = 30s;

// "v1.4.2+g1a2b" → "1.4.2".
std::string normalizeVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v.substr(0, v.find('+')));
}

// Upper-case digits are refused, and so is an empty key, which leaves buildOpen_ false and the
// client unable to send.
bool IsAPIKey(std::string_view k) {
  return k.size() == 32 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Writes through a temporary file "." + name + ".tmp-" + random in the same
// folder, made private (0700) first; the file itself is 0600.
base::Result<void> writeAtomic(const std::filesystem::path& path, std::string_view bytes) {
  SONAVEL_RETURN_IF_ERROR(files::EnsureDir(path.parent_path(), 0700));
  return files::WriteAtomic(path, bytes,
                            {.mode = 0600, .tempPrefix = "." + path.filename().string() + ".tmp-"});
}

// The event key of a queued event's text, read back from it.
bool ReadKey(std::string_view text, std::string& device, std::string& user) {
  // Returns false without a text device_id. A missing user_id is no failure: user becomes empty,
  // which marks an event queued without an account.
  auto doc = json::Parse(text, {.maxBytes = kMaxEventBytes});
  if (!doc || !doc->Root().IsObject()) return false;
  auto d = doc->Root().Find("device_id");
  if (!d || !d->IsString()) return false;
  device = d->String();
  auto u = doc->Root().Find("user_id");
  user = u && u->IsString() ? std::string(u->String()) : "";
  return true;
}

}  // namespace

std::shared_ptr<Client> Client::New(Config cfg) {
  return std::shared_ptr<Client>(new Client(std::move(cfg)));
}

// The initialisers read cfg_, so it has to stay the first of these members in the class. A given
// HTTPClient brings its own timeout, even zero for none; the 30 s default applies only when
// HTTPClient is unset.
Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      version_(normalizeVersion(cfg_.Version)),
      endpoint_(cfg_.Endpoint.empty()
                    ? std::string(buildinfo::kAnalyticsOrigin) + std::string(kBatchPath)
                    : cfg_.Endpoint),
      buildOpen_(cfg_.Enabled && IsAPIKey(cfg_.APIKey.Reveal())),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      transport_(cfg_.HTTPClient && cfg_.HTTPClient->transport ? cfg_.HTTPClient->transport
                                                               : base::http::DefaultTransport()),
      timeout_(cfg_.HTTPClient ? cfg_.HTTPClient->timeout : kDefaultTimeout) {}

Client::~Client() { Close(); }

void Client::Start() {
  std::scoped_lock lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Client::Close() {
  std::thread loopThread;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Set before the cancel, so that sendOne, once it has the lock again, sees closed_ and returns
    // without dropping its batch. The events of the cancelled request are thus still in the queue
    // that saveQueue writes.
    closed_ = true;
    cancel_();
    cancel_ = {};
    saveQueue();
    stop_ = true;
    cv_.notify_all();
    // The thread is moved out and joined after the lock is released, because loop needs mu_ to
    // notice stop_ and finish; joining under the lock would deadlock.
    loopThread = std::move(thread_);
    emitPending(lock);
  }
  if (loopThread.joinable()) loopThread.join();
}

void Client::SetConsent(bool on) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (on) {
    if (consent_) return;
    consent_ = true;
    // The ID must be set before loadQueue, which keeps only events whose device_id equals it.
    id_ = loadOrMakeID();
    loadQueue();
  } else {
    consent_ = false;
    account_.clear();
    // A request in flight compares this number when it returns. Without the step, its outcome
    // could drop events or set a back-off in a queue started by a later consent.
    ++epoch_;
    cancel_();
    cancel_ = {};
    queue_.clear();
    id_.clear();
    dirty_ = false;
    retryAt_ = {};
    backoff_ = 0s;
    batchMax_ = 0;
    removeFiles();
  }
  emitPending(lock);
}

void Client::SetKillSwitch(bool on) {
  std::scoped_lock lock(mu_);
  // Cancels nothing: a request in flight runs to its end, and the next sendOne sees the flag.
  killed_ = on;
}

void Client::SetAccount(std::string_view code) {
  std::scoped_lock lock(mu_);
  // An invalid code also clears an account set earlier, so later events do not carry the previous
  // user.
  account_ = PublicCodeValid(code) ? std::string(code) : "";
}

void Client::ClearAccount() {
  std::unique_lock lock(mu_);
  if (account_.empty()) return;
  account_.clear();
  if (!consent_ || closed_) return;
  // A client that can send keeps these events, since they can still go out under the old ID and
  // user.
  if (!buildOpen_ || killed_) {
    std::erase_if(queue_, [](const Queued& q) { return !q.user.empty(); });
    dirty_ = true;
  }
  // batchLen splits on the device ID, so events from before and after the sign-out never share a
  // request.
  id_ = makeID();
  dirty_ = true;
  emitPending(lock);
}

std::string Client::InstallID() const {
  std::scoped_lock lock(mu_);
  return id_;
}

size_t Client::QueueLen() const {
  std::scoped_lock lock(mu_);
  return queue_.size();
}

// ---- install ID and files ----

std::string Client::loadOrMakeID() {
  // A missing, oversized, malformed or invalid file is not an error here; each case falls through
  // to a new ID, which replaces the file.
  if (!cfg_.Dir.empty()) {
    if (auto text = files::ReadFile(cfg_.Dir / kIDFile, kMaxIDFile)) {
      if (auto doc = json::Parse(*text, {.maxBytes = kMaxIDFile}); doc && doc->Root().IsObject()) {
        auto id = doc->Root().Find("installId");
        if (id && id->IsString() && contracts::flakeid::Valid("ins", id->String())) {
          return std::string(id->String());
        }
      }
    }
  }
  return makeID();
}

std::string Client::makeID() {
  auto id = ids::New("ins");
  if (!id) {
    fault("installID");
    return "";
  }
  if (!cfg_.Dir.empty()) {
    json::Writer w(json::Escaping::kStandard);
    w.BeginObject().Member("installId", *id).EndObject();
    auto text = w.Finish();
    // A failed write is only reported. The ID is still returned and used for this run, but the
    // next start will not find it.
    if (!text || !writeAtomic(cfg_.Dir / kIDFile, *text)) fault("installID");
  }
  return *id;
}

void Client::loadQueue() {
  if (!buildOpen_ || cfg_.Dir.empty()) return;
  auto text = files::ReadFile(cfg_.Dir / kQueueFile, kMaxQueueFile);
  if (!text) return;
  // Lenient at this level: each element is judged alone, strictly, below.
  auto doc = json::Parse(*text, {.maxBytes = kMaxQueueFile,
                                 .duplicates = json::Duplicates::kAllow,
                                 .strings = json::StringMode::kReplace});
  if (!doc || !doc->Root().IsArray()) return;
  for (json::Value v : doc->Root().Elements()) {
    std::string_view raw = v.Raw();
    Queued q;
    // An element that fails is skipped alone and the rest still load. Events of another install ID
    // are left out, so a queue file never brings back an earlier identity.
    if (!ValidateEvent(raw) || !ReadKey(raw, q.device, q.user) || q.device != id_) continue;
    q.text = std::string(raw);
    queue_.push_back(std::move(q));
  }
  while (queue_.size() > kMaxQueue) queue_.pop_front();
}

void Client::saveQueue() {
  // dirty_ is false while nothing has changed since the load or last save, which spares a rewrite.
  if (cfg_.Dir.empty() || !consent_ || !dirty_) return;
  dirty_ = false;
  const std::filesystem::path path = cfg_.Dir / kQueueFile;
  // An empty queue removes the file; otherwise events already sent would be loaded and sent again
  // at the next consent.
  if (queue_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  std::string out = "[";
  for (const Queued& q : queue_) {
    // The opening bracket makes the size 1, so the first event gets no comma before it.
    if (out.size() > 1) out += ',';
    out += q.text;
  }
  out += ']';
  if (!writeAtomic(path, out)) fault("queue");
}

void Client::removeFiles() {
  if (cfg_.Dir.empty()) return;
  // Names are collected before anything is deleted, so the directory does not change under the
  // iterator. The random ends of temporary names are unknown, hence the match by prefix, such as
  // ".analytics.json.tmp-".
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cfg_.Dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (std::string_view file : {kIDFile, kQueueFile}) {
    std::filesystem::remove(cfg_.Dir / file, ec);
    std::filesystem::remove(cfg_.Dir / (std::string(file) + ".tmp"), ec);
    const std::string stray = "." + std::string(file) + ".tmp-";
    for (const std::string& n : names) {
      if (n.starts_with(stray)) std::filesystem::remove(cfg_.Dir / n, ec);
    }
  }
}

// ---- queue ----

void Client::enqueue(Queued q) {
  queue_.push_back(std::move(q));
  while (queue_.size() > kMaxQueue) queue_.pop_front();
  dirty_ = true;
  // wake_ stays set until the loop takes it, so a burst of events notifies once. While 10 or more
  // wait, the next event after that wakes the loop again.
  if (queue_.size() >= kWakeAt && !wake_) {
    wake_ = true;
    cv_.notify_all();
  }
}

void Client::drop(size_t n) {
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  dirty_ = true;
  // A reduced batch size lasts until the queue has drained, then full batches are tried again.
  if (queue_.empty()) batchMax_ = 0;
}

// ---- send loop ----

void Client::loop() {
  std::unique_lock lock(mu_);
  base::Timer timer;
  while (!stop_) {
    // The previous round's timer is over before the next is armed: its
    // callback, which takes mu_, may not outlive the client.
    lock.unlock();
    timer.StopAndWait();
    lock.lock();
    if (stop_) break;
    const base::WallTime now = clock_.Now();
    // During a back-off the timer covers just the time left, for example 12 s, instead of the
    // usual 60 s.
    const base::Duration delay = retryAt_ > now ? retryAt_ - now : interval_;
    // The callback compares its own number with timerGen_, so one that was already waiting for mu_
    // when its round ended cannot mark a later round as fired.
    const uint64_t gen = ++timerGen_;
    timerFired_ = false;
    timer = clock_.AfterFunc(delay, [this, gen] {
      std::scoped_lock l(mu_);
      if (gen != timerGen_) return;
      timerFired_ = true;
      cv_.notify_all();
    });
    if (cfg_.OnWait) {
      lock.unlock();
      cfg_.OnWait(delay);
      lock.lock();
    }
    cv_.wait(lock, [&] { return stop_ || timerFired_ || wake_; });
    if (stop_) break;
    // Woken by the queue, not the timer. If both happened, wake_ stays set and the next round
    // returns from the wait at once and clears it here.
    if (!timerFired_) {
      wake_ = false;
      ++timerGen_;
      timer.Stop();
      if (queue_.size() < kWakeAt) continue;
    }
    lock.unlock();
    flush();
    lock.lock();
  }
  ++timerGen_;
  lock.unlock();
  timer.StopAndWait();
}

void Client::flush() {
  {
    std::scoped_lock lock(mu_);
    if (flushing_) return;
    flushing_ = true;
  }
  // The loop never cancels a flush; Close and consent withdrawal cancel
  // the request in flight through `cancel_`.
  while (sendOne(base::Context::Background())) {
  }
  std::scoped_lock lock(mu_);
  flushing_ = false;
}

// The queue must not be empty. Only a run of neighbours with the same device and user counts:
// users "", "", "A" give 2, and the third event waits for the next request. Order is kept.
size_t Client::batchLen() const {
  const Queued& first = queue_.front();
  size_t n = 1;
  while (n < queue_.size() && n < kMaxBatch && queue_[n].device == first.device &&
         queue_[n].user == first.user) {
    ++n;
  }
  if (batchMax_ > 0 && batchMax_ < n) n = batchMax_;
  return n;
}

// Returns true when flush should try again at once, false when there is nothing to send or it must
// wait.
bool Client::sendOne(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_ || !buildOpen_ || !consent_ || killed_ || queue_.empty() || clock_.Now() < retryAt_) {
    return false;
  }
  const size_t n = batchLen();
  std::string body = "{\"api_key\":\"";
  body += cfg_.APIKey.Reveal();
  body += "\",\"events\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += queue_[i].text;
  }
  body += "]}";
  if (auto checked = ValidateRequest(body); !checked) {
    // Halving helps only if size is the problem and there is more than one event. Otherwise the
    // batch would fail the same way each time and block the queue, so it is dropped.
    if (body.size() <= kMaxRequestBytes || n == 1) {
      logCheck(checked.error());
      drop(n);
    } else {
      batchMax_ = n / 2;
    }
    base::SecureWipe(body);
    emitPending(lock);
    return true;
  }
  const uint64_t epoch = epoch_;
  auto [reqCtx, cancel] = base::WithCancel(ctx);
  // Published under the lock before it is released, so Close and SetConsent can reach this request
  // while post runs.
  cancel_ = cancel;
  lock.unlock();
  base::Result<int> status = post(reqCtx, body);
  cancel();
  base::SecureWipe(body);
  lock.lock();
  // Consent withdrawn or closed meanwhile: the outcome means nothing now.
  if (epoch_ != epoch || closed_) return false;
  cancel_ = {};
  bool more = false;
  if (!status) {
    // The batch stays at the front and is tried again after the wait; more stays false, which ends
    // the flush.
    backOff();
    report("connectionFailed", "", 0, true);
  } else if (*status >= 500) {
    backOff();
    report("serverError", "", *status, true);
  } else if (*status == 200) {
    backoff_ = 0s;
    retryAt_ = {};
    drop(n);
    more = true;
  } else if (*status == 413 && n >= 2) {
    // Repeated refusals shrink a batch of 10 to 5, 2 and 1; a single event that is still too large
    // is dropped below.
    batchMax_ = n / 2;
    more = true;
  } else if (*status == 413) {
    drop(n);
    more = true;
  } else if (*status == 429) {
    backoff_ = 0s;
    retryAt_ = clock_.Now() + kTooManyWait;
  } else {
    report("invalidInput", "", *status, false);
    drop(n);
    more = true;
  }
  emitPending(lock);
  return more;
}

void Client::backOff() {
  // Starting from zero the waits are 30 s, 60 s, 120 s and so on to 1920 s, then 3600 s, where
  // doubling stops. Success and a 429 reset backoff_ to zero.
  backoff_ = std::clamp(2 * backoff_, kFirstBackoff, kMaxBackoff);
  retryAt_ = clock_.Now() + backoff_;
}

base::Result<int> Client::post(const base::Context& ctx, const std::string& body) {
  base::Context c = ctx;
  base::CancelFunc stopTimer;
  if (timeout_ > 0s) std::tie(c, stopTimer) = base::WithTimeout(ctx, clock_, timeout_);
  base::http::Request req{.method = "POST", .url = endpoint_, .body = body};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "Sonavel/" + version_);
  auto resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    stopTimer();
    return resp.error();
  }
  // The answer says nothing the client uses; a little of it is read so the
  // connection can be reused.
  char buf[kMaxResponseRead];
  size_t got = 0;
  while (got < sizeof buf) {
    auto r = resp->body.Read(std::span(buf + got, sizeof buf - got));
    // A failed or ended read just stops the loop; the status is already known and is returned
    // either way.
    if (!r || *r == 0) break;
    got += *r;
  }
  resp->body.Close();
  stopTimer();
  return resp->status;
}

// ---- reports ----

void Client::report(std::string_view code, std::string_view kind, int status, bool retryable) {
  emitLater(diag::Fault({.Code = std::string(code),
                         .Kind = std::string(kind),
                         .Status = status,
                         .Retryable = retryable,
                         .Attempt = 0,
                         .Component = "analytics"}));
}

void Client::fault(std::string_view kind) { report("internal", kind, 0, false); }

void Client::logCheck(const base::Error& err) {
  std::string kind;
  // The broken rule is the more precise name, so Kind is used only when Rule is empty. Another
  // type of error is reported with no kind.
  if (const CheckError* e = base::As<CheckError>(err)) kind = e->Rule.empty() ? e->Kind : e->Rule;
  report("invalidInput", kind, 0, false);
}

void Client::emitLater(diag::Event e) { pending_.push_back(std::move(e)); }

// Must be called with the lock held, and returns with it held. In between it is released, so a
// receiver may call the client again. State read before the call may have changed, which is why
// callers do this last.
void Client::emitPending(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) return;
  std::vector<diag::Event> out = std::move(pending_);
  pending_.clear();
  lock.unlock();
  for (diag::Event& e : out) {
    if (cfg_.Emit) {
      cfg_.Emit(std::move(e));
    } else {
      diag::Emit(std::move(e));
    }
  }
  lock.lock();
}

}  // namespace sonavel::analytics
