#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/files/files.h"
#include "diag/task.h"

namespace sonavel::control {
namespace {

namespace files = base::files;

// Sets a one-shot wake on an eventfd; many wakes read as one.
void wakeFd(int fd) noexcept {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}
void drainFd(int fd) noexcept {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

base::Result<files::Fd> newEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return files::SysErrno(errno);
  return files::Fd(fd);
}

// Fills a Unix address; the caller checked the length.
sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Whether a process accepts connections on the socket at `path` (a stale
// socket refuses them at once; a full backlog makes connect wait, at most
// the probe time).
bool answers(const std::string& path) {
  files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  timeval tv{.tv_sec = 0, .tv_usec = std::chrono::microseconds(kProbeTimeout).count()};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a = unixAddr(path);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// True when the peer runs as this process's effective user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Binds and listens on `path` (see the header for the steps).
base::Result<files::Fd> listenAt(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    SONAVEL_RETURN_IF_ERROR(files::EnsureDir(dir, 0700));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return ErrNotSocket;
    if (answers(path)) return ErrInUse;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return files::SysError("remove", path, errno);
    }
  }
  files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return files::SysErrno(errno);
  // The node takes the socket's own mode (less the umask) when it is bound,
  // so it is never reachable by others, without a process-wide umask change.
  if (::fchmod(fd.Get(), 0600) != 0) return files::SysError("chmod", path, errno);
  sockaddr_un a = unixAddr(path);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return files::SysError("bind", path, errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    base::Error err = files::SysError("listen", path, errno);
    ::unlink(path.c_str());
    return err;
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Error err = files::SysError("chmod", path, errno);
    ::unlink(path.c_str());
    return err;
  }
  return fd;
}

// Removes the file at `path` when it is still a socket.
void removeSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

// One bound socket and the wake of its accept task.
struct listener {
  files::Fd fd;
  files::Fd wake;
};

// One client connection. The fd is closed by its task only, after the task
// took the connection out of the server's set; Close only shuts it down.
struct connection : std::enable_shared_from_this<connection> {
  connection(files::Fd f, files::Fd w, base::Clock& c)
      : fd(std::move(f)), wake(std::move(w)), clock(c) {}

  files::Fd fd;
  files::Fd wake;  // set by the deadline timer
  base::Clock& clock;
  // The current deadline (monotonic nanoseconds). One timer per connection
  // follows it lazily: a new deadline is a store, and when the timer fires
  // before the deadline the waiting task arms it again for the rest.
  std::atomic<int64_t> deadline{0};
  base::Timer timer;    // this connection's task only
  bool armed = false;   // the timer was made; this connection's task only
  int64_t armedAt = 0;  // when the timer is due; this connection's task only

  void SetDeadline(base::Duration d) {
    base::MonoTime at = base::internal::AddClamped(clock.Monotonic(), d);
    deadline.store(at.time_since_epoch().count(), std::memory_order_release);
    Arm(d);
  }
  bool Expired() const {
    return clock.Monotonic().time_since_epoch().count() >= deadline.load(std::memory_order_acquire);
  }
  // Makes sure the timer fires no later than `d` from now.
  void Arm(base::Duration d) {
    int64_t at = base::internal::AddClamped(clock.Monotonic(), d).time_since_epoch().count();
    if (!armed) {
      std::weak_ptr<connection> self = weak_from_this();
      timer = clock.AfterFunc(d, [self] {
        if (auto c = self.lock()) wakeFd(c->wake.Get());
      });
      armed = true;
    } else if (!timer.Pending() || armedAt > at) {
      timer.Reset(d);
    } else {
      return;
    }
    armedAt = at;
  }
  // Waits for `events` on the socket until the deadline. False: the
  // deadline passed, or the wait failed.
  bool Wait(short events) {
    for (;;) {
      std::array<pollfd, 2> p{{{fd.Get(), events, 0}, {wake.Get(), POLLIN, 0}}};
      int n = ::poll(p.data(), p.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) {
        drainFd(wake.Get());
        if (Expired()) return false;
        base::Duration left(deadline.load(std::memory_order_acquire) -
                            clock.Monotonic().time_since_epoch().count());
        Arm(left);
      }
      if (p[0].revents) return true;
    }
  }
  // Writes all of `bytes` before the deadline.
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
        continue;
      }
      return false;
    }
    return true;
  }
};

