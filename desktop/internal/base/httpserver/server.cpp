/*
 * Serves HTTP/1.0 and HTTP/1.1 over plain TCP or TLS, with coroutines running on a small set of io
 * threads. ServeOn adopts a listening socket and blocks its caller while AcceptLoop takes clients,
 * with a ConnLimit slot for each where one is configured. Each client gets a strand of its own, on
 * which ServeConn, the request loop and a deadline watchdog take turns, so the connection state
 * needs no lock. Request and ResponseWriter reach the stream through the ConnIO interface, which
 * hides whether TLS is used. Listeners and connections are registered under one mutex together
 * with the closing flag, which is how Shutdown and Close find all they must end.
 */
#include "base/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <set>

// Beast's parser trips a false maybe-uninitialized warning on a
// boost::optional once the optimiser inlines deeply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "base/task.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::base::httpserver {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Makes co_await report a failure in ec instead of throwing, so each caller must look at ec
// itself. The variable has to outlive the await.
auto Token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

constexpr size_t kWriteBuffer = 4096;
// Bounds how much unread request body is drained to keep a connection usable; beyond it, closing
// is preferred to reading on.
constexpr int64_t kMaxDiscard = 256 * 1024;
constexpr int kTlsAlert = 0x15;

}  // namespace

// ---- the parts of a connection every request sees ----

namespace internal {

// One accepted connection: its socket, its deadline watchdog and the
// cancellation of the request it serves. Strand only, unless said otherwise.
struct ConnBase {
  // The timer starts at the far end of time, so the watchdog sleeps until a first deadline is set.
  explicit ConnBase(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}

  // Moving the expiry aborts the wait the watchdog has pending. It wakes, compares the clock with
  // the stored deadline and waits again, which is why the deadline is kept beside the timer.
  void SetDeadline(MonoTime t) {
    deadline = t;
    timer.expires_at(t);
  }
  // Ends the connection now: pending I/O fails, the request's context ends.
  void CloseNow() {
    closed = true;
    if (raw != nullptr) {
      error_code ec;
      raw->shutdown(tcp::socket::shutdown_both, ec);
      raw->close(ec);
    }
    timer.cancel();
    reqCancel();
  }

  // Must be repointed when the socket is moved into a TLS stream, and set to null before the
  // stream it points into is destroyed, because CloseNow and the disconnect watch may still run
  // afterwards.
  tcp::socket* raw = nullptr;  // the lowest layer, owned by the serving coroutine
  asio::steady_timer timer;
  MonoTime deadline = MonoTime::max();
  bool closed = false;
  bool gone = false;              // the client left while a handler ran
  bool watching = false;          // a disconnect watch is pending
  CancelFunc reqCancel;           // of the request being served
  std::atomic<bool> idle{false};  // waiting for the next request (any thread reads)
};

// The type-erased face of one request's stream, so that Request and ResponseWriter need not be
// templates over the plain and TLS stream types.
class ConnIO {
 public:
  virtual ~ConnIO() = default;
  // The buffers only point at the bytes; the caller keeps those alive until the await ends. False
  // means that the connection has been closed.
  virtual Task<bool> WriteAll(std::vector<asio::const_buffer> bufs, MonoTime deadline) = 0;
  virtual Task<Result<std::string>> ReadBody(size_t max) = 0;
  virtual bool BodyDone() const = 0;
  virtual bool CloseAfter() const = 0;
  virtual void SetCloseAfter() = 0;
  virtual int Version() const = 0;
  virtual bool ContinueWanted() = 0;  // true once, when "100 Continue" is owed

  // Ties a request and its writer to the same connection object. The pointer is borrowed: io must
  // outlive the handler and the Finish that follows it.
  static void Bind(Request& r, ResponseWriter& w, ConnIO* io, Context ctx, bool head) {
    r.io_ = io;
    r.ctx_ = std::move(ctx);
    w.io_ = io;
    w.head_ = head;
  }
  static const ResponseWriter* Writer(const ResponseWriter& w) { return &w; }
  // After the handler: what is buffered goes out and the body is closed.
  // False when the connection cannot carry another request.
  static Task<bool> Finish(ResponseWriter& w) {
    // Sending with last set writes the head if the handler never caused it to go out, then the
    // rest of the buffer and, for a chunked answer, the closing chunk.
    Result<void> r = co_await w.Send(true);
    if (!r) co_return false;
    // With 100 bytes declared and 60 written, the client still expects 40 and would take the start
    // of the next answer for them. Such a connection must not be reused.
    if (w.declared_ >= 0 && !w.head_ && !w.noBody_ && w.written_ < w.declared_) co_return false;
    co_return true;
  }
};

}  // namespace internal

using internal::ConnBase;
using internal::ConnIO;

// ---- Request and ResponseWriter ----

Task<Result<std::string>> Request::ReadBody(size_t max) {
  // A request not bound to a connection reads as one with an empty, finished body.
  if (io_ == nullptr) co_return std::string();
  co_return co_await io_->ReadBody(max);
}

bool Request::BodyDone() const { return io_ == nullptr || io_->BodyDone(); }

void ResponseWriter::WriteHeader(int status) {
  // The first status wins; later calls, and calls after the head has gone out, change nothing.
  if (status_ == 0 && !sent_) status_ = status;
}

