// The authority: binding, admission, commits, the refusal log, network
// tickets, tokens and visual admission.
#include "pluginauthority/authority.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "pluginauthority/fake_store.h"
#include "pluginruntime/json.h"
#include "testing/matchers.h"

namespace sonavel::pluginauthority {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using Pair = std::pair<std::string, std::string>;

// The key and the package id have the form that GrantsFrom demands, and the id does not begin with
// "sonavel.", so the pair counts as external. Both digests are well formed too: 'd' and 'e' are
// hex digits, so a bind with kOther is refused for not matching the grant and not for its shape.
const Principal kP{"ed25519-sha256:" + std::string(64, 'a'), "org.example.radio"};
const std::string kDigest = "sha256:" + std::string(64, 'd');
const std::string kOther = "sha256:" + std::string(64, 'e');

// Endpoints made here differ in nothing but the id, so a refusal between "search" and "other"
// comes from the id alone. The declared parameter "term" is the one that Net sends.
pluginbroker::Endpoint Ep(std::string id) {
  return {.ID = std::move(id),
          .Origin = "https://api.example.org",
          .Path = "/v1/search",
          .Method = "GET",
          .Query = {{"term", "string"}}};
}

// `args` must be the text of a JSON object, because the parsed object becomes the effect's
// arguments.
pluginruntime::Effect Eff(std::string service, std::string op, std::string args = "{}",
                          int major = 1) {
  pluginruntime::Effect e;
  e.Service = std::move(service);
  e.Op = std::move(op);
  e.Major = major;
  auto v = pluginruntime::ParseBounded(args);
  EXPECT_TRUE(v.has_value());
  e.Args = v->ObjPtr();
  return e;
}
// `more` is spliced in before the closing brace, so it must start with a comma:
// `,"path":{"q":"a"}` gives {"endpoint":"search","query":{"term":"x"},"path":{"q":"a"}}.
pluginruntime::Effect Net(std::string endpoint, std::string more = "") {
  return Eff("sonavel.network", "network.request",
             R"({"endpoint":")" + endpoint + R"(","query":{"term":"x"})" + more + "}");
}

// Reduces a result to code and rule so that one comparison checks both. An error that is not the
// authority's own becomes "?" with its text, which then shows up in the failure message. The path
// is dropped, so tests that care about it read it from the error.
template <class T>
Pair Why(const base::Result<T>& r) {
  if (r) return {"ok", ""};
  const Error* e = AsError(r.error());
  return e ? Pair(e->Code, e->Rule) : Pair("?", r.error().Text());
}
// For the error inside a single admission, which can be set although the turn as a whole was
// admitted.
Pair Why(const base::Error& err) {
  if (!err) return {"ok", ""};
  const Error* e = AsError(err);
  return e ? Pair(e->Code, e->Rule) : Pair("?", err.Text());
}

// The apply step for tests that only ask whether a commit is let through.
base::Result<void> Ok() { return base::Ok(); }

class AuthorityTest : public ::testing::Test {
 protected:
  // The grant must list an endpoint because it holds "network.request"; GrantsFrom refuses one
  // without the other. This first approval has revision 1. Time stands still unless a test
  // advances clock_.
  void SetUp() override {
    store_.Approve(kP, kDigest, {"network.request", "state.own"}, {Ep("search"), Ep("other")});
    a_ = Authority::New(
        store_, [this](diag::Event e) { logged_.push_back(std::move(e)); },
        [this](const pluginbroker::Principal& p) { forgot_.push_back(p); }, &clock_);
  }
  // Not a plain getter: a call retires the session that an earlier call returned, along with its
  // tickets and tokens.
  std::shared_ptr<Session> Bind() {
    auto s = a_->Bind(kP, kDigest);
    EXPECT_THAT(s, IsOk());
    return s ? *s : nullptr;
  }
  // The result has one entry per admission, in order, and an entry is null where that effect was
  // turned away as busy. With `bind` set, the tickets also go stale when the generation rises.
  std::vector<std::shared_ptr<Ticket>> Tickets(const std::shared_ptr<Session>& s,
                                               std::vector<pluginruntime::Effect> effects,
                                               bool bind = false) {
    auto ad = a_->AdmitTurn(s, effects, bind);
    EXPECT_THAT(ad, IsOk());
    std::vector<std::shared_ptr<Ticket>> out;
    if (ad) {
      for (auto& x : *ad) out.push_back(x.Ticket);
    }
    return out;
  }

