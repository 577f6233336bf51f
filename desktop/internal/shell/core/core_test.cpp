// The small pieces: fault events and route hashes, site languages and about
// links, the throttle, the serial write queue and the Prefs switches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/core/fault.h"
#include "shell/core/prefs.h"
#include "shell/core/throttle.h"
#include "shell/core/write_queue.h"
#include "shell/fakes_test.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;

TEST(FaultTest, SiteLanguages) {
  const std::pair<const char*, const char*> cases[] = {
      {"ru_RU.UTF-8", "ru"}, {"pt", "pt-BR"}, {"pt-br", "pt-BR"},    {"pt_PT", "pt-BR"},
      {"zh-Hans", "en"},     {"", "en"},      {"de_AT.UTF-8", "de"}, {"FR", "fr"},
      {"es-419", "es"},      {"en-GB", "en"}, {"uk", "en"},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(siteLocale(tag), want) << tag;
}

TEST(FaultTest, AboutLinks) {
  std::string base = siteBase();
  ASSERT_EQ(base.back(), '/');
  EXPECT_EQ(aboutLinkURL("privacy", "fr_CA"), base + "fr/privacy/");
  EXPECT_EQ(aboutLinkURL("website", "de"), base + "de/");
  EXPECT_EQ(aboutLinkURL("licenses", "ru"), base + "ru/notices/");
  EXPECT_EQ(aboutLinkURL("support", ""), base + "en/help/");
  EXPECT_EQ(aboutLinkURL("blog", "en"), std::nullopt);
}

TEST(FaultTest, RouteHashIsStableAnonymousAndSalted) {
  std::string a = routeHash("alsa_output.usb-headset#analog-stereo");
  EXPECT_EQ(a, routeHash("alsa_output.usb-headset#analog-stereo"));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, routeHash("alsa_output.pci-speakers"));
  EXPECT_EQ(a.find("usb"), std::string::npos);
}

TEST(FaultTest, EventsCarryOperationAndCode) {
  testfakes::Faults faults;
  fault("deeplink", "invalidInput", {});
  fault("command.playback.select", "internal", base::Error::New("router: refused"));
  fault("tray", "noSuchCode", {});
  fault("deeplink", "canceled", {});
  EXPECT_THAT(faults.Take(),
              ElementsAre("deeplink:invalidInput", "command.playback.select:internal",
                          "tray:internal", "deeplink:canceled"));
}

// ---- throttle ----

TEST(ThrottleTest, ABurstRunsOnceOnePeriodAfterItsFirstPoke) {
  base::FakeClock clock;
  std::atomic<int> runs = 0;
  throttle t(clock, 100ms, [&] { ++runs; });
  for (int i = 0; i < 1000; ++i) t.Poke();
  clock.Advance(10ms);
  for (int i = 0; i < 1000; ++i) t.Poke();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(89ms);
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);  // 100 ms after the first poke
  EXPECT_EQ(runs, 1);
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);

  // A poke 150 ms after the first of a burst: a second run 100 ms later.
  t.Poke();
  clock.Advance(100ms);
  EXPECT_EQ(runs, 2);
  clock.Advance(50ms);
  t.Poke();
  clock.Advance(99ms);
  EXPECT_EQ(runs, 2);
  clock.Advance(1ms);
  EXPECT_EQ(runs, 3);
}

TEST(ThrottleTest, APokeWhileTheFunctionRunsStartsTheNextPeriod) {
  base::FakeClock clock;
  int runs = 0;
  throttle* self = nullptr;
  throttle t(clock, 100ms, [&] {
    if (++runs == 1) self->Poke();
  });
  self = &t;
  t.Poke();
  clock.Advance(100ms);
  EXPECT_EQ(runs, 1);
  clock.Advance(100ms);
  EXPECT_EQ(runs, 2);
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);
}

// ---- write queue ----

