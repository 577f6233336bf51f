// One exchange on curl's multi interface, driven on the caller's thread.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/http/internal.h"

namespace sonavel::base::http::internal {
namespace {

// Body bytes held while nobody reads; past it the transfer pauses.
constexpr size_t kMaxBuffer = 256 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// curl reads numeric options as long through varargs: always pass one.
CURLcode Set(CURL* e, CURLoption o, long v) { return curl_easy_setopt(e, o, v); }
CURLcode Set(CURL* e, CURLoption o, const char* p) { return curl_easy_setopt(e, o, p); }

}  // namespace

Exchange::Exchange(std::shared_ptr<Pool> pool, std::unique_ptr<Lane> lane, Context ctx, Plan plan)
    : pool_(std::move(pool)),
      lane_(std::move(lane)),
      ctx_(std::move(ctx)),
      plan_(std::move(plan)) {}

Exchange::~Exchange() {
  Finish();
  if (curlu_) curl_url_cleanup(curlu_);
  curl_slist_free_all(headerList_);
  curl_slist_free_all(resolveList_);
}

// ---- Setting curl up ----

namespace {

// How curl's own URL parser reads `text`; nullopt when it cannot. `flags`
// as curl passes them for the kind of URL.
struct CurlReading {
  std::string scheme, host, port;
};
std::optional<CurlReading> ReadWithCurl(const std::string& text, unsigned flags) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> owned(h, curl_url_cleanup);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto part = [h](CURLUPart p, unsigned f) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h, p, &v, f) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  CurlReading r{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (r.host.size() >= 2 && r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
  return r;
}

bool SameHostPort(const CurlReading& curl, std::string ours, std::string_view port) {
  if (auto pct = ours.find('%'); pct != std::string::npos) ours.resize(pct);
  auto ourPort = netaddr::ParsePort(port);
  auto curlPort = netaddr::ParsePort(curl.port);
  return Lower(curl.host) == Lower(ours) && ourPort && curlPort && *ourPort == *curlPort;
}

}  // namespace

Result<void> CheckCurlReading(const url::URL& target, const std::string& curlURL) {
  auto curl = ReadWithCurl(curlURL, 0);
  if (!curl) return Errorf("{}: curl cannot read it", ErrBadURL);
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (curl->scheme != target.scheme || !SameHostPort(*curl, target.Hostname(), port)) {
    return Errorf("{}: curl reads the host differently", ErrBadURL);
  }
  return Ok();
}

Result<void> CheckCurlProxyReading(std::string_view host, std::string_view port,
                                   const std::string& proxyText) {
  // The flags curl reads a proxy setting with.
  auto curl = ReadWithCurl(proxyText, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (!curl || !SameHostPort(*curl, std::string(host), port)) {
    return Errorf("{}: curl reads the host differently", ErrBadProxy);
  }
  return Ok();
}

Result<void> Exchange::Configure() {
  curlu_ = curl_url();
  if (!curlu_ || curl_url_set(curlu_, CURLUPART_URL, plan_.curlURL.c_str(), 0) != CURLUE_OK) {
    return Errorf("{}: curl cannot read it", ErrBadURL);
  }

  const Request& req = plan_.req;
  for (const auto& f : req.headers.Fields()) {
    // The host comes from the URL and the framing from the body: a given
    // length or coding could make the body's tail read as another request.
    std::string name = Lower(f.name);
    if (name == "host" || name == "content-length" || name == "transfer-encoding") continue;
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  // Take away what curl would add by itself.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req.headers.Has(name)) {
      headerList_ = curl_slist_append(headerList_, (std::string(name) + ":").c_str());
    }
  }

  resolveList_ = ResolveList(plan_.dial);
  return SetOptions();
}

Result<void> Exchange::SetOptions() {
  CURL* e = lane_->easy;
  const TransportOptions& o = pool_->options;
  const Request& req = plan_.req;
  curl_easy_reset(e);
  Set(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CURLU, curlu_);
  const char* protocols = o.schemes == Schemes::kHttpsOnly ? "https" : "http,https";
  Set(e, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are never followed; should that ever change by mistake, they
  // stay within the same protocols.
  Set(e, CURLOPT_FOLLOWLOCATION, 0L);
  Set(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // An answer without an HTTP status line reaches the write callback, which
  // tells an ICY status line from anything else and refuses both.
  Set(e, CURLOPT_HTTP09_ALLOWED, 1L);
  if (req.method == "HEAD") {
    Set(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    Set(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") Set(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    Set(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    Set(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList_);
  Set(e, CURLOPT_PROXY, plan_.proxy ? plan_.proxy->c_str() : "");
  // The proxy hook has decided, and the dial was checked on its choice:
  // curl must not go direct on its own reading of NO_PROXY.
  Set(e, CURLOPT_NOPROXY, "");
  Set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Set(e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(o.dialTimeout).count()));
  Set(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  Set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(e, CURLOPT_TCP_KEEPIDLE, 15L);
  Set(e, CURLOPT_TCP_KEEPINTVL, 15L);
  Set(e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(o.idleTimeout).count())));
  Set(e, CURLOPT_HTTP_VERSION,
      static_cast<long>(o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  Set(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  SONAVEL_RETURN_IF_ERROR(SetTLS(e, o.tls, lane_.get()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  SetSocketHooks(e, lane_.get());
  return Ok();
}

// ---- Driving curl ----

Result<void> Exchange::Start(const Context& headerCtx, bool headerTimeout) {
  SONAVEL_RETURN_IF_ERROR(Configure());
  lane_->current = &plan_.dial;
  if (CURLMcode mc = curl_multi_add_handle(lane_->multi, lane_->easy); mc != CURLM_OK) {
    return Errorf("http: curl: {}", curl_multi_strerror(mc));
  }
  added_ = true;
  auto r = Pump(headerCtx, [this] { return headersDone_; });
  if (!r) {
    Fail(r.error());
    if (headerTimeout && !ctx_.Done() && Is(r.error(), ErrDeadlineExceeded)) {
      return Error::Wrapping(std::string(ErrHeaderTimeout.Text()), {ErrHeaderTimeout, ErrTimeout});
    }
    return r.error();
  }
  if (headersDone_) return Ok();
  if (err_) return err_;
  // Ended cleanly without a head: a bare HTTP/0.9 answer too short to judge.
  return Errorf("{}: no status line", ErrProtocol);
}

Response Exchange::TakeHead() {
  Response r;
  r.status = head_.status;
  r.reason = std::move(head_.reason);
  r.proto = std::move(head_.proto);
  r.headers = std::move(head_.headers);
  r.contentLength = declared_;
  return r;
}

Result<void> Exchange::Pump(const Context& ctx, const std::function<bool()>& until) {
  auto fd = ctx.Fd();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(lane_->multi, &running);
    if (mc != CURLM_OK) {
      Fail(Errorf("http: curl: {}", curl_multi_strerror(mc)));
      done_ = true;
      return Ok();
    }
    DrainMessages();
    if (until() || done_ || err_) return Ok();
    if (ctx.Done()) return ctx.Err();
    curl_waitfd w{};
    int n = 0;
    if (fd.has_value()) {
      w.fd = *fd;
      w.events = CURL_WAIT_POLLIN;
      n = 1;
    }
    // curl shortens the wait to its own next time-out.
    mc = curl_multi_poll(lane_->multi, n ? &w : nullptr, n, n ? 1000 : 50, nullptr);
    if (mc != CURLM_OK && mc != CURLM_UNRECOVERABLE_POLL) {
      Fail(Errorf("http: curl: {}", curl_multi_strerror(mc)));
      done_ = true;
      return Ok();
    }
  }
}

void Exchange::DrainMessages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(lane_->multi, &left)) {
    if (m->msg != CURLMSG_DONE || m->easy_handle != lane_->easy) continue;
    done_ = true;
    code_ = m->data.result;
    // A connection closed on purpose must not pass for a body that simply
    // ended (a stream without a length ends exactly that way).
    if (plan_.dial.ClosedOnPurpose(code_ != CURLE_OK)) Fail(ErrConnClosed);
    if (code_ != CURLE_OK) {
      bool proxyPhase = plan_.proxy && !plan_.dial.active;
      Fail(CurlError(lane_->easy, code_, plan_.dial, proxyPhase));
    }
  }
}

// ---- Callbacks ----

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  if (x->headersDone_) return len;  // trailers
  x->headerBytes_ += len;
  if (x->headerBytes_ > x->pool_->options.maxHeaderBytes) {
    x->Fail(Errorf("{}: over {} bytes", ErrHeadersTooLarge, x->pool_->options.maxHeaderBytes));
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!x->HeaderLine(line)) {
    x->Fail(Errorf("{}: malformed head", ErrProtocol));
    return 0;
  }
  return len;
}

bool Exchange::HeaderLine(std::string_view line) {
  if (!statusSeen_) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    if (!line.starts_with("HTTP/")) return false;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return false;
    std::string_view code = line.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    head_.proto = std::string(line.substr(0, sp));
    head_.status = std::stoi(std::string(code));
    std::string_view rest = line.substr(sp + 4);
    head_.reason = std::string(TrimOWS(rest));
    head_.headers = Headers();
    statusSeen_ = true;
    return true;
  }
  if (line.empty()) {
    if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
      statusSeen_ = false;  // an informational answer; the real one follows
      return true;
    }
    headersDone_ = true;
    auto lengths = head_.headers.Values("Content-Length");
    if (!lengths.empty() && std::all_of(lengths.begin(), lengths.end(),
                                        [&](const auto& v) { return v == lengths[0]; })) {
      std::string_view v = TrimOWS(lengths[0]);
      int64_t n = 0;
      bool ok = !v.empty() && v.size() <= 18;
      for (char c : v) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + (c - '0');
      }
      if (ok) declared_ = n;
    }
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (head_.headers.empty()) return false;
    std::vector<HeaderField> fields = head_.headers.Fields();
    fields.back().value += ' ';
    fields.back().value += TrimOWS(line);
    head_.headers = Headers();
    for (auto& f : fields) head_.headers.Add(std::move(f.name), std::move(f.value));
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;  // tolerated, skipped
  head_.headers.Add(std::string(TrimOWS(line.substr(0, colon))),
                    std::string(TrimOWS(line.substr(colon + 1))));
  return true;
}

size_t Exchange::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  if (!x->headersDone_) {
    // Bytes with no HTTP head before them. Shoutcast servers answer
    // "ICY 200 OK"; that, and only that, gets its own error.
    x->sniff_.append(data, std::min(len, size_t{4} - std::min(size_t{4}, x->sniff_.size())));
    if (x->sniff_.size() < 4) return len;
    if (x->sniff_ == "ICY ") {
      x->Fail(ErrICYStatusLine);
    } else {
      x->Fail(Errorf("{}: no HTTP status line", ErrProtocol));
    }
    return 0;
  }
  if (x->Buffered() >= kMaxBuffer) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->bufOff_ > 0 && x->bufOff_ >= x->buf_.size() / 2) {
    x->buf_.erase(0, x->bufOff_);
    x->bufOff_ = 0;
  }
  int64_t cap = x->plan_.req.maxBody;
  if (cap > 0 && x->received_ + static_cast<int64_t>(len) > cap) {
    auto keep = static_cast<size_t>(cap - x->received_);
    x->buf_.append(data, keep);
    x->received_ += static_cast<int64_t>(keep);
    x->Fail(Errorf("{}: limit {}", ErrBodyTooLarge, cap));
    return 0;
  }
  x->buf_.append(data, len);
  x->received_ += static_cast<int64_t>(len);
  return len;
}

int Exchange::OnPrereq(void* self, char*, char* localIP, int, int localPort) {
  auto* x = static_cast<Exchange*>(self);
  // curl names the connection by its local end; find our handle for it.
  std::shared_ptr<ConnImpl> conn = ConnByLocalEnd(*x->lane_, localIP, localPort);
  // Nothing is sent on a connection the dialer has not seen, or on one
  // closed on purpose.
  if (!conn) {
    x->Fail(Errorf("{}: a connection not made through the dial hooks", ErrDial));
    return CURL_PREREQFUNC_ABORT;
  }
  if (conn->ClosedOnPurpose()) {
    x->Fail(ErrConnClosed);
    return CURL_PREREQFUNC_ABORT;
  }
  if (auto r = x->plan_.dial.Announce(conn); !r) {
    x->Fail(r.error());
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// ---- Body ----

Result<void> Exchange::WaitForData() {
  if (Buffered() > 0 || done_ || err_ || finished_) return Ok();
  if (paused_) {
    paused_ = false;
    curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
  }
  if (auto r = Pump(ctx_, [this] { return Buffered() > 0; }); !r) {
    Fail(r.error());
    return r.error();
  }
  return Ok();
}

Result<size_t> Exchange::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  int64_t cap = plan_.req.maxBody;
  if (cap > 0 && declared_ > cap) {
    return Errorf("{}: declared {} bytes, limit {}", ErrBodyTooLarge, declared_, cap);
  }
  SONAVEL_RETURN_IF_ERROR(WaitForData());
  if (Buffered() == 0) {
    if (err_) return err_;
    Finish();  // the whole body is in: the connection can serve again
    return size_t{0};
  }
  size_t n = std::min(out.size(), Buffered());
  std::memcpy(out.data(), buf_.data() + bufOff_, n);
  bufOff_ += n;
  if (bufOff_ == buf_.size()) {
    buf_.clear();
    bufOff_ = 0;
  }
  return n;
}

Result<bool> Exchange::Stream(const std::function<Flow(std::string_view)>& fn) {
  int64_t cap = plan_.req.maxBody;
  if (cap > 0 && declared_ > cap) {
    return Errorf("{}: declared {} bytes, limit {}", ErrBodyTooLarge, declared_, cap);
  }
  for (;;) {
    SONAVEL_RETURN_IF_ERROR(WaitForData());
    if (Buffered() == 0) {
      if (err_) return err_;
      Finish();
      return true;
    }
    std::string piece = std::move(buf_);
    size_t off = bufOff_;
    buf_.clear();
    bufOff_ = 0;
    if (fn(std::string_view(piece).substr(off)) == Flow::kPause) return false;
  }
}

void Exchange::Finish() {
  finished_ = true;
  if (!lane_) return;
  bool complete = done_ && code_ == CURLE_OK && !err_;
  if (added_) curl_multi_remove_handle(lane_->multi, lane_->easy);
  added_ = false;
  // Drop curl's pointers to this exchange's lists and URL before they go.
  curl_easy_reset(lane_->easy);
  lane_->current = nullptr;
  if (complete && pool_->options.maxIdleConns > 0) {
    pool_->Release(std::move(lane_));
  } else {
    lane_.reset();
  }
}

}  // namespace sonavel::base::http::internal
