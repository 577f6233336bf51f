/*
 * Runs a scripted HTTP/1.1 server, plain or TLS, on one background thread for tests to talk to.
 * AcceptLoop starts a ServeConn coroutine per connection, which reads a request, records it, asks
 * ServerRoutes for the answer and writes it part by part with the scripted delays, stalls and
 * cuts. Sockets, timers and the set of live connections belong to the server thread; test threads
 * reach them by posting work to its io_context. TestServer is a thin front over Impl, whose routes
 * and port outlast a Stop and a new Start.
 */
#include "testing/test_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

// Beast's parser trips a false maybe-uninitialized warning on a
// boost::optional once the sanitizers change inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "testing/server_routes.h"

namespace sonavel::testing {

using internal::ServerRoutes;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

using namespace std::chrono_literals;

// How long a closing connection waits for the client's side of the goodbye
// (a TLS close_notify, or EOF after our FIN) before the socket is closed.
constexpr auto kLinger = 1s;

// An await with this token reports failure through `ec` instead of throwing, so the caller must
// look at `ec`. It is held by reference and has to outlive the await.
auto Token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One accepted connection. Server thread only.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(asio::any_io_executor ex, int connId) : id(connId), timer(ex) {}

  // Ends the connection now: wakes every wait and fails every pending I/O.
  void Close() {
    // Woken coroutines look at this flag, since their own operation may have finished without an
    // error. They resume later from the io_context, not inside this call, so callers can loop over
    // `live` while closing.
    closed = true;
    timer.cancel();
    CloseSocket();
  }
  void CloseSocket() {
    // Null until ServeConn has a stream and again once that stream is going away, so a late timer
    // or Close does nothing here.
    if (socket == nullptr) return;
    error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }

  int id;
  tcp::socket* socket = nullptr;  // the lowest layer, owned by the serving task
  asio::steady_timer timer;       // body delays, stalls and lingering closes
  bool closed = false;
  // True while Wait holds a response at a stall. Release and ReleaseStalled wake just these
  // connections, so a plain delay still runs its full time.
  bool stalled = false;
  bool stallPass = false;  // set by ReleaseStalled: the current stall ends
};

