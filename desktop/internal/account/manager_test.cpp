/*
 * Drives Manager with a scripted API, an in-memory store and a fake clock, so that refreshes,
 * store failures and deadlines happen on cue. Tests usually begin a session from MakeTokens, whose
 * access token is one character repeated, and push the answers that later refreshes take in order.
 * An answer marked hold keeps its refresh open until Release, and WaitRefreshes makes sure the
 * refresh has started before the test acts on it. The checks then compare the token callers get,
 * the stored record, the epoch and the calls the API counted. The closing tests cover which stored
 * records are accepted and how a session is written and printed.
 */
#include "account/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <latch>
#include <thread>

#include "account/account_test_util.h"
#include "testing/matchers.h"

namespace sonavel::account {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testutil::MakeTokens;
using testutil::MemoryStore;
using testutil::ScriptedAPI;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

class ManagerTest : public ::testing::Test {
 protected:
  // Signs in with tokens of character `c`, whose access token has expired.
  void BeginExpired(char c = 'a') {
    // A token is handed out until 30 s before its lifetime ends, so one of 3600 s is usable for
    // 3570 s. After the advance the next AccessToken has to refresh.
    ASSERT_TRUE(m_.Begin(MakeTokens(c, 3600)));
    clock_.Advance(3600s);
  }
  // The access token that MakeTokens(c) carries, for comparison with what callers receive.
  std::string Access(char c) { return std::string(43, c); }

  base::FakeClock clock_;
  ScriptedAPI api_;
  MemoryStore store_;
  // Declared last because it is given the three members above: it is built after them and
  // destroyed before them.
  Manager m_{api_, store_, clock_};
};

TEST_F(ManagerTest, TwoWaitersShareOneRefresh) {
  BeginExpired();
  api_.Push({.result = MakeTokens('b'), .hold = true});
  // Both start as errors, so a thread that never stored its result fails the IsOk checks below.
  base::Result<base::Secret> first = NewError(KindBadRequest), second = NewError(KindBadRequest);
  std::thread a([&] { first = m_.AccessToken(Bg()); });
  api_.WaitRefreshes(1);
  // This thread may join the held refresh or, if it runs late, find the new token already cached.
  // Either way the count must stay at one.
  std::thread b([&] { second = m_.AccessToken(Bg()); });
  api_.Release();
  a.join();
  b.join();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(first->Reveal(), Access('b'));
  EXPECT_EQ(second->Reveal(), Access('b'));
  EXPECT_EQ(api_.Refreshes(), 1);
  // The old refresh token was sent; the new one is stored.
  EXPECT_EQ(api_.RefreshTokens()[0], MakeTokens('a').RefreshToken.Reveal());
  auto record = nlohmann::json::parse(*store_.Session());
  EXPECT_EQ(record["refresh"], MakeTokens('b').RefreshToken.Reveal());
}

TEST_F(ManagerTest, AWaiterWhoseDeadlinePassesLeavesTheRefreshToLaterCallers) {
  BeginExpired();
  api_.Push({.result = MakeTokens('b'), .hold = true});
  // The deadline runs on the fake clock, so it passes only when the test advances it.
  auto [ctx, cancel] = base::WithTimeout(Bg(), clock_, 5s);
  base::Result<base::Secret> waited = NewError(KindBadRequest);
  std::thread a([&, c = ctx] { waited = m_.AccessToken(c); });
  api_.WaitRefreshes(1);
  // The refresh's own 35 s and the caller's 5 s.
  ASSERT_TRUE(clock_.BlockUntilTimers(2));
  // Fires the caller's timer alone, as the refresh still has 30 of its 35 s left. Both timers have
  // to be set before this step; one set afterwards would count from the later time.
  clock_.Advance(5s);
  a.join();
  EXPECT_EQ(KindOf(waited.error()), KindNoAnswer);
  cancel();

  // A cancelled waiter gets its own error.
  auto [gone, stop] = base::WithCancel(Bg());
  stop();
  // The refresh is still held here, so the cancelled caller returns without waiting for it, and
  // with a different error from the one a passed deadline gives.
  EXPECT_THAT(m_.AccessToken(gone), ErrorIs(base::ErrCanceled));

  api_.Release();
  // The refresh completes for the next caller, who sends nothing.
  auto [later, cancelLater] = base::WithTimeout(Bg(), clock_, 30s);
  // Whether this call waits for the released answer or finds it cached, the first caller's timeout
  // has not thrown the answer away.
  auto token = m_.AccessToken(later);
  cancelLater();
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->Reveal(), Access('b'));
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
  EXPECT_EQ(api_.Refreshes(), 1);
}

