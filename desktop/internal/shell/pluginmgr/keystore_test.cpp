// The trusted publisher keys and their file.
#include "shell/pluginmgr/keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using pluginpkg::testsupport::MakeTestKey;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Masking with 07777 drops the file type bits of st_mode, so the result compares directly with
// 0600 or 0700 for files and folders alike.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Encodes the way the store writes its entries, so the tests can compare the file byte for byte.
std::string b64(std::string_view raw) { return base::Base64Encode(raw, base::kBase64Std); }

// Covers the first write into a folder tree that does not exist yet. The parent folders appear
// only with the first Enroll.
TEST(KeyStoreTest, FirstEnrollCreatesPrivateFolderAndFile) {
  testing::TempDir dir;
  const auto path = dir / "deep/plugins/publishers.json";
  auto ks = KeyStore::New(path);
  ASSERT_THAT(ks, IsOk());
  // A missing file loads as an empty store, so both views of the list have to be empty before
  // anything is enrolled.
  EXPECT_THAT((*ks)->IDs(), IsEmpty());
  EXPECT_TRUE((*ks)->Ring().Keys.empty());

  const auto k = MakeTestKey(1);
  ASSERT_THAT((*ks)->Enroll(k.Public), IsOk());
  // The whole text is compared, which pins the compact form: no spaces, no line end and no other
  // members.
  EXPECT_EQ(dir.Read("deep/plugins/publishers.json"), R"({"keys":[")" + b64(k.Public) + R"("]})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_THAT((*ks)->IDs(), ElementsAre(k.ID));
  EXPECT_EQ((*ks)->Ring().Keys.at(k.ID), k.Public);
  // The temporary file has been renamed over the target, so nothing is left beside it.
  EXPECT_FALSE(dir.Exists("deep/plugins/publishers.json.tmp"));
}

TEST(KeyStoreTest, EnrollingTwiceWritesOnce) {
  testing::TempDir dir;
  auto ks = KeyStore::New(dir / "publishers.json");
  ASSERT_THAT(ks, IsOk());
  const auto k = MakeTestKey(1);
  ASSERT_THAT((*ks)->Enroll(k.Public), IsOk());
  // With the file deleted, a write by the second Enroll would be visible as a new file. Comparing
  // contents would not show it, as both writes would have the same bytes.
  std::filesystem::remove(dir / "publishers.json");
  ASSERT_THAT((*ks)->Enroll(k.Public), IsOk());
  EXPECT_FALSE(dir.Exists("publishers.json")) << "the second enrolment wrote the file";
}

// Enrolment order decides the order in the file, so taking out the first key leaves the second
// alone. An empty store is written as an empty list and the file stays.
TEST(KeyStoreTest, RemovingTheLastKeyWritesAnEmptyList) {
  testing::TempDir dir;
  auto ks = KeyStore::New(dir / "publishers.json");
  ASSERT_THAT(ks, IsOk());
  const auto a = MakeTestKey(1);
  const auto b = MakeTestKey(2);
  ASSERT_THAT((*ks)->Enroll(a.Public), IsOk());
  ASSERT_THAT((*ks)->Enroll(b.Public), IsOk());
  ASSERT_THAT((*ks)->Remove(a.ID), IsOk());
  EXPECT_EQ(dir.Read("publishers.json"), R"({"keys":[")" + b64(b.Public) + R"("]})");
  ASSERT_THAT((*ks)->Remove(b.ID), IsOk());
  EXPECT_EQ(dir.Read("publishers.json"), R"({"keys":[]})");
  // Removing an unknown id still writes.
  std::filesystem::remove(dir / "publishers.json");
  ASSERT_THAT((*ks)->Remove(a.ID), IsOk());
  EXPECT_EQ(dir.Read("publishers.json"), R"({"keys":[]})");
}

// An entry of the wrong length or alphabet fails the whole load, while unknown or missing members
// do not. The key listed twice loads but yields one id, because IDs follows the ring, which holds
// one entry for each id.
TEST(KeyStoreTest, Loading) {
  const auto k = MakeTestKey(1);
  const std::string ok = b64(k.Public);
  struct Case {
    std::string name;
    std::string file;
    bool loads;
    size_t ids;
  };
  const std::vector<Case> cases = {
      {"unknown members", R"({"keys":[")" + ok + R"("],"names":{"x":1}})", true, 1},
      {"the same key twice", R"({"keys":[")" + ok + R"(",")" + ok + R"("]})", true, 1},
      {"no keys member", R"({})", true, 0},
      {"31 bytes", R"({"keys":[")" + b64(std::string(31, 'a')) + R"("]})", false, 0},
      {"33 bytes", R"({"keys":[")" + b64(std::string(33, 'a')) + R"("]})", false, 0},
      {"not base64", R"({"keys":["%%%%"]})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("publishers.json", c.file);
    auto ks = KeyStore::New(dir / "publishers.json");
    if (!c.loads) {
      EXPECT_THAT(ks, ErrorIs(ErrNotPublicKey));
      continue;
    }
    ASSERT_THAT(ks, IsOk());
    EXPECT_EQ((*ks)->IDs().size(), c.ids);
  }
  // Text that is not JSON fails as well. Only the failure is checked, since ErrNotPublicKey is
  // promised for bad entries and not for decoding errors.
  testing::TempDir dir;
  dir.Write("publishers.json", "not json");
  EXPECT_FALSE(KeyStore::New(dir / "publishers.json"));
}

TEST(KeyStoreTest, AFailedSaveKeepsTheKeyInMemory) {
  testing::TempDir dir;
  auto ks = KeyStore::New(dir / "publishers.json");
  ASSERT_THAT(ks, IsOk());
  // A folder under the temporary name makes the write fail before the rename, so publishers.json
  // is never created while the key is already in the list.
  dir.MakeDir("publishers.json.tmp");
  const auto k = MakeTestKey(1);
  EXPECT_FALSE((*ks)->Enroll(k.Public));
  EXPECT_THAT((*ks)->IDs(), ElementsAre(k.ID));
  EXPECT_FALSE(dir.Exists("publishers.json"));
}

}  // namespace
}  // namespace sonavel::shell
