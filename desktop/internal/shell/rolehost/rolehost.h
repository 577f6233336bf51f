// The role host: runs the two role modules that ship inside the program,
// the artwork provider and the stream-title normaliser, as sandboxed
// plugins in the plugin host program, and hands the rest of the program a
// call interface over each (the artwork finder's Remote and now playing's
// title Normalizer).
//
//   auto roles = shell::NewRoleHost({.HelperPath = helper, .Pool = pool, .Lazy = true});
//   auto remote = roles->ArtworkRemote();      // artwork lookup asks it
//   auto titles = roles->Normalizer();         // falls back to the parser
//   roles->Start();                            // "shell.roleStart"
//   ...
//   roles->stopAsync()->wait();
//
// Each role is one run: its own authority (the run is its own grant store:
// the grants are fixed here), supervisor, router and invoker, and a serial
// work queue on one loop task ("shell.roleLoop"). With Lazy a run has no
// host process until the first call finds it not ready: that call fails as
// unavailable and the process starts in the background; the next call is
// served. A failed bind or begin, a supervisor quarantine or the router
// disabling the module quarantines the role for the rest of the program
// ("role-quarantine"); a role that cannot launch reports "role-launch".
//
// Threads: every operation from any thread. The host's mu_ guards closed_
// and the table; each run's lock guards its parts; no lock is held while
// the authority, supervisor, router, broker or invoker is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/remote.h"
#include "base/clock.h"
#include "base/error.h"
#include "diag/event.h"
#include "pluginauthority/authority.h"
#include "pluginbroker/endpoint.h"
#include "pluginbroker/request.h"
#include "plugins/nowplaying/normalizer.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/supervisor.h"
#include "shell/wasmdiscover/queue.h"

namespace sonavel::shell {

struct RoleHostConfig {
  std::string HelperPath;
  // The network doer of a role with endpoints over the run's authority;
  // empty: each such role gets a broker of its own.
  std::function<std::unique_ptr<pluginbroker::Doer>(pluginbroker::Authorizer&)> Broker;
  pluginsupervisor::Limits Limits;  // all zero: the defaults, stop grace 200 ms
  base::Clock* Clock = nullptr;
  std::vector<std::string> HelperArgs;
  std::function<void(diag::Event)> Emit;  // empty: diag::Emit
  std::shared_ptr<pluginsupervisor::Pool> Pool;
  bool Lazy = false;
  base::Duration IdleRelease{0};
};

// What one role is granted.
struct roleSpec {
  std::string role;
  std::string module;
  pluginauthority::Principal principal;
  std::vector<std::string> perms;
  std::map<std::string, int> services;
  std::vector<pluginbroker::Endpoint> endpoints;
};
// "artwork", then "title-normalizer".
std::vector<roleSpec> roleSpecs();

class roleRun;

class RoleHost : public std::enable_shared_from_this<RoleHost> {
 public:
  ~RoleHost();
  RoleHost(const RoleHost&) = delete;
  RoleHost& operator=(const RoleHost&) = delete;

  std::unique_ptr<artwork::Remote> ArtworkRemote();
  std::unique_ptr<plugins::nowplaying::Normalizer> Normalizer();
  // startAll in the task "shell.roleStart"; returns at once.
  void Start();
  // Launches every role in order (the start task's body).
  void startAll();
  bool Live(std::string_view role);
  bool Quarantined(std::string_view role);
  // Provider results that reached the role's router; 0 for an unknown role.
  uint64_t Handled(std::string_view role);
  std::shared_ptr<doneSignal> stopAsync();

  // For tests: the grant the role's run holds now.
  base::Result<std::optional<pluginauthority::Record>> grantOf(std::string_view role);
  const pluginsupervisor::Limits& limits() const { return cfg_.Limits; }

 private:
  friend std::shared_ptr<RoleHost> NewRoleHost(RoleHostConfig cfg);
  friend class roleRun;
  explicit RoleHost(RoleHostConfig cfg);
  std::shared_ptr<roleRun> run(std::string_view role);
  void fault(std::string_view kind);

  RoleHostConfig cfg_;
  std::function<void(diag::Event)> emit_;
  std::mutex mu_;
  bool closed_ = false;                                                // guarded by mu_
  std::map<std::string, std::shared_ptr<roleRun>, std::less<>> runs_;  // guarded by mu_
  std::once_flag stopOnce_;
  std::shared_ptr<doneSignal> stopDone_;  // immutable
};

// Builds the host and its two runs; nothing starts.
std::shared_ptr<RoleHost> NewRoleHost(RoleHostConfig cfg);

}  // namespace sonavel::shell