TEST_F(ManagerTest, ShortLivedTokensAreNeverCached) {
  // A lifetime of 30 s less the 30 s margin leaves nothing, so even the token from the sign-in is
  // not handed out and the first call refreshes.
  ASSERT_TRUE(m_.Begin(MakeTokens('a', 30)));
  api_.Push({.result = MakeTokens('b', 30)});
  api_.Push({.result = MakeTokens('c', 31)});
  // 'b' also lives 30 s: it goes to the caller whose refresh fetched it but is not kept, so the
  // next call refreshes again and gets 'c'.
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('c'));
  // 31 s less the margin: cached for one second.
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('c'));
  EXPECT_EQ(api_.Refreshes(), 2);
  // 'c' now has 30 of its 31 s left, which is exactly the margin, so it no longer counts as
  // usable.
  clock_.Advance(1s);
  api_.Push({.result = MakeTokens('d', 3600)});
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('d'));
  EXPECT_EQ(api_.Refreshes(), 3);
}

TEST_F(ManagerTest, ARefusedRefreshEndsTheSessionBeforeTheWaitersHear) {
  BeginExpired();
  uint64_t before = m_.Epoch();
  std::vector<std::string> ended;
  // Starts with a value so that the later nullopt check passes only if the callback ran and found
  // the store already empty.
  std::optional<std::string> storedAtEnd = "unset";
  uint64_t epochAtEnd = 0;
  // The callback calls back into the manager, so it would deadlock if it were run under a plain
  // mutex that Epoch also takes.
  m_.SetOnEnded([&](const std::string& id) {
    ended.push_back(id);
    storedAtEnd = store_.Session();
    epochAtEnd = m_.Epoch();
  });
  api_.Push({.result = NewError(KindUnauthorized)});
  auto r = m_.AccessToken(Bg());
  // The waiter hears after the callback ran.
  EXPECT_EQ(KindOf(r.error()), KindSignedOut);
  EXPECT_EQ(ended, std::vector<std::string>{"acc_1a"});
  EXPECT_EQ(storedAtEnd, std::nullopt);
  EXPECT_EQ(epochAtEnd, before + 1);
  EXPECT_EQ(m_.Epoch(), before + 1);
  EXPECT_FALSE(m_.Current());
  EXPECT_EQ(KindOf(m_.AccessToken(Bg()).error()), KindSignedOut);
  // Still one: once the session has ended, AccessToken fails without asking the service.
  EXPECT_EQ(api_.Refreshes(), 1);
}

TEST_F(ManagerTest, AnUnavailableServiceKeepsTheSession) {
  BeginExpired();
  uint64_t before = m_.Epoch();
  api_.Push({.result = NewError(KindUnavailable, 7s)});
  auto r = m_.AccessToken(Bg());
  ASSERT_EQ(KindOf(r.error()), KindUnavailable);
  // The service's retry delay reaches the caller unchanged.
  EXPECT_EQ(AsError(r.error())->RetryAfter, 7s);
  EXPECT_TRUE(m_.Current());
  EXPECT_TRUE(store_.Session());
  // Only a refused token ends the session. An unavailable service says nothing about the token, so
  // the session, its record and the epoch all stay.
  EXPECT_EQ(m_.Epoch(), before);
  // The next caller tries again.
  api_.Push({.result = MakeTokens('b')});
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
}

TEST_F(ManagerTest, BeginDuringARefreshDropsItsLateTokens) {
  BeginExpired();
  api_.Push({.result = MakeTokens('b'), .hold = true});
  base::Result<base::Secret> old = NewError(KindBadRequest);
  std::thread a([&] { old = m_.AccessToken(Bg()); });
  api_.WaitRefreshes(1);
  uint64_t before = m_.Epoch();
  // Replaces the session while its refresh is still held. The order matters: released first, the
  // refresh could finish against the old session and nothing would arrive late.
  ASSERT_TRUE(m_.Begin(MakeTokens('n', 3600, "dev_2b")));
  api_.Release();
  a.join();
  // The old caller is told its session is gone; it is not given the token of the session that took
  // its place.
  EXPECT_EQ(KindOf(old.error()), KindSignedOut);
  EXPECT_EQ(m_.Epoch(), before + 1);
  // 'n' has its full 3600 s, so it comes from the cache and the refresh count stays at one.
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('n'));
  EXPECT_EQ(m_.Current()->DeviceID, "dev_2b");
  auto record = nlohmann::json::parse(*store_.Session());
  EXPECT_EQ(record["refresh"], MakeTokens('n').RefreshToken.Reveal());
  EXPECT_EQ(api_.Refreshes(), 1);
}

