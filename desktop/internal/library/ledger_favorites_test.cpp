// Favorite intents, their operations and results, reprojection and recovery.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace tu = testutil;

// Drives one account's ledger through the life of a favorite edit and checks the stored state
// after each stage. An edit queues an intent, Push turns queued intents into operations, and
// Answer or Confirm brings in the server's side of the story. The store then projects the
// confirmed favorite plus what is still queued into the visible row that Visible reads. Order
// matters throughout: an operation takes its base version from the confirmed state at push time,
// so a test confirms first, edits next, pushes and then answers. Kinds, OpTypes and Reasons show
// where an edit currently sits: queue, operation or recovery.
class FavoriteLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }

  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }

  // A failed PreparePush is recorded as a test failure and yields an empty batch, so the caller
  // can go on without dereferencing an error. Tests that index OperationIDs therefore assert its
  // size first.
  PushBatch Push(int limit = 100) {
    auto b = store().PreparePush(session(), ops_, limit);
    EXPECT_THAT(b, IsOk());
    return b ? *b : PushBatch{};
  }
  // The stored operations as "type body-without-operationID".
  std::vector<std::string> OpTypes() {
    std::vector<std::string> out;
    for (const std::string& r : tu::Rows(store(), "SELECT type FROM sync_op ORDER BY seq")) {
      // Rows ends each column with a bar, as in "create|", so cutting the last character leaves
      // the bare type.
      out.push_back(r.substr(0, r.size() - 1));
    }
    return out;
  }
  // An error is recorded as a failure and then reported as kIgnored, so a kIgnored outcome means
  // something only when the IsOk check passed as well. The default record serves answers that
  // carry no favorite.
  Outcome Answer(std::string_view opID, std::string_view status, SyncFavorite rec = {}) {
    auto o = store().ApplyPushResult(session(), tu::FavoriteResult(opID, status, rec));
    EXPECT_THAT(o, IsOk());
    return o ? *o : Outcome::kIgnored;
  }
  // Goes through the pull path, so the version rule applies: a version that is not newer than the
  // confirmed one changes nothing. The assertion leaves this helper but not the calling test.
  void Confirm(const SyncFavorite& f) {
    ASSERT_THAT(store().ApplyFavoritePage(session(), {f}, "cursor"), IsOk());
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    auto intents = store().PendingSyncIntents(session());
    EXPECT_THAT(intents, IsOk());
    for (const auto& i : intents.value_or(std::vector<PendingSyncIntent>{})) out.push_back(i.Kind);
    return out;
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    auto entries = store().SyncRecoveries(session());
    EXPECT_THAT(entries, IsOk());
    for (const auto& e : entries.value_or(std::vector<RecoveryEntry>{})) out.push_back(e.Reason);
    return out;
  }
  // Hands back a copy, so a record taken before a store call can be compared with one taken after
  // it.
  std::optional<Favorite> Visible(std::string_view id) {
    for (Favorite& f : store().FavoriteRecords()) {
      if (f.StationID == id) return f;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the account, whose store was opened in this
  // directory with this clock, goes before both of them. Keep clock_ and dir_ declared ahead of
  // a_.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
  // One source serves all pushes of a test, so its state carries over from batch to batch.
  OperationIDFunc ops_ = tu::CountingOps();
  const std::string st1_ = tu::St(1), st2_ = tu::St(2), st3_ = tu::St(3);
};

TEST_F(FavoriteLedgerTest, AddThenRemoveBeforeAPushSendsNothing) {
  ASSERT_THAT(store().AddFavoriteWithIntent(session(), st1_, {.Name = "One"}), IsOk());
  ASSERT_THAT(store().RemoveFavoriteWithIntent(session(), st1_), IsOk());
  // Queuing does not cancel anything: both intents stay in the queue until a push is prepared.
  EXPECT_THAT(Kinds(), ElementsAre("favorite.add", "favorite.remove"));
  PushBatch b = Push();
  // The server never confirmed this favorite, so the add and the remove fold into nothing.
  // Preparing the push also clears the pair from the queue, otherwise it would be looked at again
  // on each later push.
  EXPECT_TRUE(b.Body.empty());
  EXPECT_THAT(b.OperationIDs, IsEmpty());
  EXPECT_THAT(Kinds(), IsEmpty());
  EXPECT_FALSE(Visible(st1_));
}

TEST_F(FavoriteLedgerTest, RemoveThenAddBecomesDeleteThenRestoreOfTheDeletedVersion) {
  Confirm({st1_, 4, "V", "", false});
  ASSERT_THAT(store().RemoveFavoriteWithIntent(session(), st1_), IsOk());
  ASSERT_THAT(store().AddFavoriteWithIntent(session(), st1_, {}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(2));
  // The add notes that it follows a removal. This is what later makes it a restore of the deleted
  // record instead of a create.
  EXPECT_THAT(intents[1].Payload, HasSubstr(R"("afterDelete":true)"));

  // Only the delete goes out, with base version 4. The restore has to name the version of the
  // deleted record, which is not known until the delete is answered.
  PushBatch first = Push();
  ASSERT_THAT(first.OperationIDs, SizeIs(1));
  EXPECT_THAT(first.Body, HasSubstr(R"("type":"delete","namespace":"shared","kind":"favorite",)"
                                    R"("key":"fav:)" +
                                    st1_ + R"(","baseVersion":"4","payload":{}})"));
  EXPECT_EQ(Answer(first.OperationIDs[0], "applied", {st1_, 5, "V", "", true}), Outcome::kApplied);

  // The first answer confirmed the deletion as version 5, so the restore that was held back can
  // now be sent with 5 as its base.
  PushBatch second = Push();
  ASSERT_THAT(second.OperationIDs, SizeIs(1));
  EXPECT_THAT(second.Body, HasSubstr(R"("type":"restore",)"));
  EXPECT_THAT(second.Body, HasSubstr(R"("baseVersion":"5","payload":{"stationID":")" + st1_));
  EXPECT_EQ(Answer(second.OperationIDs[0], "applied", {st1_, 6, "W", "", false}),
            Outcome::kApplied);
  // The position key comes from the answer to the restore: "W" has replaced the "V" confirmed at
  // the start.
  EXPECT_EQ(Visible(st1_)->PositionKey, "W");
  EXPECT_THAT(Kinds(), IsEmpty());
}

TEST_F(FavoriteLedgerTest, RunsOfRenamesBecomeOnePatchAndARenameBackIsDropped) {
  Confirm({st1_, 2, "V", "Server", false});
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, name), IsOk());
  }
  // Three renames fold into one patch that carries just the last name, "C". "A" and "B" are never
  // sent.
  PushBatch b = Push();
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  EXPECT_THAT(b.Body, HasSubstr(R"("type":"patch",)"));
  EXPECT_THAT(b.Body, HasSubstr(R"("baseVersion":"2","payload":{"fieldMask":["customName"],)"
                                R"("values":{"customName":"C"}}})"));
  // The operation remembers the confirmed name the rename started from, so a later conflict can
  // tell whether the server's name has changed since.
  EXPECT_THAT(tu::Rows(store(), "SELECT base_name FROM sync_op"), ElementsAre("Server|"));
  // All three intents stay in the queue, tied to the one operation, until its answer settles them
  // together.
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_pending WHERE op_id IS NOT NULL"),
              ElementsAre("3|"));
  EXPECT_EQ(Answer(b.OperationIDs[0], "applied", {st1_, 3, "V", "C", false}), Outcome::kApplied);

  ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "D"), IsOk());
  // The name is trimmed before use, so this is a rename back to the confirmed "C". The run "D",
  // "C" ends where it began, and the next push drops both intents without sending an operation.
  ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "  C  "), IsOk());
  EXPECT_TRUE(Push().Body.empty());
  EXPECT_THAT(Kinds(), IsEmpty());
  EXPECT_EQ(Visible(st1_)->CustomName, "C");

  // A rename to the current name queues nothing; white space only clears.
  ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "C"), IsOk());
  EXPECT_THAT(Kinds(), IsEmpty());
  // Trimming leaves an empty name, which is queued as an explicit null: the custom name is to be
  // cleared.
  ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, " \t"), IsOk());
  EXPECT_THAT(*store().PendingSyncIntents(session()),
              ElementsAre(Field(&PendingSyncIntent::Payload, R"({"customName":null})")));
}