namespace {

// Accepts plain digits and gives -1 for anything else, including an empty value, a sign or a
// space. The limit of 18 digits keeps the sum below 10^18, which fits an int64_t without an
// overflow check in the loop.
int64_t ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool IsClose(std::string_view v) {
  // Setting bit 0x20 folds ASCII upper case to lower case, so "Close" and "CLOSE" match too.
  return v.size() == 5 && (v[0] | 0x20) == 'c' && (v[1] | 0x20) == 'l' && (v[2] | 0x20) == 'o' &&
         (v[3] | 0x20) == 's' && (v[4] | 0x20) == 'e';
}

}  // namespace

Task<Result<void>> ResponseWriter::Write(std::string_view bytes) {
  if (io_ == nullptr) co_return ErrConnection;
  if (status_ == 0) status_ = 200;
  // Until the head is sent the handler may still change Content-Length, so it is parsed afresh on
  // each call; afterwards the declared length is fixed. A limit of -1 means that no length was
  // promised.
  int64_t limit = sent_ ? declared_ : ParseLength(headers_.Get("Content-Length"));
  // With a length of 10 and 8 bytes written, a write of 3 would make 11 and is refused whole:
  // nothing is buffered and the count stays at 8.
  if (limit >= 0 && written_ + static_cast<int64_t>(bytes.size()) > limit) {
    co_return ErrContentLength;
  }
  // Counted even when the bytes are then dropped, because Send derives the Content-Length of a
  // HEAD answer from this count.
  written_ += static_cast<int64_t>(bytes.size());
  bool bodyless = head_ || status_ < 200 || status_ == 204 || status_ == 304;
  if (bodyless || bytes.empty()) co_return Ok();
  buf_.append(bytes);
  // Small writes gather here: 4000 bytes stay buffered, and 200 more bring the buffer to 4200,
  // which goes out in one piece. An answer that stays below the threshold and is not flushed is
  // complete when Finish runs, so its length can be stated.
  if (buf_.size() >= kWriteBuffer) co_return co_await Send(false);
  co_return Ok();
}

Task<Result<void>> ResponseWriter::Flush() {
  if (io_ == nullptr) co_return ErrConnection;
  co_return co_await Send(false);
}

// Sends the head on the first call and the buffered body on every call. Write and Flush pass last
// as false; Finish passes true once the handler has returned.
Task<Result<void>> ResponseWriter::Send(bool last) {
  std::string head;
  if (!sent_) {
    if (status_ == 0) status_ = 200;
    noBody_ = status_ < 200 || status_ == 204 || status_ == 304;
    declared_ = ParseLength(headers_.Get("Content-Length"));
    // A value that does not parse is removed, so that the choice of framing below is made as if
    // the handler had set none.
    if (!headers_.Get("Content-Length").empty() && declared_ < 0) headers_.Del("Content-Length");
    // Chooses how the client will find the end of the body, unless the handler did. A 300-byte
    // answer still buffered at the end gets "Content-Length: 300"; a single 5000-byte write goes
    // out before the end is known and is chunked on HTTP/1.1.
    if (!noBody_ && declared_ < 0 && !headers_.Has("Transfer-Encoding")) {
      if (last && (!head_ || written_ > 0)) {
        // A HEAD answer tells the length the GET answer would have had.
        declared_ = head_ ? written_ : static_cast<int64_t>(buf_.size());
        headers_.Set("Content-Length", std::to_string(declared_));
      } else if (head_) {
        // The length of a body that is never computed stays unknown.
      } else if (io_->Version() >= 11) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        // An HTTP/1.0 client does not know chunks, so the end of the connection marks the end of
        // the body. This has to come before the Connection header is settled below.
        io_->SetCloseAfter();
      }
    }
    // Works in both directions: a handler's "Connection: close" ends the connection after this
    // answer, and a connection that is due to end says so to the client.
    if (IsClose(headers_.Get("Connection"))) io_->SetCloseAfter();
    if (io_->CloseAfter() && !IsClose(headers_.Get("Connection"))) {
      headers_.Set("Connection", "close");
    }
    if (!headers_.Has("Date")) {
      headers_.Set("Date",
                   timeutil::FormatHTTPDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now())));
    }
    head =
        fmt::format("HTTP/1.1 {} {}\r\n", status_,
                    std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
    for (const auto& [k, v] : headers_.Fields()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    // Set before the write, so a failed send does not lead to a second head later.
    sent_ = true;
  }
  // The body goes out of the buffer itself, which is emptied afterwards and
  // keeps its capacity: a streaming answer does not grow a fresh one for
  // every write. Nothing appends to it while the write is under way.
  const std::string& body = buf_;
  const bool sendBody = !head_ && !noBody_;
  // Declared out here, like head, because bufs points into it until the write has finished.
  std::string prefix;
  std::vector<asio::const_buffer> bufs;
  if (!head.empty()) bufs.emplace_back(head.data(), head.size());
  // An empty buffer must not become a chunk: a chunk of size zero means the end of the body.
  if (sendBody && !body.empty()) {
    if (chunked_) {
      // The chunk size is written in hexadecimal: 4200 bytes are announced as "1068".
      prefix = fmt::format("{:x}\r\n", body.size());
      bufs.emplace_back(prefix.data(), prefix.size());
      bufs.emplace_back(body.data(), body.size());
      bufs.emplace_back("\r\n", 2);
    } else {
      bufs.emplace_back(body.data(), body.size());
    }
  }
  if (last && chunked_ && sendBody) bufs.emplace_back("0\r\n\r\n", 5);
  // Happens for instance on a flush with the head already out and nothing new in the buffer.
  if (bufs.empty()) {
    buf_.clear();
    co_return Ok();
  }
  const bool wrote = co_await io_->WriteAll(std::move(bufs), writeDeadline_);
  buf_.clear();
  if (!wrote) co_return ErrConnection;
  co_return Ok();
}