TEST_F(ManagerTest, ANewAccountCodeIsToldAndStored) {
  BeginExpired();
  std::vector<std::pair<std::string, std::string>> codes;
  // Collects each call, so the checks below can tell one notice from several.
  m_.SetOnCode(
      [&](const std::string& id, const std::string& code) { codes.emplace_back(id, code); });
  api_.Push({.result = MakeTokens('b', 60, "dev_1a", "acc_1a", "WXYZ-0123")});
  ASSERT_THAT(m_.AccessToken(Bg()), IsOk());
  EXPECT_EQ(codes, (std::vector<std::pair<std::string, std::string>>{{"acc_1a", "WXYZ-0123"}}));
  EXPECT_EQ(m_.Current()->AccountCode, "WXYZ-0123");
  EXPECT_EQ(nlohmann::json::parse(*store_.Session())["code"], "WXYZ-0123");
  // No code, the same code, or a malformed one: the code stays, nothing is told.
  for (std::string code : {"", "WXYZ-0123", "wxyz-0000"}) {
    // Each token lives 60 s, so this step forces a refresh. Without it the cached token would be
    // returned and the pushed code never seen.
    clock_.Advance(60s);
    api_.Push({.result = MakeTokens('c', 60, "dev_1a", "acc_1a", code)});
    ASSERT_THAT(m_.AccessToken(Bg()), IsOk());
  }
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(m_.Current()->AccountCode, "WXYZ-0123");
}

TEST_F(ManagerTest, RejectingAnOlderTokenKeepsTheNewer) {
  BeginExpired();
  api_.Push({.result = MakeTokens('b')});
  ASSERT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
  // Stands for a request sent with 'a' whose refusal arrives after 'b' came in. The argument is
  // compared with the current token, so a late refusal does not cost a good one.
  m_.RejectAccess(Access('a'));
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
  EXPECT_EQ(api_.Refreshes(), 1);
  // This names the current token, so it is dropped and the next call refreshes to 'c'.
  m_.RejectAccess(Access('b'));
  api_.Push({.result = MakeTokens('c')});
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('c'));
  EXPECT_EQ(api_.Refreshes(), 2);
}