TEST_F(FavoriteLedgerTest, AMoveWaitsForItsCreate) {
  ASSERT_THAT(store().AddFavorite(st1_, {}), IsOk());
  ASSERT_THAT(store().AddFavorite(st2_, {}), IsOk());
  // An empty target means the end of the list, so st1, st2 becomes st2, st1.
  ASSERT_THAT(store().MoveFavoriteWithIntent(session(), st1_, ""), IsOk());
  EXPECT_THAT(store().Favorites(), ElementsAre(st2_, st1_));

  PushBatch first = Push();
  // The move is queued but held back, because st1 has no confirmed version to base it on until its
  // create is answered.
  ASSERT_THAT(first.OperationIDs, SizeIs(2));
  EXPECT_THAT(OpTypes(), ElementsAre("create", "create"));
  EXPECT_EQ(Answer(first.OperationIDs[0], "applied", {st1_, 1, "V", "", false}), Outcome::kApplied);
  EXPECT_EQ(Answer(first.OperationIDs[1], "applied", {st2_, 2, "W", "", false}), Outcome::kApplied);
  // The projection shows the queued move, not the server's order.
  EXPECT_THAT(store().Favorites(), ElementsAre(st2_, st1_));

  // Both favorites are confirmed now, so the move can name its neighbour by record: it follows
  // st2, and nothing comes after it.
  PushBatch second = Push();
  ASSERT_THAT(second.OperationIDs, SizeIs(1));
  EXPECT_THAT(second.Body, HasSubstr(R"("type":"move",)"));
  EXPECT_THAT(second.Body,
              HasSubstr(R"("payload":{"after":"fav:)" + st2_ + R"(","before":null}})"));
}