// ---- pool, limit, listener ----

void BlockingPool::Post(std::function<void()> fn) {
  // The queue is unbounded, so this fails only once the pool is closed,
  // which the process-wide pool never is.
  Ignore(pool_.TrySubmit(std::move(fn)));
}

BlockingPool& BlockingPool::Default() {
  // Allocated and never deleted, so no destructor runs at process exit while a task might still
  // use the pool.
  static auto* pool = new BlockingPool("httpserver.blocking", 8);
  return *pool;
}

// One queued Acquire. The timer is not there to expire: cancelling it is the wake-up signal, and
// the two flags tell why it came.
struct ConnLimit::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;  // strand of the waiting coroutine
  bool granted = false;      // guarded by the limit's mutex
  bool cancelled = false;    // strand of the waiting coroutine
};

// Made apart from Acquire so that the caller already holds the handle Cancel needs before the wait
// begins.
std::shared_ptr<ConnLimit::Waiter> ConnLimit::NewWaiter(asio::any_io_executor ex) {
  return std::make_shared<Waiter>(std::move(ex));
}

size_t ConnLimit::InUse() const {
  std::scoped_lock l(mu_);
  return used_;
}

// Must run on the waiter's executor. True hands the caller one slot, which it gives back with
// Release; false means the wait was cancelled and no slot is held.
Task<bool> ConnLimit::Acquire(std::shared_ptr<Waiter> w) {
  {
    std::scoped_lock l(mu_);
    // Catches a Cancel that ran before this call. Cancelling a timer wakes only waits already
    // pending, so without the flag that signal would be lost.
    if (w->cancelled) co_return false;
    if (used_ < capacity_) {
      ++used_;
      co_return true;
    }
    // Queued under the same lock as the capacity check, so a Release on another thread cannot slip
    // in between and leave this waiter asleep with a slot free.
    queue_.push_back(w);
  }
  error_code ec;
  // Release and Cancel post their timer cancel to this strand, so it cannot run between the unlock
  // above and the start of the wait.
  co_await w->timer.async_wait(Token(ec));
  std::scoped_lock l(mu_);
  // The grant is tested before anything else: if a grant and a cancel cross, the slot already
  // belongs to this caller and would be lost if false were returned.
  if (w->granted) co_return true;
  // A waiter that gives up must leave the queue, or a later Release would pass its slot to nobody.
  std::erase(queue_, w);
  co_return false;
}

void ConnLimit::Cancel(const std::shared_ptr<Waiter>& w) {
  // Posted because the flag and the timer belong to the waiting coroutine's strand, while the
  // caller may be on any thread.
  asio::post(w->timer.get_executor(), [w] {
    w->cancelled = true;
    w->timer.cancel();
  });
}

// Passes the slot to the longest waiter, if there is one. With capacity 2, both in use and one
// waiting, the count stays at 2, so a newcomer cannot take the slot ahead of the queue.
void ConnLimit::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::scoped_lock l(mu_);
    if (queue_.empty()) {
      if (used_ > 0) --used_;
      return;
    }
    next = queue_.front();
    queue_.erase(queue_.begin());
    next->granted = true;  // the slot passes on; used_ stays
  }
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> Listener::Listen(std::string_view hostport) {
  SONAVEL_ASSIGN_OR_RETURN(netaddr::HostPort hp, netaddr::SplitHostPort(hostport));
  SONAVEL_ASSIGN_OR_RETURN(uint16_t port, netaddr::ParsePort(hp.port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host(hp.host);
  std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE yields the wildcard addresses instead of loopback.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Error::New(fmt::format("listen tcp {}: {}", hostport, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // An empty host listens on every address of both families, as "[::]" does.
  const addrinfo* pick = res;
  // With an empty host an IPv6 result is preferred, since one such socket can serve both families;
  // a named host takes the first result.
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (host.empty() && a->ai_family == AF_INET6) pick = a;
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(fmt::format("listen tcp {}: {}", hostport, std::strerror(errno)));
  // From here the Listener owns the descriptor, so the error return below closes it too.
  Listener l(fd);
  // Address reuse lets a restarted process bind its port while old connections on it still linger
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    // Turned off explicitly because the default is a system setting. IPv4 clients then appear with
    // mapped addresses, which RemoteText turns back.
    int v6only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return Error::New(fmt::format("listen tcp {}: {}", hostport, std::strerror(errno)));
  }
  return l;
}

namespace {

// Copies the raw bytes out and turns the port into host order. Families other than IPv4 and IPv6,
// such as a Unix socket, give nullopt, which ServeOn reports as an error.
std::optional<netaddr::AddrPort> AddrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return netaddr::AddrPort{netaddr::Addr::From4(b), ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return netaddr::AddrPort{netaddr::Addr::From16(b), ntohs(in->sin6_port)};
  }
  return std::nullopt;
}

// The client's address as "ip:port", an IPv4-mapped address in its IPv4
// form.
std::string RemoteText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// Asks the kernel, so a listener opened on port 0 reports the port it was really given.
std::optional<netaddr::AddrPort> Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::nullopt;
  }
  return AddrOf(ss);
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the old and the new
// soft limit: with 1024 soft and 4096 hard the result is {1024, 4096}. If they are equal already,
// nothing is set and both values are the same.
Result<std::pair<uint64_t, uint64_t>> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Error::New(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  uint64_t old = rl.rlim_cur;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return Error::New(fmt::format("setrlimit: {}", std::strerror(errno)));
    }
  }
  return std::pair<uint64_t, uint64_t>{old, rl.rlim_cur};
}

