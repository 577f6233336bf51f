// Library partitions share one plugin folder but not their records: a pass
// under one partition keeps the folders that another one names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginstate/manager.h"
#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::DigestOf;
using testutil::P;
using testutil::Version;

const std::string kAccount = "account-" + std::string(64, 'a') + ".db";

std::string code(const Package& p) { return CodeDirOf(DigestOf(p)).substr(5); }

// Two stores in one partition folder, a manager over each on one plugin
// folder.
struct TwoPartitions {
  TwoPartitions() {
    plugins = dir.MakeDir("plugins");
    fs = std::make_unique<OSFS>(plugins);
    for (const std::string& name : {std::string("guest.db"), kAccount}) {
      library::Opened o = library::Open(dir / "partitions" / name, {.clock = &clock});
      EXPECT_FALSE(o.err) << o.err.Text();
      stores.push_back(std::move(o.store));
      records.push_back(std::make_unique<StoreRecords>(*stores.back()));
      managers.push_back(Manager::New(*fs, *records.back(), {}).value());
    }
  }
  Manager& guest() { return *managers[0]; }
  Manager& account() { return *managers[1]; }
  std::vector<std::string> code() {
    std::vector<std::string> out;
    const auto entries = fs->ReadDir("code").value();
    for (const DirEntry& e : entries) out.push_back(e.Name);
    return out;
  }

  sonavel::testing::TempDir dir;
  base::FakeClock clock{testutil::StartTime()};
  std::filesystem::path plugins;
  std::unique_ptr<OSFS> fs;
  std::vector<std::unique_ptr<library::Store>> stores;
  std::vector<std::unique_ptr<StoreRecords>> records;
  std::vector<std::unique_ptr<Manager>> managers;
};

TEST(PartitionsTest, APassKeepsWhatAnotherPartitionNames) {
  TwoPartitions t;
  const Principal other{P().PublisherKeyID, "org.example.other"};
  const Package shared = Version("1.0.0"), mine = Version("5.0.0"), v2 = Version("2.0.0");
  // The account has the shared version as a snapshot and its own plugin.
  ASSERT_THAT(t.account().Activate({.Principal = P(), .Package = shared}), IsOk());
  ASSERT_THAT(t.account().Activate({.Principal = P(), .Package = v2}), IsOk());
  ASSERT_THAT(t.account().Activate({.Principal = other, .Package = mine}), IsOk());
  // The guest installs the shared version too, then removes it.
  ASSERT_THAT(t.guest().Activate({.Principal = P(), .Package = shared}), IsOk());
  ASSERT_THAT(t.guest().Uninstall(P()), IsOk());
  EXPECT_THAT(t.code(), UnorderedElementsAre(code(shared), code(v2), code(mine)));
  // A failed activation under the guest runs the pass too.
  const Package failing = Version("9.0.0");
  auto r = t.guest().Activate({.Principal = P(), .Package = failing, .Hooks = {.Quiesce = [] {
                                                                       return base::Result<void>(
                                                                           base::Error::New("no"));
                                                                     }}});
  EXPECT_FALSE(r);
  EXPECT_THAT(t.code(), UnorderedElementsAre(code(shared), code(v2), code(mine)));
  // A folder nobody names goes.
  ASSERT_THAT(t.fs->MkdirAll("code/sha256-" + std::string(64, '7')), IsOk());
  ASSERT_THAT(t.guest().CollectGarbage(), IsOk());
  EXPECT_THAT(t.code(), UnorderedElementsAre(code(shared), code(v2), code(mine)));
  // Every folder is still whole for the account.
  for (const Package* p : {&shared, &v2, &mine}) {
    EXPECT_THAT(VerifyDir(*t.fs, CodeDirOf(DigestOf(*p)), DigestOf(*p)), IsOk());
  }
  // Without the account's records nothing keeps them.
  ASSERT_THAT(t.account().Uninstall(P()), IsOk());
  ASSERT_THAT(t.account().Uninstall(other), IsOk());
  EXPECT_THAT(t.code(), ::testing::IsEmpty());
}

TEST(PartitionsTest, AnUnreadablePartitionKeepsEveryFolder) {
  TwoPartitions t;
  const Package v1 = Version("1.0.0");
  ASSERT_THAT(t.guest().Activate({.Principal = P(), .Package = v1}), IsOk());
  ASSERT_THAT(t.fs->MkdirAll("code/sha256-" + std::string(64, '7')), IsOk());
  ASSERT_THAT(t.fs->MkdirAll("staging/left"), IsOk());
  // A locked account's partition that is not a database at all.
  t.dir.Write("partitions/account-" + std::string(64, 'b') + ".db", "not a database");
  t.dir.Write("partitions/account-" + std::string(64, 'b') + ".locked", "locked\n");
  ASSERT_THAT(t.guest().CollectGarbage(), IsOk());
  EXPECT_THAT(t.code(), UnorderedElementsAre(code(v1), "sha256-" + std::string(64, '7')));
  // The pass went on with the staging folder.
  EXPECT_THAT(t.fs->ReadDir("staging"), ::sonavel::testing::IsOkAndHolds(::testing::IsEmpty()));
  // Files that are no partition are not read.
  std::filesystem::remove(t.dir / ("partitions/account-" + std::string(64, 'b') + ".db"));
  t.dir.Write("partitions/notes.db", "not a database");
  t.dir.Write("partitions/account-XYZ.db", "not a database");
  ASSERT_THAT(t.guest().CollectGarbage(), IsOk());
  EXPECT_THAT(t.code(), ElementsAre(code(v1)));
}

TEST(PartitionsTest, StoreReadsTheOtherPartitions) {
  TwoPartitions t;
  const Package v1 = Version("1.0.0"), v2 = Version("2.0.0");
  ASSERT_THAT(t.account().Activate({.Principal = P(), .Package = v1}), IsOk());
  ASSERT_THAT(t.account().Activate({.Principal = P(), .Package = v2}), IsOk());
  EXPECT_THAT(t.stores[0]->PluginOtherPartitionDigests(),
              ::sonavel::testing::IsOkAndHolds(UnorderedElementsAre(DigestOf(v1), DigestOf(v2))));
  EXPECT_THAT(t.stores[1]->PluginOtherPartitionDigests(),
              ::sonavel::testing::IsOkAndHolds(::testing::IsEmpty()));
  library::Opened memory = library::Open("", {.clock = &t.clock});
  ASSERT_TRUE(memory.store);
  EXPECT_THAT(memory.store->PluginOtherPartitionDigests(),
              ::sonavel::testing::IsOkAndHolds(::testing::IsEmpty()));
}

}  // namespace
}  // namespace sonavel::pluginstate