  base::FakeClock clock_;
  FakeStore store_;
  std::vector<diag::Event> logged_;
  std::vector<pluginbroker::Principal> forgot_;
  // Declared last so that it is destroyed first, while the store, the clock and the vectors its
  // callbacks write to still exist.
  std::unique_ptr<Authority> a_;
};

TEST_F(AuthorityTest, BindRefusesWhatWasNotApproved) {
  auto live = Bind();
  EXPECT_EQ(Why(a_->Bind(kP, kOther)), Pair("permission_denied", "content-digest"));
  EXPECT_EQ(Why(a_->Bind({kP.PublisherKeyID, "org.example.none"}, kDigest)),
            Pair("permission_denied", "grant"));
  // A store that cannot be read gives its own code, so a caller can tell an outage from a missing
  // approval.
  store_.Fail(true);
  EXPECT_EQ(Why(a_->Bind(kP, kDigest)), Pair("dependency_unavailable", "store"));
  store_.Fail(false);
  // The failed binds left the live session alone.
  EXPECT_FALSE(live->Context().Done());
  EXPECT_THAT(a_->AdmitTurn(live, {}, false), IsOk());
  EXPECT_EQ(live->ID().size(), 32u);
}

TEST_F(AuthorityTest, ASecondBindRetiresTheFirstSession) {
  auto first = Bind();
  auto t = Tickets(first, {Eff("sonavel.timer", "timer.set")});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(a_->InFlight(kP), 1);
  auto second = Bind();
  // Retiring a session cancels its context and those of its tickets and gives back their places,
  // with no Release by the holder.
  EXPECT_TRUE(first->Context().Done());
  EXPECT_TRUE(t[0]->Context().Done());
  EXPECT_EQ(Why(a_->Commit(t[0], Ok)), Pair("stale_context", "session"));
  EXPECT_EQ(a_->InFlight(kP), 0);
  EXPECT_EQ(Why(a_->AdmitTurn(first, {}, false)), Pair("stale_context", "session"));
  EXPECT_THAT(a_->AdmitTurn(second, {}, false), IsOk());
}

TEST_F(AuthorityTest, AtMostEightTicketsOfAPrincipalAreInFlight) {
  auto s = Bind();
  std::vector<pluginruntime::Effect> nine(9, Net("search"));
  // Running out of places is judged per effect: the turn succeeds, eight effects get tickets, and
  // the ninth carries the error in its own entry.
  auto ad = a_->AdmitTurn(s, nine, false);
  ASSERT_THAT(ad, IsOk());
  for (int i = 0; i < 8; ++i) EXPECT_TRUE((*ad)[i].Ticket) << i;
  EXPECT_FALSE((*ad)[8].Ticket);
  EXPECT_EQ(Why((*ad)[8].Err), Pair("busy", "in-flight"));
  EXPECT_EQ((*ad)[0].Ticket->Request(),
            (Request{.Service = "sonavel.network",
                     .Op = "network.request",
                     .Endpoint = "search",
                     .Query = std::map<std::string, std::string>{{"term", "x"}}}));
  EXPECT_EQ(a_->InFlight(kP), 8);
  EXPECT_THAT(a_->Commit((*ad)[0].Ticket, Ok), IsOk());
  EXPECT_EQ(Why(a_->Commit((*ad)[0].Ticket, Ok)), Pair("stale_context", "committed"));
  (*ad)[1].Ticket->Release();
  (*ad)[1].Ticket->Release();
  // Eight less one commit and one release leaves 6. The refused second commit and the repeated
  // Release must not lower the count again, or more than eight tickets could be out.
  EXPECT_EQ(a_->InFlight(kP), 6);
  // Two places are free, so 6 + 2 = 8 and the third effect is busy.
  auto next = a_->AdmitTurn(s, {Net("search"), Net("search"), Net("search")}, false);
  ASSERT_THAT(next, IsOk());
  EXPECT_TRUE((*next)[1].Ticket);
  EXPECT_EQ(Why((*next)[2].Err), Pair("busy", "in-flight"));
}

// Unlike a lack of places, a refused effect makes the whole turn fail, and the effects before it
// keep no ticket.
TEST_F(AuthorityTest, ARefusedEffectRefusesTheWholeTurn) {
  auto s = Bind();
  struct Case {
    std::string name;
    std::vector<pluginruntime::Effect> effects;
    Pair want;
    std::string path;
  };
  // The first case puts two good effects ahead of the bad one to show that nothing is half
  // admitted. "1bad" starts with a digit, which no valid endpoint id does, and its refusal carries
  // no path, while "nope" is named in one. "sonavel.state" is granted, so the network operation
  // sent to it fails on the pairing of service and operation, hence "service" and not
  // "permission".
  std::vector<Case> cases = {
      {"ungranted endpoint third",
       {Net("search"), Net("other"), Net("nope")},
       {"permission_denied", "endpoint"},
       "endpoints.nope"},
      {"an endpoint id no grant could hold", {Net("1bad")}, {"permission_denied", "endpoint"}, ""},
      {"major 2", {Eff("sonavel.timer", "timer.set", "{}", 2)}, {"permission_denied", "service"}},
      {"unknown service", {Eff("sonavel.nope", "x")}, {"permission_denied", "service"}},
      {"ungranted permission",
       {Eff("sonavel.ui", "ui.publish")},
       {"permission_denied", "permission"}},
      {"network op elsewhere",
       {Eff("sonavel.state", "network.request")},
       {"permission_denied", "service"}},
      {"query not strings",
       {Eff("sonavel.network", "network.request", R"({"endpoint":"search","query":{"a":1}})")},
       {"permission_denied", "query"}},
      {"path not an object",
       {Eff("sonavel.network", "network.request",
            R"({"endpoint":"search","query":{},"path":"x"})")},
       {"permission_denied", "path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a_->AdmitTurn(s, c.effects, false);
    EXPECT_EQ(Why(r), c.want);
    if (!r) {
      EXPECT_EQ(AsError(r.error())->Path, c.path);
    }
    // Checked after each case, since a leaked place would also distort the cases that follow.
    EXPECT_EQ(a_->InFlight(kP), 0);
  }
  // A timer needs no permission.
  EXPECT_EQ(Tickets(s, {Eff("sonavel.timer", "timer.set")}).size(), 1u);
}

TEST_F(AuthorityTest, AVisualizerMayPostNoEffects) {
  const Principal viz{kP.PublisherKeyID, "org.example.viz"};
  // "analysis.read" has to be the only permission in its grant, or the bind would fail with "V1".
  store_.Approve(viz, kDigest, {"analysis.read"});
  auto s = a_->Bind(viz, kDigest);
  ASSERT_THAT(s, IsOk());
  auto none = a_->AdmitTurn(*s, {}, false);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  // The timer needs no permission, so this refusal comes from the visualizer rule itself and not
  // from a missing grant.
  EXPECT_EQ(Why(a_->AdmitTurn(*s, {Eff("sonavel.timer", "timer.set")}, false)),
            Pair("permission_denied", "V1"));
  // Visual admission gives the revision, and a commit fails once it rose.
  a_->SetConfigRevision(viz, 4);
  auto rev = a_->AdmitVisual(*s);
  ASSERT_THAT(rev, IsOk());
  EXPECT_EQ(*rev, 4u);
  EXPECT_THAT(a_->CommitVisual(*s, 4, Ok), IsOk());
  a_->SetConfigRevision(viz, 5);
  EXPECT_EQ(Why(a_->CommitVisual(*s, 4, Ok)), Pair("stale_context", "config"));
  // A session without the permission is refused.
  auto plain = Bind();
  EXPECT_EQ(Why(a_->AdmitVisual(plain)), Pair("permission_denied", "analysis.read"));
  // No revision was ever set for this principal, and the refusal still names the permission, not
  // "config".
  EXPECT_EQ(Why(a_->CommitVisual(plain, 0, Ok)), Pair("permission_denied", "analysis.read"));
}

TEST_F(AuthorityTest, RevisionsAndGenerationsOnlyRise) {
  auto s = Bind();
  a_->SetConfigRevision(kP, 7);
  // A lower revision is ignored without an error, so a late, out-of-order update cannot make old
  // work current again.
  a_->SetConfigRevision(kP, 5);
  EXPECT_EQ(a_->ConfigRevision(kP), 7u);
  a_->SetConfigRevision(kP, 5);
  auto t = Tickets(s, {Eff("sonavel.timer", "timer.set")});
  a_->SetConfigRevision(kP, 8);
  // The ticket was admitted at revision 7, and the rise to 8 makes it stale. CommitResult has no
  // ticket, so its caller passes the revision the work began with: 7 is refused and 8 accepted.
  EXPECT_EQ(Why(a_->Commit(t[0], Ok)), Pair("stale_context", "config"));
  EXPECT_EQ(Why(a_->CommitResult(s, 7, Ok)), Pair("stale_context", "config"));
  EXPECT_THAT(a_->CommitResult(s, 8, Ok), IsOk());

  // Both tickets come from the same generation and differ only in the last argument, so the rise
  // to 3 stops the bound one alone.
  auto loose = Tickets(s, {Eff("sonavel.timer", "timer.set")}, false);
  auto bound = Tickets(s, {Eff("sonavel.timer", "timer.set")}, true);
  a_->SetGeneration(3);
  a_->SetGeneration(2);
  EXPECT_EQ(a_->Generation(), 3u);
  EXPECT_THAT(a_->Commit(loose[0], Ok), IsOk());
  EXPECT_EQ(Why(a_->Commit(bound[0], Ok)), Pair("stale_context", "generation"));
  // Two of the commits above were refused, and their tickets still gave back their places.
  EXPECT_EQ(a_->InFlight(kP), 0);
}

TEST_F(AuthorityTest, AReapprovedGrantStopsAdmissionsAndPendingCommits) {
  auto s = Bind();
  auto t = Tickets(s, {Eff("sonavel.timer", "timer.set")});
  // The content is the same as before, but the store raises the revision from 1 to 2. The session
  // stays tied to revision 1, so even an identical approval needs a new bind.
  store_.Approve(kP, kDigest, {"network.request", "state.own"}, {Ep("search"), Ep("other")});
  EXPECT_EQ(Why(a_->Commit(t[0], Ok)), Pair("stale_context", "grant-revision"));
  EXPECT_EQ(Why(a_->AdmitTurn(s, {}, false)), Pair("stale_context", "grant-revision"));
  // This revokes in the store without telling the authority, which finds out when it next reads
  // the grant. The record is now gone, so the rule changes from "grant-revision" to "grant".
  store_.Revoke(kP);
  EXPECT_EQ(Why(a_->AdmitTurn(s, {}, false)), Pair("stale_context", "grant"));
  EXPECT_EQ(a_->InFlight(kP), 0);
}

TEST_F(AuthorityTest, ApplyErrorsPassThroughAndTheTicketIsFreed) {
  auto s = Bind();
  auto t = Tickets(s, {Eff("sonavel.timer", "timer.set")});
  // The error is not one of the authority's, and it must come back unwrapped. A failed apply still
  // uses up the ticket, so a retry needs a new admission.
  auto r = a_->Commit(t[0], [] { return base::Result<void>(base::Error::New("port: broken")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "port: broken");
  EXPECT_EQ(a_->InFlight(kP), 0);
  EXPECT_TRUE(t[0]->Context().Done());
}

TEST_F(AuthorityTest, RevokeWaitsForARunningCommitAndRunsForget) {
  // The forget callback runs even for a principal that never had a session, so state kept
  // elsewhere is dropped as well.
  a_->Revoke({kP.PublisherKeyID, "org.example.nobody"});
  ASSERT_EQ(forgot_.size(), 1u);
  EXPECT_EQ(forgot_[0].PackageID, "org.example.nobody");

  auto s = Bind();
  auto t = Tickets(s, {Eff("sonavel.timer", "timer.set"), Eff("sonavel.timer", "timer.set")});
  base::Signal started, release, revoking;
  std::mutex mu;
  std::vector<std::string> order;
  // Two threads append, hence the lock.
  auto note = [&](std::string x) {
    std::scoped_lock lock(mu);
    order.push_back(std::move(x));
  };
  std::thread committer([&] {
    EXPECT_THAT(a_->Commit(t[0],
                           [&] {
                             started.Notify();
                             // Holds the commit open inside its apply step until the main thread
                             // has started the revocation.
                             base::Ignore(release.Wait(base::Context::Background()));
                             note("apply");
                             return base::Ok();
                           }),
                IsOk());
  });
  ASSERT_THAT(started.Wait(base::Context::Background()), IsOk());
  std::thread revoker([&] {
    // Tells only that the thread is about to call Revoke, not that it is already waiting there.
    // The expected order holds under either timing, so the test cannot fail by chance; the yield
    // just makes the overlap likelier.
    revoking.Notify();
    a_->Revoke(kP);
    note("revoke");
  });
  ASSERT_THAT(revoking.Wait(base::Context::Background()), IsOk());
  std::this_thread::yield();
  release.Notify();
  committer.join();
  revoker.join();
  // "revoke" is noted after Revoke returns, so this order shows that no apply step is still
  // running once a revocation is done.
  EXPECT_EQ(order, (std::vector<std::string>{"apply", "revoke"}));
  // The second ticket was admitted before the revocation but not yet committing, so it is refused.
  EXPECT_EQ(Why(a_->Commit(t[1], Ok)), Pair("stale_context", "session"));
  EXPECT_EQ(a_->InFlight(kP), 0);
}

TEST_F(AuthorityTest, TheRefusalLogKeepsToSixteenAMinute) {
  auto s = Bind();
  // Counts from here, whatever binding may have logged.
  logged_.clear();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Why(a_->Commit(nullptr, Ok)), Pair("stale_context", "ticket"));
  }
  // All 20 commits were refused, but the last four left no entry: the limit affects the log and
  // never the answer.
  ASSERT_EQ(logged_.size(), 16u);
  EXPECT_EQ(logged_[0].Code, "canceled");
  EXPECT_EQ(std::get<std::string>(*logged_[0].Attr("kind")), "ticket");
  EXPECT_EQ(std::get<std::string>(*logged_[0].Attr("component")), "plugin.authority");
  // The sixteen entries share one instant. At 59 s the refusal for the empty action is still
  // dropped; at 60 s there is room again and the log grows to 17.
  clock_.Advance(59s);
  base::Ignore(a_->MintToken(s, "", "r"));
  EXPECT_EQ(logged_.size(), 16u);
  clock_.Advance(1s);
  base::Ignore(a_->MintToken(s, "", "r"));
  ASSERT_EQ(logged_.size(), 17u);
  EXPECT_EQ(logged_.back().Code, "accessDenied");
}

// ---- network tickets ----

class RecordingDoer final : public Doer {
 public:
  // A non-empty `id` makes Do ask about that endpoint in place of the one requested.
  explicit RecordingDoer(Authority& a, std::string id = "") : a_(a), id_(std::move(id)) {}
  // Plays the broker's part: it hands the context it was given back to the authority, which finds
  // the ticket through it. The origin is returned as the body so that a test can see which
  // endpoint was allowed.
  base::Result<pluginbroker::Response> Do(const base::Context& ctx,
                                          const pluginbroker::Principal& p,
                                          const pluginbroker::Request& r) override {
    got = r;
    auto e = a_.Endpoint(ctx, p, id_.empty() ? r.EndpointID : id_);
    if (!e) return base::Error::New("doer: refused");
    // Comes after the endpoint check, so a test can interrupt a request that was already
    // authorized.
    if (block) {
      blocked.Notify();
      ctx.Wait();
      return ctx.Err();
    }
    return pluginbroker::Response{.Status = 200, .Body = e->Origin};
  }
  Authority& a_;
  std::string id_;
  pluginbroker::Request got;
  bool block = false;
  base::Signal blocked;
};

TEST_F(AuthorityTest, AFetchCarriesItsTicketToTheEndpointCheck) {
  auto s = Bind();
  auto t = Tickets(s, {Net("search", R"(,"path":{"q":"a"})")});
  RecordingDoer doer(*a_);
  auto r = t[0]->Fetch(base::Context::Background(), doer);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Body, "https://api.example.org");
  EXPECT_EQ(doer.got.EndpointID, "search");
  EXPECT_EQ(doer.got.Path, (std::map<std::string, std::string>{{"q", "a"}}));

  // Without a ticket, with another authority's, or for another endpoint.
  EXPECT_FALSE(a_->Endpoint(base::Context::Background(), kP.Broker(), "search"));
  // It reads the same store and so sees the same grant; what fails is that the ticket belongs to
  // the first authority.
  auto other = Authority::New(
      store_, [](diag::Event) {}, {}, &clock_);
  RecordingDoer foreign(*other);
  EXPECT_FALSE(t[0]->Fetch(base::Context::Background(), foreign).has_value());
  // "other" is granted to the principal as well, but the ticket was admitted for "search" and
  // covers nothing else.
  RecordingDoer sideways(*a_, "other");
  EXPECT_FALSE(t[0]->Fetch(base::Context::Background(), sideways).has_value());
  // A committed ticket no longer authorizes anything.
  EXPECT_THAT(a_->Commit(t[0], Ok), IsOk());
  EXPECT_EQ(Why(t[0]->Fetch(base::Context::Background(), doer)), Pair("cancelled", "ticket"));

  auto timer = Tickets(s, {Eff("sonavel.timer", "timer.set")});
  EXPECT_EQ(Why(timer[0]->Fetch(base::Context::Background(), doer)),
            Pair("permission_denied", "op"));
}

TEST_F(AuthorityTest, RevokingDuringAFetchCancelsIt) {
  auto s = Bind();
  auto t = Tickets(s, {Net("search")});
  RecordingDoer doer(*a_);
  doer.block = true;
  base::Result<pluginbroker::Response> r;
  std::thread fetcher([&] { r = t[0]->Fetch(base::Context::Background(), doer); });
  // Without this wait the revocation could come before the fetch, and the test would see a refusal
  // in place of a cancellation.
  ASSERT_THAT(doer.blocked.Wait(base::Context::Background()), IsOk());
  a_->Revoke(kP);
  // Returns only because Revoke cancels the context the doer waits on. It also makes `r` readable
  // here.
  fetcher.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(Why(a_->Commit(t[0], Ok)), Pair("stale_context", "session"));
}

// ---- tokens ----

TEST_F(AuthorityTest, TokensAreSingleUseAndShortLived) {
  auto s = Bind();
  auto tok = a_->MintToken(s, "open", "page");
  ASSERT_THAT(tok, IsOk());
  EXPECT_EQ(tok->size(), 22u);
  // A failed attempt uses the token up too: the next line has the right action and resource, yet
  // the token is no longer known.
  EXPECT_EQ(Why(a_->RedeemToken(s, *tok, "close", "page")),
            Pair("permission_denied", "token-action"));
  EXPECT_EQ(Why(a_->RedeemToken(s, *tok, "open", "page")), Pair("permission_denied", "token"));

  auto t2 = a_->MintToken(s, "open", "page");
  EXPECT_EQ(Why(a_->RedeemToken(s, *t2, "open", "other")),
            Pair("permission_denied", "token-resource"));
  auto t3 = a_->MintToken(s, "open", "page");
  // A token is good for less than ten seconds: 9.9 s passes here, and exactly 10 s below is too
  // late.
  clock_.Advance(9900ms);
  EXPECT_THAT(a_->RedeemToken(s, *t3, "open", "page"), IsOk());
  auto t4 = a_->MintToken(s, "open", "page");
  clock_.Advance(10s);
  EXPECT_EQ(Why(a_->RedeemToken(s, *t4, "open", "page")),
            Pair("permission_denied", "token-expired"));
  auto t5 = a_->MintToken(s, "open", "page");
  // The token is fresh and otherwise matches; the changed epoch alone voids it.
  a_->SetRegistryEpoch(1);
  EXPECT_EQ(Why(a_->RedeemToken(s, *t5, "open", "page")), Pair("permission_denied", "token-epoch"));

  // Action and resource each take 1 to 256 bytes, so 0 and 257 are the nearest refused lengths,
  // and 256 is accepted below.
  for (std::string bad : {std::string(), std::string(257, 'a')}) {
    EXPECT_EQ(Why(a_->MintToken(s, bad, "r")), Pair("permission_denied", "token-input"));
    EXPECT_EQ(Why(a_->MintToken(s, "a", bad)), Pair("permission_denied", "token-input"));
  }
  EXPECT_THAT(a_->MintToken(s, std::string(256, 'a'), std::string(256, 'b')), IsOk());
}

TEST_F(AuthorityTest, SixteenTokensAtATimeUntilTheyAgeOut) {
  auto s = Bind();
  std::vector<Token> toks;
  for (int i = 0; i < 16; ++i) {
    auto t = a_->MintToken(s, "a", "r");
    ASSERT_THAT(t, IsOk());
    toks.push_back(*t);
    // Spreads the tokens over 0 to 1500 ms, which leaves the clock at 1600 ms.
    clock_.Advance(100ms);
  }
  EXPECT_EQ(Why(a_->MintToken(s, "a", "r")), Pair("busy", "tokens"));
  // Brings the clock to 10000 ms: the first token is exactly 10 s old and makes room, while the
  // second is 9.9 s old and still good.
  clock_.Advance(10s - 1600ms);
  EXPECT_THAT(a_->MintToken(s, "a", "r"), IsOk());  // the first has aged out
  // The rule is "token" and not "token-expired", because the mint above has already removed the
  // aged token.
  EXPECT_EQ(Why(a_->RedeemToken(s, toks[0], "a", "r")), Pair("permission_denied", "token"));
  EXPECT_THAT(a_->RedeemToken(s, toks[1], "a", "r"), IsOk());
  // Another session cannot redeem, and retirement deletes the tokens.
  auto tok = a_->MintToken(s, "a", "r");
  ASSERT_THAT(tok, IsOk());
  auto next = Bind();
  // The token went with its session, so the rule is "token"; "token-session" below needs a token
  // that still exists.
  EXPECT_EQ(Why(a_->RedeemToken(next, *tok, "a", "r")), Pair("permission_denied", "token"));
  auto mine = a_->MintToken(next, "a", "r");
  const Principal q{kP.PublisherKeyID, "org.example.other"};
  // A grant of nothing is valid, since it has neither "network.request" nor an endpoint.
  store_.Approve(q, kDigest, {});
  auto qs = a_->Bind(q, kDigest);
  ASSERT_THAT(qs, IsOk());
  EXPECT_EQ(Why(a_->RedeemToken(*qs, *mine, "a", "r")), Pair("permission_denied", "token-session"));
  EXPECT_EQ(Why(a_->MintToken(s, "a", "r")), Pair("stale_context", "session"));
}

}  // namespace
}  // namespace sonavel::pluginauthority
