// Raw connections: curl connects (TLS included) and then only moves bytes.
#include <poll.h>

#include "base/http/internal.h"

namespace sonavel::base::http {
namespace internal {

// Makes a Lane of its own where RoundTrip acquires one from the pool. Nothing connects until Open.
Raw::Raw(std::shared_ptr<Pool> pool, Context ctx, std::string curlURL, Dialing dial)
    : pool_(std::move(pool)),
      lane_(std::make_unique<Lane>()),
      ctx_(std::move(ctx)),
      curlURL_(std::move(curlURL)),
      dial_(std::move(dial)) {}

Raw::~Raw() {
  // Close must come before the list is freed: curl does not copy the CURLOPT_RESOLVE list, and the
  // handle still points to it.
  Close();
  curl_slist_free_all(resolveList_);
}

Result<void> Raw::Open() {
  const TransportOptions& o = pool_->options;
  CURL* e = lane_->easy;
  resolveList_ = ResolveList(dial_);
  // Keeps curl from using signals, which are unsafe for time-outs in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, curlURL_.c_str());
  // Curl stops once the connection and any TLS handshake are done, which is the state
  // `curl_easy_recv` and `curl_easy_send` need.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                   o.schemes == Schemes::kHttpsOnly ? "https" : "http,https");
  // The empty string turns proxies off; left unset, curl would take one from the environment
  // variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList_);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(o.dialTimeout).count()));
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  SONAVEL_RETURN_IF_ERROR(SetTLS(e, o.tls, lane_.get()));
  SetSocketHooks(e, lane_.get());
  // Set before the handle is added, so it is in place before curl can open a socket. Close clears
  // it.
  lane_->current = &dial_;
  if (CURLMcode mc = curl_multi_add_handle(lane_->multi, e); mc != CURLM_OK) {
    return Errorf("http: curl: {}", curl_multi_strerror(mc));
  }
  // Tells Close that the handle must be taken out of the multi handle.
  added_ = true;

  auto fd = ctx_.Fd();
  CURLcode code = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    curl_multi_perform(lane_->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(lane_->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        code = m->data.result;
      }
    }
    // Tested before the context, so a connect that finished in the same round wins over a
    // cancellation.
    if (done) break;
    if (ctx_.Done()) return ctx_.Err();
    curl_waitfd w{};
    int n = 0;
    if (fd.has_value()) {
      w.fd = *fd;
      w.events = CURL_WAIT_POLLIN;
      n = 1;
    }
    // With a context descriptor the wait wakes on cancellation and may last 1000 ms; without one,
    // it is cut to 50 ms so that Done is tested often.
    curl_multi_poll(lane_->multi, n ? &w : nullptr, n, n ? 1000 : 50, nullptr);
  }
  if (code != CURLE_OK) {
    // Asked first, since a deliberate close would otherwise be reported as a plain connect
    // failure.
    if (dial_.ClosedOnPurpose(true)) return ErrConnClosed;
    return CurlError(e, code, dial_, false);
  }
  // Wait polls this socket later, and it is also the key to the connection's entry in the lane.
  curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock_);
  auto it = lane_->conns.find(sock_);
  if (it == lane_->conns.end()) return Errorf("{}: no connection", ErrDial);
  return dial_.Announce(it->second);
}

// Success does not promise readiness: the poll may have run out after 50 ms. Callers therefore
// retry their transfer and come back here on CURLE_AGAIN.
Result<void> Raw::Wait(short events) {
  if (ctx_.Done()) return ctx_.Err();
  pollfd p[2] = {{sock_, events, 0}, {-1, POLLIN, 0}};
  if (auto fd = ctx_.Fd(); fd.has_value()) p[1].fd = *fd;
  ::poll(p, p[1].fd >= 0 ? 2 : 1, p[1].fd >= 0 ? -1 : 50);
  if (ctx_.Done()) return ctx_.Err();
  return Ok();
}

Error Raw::Broken(CURLcode code) const {
  if (dial_.ClosedOnPurpose(true)) return ErrConnClosed;
  if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
    return Errorf("{}: {}", ErrConnectionLost, curl_easy_strerror(code));
  }
  return CurlError(lane_->easy, code, dial_, false);
}

// Blocks until bytes arrive, the stream ends, the context ends or the connection fails. A return
// of 0 is the end of the stream, provided `out` is not empty.
Result<size_t> Raw::Read(std::span<char> out) {
  if (!lane_) return ErrConnClosed;
  for (;;) {
    size_t n = 0;
    CURLcode rc = curl_easy_recv(lane_->easy, out.data(), out.size(), &n);
    if (rc == CURLE_AGAIN) {
      SONAVEL_RETURN_IF_ERROR(Wait(POLLIN));
      continue;
    }
    if (rc != CURLE_OK) return Broken(rc);
    // A shut-down socket reads as the end of the stream: it is not one.
    if (n == 0 && dial_.ClosedOnPurpose(false)) return ErrConnClosed;
    return n;
  }
}

// Returns once curl has taken all of `data`. A send may be partial: of 10 bytes with `n` 4, the
// last 6 go round again. After an error, part of the data may already be sent.
Result<void> Raw::Write(std::string_view data) {
  if (!lane_) return ErrConnClosed;
  while (!data.empty()) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(lane_->easy, data.data(), data.size(), &n);
    if (rc == CURLE_AGAIN) {
      SONAVEL_RETURN_IF_ERROR(Wait(POLLOUT));
      continue;
    }
    if (rc != CURLE_OK) return Broken(rc);
    data.remove_prefix(n);
  }
  return Ok();
}

void Raw::Close() {
  if (!lane_) return;
  // The handle leaves the multi handle while the lane that holds both still exists. The null
  // `lane_` afterwards makes a second Close harmless and later reads and writes fail with
  // ErrConnClosed.
  if (added_) curl_multi_remove_handle(lane_->multi, lane_->easy);
  added_ = false;
  lane_->current = nullptr;
  lane_.reset();  // closes the connection
}

}  // namespace internal

RawConn::RawConn(std::unique_ptr<internal::Raw> r) : r_(std::move(r)) {}
RawConn::~RawConn() = default;
Result<size_t> RawConn::Read(std::span<char> out) { return r_->Read(out); }
Result<void> RawConn::Write(std::string_view data) { return r_->Write(data); }
std::string RawConn::LeafSha256() const { return r_->Leaf(); }
// `r_` itself is kept, so Read and Write after this still reach Raw and get its error.
void RawConn::Close() { r_->Close(); }

}  // namespace sonavel::base::http
