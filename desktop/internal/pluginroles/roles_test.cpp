// The Invoker against a router with a scripted Turner, and the Normalizer's
// checks and pauses against a scripted invoker.
#include "pluginroles/roles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artwork/errors.h"
#include "metadata/text/text.h"
#include "pluginrouter/test_support.h"
#include "testing/matchers.h"

namespace sonavel::pluginroles {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
namespace rt = pluginrouter::testsupport;

// The principal the fixture approves, binds and gives to the Invoker. A result delivered under
// another one must not settle a call.
const pluginauthority::Principal kArt{"sonavel-bundled", "sonavel.artwork"};

// A plain text search, not a JSON parse: it takes the first "name":" in the event and returns what
// stands before the next quote, or "" when the name is absent or its value is not a string. The 4
// added to the name's length covers its two quotes, the colon and the opening quote, so for "x"
// the value starts 5 characters after the match.
std::string Field(const std::string& ev, const std::string& name) {
  size_t at = ev.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return ev.substr(at, ev.find('"', at) - at);
}

// Runs a real Authority, Router and Invoker over a scripted turner and a fake clock. The router
// takes the Invoker as its Provider when it is built, while the Invoker learns of the router only
// through Attach. SetUp leaves that call to each test, so a test can also look at the detached
// state.
class InvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Approval and the Bind below must name the same principal and digest; the session Bind
    // returns is what the router begins with.
    store_.Approve(kArt, rt::kDigest, ArtworkPermissions(), ArtworkEndpoints());
    auth_ = pluginauthority::Authority::New(
        store_, [](diag::Event) {}, {}, &clock_);
    // Timeout stays unset, so the default of 12 s applies, measured on clock_, which moves only
    // when a test advances it.
    inv_ = Invoker::New({.Role = "artwork",
                         .Authority = auth_.get(),
                         .Principal = kArt,
                         .Ready = [this] { return ready_.load(); },
                         .Clock = &clock_});
    router_ = pluginrouter::Router::New({.Turns = &turner_,
                                         .Authority = auth_.get(),
                                         .Provider = inv_.get(),
                                         .Clock = &clock_,
                                         .Emit = [](diag::Event) {}});
    auto s = auth_->Bind(kArt, rt::kDigest);
    ASSERT_THAT(s, IsOk());
    ASSERT_THAT(router_->Begin(*s), IsOk());
    // The module answers an invocation by echoing its request's "x".
    turner_.Answer([](const std::string& ev) {
      std::string id = Field(ev, "invocationID");
      std::string x = Field(ev, "x");
      // Three outcomes, picked by the request's "x": "fail" fails the turn, "silent" ends it
      // without a provider result so that Invoke keeps waiting, and another value comes back under
      // the event's own invocation ID.
      if (x == "fail") return std::string("error:dependency_unavailable");
      if (x == "silent") return rt::Result();
      return rt::Result("", R"({"invocationID":")" + id + R"(","result":{"x":")" + x + "\"}}");
    });
  }
  void TearDown() override {
    turner_.Release();
    router_->Stop();
  }

  // Members are destroyed in reverse order, so the router goes before the Invoker, turner,
  // authority and clock it holds pointers to. Keep router_ below them.
  base::FakeClock clock_;
  pluginauthority::FakeStore store_;
  std::unique_ptr<pluginauthority::Authority> auth_;
  rt::FakeTurner turner_;
  std::unique_ptr<Invoker> inv_;
  std::unique_ptr<pluginrouter::Router> router_;
  std::atomic<bool> ready_{true};
};

TEST_F(InvokerTest, AnInvocationIsAnEventAndItsResultTheAnswer) {
  EXPECT_THAT(inv_->Invoke(base::Context::Background(), R"({"x":"a"})"),
              ErrorIs(artwork::ErrProviderUnavailable));
  EXPECT_FALSE(turner_.Poll().has_value());  // nothing was posted
  inv_->Attach(router_.get());
  auto r = inv_->Invoke(base::Context::Background(), R"({"x":"a"})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"x":"a"})");
  // The refused call above used up no invocation number, so the first posted event carries "1".
  // Comparing the whole string also pins the order of the members and the quoting of both numbers
  // as strings.
  EXPECT_EQ(
      turner_.Next(),
      R"({"kind":"provider.invoke","invocationID":"1","configRevision":"1","role":"artwork","request":{"x":"a"}})");
  // The revision is looked up for each invocation, not kept from Attach: the next event carries
  // "4" without attaching again.
  auth_->SetConfigRevision(kArt, 4);
  ASSERT_THAT(inv_->Invoke(base::Context::Background(), R"({"x":"b"})"), IsOk());
  std::string second = turner_.Next();
  EXPECT_EQ(Field(second, "invocationID"), "2");
  EXPECT_EQ(Field(second, "configRevision"), "4");
}

