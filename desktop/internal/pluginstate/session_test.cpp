// State sessions: keys, limits, revisions, fencing and the effects marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pluginstate/manager.h"
#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using testutil::Env;
using testutil::P;
using testutil::Version;

// Reads the stored record, not the manager's in-memory note of the marker.
bool effectsStarted(Env& e) { return (*e.m->Active(P()).value()).EffectsStarted; }

class SessionTest : public ::testing::Test {
 protected:
  // Each test starts with 1.0.0 active, no state written and the effects marker unset.
  void SetUp() override { ASSERT_THAT(e_.Activate(Version("1.0.0")), IsOk()); }
  Session session() { return e_.m->Session(P()).value(); }
  Env e_;
};

TEST_F(SessionTest, Keys) {
  Session s = session();
  e_.recordCalls.Arm(1, true);  // any store call would fail the test
  // One case per rule: empty, a capital, digit or underscore in front, a slash, a space, and 65
  // characters, one above the limit.
  for (std::string key : {std::string(), std::string("A"), std::string("1a"), std::string("_a"),
                          std::string("a/b"), std::string("a b"), std::string(65, 'k')}) {
    EXPECT_THAT(s.Get(key), ErrorIs(ErrInvalidKey)) << key;
    EXPECT_THAT(s.Put(key, "v", -1), ErrorIs(ErrInvalidKey)) << key;
    EXPECT_THAT(s.Delete(key), ErrorIs(ErrInvalidKey)) << key;
  }
  EXPECT_EQ(e_.recordCalls.Calls(), 0);
  e_.recordCalls.Disarm();
  // Capitals, digits, dots, dashes and underscores are fine after a lowercase first letter, and 64
  // characters is the longest key.
  for (std::string key : {std::string("a"), std::string("a.b-c_D9"), std::string(64, 'k')}) {
    EXPECT_THAT(s.Put(key, "v", -1), IsOk()) << key;
  }
}

