/*
 * The Store tests point a Store at a temporary folder, run its operations and compare the raw
 * bytes on disk or the values read back. Because a Store caches nothing, files written straight
 * into the folder are seen by its next call. Expected texts are compared exactly, so member order,
 * compact form and the omission of an empty previous revision are all pinned down. The revision
 * and version comparisons and the default folder are tested without a Store.
 */
#include "catalog/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/reader.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::TempDir;

TEST(FolderTest, ActivePointerReading) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  EXPECT_EQ(store.Active(), std::nullopt);
  // Only the form of a revision counts, not the calendar: 30 February is accepted, while
  // "2026-1-5.1" lacks padding and "2026-03-01.01" has a leading zero. A bad "previous" is dropped
  // without losing the revision, and "Revision" is read as "revision".
  const std::vector<std::pair<std::string, std::optional<ActivePointer>>> cases = {
      {R"({"revision":"2026-02-30.1"})", ActivePointer{"2026-02-30.1", ""}},
      {R"({"revision":"2026-03-01.2","previous":"latest"})", ActivePointer{"2026-03-01.2", ""}},
      {R"({"Revision":"2026-03-01.2","previous":"2026-03-01.1","x":1})",
       ActivePointer{"2026-03-01.2", "2026-03-01.1"}},
      {R"({"revision":"2026-1-5.1"})", std::nullopt},
      {R"({"revision":"2026-03-01.01"})", std::nullopt},
      {R"({"revision":7})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    dir.Write("active.json", text);
    EXPECT_EQ(store.Active(), want) << text;
  }
  // This file is valid JSON, unlike the loop's last one, yet a malformed revision must still look
  // like an absent pointer to OpenActive.
  dir.Write("active.json", R"({"revision":"2026-1-5.1"})");
  EXPECT_THAT(store.OpenActive(), ErrorIs(ErrNoInstalledCatalog));
}

TEST(FolderTest, SetActiveWritesCompactPrivateFile) {
  TempDir dir;
  // Neither "a" nor "a/catalog" exists yet, so the first write has to create both.
  Store store = NewStore(dir / "a" / "catalog");
  ASSERT_THAT(store.setActive("2026-03-01.2", ""), IsOk());
  EXPECT_EQ(dir.Read("a/catalog/active.json"), R"({"revision":"2026-03-01.2"})");
  ASSERT_THAT(store.setActive("2026-03-05.1", "2026-03-01.2"), IsOk());
  EXPECT_EQ(dir.Read("a/catalog/active.json"),
            R"({"revision":"2026-03-05.1","previous":"2026-03-01.2"})");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/catalog/active.json").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a/catalog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(dir.Exists("a/catalog/active.json.tmp"));
}

TEST(FolderTest, FailedPointerWriteKeepsTheOldPointer) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  ASSERT_THAT(store.setActive("2026-03-01.2", ""), IsOk());
  // A folder in the temporary file's place makes the write fail, even as root.
  dir.MakeDir("active.json.tmp");
  EXPECT_FALSE(store.setActive("2026-03-05.1", "2026-03-01.2").has_value());
  EXPECT_EQ(store.Active(), (ActivePointer{"2026-03-01.2", ""}));
}

TEST(FolderTest, OpenActiveFallsBackToPrevious) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  testfix::Snapshot(store.DBPath("2026-03-01.1"), testfix::SmallCatalog(), "2026-03-01.1");
  // The active revision has no database on disk, so opening it fails and the previous one, which
  // has a snapshot, is used.
  ASSERT_THAT(store.setActive("2026-03-05.1", "2026-03-01.1"), IsOk());
  auto cat = store.OpenActive();
  ASSERT_THAT(cat, IsOk());
  EXPECT_EQ((*cat)->Revision(), "2026-03-01.1");
  // The snapshot of 2026-03-01.1 is still there but no longer named. OpenActive tries the
  // pointer's two revisions and does not search the folder.
  ASSERT_THAT(store.setActive("2026-03-05.1", "2026-03-04.1"), IsOk());
  auto none = store.OpenActive();
  EXPECT_THAT(none, ErrorIs(ErrNoInstalledCatalog));
  EXPECT_THAT(none,
              ErrorHasText(::testing::StartsWith("catalog: no installed catalog: catalog: ")));
}

