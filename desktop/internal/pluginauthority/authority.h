// The authority of one plugin run: it binds the plugin's session to its
// approved grant and code, admits each turn's effects as tickets, lets an
// effect take hold only while everything it was admitted under still holds,
// executes network tickets, mints capability tokens and admits visualizer
// frames.
//
//   auto a = pluginauthority::Authority::New(store, {}, [&](auto p) { broker.Forget(p); });
//   SONAVEL_ASSIGN_OR_RETURN(auto s, a->Bind(principal, digest));      // on every ready
//   SONAVEL_ASSIGN_OR_RETURN(auto admissions, a->AdmitTurn(s, frame.Effects, false));
//   for (auto& ad : admissions) {
//     if (ad.Err) { answer(ad.Err); continue; }
//     auto r = a->Commit(ad.Ticket, [&] { return run(ad.Ticket->Request()); });
//   }
//   a->Revoke(principal);                                              // at the end of the run
//
// Refusals are pluginauthority::Error {Code, Rule, Path} (grants.h); each
// passes the refusal log first (at most 16 "error" events in 60 s,
// component "plugin.authority").
//
// Rules that hold throughout: a session is retired once (Close, Revoke, a
// newer Bind of the principal) and stays retired, cancelling its context and
// every ticket's; at most 8 tickets of a principal are in flight, counted
// until Commit or Release, across rebinds; configuration revisions, the
// generation and the registry epoch only rise; a commit runs its apply
// under the read side of the fence, so Revoke waits for a running commit
// and any later commit sees the session retired.
//
// Threads: every operation from any thread. Lock order: fence, then mu,
// then the log lock; the store is never called under mu, the emitter is
// called under mu (it must not call back). apply functions must not call
// Bind, Revoke or Close of the same authority. The authority must outlive
// its sessions and tickets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "diag/event.h"
#include "pluginauthority/grants.h"
#include "pluginbroker/request.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginauthority {

class Authority;
class Ticket;

// What an admitted effect asks for. Query and Path only for network
// requests; Path only when the effect gave one.
struct Request {
  std::string Service;
  std::string Op;
  std::string Endpoint;
  std::optional<std::map<std::string, std::string>> Query;
  std::optional<std::map<std::string, std::string>> Path;
  bool operator==(const Request&) const = default;
};

// Executes network requests (the broker implements it).
using Doer = pluginbroker::Doer;

// A capability token: 22 characters of URL-safe base64.
using Token = std::string;

// One bound principal.
class Session {
 public:
  const std::string& ID() const { return id_; }
  const pluginauthority::Principal& Principal() const { return p_; }
  pluginauthority::Grants Grants() const { return grants_; }
  // Retires this session (no forget callback).
  void Close();
  // Ends when the session is retired.
  const base::Context& Context() const { return ctx_; }

 private:
  friend class Authority;
  friend class Ticket;
  Session() = default;

  Authority* a_ = nullptr;
  std::string id_;
  pluginauthority::Principal p_;
  pluginauthority::Grants grants_;  // immutable
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool retired_ = false;  // guarded by the authority's mu
  int tokens_ = 0;        // guarded by the authority's mu
};

// One admitted effect.
class Ticket : public std::enable_shared_from_this<Ticket> {
 public:
  // Ends when the ticket is freed or its session retired.
  const base::Context& Context() const { return ctx_; }
  // A copy of the request.
  pluginauthority::Request Request() const { return req_; }
  // Frees the ticket without committing; later calls do nothing.
  void Release();
  // Runs the network request through `doer` under a child of `ctx` that
  // also ends with the ticket and carries the ticket for the authority's
  // Endpoint check. Errors: {"permission_denied", "op"} not a network
  // request; {"cancelled", "ticket"} the ticket has ended; the doer's own
  // errors unchanged.
  base::Result<pluginbroker::Response> Fetch(const base::Context& ctx, Doer& doer);

 private:
  friend class Authority;
  Ticket() = default;

  Authority* a_ = nullptr;
  std::shared_ptr<Session> s_;
  pluginauthority::Request req_;
  uint64_t grantRev_ = 0;
  uint64_t config_ = 0;
  uint64_t gen_ = 0;
  bool bound_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool done_ = false;  // guarded by the authority's mu
};

// An effect's admission: a ticket, or the refusal of that one effect.
struct Admission {
  std::shared_ptr<pluginauthority::Ticket> Ticket;
  base::Error Err;
};

class Authority final : public pluginbroker::Authorizer {
 public:
  using Emit = std::function<void(diag::Event)>;
  using Forget = std::function<void(const pluginbroker::Principal&)>;

  // `emit` empty: diag::Emit; `clock` null: the system clock. `store` must
  // outlive the authority.
  static std::unique_ptr<Authority> New(GrantStore& store, Emit emit = {}, Forget forget = {},
                                        base::Clock* clock = nullptr);
  ~Authority() override;

