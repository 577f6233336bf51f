#include "framework/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/files/files.h"
#include "base/sync.h"

namespace sonavel::framework::instance {

namespace files = base::files;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMagic = "SNVI1\n";
constexpr std::chrono::milliseconds kReadLimit{2000};

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

bool GetU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

base::Result<std::filesystem::path> ResolveDir(const Options& o) {
  if (!o.dir.empty()) return o.dir;
  if (auto rt = files::RuntimeDir()) return *rt;
  // No runtime folder: a private folder of our own under /tmp, refused when
  // someone else made it first (they could read or replace our socket).
  std::filesystem::path dir = "/tmp/" + o.name + "-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return files::SysError("mkdir", dir, errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return files::SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("{}: {}", ErrRuntimeDir, dir.string());
  }
  return dir;
}

base::Result<sockaddr_un> UnixAddress(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (p.native().size() >= sizeof(a.sun_path)) {
    return base::Errorf("{}: socket path too long: {}", ErrRuntimeDir, p.string());
  }
  std::memcpy(a.sun_path, p.c_str(), p.native().size());
  return a;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Sends the command line and waits for the answer "OK". False when nobody
// listens or the peer failed.
bool HandOver(const std::filesystem::path& sock, const std::string& msg,
              Clock::time_point deadline) {
  auto addr = UnixAddress(sock);
  if (!addr) return false;
  // Non-blocking: a running instance that stopped accepting (its backlog
  // full) must not hold this start past its deadline. A Unix socket
  // connects at once or fails with EAGAIN, which the caller retries.
  files::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return false;
  }
  // The command line (links may carry tokens) goes only to our own user's
  // program, whatever folder the socket lies in.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    return false;
  }
  size_t off = 0;
  while (off < msg.size()) {
    if (!WaitFd(fd.Get(), POLLOUT, deadline)) return false;
    ssize_t n = send(fd.Get(), msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  shutdown(fd.Get(), SHUT_WR);
  char ok[2];
  size_t got = 0;
  while (got < 2) {
    if (!WaitFd(fd.Get(), POLLIN, deadline)) return false;
    ssize_t n = recv(fd.Get(), ok + got, 2 - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return ok[0] == 'O' && ok[1] == 'K';
}

}  // namespace

bool IsLink(std::string_view arg, std::string_view scheme) {
  if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return false;
    }
  }
  return true;
}

namespace wire {

std::string Encode(const SecondStart& s) {
  std::string out(kMagic);
  PutU32(out, uint32_t(s.args.size() + 1));
  PutU32(out, uint32_t(s.workDir.size()));
  out += s.workDir;
  for (const std::string& a : s.args) {
    PutU32(out, uint32_t(a.size()));
    out += a;
  }
  return out;
}

base::Result<SecondStart> Decode(std::string_view in) {
  const base::Error bad = base::Error::New("instance: bad message");
  if (in.size() > kMaxMessageBytes || !in.starts_with(kMagic)) return bad;
  in.remove_prefix(kMagic.size());
  uint32_t count = 0;
  if (!GetU32(in, count) || count == 0 || count > kMaxArgs + 1) return bad;
  SecondStart s;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!GetU32(in, len) || len > kMaxArgBytes || len > in.size()) return bad;
    std::string item(in.substr(0, len));
    if (item.find('\0') != std::string::npos) return bad;
    in.remove_prefix(len);
    if (i == 0) {
      s.workDir = std::move(item);
    } else {
      s.args.push_back(std::move(item));
    }
  }
  if (!in.empty()) return bad;
  return s;
}

}  // namespace wire

namespace {

// What a later start hands over. The running instance acts on nothing but
// the links, so a command line beyond the caps of `wire` (a file manager may
// pass hundreds of files) goes with its links that fit, in order, instead of
// failing the start: any command line starts the program or reaches the
// running one.
SecondStart handedOver(const Options& o) {
  SecondStart s{.args = o.args, .workDir = o.workDir};
  if (wire::Decode(wire::Encode(s))) return s;
  s.args.clear();
  if (s.workDir.size() > wire::kMaxArgBytes || s.workDir.find('\0') != std::string::npos) {
    s.workDir.clear();
  }
  size_t bytes = wire::Encode(s).size();
  for (const std::string& a : o.args) {
    if (!IsLink(a, o.scheme) || a.size() > wire::kMaxArgBytes ||
        a.find('\0') != std::string::npos) {
      continue;
    }
    if (s.args.size() == wire::kMaxArgs || bytes + 4 + a.size() > wire::kMaxMessageBytes) break;
    bytes += 4 + a.size();
    s.args.push_back(a);
  }
  return s;
}

}  // namespace

struct Instance::State {
  Options opts;
  std::filesystem::path lockPath, sockPath;
  files::Fd lock;      // immutable after Acquire; held (flock) while open
  files::Fd listener;  // listener task only after Acquire
  base::TaskGroup tasks;

  std::mutex mu;
  std::function<void(SecondStart)> onSecond;  // guarded by mu
  std::function<void(std::string)> onLink;    // guarded by mu
  std::deque<SecondStart> pendingSecond;      // guarded by mu
  std::deque<std::string> pendingLinks;       // guarded by mu

