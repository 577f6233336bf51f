// Inside the LAN controller: the connection object shared by the probes,
// the connection test and the connection loop. Not for other components.
//
// Locks: `mu` of lanConn comes after the controller's lock; it is never
// held while probing, calling the App, the browse state or the gate.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "lanclient/client.h"
#include "lanclient/discover.h"
#include "lanclient/policy.h"
#include "shell/lan/lansettings.h"

namespace sonavel::shell {

struct probeResult {
  lanclient::Info info;
  base::Error err;
  std::string fp;  // 64 lower-case hex digits, or empty
};

// One consistent copy of the effective client settings.
struct lanInputs {
  std::string address;       // the user's server, else the policy's
  std::string userServer;    // the stored "lan.server", empty when locked
  lanclient::Policy policy;  // empty unless the policy is valid
  bool allowHTTP = false, mdns = false;
  std::string srvName, pin;
  lanclient::Token token;
  bool offline = false;
};

struct lanClientKey {
  std::string address;
  bool allowHTTP = false;
  std::string pin;
  std::string token;  // SHA-256 digest of the token text
  bool fromMDNS = false, picked = false, fromSRV = false;
  bool operator==(const lanClientKey&) const = default;
};

struct lanSticky {
  std::string address;
  lanclient::Source src = lanclient::Source::kNone;
  bool picked = false;
};

class lanConn : public std::enable_shared_from_this<lanConn> {
 public:
  lanConn(LANController* c, LANConnOptions opt);

  // ---- probes (lanprobe.cpp) ----
  lanclient::Config probeConfig(const lanInputs& in, const std::string& target, bool fromMDNS,
                                bool picked, bool fromSRV) const;
  probeResult fetch(const base::Context& ctx, const std::string& address, bool fromMDNS,
                    bool picked, lanclient::Config cfg);
  probeResult guardedFetch(const base::Context& ctx, const std::string& address, bool mdns,
                           bool picked, lanclient::Config cfg);
  base::Result<std::string> fetchFingerprint(const base::Context& ctx, const std::string& address,
                                             const lanclient::DialHooks& dial);
  app::LANConnectionTest resultToTest(const std::string& address, const probeResult& r);
  app::LANConnectionTest nextTest(app::LANConnectionTest t);
  std::pair<std::string, std::string> pendingProbe();
  std::optional<std::string> mismatchProbe();
  bool certFault();
  void runTest();

  // ---- loop (lanconn.cpp) ----
  void trigger();
  void resetSession();
  bool hasTarget();
  void loop();
  bool run(bool explicitRun);
  bool wait(std::chrono::nanoseconds d);
  bool finish(lanclient::Source origin, const std::string& address,
              const std::vector<lanclient::Candidate>& candidates, const base::Error& discErr,
              bool explicitRun, bool picked, const lanInputs& in);
  void useClient(lanclient::Source origin, const std::string& address, bool picked,
                 const lanInputs& in, const probeResult& r);
  bool keepAway(const lanInputs& in, const base::Error& discErr);
  void setNoServer();
  std::vector<lanclient::Channel> loadChannels(bool& ok);
  void record(const std::string& address, const probeResult& r);
  base::Context loopContext();

  LANController* const c;     // immutable; the controller outlives the loop
  const LANConnOptions opt;   // immutable; Poll defaulted
  base::Queue<bool> wake{1};  // one pending signal at most
  std::atomic<bool> dirty{false};

  std::mutex mu;
  base::Context ctx;                           // guarded by mu
  base::CancelFunc cancel;                     // guarded by mu
  lanClientKey key;                            // guarded by mu
  std::shared_ptr<lanclient::Client> client;   // guarded by mu
  bool hasLib = false;                         // guarded by mu
  std::string lastAddr;                        // guarded by mu
  std::string state;                           // guarded by mu
  lanSticky sticky;                            // guarded by mu
  bool implicit = false;                       // guarded by mu
  uint64_t seq = 0;                            // guarded by mu
  bool forget = false;                         // guarded by mu
  std::map<std::string, probeResult> probing;  // guarded by mu
};

// The test of a probe at `address`; `pin` is the effective pin, shown when
// a good probe read no fingerprint.
app::LANConnectionTest resultToTestPin(const std::string& address, const probeResult& r,
                                       const std::string& pin);

// The back-off after `failures` earlier failures in a row: 2 s doubled,
// at most 60 s.
std::chrono::nanoseconds lanBackoff(int failures);

}  // namespace sonavel::shell