  // Binds a new session of `p` to its approved grant, which must name
  // exactly the code `contentDigest`; retires the principal's previous
  // session. Errors: {"dependency_unavailable", "store"}; {"permission_denied",
  // "grant" | "principal" | "content-digest"}; GrantsFrom's refusal. A failed
  // Bind leaves the previous session alone.
  base::Result<std::shared_ptr<Session>> Bind(const Principal& p, std::string_view contentDigest);
  // Retires the principal's session (if any), then calls forget.
  void Revoke(const Principal& p);

  void SetConfigRevision(const Principal& p, uint64_t revision);
  uint64_t ConfigRevision(const Principal& p) const;
  void SetGeneration(uint64_t value);
  void SetRegistryEpoch(uint64_t value);
  uint64_t Generation() const { return generation_.load(); }
  int InFlight(const Principal& p) const;

  // One admission per effect in order, or the refusal of the whole turn:
  // {"stale_context", "session"}; the current-grant refusals
  // ({"dependency_unavailable", "store"}, {"stale_context", "grant" |
  // "grant-revision"}); {"permission_denied", "V1"} effects of a visualizer;
  // {"permission_denied", "service" | "permission" | "endpoint" | "query" |
  // "path"} for the first effect refused. A single effect's admission can
  // only be refused {"busy", "in-flight"}.
  base::Result<std::vector<Admission>> AdmitTurn(const std::shared_ptr<Session>& s,
                                                 const std::vector<pluginruntime::Effect>& effects,
                                                 bool bindGeneration);
  // Runs `apply` if the ticket is still valid and frees it in every case.
  // Errors: {"stale_context", "ticket" | "committed" | "session" | "config" |
  // "generation"}; the current-grant refusals; apply's error unchanged (not
  // logged).
  base::Result<void> Commit(const std::shared_ptr<Ticket>& t,
                            const std::function<base::Result<void>()>& apply);
  // Runs `apply` if the session is live, `revision` is the principal's
  // current one and the grant is current. Errors: {"stale_context",
  // "session" | "config"}; the current-grant refusals; apply's error.
  base::Result<void> CommitResult(const std::shared_ptr<Session>& s, uint64_t revision,
                                  const std::function<base::Result<void>()>& apply);

  // The broker's check (see Authorizer): the request's context must carry a
  // live ticket of this authority for exactly this principal and endpoint,
  // under a current grant. Refusals are logged, never returned.
  std::optional<pluginbroker::Endpoint> Endpoint(const base::Context& ctx,
                                                 const pluginbroker::Principal& p,
                                                 std::string_view id) override;

  // A single-use token for one action on one resource, valid 10 s.
  // Errors: {"stale_context", "session"}; {"permission_denied",
  // "token-input"} (1 to 256 bytes each); {"busy", "tokens"} (16 outstanding).
  base::Result<Token> MintToken(const std::shared_ptr<Session>& s, std::string_view action,
                                std::string_view resource);
  // Uses the token up, whatever the outcome. Errors: {"permission_denied",
  // "token" | "token-session" | "token-expired" | "token-action" |
  // "token-resource" | "token-epoch"}.
  base::Result<void> RedeemToken(const std::shared_ptr<Session>& s, std::string_view token,
                                 std::string_view action, std::string_view resource);

  // A visualizer's admission: the principal's configuration revision.
  // Errors: {"stale_context", "session"}; {"permission_denied",
  // "analysis.read"}; the current-grant refusals.
  base::Result<uint64_t> AdmitVisual(const std::shared_ptr<Session>& s);
  // CommitResult for a visualizer's answer. Errors: {"permission_denied",
  // "analysis.read"}; CommitResult's.
  base::Result<void> CommitVisual(const std::shared_ptr<Session>& s, uint64_t revision,
                                  const std::function<base::Result<void>()>& apply);

 private:
  friend class Session;
  friend class Ticket;
  Authority(GrantStore& store, Emit emit, Forget forget, base::Clock& clock);

  base::Error refuse(std::string_view code, std::string_view rule, std::string_view path = {});
  base::Error current(const Session& s, uint64_t grantRev);
  void retireLocked(Session& s);
  void freeLocked(Ticket& t);
  void closeSession(Session& s);

  GrantStore& store_;
  Emit emit_;
  Forget forget_;
  base::Clock& clock_;

  std::shared_mutex fence_;
  mutable std::mutex mu_;
  std::map<Principal, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  std::map<Principal, int> inflight_;                       // guarded by mu_
  std::map<Principal, uint64_t> config_;                    // guarded by mu_
  struct tokenRecord {
    Session* s = nullptr;
    std::shared_ptr<Session> keep;
    std::string action, resource;
    uint64_t epoch = 0;
    base::MonoTime minted;
  };
  std::map<Token, tokenRecord> tokens_;  // guarded by mu_
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> epoch_{0};

  std::mutex logMu_;
  base::MonoTime logStart_{};  // guarded by logMu_
  bool logOpen_ = false;       // guarded by logMu_
  int logCount_ = 0;           // guarded by logMu_
};

}  // namespace sonavel::pluginauthority