// Headers the response brings itself win: framing and Connection lines are added where Has finds
// none. 1xx, 204 and 304 get no framing line. The request's method is not known here, so the
// answer to a HEAD still announces the length of the body that WriteResponse leaves out.
std::string BuildHead(const Response& r, bool closeAfter) {
  std::string reason = r.reason.empty() ? std::string(ReasonPhrase(r.status)) : r.reason;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  for (const Header& h : r.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  bool bodyAllowed = r.status >= 200 && r.status != 204 && r.status != 304;
  if (bodyAllowed && r.framing == Response::Framing::kContentLength && !r.Has("Content-Length")) {
    head += fmt::format("Content-Length: {}\r\n", r.BodySize());
  }
  if (bodyAllowed && r.framing == Response::Framing::kChunked && !r.Has("Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (closeAfter && !r.Has("Connection")) head += "Connection: close\r\n";
  return head + "\r\n";
}

Request ToRequest(http::request<http::string_body>&& m, int connId) {
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  // "/a%20b?x=1" gives path "/a%20b" and query "x=1": the path stays percent-encoded, and routes
  // are matched against it in that form. Without a '?', substr takes the whole target and the
  // query stays empty.
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.version = static_cast<int>(m.version());
  for (const auto& f : m)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.body = std::move(m.body());
  r.received = std::chrono::steady_clock::now();
  r.connection = connId;
  return r;
}

std::string DecodePercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two hex digits must follow, otherwise the '%' is copied as it stands: "%41" becomes "A",
    // while "100%" and "%zz" stay unchanged. A '+' is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

class TestServer::Impl {
 public:
  // port_ is read from the member options_, as the parameter has been moved from by then; this
  // relies on options_ being declared before port_.
  Impl(Options options, std::unique_ptr<asio::ssl::context> ssl)
      : options_(std::move(options)), ssl_(std::move(ssl)), port_(options_.port) {}
  ~Impl() { Stop(); }

  base::Result<void> Start();
  void Stop();
  void CloseConnections();
  void Release();
  size_t ReleaseStalled();
  base::Result<void> WaitForStalled(size_t n, std::chrono::milliseconds timeout);
  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }
  std::string Origin() const {
    return fmt::format("{}://{}:{}", ssl_ ? "https" : "http",
                       !options_.host.empty() ? options_.host
                       : options_.ipv6        ? "[::1]"
                                              : "127.0.0.1",
                       Port());
  }

  ServerRoutes& Routes() { return routes_; }

 private:
  // One listening period, from Start to Stop.
  struct Run {
    const Impl* owner;
    // Declared before the acceptor and before `live`, whose timers run on it, so that it is
    // destroyed after them.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::set<std::shared_ptr<Conn>> live;  // server thread only
    bool released = false;                 // server thread only
    std::thread thread;
  };

  awaitable<void> AcceptLoop(Run& run);
  awaitable<void> ServeConn(Run& run, std::shared_ptr<Conn> conn, tcp::socket sock);
  template <class Stream>
  awaitable<void> ServeRequests(Run& run, Conn& conn, Stream& stream);
  // The next request; nullopt when the connection ends or (with `bad` set)
  // the client sent something that is not HTTP.
  template <class Stream>
  awaitable<std::optional<Request>> ReadRequest(Stream& s, boost::beast::flat_buffer& buf,
                                                Conn& conn, bool& keepAlive, bool& bad);
  template <class Stream>
  awaitable<bool> WriteResponse(Run& run, Stream& s, Conn& conn, const Request& req,
                                const Response& r, bool keepAlive);
  awaitable<void> EndGracefully(tcp::socket& s, Conn& conn);
  awaitable<void> EndGracefully(TlsStream& s, Conn& conn);
  awaitable<bool> Wait(Run& run, Conn& conn, const Response::Part& part);

  // Runs `fn` on the server thread and returns when it has run.
  void RunOnServer(Run& run, std::function<void()> fn);
  // Called on the server thread while tests wait in WaitForStalled on their own threads, hence a
  // lock of its own. Wait pairs each +1 with a -1, also when the connection is closed during the
  // stall.
  void CountStall(int delta) {
    std::scoped_lock l(stallMu_);
    stalledNow_ += delta;
    stallCv_.notify_all();
  }
  std::mutex stallMu_;
  std::condition_variable stallCv_;
  long stalledNow_ = 0;  // guarded by stallMu_: responses holding at a stall now
  // The running period when called from a handler on this server's thread.
  Run* OnServerThread() const;

  static thread_local Run* current_;  // the Run served by this thread, if any

  const Options options_;
  const std::unique_ptr<asio::ssl::context> ssl_;  // null without tls

  // Serialises Start, Stop, CloseConnections and Release from test threads;
  // taken before the routes' lock. The server thread never takes it (see
  // OnServerThread).
  mutable std::mutex lifeMu_;
  std::unique_ptr<Run> run_;           // guarded by lifeMu_
  // Keeps the bound port after Stop, so the next Start listens on the same one and URLs handed out
  // earlier still lead here.
  std::atomic<uint16_t> port_;         // written under lifeMu_
  std::atomic<bool> running_ = false;  // written under lifeMu_

  ServerRoutes routes_;  // thread-safe on its own
};

// ---- life ----

base::Result<void> TestServer::Impl::Start() {
  std::scoped_lock l(lifeMu_);
  // A second Start while running succeeds and changes nothing.
  if (run_) return base::Ok();
  if (options_.tls && !ssl_) return base::Error::New("testing: no TLS context to serve with");
  auto run = std::make_unique<Run>();
  run->owner = this;
  // A given host must be a numeric address: make_address parses, it does not look names up.
  tcp::endpoint ep(asio::ip::make_address(!options_.host.empty() ? options_.host
                                          : options_.ipv6        ? "::1"
                                                                 : "127.0.0.1"),
                   port_.load());
  error_code ec;
  run->acceptor.open(ep.protocol(), ec);
  // SO_REUSEADDR lets a restart bind the port again while the connections
  // just closed by Stop sit in TIME_WAIT.
  if (!ec) run->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(ep, ec);
  if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A child process that inherited the listener would keep the port in use after Stop.
  if (!ec) ::fcntl(run->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // On failure the local Run is dropped before a thread exists and run_ stays null, so Start can
  // be tried again.
  if (ec) {
    return base::Error::New(fmt::format("testing: listen on {}:{}: {}", ep.address().to_string(),
                                        ep.port(), ec.message()));
  }
  // Port 0 lets the system choose, so the real number is known only after the bind.
  port_ = run->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns as soon as there is no work, and the pending
  // accept is what keeps it going.
  asio::co_spawn(run->ioc, AcceptLoop(*run), asio::detached);
  run->thread = std::thread([r = run.get()] {
    current_ = r;
    r->ioc.run();
  });
  run_ = std::move(run);
  running_ = true;
  return base::Ok();
}

// For test threads: it joins the server thread, so a handler calling it would wait for itself.
// Does nothing when already stopped, which lets the destructor call it after an explicit Stop.
void TestServer::Impl::Stop() {
  std::scoped_lock l(lifeMu_);
  if (!run_) return;
  Run& run = *run_;
  // Once the listener and every connection are closed, every pending wait
  // ends and the io_context runs out of work, which ends the thread.
  asio::post(run.ioc, [&run] {
    error_code ec;
    run.acceptor.close(ec);
    for (const auto& c : run.live) c->Close();
  });
  run.thread.join();
  // Only after the join: until then the coroutines and the posted lambda still refer to this Run.
  run_.reset();
  running_ = false;
}

thread_local TestServer::Impl::Run* TestServer::Impl::current_ = nullptr;

TestServer::Impl::Run* TestServer::Impl::OnServerThread() const {
  // The owner is compared because a handler of one server may call into another TestServer, whose
  // state lives on a different thread and needs the locked way.
  return current_ != nullptr && current_->owner == this ? current_ : nullptr;
}

// Call with lifeMu_ held, so Stop cannot end the io_context before `fn` has run, and not from the
// server thread, which would wait for itself. Capturing by reference works because the caller
// blocks until the end.
void TestServer::Impl::RunOnServer(Run& run, std::function<void()> fn) {
  std::promise<void> done;
  asio::post(run.ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void TestServer::Impl::CloseConnections() {
  auto closeAll = [](Run& r) {
    for (const auto& c : r.live) c->Close();
  };
  // A handler already runs on the thread that owns `live`, so it acts directly. Taking lifeMu_
  // here could deadlock with a Stop that holds it while joining this thread.
  if (Run* r = OnServerThread()) return closeAll(*r);
  std::scoped_lock l(lifeMu_);
  if (run_) RunOnServer(*run_, [&] { closeAll(*run_); });
}

void TestServer::Impl::Release() {
  auto release = [](Run& r) {
    // Stays set for this listening period, so stalls reached later do not hold either. A Stop and
    // Start makes a new Run, in which they hold again.
    r.released = true;
    for (const auto& c : r.live) {
      if (c->stalled) c->timer.cancel();
    }
  };
  if (Run* r = OnServerThread()) return release(*r);
  std::scoped_lock l(lifeMu_);
  if (run_) RunOnServer(*run_, [&] { release(*run_); });
}

base::Result<void> TestServer::Impl::WaitForStalled(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(stallMu_);
  // Counts the responses held at this moment, not how many ever stalled, so release them after
  // this wait and not before it.
  if (stallCv_.wait_for(l, timeout, [&] { return stalledNow_ >= static_cast<long>(n); })) {
    return base::Ok();
  }
  return base::Error::New(fmt::format("testing: {} responses held at a stall, not {}, after {} ms",
                                      stalledNow_, n, timeout.count()));
}

size_t TestServer::Impl::ReleaseStalled() {
  auto release = [](Run& r) {
    size_t n = 0;
    for (const auto& c : r.live) {
      if (!c->stalled) continue;
      // Ends just the current stall, unlike Release: a response with two stalled parts needs two
      // calls. The result is the number of connections that were woken.
      c->stallPass = true;
      c->timer.cancel();
      ++n;
    }
    return n;
  };
  if (Run* r = OnServerThread()) return release(*r);
  std::scoped_lock l(lifeMu_);
  size_t n = 0;
  if (run_) RunOnServer(*run_, [&] { n = release(*run_); });
  return n;
}

// ---- serving ----

awaitable<void> TestServer::Impl::AcceptLoop(Run& run) {
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await run.acceptor.async_accept(Token(ec));
    // Looked at before `ec`: closing the acceptor is how Stop ends this loop, and an accept that
    // had already succeeded must not start a connection then. Other accept errors are skipped and
    // the loop goes on.
    if (!run.acceptor.is_open()) co_return;
    if (ec) continue;
    // Each scripted part must leave at once as its own segment, not wait for
    // the client's delayed ACK of the previous one.
    sock.set_option(tcp::no_delay(true), ec);
    // Children spawned by the code under test must not keep our sockets.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    // Counted before the TLS handshake, so a client that rejects the certificate still shows up as
    // a connection.
    auto conn = std::make_shared<Conn>(run.ioc.get_executor(), routes_.OnAccept());
    // In the set before its coroutine first runs, so that a Stop or CloseConnections coming in
    // between finds it.
    run.live.insert(conn);
    asio::co_spawn(run.ioc, ServeConn(run, conn, std::move(sock)), asio::detached);
  }
}

awaitable<void> TestServer::Impl::ServeConn(Run& run, std::shared_ptr<Conn> conn,
                                            tcp::socket sock) {
  // Close may have come between the accept and this first step. It had no socket to close yet, so
  // the flag is what ends the connection here.
  if (!conn->closed && ssl_) {
    TlsStream stream(std::move(sock), *ssl_);
    conn->socket = &stream.next_layer();
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, Token(ec));
    if (!ec && !conn->closed) co_await ServeRequests(run, *conn, stream);
    // The stream dies with this block, and Close or a lingering timer may still hold the Conn.
    conn->socket = nullptr;
  } else if (!conn->closed) {
    conn->socket = &sock;
    co_await ServeRequests(run, *conn, sock);
    conn->socket = nullptr;
  }
  run.live.erase(conn);
}

template <class Stream>
awaitable<void> TestServer::Impl::ServeRequests(Run& run, Conn& conn, Stream& stream) {
  // Lives as long as the connection: a read may take in the start of the next request, and those
  // bytes must be there for the next ReadRequest.
  boost::beast::flat_buffer buf;
  for (;;) {
    bool keepAlive = false, bad = false;
    std::optional<Request> req = co_await ReadRequest(stream, buf, conn, keepAlive, bad);
    if (conn.closed) co_return;
    if (bad) {
      static const std::string kBad =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      error_code ec;
      co_await asio::async_write(stream, asio::buffer(kBad), Token(ec));
      break;
    }
    // The client closed or the transport failed, so there is no answer to protect and no graceful
    // ending.
    if (!req) co_return;
    // Recorded before the answer is chosen, so WaitForRequests sees a request whose response is
    // still delayed or stalled.
    routes_.Record(*req);
    // The handler runs right here on the server thread: while it blocks, no other connection moves
    // and nothing posted by a test thread runs.
    Response resp = routes_.Choose(*req);
    bool again = co_await WriteResponse(run, stream, conn, *req, resp, keepAlive);
    if (conn.closed) co_return;
    if (!again) break;
  }
  co_await EndGracefully(stream, conn);
}

template <class Stream>
awaitable<std::optional<Request>> TestServer::Impl::ReadRequest(Stream& s,
                                                                boost::beast::flat_buffer& buf,
                                                                Conn& conn, bool& keepAlive,
                                                                bool& bad) {
  http::request_parser<http::string_body> parser;
  // Headers may take up to 64 KiB and the body 64 MiB. Going over is an error of the parser's
  // category and is answered with 400 like malformed input.
  parser.header_limit(64 * 1024);
  parser.body_limit(64ull << 20);
  error_code ec;
  const auto& httpErrors = http::make_error_code(http::error::bad_target).category();
  co_await http::async_read_header(s, buf, parser, Token(ec));
  if (ec) {
    // Errors of the HTTP category are about what the client sent; socket and TLS errors belong to
    // others. end_of_stream is in the HTTP category too, but means a close between requests, the
    // normal end of a kept-alive connection.
    bad = ec.category() == httpErrors && ec != http::error::end_of_stream;
    co_return std::nullopt;
  }
  // A client that asks before sending a large body would otherwise wait a
  // second or more for our go-ahead.
  if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(kContinue), Token(ec));
  }
  // A request without a body is complete after its header, so there is nothing more to read.
  if (!ec && !parser.is_done()) co_await http::async_read(s, buf, parser, Token(ec));
  if (ec || conn.closed) {
    bad = ec.category() == httpErrors;
    co_return std::nullopt;
  }
  // Read before release() moves the message out of the parser.
  keepAlive = parser.get().keep_alive();
  co_return ToRequest(parser.release(), conn.id);
}

// Runs a part's delay first and then its stall, before its data goes out. The result is false once
// the connection has been closed.
awaitable<bool> TestServer::Impl::Wait(Run& run, Conn& conn, const Response::Part& part) {
  error_code ec;
  if (part.delay > 0ms) {
    conn.timer.expires_after(part.delay);
    co_await conn.timer.async_wait(Token(ec));
  }
  // Clears a pass left by an earlier part, so that each stalled part holds until it is released
  // itself.
  conn.stallPass = false;
  while (part.stall && !run.released && !conn.closed && !conn.stallPass) {
    conn.stalled = true;
    CountStall(+1);
    // With no deadline in reach, the wait ends through a cancel from Close, Release or
    // ReleaseStalled, and the loop condition then tells which flag was set.
    conn.timer.expires_at(asio::steady_timer::time_point::max());
    co_await conn.timer.async_wait(Token(ec));
    conn.stalled = false;
    CountStall(-1);
  }
  co_return !conn.closed;
}

template <class Stream>
awaitable<bool> TestServer::Impl::WriteResponse(Run& run, Stream& s, Conn& conn, const Request& req,
                                                const Response& r, bool keepAlive) {
  const bool bodyAllowed =
      req.method != "HEAD" && r.status >= 200 && r.status != 204 && r.status != 304;
  // Raw bytes and kClose framing give the client no end of body this server vouches for, so the
  // close has to mark it.
  const bool closeAfter = r.raw || r.close || !keepAlive || r.framing == Response::Framing::kClose;
  const bool chunked = r.framing == Response::Framing::kChunked;
  size_t written = 0;  // after the head
  error_code ec;
  // Writes body bytes, cut at dropAfter; false once the connection is over.
  auto put = [&](std::string_view bytes) -> awaitable<bool> {
    size_t n = bytes.size();
    // With dropAfter 10 and 8 bytes written, a 5-byte piece is cut to min(5, 10 - 8) = 2. The
    // inner min keeps the unsigned subtraction from going below zero. Chunk framing counts towards
    // the limit, the generated head does not.
    if (r.dropAfter) n = std::min(n, *r.dropAfter - std::min(*r.dropAfter, written));
    co_await asio::async_write(s, asio::buffer(bytes.data(), n), Token(ec));
    written += n;
    // A shortened piece gives false even though its write succeeded, which stops the remaining
    // parts.
    co_return !ec && !conn.closed && n == bytes.size();
  };

  if (!r.raw) {
    std::string head = BuildHead(r, closeAfter);
    co_await asio::async_write(s, asio::buffer(head), Token(ec));
    if (ec || conn.closed) co_return false;
  }
  bool ok = true;
  if (r.raw || bodyAllowed) {
    for (const Response::Part& part : r.parts) {
      if (!(ok = co_await Wait(run, conn, part))) break;
      // The wait above has still been honoured, so an empty part can serve as a pure pause.
      // Written as a chunk it would have size 0 and end the body early.
      if (part.data.empty()) continue;
      // The size is in hex: "hello" becomes "5\r\nhello\r\n", and 16 bytes start with "10".
      std::string frame = chunked && !r.raw
                              ? fmt::format("{:x}\r\n{}\r\n", part.data.size(), part.data)
                              : part.data;
      if (!(ok = co_await put(frame))) break;
    }
    if (ok && chunked && !r.raw) ok = co_await put("0\r\n\r\n");
  }
  // dropAfter ends in an abrupt close even when the body was shorter than the limit. Returning
  // false with `closed` set makes ServeRequests skip the graceful ending.
  if (!ok || r.dropAfter) {
    conn.Close();
    co_return false;
  }
  co_return !closeAfter;
}

awaitable<void> TestServer::Impl::EndGracefully(tcp::socket& s, Conn& conn) {
  // Closing with unread input would send a reset that can destroy the end of
  // our answer in the client's buffers; half-close and wait for its EOF.
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  conn.timer.expires_after(kLinger);
  // The shared pointer keeps the Conn alive until this handler has run. A cancelled timer passes
  // an error and closes nothing; one that had already expired finds the socket closed or null.
  conn.timer.async_wait([c = conn.shared_from_this()](error_code e) {
    if (!e) c->CloseSocket();
  });
  // Input is read and thrown away until EOF, an error, or the timer closing the socket under the
  // pending read.
  char sink[4096];
  while (!ec && !conn.closed) co_await s.async_read_some(asio::buffer(sink), Token(ec));
  conn.timer.cancel();
  conn.CloseSocket();
}

awaitable<void> TestServer::Impl::EndGracefully(TlsStream& s, Conn& conn) {
  error_code ec;
  conn.timer.expires_after(kLinger);
  conn.timer.async_wait([c = conn.shared_from_this()](error_code e) {
    if (!e) c->CloseSocket();
  });
  // Sends our close_notify and waits for the client's; a client that sends none is cut off when
  // the timer closes the socket.
  co_await s.async_shutdown(Token(ec));
  conn.timer.cancel();
  conn.CloseSocket();
}

// ---- TestServer ----

namespace {

base::Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(
    const TestCa& ca, const std::vector<std::string>& names) {
  // Returns early with the CA's error if no certificate can be issued for `names`.
  SONAVEL_ASSIGN_OR_RETURN(CertAndKey leaf, ca.Issue(names));
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(leaf.certPem), ec);
  // The certificate goes in first, so that OpenSSL can check the key against it when the key is
  // loaded.
  if (!ec) ctx->use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem, ec);
  if (ec) return base::Error::New("testing: tls: server certificate: " + ec.message());
  return ctx;
}

}  // namespace