// ---- the server ----

struct Server::Impl {
  // Links an accept loop on its strand with the thread blocked in ServeOn: the loop leaves its
  // result in done and err, and cv wakes the thread.
  struct ListenerState {
    explicit ListenerState(asio::any_io_executor e) : ex(e), acceptor(e) {}
    asio::any_io_executor ex;  // a strand
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    // Set only while the accept loop asks for a slot, so that CloseListeners can end that wait.
    std::shared_ptr<ConnLimit::Waiter> waiter;  // strand only
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    Error err;          // guarded by mu
  };

  explicit Impl(Options opts) : o(std::move(opts)), readTimeoutNs(o.readTimeout.count()) {
    if (!o.errorLog) {
      o.errorLog = [](std::string_view line) {
        // The newline is joined on first so that a line goes out in a single write, which keeps
        // lines from different threads from mixing.
        std::string s = std::string(line) + "\n";
        Ignore(::write(2, s.data(), s.size()));
      };
    }
    // With no thread nothing would run the io_context, and ServeOn would wait for ever.
    if (o.ioThreads == 0) o.ioThreads = 1;
  }

  void Log(std::string_view line) { o.errorLog(line); }

  // Under mu.
  void StartThreads() {
    // Called for each listener; the threads are shared and start with the first.
    if (started) return;
    started = true;
    // Keeps run() from returning while no work is queued; StopThreads drops it to let the threads
    // finish.
    guard.emplace(ioc.get_executor());
    for (size_t i = 0; i < o.ioThreads; ++i) {
      // Counted before the thread starts, so StopThreads cannot see zero while one is still on its
      // way.
      ++running;
      StartTask("httpserver.io", [this] {
        ioc.run();
        // The notification is sent under mu, so StopThreads cannot wake and let this object go
        // while the call is still using the condition variable.
        std::scoped_lock l(mu);
        --running;
        threadsDone.notify_all();
      });
    }
  }

  // Call without holding mu: the io threads need it to remove connections and to count themselves
  // out. A repeated call finds no thread running and returns at once.
  void StopThreads() {
    std::unique_lock l(mu);
    if (!started) return;
    guard.reset();
    // Every coroutine ends once its socket is closed; the stop is the
    // backstop for one that does not.
    if (!threadsDone.wait_for(l, std::chrono::seconds(10), [&] { return running == 0; })) {
      ioc.stop();
      threadsDone.wait(l, [&] { return running == 0; });
    }
  }

  void CloseListeners() {  // under mu
    for (const auto& ls : listeners) {
      // An acceptor may be used from one thread at a time, so the close is posted to its strand.
      // Closing alone does not wake a loop queued for a connection slot, hence the separate
      // cancel.
      asio::post(ls->ex, [ls] {
        error_code ec;
        ls->acceptor.close(ec);
        if (ls->waiter) ConnLimit::Cancel(ls->waiter);
      });
    }
  }

  // The last step of a connection's coroutine; Shutdown waits for the set to become empty.
  void Remove(const std::shared_ptr<ConnBase>& c) {
    std::scoped_lock l(mu);
    conns.erase(c);
    changed.NotifyAll();
  }

  Task<void> AcceptLoop(std::shared_ptr<ListenerState> ls);
  Task<void> Watchdog(std::shared_ptr<ConnBase> c);
  Task<void> ServeConn(std::shared_ptr<ConnBase> c, tcp::socket sock,
                       std::shared_ptr<asio::ssl::context> tls);
  template <class Stream>
  Task<void> ServeRequests(std::shared_ptr<ConnBase> c, Stream& s, bool tls,
                           const std::string& remote);
  Result<void> ServeOn(Listener l, std::shared_ptr<asio::ssl::context> tls);

  Options o;
  // Loaded once at the start of each request, so one request keeps the same value throughout.
  std::atomic<int64_t> readTimeoutNs;
  // Set under mu, and checked under mu before a listener or connection is registered, so nothing
  // is added after Shutdown or Close has walked the lists. Connection coroutines read it without
  // the lock, hence the atomic.
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable threadsDone;
  CondVar changed;                                        // conns shrank
  bool started = false;                                   // guarded by mu
  int running = 0;                                        // guarded by mu
  std::vector<std::shared_ptr<ListenerState>> listeners;  // guarded by mu
  std::set<std::shared_ptr<ConnBase>> conns;              // guarded by mu
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // Last, so it goes first: pending coroutines still refer to the rest.
  asio::io_context ioc;
};

