/*
 * Runs real sessions against temporary folders and checks them through the log's snapshot and the
 * files left in the crash folder. Each test builds a session from the same fixed facts, drives it
 * through Start, Emit and End, and reads the events back by kind and attribute. The sessions share
 * process-wide state (default log, decoder hook, fatal file), so a test has to finish with End,
 * which the destructor does not do for it.
 */
#include "diag_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/builders.h"
#include "diag/crashes.h"
#include "diag/fatal.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SID stays empty, so two sessions on one folder get their own ids when their logs open.
DiagOptions options(const fs::path& dir) {
  return {.Dir = dir,
          .App = {.Version = "1.2.3", .Channel = "stable", .Commit = "abcdef0"},
          .System = {.OS = "linux", .Arch = "amd64", .CPUCount = 2}};
}

std::vector<std::string> kinds(const std::vector<diag::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Ev);
  return out;
}

std::string attrText(const diag::Event& e, std::string_view key) {
  auto v = e.Attr(key);
  if (!v) return "<none>";
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  if (auto* n = std::get_if<int64_t>(&*v)) return std::to_string(*n);
  return "?";
}

TEST(DiagSession, EarlyEventsFollowTheStartAndOnlySixtyFourAreKept) {
  testing::TempDir dir;
  DiagSession s(options(dir.Path()));
  // Attempts 0 to 63 fill the early buffer; 64 to 69 find it full and are discarded without being
  // counted.
  for (int i = 0; i < 70; ++i) s.Emit(diag::Retry(1, i, 1s, "timeout"));
  EXPECT_EQ(s.Log(), nullptr);
  s.Start();
  auto log = s.Log();
  ASSERT_NE(log, nullptr);
  log->Flush();
  std::vector<diag::Event> ev = log->Snapshot();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].Ev, "session_start");
  EXPECT_EQ(attrText(ev[0], "commit"), "abcdef0");
  EXPECT_EQ(ev[1].Ev, "previous_exit");
  EXPECT_EQ(attrText(ev[1], "kind"), "clean");
  // The log takes 50 events a second and counts the rest as dropped: the
  // replayed ones follow in order, and the count shows that 64 were kept
  // (66 handed over in all), not 70.
  std::vector<std::string> attempts;
  std::string dropped = "<none>";
  for (size_t i = 2; i < ev.size(); ++i) {
    if (ev[i].Ev == "retry") attempts.push_back(attrText(ev[i], "attempt"));
    if (ev[i].Ev == "log_dropped") dropped = attrText(ev[i], "count");
  }
  std::vector<std::string> want;
  // Expecting 0, 1, 2... up to however many arrived checks order and gaps without fixing how many
  // the rate limit lets through.
  for (size_t i = 0; i < attempts.size(); ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(attempts, want);
  // The 2 stands for session_start and previous_exit. With 48 retries logged, for example, 18 must
  // be counted as dropped: 48 + 2 + 18 = 66. An unbounded buffer would give 72.
  EXPECT_EQ(attempts.size() + 2 + std::stoul(dropped == "<none>" ? "0" : dropped), 66u)
      << "dropped " << dropped;

  // A second Start opens nothing new.
  s.Start();
  EXPECT_EQ(s.Log(), log);
  log->Flush();
  std::vector<std::string> k = kinds(log->Snapshot());
  EXPECT_EQ(std::count(k.begin(), k.end(), "session_start"), 1);
  s.End("quit");
}

TEST(DiagSession, TheMarkerLivesFromStartToEndAndAKilledRunIsNotClean) {
  testing::TempDir dir;
  const fs::path marker = dir.Path() / "crashes" / "running.json";
  std::string firstSID;
  {
    DiagSession s(options(dir.Path()));
    s.Start();
    firstSID = s.Log()->SID();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(dir.Path() / "crashes" / ("fatal-" + firstSID + ".txt")));
    // Never ended: as a killed run leaves it.
    diag::ResetFatalFile();
    // Closing the log directly skips End's session_end and its Finish call, so the marker survives
    // the scope.
    base::Ignore(s.Log()->Close());
  }
  EXPECT_TRUE(fs::exists(marker));

  DiagSession next(options(dir.Path()));
  next.Start();
  auto log = next.Log();
  log->Flush();
  auto ev = log->Snapshot();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1].Ev, "previous_exit");
  EXPECT_EQ(attrText(ev[1], "kind"), "unclean");
  EXPECT_EQ(attrText(ev[1], "prevSid"), firstSID);
  next.End("quit");
  EXPECT_FALSE(fs::exists(marker));
  // The empty fatal file of the ended session went with it.
  EXPECT_FALSE(fs::exists(dir.Path() / "crashes" / ("fatal-" + log->SID() + ".txt")));
  auto tail = log->Snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().Ev, "session_end");
  EXPECT_EQ(attrText(tail.back(), "reason"), "quit");
}

TEST(DiagSession, EndWritesOnlyTheKnownReasonsAndNothingBeforeStart) {
  struct Case {
    std::string reason;
    std::string want;
  } cases[] = {{"quit", "quit"},     {"logout", "logout"}, {"update", "update"},
               {"forced", "forced"}, {"", "<none>"},       {"crash", "<none>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::TempDir dir;
    DiagSession s(options(dir.Path()));
    // End returns on the null log before it sets ended_, which is why the later Start is not
    // refused.
    s.End("quit");  // before Start: nothing, and Start still opens the log
    EXPECT_EQ(s.Log(), nullptr);
    EXPECT_TRUE(s.Delete().has_value());
    EXPECT_EQ(s.Dir(), dir.Path());
    s.Start();
    auto log = s.Log();
    ASSERT_NE(log, nullptr);
    s.End(c.reason);
    s.End("quit");  // once only
    auto ev = log->Snapshot();
    ASSERT_FALSE(ev.empty());
    std::vector<std::string> k = kinds(ev);
    EXPECT_EQ(k.back(), "session_end");
    EXPECT_EQ(std::count(k.begin(), k.end(), "session_end"), 1);
    EXPECT_EQ(attrText(ev.back(), "reason"), c.want);
    // After End, events are dropped and Start does nothing.
    s.Emit(diag::Power("suspend"));
    s.Start();
    EXPECT_EQ(s.Log(), log);
    // The session still holds its log after End, so Emit passes the event on; the unchanged size
    // shows that the closed log did not take it.
    EXPECT_EQ(log->Snapshot().size(), ev.size());
  }
}

}  // namespace
}  // namespace sonavel::startup