TEST_F(FavoriteLedgerTest, AMoveChoosesSynchronisedNeighboursOnly) {
  ASSERT_THAT(store().AddFavorite(st1_, {}), IsOk());
  ASSERT_THAT(store().AddFavorite("radio:local", {}), IsOk());
  ASSERT_THAT(store().AddLocalFavorite({.Dir = "/m", .Name = "a.mp3"}), IsOk());
  ASSERT_THAT(store().AddFavorite(st2_, {}), IsOk());
  ASSERT_THAT(store().AddFavorite(st3_, {}), IsOk());
  // The list becomes radio:local, the local file, st2, st3, st1. The new neighbour in front is
  // st3, and the empty "before" says that there is none behind.
  ASSERT_THAT(store().MoveFavoriteBefore(st1_, ""), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_EQ(intents.back().Kind, "favorite.move");
  EXPECT_THAT(intents.back().Payload,
              HasSubstr(R"({"after":"fav:)" + st3_ + R"(","before":"","localKey":")"));
  // A favorite cannot be moved before itself, and an entry that is not synchronised cannot be
  // moved with an intent. A station that is not in the list gets an error of its own.
  EXPECT_THAT(store().MoveFavoriteWithIntent(session(), st1_, st1_), ErrorIs(ErrInvalidMove));
  EXPECT_THAT(store().MoveFavoriteWithIntent(session(), "radio:local", ""),
              ErrorIs(ErrInvalidMove));
  EXPECT_THAT(store().MoveFavoriteWithIntent(session(), tu::St(9), ""), ErrorIs(ErrNotFavorite));
}

TEST_F(FavoriteLedgerTest, IntentOperationErrors) {
  EXPECT_THAT(store().AddFavoriteWithIntent(session(), "radio:local", {}),
              ErrorIs(ErrInvalidStationID));
  EXPECT_THAT(store().RenameFavoriteWithIntent(session(), "st-bad", "x"),
              ErrorIs(ErrInvalidStationID));
  EXPECT_THAT(store().RemoveFavoriteWithIntent(session(), st1_), ErrorIs(ErrNotFavorite));
  EXPECT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "x"), ErrorIs(ErrNotFavorite));
  ASSERT_THAT(store().AddFavoriteWithIntent(session(), st1_, {}), IsOk());
  // U+2028 is a line separator, and a name must not contain one.
  EXPECT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "a\u2028b"),
              ErrorIs(ErrNameCharacter));
  EXPECT_THAT(store().RenameFavoriteWithIntent(session(), st1_, std::string(101, 'x')),
              ErrorIs(ErrNameTooLong));
  // Adding a favorite that exists changes nothing.
  const std::string before = tu::LogicalDump(store().Path());
  // The dump covers the stored data, so equality shows that the existing name was not replaced by
  // "again" and also that no second intent was queued.
  ASSERT_THAT(store().AddFavoriteWithIntent(session(), st1_, {.Name = "again"}), IsOk());
  EXPECT_EQ(tu::LogicalDump(store().Path()), before);
}

