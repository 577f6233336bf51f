// The program's HTTP server, on Boost.Beast and Asio (with asio::ssl for
// TLS): the LAN music server serves its API and its radio streams with it.
//
//   httpserver::Mux mux;
//   mux.Handle("GET /lan/v1/tracks/{id}", [](httpserver::ResponseWriter& w,
//                                            httpserver::Request& r) -> httpserver::Task<void> {
//     std::string id = r.PathValue("id");
//     auto row = co_await httpserver::Offload(pool, [&] { return LookUp(r.Ctx(), id); });
//     w.Headers().Set("Content-Type", "application/json");
//     co_await w.Write(row.json);                    // the head goes out with the first bytes
//   });
//   httpserver::Server srv({.handler = mux.AsHandler(), .errorLog = Log});
//   SONAVEL_ASSIGN_OR_RETURN(httpserver::Listener l, httpserver::Listener::Listen("0.0.0.0:8443"));
//   base::Result<void> r = srv.ServeTLS(std::move(l), tlsContext);   // blocks until Shutdown
//
// A request is an Asio coroutine on one of the server's few I/O threads,
// never a thread of its own: a handler must not block. Work that blocks (a
// database query, a file read) goes to a bounded pool with `Offload`, and
// waits use Asio timers. So thousands of open answers (radio listeners)
// cost memory, not threads.
//
// What the server does for every connection:
//   * reads each request head within the header timeout (from its first
//     byte; a fresh connection's TLS handshake counts too), the whole
//     request within the read timeout, and waits at most the idle timeout
//     for the next request of a kept-alive connection;
//   * refuses a head over `maxHeaderBytes` (431) and one it cannot parse
//     (400), then closes the connection;
//   * keeps connections alive (HTTP/1.1 unless "Connection: close");
//   * hands the request to the handler with a context that ends when the
//     client goes away (its end of the connection closes while the handler
//     runs), when a write fails or passes its deadline, or when the server
//     is closed;
//   * frames the answer: "Content-Length" when the handler set it or the
//     whole body was written before the handler returned and fits the 4 KiB
//     buffer, else chunked (HTTP/1.1) or until close (HTTP/1.0); a HEAD
//     request gets the head only;
//   * writes only under the write deadline the handler set last
//     (`SetWriteDeadline`; none by default): a write still pending then
//     closes the connection;
//   * reports its own troubles (TLS handshakes that fail, accept errors,
//     handlers that throw) to `errorLog` as one line each.
//
// Connection limit: a `ConnLimit` shared by servers and listeners caps the
// connections open at once; a listener at the cap stops accepting (clients
// wait in the kernel's backlog) until a connection closes.
//
// Thread safety: Server methods may be called from any thread. A Request and
// its ResponseWriter belong to the handler's coroutine; `Ctx()` may be
// handed to other threads.
#pragma once

// GCC 12 misreads the sized operator delete of Asio's coroutine frames as a
// mismatch with their operator new wherever a frame is destroyed, which is
// in every file that writes a coroutine: the warning is off for all of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without it

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync.h"
#include "base/url/url.h"

namespace boost::asio::ssl {
class context;
}

namespace sonavel::base::httpserver {

template <class T>
using Task = boost::asio::awaitable<T>;

// Serve and ServeTLS after Shutdown or Close.
inline const ErrorId ErrServerClosed{"http: Server closed"};
// A write after the connection broke, failed or passed its deadline.
inline const ErrorId ErrConnection{"http: connection closed"};
// More body bytes than the declared Content-Length.
inline const ErrorId ErrContentLength{"http: wrote more than the declared Content-Length"};
// A handler may throw this to end the connection at once without an answer
// and without a line in the error log (the client then sees the connection
// drop).
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "http: abort handler"; }
};

