#include "shell/extui/window_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginrouter/router.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;

// Joins code and rule, as in "busy/queue", so one comparison checks both. Success gives "", and an
// error that is not the router's gives its text, so a failed check shows what came instead.
std::string code(const base::Result<void>& r) {
  if (r) return "";
  const pluginrouter::Error* e = pluginrouter::AsError(r.error());
  return e ? e->Code + "/" + e->Rule : r.error().Text();
}

// One run's window side with a recording router and demand.
struct run {
  std::vector<std::string> posted;
  int demands = 0;
  std::string refuse;  // a code the router answers with
  std::shared_ptr<extRunWindow> w;
  run(bool declares, bool openAtLaunch) {
    // Both callbacks capture this, so a run has to stay where it was built for as long as w may
    // call them.
    w = std::make_shared<extRunWindow>(
        declares, ExtWindow{"org.example.a", "Weather", "Weather", {"list"}}, openAtLaunch,
        [this](std::string_view ev) -> base::Result<void> {
          // Refused before recording, so posted holds only accepted events.
          if (!refuse.empty()) return std::unexpected(pluginrouter::Refusal(refuse, "queue"));
          posted.emplace_back(ev);
          return {};
        },
        [this] { ++demands; });
  }
};

const std::string kOpen = R"({"kind":"window","state":"open"})";
const std::string kClosed = R"({"kind":"window","state":"closed"})";

TEST(WindowRequests, OpenBeforeLiveIsAnnouncedOnceByMarkLive) {
  extWindowSet set;
  run r(true, false);
  ASSERT_THAT(postWindow(set, "org.example.a", true, {r.w}), IsOk());
  EXPECT_THAT(r.posted, IsEmpty());
  EXPECT_EQ(r.demands, 1);
  EXPECT_TRUE(set.isOpen("org.example.a"));
  r.w->markLive();
  EXPECT_THAT(r.posted, ElementsAre(kOpen));
  // Open again while live: posted again.
  ASSERT_THAT(postWindow(set, "org.example.a", true, {r.w}), IsOk());
  ASSERT_THAT(postWindow(set, "org.example.a", false, {r.w}), IsOk());
  EXPECT_THAT(r.posted, ElementsAre(kOpen, kOpen, kClosed));
  EXPECT_FALSE(set.isOpen("org.example.a"));
}

TEST(WindowRequests, OpenAndCloseBeforeLiveSendNothing) {
  extWindowSet set;
  run r(true, false);
  ASSERT_THAT(postWindow(set, "org.example.a", true, {r.w}), IsOk());
  ASSERT_THAT(postWindow(set, "org.example.a", false, {r.w}), IsOk());
  r.w->markLive();
  EXPECT_THAT(r.posted, IsEmpty());
  // The open asked for the start; the close adds no second demand.
  EXPECT_EQ(r.demands, 1);
}

TEST(WindowRequests, ARelaunchStartsWithTheOpenState) {
  extWindowSet set;
  set.set("org.example.a", true);
  // The state comes in through the constructor and postWindow is not called, so the event below
  // can only come from markLive.
  run r(true, set.isOpen("org.example.a"));
  r.w->markLive();
  EXPECT_THAT(r.posted, ElementsAre(kOpen));
  // A quarantined run hears nothing; the state is kept for its next life.
  r.w->setQuarantined(true);
  ASSERT_THAT(r.w->setWindow(false), IsOk());
  ASSERT_THAT(r.w->setWindow(true), IsOk());
  EXPECT_THAT(r.posted, ElementsAre(kOpen));
  EXPECT_TRUE(r.w->windowOpen());
}

TEST(WindowRequests, Refusals) {
  extWindowSet set;
  // No run: closing still leaves the open set.
  set.set("org.example.a", true);
  EXPECT_EQ(code(postWindow(set, "org.example.a", false, {})), "dependency_unavailable/no-run");
  EXPECT_FALSE(set.isOpen("org.example.a"));
  // An open without a run must not leave the package marked open either.
  EXPECT_EQ(code(postWindow(set, "org.example.a", true, {})), "dependency_unavailable/no-run");
  EXPECT_FALSE(set.isOpen("org.example.a"));
  // No window declared.
  run plain(false, false);
  EXPECT_EQ(code(postWindow(set, "org.example.a", true, {plain.w})), "invalid_output/H4");
  EXPECT_FALSE(set.isOpen("org.example.a"));
  // Two publishers of one package id: nothing changes.
  run a(true, false), b(true, false);
  set.set("org.example.a", true);
  // The set still holds the package although this was a close: two runs are refused before the set
  // is touched.
  EXPECT_EQ(code(postWindow(set, "org.example.a", false, {a.w, b.w})), "invalid_output/ui");
  EXPECT_TRUE(set.isOpen("org.example.a"));
  // A router that refuses: the error comes back and the state stays.
  run busy(true, false);
  busy.w->markLive();
  busy.refuse = "busy";
  EXPECT_EQ(code(postWindow(set, "org.example.a", true, {busy.w})), "busy/queue");
  EXPECT_TRUE(busy.w->windowOpen());
  busy.refuse.clear();
  busy.w->markDown();
  busy.w->markLive();
  // The refused event was not recorded, so this one is the stored open state, announced by the
  // second markLive.
  EXPECT_THAT(busy.posted, ElementsAre(kOpen));
}

}  // namespace
}  // namespace sonavel::shell
