// For tests only: two network namespaces joined by veth pairs, the way a
// responder and a browser on two hosts of one link see each other. Needs
// root and iproute2's `ip`.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto hosts, TwoHosts::Create());
//   hosts->InA([&] { responder = mdns::Start(...); });   // sockets made there live in A
//   testing::RunProgram({.argv = {"ip", "netns", "exec", hosts->B(), "dig", ...}});
//
// Addresses come from the documentation ranges (198.51.100.0/24 for the
// first link, 192.0.2.0/24 for the next), each namespace is private to the
// test (unique names), and the only routes are /32 host routes: the
// interface addresses carry their /24 mask without a route for it, so the
// responder sees the querier inside its network. Everything goes with the
// object.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "testing/peers.h"

namespace sonavel::lanserver::mdns::testutil {

class TwoHosts {
 public:
  static base::Result<std::unique_ptr<TwoHosts>> Create() {
    static std::atomic<int> counter{0};
    std::unique_ptr<TwoHosts> h(new TwoHosts());
    const int n = counter++;
    h->id_ = fmt::format("{}x{}", ::getpid(), n);
    h->a_ = "sonavelA" + h->id_;
    h->b_ = "sonavelB" + h->id_;
    SONAVEL_RETURN_IF_ERROR(h->Ip({"netns", "add", h->a_}));
    h->madeA_ = true;
    SONAVEL_RETURN_IF_ERROR(h->Ip({"netns", "add", h->b_}));
    h->madeB_ = true;
    for (const std::string& ns : {h->a_, h->b_}) {
      SONAVEL_RETURN_IF_ERROR(h->Ip({"-n", ns, "link", "set", "lo", "up"}));
    }
    SONAVEL_ASSIGN_OR_RETURN(h->first_, h->AddLink("198.51.100.1", "198.51.100.2"));
    return h;
  }
  ~TwoHosts() {
    if (madeA_) base::Ignore(Ip({"netns", "del", a_}));
    if (madeB_) base::Ignore(Ip({"netns", "del", b_}));
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  // Another veth pair between the two, with these addresses (a /24 of a
  // documentation range, same network); its interface names.
  base::Result<std::pair<std::string, std::string>> AddLink(const std::string& inA,
                                                            const std::string& inB) {
    const int k = links_++;
    const std::string va = fmt::format("va{}l{}", id_, k), vb = fmt::format("vb{}l{}", id_, k);
    SONAVEL_RETURN_IF_ERROR(Ip({"link", "add", va, "type", "veth", "peer", "name", vb}));
    SONAVEL_RETURN_IF_ERROR(Ip({"link", "set", va, "netns", a_}));
    SONAVEL_RETURN_IF_ERROR(Ip({"link", "set", vb, "netns", b_}));
    for (auto [ns, dev, mine, peer] :
         {std::tuple{a_, va, inA, inB}, std::tuple{b_, vb, inB, inA}}) {
      SONAVEL_RETURN_IF_ERROR(
          Ip({"-n", ns, "addr", "add", mine + "/24", "dev", dev, "noprefixroute"}));
      SONAVEL_RETURN_IF_ERROR(Ip({"-n", ns, "link", "set", dev, "up"}));
      SONAVEL_RETURN_IF_ERROR(Ip({"-n", ns, "route", "add", peer + "/32", "dev", dev}));
    }
    return std::pair{va, vb};
  }

  // The first link's interface names (198.51.100.1 in A, .2 in B).
  const std::pair<std::string, std::string>& FirstLink() const { return first_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

  // Runs `fn` on a new thread inside namespace A (or B) and returns its
  // result; threads it starts stay there.
  template <class F>
  auto InA(F fn) {
    return In(a_, std::move(fn));
  }
  template <class F>
  auto InB(F fn) {
    return In(b_, std::move(fn));
  }

 private:
  TwoHosts() = default;

  template <class F>
  auto In(const std::string& ns, F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::conditional_t<std::is_void_v<R>, int, R> out{};
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter namespace " << ns;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        out = fn();
      }
    });
    t.join();
    if constexpr (!std::is_void_v<R>) return out;
  }

  base::Result<void> Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    SONAVEL_ASSIGN_OR_RETURN(testing::ProgramResult r, testing::RunProgram({.argv = args}));
    if (r.exitCode != 0) {
      std::string cmd;
      for (const std::string& a : args) cmd += a + " ";
      return base::Error::New(fmt::format("testing: netns: {}: {}", cmd, r.err));
    }
    return base::Ok();
  }

  std::string id_, a_, b_;
  std::pair<std::string, std::string> first_;
  int links_ = 0;
  bool madeA_ = false, madeB_ = false;
};

}  // namespace sonavel::lanserver::mdns::testutil
