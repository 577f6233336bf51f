// Test rigs of the sync engine: an account partition in a temporary folder
// over the loopback fake service's account-sync model, a transport that
// answers from that model in process (with scripted answers in front of
// it), a ledger whose operations can be made to fail or throw, and a way to
// wait for the engine's status.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "accountsync/engine.h"
#include "accountsync/records.h"
#include "accountsync/store.h"
#include "accountsync/transport.h"
#include "base/clock.h"
#include "library/ledger_testutil.h"
#include "library/store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::accountsync::testutil {

namespace fake = tools::fakeservice;
using ::sonavel::testing::IsOk;

// The fake delivers a body as a list of parts, which have to be joined before the decoders can
// read it. A response without parts gives an empty string.
inline std::string BodyOf(const sonavel::testing::Response& r) {
  std::string b;
  for (const auto& p : r.parts) b += p.data;
  return b;
}

// Answers from the fake's sync model without HTTP; scripted answers, when
// queued, come first. Every call is counted.
class ModelTransport final : public Transport {
 public:
  using PushFn = std::function<base::Result<PushResponse>(std::string_view body)>;

  // Keeps a reference, so the service must outlive the transport. Rig declares the service first
  // and therefore destroys it last.
  explicit ModelTransport(fake::FakeService& svc) : svc_(svc) {}

  // Called before every operation ("pull", "push", "snapshot", "page"); an
  // error it returns is the operation's answer.
  std::function<base::Result<void>(const base::Context&, std::string_view op)> gate;

  // Each queued answer serves one pull, in the order queued; once they run out the model answers
  // again. A page and an error are queued the same way.
  void QueuePull(base::Result<Page> r) {
    std::scoped_lock l(mu_);
    pulls_.push_back(std::move(r));
  }
  // Takes a function rather than a finished answer, because a push answer usually has to name
  // operation IDs that are known only when the body arrives.
  void QueuePush(PushFn f) {
    std::scoped_lock l(mu_);
    pushes_.push_back(std::move(f));
  }
  void QueueSnapshot(base::Result<Manifest> r) {
    std::scoped_lock l(mu_);
    snapshots_.push_back(std::move(r));
  }
  // The page is queued as raw text, the form in which SnapshotPage returns it; the transport does
  // not decode it.
  void QueuePage(base::Result<std::string> r) {
    std::scoped_lock l(mu_);
    pages_.push_back(std::move(r));
  }
  // Includes calls that the gate or a scripted answer refused, since a call is noted before either
  // has its say.
  int Count(std::string_view op) {
    std::scoped_lock l(mu_);
    return static_cast<int>(std::count(ops_.begin(), ops_.end(), std::string(op)));
  }
  // Bodies in the order sent, returned as a copy so the caller can read them without the lock.
  // Pushes with a scripted answer are included; those stopped by the gate are not.
  std::vector<std::string> PushBodies() {
    std::scoped_lock l(mu_);
    return bodies_;
  }
  // The model's own answer to a push body.
  base::Result<PushResponse> ModelPush(std::string_view body) {
    // Takes no lock, so a scripted push function may call this to get the genuine answer and then
    // alter it.
    fake::PushAnswer a = svc_.Sync().Push(account(body), body);
    if (a.status == 200) return DecodePush(a.body, "desktop");
    // The model gives no retry hint here, so the duration is zero. A test that needs a hint has to
    // script the refusal.
    return refusal(a.status, base::Duration{0}, a.body);
  }