TEST_F(FavoriteLedgerTest, ACustomStationFavoriteIsQueuedOnlyWhileTheStationIsSynchronised) {
  const std::string cs = tu::Cs(1);
  // This station was never saved for synchronisation, so its favorite is visible but stays local.
  ASSERT_THAT(store().AddFavorite(cs, {}), IsOk());
  EXPECT_TRUE(Visible(cs));
  EXPECT_THAT(Kinds(), IsEmpty());
  CustomSave saved = store().SaveCustomStationWithIntent(
      session(), {.Name = "Mine", .InputURL = "https://a.example/s"});
  ASSERT_FALSE(saved.Err) << saved.Err.Text();
  // The station's own save is already in the queue, so the favorite is queued behind it. The
  // server thus hears of the station before the favorite that refers to it.
  ASSERT_THAT(store().AddFavorite(saved.Station.ID, {}), IsOk());
  EXPECT_THAT(Kinds(), ElementsAre("station.save", "favorite.add"));
}

// The visible favorite is the projection of (confirmed, queued intents).
TEST_F(FavoriteLedgerTest, ReprojectionOverConfirmedStateAndQueuedIntents) {
  struct Case {
    std::string name;
    std::optional<SyncFavorite> confirmed;
    // No value means there is no row before the projection. An empty string means there is a row
    // whose custom name is NULL.
    std::optional<std::string> row;  // the visible row's custom name, key "K"
    std::vector<std::pair<std::string, std::string>> intents;
    std::optional<std::pair<std::string, std::string>> want;  // key, name; none: no row
  };
  const std::string s = tu::St(7);
  // The expected key tells where the position came from: "V" is the confirmed one, "K" the row
  // that was already there, and "X", "Y" and "Z" are local keys of queued intents. For example, a
  // deleted favorite with a remove and a re-add queued ends as a new row at "Z", while the same
  // deletion with nothing queued ends without a row.
  const std::vector<Case> cases = {
      {"live confirmed, no row", SyncFavorite{s, 1, "V", "A", false}, {}, {}, {{"V", "A"}}},
      {"live confirmed and a rename",
       SyncFavorite{s, 1, "V", "A", false},
       "A",
       {{"favorite.rename", R"({"customName":"B"})"}},
       {{"V", "B"}}},
      {"live confirmed and a move",
       SyncFavorite{s, 1, "V", "", false},
       "",
       {{"favorite.move", R"({"after":"","before":"","localKey":"X"})"}},
       {{"X", ""}}},
      {"live confirmed and a remove",
       SyncFavorite{s, 1, "V", "", false},
       "",
       {{"favorite.remove", "{}"}},
       {}},
      {"deleted, row and a rename keep the row",
       SyncFavorite{s, 2, "V", "", true},
       "Mine",
       {{"favorite.rename", R"({"customName":"Other"})"}},
       {{"K", "Other"}}},
      {"deleted and nothing queued", SyncFavorite{s, 2, "V", "", true}, "Mine", {}, {}},
      {"deleted and a re-add",
       SyncFavorite{s, 2, "V", "", true},
       {},
       {{"favorite.remove", "{}"}, {"favorite.add", R"({"afterDelete":true,"localKey":"Z"})"}},
       {{"Z", ""}}},
      {"never confirmed, nothing queued", {}, "Mine", {}, {{"K", "Mine"}}},
      {"never confirmed and an add",
       {},
       {},
       {{"favorite.add", R"({"snapshot":{"name":"N"},"localKey":"Y"})"}},
       {{"Y", ""}}},
      {"undecodable payloads change nothing",
       SyncFavorite{s, 1, "V", "A", false},
       "A",
       {{"favorite.rename", "not json"}, {"favorite.add", R"({"localKey":"bad key!"})"}},
       {{"V", "A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same station, so rows, confirmed state and intents left by one case would
    // be projected into the next.
    tu::StoreExec(store(), "DELETE FROM favorite");
    tu::StoreExec(store(), "DELETE FROM sync_confirmed_favorite");
    tu::StoreExec(store(), "DELETE FROM sync_pending");
    // The state is written with the internal helpers, since the public calls would project after
    // each step and could not queue an undecodable payload.
    auto r = tu::InTx(store(), [&](Tx& tx) -> base::Result<void> {
      if (c.confirmed) SONAVEL_RETURN_IF_ERROR(upsertConfirmed(tx, session(), *c.confirmed));
      if (c.row) {
        // The row is inserted first and then given the fixed key "K", which makes a kept position
        // distinguishable from one that was worked out anew.
        SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, s, {}));
        SONAVEL_RETURN_IF_ERROR(Exec(tx.db,
                                     "UPDATE favorite SET position_key = 'K', custom_name = ? "
                                     "WHERE station_id = ?",
                                     NullIfEmpty(*c.row), s));
      }
      for (const auto& [kind, payload] : c.intents) {
        SONAVEL_RETURN_IF_ERROR(insertIntent(tx, session(), "fav:" + s, kind, payload));
      }
      // Must come last, as it reads the confirmed favorite, the row and the intents written above
      // in the same transaction.
      return reprojectFavorite(tx, session(), s);
    });
    ASSERT_THAT(r, IsOk());
    std::optional<Favorite> f = Visible(s);
    if (!c.want) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->PositionKey, c.want->first);
    EXPECT_EQ(f->CustomName, c.want->second);
  }
}