  void Deliver(std::function<void()> fn) {
    if (opts.post) {
      opts.post(std::move(fn));
    } else {
      fn();
    }
  }

  void Arrived(SecondStart s) {
    std::vector<std::string> links;
    for (const std::string& a : s.args) {
      if (IsLink(a, opts.scheme)) links.push_back(a);
    }
    std::function<void(SecondStart)> second;
    std::function<void(std::string)> link;
    {
      std::scoped_lock lock(mu);
      second = onSecond;
      link = onLink;
      if (!second) pendingSecond.push_back(s);
      if (!link) pendingLinks.insert(pendingLinks.end(), links.begin(), links.end());
    }
    if (second) Deliver([second, s] { second(s); });
    if (link) {
      for (std::string& l : links) Deliver([link, l = std::move(l)] { link(l); });
    }
  }

  void Serve(int client);
  void Listen(const base::Context& ctx);
};

void Instance::State::Serve(int client) {
  files::Fd fd(client);
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    return;
  }
  auto deadline = Clock::now() + kReadLimit;
  std::string msg;
  char buf[4096];
  for (;;) {
    if (!WaitFd(fd.Get(), POLLIN, deadline)) return;
    ssize_t n = recv(fd.Get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    msg.append(buf, size_t(n));
    if (msg.size() > wire::kMaxMessageBytes) return;
  }
  auto s = wire::Decode(msg);
  if (!s) return;
  // "OK" means taken: once the later start has ended, its command line is
  // already queued (or handled) here.
  Arrived(std::move(*s));
  base::Ignore(send(fd.Get(), "OK", 2, MSG_NOSIGNAL));
}

void Instance::State::Listen(const base::Context& ctx) {
  auto stop = ctx.Fd();
  if (!stop) return;
  for (;;) {
    pollfd p[2] = {{listener.Get(), POLLIN, 0}, {*stop, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || ctx.Done()) return;
    if (p[0].revents & POLLIN) {
      int c = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) Serve(c);
    }
  }
}

base::Result<std::unique_ptr<Instance>> Instance::Acquire(Options o) {
  SONAVEL_ASSIGN_OR_RETURN(std::filesystem::path dir, ResolveDir(o));
  auto s = std::make_shared<State>();
  s->lockPath = dir / (o.name + ".lock");
  s->sockPath = dir / (o.name + ".sock");
  SONAVEL_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(s->sockPath));
  if (o.workDir.empty()) {
    std::error_code ec;
    o.workDir = std::filesystem::current_path(ec).string();
  }
  s->opts = std::move(o);
  const std::string msg = wire::Encode(handedOver(s->opts));
  auto deadline = Clock::now() + s->opts.handoverTimeout;
  for (;;) {
    files::Fd lock(open(s->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return files::SysError("open", s->lockPath, errno);
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) == 0) {
      s->lock = std::move(lock);
      break;
    }
    if (errno != EWOULDBLOCK) return files::SysError("flock", s->lockPath, errno);
    if (HandOver(s->sockPath, msg, deadline)) return std::unique_ptr<Instance>();
    // The holder may still be starting (no socket yet) or just ending (the
    // lock is about to be free): try both again shortly.
    if (Clock::now() >= deadline) return ErrHandover;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // We hold the lock: a socket left by an instance that died is stale.
  unlink(s->sockPath.c_str());
  s->listener = files::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listener) return files::SysError("socket", s->sockPath, errno);
  // Private from birth: no moment in which another user could connect.
  mode_t old = umask(077);
  int rc = bind(s->listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  umask(old);
  if (rc != 0) return files::SysError("bind", s->sockPath, err);
  if (listen(s->listener.Get(), 16) != 0) return files::SysError("listen", s->sockPath, errno);
  for (const std::string& a : s->opts.args) {
    if (IsLink(a, s->opts.scheme)) s->pendingLinks.push_back(a);
  }
  // The task holds no reference: the destructor waits for it.
  State* raw = s.get();
  s->tasks.Start("instance.listen", [raw](const base::Context& ctx) { raw->Listen(ctx); });
  return std::unique_ptr<Instance>(new Instance(s));
}

Instance::~Instance() {
  s_->tasks.Cancel();
  base::Ignore(s_->tasks.Wait());
  unlink(s_->sockPath.c_str());
  // The lock file stays: removing it would let a third start lock a new
  // file while a second still holds the old one.
}

void Instance::OnSecondInstance(std::function<void(SecondStart)> fn) {
  std::deque<SecondStart> pending;
  {
    std::scoped_lock lock(s_->mu);
    s_->onSecond = fn;
    if (fn) pending.swap(s_->pendingSecond);
  }
  for (SecondStart& p : pending) s_->Deliver([fn, p = std::move(p)] { fn(p); });
}

void Instance::OnOpenLink(std::function<void(std::string)> fn) {
  std::deque<std::string> pending;
  {
    std::scoped_lock lock(s_->mu);
    s_->onLink = fn;
    if (fn) pending.swap(s_->pendingLinks);
  }
  for (std::string& p : pending) s_->Deliver([fn, p = std::move(p)] { fn(p); });
}

const std::filesystem::path& Instance::SocketPath() const { return s_->sockPath; }

}  // namespace sonavel::framework::instance
