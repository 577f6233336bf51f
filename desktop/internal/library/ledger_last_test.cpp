// The last station: the device value, the "last.set" intent and the
// projection of the server's record into the device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
namespace tu = testutil;
using namespace std::chrono_literals;

// The station is pasted in without escaping, so pass only text that needs none. The result also
// serves as the expected intent payload and must match the writer's output byte for byte, spacing
// included.
std::string Data(std::string_view station) {
  return R"({"stationID":")" + std::string(station) + R"("})";
}

// The fields are positional: namespace, kind, key, version, deleted flag, data. The kind and key
// must be the ones ConfirmedLastStation queries.
SyncRecord LastRecord(int64_t version, std::string_view station) {
  return {"shared", "lastStation", "current", version, false, Data(station)};
}

class LastStationTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // Joins kind and payload into one string for each intent, in the order the store returns them,
  // so tests can check content and order together.
  std::vector<std::string> Intents() {
    std::vector<std::string> out;
    for (const auto& i :
         store().PendingSyncIntents(session()).value_or(std::vector<PendingSyncIntent>{})) {
      out.push_back(i.Kind + " " + i.Payload);
    }
    return out;
  }

  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  // Declared last and therefore destroyed first, while the clock and the directory handed to it in
  // SetUp still exist.
  tu::Account a_;
};

TEST_F(LastStationTest, DeviceValues) {
  struct Case {
    std::string name, station;
    bool ok;
  };
  // The lengths sit on both sides of the 256-byte limit. The C1 case is valid UTF-8 and is refused
  // for its rune, whereas the lone FF byte already fails the encoding check.
  const std::vector<Case> cases = {
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"empty", "", false},
      {"a LAN item", "lan:server/track/1", true},
      {"a line feed", "st\n1", false},
      {"a C1 control", "st\xC2\x85", false},
      {"invalid UTF-8", "st\xFF", false},
      {"other scripts", "станция", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a refused value would leave the previous case's station in place and the
    // nullopt check below would fail.
    tu::StoreExec(store(), "DELETE FROM last_station");
    if (c.ok) {
      EXPECT_THAT(store().SetLastStation(c.station), IsOk());
      EXPECT_THAT(store().LastStation(), Optional(c.station));
    } else {
      EXPECT_THAT(store().SetLastStation(c.station), ErrorIs(ErrInvalidRecord));
      // Both entry points validate before they open a write, so neither the row nor an intent
      // appears.
      EXPECT_THAT(store().QueueLastStation(c.station), ErrorIs(ErrInvalidRecord));
      EXPECT_EQ(store().LastStation(), std::nullopt);
    }
  }
  EXPECT_THAT(Intents(), IsEmpty());  // SetLastStation never queues
}

// Walks through the exits of QueueLastStation in turn: no session, a station the account cannot
// hold, a station already confirmed, a real change, a change back, and an ended session.
TEST_F(LastStationTest, QueueingNeedsASessionAndAStationTheServerLacks) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  store().DetachSyncSession();
  ASSERT_THAT(store().QueueLastStation(st1), IsOk());
  EXPECT_THAT(store().LastStation(), Optional(st1));
  EXPECT_THAT(Intents(), IsEmpty());

  store().AttachSyncSession(session());
  // Passes validDeviceStation but not validStationRefID, so the row changes and the queue does
  // not.
  ASSERT_THAT(store().QueueLastStation("local:abc"), IsOk());
  EXPECT_THAT(store().LastStation(), Optional(std::string("local:abc")));
  EXPECT_THAT(Intents(), IsEmpty());

  // Makes st1 the confirmed value, which the next steps compare against.
  ASSERT_THAT(store().ApplyPage(session(), {.Records = {LastRecord(3, st1)}, .Cursor = "c1"}),
              IsOk());
  EXPECT_THAT(store().ConfirmedLastStation(), Optional(st1));
  // The server already names it.
  ASSERT_THAT(store().QueueLastStation(st1), IsOk());
  EXPECT_THAT(Intents(), IsEmpty());
  ASSERT_THAT(store().QueueLastStation(st2), IsOk());
  EXPECT_THAT(Intents(), ElementsAre("last.set " + Data(st2)));
  // With a change queued, going back must be queued too.
  ASSERT_THAT(store().QueueLastStation(st1), IsOk());
  // Both intents stay, oldest first; queueing does not replace or fold an earlier one.
  EXPECT_THAT(Intents(), ElementsAre("last.set " + Data(st2), "last.set " + Data(st1)));

  // A session that ended writes nothing at all.
  ASSERT_THAT(store().EndAccountSession(session()), IsOk());
  EXPECT_THAT(store().QueueLastStation(st2), ErrorIs(ErrStaleSession));
  // Still st1 rather than st2, because the session check precedes the row write.
  EXPECT_THAT(store().LastStation(), Optional(st1));
}