  base::Result<Manifest> CreateSnapshot(const base::Context& ctx,
                                        const base::Secret& token) override {
    // Comes before the look at the queue: a call refused by the gate leaves the scripted answer in
    // place for the next call.
    SONAVEL_RETURN_IF_ERROR(enter(ctx, "snapshot"));
    {
      // The lock covers only the queue and is released before the model is asked.
      std::scoped_lock l(mu_);
      if (!snapshots_.empty()) {
        auto r = snapshots_.front();
        snapshots_.pop_front();
        return r;
      }
    }
    auto req = request("POST", "/v1/account/sync/snapshots", "", token);
    req.body = R"({"protocolVersion":1,"platformFamily":"desktop"})";
    auto resp = svc_.Sync().Handle("sync.snapshot", req);
    // A status other than 200 becomes the same kind of error as a refusal of the service, so the
    // engine cannot tell the model from a scripted answer.
    if (resp.status != 200) return refusal(resp.status, base::Duration{0}, BodyOf(resp));
    return DecodeManifest(BodyOf(resp), "desktop");
  }
  base::Result<Page> Pull(const base::Context& ctx, const base::Secret& token,
                          std::string_view cursor) override {
    SONAVEL_RETURN_IF_ERROR(enter(ctx, "pull"));
    {
      std::scoped_lock l(mu_);
      if (!pulls_.empty()) {
        auto r = pulls_.front();
        pulls_.pop_front();
        return r;
      }
    }
    std::string q = "platformFamily=desktop&protocolVersion=1";
    // An empty cursor means a pull from the start and is left out of the query altogether. With
    // cursor "c1" the query is "cursor=c1&platformFamily=desktop&protocolVersion=1".
    if (!cursor.empty()) q = "cursor=" + std::string(cursor) + "&" + q;
    auto resp = svc_.Sync().Handle("sync.pull", request("GET", "/v1/account/sync/pull", q, token));
    if (resp.status != 200) return refusal(resp.status, base::Duration{0}, BodyOf(resp));
    return DecodePull(BodyOf(resp), "desktop");
  }
  base::Result<PushResponse> Push(const base::Context& ctx, const base::Secret& token,
                                  std::string_view body) override {
    SONAVEL_RETURN_IF_ERROR(enter(ctx, "push"));
    // Moved out under the lock but run after it is released. A scripted function may call back
    // into this transport, and mu_ is not recursive, so running it under the lock could deadlock.
    PushFn f;
    {
      std::scoped_lock l(mu_);
      // Recorded before the answer is chosen, so that a refused batch also shows up in PushBodies;
      // a test can then follow how the engine splits a batch, as in sizes 3, 1, 1, 1.
      bodies_.emplace_back(body);
      tokens_.emplace_back(token.Reveal());
      if (!pushes_.empty()) {
        f = std::move(pushes_.front());
        pushes_.pop_front();
      }
    }
    if (f) return f(body);
    return ModelPush(body);
  }
  base::Result<std::string> SnapshotPage(const base::Context& ctx, const base::Secret& token,
                                         std::string_view id, int64_t page) override {
    SONAVEL_RETURN_IF_ERROR(enter(ctx, "page"));
    {
      std::scoped_lock l(mu_);
      if (!pages_.empty()) {
        auto r = pages_.front();
        pages_.pop_front();
        return r;
      }
    }
    // The id and page number travel in the path, for example ".../snapshots/s1/pages/0" for page 0
    // of a snapshot "s1".
    auto resp = svc_.Sync().Handle(
        "sync.snapshotPage",
        request("GET",
                "/v1/account/sync/snapshots/" + std::string(id) + "/pages/" + std::to_string(page),
                "platformFamily=desktop", token));
    if (resp.status != 200) return refusal(resp.status, base::Duration{0}, BodyOf(resp));
    // Handed on undecoded, unlike the other three operations, whose bodies are decoded here.
    return BodyOf(resp);
  }

  // Must be set before the first push. Pushes reach the model by this ID, while the other
  // operations are passed as requests that carry the bearer token.
  std::string accountID;  // the account pushes are made for

 private:
  std::string account(std::string_view) { return accountID; }
  // Each operation passes through here first. The call is noted under the lock, but the gate runs
  // outside it: a gate may block until its context ends, and Count must stay usable from the
  // test's thread meanwhile.
  base::Result<void> enter(const base::Context& ctx, std::string_view op) {
    {
      std::scoped_lock l(mu_);
      ops_.emplace_back(op);
    }
    if (gate) return gate(ctx, op);
    return base::Ok();
  }
  sonavel::testing::Request request(std::string method, std::string path, std::string query,
                                    const base::Secret& token) {
    sonavel::testing::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    // Built from the members because the parameters have been moved from by now. The question mark
    // appears only with a query: "/a" stays "/a", and with the query "x=1" it becomes "/a?x=1".
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    r.headers.push_back({"Authorization", "Bearer " + std::string(token.Reveal())});
    return r;
  }