TEST_F(FavoriteLedgerTest, ADroppedRenameShowsTheServerNameAgain) {
  Confirm({st1_, 1, "V", "A", false});
  ASSERT_THAT(store().RenameFavorite(st1_, "B"), IsOk());
  EXPECT_EQ(Visible(st1_)->CustomName, "B");
  PushBatch b = Push();
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  // The server changed the name meanwhile: the rename goes to recovery.
  EXPECT_EQ(Answer(b.OperationIDs[0], "conflict", {st1_, 2, "V", "S", false}), Outcome::kRecovery);
  EXPECT_EQ(Visible(st1_)->CustomName, "S");
  EXPECT_THAT(Reasons(), ElementsAre("server_changed"));
}

// How a conflict ends, by operation type and the confirmed favorite after
// the answer.
TEST_F(FavoriteLedgerTest, ConflictTable) {
  // kNone stands for an answer without a favorite while no confirmed row exists either.
  enum Confirmed { kNone, kLive, kDeleted };
  struct Case {
    std::string type;
    Confirmed after;
    Outcome want;
    std::string reason;  // of the recovery entry
  };
  // A conflict is dropped when the server already has what the operation wanted, such as a create
  // of a live favorite or a delete of a deleted one. It is retried when a new attempt from the
  // current state can succeed, and goes to recovery when the user's edit would otherwise be lost.
  const Case cases[] = {
      {"create", kLive, Outcome::kDropped, ""},
      {"create", kDeleted, Outcome::kRecovery, "deleted"},
      {"create", kNone, Outcome::kRetry, ""},
      {"restore", kLive, Outcome::kDropped, ""},
      {"restore", kDeleted, Outcome::kRetry, ""},
      {"restore", kNone, Outcome::kRecovery, "missing"},
      {"move", kLive, Outcome::kRetry, ""},
      {"move", kDeleted, Outcome::kDropped, ""},
      {"delete", kLive, Outcome::kRetry, ""},
      {"delete", kDeleted, Outcome::kDropped, ""},
      {"patch", kLive, Outcome::kRetry, ""},
      {"patch", kDeleted, Outcome::kRecovery, "deleted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.after));
    // Each case gets its own station, so rows left in the favorite table by earlier cases do not
    // matter.
    const std::string st = tu::St(100 + n++);
    // Make the operation.
    if (c.type == "create") {
      ASSERT_THAT(store().AddFavorite(st, {}), IsOk());
    } else if (c.type == "restore") {
      Confirm({st, 3, "V", "", true});
      // The favorite is confirmed as deleted, so there is no row to remove and nothing is queued.
      // The add that follows must become a restore from the deleted confirmation alone.
      ASSERT_THAT(store().RemoveFavoriteWithIntent(session(), st), ErrorIs(ErrNotFavorite));
      ASSERT_THAT(store().AddFavorite(st, {}), IsOk());
    } else {
      Confirm({st, 3, "V", "", false});
      if (c.type == "move") {
        ASSERT_THAT(store().MoveFavoriteBefore(st, ""), IsOk());
      } else if (c.type == "delete") {
        ASSERT_THAT(store().RemoveFavorite(st), IsOk());
      } else {
        ASSERT_THAT(store().RenameFavorite(st, "Mine"), IsOk());
      }
    }
    PushBatch b = Push();
    ASSERT_THAT(b.OperationIDs, SizeIs(1));
    ASSERT_THAT(OpTypes(), ElementsAre(c.type));
    SyncFavorite current;
    if (c.after == kNone) {
      // Done after the push, because the operation needed the confirmed version when it was made,
      // and before the answer, which is judged against what is confirmed then.
      tu::StoreExec(store(), "DELETE FROM sync_confirmed_favorite");
    } else {
      // Version 9 is newer than the confirmed 3, so the answer's record becomes the confirmed
      // favorite. Its empty name equals the base name of the patch, which is why a live patch is
      // retried here.
      current = {st, 9, "V", "", c.after == kDeleted};
    }
    // Recovery entries are not cleared between cases, so each case compares with the count it
    // started from.
    const size_t before = Reasons().size();
    EXPECT_EQ(Answer(b.OperationIDs[0], "conflict", current), c.want);
    // The operation is gone whatever the outcome. A retry keeps the intents, from which the next
    // push makes a new operation.
    EXPECT_THAT(OpTypes(), IsEmpty());
    std::vector<std::string> reasons = Reasons();
    if (c.reason.empty()) {
      EXPECT_EQ(reasons.size(), before);
    } else {
      ASSERT_EQ(reasons.size(), before + 1);
      EXPECT_EQ(reasons.back(), c.reason);
    }
    if (c.want == Outcome::kRetry) {
      EXPECT_THAT(tu::Rows(store(), "SELECT DISTINCT retries FROM sync_pending"),
                  ElementsAre("1|"));
    } else {
      EXPECT_THAT(Kinds(), IsEmpty());
    }
    // A retried intent left here would join the next case's push and break the check for exactly
    // one operation.
    tu::StoreExec(store(), "DELETE FROM sync_pending");
    tu::StoreExec(store(), "DELETE FROM sync_confirmed_favorite");
  }
}

TEST_F(FavoriteLedgerTest, APatchGivesUpOnItsSixthConflictOtherTypesOnTheirSecond) {
  Confirm({st1_, 3, "V", "", false});
  Confirm({st2_, 3, "W", "", false});
  ASSERT_THAT(store().RenameFavorite(st1_, "Mine"), IsOk());
  ASSERT_THAT(store().MoveFavoriteBefore(st2_, st1_), IsOk());
  std::vector<Outcome> patch, move;
  for (int i = 0; i < 6; ++i) {
    PushBatch b = Push();
    // Read again in each round, since a retried edit comes back as a new operation. Each row
    // starts with the ID and the type, so the text between the first two bars is the type.
    std::map<std::string, std::string> types;  // operation ID -> type
    for (const std::string& op : tu::Ops(store())) {
      const size_t bar = op.find('|');
      types[op.substr(0, bar)] = op.substr(bar + 1, op.find('|', bar + 1) - bar - 1);
    }
    for (const std::string& id : b.OperationIDs) {
      const bool isPatch = types[id] == "patch";
      // The answer repeats the confirmed version and name, so nothing but the number of conflicts
      // can decide the outcome.
      Outcome o = Answer(
          id, "conflict",
          isPatch ? SyncFavorite{st1_, 3, "V", "", false} : SyncFavorite{st2_, 3, "W", "", false});
      (isPatch ? patch : move).push_back(o);
    }
  }
  using enum Outcome;
  // The patch is retried five times and given up on the sixth conflict. The move is given up on
  // its second, so rounds three to six push the patch alone.
  EXPECT_THAT(patch, ElementsAre(kRetry, kRetry, kRetry, kRetry, kRetry, kRecovery));
  EXPECT_THAT(move, ElementsAre(kRetry, kRecovery));
  EXPECT_THAT(Reasons(), ElementsAre("conflict", "conflict"));
}

TEST_F(FavoriteLedgerTest, ResultsForUnknownOperationsAreIgnored) {
  ASSERT_THAT(store().AddFavorite(st1_, {}), IsOk());
  PushBatch b = Push();
  // Taken after the push, so the dump includes the stored operation that the refused answers below
  // must leave alone.
  const std::string before = tu::LogicalDump(store().Path());
  EXPECT_EQ(Answer("sop_unknown", "applied", {st1_, 1, "V", "", false}), Outcome::kIgnored);
  EXPECT_THAT(store().ApplyPushResult(session(), tu::FavoriteResult(b.OperationIDs[0], "weird")),
              ErrorIs(ErrUnknownPushStatus));
  // The operation is for st1 but the record is for st2. It is refused before anything is written,
  // so st2 does not become confirmed by mistake.
  EXPECT_THAT(store().ApplyPushResult(session(), tu::FavoriteResult(b.OperationIDs[0], "applied",
                                                                    {st2_, 1, "V", "", false})),
              ErrorIs(ErrResultMismatch));
  EXPECT_EQ(tu::LogicalDump(store().Path()), before);
  // A quarantine of an unknown operation and a count of one are no errors.
  EXPECT_THAT(store().QuarantineOperation(session(), "sop_unknown", "invalid_operation"), IsOk());
  EXPECT_THAT(store().RecordSendAttempt(session(), {"sop_unknown", b.OperationIDs[0]}), IsOk());
  EXPECT_THAT(tu::Rows(store(), "SELECT attempts FROM sync_op"), ElementsAre("1|"));
  // The same batch again: same IDs, same bytes.
  EXPECT_EQ(Push(), b);
}

TEST_F(FavoriteLedgerTest, ReapplyRecoveryOfAnAddARemoveAndAMove) {
  // Three entries from a quarantine of each kind of intent.
  Confirm({st1_, 3, "V", "", false});
  Confirm({st2_, 3, "W", "", false});
  ASSERT_THAT(store().AddFavorite(st3_, {.Name = "Three"}), IsOk());
  ASSERT_THAT(store().RemoveFavorite(st1_), IsOk());
  ASSERT_THAT(store().MoveFavoriteBefore(st2_, st3_), IsOk());
  PushBatch b = Push();
  ASSERT_THAT(b.OperationIDs, SizeIs(3));
  for (const std::string& id : b.OperationIDs) {
    ASSERT_THAT(store().QuarantineOperation(session(), id, "invalid_operation"), IsOk());
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  ASSERT_THAT(entries, SizeIs(3));
  EXPECT_EQ(entries[0].Kind, "favorite.add");
  // The local key follows from the list: the confirmed favorites hold "V" and "W", so the one
  // added behind them got "X".
  EXPECT_EQ(entries[0].Payload,
            R"({"stationID":")" + st3_ + R"(","recordID":"fav:)" + st3_ +
                R"(","intents":[{"kind":"favorite.add","payload":{"snapshot":{"name":"Three"},)"
                R"("localKey":"X"}}]})");
  // The quarantine re-projected: the remove is undone by the server's
  // favorite; the add the server never heard of stays local as it is.
  EXPECT_TRUE(Visible(st3_));
  EXPECT_TRUE(Visible(st1_));
  EXPECT_THAT(Kinds(), IsEmpty());

  ASSERT_THAT(store().ReapplyRecovery(session(), entries[0].ID), IsOk());
  EXPECT_EQ(Visible(st3_)->Snapshot.Name, "Three");
  ASSERT_THAT(store().ReapplyRecovery(session(), entries[1].ID), IsOk());
  EXPECT_FALSE(Visible(st1_));
  // A reapply queues the edit as a fresh intent, so it goes through the next push like any new
  // one.
  EXPECT_THAT(Kinds(), ElementsAre("favorite.add", "favorite.remove"));
  // A remove of a favorite that is gone fails; a move cannot be reapplied.
  EXPECT_THAT(store().ReapplyRecovery(session(), entries[1].ID), ErrorIs(ErrNoRows));
  EXPECT_THAT(store().ReapplyRecovery(session(), entries[2].ID),
              ErrorIs(ErrRecoveryNotReapplicable));
  // The refused move keeps its entry, which stays listed until it is dismissed.
  EXPECT_THAT(store().SyncRecoveries(session()), IsOkAndHolds(SizeIs(1)));
  EXPECT_THAT(store().ReapplyRecovery(session(), 999), ErrorIs(ErrNoRows));
  ASSERT_THAT(store().DismissRecovery(session(), entries[2].ID), IsOk());
  // Dismissing an unknown entry succeeds, unlike reapplying one, so a repeated dismissal does no
  // harm.
  ASSERT_THAT(store().DismissRecovery(session(), 999), IsOk());
  EXPECT_THAT(store().SyncRecoveries(session()), IsOkAndHolds(IsEmpty()));
}

TEST_F(FavoriteLedgerTest, ReapplyingAnAddWhoseRowExistsLeavesTheRow) {
  ASSERT_THAT(store().AddFavorite(st1_, {.Name = "One"}), IsOk());
  PushBatch b = Push();
  ASSERT_THAT(store().QuarantineOperation(session(), b.OperationIDs[0], "invalid_operation"),
              IsOk());
  const auto before = Visible(st1_);
  ASSERT_TRUE(before);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  ASSERT_THAT(store().ReapplyRecovery(session(), entries[0].ID), IsOk());
  EXPECT_EQ(Visible(st1_), before);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(1));
  // The new intent combines the snapshot from the entry with the key the row has now, so the add
  // asks for the position the user already sees.
  EXPECT_EQ(intents[0].Payload,
            R"({"snapshot":{"name":"One"},"localKey":")" + before->PositionKey + R"("})");
}

// A push answer can arrive after a pull already brought a newer version of
// the same favorite (another device changed it while the push was under
// way). The answer's record is older news: it must not replace the newer
// confirmed favorite, or the other device's change is lost for good (the
// cursor is already past it, so no later pull brings it back).
TEST_F(FavoriteLedgerTest, APushAnswerOlderThanThePulledFavoriteLeavesThePulledOne) {
  struct Case {
    std::string name;
    std::string status;
    SyncFavorite answered;  // the record the service sent with its answer
  };
  const SyncFavorite pulled{st1_, 5, "P", "Other device", false};
  const Case cases[] = {
      {"an applied rename of version 4", "applied", {st1_, 4, "V", "Mine", false}},
      {"an applied rename of the same version", "applied", {st1_, 5, "V", "Mine", false}},
      {"a conflict carrying version 4", "conflict", {st1_, 4, "V", "Server", false}},
      {"an applied rename answered as a deletion", "applied", {st1_, 4, "V", "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tu::StoreExec(store(), "DELETE FROM sync_op");
    tu::StoreExec(store(), "DELETE FROM sync_pending");
    // Without this, version 5 from the previous case would still be confirmed, and the version 3
    // set up next would be ignored as old.
    tu::StoreExec(store(), "DELETE FROM sync_confirmed_favorite");
    Confirm({st1_, 3, "V", "Before", false});
    ASSERT_THAT(store().RenameFavoriteWithIntent(session(), st1_, "Mine"), IsOk());
    PushBatch b = Push();
    ASSERT_THAT(b.OperationIDs, SizeIs(1));
    // The pull lands first.
    ASSERT_THAT(store().ApplyFavoritePage(session(), {pulled}, "after-other-device"), IsOk());

    (void)Answer(b.OperationIDs[0], c.status, c.answered);

    SONAVEL_ASSERT_OK_AND_ASSIGN(ConfirmedFavorite got,
                                 store().ConfirmedSyncFavorite(session(), st1_));
    // The whole record must match, so neither the name nor the position key of the answer may have
    // slipped in. An equal version counts as not newer: the answer with version 5 loses to the
    // pulled 5.
    EXPECT_EQ(got.Favorite, pulled);
    ASSERT_TRUE(Visible(st1_));
    // An applied answer finishes the rename, so the confirmed name shows through. After a conflict
    // the visible name is left unchecked.
    if (c.status == "applied") {
      EXPECT_EQ(Visible(st1_)->CustomName, "Other device");
    }
  }
}

TEST_F(FavoriteLedgerTest, PulledFavoritesApplyOnlyNewerVersions) {
  ASSERT_THAT(store().ApplyPage(session(), {{{st1_, 2, "V", "A", false}}, {}, "c1"}),
              IsOkAndHolds(Field(&RemoteChanges::Favorites, true)));
  EXPECT_EQ(Visible(st1_)->CustomName, "A");
  // Same version with other content: the record is skipped and no change is reported, yet the
  // cursor still moves on to "c2".
  ASSERT_THAT(store().ApplyPage(session(), {{{st1_, 2, "X", "B", false}}, {}, "c2"}),
              IsOkAndHolds(Field(&RemoteChanges::Favorites, false)));
  EXPECT_EQ(Visible(st1_)->CustomName, "A");
  EXPECT_THAT(store().SyncCursor(session()), IsOkAndHolds("c2"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(ConfirmedFavorite c, store().ConfirmedSyncFavorite(session(), st1_));
  EXPECT_EQ(c.Favorite, (SyncFavorite{st1_, 2, "V", "A", false}));
  // The cursor is the account's latest, not the one of the page that brought the favorite, which
  // was "c1".
  EXPECT_EQ(c.Cursor, "c2");
  EXPECT_THAT(store().ConfirmedSyncFavorite(session(), st2_), ErrorIs(ErrNoRows));
  // A deletion with nothing queued removes the row.
  ASSERT_THAT(store().ApplyFavoritePage(session(), {{st1_, 3, "V", "", true}}, "c3"), IsOk());
  EXPECT_FALSE(Visible(st1_));
}

}  // namespace
}  // namespace sonavel::library