Task<void> Server::Impl::AcceptLoop(std::shared_ptr<ListenerState> ls) {
  Error err;
  auto backoff = std::chrono::milliseconds(5);
  error_code ec;
  // Between the readiness signal and the accept the client may vanish; a blocking accept would
  // then stall an io thread until another one came.
  ls->acceptor.non_blocking(true, ec);
  for (;;) {
    // A listener takes a slot only once a client waits on it, so an idle
    // listener holds none of the shared cap.
    co_await ls->acceptor.async_wait(tcp::acceptor::wait_read, Token(ec));
    if (!ls->acceptor.is_open()) break;
    bool slot = false;
    if (o.connLimit) {
      ls->waiter = ConnLimit::NewWaiter(ls->ex);
      slot = co_await o.connLimit->Acquire(ls->waiter);
      ls->waiter.reset();
      // Acquire fails only when CloseListeners cancelled it, so the loop ends without an error.
      if (!slot) break;
    }
    // Gives the slot back at most once, since it clears the flag as it does so.
    auto release = [&] {
      if (slot) o.connLimit->Release();
      slot = false;
    };
    // The listener may have been closed while the loop waited for a slot.
    if (!ls->acceptor.is_open()) {
      release();
      break;
    }
    // A strand per connection lets connections run in parallel while the coroutines and posted
    // calls of one connection never overlap.
    tcp::socket sock(asio::make_strand(ioc));
    ls->acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      release();  // the client gave up before it was taken
      continue;
    }
    if (ec) {
      release();
      int e = ec.value();
      // These mean a lack of descriptors or memory, or trouble with one client, and pass with
      // time. Anything else ends the loop, and ServeOn returns the error.
      bool temporary = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                       e == ECONNABORTED || e == EPERM || e == EPROTO;
      if (!temporary) {
        err = Error::New(fmt::format("accept: {}", ec.message()));
        break;
      }
      Log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      // The client not taken keeps the listener readable, so without a pause the loop would spin.
      // The delay doubles from 5 ms through 640 ms and then stays at 1 s, until an accept
      // succeeds.
      asio::steady_timer t(ls->ex, backoff);
      co_await t.async_wait(Token(ec));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    sock.set_option(tcp::no_delay(true), ec);
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto c = std::make_shared<ConnBase>(sock.get_executor());
    {
      std::scoped_lock l(mu);
      // Checked under the same lock as the insert: either Shutdown finds this connection in the
      // set, or the connection is dropped here and its socket closes with sock.
      if (closing) {
        release();
        continue;  // the acceptor closes with the listeners
      }
      conns.insert(c);
    }
    // The slot now belongs to the connection's coroutine, which releases it when serving ends.
    bool limited = slot;
    slot = false;
    asio::co_spawn(
        sock.get_executor(),
        [this, c, s = std::move(sock), tls = ls->tls, limited]() mutable -> Task<void> {
          co_await ServeConn(c, std::move(s), tls);
          if (limited) o.connLimit->Release();
          Remove(c);
        },
        asio::detached);
  }
  // Every way out of the loop comes through here, or ServeOn would stay blocked.
  std::scoped_lock l(ls->mu);
  ls->done = true;
  ls->err = err;
  ls->cv.notify_all();
}

// Wakes for three reasons: the deadline passed, it was moved, or the connection closed. A deadline
// moved at second 5 from second 10 to second 60 aborts the wait, but the clock is still short of
// it, so the loop waits again. It holds the connection until closed is set, so ServeConn must end
// in CloseNow on every path.
Task<void> Server::Impl::Watchdog(std::shared_ptr<ConnBase> c) {
  while (!c->closed) {
    error_code ec;
    co_await c->timer.async_wait(Token(ec));
    if (c->closed) break;
    if (Clock::now() >= c->deadline) {
      c->CloseNow();
      break;
    }
  }
}