// Header fields in the order set; names compare without regard to case.
class Header {
 public:
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` with one (at the place of the first).
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

namespace internal {
class ConnIO;
}

class Request {
 public:
  std::string Method;   // as sent ("GET")
  std::string Target;   // the request target as sent
  std::string RawPath;  // the target's path, escaped as sent
  std::string Path;     // RawPath decoded (an undecodable path stays as sent)
  std::string RawQuery;
  int Version = 11;  // 10 or 11
  Header Headers;
  std::string Host;           // the Host field
  int64_t ContentLength = 0;  // declared; -1 when chunked
  std::string RemoteAddr;     // "ip:port" of the client ("[::1]:5000")
  bool TLS = false;           // arrived over TLS

  // Ends when the client leaves, a write fails or the server closes.
  const Context& Ctx() const { return ctx_; }
  // The query, read leniently: malformed pairs are skipped.
  const url::Values& Query() const;
  // The value of a "{name}" segment of the matched route, or "".
  std::string PathValue(std::string_view name) const;
  // The matched route ("GET /lan/v1/tracks/{id}"); "" outside a Mux route.
  const std::string& Pattern() const { return pattern_; }

  // Up to `max` further bytes of the body ("" at its end). Sends "100
  // Continue" first when the client waits for it. Errors: ErrConnection
  // (the body could not be read: a bad chunk, a timeout, the client left).
  Task<Result<std::string>> ReadBody(size_t max);
  // Whether the whole body has been read (always for a request without one).
  bool BodyDone() const;

  // For Mux.
  void SetRoute(std::string pattern, std::vector<std::pair<std::string, std::string>> values) {
    pattern_ = std::move(pattern);
    pathValues_ = std::move(values);
  }

 private:
  friend class internal::ConnIO;
  Context ctx_;
  std::string pattern_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable std::optional<url::Values> query_;
  internal::ConnIO* io_ = nullptr;
};

class ResponseWriter {
 public:
  Header& Headers() { return headers_; }
  // Records the status; only the first call counts. Without one, the first
  // write or flush sends 200.
  void WriteHeader(int status);
  // Appends body bytes; they leave when 4 KiB are buffered, at Flush, or at
  // the end. Errors: ErrConnection, ErrContentLength.
  Task<Result<void>> Write(std::string_view bytes);
  // Sends the head (if not sent) and what is buffered.
  Task<Result<void>> Flush();
  // Every later socket write must finish by `t` (steady clock) or the
  // connection closes. `MonoTime::max()`: no deadline.
  void SetWriteDeadline(MonoTime t) { writeDeadline_ = t; }
  bool HeadersSent() const { return sent_; }
  int Status() const { return status_; }
  // Body bytes accepted so far.
  int64_t Written() const { return written_; }

 private:
  friend class internal::ConnIO;
  Task<Result<void>> Send(bool last);

  Header headers_;
  int status_ = 0;
  bool sent_ = false;
  bool head_ = false;      // a HEAD request: no body goes out
  bool chunked_ = false;   // decided when the head goes out
  bool noBody_ = false;    // the status forbids a body
  int64_t declared_ = -1;  // Content-Length the head carried
  int64_t written_ = 0;
  std::string buf_;
  MonoTime writeDeadline_ = MonoTime::max();
  internal::ConnIO* io_ = nullptr;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
// A wrapper around a handler (access checks, counters).
using Middleware = std::function<Handler(Handler)>;

// A router of exact paths. A pattern is "METHOD /path" or "/path", with
// "{name}" standing for exactly one whole path segment; a GET route also
// serves HEAD. Paths are compared segment by segment after decoding each
// segment. A request path with empty, "." or ".." segments is redirected
// (301) to its clean form (a trailing "/" kept), query included. A path that
// no pattern names goes to the not-found handler (404 "404 page not found"
// by default); a path some pattern names for other methods gets 405 with
// "Allow".
//
// Thread safety: register every route before serving; serving is read-only.
class Mux {
 public:
  void Handle(std::string_view pattern, Handler h);
  void NotFound(Handler h) { notFound_ = std::move(h); }
  Handler AsHandler() const;

  // The clean form of a path: Clean, with a trailing "/" kept; "/" for "".
  static std::string CleanPath(std::string_view path);

 private:
  struct Route {
    std::string method;  // "" for any
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler h;
  };
  std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
  Handler notFound_;
};

// Writes a complete plain-text answer (the form of the server's own errors).
Task<void> PlainError(ResponseWriter& w, int status, std::string_view text);

// A bounded pool of threads for work that blocks. Any thread.
class BlockingPool {
 public:
  explicit BlockingPool(std::string name, size_t threads) : pool_(std::move(name), threads) {}
  // Queues `fn`; never blocks (the queue is unbounded: the number of
  // waiting coroutines bounds it).
  void Post(std::function<void()> fn);
  // A pool of 8 threads named "httpserver.blocking", made on first use.
  static BlockingPool& Default();

 private:
  WorkerPool pool_;
};

// Runs `fn` on `pool` and resumes the calling coroutine with its result on
// the coroutine's own executor. An exception `fn` throws is rethrown in the
// coroutine.
//
// Pass a named callable (std::move(job)) when it owns anything: GCC 12
// destroys a lambda written inside a co_await expression twice, which is
// harmless only for lambdas that capture by reference alone.
template <class F>
auto Offload(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Outcome>();
  auto initiate = [&pool, &fn, out](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(ex);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // Held by a shared pointer: the pool takes copyable functions only.
    auto task = [fn = std::move(fn), out, h, ex, work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out->value = true;
        } else {
          out->value.emplace(fn());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      asio::post(ex, [h, work = std::move(work)]() mutable { (*h)(); });
    };
    auto boxed = std::make_shared<decltype(task)>(std::move(task));
    pool.Post([boxed] { (*boxed)(); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate,
                                                                       asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// A cap on open connections, shared by any number of listeners and servers.
class ConnLimit {
 public:
  explicit ConnLimit(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  size_t InUse() const;
  // Waits for a slot. False when `cancelled` was set meanwhile (through
  // Cancel of the same waiter).
  struct Waiter;
  Task<bool> Acquire(std::shared_ptr<Waiter> w);
  static std::shared_ptr<Waiter> NewWaiter(boost::asio::any_io_executor ex);
  // Ends the wait of `w` with false (from any thread).
  static void Cancel(const std::shared_ptr<Waiter>& w);
  void Release();

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  size_t used_ = 0;                             // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> queue_;  // guarded by mu_; first come first served
};

// A listening TCP socket: made here or adopted from the caller.
class Listener {
 public:
  // Binds and listens on "host:port" ("0.0.0.0:8443", "[::1]:0").
  // Errors: netaddr's for a bad address; an Error "listen tcp ADDR: …".
  static Result<Listener> Listen(std::string_view hostport);
  // Takes over a socket that already listens.
  static Listener Adopt(int fd) { return Listener(fd); }
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  ~Listener();
  int Fd() const { return fd_; }
  // The bound address; nullopt for a socket that is not TCP.
  std::optional<netaddr::AddrPort> Addr() const;
  int Release() { return std::exchange(fd_, -1); }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Options {
  Handler handler;
  size_t maxHeaderBytes = 8192;
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // The server's own errors, one line each; default: standard error.
  std::function<void(std::string_view line)> errorLog;
  std::shared_ptr<ConnLimit> connLimit;  // null: no cap
  size_t ioThreads = 2;
};

class Server {
 public:
  explicit Server(Options o);
  // Close().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP on `l` until Shutdown or Close: then ErrServerClosed.
  // Other errors: accepting failed for good. Blocks the caller.
  Result<void> Serve(Listener l);
  // The same over TLS with `tls` (shared with nothing that changes it).
  Result<void> ServeTLS(Listener l, std::shared_ptr<boost::asio::ssl::context> tls);

  // Closes the listeners, then waits until every connection is idle (and
  // closes it) or `ctx` ends: then the context's error, and the busy
  // connections stay until Close.
  Result<void> Shutdown(const Context& ctx);
  // Closes the listeners and every connection at once; ends each request's
  // context.
  void Close();

  // Connections open now (for tests and status).
  size_t Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit; the old and the new
// soft limit. Errors: the system's.
Result<std::pair<uint64_t, uint64_t>> RaiseOpenFileLimit();

}  // namespace sonavel::base::httpserver
