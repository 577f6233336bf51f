#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/process/process.h"
#include "base/process/sigpipe.h"

namespace sonavel::base::process {
namespace {

using Clock = std::chrono::steady_clock;
using files::Fd;

Error IoError(std::string_view what) {
  return Errorf("process: {}: {}", what, std::strerror(errno));
}

// Reads what is ready; keeps up to `cap` bytes and drops the rest so a
// chatty child never blocks on a full pipe. Closes `fd` at end of file.
Result<void> Drain(Fd& fd, std::string& keep, size_t cap, bool& truncated) {
  char buf[64 * 1024];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Ok();
    return IoError("read output");
  }
  if (n == 0) {
    fd.Reset();
    return Ok();
  }
  size_t room = cap > keep.size() ? cap - keep.size() : 0;
  size_t take = std::min(room, static_cast<size_t>(n));
  keep.append(buf, take);
  if (take < static_cast<size_t>(n)) truncated = true;
  return Ok();
}

// Writes what the pipe takes now; closes it when all is written or the
// child stopped reading.
Result<void> Feed(Fd& fd, std::string_view& rest, SigpipeGuard& guard) {
  ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Ok();
    if (errno != EPIPE) return IoError("write input");
    guard.Swallow();
    rest = {};
  } else {
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (rest.empty()) fd.Reset();
  return Ok();
}

// The process groups of the children Run waits for. Never destroyed: the
// exit handler reads it after static objects may be gone.
struct runGroups {
  std::mutex mu;
  bool ending = false;        // guarded by mu
  std::vector<pid_t> groups;  // guarded by mu
};

runGroups& Groups() {
  static runGroups* g = new runGroups;
  return *g;
}

// Keeps a started child's group in the list while Run waits for it. Its
// leader is never collected while listed (Run collects after the listing
// ends), so its group's number cannot name another program's group.
class listed {
 public:
  explicit listed(pid_t group) : group_(group) {}
  listed(const listed&) = delete;
  listed& operator=(const listed&) = delete;
  ~listed() { End(); }
  void End() {
    if (group_ <= 0) return;
    runGroups& g = Groups();
    std::scoped_lock lock(g.mu);
    std::erase(g.groups, group_);
    group_ = -1;
  }

 private:
  pid_t group_;
};

int PollTimeout(std::optional<Clock::time_point> deadline, bool havePidfd) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }
  // Without a pidfd the child's end is noticed by polling waitpid.
  if (!havePidfd && (ms < 0 || ms > 20)) ms = 20;
  return ms;
}

}  // namespace

Result<Output> Run(const Options& opts, const RunOptions& run) {
  SigpipeGuard sigpipe;
  // An ended context starts nothing: a child started only to be killed may
  // already have done its work.
  if (run.ctx && run.ctx->Done()) return run.ctx->Err();
  // The child is waited for on this thread, so the thread ends before it
  // only when the program itself does: the child goes too, rather than
  // finishing as an orphan what it was doing for a program that is gone
  // (a desktop tool writing into the user's folders, say).
  // The parent-death signal reaches only the child, so the child also leads
  // a group of its own, which the program's end kills with all it started.
  Options withDeath = opts;
  if (withDeath.parentDeathSignal == 0) withDeath.parentDeathSignal = SIGKILL;
  withDeath.newProcessGroup = true;
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit([] { EndRuns(); }); });
  {
    runGroups& g = Groups();
    std::scoped_lock lock(g.mu);
    if (g.ending) return ErrEnding;
  }
  SONAVEL_ASSIGN_OR_RETURN(Child c, Child::Start(withDeath));
  {
    runGroups& g = Groups();
    std::scoped_lock lock(g.mu);
    // The program began to end while the child started: the Child's
    // destructor kills its group and collects it.
    if (g.ending) return ErrEnding;
    g.groups.push_back(c.Pid());
  }
  listed inList(c.Pid());
  Output o;
  std::string_view rest = run.input;
  if (c.Stdin()) {
    if (rest.empty()) {
      c.Stdin().Reset();
    } else if (::fcntl(c.Stdin().Get(), F_SETFL, O_NONBLOCK) != 0) {
      return IoError("fcntl");
    }
  }
  std::optional<Clock::time_point> deadline;
  if (run.timeout.count() > 0) deadline = Clock::now() + run.timeout;
  bool ended = false;
  int doneFd = -1;
  if (run.ctx) {
    if (run.ctx->Done()) return run.ctx->Err();
    SONAVEL_ASSIGN_OR_RETURN(doneFd, run.ctx->Fd());
  }

  while (c.Stdin() || c.Stdout() || c.Stderr() || !ended) {
    struct pollfd p[5];
    int n = 0;
    auto add = [&](const Fd& fd, short ev) {
      p[n++] = {fd ? fd.Get() : -1, ev, 0};  // negative fds are ignored by poll
    };
    add(c.Stdin(), POLLOUT);
    add(c.Stdout(), POLLIN);
    add(c.Stderr(), POLLIN);
    p[n++] = {ended ? -1 : c.WaitFd(), POLLIN, 0};
    p[n++] = {doneFd, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), PollTimeout(deadline, c.WaitFd() >= 0));
    if (r < 0 && errno != EINTR) return IoError("poll");
    if (p[0].revents) SONAVEL_RETURN_IF_ERROR(Feed(c.Stdin(), rest, sigpipe));
    if (p[1].revents)
      SONAVEL_RETURN_IF_ERROR(Drain(c.Stdout(), o.out, run.maxOutput, o.outTruncated));
    if (p[2].revents)
      SONAVEL_RETURN_IF_ERROR(Drain(c.Stderr(), o.err, run.maxOutput, o.errTruncated));
    if (!ended) {
      SONAVEL_ASSIGN_OR_RETURN(std::optional<ExitStatus> s,
                               c.WaitFor(std::chrono::milliseconds(0)));
      ended = s.has_value();
    }
    if (run.ctx && run.ctx->Done()) {
      // The Child's destructor kills and reaps what still runs.
      return run.ctx->Err();
    }
    if (deadline && Clock::now() >= *deadline) {
      o.timedOut = true;
      SONAVEL_RETURN_IF_ERROR(c.Kill(SIGKILL));
      break;
    }
  }
  c.Stdin().Reset();
  c.Stdout().Reset();
  c.Stderr().Reset();
  inList.End();
  SONAVEL_ASSIGN_OR_RETURN(o.status, c.Wait());
  return o;
}

void EndRuns() noexcept {
  runGroups& g = Groups();
  std::scoped_lock lock(g.mu);
  g.ending = true;
  for (pid_t group : g.groups) ::kill(-group, SIGKILL);
}

}  // namespace sonavel::base::process