Task<void> Server::Impl::ServeConn(std::shared_ptr<ConnBase> c, tcp::socket sock,
                                   std::shared_ptr<asio::ssl::context> tls) {
  error_code ec;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  const std::string remote = ec ? std::string("unknown") : RemoteText(peer);
  // Runs on the connection's own strand, so it can call CloseNow without a lock.
  asio::co_spawn(sock.get_executor(), Watchdog(c), asio::detached);
  // Nothing is set up for a connection before its first bytes come: no TLS
  // state, no buffers, so a crowd of silent connections costs little more
  // than their sockets. It waits as an idle one does (a shutdown ends it at
  // once), and the header's time runs from the accept.
  c->raw = &sock;
  c->SetDeadline(Clock::now() + o.readHeaderTimeout);
  // Set before closing is read, while Shutdown sets closing before it reads idle. Whichever comes
  // second sees the other, so a silent connection cannot be missed and hold up the shutdown.
  c->idle = true;
  if (!closing) co_await sock.async_wait(tcp::socket::wait_read, Token(ec));
  c->idle = false;
  if (ec || c->closed || closing) {
    c->CloseNow();
    c->raw = nullptr;
    co_return;
  }
  if (tls) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
    // The socket has moved into the TLS stream, so raw must follow it for CloseNow to reach the
    // live one. The handshake still runs under the deadline set at the accept.
    c->raw = &s.next_layer();
    co_await s.async_handshake(asio::ssl::stream_base::server, Token(ec));
    if (ec) {
      if (!c->closed)
        Log(fmt::format("http: TLS handshake error from {}: {}", remote, ec.message()));
    } else {
      co_await ServeRequests(c, s, true, remote);
      if (!c->closed) {
        // Gives the closing exchange of TLS one second, so a client that does not answer cannot
        // hold the connection.
        c->SetDeadline(Clock::now() + std::chrono::seconds(1));
        co_await s.async_shutdown(Token(ec));
      }
    }
    c->CloseNow();
    // The stream dies at the end of this block, while a posted CloseNow may still run later and
    // would follow the pointer.
    c->raw = nullptr;
  } else {
    c->raw = &sock;
    co_await ServeRequests(c, sock, false, remote);
    if (!c->closed) {
      // Our side says goodbye first; a short wait for the client's end keeps
      // what it still sends from resetting the answer it has not read.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      // One deadline for the whole drain: further data from the client does not extend it.
      c->SetDeadline(Clock::now() + std::chrono::milliseconds(500));
      char scratch[512];
      while (!c->closed) {
        size_t n = co_await sock.async_read_some(asio::buffer(scratch), Token(ec));
        if (ec || n == 0) break;
      }
    }
    c->CloseNow();
    c->raw = nullptr;
  }
}

namespace {

// Watches a connection whose handler runs: when the client's end closes,
// the request's context ends. Data that arrives instead (the next request)
// ends the watch and waits in the socket.
void Watch(const std::shared_ptr<ConnBase>& c, bool tls) {
  // At most one watch is pending; ReadBody and ServeRequests may both ask for one.
  if (c->watching || c->closed || c->raw == nullptr) return;
  c->watching = true;
  c->raw->async_wait(tcp::socket::wait_read, [c, tls](error_code ec) {
    c->watching = false;
    if (ec || c->closed || c->raw == nullptr) return;
    unsigned char b = 0;
    // Peeking leaves the byte in the socket for the parser. Zero means that the client closed its
    // end. Under TLS a goodbye arrives as data, so a record that starts with the alert type counts
    // as leaving as well.
    ssize_t n = ::recv(c->raw->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    bool left = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                (n == 1 && tls && b == kTlsAlert);
    if (left) {
      c->gone = true;
      c->reqCancel();
    }
  });
}

// Lives for one request, inside one turn of the loop in ServeRequests, and borrows that function's
// stream, buffer and parser.
template <class Stream>
class ConnIOImpl final : public ConnIO {
 public:
  ConnIOImpl(std::shared_ptr<ConnBase> c, Stream& s, boost::beast::flat_buffer& buf,
             bhttp::request_parser<bhttp::buffer_body>& p, bool tls, MonoTime readDeadline,
             bool closeAfter, bool expectContinue)
      : c_(std::move(c)),
        s_(s),
        buf_(buf),
        p_(p),
        tls_(tls),
        readDeadline_(readDeadline),
        closeAfter_(closeAfter),
        expect_(expectContinue) {}

  Task<bool> WriteAll(std::vector<asio::const_buffer> bufs, MonoTime deadline) override {
    if (c_->closed) co_return false;
    continueOwed_ = false;  // an answer has begun: no "100 Continue" any more
    c_->SetDeadline(deadline);
    error_code ec;
    co_await asio::async_write(s_, bufs, Token(ec));
    // Lifts the deadline again, so that a handler may compute between two writes for as long as it
    // needs.
    if (!c_->closed) c_->SetDeadline(MonoTime::max());
    // After a failed write part of the answer may be out, and nothing could follow it in order, so
    // the connection is closed.
    if (ec || c_->closed) {
      c_->CloseNow();
      co_return false;
    }
    co_return true;
  }

  // Returns the next piece, at most 64 KiB however large max is, so a caller loops until BodyDone.
  // An empty string comes back once the body has ended, or for a max of 0.
  Task<Result<std::string>> ReadBody(size_t max) override {
    if (p_.is_done() || max == 0) co_return std::string();
    if (c_->closed) co_return ErrConnection;
    error_code ec;
    // The client holds its body back until told to go on. That is done at the first read, so a
    // handler that answers without reading never asks for the body.
    if (expect_ && continueOwed_) {
      continueOwed_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c_->SetDeadline(readDeadline_);
      co_await asio::async_write(s_, asio::buffer(kContinue), Token(ec));
      if (ec || c_->closed) {
        c_->CloseNow();
        co_return ErrConnection;
      }
    }
    std::string out(std::min<size_t>(max, 64 * 1024), '\0');
    // The parser writes straight into out and lowers size to the room that remains.
    p_.get().body().data = out.data();
    p_.get().body().size = out.size();
    // An absolute time fixed when the request began, so a body that trickles in gains no time with
    // each piece.
    c_->SetDeadline(readDeadline_);
    co_await bhttp::async_read(s_, buf_, p_, Token(ec));
    if (!c_->closed) c_->SetDeadline(MonoTime::max());
    // Means that out is full while more body follows, which is the normal end of a piece and no
    // failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || c_->closed) {
      c_->CloseNow();
      co_return ErrConnection;
    }
    // With 65536 bytes offered and 65000 left over, 536 were read.
    out.resize(out.size() - p_.get().body().size);
    // Only now does new data no longer belong to the body, so waiting for the socket can tell
    // whether the client left.
    if (p_.is_done()) Watch(c_, tls_);
    co_return out;
  }

  bool BodyDone() const override { return p_.is_done(); }
  bool CloseAfter() const override { return closeAfter_; }
  void SetCloseAfter() override { closeAfter_ = true; }
  int Version() const override { return static_cast<int>(p_.get().version()); }
  bool ContinueWanted() override { return expect_ && continueOwed_; }

 private:
  std::shared_ptr<ConnBase> c_;
  Stream& s_;
  boost::beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  bool tls_;
  MonoTime readDeadline_;
  bool closeAfter_;
  bool expect_;
  bool continueOwed_ = true;
};

template <class Stream>
bool HasPending(Stream&) {
  return false;
}
// The TLS library may hold decrypted bytes that the socket no longer shows. Waiting on the socket
// would then sleep although the next request has already arrived.
template <>
bool HasPending(asio::ssl::stream<tcp::socket>& s) {
  return ::SSL_pending(s.native_handle()) > 0;
}

// A path with a malformed escape is kept as it came instead of failing the request.
std::string DecodePath(const std::string& raw) {
  if (raw.find('%') == std::string::npos) return raw;
  Result<std::string> d = url::PathUnescape(raw);
  return d ? *d : raw;
}

}  // namespace