TEST_F(SessionTest, RevisionsAndMissingKeys) {
  Session s = session();
  EXPECT_THAT(s.Get("k"), IsOkAndHolds(std::nullopt));
  // Expected revision 0 means the key must not exist yet. The Put returns revision 1, so repeating
  // it with 0 conflicts.
  EXPECT_THAT(s.Put("k", "1", 0), IsOkAndHolds(1));
  EXPECT_THAT(s.Put("k", "2", 0), ErrorIs(ErrStateRevision));
  // The package's error and the library's both match, so callers may test for either.
  EXPECT_THAT(s.Put("k", "2", 0), ErrorIs(library::ErrPluginStateRevision));
  EXPECT_THAT(s.Put("k", "2", 5), ErrorIs(ErrStateRevision));
  EXPECT_THAT(s.Put("k", "2", 1), IsOkAndHolds(2));
  // An expected revision of -1 skips the comparison, yet the revision still counts up from 2 to 3.
  EXPECT_THAT(s.Put("k", "3", -1), IsOkAndHolds(3));
  EXPECT_THAT(s.Get("k"),
              IsOkAndHolds(::testing::Optional(library::PluginStateValue{"k", "3", 3})));
  EXPECT_THAT(s.Delete("k"), IsOk());
  // Deleting a key that is already gone succeeds.
  EXPECT_THAT(s.Delete("k"), IsOk());
  EXPECT_THAT(s.List(), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(SessionTest, Limits) {
  Session s = session();
  EXPECT_THAT(s.Put("big", std::string(65536, 'v'), -1), IsOk());
  // 65,537 bytes fail before any store call.
  e_.recordCalls.Arm(1, true);
  auto over = s.Put("big", std::string(65537, 'v'), -1);
  EXPECT_EQ(e_.recordCalls.Calls(), 0);
  e_.recordCalls.Disarm();
  EXPECT_THAT(over, ErrorIs(ErrStateLimit));
  EXPECT_THAT(over, ErrorIs(library::ErrPluginStateLimit));
  EXPECT_THAT(over, ErrorHasText("library: plugin state limit: value size"));
  // Frees the key and its 64 KiB, which would otherwise distort the key count and total size
  // checks below.
  ASSERT_THAT(s.Delete("big"), IsOk());

  for (int i = 0; i < 128; ++i) ASSERT_THAT(s.Put(fmt::format("k{}", i), "v", -1), IsOk()) << i;
  EXPECT_THAT(s.Put("k128", "v", -1), ErrorHasText("library: plugin state limit: key count"));
  // The count limit is on distinct keys, so rewriting one of the 128 still works while a 129th is
  // refused.
  EXPECT_THAT(s.Put("k5", "rewritten", -1), IsOk());
  for (int i = 0; i < 128; ++i) ASSERT_THAT(s.Delete(fmt::format("k{}", i)), IsOk());

  // Sixteen values of 64 KiB are exactly 1 MiB; one byte more is too much.
  for (int i = 0; i < 16; ++i) {
    ASSERT_THAT(s.Put(fmt::format("v{}", i), std::string(65536, 'x'), -1), IsOk()) << i;
  }
  EXPECT_THAT(s.Put("w", "x", -1), ErrorHasText("library: plugin state limit: total size"));
  // One byte less makes room for one byte more: 15 * 65536 + 65535 + 1 is 1,048,576 again. That
  // "w" then fits shows that the total counts values and not key names.
  EXPECT_THAT(s.Put("v0", std::string(65535, 'x'), -1), IsOk());
  EXPECT_THAT(s.Put("w", "x", -1), IsOk());
}

TEST_F(SessionTest, WritesMarkEffectsStartedAndReadsDoNot) {
  Session s = session();
  EXPECT_THAT(s.Get("k"), IsOk());
  EXPECT_THAT(s.List(), IsOk());
  EXPECT_FALSE(effectsStarted(e_));
  // Even deleting a missing key sets the marker, because admission comes before the store looks
  // for the key.
  EXPECT_THAT(s.Delete("missing"), IsOk());
  EXPECT_TRUE(effectsStarted(e_));

  // Per activation: the next version starts without the marker; a Put sets it.
  ASSERT_THAT(e_.Activate(Version("1.1.0")), IsOk());
  EXPECT_FALSE(effectsStarted(e_));
  ASSERT_THAT(session().Put("k", "v", -1), IsOk());
  EXPECT_TRUE(effectsStarted(e_));
  // Stored once per generation: the second write makes no marker call.
  Session again = session();
  // The limit of 1000 is never reached here; arming serves only to count calls.
  e_.recordCalls.Arm(1000, false);
  ASSERT_THAT(again.Put("k", "w", -1), IsOk());
  // The one call is the Put itself. The marker is remembered per principal and generation, so a
  // newly opened session benefits too.
  EXPECT_EQ(e_.recordCalls.Calls(), 1);
  e_.recordCalls.Disarm();

  ASSERT_THAT(e_.Activate(Version("1.2.0")), IsOk());
  // Sets the marker without any session or state write.
  ASSERT_THAT(e_.m->AdmitEffect(P()), IsOk());
  EXPECT_TRUE(effectsStarted(e_));
}

TEST_F(SessionTest, AFailedMarkerBlocksTheWriteAndIsTriedAgain) {
  Session s = session();
  e_.recordCalls.Arm(1, false);  // the marker
  auto r = s.Put("k", "v", -1);
  EXPECT_THAT(r, ErrorIs(ErrEffectsMarker));
  // Only the text of the store's error survives, so its identity must not match.
  EXPECT_THAT(r, ::testing::Not(ErrorIs(testutil::ErrInjected)));
  EXPECT_THAT(r, ErrorHasText("pluginstate: cannot persist the effectsStarted marker: "
                              "test: injected failure"));
  EXPECT_THAT(s.Get("k"), IsOkAndHolds(std::nullopt));
  EXPECT_FALSE(effectsStarted(e_));
  // Revision 1 shows that the blocked Put stored nothing, and the same session may simply try
  // again.
  EXPECT_THAT(s.Put("k", "v", -1), IsOkAndHolds(1));
  EXPECT_TRUE(effectsStarted(e_));
  // A new manager (a restart) stores the marker again on its first write.
  auto fresh = Manager::New(*e_.fs, *e_.records, {}).value();
  // The new manager shares the stored records but starts with no remembered marker; the value's
  // revision continues at 2.
  EXPECT_THAT(fresh->Session(P()).value().Put("k", "w", -1), IsOkAndHolds(2));
}

TEST_F(SessionTest, SessionsAndTheRecord) {
  EXPECT_THAT(e_.m->Session({P().PublisherKeyID, "org.example.none"}), ErrorIs(ErrNotInstalled));
  EXPECT_THAT(e_.m->AdmitEffect({P().PublisherKeyID, "org.example.none"}),
              ErrorIs(ErrNotInstalled));
  Session before = session();
  ASSERT_THAT(before.Put("k", "v1", -1), IsOk());
  ASSERT_THAT(e_.Activate(Version("1.1.0")), IsOk());
  // Fenced for good after the commit, reads included.
  EXPECT_THAT(before.Get("k"), ErrorIs(ErrFenced));
  EXPECT_THAT(before.List(), ErrorIs(ErrFenced));
  // A stale session is turned away before the marker step, so this Delete does not mark the new
  // version's effects as started.
  EXPECT_THAT(before.Delete("k"), ErrorIs(ErrFenced));
  Session after = session();
  // Activation carried the value over with its revision, still 1, into the new version's state.
  EXPECT_THAT(after.List(), IsOkAndHolds(ElementsAre(library::PluginStateValue{"k", "v1", 1})));
  // Rollback is refused after one Put of the candidate.
  ASSERT_THAT(after.Put("k", "v2", -1), IsOk());
  EXPECT_THAT(e_.m->Rollback(P()), ErrorIs(ErrEffectsStarted));
  EXPECT_EQ((*e_.m->Active(P()).value()).Version, "1.1.0");
  // A refused rollback leaves the candidate's session usable.
  EXPECT_THAT(after.Get("k"), IsOk());
}

}  // namespace
}  // namespace sonavel::pluginstate