TEST_F(ManagerTest, WithAccessTriesOnceMoreAfterARefusedToken) {
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  api_.Push({.result = MakeTokens('b')});
  std::vector<std::string> seen;
  // Refuses whatever it is given: 'a' first, then 'b' from the refresh that the refusal caused.
  // There is no third try, and the second refusal goes back to the caller.
  base::Error err = m_.WithAccess(Bg(), [&](std::string_view token) {
    seen.emplace_back(token);
    return NewError(KindUnauthorized);
  });
  EXPECT_EQ(KindOf(err), KindUnauthorized);
  EXPECT_EQ(seen, (std::vector<std::string>{Access('a'), Access('b')}));
  EXPECT_EQ(api_.Refreshes(), 1);

  // Any other result is returned at once.
  seen.clear();
  err = m_.WithAccess(Bg(), [&](std::string_view token) {
    seen.emplace_back(token);
    // A fresh token would not change this answer, so the call is not repeated.
    return NewError(KindForbidden);
  });
  EXPECT_EQ(KindOf(err), KindForbidden);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ManagerTest, SetAuthTimeOnlyForTheSessionItWasAskedFor) {
  // Taken before Begin, which moves the epoch on, so it names a session that is no longer current.
  uint64_t stale = m_.Epoch();
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  std::string stored = *store_.Session();
  base::WallTime t = clock_.Now();
  // Each of the three calls has one thing wrong, in turn the epoch, the device and the account.
  // Any one of them is enough to refuse the time and leave the record untouched.
  EXPECT_FALSE(m_.SetAuthTime(stale, t, "dev_1a", "acc_1a"));
  EXPECT_FALSE(m_.SetAuthTime(m_.Epoch(), t, "dev_9z", "acc_1a"));
  EXPECT_FALSE(m_.SetAuthTime(m_.Epoch(), t, "dev_1a", "acc_9z"));
  EXPECT_EQ(*store_.Session(), stored);
  EXPECT_TRUE(m_.SetAuthTime(m_.Epoch(), t, "dev_1a", "acc_1a"));
  EXPECT_EQ(nlohmann::json::parse(*store_.Session())["auth"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(m_.Current()->AuthTime, t);
}

TEST_F(ManagerTest, SignOutRevokesThisDeviceAfterEnding) {
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  uint64_t before = m_.Epoch();
  EXPECT_THAT(m_.SignOut(Bg()), IsOk());
  // The revoke carries token 'a' although the session has ended by then. SignOut must therefore
  // get the token before ending, since AccessToken gives only KindSignedOut afterwards.
  EXPECT_EQ(api_.Revokes(),
            (std::vector<std::pair<std::string, std::string>>{{"dev_1a", Access('a')}}));
  EXPECT_FALSE(store_.Session());
  EXPECT_EQ(m_.Epoch(), before + 1);
  EXPECT_TRUE(m_.Persisted());
}

TEST_F(ManagerTest, SignOutWithoutNetworkWaitsFiveSecondsForAToken) {
  BeginExpired();
  api_.Push({.result = MakeTokens('b'), .hold = true});
  base::Result<void> out = NewError(KindBadRequest);
  std::thread t([&] { out = m_.SignOut(Bg()); });
  api_.WaitRefreshes(1);
  ASSERT_TRUE(clock_.BlockUntilTimers(2));  // the refresh's 35 s and sign-out's 5 s
  // Ends sign-out's wait while the refresh has 30 s left. Sign-out then finishes on this device
  // alone: with no token there is nothing to send a revoke with.
  clock_.Advance(5s);
  t.join();
  EXPECT_THAT(out, IsOk());
  EXPECT_FALSE(m_.Current());
  EXPECT_FALSE(store_.Session());
  EXPECT_TRUE(api_.Revokes().empty());
  // The late refresh changes nothing.
  api_.Release();
  // The released 'b' belongs to a session that has ended, so it neither signs the user back in nor
  // writes a record.
  EXPECT_EQ(KindOf(m_.AccessToken(Bg()).error()), KindSignedOut);
  EXPECT_FALSE(store_.Session());
}

TEST_F(ManagerTest, SignOutWhenSignedOutSendsNothing) {
  EXPECT_THAT(m_.SignOut(Bg()), IsOk());
  EXPECT_EQ(api_.Refreshes(), 0);
  EXPECT_TRUE(api_.Revokes().empty());
  EXPECT_EQ(store_.Deletes(), 1);  // the stored item is deleted all the same
}

TEST_F(ManagerTest, SignOutWhoseRefreshIsRefusedEndsThroughTheRotation) {
  BeginExpired();
  int ended = 0;
  m_.SetOnEnded([&](const std::string&) { ++ended; });
  api_.Push({.result = NewError(KindUnauthorized)});
  // Sign-out needs a token and the expired one forces a refresh, whose refusal already ends the
  // session. That counts as success, and the callback must run once, not again for the sign-out.
  EXPECT_THAT(m_.SignOut(Bg()), IsOk());
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(api_.Revokes().empty());
  EXPECT_FALSE(m_.Current());
}

TEST_F(ManagerTest, ARefusingStoreKeepsTheSessionForTheRun) {
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  ASSERT_TRUE(store_.Session());
  clock_.Advance(3600s);
  // The rotated refresh token cannot be written: the old record would be
  // stale, so it goes.
  store_.RefuseSet(true);
  api_.Push({.result = MakeTokens('b')});
  // The caller still gets its token when the rotated session cannot be stored; only Persisted
  // shows the failure.
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('b'));
  EXPECT_FALSE(m_.Persisted());
  EXPECT_FALSE(store_.Session());
  // False again reports the store, not the sign-in: 'c' is served just below.
  EXPECT_FALSE(m_.Begin(MakeTokens('c')));
  EXPECT_FALSE(m_.Persisted());
  EXPECT_EQ(m_.AccessToken(Bg())->Reveal(), Access('c'));
  // Signed out, nothing is ephemeral.
  ASSERT_THAT(m_.EndLocally(), IsOk());
  EXPECT_TRUE(m_.Persisted());
}

TEST_F(ManagerTest, EndLocallyCountsAMissingItemAsDone) {
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  EXPECT_THAT(m_.EndLocally(), IsOk());
  EXPECT_THAT(m_.EndLocally(), IsOk());
  ASSERT_TRUE(m_.Begin(MakeTokens('a')));
  // With deletion refused, EndLocally returns the store's error but still forgets the session in
  // memory, so no token can be had from it.
  store_.RefuseDelete(true);
  EXPECT_THAT(m_.EndLocally(), ErrorIs(platform::secrets::ErrUnavailable));
  EXPECT_FALSE(m_.Current());
  EXPECT_EQ(KindOf(m_.AccessToken(Bg()).error()), KindSignedOut);
}

TEST_F(ManagerTest, TheStoreIsReadOnceAndRefusedRecordsStay) {
  MemoryStore store;
  Session s{.RefreshToken = base::Secret(std::string(43, 'r')),
            .DeviceID = "dev_1a",
            .AccountID = "acc_1a"};
  std::string good = encodeSession(s);
  struct Case {
    std::string name;
    std::string record;
    bool restored;
  };
  // The refused records other than the last break one rule each: the version, the form of the
  // device id, the form of the code or the length of the token. The second record shows what is
  // forgiven: member names in another case, unknown members and an unreadable auth time.
  std::vector<Case> cases = {
      {"good", good, true},
      {"names in any case, unknown members",
       R"({"V":1,"Refresh":")" + std::string(43, 'r') +
           R"(","device":"dev_1a","account":"acc_1a","extra":true,"auth":"not a time"})",
       true},
      {"version 2",
       R"({"v":2,"refresh":")" + std::string(43, 'r') +
           R"(","device":"dev_1a","account":"acc_1a"})",
       false},
      {"device of another form",
       R"({"v":1,"refresh":")" + std::string(43, 'r') + R"(","device":"d1","account":"acc_1a"})",
       false},
      {"bad code",
       R"({"v":1,"refresh":")" + std::string(43, 'r') +
           R"(","device":"dev_1a","account":"acc_1a","code":"abc"})",
       false},
      {"short token", R"({"v":1,"refresh":"r","device":"dev_1a","account":"acc_1a"})", false},
      {"not JSON", "session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.PutSession(c.record);
    // A new manager for each case, because a manager reads the store once and would not notice the
    // next record.
    Manager m(api_, store);
    EXPECT_EQ(m.Current().has_value(), c.restored);
    if (!c.restored) {
      EXPECT_EQ(store.Session(), c.record);  // stays until the next Begin or end
      EXPECT_EQ(KindOf(m.AccessToken(Bg()).error()), KindSignedOut);
    }
    // Loading a session, or failing to, does not move the epoch.
    EXPECT_EQ(m.Epoch(), 0u);
  }
}