template <class Stream>
Task<void> Server::Impl::ServeRequests(std::shared_ptr<ConnBase> c, Stream& s, bool tls,
                                       const std::string& remote) {
  // Outlives the single request, because a read may already take in the beginning of the next one.
  boost::beast::flat_buffer buf;
  const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
  for (bool first = true;; first = false) {
    // The first request skips the idle wait, since ServeConn has already waited for its bytes.
    if (!first) {
      c->idle = true;
      if (closing) break;
      if (buf.size() == 0 && !HasPending(s)) {
        c->SetDeadline(Clock::now() + o.idleTimeout);
        error_code ec;
        co_await c->raw->async_wait(tcp::socket::wait_read, Token(ec));
        if (ec || c->closed) break;
      }
      c->idle = false;
      if (closing) break;
    }
    const auto readTimeout = std::chrono::nanoseconds(readTimeoutNs.load());
    const MonoTime start = Clock::now();
    // With 10 s for the header and 30 s for reading, the header must be complete 10 s after the
    // start and the body 30 s after that same start.
    c->SetDeadline(start + std::min<std::chrono::nanoseconds>(o.readHeaderTimeout, readTimeout));
    auto parser = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>();
    parser->header_limit(static_cast<uint32_t>(o.maxHeaderBytes));
    // Lifts the parser's default limit, which would fail large uploads; the body is read in
    // pieces, so its size does not set the memory used.
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    error_code ec;
    co_await bhttp::async_read_header(s, buf, *parser, Token(ec));
    if (ec) {
      // Only a request that breaks the protocol gets an answer. A timeout, a socket error or a
      // client that ended between requests just ends the loop.
      if (c->closed || ec.category() != httpErrors || ec == bhttp::error::end_of_stream) break;
      static const std::string k431 =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
      static const std::string k400 =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request";
      c->SetDeadline(Clock::now() + std::chrono::seconds(5));
      co_await asio::async_write(s, asio::buffer(ec == bhttp::error::header_limit ? k431 : k400),
                                 Token(ec));
      break;
    }
    auto& msg = parser->get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    // "/a%20b?x=1" gives RawPath "/a%20b", RawQuery "x=1" and Path "/a b". Without a question mark
    // the whole target is the path.
    size_t q = req.Target.find('?');
    req.RawPath = req.Target.substr(0, q);
    if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
    req.Path = DecodePath(req.RawPath);
    req.Version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.Host = req.Headers.Get("Host");
    if (parser->chunked()) {
      // The length of a chunked body is not known in advance, and -1 says so.
      req.ContentLength = -1;
    } else if (auto n = parser->content_length()) {
      req.ContentLength = static_cast<int64_t>(*n);
    }
    req.RemoteAddr = remote;
    req.TLS = tls;
    // An HTTP/1.0 connection is closed after its answer even if the client asked to keep it.
    const bool keepAlive = msg.keep_alive() && req.Version >= 11;
    const bool expect = boost::beast::iequals(req.Headers.Get("Expect"), "100-continue");

    auto [ctx, cancel] = WithCancel(Context::Background());
    // Lets CloseNow and the disconnect watch end the context the handler is working under.
    c->reqCancel = cancel;
    ConnIOImpl<Stream> io(c, s, buf, *parser, tls, start + readTimeout, !keepAlive || closing,
                          expect);
    ResponseWriter w;
    ConnIO::Bind(req, w, &io, ctx, req.Method == "HEAD");
    // While the handler computes no deadline runs; each read and write sets its own.
    c->SetDeadline(MonoTime::max());
    // With body bytes still to come a watch would fire on them at once; in that case ReadBody
    // starts it after the last piece.
    if (parser->is_done()) Watch(c, tls);

    bool broken = false;
    // After an exception the answer may be half written, so Finish is skipped and the connection
    // closes. AbortHandler does the same without a log line.
    try {
      co_await o.handler(w, req);
    } catch (const AbortHandler&) {
      broken = true;
    } catch (const std::exception& e) {
      Log(fmt::format("http: panic serving {}: {}", remote, e.what()));
      broken = true;
    } catch (...) {
      Log(fmt::format("http: panic serving {}: unknown exception", remote));
      broken = true;
    }
    // The watch must not stay pending into the reads that follow; no other operation is under way
    // on the socket here, so cancelling all of them ends just the watch.
    if (c->watching && c->raw != nullptr) {
      error_code ignored;
      c->raw->cancel(ignored);
    }
    if (!broken && !c->closed && !c->gone) broken = !co_await ConnIO::Finish(w);
    cancel();
    c->reqCancel = {};
    if (broken || c->closed || c->gone || io.CloseAfter() || closing) break;
    // What the handler left of the body is read and dropped, up to a point.
    int64_t dropped = 0;
    // Bytes left unread would be parsed as the next request. The total is checked before each
    // piece of up to 64 KiB, so after four full pieces, exactly 256 KiB, a fifth is still read.
    while (!parser->is_done() && dropped <= kMaxDiscard) {
      Result<std::string> piece = co_await io.ReadBody(64 * 1024);
      if (!piece) break;
      dropped += static_cast<int64_t>(piece->size());
    }
    if (!parser->is_done()) break;
  }
}