struct Server::core : std::enable_shared_from_this<core> {
  core(std::string p, std::shared_ptr<Commands> c, base::Clock& cl)
      : path(std::move(p)), cmds(std::move(c)), clock(cl) {}

  const std::string path;
  const std::shared_ptr<Commands> cmds;
  base::Clock& clock;
  std::function<void(std::string_view)> log;  // set by Open under mu, read by tasks

  std::mutex mu;
  std::shared_ptr<listener> ln;                 // guarded by mu
  std::set<std::shared_ptr<connection>> conns;  // guarded by mu
  bool disabled = false;                        // guarded by mu
  int tasks = 0;                                // guarded by mu: the task group
  base::CondVar tasksDone;                      // tasks reached 0

  void Log(std::string_view text) {
    std::function<void(std::string_view)> fn;
    {
      std::scoped_lock lock(mu);
      fn = log;
    }
    if (fn) fn(text);
  }

  void TaskDone() {
    std::scoped_lock lock(mu);
    if (--tasks == 0) tasksDone.NotifyAll();
  }

  void Accept(std::shared_ptr<listener> l);
  void Serve(std::shared_ptr<connection> c);
  std::string Handle(std::string_view line);
  wire::Response Run(const wire::Request& req);
};

namespace {

const std::string& busyLine() {
  static const std::string line = *wire::Encode(wire::Fail("", wire::kBusy));
  return line;
}

std::string_view codeOf(const base::Error& err) {
  return base::Is(err, ErrNotFound) ? wire::kNotFound : wire::kBusy;
}

}  // namespace

void Server::core::Accept(std::shared_ptr<listener> l) {
  for (;;) {
    std::array<pollfd, 2> p{{{l->fd.Get(), POLLIN, 0}, {l->wake.Get(), POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    int c = ::accept4(l->fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    files::Fd fd(c);
    if (!peerIsUs(fd.Get())) continue;
    std::unique_lock lock(mu);
    if (ln != l) break;
    if (conns.size() < size_t(kMaxConnections)) {
      auto wake = newEventFd();
      if (!wake) continue;
      auto conn = std::make_shared<connection>(std::move(fd), std::move(*wake), clock);
      conns.insert(conn);
      ++tasks;
      lock.unlock();
      diag::StartTask("control.conn", [self = shared_from_this(), conn] { self->Serve(conn); });
      continue;
    }
    lock.unlock();
    // A fresh socket's buffer always takes one short line.
    ssize_t n = ::send(fd.Get(), busyLine().data(), busyLine().size(), MSG_NOSIGNAL);
    (void)n;
  }
  TaskDone();
}

void Server::core::Serve(std::shared_ptr<connection> c) {
  std::array<char, wire::kMaxLine> buf;
  size_t len = 0;
  for (;;) {
    c->SetDeadline(kReadTimeout);
    // Up to and including the next line feed.
    size_t end = 0;
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(buf.data(), '\n', len))) {
        end = size_t(nl - buf.data()) + 1;
        break;
      }
      if (len == buf.size()) break;  // the line does not fit
      ssize_t n = ::read(c->fd.Get(), buf.data() + len, buf.size() - len);
      if (n > 0) {
        len += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && c->Wait(POLLIN)) continue;
      break;  // end of input, the deadline, or a closed connection
    }
    if (end == 0) break;
    std::string answer = Handle(std::string_view(buf.data(), end));
    std::memmove(buf.data(), buf.data() + end, len - end);
    len -= end;
    c->SetDeadline(kWriteTimeout);
    if (!c->WriteAll(answer)) break;
  }
  c->timer.Stop();
  {
    std::scoped_lock lock(mu);
    conns.erase(c);
  }
  c->fd.Reset();
  TaskDone();
}

std::string Server::core::Handle(std::string_view line) {
  try {
    auto req = wire::Parse(line);
    wire::Response r;
    if (!req) {
      r = req.error().Response();
    } else {
      bool off;
      {
        std::scoped_lock lock(mu);
        off = disabled;
      }
      r = off ? wire::Fail(req->ID, wire::kDisabled) : Run(*req);
    }
    auto out = wire::Encode(r);
    if (!out) out = wire::Encode(wire::Fail(r.ID, wire::kBusy));
    if (out) return *std::move(out);
    return busyLine();
  } catch (...) {
    Log("panic");
    return busyLine();
  }
}

wire::Response Server::core::Run(const wire::Request& req) {
  const std::string& id = req.ID;
  base::Error err;
  const std::string& cmd = req.Command;
  if (cmd == "status") return wire::OKStatus(id, cmds->Status());
  if (cmd == "search") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kSearchTimeout);
    auto found = cmds->Search(ctx, req.Query, req.Limit);
    cancel();
    if (!found) return wire::Fail(id, codeOf(found.error()));
    return wire::OKStations(id, *std::move(found));
  }
  if (cmd == "favorites") return wire::OKStations(id, cmds->Favorites(req.Limit));
  if (cmd == "next") {
    err = cmds->Next();
  } else if (cmd == "prev") {
    err = cmds->Prev();
  } else if (cmd == "pause") {
    err = cmds->Pause();
  } else if (cmd == "resume") {
    err = cmds->Resume();
  } else if (cmd == "toggle") {
    err = cmds->Toggle();
  } else if (cmd == "play") {
    err = cmds->Play(req.StationID);
  } else if (cmd == "volume") {
    err = cmds->Volume(req.Volume);
  } else {
    return wire::Fail(id, wire::kUnknownCommand);
  }
  if (err) return wire::Fail(id, codeOf(err));
  return wire::OKStatus(id, cmds->Status());
}

