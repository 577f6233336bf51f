// Account sync of what plays, through the whole program on a private X
// server against the loopback fake service: signed in, two stations on
// loopback Icecast mounts (440 Hz and 660 Hz, heard in a PulseAudio null
// sink) play one after the other, and at quit the account holds the last
// one as its last station and both in its continue list; once after a
// later start, once straight after the first sign-in took the guest's
// stations into the account. What a quit could not send, the next start
// sends.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "atspi_road.h"
#include "library/partition.h"
#include "shell/content/localnet_gate.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/tone.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::startup::road {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using ::sonavel::testing::PulseServer;

constexpr size_t kRate = 48000;

// The last second the sink played holds a tone of about `hz`.
bool toneAtEnd(const std::vector<float>& s, double hz) {
  if (s.size() < 2 * kRate) return false;
  std::span<const float> tail(s.data() + s.size() - kRate, kRate);
  auto t = ::sonavel::testing::FindTone(tail, kRate, 0.001);
  if (!t.found || t.first > 0 || t.last < kRate / 2) return false;
  double f = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
  return f > hz - 10 && f < hz + 10;
}

class SyncRoad : public AtspiRoad {
 protected:
  void SetUp() override {
    for (const char* p : {"icecast2", "ffmpeg", "pulseaudio", "parec", "gnome-keyring-daemon"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    auto svc = fake::FakeService::Start({});
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    svc_ = std::move(*svc);
    auto pulse = PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    for (int hz : {440, 660}) {
      auto ice = ::sonavel::testing::Icecast::Start({.hz = hz});
      if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
      ASSERT_THAT((*ice)->Feed(), ::sonavel::testing::IsOk()) << (*ice)->Stderr();
      icecasts_.push_back(*std::move(ice));
    }
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    return {{"SONAVEL_TEST_SERVICE_ORIGIN", svc_->Origin()},
            {"SONAVEL_TEST_SERVICE_CA", svc_->CaFile().string()},
            {"SONAVEL_TEST_ANALYTICS_KEY", svc_->Analytics().APIKey()},
            {"SONAVEL_ACCOUNT_SYNC", "1"},
            {"SONAVEL_TEST_KEEP_TOASTS", keepToasts_ ? "1" : ""}};
  }

  // The favourites "Low" and "High" on the two mounts, in the guest library
  // the first sign-in takes to the account, approved for the local network.
  void seedStations(Device& d) {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    const char* names[] = {"Low", "High"};
    for (size_t i = 0; i < icecasts_.size(); ++i) {
      const std::string url = icecasts_[i]->Url("/tone.mp3");
      auto cs = (*store)->SaveCustomStation({.Name = names[i], .InputURL = url});
      ASSERT_TRUE(cs.has_value()) << cs.error().Text();
      ASSERT_TRUE((*store)->AddFavorite(cs->ID, {.Name = names[i]}).has_value());
      shell::LocalNetworkGate(d.config(), {}).approve(cs->ID, url);
      ids_.push_back(cs->ID);
    }
    // The listener's consent to usage statistics, as the welcome card asks.
    if (consent_) {
      ASSERT_TRUE((*store)->SetSetting("analytics", "true").has_value());
    }
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // Keyboard sign-in with the PIN the fake sent; the account.
  std::string signIn(Device& d, const std::string& email) {
    signInWith(d, email, [&] { return svc_->Accounts().Pin(email).value_or("000000"); });
    return svc_->Accounts().AccountOf(email).value_or("");
  }

  // Waits until the account holds a record of `kind` under `key` whose
  // data `pred` accepts; each look follows an answered request of the
  // service, so the wait ends on what the program sent.
  std::optional<fake::SyncRecord> waitRecord(const std::string& account, const std::string& kind,
                                             const std::string& key,
                                             const std::function<bool(const std::string&)>& pred) {
    for (size_t n = 1;; ++n) {
      auto r = svc_->Sync().Find(account, kind, key);
      if (r && !r->deleted && pred(r->data)) return r;
      if (!svc_->WaitForRequests("sync.push", n, kLimit)) return r;
    }
  }

  // "Low" and "High" in the guest library, the sink recorded, the program
  // started and signed in for the first time; returns once the guest
  // library reached the account (the stations are the account's).
  void firstSignIn(Device& d, std::string& account) {
    ASSERT_NO_FATAL_FAILURE(seedStations(d));
    auto rec = pulse_->Record();
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    rec_.emplace(*std::move(rec));
    ASSERT_NO_FATAL_FAILURE(start(d));
    account = signIn(d, "listener@example.com");
    ASSERT_FALSE(account.empty());
    for (const std::string& id : ids_) {
      auto cs = waitRecord(account, "customStation", id, [](const std::string&) { return true; });
      ASSERT_TRUE(cs.has_value()) << "the account never got " << id;
    }
  }

  // For a failure: the account's last station and continue list, the
  // answers to the pulls, and every push with the status it answered.
  std::string syncTrace(const std::string& account) const {
    std::string out = "pulls answered:";
    for (const fake::Exchange& x : svc_->Requests("sync.pull")) {
      out += " " + std::to_string(x.status);
    }
    out += "\n";
    for (const fake::SyncRecord& r : svc_->Sync().Records(account)) {
      if (r.kind != "lastStation" && r.kind != "continueList") continue;
      out += "account " + r.kind + " v" + std::to_string(r.version) +
             (r.deleted ? " (deleted)" : "") + ": " + r.data + "\n";
    }
    for (const fake::Exchange& x : svc_->Requests("sync.push")) {
      out += "push answered " + std::to_string(x.status) + ": " + x.request.body.substr(0, 1000) +
             "\n";
    }
    return out;
  }

  // The account's library is the one shown: its favourites are rows.
  void waitRows(Device& d) {
    for (const std::string& id : ids_) {
      waitFor(
          d, [&](const json& n) { return n.value("id", "") == "row:" + id; }, "the row of " + id);
    }
  }

  // The links of "Low", then "High", handed to the running program: each
  // is heard in the sink.
  void playBoth(Device& d, const std::string& shotName) {
    ASSERT_NO_FATAL_FAILURE(handOver(d, "sonavel://station/" + ids_[0]));
    auto heard = PulseServer::WaitForSamples(
        *rec_, [](const std::vector<float>& s) { return toneAtEnd(s, 440); }, kLimit);
    ASSERT_TRUE(toneAtEnd(heard, 440)) << d.prog->Stderr();
    // A play's time is kept in whole seconds, and two plays of one second are
    // ordered by the list's own rule, not by which came last: the second play
    // starts in a later second than the first.
    using namespace std::chrono;
    const auto firstSecond = floor<seconds>(system_clock::now());
    while (floor<seconds>(system_clock::now()) <= firstSecond) {
      std::this_thread::sleep_for(milliseconds(50));  // polling the clock, not a bound
    }
    ASSERT_NO_FATAL_FAILURE(handOver(d, "sonavel://station/" + ids_[1]));
    heard = PulseServer::WaitForSamples(
        *rec_, [](const std::vector<float>& s) { return toneAtEnd(s, 660); }, kLimit);
    ASSERT_TRUE(toneAtEnd(heard, 660)) << d.prog->Stderr();
    shot(shotName);
  }

  // The account's last station record once it names "High".
  std::string highAsLast() const { return R"({"stationID":")" + ids_[1] + R"("})"; }
  // Which station is which, and the account's sync trace, for a failure.
  std::string whyOf(const std::string& account) {
    return "; High is " + ids_[1] + ", Low " + ids_[0] + "\n" + syncTrace(account);
  }

  // Right after the quit (the program has ended): the account's last
  // station is "High", and its continue list names both, newest first. The
  // quit sends both; nothing later is waited for.
  void expectLastAndContinue(const std::string& account) {
    const std::string lastData = highAsLast();
    auto why = [&] { return whyOf(account); };
    std::optional<fake::SyncRecord> last = svc_->Sync().Find(account, "lastStation", "current");
    ASSERT_TRUE(last.has_value() && !last->deleted)
        << "no last station reached the account at quit" << why();
    EXPECT_EQ(last->data, lastData) << why();
    std::optional<fake::SyncRecord> cont = svc_->Sync().Find(account, "continueList", "current");
    ASSERT_TRUE(cont.has_value() && !cont->deleted)
        << "no continue list reached the account at quit" << why();
    // An earlier push (after the first play) may have named both the other
    // way round: the quit's list has the second play first.
    const size_t high = cont->data.find(ids_[1]), low = cont->data.find(ids_[0]);
    ASSERT_NE(high, std::string::npos) << why();
    ASSERT_NE(low, std::string::npos) << why();
    EXPECT_LT(high, low) << "the newest first" << why();
    EXPECT_NE(cont->data.find(R"("kind":"station")"), std::string::npos) << cont->data;
  }

  // The station menu of `id`'s row, by a right click on the row with the
  // panel raised over any other window (the settings window of a sign-in).
  // A card that comes in above the rows between the look at the row and the
  // click (the system check's, on a machine too slow for its check) moves
  // the row away from under the pointer, and the click opens nothing: the
  // row is looked up and clicked again until its menu shows.
  void openStationMenu(Device& d, const std::string& id) {
    const std::string panel = window(d, "Sonavel");
    ASSERT_FALSE(panel.empty());
    const auto isMenu = [](const json& n) {
      return named(n, "Remove from favorites") && n.value("role", "") == "menu item";
    };
    for (int click = 0; click < 5; ++click) {
      ASSERT_TRUE(xdo({"windowraise", panel}).has_value());
      ASSERT_NO_FATAL_FAILURE(clickOn(d, "row:" + id, "3"));
      for (int look = 0; look < 20; ++look) {
        if (FindIn(tree(d), isMenu)) return;
      }
    }
  }

  // Waits until the analytics service was sent an event that `pred`
  // accepts (event type, its properties); each look follows an answered
  // batch, and the program's first 50 batches are looked at.
  bool waitEvent(const std::function<bool(const std::string&, const json&)>& pred) {
    for (size_t n = 1; n <= 50; ++n) {
      for (const fake::AnalyticsBody& b : svc_->Analytics().Bodies()) {
        json body = json::parse(b.body, nullptr, false);
        if (!body.is_object() || !body.contains("events")) continue;
        for (const json& e : body["events"]) {
          if (pred(e.value("event_type", ""), e.value("event_properties", json::object()))) {
            return true;
          }
        }
      }
      if (!svc_->WaitForRequests("analytics", n, kLimit)) return false;
    }
    return false;
  }

  // The guest statistics' state file: the last day counted as sent.
  static std::string sentThrough(Device& d) {
    json st = json::parse(readAll(d.config() / "guest-stats.json"), nullptr, false);
    return st.is_object() ? st.value("sentThrough", "") : std::string();
  }

  std::unique_ptr<fake::FakeService> svc_;
  bool consent_ = false;  // the guest library holds the analytics consent
  // The program's toasts stay until answered: a test that reads one before
  // it presses its action cannot lose it to the clock of a starved machine.
  bool keepToasts_ = false;
  std::optional<PulseServer> pulse_;
  std::vector<std::unique_ptr<::sonavel::testing::Icecast>> icecasts_;
  std::vector<std::string> ids_;
  std::optional<::sonavel::testing::ChildPeer> rec_;  // the sink's recording
};

// A station played, another played after it, then quit: the account's last
// station is the second, and its continue list names both, newest first.
TEST_F(SyncRoad, TheLastStationAndTheContinueListReachTheAccountAtQuit) {
  Device d{.name = "A"};
  std::string account;
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));

  // A later start opens the account's library with them.
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  ASSERT_NO_FATAL_FAILURE(playBoth(d, "sync-second-station"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(expectLastAndContinue(account));
}

// What the quit could not send goes at the next start: the service refuses
// every push while the two stations play and the program quits, so the
// account keeps neither; started again with the service answering, the
// program sends the last station ("High") and the continue list the quit
// kept, newest first, before anything else plays.
TEST_F(SyncRoad, WhatTheQuitCouldNotSendReachesTheAccountAtTheNextStart) {
  Device d{.name = "A"};
  std::string account;
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  ASSERT_THAT(svc_->Fail("sync.push", fake::Fault::Status(503), 100000),
              ::sonavel::testing::IsOk());
  ASSERT_NO_FATAL_FAILURE(playBoth(d, "sync-next-start-played"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
  const std::string lastData = highAsLast();
  auto why = [&] { return whyOf(account); };
  std::optional<fake::SyncRecord> atQuit = svc_->Sync().Find(account, "lastStation", "current");
  ASSERT_FALSE(atQuit && !atQuit->deleted && atQuit->data == lastData)
      << "a refused push reached the account" << why();

  svc_->ClearFaults();
  ASSERT_NO_FATAL_FAILURE(start(d));
  auto last = waitRecord(account, "lastStation", "current",
                         [&](const std::string& data) { return data == lastData; });
  EXPECT_TRUE(last && last->data == lastData) << "the last station never came" << why();
  auto both = [&](const std::string& data) {
    const size_t high = data.find(ids_[1]), low = data.find(ids_[0]);
    return high != std::string::npos && low != std::string::npos && high < low;
  };
  auto cont = waitRecord(account, "continueList", "current", both);
  EXPECT_TRUE(cont && both(cont->data)) << "the continue list never came, newest first" << why();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The first sign-in takes the guest's stations into the account while the
// program runs: with no restart they stay rows, their links play, and at
// quit the account holds the second as its last station.
TEST_F(SyncRoad, TheGuestsStationsPlayRightAfterTheFirstSignIn) {
  Device d{.name = "A"};
  std::string account;
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  ASSERT_NO_FATAL_FAILURE(playBoth(d, "sync-first-sign-in-station"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
  ASSERT_NO_FATAL_FAILURE(expectLastAndContinue(account));
}

// With the listener's consent to usage statistics, a favourite removed from
// its station menu and brought back from the toast's Undo is reported to
// the analytics service: the favourites feature used, the station removed,
// then added again.
TEST_F(SyncRoad, AFavouriteRemovedAndRestoredInThePanelIsReported) {
  consent_ = true;
  keepToasts_ = true;
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(seedStations(d));
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  ASSERT_NO_FATAL_FAILURE(openStationMenu(d, ids_[0]));
  press(d, "Remove from favorites", "menu item");
  waitNamed(d, "Removed from favorites");
  shot("sync-favourite-removed");
  press(d, "Undo");
  waitFor(
      d, [&](const json& n) { return n.value("id", "") == "row:" + ids_[0]; }, "the row again");
  auto changed = [](const std::string& action) {
    return [action](const std::string& type, const json& p) {
      return type == "favorite_changed" && p.value("action", "") == action &&
             p.value("station_kind", "") == "custom";
    };
  };
  EXPECT_TRUE(waitEvent([](const std::string& type, const json& p) {
    return type == "feature_used" && p.value("feature", "") == "favorites";
  })) << "the favourites feature was never reported";
  EXPECT_TRUE(waitEvent(changed("removed"))) << "the removal was never reported";
  EXPECT_TRUE(waitEvent(changed("added"))) << "the restored favourite was never reported";
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Signed in, a favourite removed from its station menu wakes account sync:
// the account loses it while the program runs, not at its next poll or quit.
TEST_F(SyncRoad, AFavouriteRemovedWhileSignedInLeavesTheAccount) {
  Device d{.name = "A"};
  std::string account;
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  const std::string key = "fav:" + ids_[0];
  auto favorite = [&](bool live) {
    for (size_t n = 1;; ++n) {
      auto r = svc_->Sync().Find(account, "favorite", key);
      if (r && r->deleted != live) return true;
      if (!svc_->WaitForRequests("sync.push", n, kLimit)) return false;
    }
  };
  ASSERT_TRUE(favorite(true)) << "the account never had the favourite " << key;
  ASSERT_NO_FATAL_FAILURE(openStationMenu(d, ids_[0]));
  press(d, "Remove from favorites", "menu item");
  waitNamed(d, "Removed from favorites");
  EXPECT_TRUE(favorite(false)) << "the removal never reached the account";
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Signed in, a favourite renamed from its station menu as a person does it
// (right click, "Rename…", the new name typed, Save) wakes account sync:
// the account holds the new name while the program runs. The engine polls
// only every five minutes and the quit would flush it, so the look is made
// before the quit, on the pushes the service answered since.
TEST_F(SyncRoad, AFavouriteRenamedWhileSignedInReachesTheAccountBeforeTheQuit) {
  keepToasts_ = true;
  Device d{.name = "A"};
  std::string account;
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));
  ASSERT_NO_FATAL_FAILURE(waitRows(d));
  const std::string key = "fav:" + ids_[0];
  ASSERT_TRUE(
      waitRecord(account, "favorite", key, [](const std::string&) { return true; }).has_value())
      << "the account never had the favourite " << key;
  ASSERT_NO_FATAL_FAILURE(openStationMenu(d, ids_[0]));
  press(d, "Rename…", "menu item");
  ASSERT_FALSE(waitFocused(d, "Rename station").is_null());
  // The field opens with the old name selected: typing replaces it.
  type(Win{&d, "Sonavel"}, "Evening Low");
  press(d, "Save");
  waitNamed(d, "Station renamed");
  shot("sync-favourite-renamed");
  const auto named = [](const std::string& data) {
    return data.find("Evening Low") != std::string::npos;
  };
  auto r = waitRecord(account, "favorite", key, named);
  EXPECT_TRUE(r && named(r->data))
      << "the rename never reached the account while the program ran" << whyOf(account);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The first sign-in marks every day up to the current one as sent: what is
// listened to while signed in never goes out later as guest statistics.
TEST_F(SyncRoad, ASignInMarksTheDaysUpToTodayAsSentForGuestStatistics) {
  using namespace std::chrono;
  auto utcDay = [] {
    const std::time_t t = system_clock::to_time_t(system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  Device d{.name = "A"};
  std::string account;
  const std::string before = utcDay();
  ASSERT_NO_FATAL_FAILURE(firstSignIn(d, account));
  const std::string marked = waitFile(
      d.config() / "guest-stats.json", [&](const std::string&) { return sentThrough(d) >= before; },
      "the days marked as sent");
  const std::string after = utcDay();
  const std::string through = sentThrough(d);
  EXPECT_TRUE(through == before || through == after) << marked;
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup::road