TEST(WriteQueueTest, JobsRunOneAtATimeInTheOrderTheCallsReturned) {
  auto q = newWriteQueue();
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int id = t * 100 + i;
        std::scoped_lock lock(orderMu);  // the call's return order is the queue's order
        q->Do([&, id] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::scoped_lock l(mu);
            ran.push_back(id);
          }
          inside.fetch_sub(1);
        });
        order.push_back(id);
      }
    });
  }
  for (auto& t : ts) t.join();
  q->Flush();
  EXPECT_FALSE(overlapped);
  std::scoped_lock l(mu);
  EXPECT_EQ(ran, order);
}

TEST(WriteQueueTest, DoErrFlushAndClose) {
  auto q = newWriteQueue();
  q->Flush();  // an empty queue: only its own marker
  EXPECT_FALSE(q->DoErr([] { return base::Error(); }));
  base::Error err = q->DoErr([] { return base::Error::New("library: disk full"); });
  EXPECT_EQ(err.Text(), "library: disk full");

  // Jobs queued before Close still run; later ones are refused.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<int> ran;
  q->Do([open] { open.wait(); });
  q->Do([&] { ran.push_back(1); });
  q->Close();
  q->Do([&] { ran.push_back(2); });
  EXPECT_THAT(q->DoErr([] { return base::Error(); }), ErrorIs(ErrWriteQueueClosed));
  EXPECT_EQ(base::Error(ErrWriteQueueClosed).Text(), "shell: write queue closed");
  q->Flush();  // closed: returns at once although a job still waits
  gate.set_value();
  q.reset();  // waits for the task
  EXPECT_THAT(ran, ElementsAre(1));
}

// The quit flushes the queue and then closes the library: a write that is
// already running when the flush begins (the list of waiting jobs is empty)
// must be finished too, or the store closes under it and the write is lost.
// The running job is let go just as the flush is asked for; it then writes
// a real file, which must be whole when Flush returns.
TEST(WriteQueueTest, FlushWaitsForTheJobThatIsRunning) {
  struct Case {
    std::string name;
    int queuedBehind;  // jobs appended after the running one, before the flush
  };
  const Case cases[] = {
      {"only the running job", 0},
      {"the running job and two waiting ones", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sonavel::testing::TempDir dir;
    const std::filesystem::path file = dir.Path() / "settings.json";
    const std::string body(4 << 20, 'x');
    auto q = newWriteQueue();
    std::promise<void> started, flushing;
    std::shared_future<void> asked = flushing.get_future().share();
    std::atomic<int> behind = 0;
    q->Do([&] {
      started.set_value();
      asked.wait();
      std::ofstream(file, std::ios::binary) << body;
    });
    started.get_future().wait();  // running, so no longer in the list
    for (int i = 0; i < c.queuedBehind; ++i) q->Do([&] { ++behind; });
    flushing.set_value();
    q->Flush();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), body.size());
    EXPECT_EQ(behind.load(), c.queuedBehind);
  }
}

// ---- Prefs ----

TEST(PrefsTest, SwitchesAndTheirCallback) {
  Prefs p;
  EXPECT_TRUE(p.CoverSearch());
  EXPECT_FALSE(p.NotifyOnTrack());
  std::vector<std::string> heard;
  p.OnSet([&](std::string_view key, bool on) {
    heard.push_back(std::string(key) + "=" + (on ? "on" : "off"));
  });
  p.SetCoverSearch(false);
  p.SetCoverSearch(false);  // no change: still heard
  p.SetNotifyOnTrack(true);
  EXPECT_FALSE(p.CoverSearch());
  EXPECT_TRUE(p.NotifyOnTrack());
  p.Load(true, false);  // quietly
  EXPECT_TRUE(p.CoverSearch());
  EXPECT_FALSE(p.NotifyOnTrack());
  EXPECT_THAT(heard, ElementsAre("coverSearch=off", "coverSearch=off", "notifyTrack=on"));
  p.OnSet({});
  p.SetCoverSearch(true);
  EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
}  // namespace sonavel::shell