TEST_F(InvokerTest, FailuresAndRefusals) {
  inv_->Attach(router_.get());
  // The module's own code, dependency_unavailable, does not reach the caller; it sees just
  // ErrTurnFailed.
  EXPECT_THAT(inv_->Invoke(base::Context::Background(), R"({"x":"fail"})"), ErrorIs(ErrTurnFailed));
  // "{" is not a complete JSON value, so the router refuses the event, and its error arrives
  // unchanged instead of turning into ErrProviderUnavailable.
  auto bad = inv_->Invoke(base::Context::Background(), "{");
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(pluginrouter::AsError(bad.error()), nullptr);
  EXPECT_EQ(pluginrouter::AsError(bad.error())->Code, "invalid_output");
  // Ready is asked again on each call: the router is still attached and running, yet the call is
  // refused until the flag returns to true.
  ready_ = false;
  EXPECT_THAT(inv_->Invoke(base::Context::Background(), R"({"x":"a"})"),
              ErrorIs(artwork::ErrProviderUnavailable));
  ready_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(inv_->Invoke(ctx, R"({"x":"a"})"), ErrorIs(base::ErrCanceled));
  // The stopped router is still attached, so its refusal has to be turned into
  // ErrProviderUnavailable for callers to take their native path. TearDown stops it a second time.
  router_->Stop();
  EXPECT_THAT(inv_->Invoke(base::Context::Background(), R"({"x":"a"})"),
              ErrorIs(artwork::ErrProviderUnavailable));
}

TEST_F(InvokerTest, OnlyTheFirstResultOfTheRightPrincipalCounts) {
  inv_->Attach(router_.get());
  base::Result<std::string> r;
  // Invoke blocks until a result arrives, so it needs a thread of its own. That thread writes r,
  // and the test reads it only after join.
  std::thread caller([&] { r = inv_->Invoke(base::Context::Background(), R"({"x":"silent"})"); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // waiting, with its 12 s timer
  // Results are delivered by hand here, under ID 1 because this is the fixture's first invocation.
  // Principal and ID must both match: the ID is right in this call and only the plugin differs.
  inv_->ProviderResult({"sonavel-bundled", "sonavel.other"}, 1, 1, R"({"x":"wrong"})");
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // still waiting
  inv_->ProviderResult(kArt, 1, 1, R"({"x":"right"})");
  caller.join();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"x":"right"})");
  inv_->ProviderResult(kArt, 1, 1, R"({"x":"again"})");  // settled: ignored
}

