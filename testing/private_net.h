// This test process in a mount and network namespace of its own, where the
// system's host table (/etc/hosts) and certificate roots (/etc/ssl/certs)
// are the test's. Code that takes the system resolver and the system roots
// — the plugin broker, the video player, anything on base/http's defaults —
// then reaches test hosts in network namespaces (testing/netns.h) by name,
// over HTTPS signed by a test CA (testing/tls.h), with no setting of its own.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(PrivateNet* net, PrivateNet::Enter());  // before any thread
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ns, NetNamespace::Create());
//   ASSERT_THAT(net->SetHosts({{"api.example.org", ns->Inside()}}), IsOk());
//   ASSERT_THAT(net->SetRoots(ca->CertPem()), IsOk());
//   // the system resolver now answers ns->Inside() for api.example.org,
//   // and only the test CA is trusted
//
// Nothing of it is seen outside this process and its children: the mounts
// are private, and the process's own network starts with loopback alone, so
// the namespaces, links and routes made in it go away with the process even
// when it crashes. Tests that want it use a test program of their own
// (every test there shares the one private network).
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and iproute2's `ip`; tests skip
// with Enter's error when it fails.
//
// Threads: Enter must first be called while the process has one thread
// (namespaces are per thread: threads made before would stay outside); it
// returns the same object afterwards. SetHosts and SetRoots from one thread
// at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {

class PrivateNet {
 public:
  // Enters the namespaces on the first call; later calls return the same
  // object, or the first call's error.
  // Errors: "testing: private network: …" (not root, a second thread, a
  // failed mount or `ip`).
  static base::Result<PrivateNet*> Enter();

  // The host table: localhost, then each (name, address) pair. Applies to
  // every lookup from now on.
  base::Result<void> SetHosts(const std::vector<std::pair<std::string, std::string>>& names);
  // The system's roots become exactly `pem`.
  base::Result<void> SetRoots(const std::string& pem);

 private:
  PrivateNet() = default;
  base::Result<void> setUp();

  TempDir dir_;  // hosts and certs/ca-certificates.crt, mounted over the system's
};

}  // namespace sonavel::testing
