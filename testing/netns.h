// A test host outside loopback: a network namespace joined to this one by a
// veth pair, with documentation-range addresses and /32 host routes only.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ns, NetNamespace::Create());
//   // ns->Outside() "198.51.100.1" here, ns->Inside() "198.51.100.7" there
//   auto server = ns->Run([&] {            // a listener made inside the namespace
//     return std::make_unique<TestServer>(TestServerOptions{
//         .tls = true, .ca = ca, .certNames = {"api.example.org"},
//         .host = ns->Inside(), .port = 443});
//   });
//   ... connect from this side to ns->Inside():443 ...
//   // the namespace, the pair and the routes go with `ns`
//
// Needs root (CAP_NET_ADMIN) and iproute2's `ip`; tests skip when Create
// fails. Addresses: the first namespace of the machine gets 198.51.100.1 and
// 198.51.100.7; tests running at once take further pairs of the same /24,
// each held by a lock file while the namespace lives, so no two namespaces
// ever share an address. No route for a whole range is ever made.
//
// Threads: Run starts its own thread; the object is used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace sonavel::testing {

class NetNamespace {
 public:
  // Errors: "testing: netns: …" with the failing command's output.
  static base::Result<std::unique_ptr<NetNamespace>> Create();
  // Removes the namespace (and with it the pair) and the routes.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // The address of this side and of the namespace's side.
  const std::string& Outside() const { return outside_; }
  const std::string& Inside() const { return inside_; }

  // Runs `fn` on a new thread that has entered the namespace and returns
  // its result: sockets made there live in the namespace.
  template <class F>
  auto Run(F fn) -> std::invoke_result_t<F> {
    std::invoke_result_t<F> out{};
    std::thread t([&] {
      if (Enter()) out = fn();
    });
    t.join();
    return out;
  }

 private:
  NetNamespace() = default;
  // Moves the calling thread into the namespace.
  bool Enter() const;

  std::string name_, veth_, outside_, inside_;
  int lockFd_ = -1;
};

}  // namespace sonavel::testing