  fake::FakeService& svc_;
  // Guards the queues and the recorded lists, which the test's thread and the engine's both touch.
  // The gate and accountID are outside it, so set them before a cycle starts.
  std::mutex mu_;
  std::deque<base::Result<Page>> pulls_;
  std::deque<PushFn> pushes_;
  std::deque<base::Result<Manifest>> snapshots_;
  std::deque<base::Result<std::string>> pages_;
  std::vector<std::string> ops_;
  std::vector<std::string> bodies_;
  std::vector<std::string> tokens_;
};

// Fixed credentials.
class StaticCreds final : public Credentials {
 public:
  StaticCreds(std::string account, std::string token)
      : account_(std::move(account)), token_(std::move(token)) {}
  // A set error takes precedence over the account. The lock allows a test to change the
  // credentials while an engine runs on another thread.
  base::Result<accountsync::Bearer> Bearer(const base::Context&) override {
    std::scoped_lock l(mu_);
    if (err_) return err_;
    return accountsync::Bearer{account_, base::Secret(token_)};
  }
  // An empty error turns the failure off again, because Bearer looks at whether err_ is set.
  void Fail(base::Error e) {
    std::scoped_lock l(mu_);
    err_ = std::move(e);
  }
  // Changes the account named in the bearer and leaves the token as it was, which is how a test
  // presents a token of another account.
  void SetAccount(std::string a) {
    std::scoped_lock l(mu_);
    account_ = std::move(a);
  }

 private:
  std::mutex mu_;
  std::string account_;
  std::string token_;
  base::Error err_;
};