// Blocks the calling thread until the accept loop ends, so it must not be called from an io
// thread, which the loop needs to run.
Result<void> Server::Impl::ServeOn(Listener l, std::shared_ptr<asio::ssl::context> tls) {
  std::shared_ptr<ListenerState> ls;
  {
    std::scoped_lock lk(mu);
    if (closing) return ErrServerClosed;
    StartThreads();
    ls = std::make_shared<ListenerState>(asio::make_strand(ioc));
    ls->tls = std::move(tls);
    std::optional<netaddr::AddrPort> addr = l.Addr();
    if (!addr) return Error::New("http: the listener is not a TCP socket");
    error_code ec;
    ls->acceptor.assign(addr->addr.Is4() ? tcp::v4() : tcp::v6(), l.Fd(), ec);
    if (ec) return Error::New(fmt::format("http: adopt the listener: {}", ec.message()));
    // Comes only after the acceptor has taken the descriptor: earlier it would leak on an error,
    // and without it both owners would close it.
    l.Release();
    listeners.push_back(ls);
    // Spawned under the lock: a Shutdown that comes between the listener's
    // registration and its accept loop would otherwise stop the threads
    // before the loop is queued, and the loop would never run to say done.
    asio::co_spawn(ls->ex, AcceptLoop(ls), asio::detached);
  }
  Error err;
  {
    std::unique_lock lk(ls->mu);
    ls->cv.wait(lk, [&] { return ls->done; });
    err = ls->err;
  }
  std::scoped_lock lk(mu);
  std::erase(listeners, ls);
  // An error caused by the closing itself is reported as ErrServerClosed, ahead of whatever the
  // loop recorded.
  if (closing) return ErrServerClosed;
  if (err) return err;
  return ErrServerClosed;
}

Server::Server(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}

Server::~Server() { Close(); }

Result<void> Server::Serve(Listener l) { return impl_->ServeOn(std::move(l), nullptr); }

Result<void> Server::ServeTLS(Listener l, std::shared_ptr<asio::ssl::context> tls) {
  // ServeConn takes a null context to mean plain HTTP, so passing it on would serve the listener
  // unencrypted.
  if (!tls) return Error::New("http: no TLS configuration");
  return impl_->ServeOn(std::move(l), std::move(tls));
}

// Stops accepting, closes idle connections and lets running requests finish; those see closing
// after their answer and end. If ctx ends first its error is returned, with the remaining
// connections and the threads still running.
Result<void> Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::unique_lock l(s.mu);
    s.closing = true;
    s.CloseListeners();
    for (const auto& c : s.conns) {
      if (c->idle) asio::post(c->timer.get_executor(), [c] { c->CloseNow(); });
    }
    Result<void> r = s.changed.Wait(ctx, l, [&] { return s.conns.empty(); });
    if (!r) return r;
  }
  s.StopThreads();
  return Ok();
}

// Closes every connection, busy or not: pending reads and writes fail and the handlers' contexts
// are cancelled. On a server that never started it only sets the flag.
void Server::Close() {
  Impl& s = *impl_;
  {
    std::unique_lock l(s.mu);
    s.closing = true;
    if (s.started) {
      s.CloseListeners();
      for (const auto& c : s.conns) asio::post(c->timer.get_executor(), [c] { c->CloseNow(); });
    }
  }
  s.StopThreads();
}

// Also counts connections that have sent nothing yet and those in their closing exchange.
size_t Server::Connections() const {
  std::scoped_lock l(impl_->mu);
  return impl_->conns.size();
}

}  // namespace sonavel::base::httpserver