TestServer::TestServer(Options options) {
  std::unique_ptr<asio::ssl::context> ssl;
  if (options.tls) {
    // A caller's CA is shared, so several servers can be trusted through one root; without one,
    // this server makes its own.
    ca_ = options.ca;
    if (!ca_) {
      base::Result<std::shared_ptr<const TestCa>> made = TestCa::Create();
      if (made)
        ca_ = *made;
      else
        ADD_FAILURE() << made.error().Text();
    }
    if (ca_) {
      base::Result<std::unique_ptr<asio::ssl::context>> ctx =
          MakeTlsContext(*ca_, options.certNames);
      if (ctx) {
        ssl = std::move(*ctx);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (X509* leaf = SSL_CTX_get0_certificate(ssl->native_handle());
            leaf && X509_digest(leaf, EVP_sha256(), md, &n) == 1) {
          // Two lowercase hex digits per byte, so the 32 bytes of SHA-256 give 64 characters. If
          // the digest cannot be taken, the string stays empty.
          for (unsigned int i = 0; i < n; ++i) leafSha256_ += fmt::format("{:02x}", md[i]);
        }
      } else
        ADD_FAILURE() << ctx.error().Text();
    }
    if (!ssl) {
      // Impl is still made so that the other methods have something to call, but it is not
      // started, and a later Start reports the missing TLS context.
      impl_ = std::make_unique<Impl>(std::move(options), nullptr);
      return;  // never serve plain HTTP to a test that asked for TLS
    }
  }
  impl_ = std::make_unique<Impl>(std::move(options), std::move(ssl));
  // A constructor cannot return the error, so it becomes a non-fatal test failure; Running() then
  // stays false.
  if (base::Result<void> r = impl_->Start(); !r) ADD_FAILURE() << r.error().Text();
}

// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it. That deletion
// stops the server.
TestServer::~TestServer() = default;

void TestServer::Handle(std::string method, std::string path, Handler handler) {
  impl_->Routes().Add(false, std::move(method), std::move(path), std::move(handler));
}

void TestServer::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->Routes().Add(true, std::move(method), std::move(prefix), std::move(handler));
}

void TestServer::Enqueue(std::string method, std::string path, Response response) {
  impl_->Routes().Enqueue(std::move(method), std::move(path), std::move(response));
}

void TestServer::ServeDir(std::string prefix, std::filesystem::path dir) {
  // Taken before `prefix` is moved away in the call below.
  size_t skip = prefix.size();
  HandlePrefix("GET", std::move(prefix), [dir = std::move(dir), skip](const Request& req) {
    // A prefix route runs only for paths that start with the prefix, so substr stays in range.
    // Decoding comes before the checks below, so "%2e%2e" is judged as "..".
    std::string rel = DecodePercent(std::string_view(req.path).substr(skip));
    std::filesystem::path p(rel);
    // The prefix should end in '/': with "/files", the request "/files/a" leaves "/a", which is
    // absolute and gets 404. Segments are compared whole, so "a..b" is served and "a/../b" is not.
    bool escapes = rel.find('\0') != std::string::npos || p.is_absolute() ||
                   std::ranges::any_of(p, [](const auto& seg) { return seg == ".."; });
    if (rel.empty() || escapes) return Response::Text(404, "not found\n");
    return Response::File(req, dir / p);
  });
}