// The ledger with a hook before every operation: the hook may return an
// error (the operation's answer) or throw.
class FaultStore final : public Store {
 public:
  // Shares ownership of the wrapped store, so that the ledger adapter lives as long as an engine
  // still holds this wrapper.
  explicit FaultStore(std::shared_ptr<Store> inner) : in_(std::move(inner)) {}
  // Receives the method's name exactly as spelled, such as "ApplyPage". It is read without a lock,
  // so replace it only while no cycle is running. When it is unset, calls go straight through.
  std::function<base::Error(std::string_view op)> fault;
  // Replaces the ledger's statistics work when set.
  std::function<base::Result<library::StatsWork>()> pendingWork;

// Expands to the hook check, with the method name turned into a string. If the hook returns an
// error, the method returns it and the inner store is not called, so the ledger stays unchanged.
// An exception from the hook passes through to the caller. Otherwise control reaches the statement
// that follows the macro in the method.
#define SONAVEL_FAULT_(op)                    \
  if (fault) {                                \
    if (base::Error e = fault(#op)) return e; \
  }
  base::Result<void> AckStatsComponent(const SyncSession& s, std::string_view a, std::string_view b,
                                       int64_t c, int64_t d) override {
    SONAVEL_FAULT_(AckStatsComponent) return in_->AckStatsComponent(s, a, b, c, d);
  }
  base::Result<std::optional<library::ActiveSource>> ActiveStatsSource(
      const SyncSession& s) override {
    SONAVEL_FAULT_(ActiveStatsSource) return in_->ActiveStatsSource(s);
  }
  base::Result<library::RemoteChanges> ApplyPage(const SyncSession& s,
                                                 const library::PageData& p) override {
    SONAVEL_FAULT_(ApplyPage) return in_->ApplyPage(s, p);
  }
  base::Result<library::Outcome> ApplyPushResult(const SyncSession& s,
                                                 const library::PushResult& r) override {
    SONAVEL_FAULT_(ApplyPushResult) return in_->ApplyPushResult(s, r);
  }
  base::Result<library::RemoteChanges> ApplySnapshot(const SyncSession& s,
                                                     const library::Snapshot& x) override {
    SONAVEL_FAULT_(ApplySnapshot) return in_->ApplySnapshot(s, x);
  }
  base::Result<void> DeferPodcastOperation(const SyncSession& s, std::string_view a) override {
    SONAVEL_FAULT_(DeferPodcastOperation) return in_->DeferPodcastOperation(s, a);
  }
  base::Result<int64_t> InitializeFromGuest(const SyncSession& s,
                                            const library::GuestClaim& c) override {
    SONAVEL_FAULT_(InitializeFromGuest) return in_->InitializeFromGuest(s, c);
  }
  base::Result<void> MarkInitialPullComplete(const SyncSession& s) override {
    SONAVEL_FAULT_(MarkInitialPullComplete) return in_->MarkInitialPullComplete(s);
  }
  base::Result<void> MarkStatsSourceRegistered(const SyncSession& s, std::string_view a) override {
    SONAVEL_FAULT_(MarkStatsSourceRegistered) return in_->MarkStatsSourceRegistered(s, a);
  }
  base::Result<void> MarkStatsSourceRejected(const SyncSession& s, std::string_view a) override {
    SONAVEL_FAULT_(MarkStatsSourceRejected) return in_->MarkStatsSourceRejected(s, a);
  }
  base::Result<std::string> ObserveStatsReset(const SyncSession& s, int64_t g) override {
    SONAVEL_FAULT_(ObserveStatsReset) return in_->ObserveStatsReset(s, g);
  }
  // The hook comes first, so a fault for this operation hides pendingWork too. Work supplied by
  // pendingWork is not written to the ledger, whose own pending work is then not consulted.
  base::Result<library::StatsWork> PendingStatsWork(const SyncSession& s) override {
    SONAVEL_FAULT_(PendingStatsWork)
    if (pendingWork) return pendingWork();
    return in_->PendingStatsWork(s);
  }
  base::Result<int64_t> PodcastBackfill(const SyncSession& s) override {
    SONAVEL_FAULT_(PodcastBackfill) return in_->PodcastBackfill(s);
  }
  base::Result<library::PushBatch> PreparePush(const SyncSession& s,
                                               const library::OperationIDFunc& ids,
                                               int limit) override {
    SONAVEL_FAULT_(PreparePush) return in_->PreparePush(s, ids, limit);
  }
  base::Result<void> QuarantineOperation(const SyncSession& s, std::string_view a,
                                         std::string_view b) override {
    SONAVEL_FAULT_(QuarantineOperation) return in_->QuarantineOperation(s, a, b);
  }
  base::Result<void> RecordSendAttempt(const SyncSession& s,
                                       const std::vector<std::string>& ids) override {
    SONAVEL_FAULT_(RecordSendAttempt) return in_->RecordSendAttempt(s, ids);
  }
  base::Result<void> ReprojectPodcasts(const SyncSession& s) override {
    SONAVEL_FAULT_(ReprojectPodcasts) return in_->ReprojectPodcasts(s);
  }
  base::Result<void> ResetStatsSourceRegistration(const SyncSession& s,
                                                  std::string_view a) override {
    SONAVEL_FAULT_(ResetStatsSourceRegistration) return in_->ResetStatsSourceRegistration(s, a);
  }
  base::Result<void> SetSyncEpoch(const SyncSession& s, std::string_view e) override {
    SONAVEL_FAULT_(SetSyncEpoch) return in_->SetSyncEpoch(s, e);
  }
  base::Result<int64_t> StatsGeneration(const SyncSession& s) override {
    SONAVEL_FAULT_(StatsGeneration) return in_->StatsGeneration(s);
  }
  base::Result<void> StoreStatsGenerationRecord(const SyncSession& s,
                                                const library::SyncRecord& r) override {
    SONAVEL_FAULT_(StoreStatsGenerationRecord) return in_->StoreStatsGenerationRecord(s, r);
  }
  base::Result<std::string> SyncCursor(const SyncSession& s) override {
    SONAVEL_FAULT_(SyncCursor) return in_->SyncCursor(s);
  }
  base::Result<std::string> SyncEpoch(const SyncSession& s) override {
    SONAVEL_FAULT_(SyncEpoch) return in_->SyncEpoch(s);
  }
  base::Result<library::SyncStatus> SyncStatus(const SyncSession& s) override {
    SONAVEL_FAULT_(SyncStatus) return in_->SyncStatus(s);
  }
#undef SONAVEL_FAULT_

 private:
  std::shared_ptr<Store> in_;
};

// Waits (real time, 30 s at most) for a condition on the engine's status,
// woken by its Changed callback.
class StatusWatch {
 public:
  // The callback holds a plain pointer to this object, so the watch must outlive the engines that
  // were given it. In the tests the rig is declared before the engine and is thus destroyed after
  // it.
  std::function<void()> Callback() {
    return [this] {
      // Taking the lock prevents a lost wake-up: a change cannot slip in between a waiter's check
      // of the condition and its going to sleep.
      std::scoped_lock l(mu_);
      ++changes_;
      cv_.notify_all();
    };
  }
  // The limit is in real time because the fake clock stands still while the test waits. On timeout
  // the result is false unless the condition holds at that moment. The condition should describe a
  // state that lasts, since one that has passed before the check is missed.
  bool WaitFor(Engine& e, const std::function<bool(const Status&)>& pred) {
    std::unique_lock l(mu_);
    // Status is read with mu_ held, and the callback takes mu_ as well. The engine must therefore
    // not call Changed while it holds the lock that Status needs, or the two threads would block
    // each other.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return pred(e.Status()); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
};

// One account on the fake with one partition of it on this device.
struct Rig {
  // Wires the doubles together in order of dependency. The checks are EXPECT with an early return
  // because the ASSERT macros cannot be used in a constructor; after a failed step the members
  // further down stay unset.
  explicit Rig(std::string email = "a@b.example") {
    // The fake service, the ledger and the engine all get this one clock, so their times agree and
    // move together when a test advances it.
    auto s = fake::FakeService::Start({.clock = &clock});
    EXPECT_THAT(s, IsOk());
    if (!s) return;
    svc = std::move(*s);
    auto t = svc->Accounts().SignIn(email, "Laptop");
    EXPECT_THAT(t, IsOk());
    if (!t) return;
    tokens = *t;
    account = library::testutil::MustBeginAccount(dir.Path(), tokens.accountID, clock);
    library = std::make_shared<LibraryStore>(*account.store);
    faults = std::make_shared<FaultStore>(library);
    transport = std::make_shared<ModelTransport>(*svc);
    // The same ID goes to the ledger partition, the transport and the credentials. If they
    // differed, pushes would land in another account or the engine would refuse the bearer.
    transport->accountID = tokens.accountID;
    creds = std::make_shared<StaticCreds>(tokens.accountID, tokens.accessToken);
  }
  // Engines made from one rig share its ledger, transport, credentials and watch, which is how a
  // later engine sees what an earlier one stored. Tick, Interval and Rand are left at their
  // defaults for a test to override.
  Config config() {
    Config c;
    c.Session = account.session;
    c.Store = faults;
    c.Transport = transport;
    c.Credentials = creds;
    c.NewOpID = library::testutil::CountingOps();
    c.Now = &clock;
    c.Changed = watch.Callback();
    return c;
  }
  // Goes to the ledger directly, past the FaultStore, so a test can prepare and inspect data even
  // while a fault is set.
  library::Store& store() { return *account.store; }
  const library::SyncSession& session() { return account.session; }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // transport goes before the service it refers to, and the service and the ledger go before the
  // clock.
  base::FakeClock clock;
  sonavel::testing::TempDir dir;
  std::unique_ptr<fake::FakeService> svc;
  fake::Tokens tokens;
  library::testutil::Account account;
  std::shared_ptr<LibraryStore> library;
  std::shared_ptr<FaultStore> faults;
  std::shared_ptr<ModelTransport> transport;
  std::shared_ptr<StaticCreds> creds;
  StatusWatch watch;
};

}  // namespace sonavel::accountsync::testutil