TEST_F(LastStationTest, PulledRecordsMoveTheDeviceValue) {
  const std::string st1 = tu::St(1), st2 = tu::St(2), cs = tu::Cs(1);
  ASSERT_THAT(store().SetLastStation(st1), IsOk());
  // The snapshot includes modified_at. With the clock then moved an hour, even a rewrite of the
  // same station would show up as a difference.
  const std::vector<std::string> before = tu::Rows(store(), "SELECT * FROM last_station");
  clock_.Advance(1h);

  // The same station: the row keeps its time.
  EXPECT_THAT(store().ApplyPage(session(), {.Records = {LastRecord(1, st1)}, .Cursor = "c"}),
              IsOkAndHolds(Field(&RemoteChanges::LastStation, false)));
  EXPECT_EQ(tu::Rows(store(), "SELECT * FROM last_station"), before);

  // A custom station this device does not have.
  EXPECT_THAT(store().ApplyPage(session(), {.Records = {LastRecord(2, cs)}, .Cursor = "c"}),
              IsOkAndHolds(Field(&RemoteChanges::LastStation, false)));
  EXPECT_THAT(store().LastStation(), Optional(st1));
  // The record is stored as confirmed although it was not projected, so the two values differ from
  // here on.
  EXPECT_THAT(store().ConfirmedLastStation(), Optional(cs));

  EXPECT_THAT(store().ApplyPage(session(), {.Records = {LastRecord(3, st2)}, .Cursor = "c"}),
              IsOkAndHolds(Field(&RemoteChanges::LastStation, true)));
  EXPECT_THAT(store().LastStation(), Optional(st2));
  // The start time plus the hour added above: the row is stamped when the record is projected.
  EXPECT_THAT(tu::Rows(store(), "SELECT modified_at FROM last_station"),
              ElementsAre("2025-03-01T11:34:56Z|"));

  // A queued change keeps the server's later value out of the device.
  ASSERT_THAT(store().QueueLastStation(st1), IsOk());
  // projectLastStation has no check for queued changes and would write st2 here, so this covers
  // the holding back that happens before it is called.
  EXPECT_THAT(store().ApplyPage(session(), {.Records = {LastRecord(4, st2)}, .Cursor = "c"}),
              IsOkAndHolds(Field(&RemoteChanges::LastStation, false)));
  EXPECT_THAT(store().LastStation(), Optional(st1));
}

// Covers what lastStationOf accepts: a member name in different case and extra members pass, while
// a missing or null station, a "lan:" value and a non-object are refused.
TEST(LastStationDataTest, Readings) {
  const std::string st = tu::St(1);
  EXPECT_THAT(lastStationOf(R"({"StationID":")" + st + R"("})"), IsOkAndHolds(st));
  EXPECT_THAT(lastStationOf(R"({"stationID":")" + st + R"(","other":1})"), IsOkAndHolds(st));
  for (std::string bad : {std::string("{}"), std::string(R"({"stationID":null})"),
                          std::string(R"({"stationID":"lan:x"})"), std::string("[]")}) {
    EXPECT_THAT(lastStationOf(bad), ErrorIs(ErrInvalidRecord)) << bad;
  }
  // The device check does not ask for a well-formed station ID. The next case, 0x7F, is the lower
  // end of the second refused range.
  EXPECT_TRUE(validDeviceStation("st_1"));
  EXPECT_FALSE(validDeviceStation(std::string("a\x7F")));
}

}  // namespace
}  // namespace sonavel::library
