#include "testing/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "testing/peers.h"

namespace sonavel::testing {

namespace {

std::atomic<int> counter{0};

// The address pair of slot `k`: the first is the documented .1/.7 pair.
std::pair<std::string, std::string> Slot(int k) {
  if (k == 0) return {"198.51.100.1", "198.51.100.7"};
  return {fmt::format("198.51.100.{}", 16 + 2 * k), fmt::format("198.51.100.{}", 17 + 2 * k)};
}

base::Result<void> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  SONAVEL_ASSIGN_OR_RETURN(ProgramResult r, RunProgram({.argv = args}, std::chrono::seconds(30)));
  if (r.exitCode != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return base::Error::New(fmt::format("testing: netns: {}: {}", cmd, r.err));
  }
  return base::Ok();
}

// Removes the namespaces of test processes that died without their
// destructor (a test killed at its timeout): each keeps its address slot's
// veth and route on the host side, so a later test given that slot cannot
// add them and never gets its namespace.
void sweepOrphans() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> orphans;
  while (const dirent* e = ::readdir(dir)) {
    int pid = 0, n = 0, used = 0;
    if (std::sscanf(e->d_name, "svns%d-%d%n", &pid, &n, &used) != 2 || e->d_name[used] != '\0' ||
        pid <= 0)
      continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) orphans.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // Deleting the namespace takes the veth pair, its address and route along.
  for (const auto& name : orphans) base::Ignore(Ip({"netns", "del", name}));
}

}  // namespace

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  sweepOrphans();
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  // Take a free address pair.
  for (int k = 0; k < 100 && ns->lockFd_ < 0; ++k) {
    std::string path = fmt::format("/tmp/sonavel-netns-{}.lock", k);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    ns->lockFd_ = fd;
    std::tie(ns->outside_, ns->inside_) = Slot(k);
  }
  if (ns->lockFd_ < 0) return base::Error::New("testing: netns: no free address pair");
  int n = ++counter;
  ns->name_ = fmt::format("svns{}-{}", ::getpid(), n);
  ns->veth_ = fmt::format("sv{}x{}", ::getpid() % 1000000, n);
  const std::string peer = ns->veth_ + "p";
  SONAVEL_RETURN_IF_ERROR(Ip({"netns", "add", ns->name_}));
  SONAVEL_RETURN_IF_ERROR(Ip({"link", "add", ns->veth_, "type", "veth", "peer", "name", peer}));
  SONAVEL_RETURN_IF_ERROR(Ip({"link", "set", peer, "netns", ns->name_}));
  SONAVEL_RETURN_IF_ERROR(Ip({"addr", "add", ns->outside_ + "/32", "dev", ns->veth_}));
  SONAVEL_RETURN_IF_ERROR(Ip({"link", "set", ns->veth_, "up"}));
  SONAVEL_RETURN_IF_ERROR(Ip({"route", "add", ns->inside_ + "/32", "dev", ns->veth_}));
  const std::vector<std::string> in = {"netns", "exec", ns->name_, "ip"};
  auto inside = [&](std::vector<std::string> args) {
    args.insert(args.begin(), in.begin(), in.end());
    return Ip(std::move(args));
  };
  SONAVEL_RETURN_IF_ERROR(inside({"addr", "add", ns->inside_ + "/32", "dev", peer}));
  SONAVEL_RETURN_IF_ERROR(inside({"link", "set", peer, "up"}));
  SONAVEL_RETURN_IF_ERROR(inside({"link", "set", "lo", "up"}));
  SONAVEL_RETURN_IF_ERROR(inside({"route", "add", ns->outside_ + "/32", "dev", peer}));
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!veth_.empty()) {
    base::Ignore(Ip({"route", "del", inside_ + "/32", "dev", veth_}));
    base::Ignore(Ip({"link", "del", veth_}));  // takes its peer along
  }
  if (!name_.empty()) base::Ignore(Ip({"netns", "del", name_}));
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool NetNamespace::Enter() const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace sonavel::testing