TEST_F(InvokerTest, NoAnswerWithinTheTimeout) {
  inv_->Attach(router_.get());
  base::Result<std::string> r;
  std::thread caller([&] { r = inv_->Invoke(base::Context::Background(), R"({"x":"silent"})"); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  // The timer must be armed before the clock moves; one armed afterwards would be due 12 s later
  // still, and join would hang. Exactly 12 s is already too late for an answer.
  clock_.Advance(12s);
  caller.join();
  EXPECT_THAT(r, ErrorIs(ErrNoResultInTime));
}

// ---- the Normalizer ----

class ScriptedInvoker final : public invoker {
 public:
  base::Result<std::string> Invoke(const base::Context&, std::string_view request) override {
    // Counted before the outcome is chosen, so unavailable calls count too; the total of 6 in the
    // last test depends on it.
    ++calls;
    last = std::string(request);
    if (unavailable) return artwork::ErrProviderUnavailable;
    return answer;
  }
  int calls = 0;
  std::string last;
  std::string answer;
  bool unavailable = false;
};

// Serves both as the Normalizer's Fallback and as the expected value, so equality with it shows
// that the native path was taken.
metadata::text::Parsed Native(std::string_view raw, std::string_view station) {
  return metadata::text::Parse(raw, station);
}

// Joins the parts without escaping, so arguments must be plain text. Confidence is sent as a JSON
// string, and `extra` lands just before the closing brace, so it has to begin with a comma.
std::string Answer(std::string_view kind, std::string_view artist, std::string_view title,
                   std::string_view confidence = "0.85", std::string_view extra = "") {
  return R"({"status":"ok","kind":")" + std::string(kind) + R"(","artist":")" +
         std::string(artist) + R"(","title":")" + std::string(title) + R"(","confidence":")" +
         std::string(confidence) + "\"" + std::string(extra) + "}";
}

TEST(CheckNormalizedTest, Table) {
  // Two spaces after "Daft", one in the answers: the accepted "track" row shows that runs of
  // spaces do not matter in the comparison, while the "case differs" row shows that letter case
  // does.
  const std::string raw = "Daft  Punk - One More Time";
  struct Case {
    std::string name;
    std::string answer;
    bool ok;
  };
  // The kind limits the other fields: junk may not carry a title, while empty passes with neither
  // artist nor title. NaN needs its own row because it compares false with both 0 and 1, so a
  // check for "below 0 or above 1" would let it through.
  std::vector<Case> cases = {
      {"track", Answer("track", "Daft Punk", "One More Time"), true},
      {"talk with an artist", Answer("talk", "Daft Punk", "One More Time"), false},
      {"junk with a title", Answer("junk", "", "One More Time"), false},
      {"empty", Answer("empty", "", "", "0"), true},
      {"confidence 1.5", Answer("track", "Daft Punk", "One More Time", "1.5"), false},
      {"confidence NaN", Answer("track", "Daft Punk", "One More Time", "NaN"), false},
      {"an extra member", Answer("track", "Daft Punk", "One More Time", "1", R"(,"x":"y")"), false},
      {"case differs", Answer("track", "daft punk", "One More Time"), false},
      {"not found in the title", Answer("track", "Daft Punk", "Around the World"), false},
      {"unknown kind", Answer("song", "Daft Punk", "One More Time"), false},
      {"status", R"({"status":"no","kind":"text","artist":"","title":"x","confidence":"1"})",
       false},
      {"trailing data", Answer("track", "Daft Punk", "One More Time") + "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The title is valid UTF-8, so its cleaned form is the same string.
    auto r = checkNormalized(c.answer, raw, raw);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
  }
  auto r = checkNormalized(Answer("track", "Daft Punk", "One More Time"), raw, raw);
  ASSERT_THAT(r, IsOk());
  // Raw is the title as given, with both spaces, not something rebuilt from the answer.
  EXPECT_EQ(r->Raw, raw);
  EXPECT_EQ(r->Kind, metadata::text::Kind::kTrack);
  EXPECT_DOUBLE_EQ(r->Confidence, 0.85);
}

TEST(NormalizerTest, ThreeFailuresPauseTheModuleForThirtySeconds) {
  base::FakeClock clock;
  ScriptedInvoker inv;
  Normalizer n(inv, {.Fallback = Native, .Now = &clock});
  const std::string raw = "Daft Punk - One More Time";
  // Well formed, but neither name occurs in the title, so the failure comes from the check and not
  // from the call.
  inv.answer = Answer("track", "Someone", "Else");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(n.Normalize(raw, ""), Native(raw, ""));
  EXPECT_EQ(inv.calls, 3);
  // The clock has not moved since the third failure, so this title gets the native result without
  // a call.
  EXPECT_EQ(n.Normalize(raw, ""), Native(raw, ""));
  EXPECT_EQ(inv.calls, 3);  // paused
  // The pause is over at exactly 30 s, not just after it.
  clock.Advance(30s);
  inv.answer = Answer("track", "Daft Punk", "One More Time", "0.5");
  metadata::text::Parsed p = n.Normalize(raw, "");
  EXPECT_EQ(inv.calls, 4);
  EXPECT_DOUBLE_EQ(p.Confidence, 0.5);  // the module's own answer
  EXPECT_EQ(inv.last, R"({"op":"normalize","raw":"Daft Punk - One More Time","station":""})");
}

TEST(NormalizerTest, SomeTitlesNeverReachTheModule) {
  base::FakeClock clock;
  ScriptedInvoker inv;
  inv.answer = Answer("text", "", "x");
  Normalizer n(inv, {.Fallback = Native, .Now = &clock});
  // An overlong title goes straight to the native parser.
  EXPECT_EQ(n.Normalize(std::string(1025, 'a'), ""), Native(std::string(1025, 'a'), ""));
  // Invalid UTF-8 in the station is enough to keep a title from the module, whereas in the raw
  // title it is dropped and the rest is sent.
  EXPECT_EQ(n.Normalize("a", "bad \xff station"), Native("a", "bad \xff station"));
  EXPECT_EQ(inv.calls, 0);
  // Unavailability never pauses: after it, the next call asks the module.
  inv.unavailable = true;
  // Five in a row, more than the three failures that would start a pause.
  for (int i = 0; i < 5; ++i) n.Normalize("A - B", "");
  inv.unavailable = false;
  inv.answer = Answer("track", "A", "B");
  EXPECT_EQ(n.Normalize("A - B", "").Artist, "A");
  // Five unavailable calls and one answered; the two titles at the top added none.
  EXPECT_EQ(inv.calls, 6);
  // Invalid UTF-8 is dropped from what the module sees, not from Raw.
  metadata::text::Parsed p = n.Normalize("A\xff - B", "");
  EXPECT_EQ(inv.last, R"({"op":"normalize","raw":"A - B","station":""})");
  EXPECT_EQ(p.Raw, "A\xff - B");
}

}  // namespace
}  // namespace sonavel::pluginroles