Server::Server(std::string path, std::shared_ptr<Commands> cmds, base::Clock& clock)
    : core_(std::make_shared<core>(std::move(path), std::move(cmds), clock)) {}

Server::~Server() { (void)Close(); }

const std::string& Server::Path() const { return core_->path; }

std::string Server::Handle(std::string_view line) { return core_->Handle(line); }

base::Result<void> Server::Open() {
  core& s = *core_;
  std::unique_lock lock(s.mu);
  if (s.ln) return base::Ok();
  s.log = Log;
  if (s.path.size() > wire::kMaxPath) {
    auto log = s.log;
    lock.unlock();
    if (log) log(wire::ErrSocketPathTooLong.Text());
    return wire::ErrSocketPathTooLong;
  }
  SONAVEL_ASSIGN_OR_RETURN(files::Fd fd, listenAt(s.path));
  SONAVEL_ASSIGN_OR_RETURN(files::Fd wake, newEventFd());
  auto l = std::make_shared<listener>(listener{std::move(fd), std::move(wake)});
  s.ln = l;
  s.disabled = false;
  ++s.tasks;
  diag::StartTask("control.accept", [self = core_, l] { self->Accept(l); });
  return base::Ok();
}

base::Result<void> Server::Close() {
  core& s = *core_;
  std::shared_ptr<listener> l;
  {
    std::scoped_lock lock(s.mu);
    s.disabled = true;
    l = std::move(s.ln);
    s.ln.reset();
    for (const auto& c : s.conns) ::shutdown(c->fd.Get(), SHUT_RDWR);
  }
  if (!l) return base::Ok();
  // The accept task holds its own reference: the socket is closed once that
  // task has let go of it, so no descriptor it still polls is ever reused.
  wakeFd(l->wake.Get());
  l.reset();
  removeSocket(s.path);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), s.clock, kCloseWait);
  {
    std::unique_lock lock(s.mu);
    (void)s.tasksDone.Wait(ctx, lock, [&] { return s.tasks == 0; });
  }
  cancel();
  return base::Ok();
}

}  // namespace sonavel::control