TEST(FolderTest, RollbackFloor) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  EXPECT_EQ(store.floorFor(), std::nullopt);
  ASSERT_THAT(store.raiseFloor("2026-03-01.2"), IsOk());
  EXPECT_EQ(store.HighestInstalled(), "2026-03-01.2");
  ASSERT_THAT(store.raiseFloor("2026-02-01.9"), IsOk());  // lower: unchanged, no error
  EXPECT_EQ(dir.Read("highest.json"), R"({"revision":"2026-03-01.2"})");
  EXPECT_EQ(store.floorFor(), "2026-03-01.2");
  ASSERT_THAT(store.setActive("2026-03-05.1", ""), IsOk());
  EXPECT_EQ(store.floorFor(), "2026-03-05.1");
  // Moving the pointer back does not lower the floor. The earlier answer 2026-03-05.1 was computed
  // from the active revision and never stored, so the floor returns to the 2026-03-01.2 of
  // "highest.json".
  ASSERT_THAT(store.setActive("2026-01-01.9", ""), IsOk());
  EXPECT_EQ(store.floorFor(), "2026-03-01.2");
}

TEST(FolderTest, Comparisons) {
  // Sequence numbers compare as numbers: as text, "10" would sort before "9".
  EXPECT_THAT(CompareRevisions("2026-03-01.10", "2026-03-01.9"), IsOkAndHolds(1));
  // The date decides first, so even sequence 9999 of an earlier day is lower.
  EXPECT_THAT(CompareRevisions("2026-02-28.9999", "2026-03-01.1"), IsOkAndHolds(-1));
  EXPECT_THAT(CompareRevisions("2026-03-01.4", "2026-03-01.4"), IsOkAndHolds(0));
  auto bad = CompareRevisions("2026-03-01.01", "2026-03-01.1");
  EXPECT_EQ(KindOf(bad.error()), "schema");
  EXPECT_EQ(bad.error().Text(), R"(schema: malformed revision "2026-03-01.01" or "2026-03-01.1")");
  EXPECT_THAT(compareVersions("1.10.0", "1.9.9"), IsOkAndHolds(1));
  EXPECT_THAT(compareVersions("0.9.0", "1.0.0"), IsOkAndHolds(-1));
  EXPECT_THAT(compareVersions("1.2", "1.2.0"),
              ErrorHasText(R"(schema: malformed version "1.2" or "1.2.0")"));
}

TEST(FolderTest, PruneKeepsOnlyNamedEntries) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  dir.Write("revisions/2026-03-01.1/catalog.db", "x");
  dir.Write("revisions/2026-03-05.1/catalog.db", "x");
  dir.Write("revisions/stray-file", "x");
  // The empty name matches no entry and protects nothing; a plain file is removed just like a
  // revision folder.
  store.prune({"2026-03-05.1", ""});
  EXPECT_TRUE(dir.Exists("revisions/2026-03-05.1/catalog.db"));
  EXPECT_FALSE(dir.Exists("revisions/2026-03-01.1"));
  EXPECT_FALSE(dir.Exists("revisions/stray-file"));
  NewStore(dir / "nowhere").prune({});  // a missing folder is no error
}

TEST(FolderTest, FailureRecord) {
  TempDir dir;
  Store store = NewStore(dir.Path());
  base::WallTime at =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(7);
  // The extra 400 ms must be cut off, giving 07:00:00Z in the file.
  store.recordFailure(Failure{"semantic", "V6", "1 stations without an endpoint"}, "2026-03-05.1",
                      at + std::chrono::milliseconds(400));
  EXPECT_EQ(dir.Read("last-failure.json"),
            R"({"kind":"semantic","rule":"V6","msg":"1 stations without an endpoint",)"
            R"("revision":"2026-03-05.1","at":"2026-03-05T07:00:00Z"})");
  // The new record replaces the old one whole: no rule or revision of the first may survive.
  store.recordFailure(Failure{"download", "", "manifest: x"}, "", at);
  EXPECT_EQ(store.LastFailure(),
            (FailureRecord{"download", "", "manifest: x", "", "2026-03-05T07:00:00Z"}));
  store.clearFailure();
  EXPECT_EQ(store.LastFailure(), std::nullopt);
}

TEST(FolderTest, DefaultFolderFollowsTheConfigurationFolder) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  // Only the path is worked out; the folder itself does not exist here.
  EXPECT_THAT(DefaultFolder(), IsOkAndHolds(dir.Path() / "Sonavel" / "catalog"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace sonavel::catalog