TEST(SessionTest, RecordAndPrinting) {
  Session s{.RefreshToken = base::Secret(std::string(43, 'r')),
            .DeviceID = "dev_1a",
            .AccountID = "acc_1a",
            .AccountCode = "ABCD-EFGH",
            .AuthTime = base::WallTime(std::chrono::seconds(1772359200)) + 500ms};
  // The half second in AuthTime is dropped: 1772359200.5 s is written as 2026-03-01T10:00:00Z.
  auto record = nlohmann::json::parse(encodeSession(s));
  EXPECT_EQ(record, nlohmann::json::parse(R"({"v":1,"refresh":")" + std::string(43, 'r') +
                                          R"(","device":"dev_1a","account":"acc_1a",)"
                                          R"("code":"ABCD-EFGH","auth":"2026-03-01T10:00:00Z"})"));
  // An empty code and an unset time are left out of the record altogether. The comparison below is
  // on text, so it also fixes the order of the members.
  s.AccountCode.clear();
  s.AuthTime = {};
  EXPECT_EQ(encodeSession(s), R"({"v":1,"refresh":")" + std::string(43, 'r') +
                                  R"(","device":"dev_1a","account":"acc_1a"})");
  auto back = decodeSession(encodeSession(s));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->RefreshToken, s.RefreshToken);
  EXPECT_THAT(decodeSession(R"({"v":1})"),
              ::sonavel::testing::ErrorHasText("account: stored session is not valid"));

  EXPECT_EQ(fmt::format("{}", s), "account.Session(dev_1a, redacted)");
  // The width is accepted but ignored: the text stays at 33 characters and is not padded to 50.
  EXPECT_EQ(fmt::format("{:<50}", s), "account.Session(dev_1a, redacted)");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "account.Session(dev_1a, redacted)");
  // Called without an instance, so unlike the other forms it cannot show even the device id.
  EXPECT_EQ(Session::LogValue(), "account.Session(redacted)");
  // Checked at compile time: a Session cannot be turned into JSON by accident, so encodeSession
  // remains the deliberate way to write out its token.
  static_assert(!std::is_constructible_v<nlohmann::json, const Session&>);
}

}  // namespace
}  // namespace sonavel::account
