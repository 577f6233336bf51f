// Asking a running role module for a result as if calling a function.
//
//   auto inv = pluginroles::Invoker::New({.Role = "artwork", .Authority = &authority,
//                                         .Principal = {"sonavel-bundled", "sonavel.artwork"},
//                                         .Ready = [&] { return host.Ready(); }});
//   inv->Attach(router.get());               // whenever the module runs with a new router
//   // the router's ProviderSink (and ProviderFailer) is `inv`
//   auto remote = pluginroles::ArtworkRemote(*inv);   // the artwork finder's Remote
//
//   pluginroles::Normalizer titles(*titleInvoker, {.Fallback = metadata::Parse});
//   metadata::text::Parsed p = titles.Normalize(raw, stationName);   // never fails
//
// An invocation is a "provider.invoke" event posted to the module's router;
// the module answers with a provider result in that turn or a later one.
// When the module cannot take it (no router, not ready, the router busy or
// stopped), Invoke answers artwork::ErrProviderUnavailable at once, and the
// caller uses its native path. The Normalizer checks every answer against
// the raw title and falls back to the native parser whenever the module is
// unavailable, slow, failing or wrong; three failures in a row stop asking
// it for 30 s.
//
// Threads: Invoke from any number of threads; the results come from the
// router's run task. No lock is held while posting or waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/remote.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "metadata/text/text.h"
#include "pluginauthority/authority.h"
#include "pluginbroker/endpoint.h"
#include "pluginrouter/router.h"
#include "plugins/nowplaying/normalizer.h"

namespace sonavel::pluginroles {

inline const base::ErrorId ErrNoResultInTime{"pluginroles: no provider result in time"};
inline const base::ErrorId ErrTurnFailed{"pluginroles: the provider turn failed"};
inline const base::ErrorId ErrRejected{"pluginroles: normalizer result rejected"};

struct Config {
  std::string Role;  // written into each event
  pluginauthority::Authority* Authority = nullptr;
  pluginauthority::Principal Principal;
  std::function<bool()> Ready;   // empty: always
  base::Duration Timeout{0};     // 0 or less: 12 s
  base::Clock* Clock = nullptr;  // null: the system clock
};

// What the Normalizer needs of an Invoker.
class invoker {
 public:
  virtual ~invoker() = default;
  virtual base::Result<std::string> Invoke(const base::Context& ctx, std::string_view request) = 0;
};

class Invoker final : public invoker,
                      public pluginrouter::ProviderSink,
                      public pluginrouter::ProviderFailer {
 public:
  static std::unique_ptr<Invoker> New(Config cfg);

  // The router invocations go to (replacing an earlier one; null detaches).
  void Attach(pluginrouter::Router* router);
  // Posts `request` (one JSON value) as an invocation and waits for the
  // module's answer. Errors: the context's; artwork::ErrProviderUnavailable;
  // the router's invalid_output refusal; ErrNoResultInTime; ErrTurnFailed
  // (the turn failed, or answered an empty result).
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view request) override;

  void ProviderResult(const pluginauthority::Principal& p, uint64_t invocation, uint64_t rev,
                      std::string_view result) override;
  void ProviderFailed(const pluginauthority::Principal& p, uint64_t invocation,
                      std::string_view code) override;

 private:
  explicit Invoker(Config cfg);
  // nullopt marks a failure.
  using Waiter = base::Queue<std::optional<std::string>>;
  std::shared_ptr<Waiter> take(uint64_t id);

  const Config cfg_;
  base::Clock& clock_;
  std::mutex mu_;
  pluginrouter::Router* router_ = nullptr;               // guarded by mu_
  uint64_t next_ = 0;                                    // guarded by mu_
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
};

// The artwork finder's Remote over the artwork role's Invoker.
std::unique_ptr<artwork::Remote> ArtworkRemote(Invoker& inv);

// What the artwork role module is granted: the four endpoints of the
// finder's services ("itunes-search", "itunes-lookup", "mb-recording",
// "proxy-match"), the permission "network.request" and the service
// sonavel.network 1.
std::vector<pluginbroker::Endpoint> ArtworkEndpoints();
std::vector<std::string> ArtworkPermissions();
std::map<std::string, int> ArtworkServices();

struct NormalizerConfig {
  std::function<metadata::text::Parsed(std::string_view raw, std::string_view station)> Fallback;
  base::Clock* Now = nullptr;  // null: the system clock
  base::Duration Timeout{0};   // 0 or less: 400 ms
};

class Normalizer final : public plugins::nowplaying::Normalizer {
 public:
  Normalizer(invoker& inv, NormalizerConfig cfg);
  metadata::text::Parsed Normalize(std::string_view raw, std::string_view station) override;

 private:
  bool paused();
  void record(bool success);

  invoker& inv_;
  const NormalizerConfig cfg_;
  base::Clock& clock_;
  std::mutex mu_;
  int failures_ = 0;           // guarded by mu_
  base::MonoTime openTill_{};  // guarded by mu_
};

// Checks the module's answer against the raw title (raw′: without invalid
// UTF-8). Errors: ErrRejected.
base::Result<metadata::text::Parsed> checkNormalized(std::string_view answer, std::string_view raw,
                                                     std::string_view rawValid);

}  // namespace sonavel::pluginroles