void TestServer::Release() { impl_->Release(); }
size_t TestServer::ReleaseStalled() { return impl_->ReleaseStalled(); }
uint16_t TestServer::Port() const { return impl_->Port(); }
std::string TestServer::Origin() const { return impl_->Origin(); }
std::string TestServer::Url(std::string_view pathAndQuery) const {
  return Origin() + std::string(pathAndQuery);
}
// Empty without TLS, and also when the CA could not be made.
std::string TestServer::CaPem() const { return ca_ ? ca_->CertPem() : ""; }
std::filesystem::path TestServer::CaFile() const { return ca_ ? ca_->CertFile() : ""; }
std::vector<Request> TestServer::Requests() const { return impl_->Routes().Requests(); }
size_t TestServer::RequestCount() const { return impl_->Routes().Requests().size(); }
size_t TestServer::ConnectionCount() const { return impl_->Routes().Connections(); }
// Counts requests since the last ClearRequests, including those that arrived before this call.
base::Result<void> TestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->Routes().WaitFor(n, timeout, false);
}
base::Result<void> TestServer::WaitForConnections(size_t n,
                                                  std::chrono::milliseconds timeout) const {
  return impl_->Routes().WaitFor(n, timeout, true);
}
base::Result<void> TestServer::WaitForStalled(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitForStalled(n, timeout);
}
void TestServer::ClearRequests() { impl_->Routes().ClearRequests(); }
void TestServer::CloseConnections() { impl_->CloseConnections(); }
void TestServer::Stop() { impl_->Stop(); }
base::Result<void> TestServer::Start() { return impl_->Start(); }
bool TestServer::Running() const { return impl_->Running(); }

}  // namespace sonavel::testing
