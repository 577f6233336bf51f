// The archive checks of installed packages: folders written exactly as the
// plugin manager installs them, read back and rebuilt.
#include "shell/exthost/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pluginpkg/testsupport/package_builder.h"
#include "pluginpkg/verify.h"
#include "shell/exthost/host.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using pluginpkg::testsupport::Filler;
using pluginpkg::testsupport::PackageBuilder;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Writes the package's installed folder (its files, the inventory and the
// signature) below `root`, as installation leaves it.
void install(pluginstate::FS& fs, const pluginpkg::testsupport::Package& pkg) {
  const std::string dir = pluginstate::CodeDirOf(pkg.ContentDigest);
  ASSERT_THAT(fs.MkdirAll(dir), IsOk());
  for (const auto& m : pkg.Members) {
    if (m.Name == "publisher.pub") continue;
    const size_t slash = m.Name.rfind('/');
    if (slash != std::string::npos) {
      ASSERT_THAT(fs.MkdirAll(dir + "/" + m.Name.substr(0, slash)), IsOk());
    }
    ASSERT_THAT(fs.WriteFile(dir + "/" + m.Name, m.Data), IsOk());
  }
}

// The total of what installedArchive counts: the inventory, the signature
// and every inventoried file.
size_t counted(const pluginpkg::testsupport::Package& pkg) {
  size_t n = pkg.Checksums.size() + 64;
  for (const auto& [name, data] : pkg.Files) n += data.size();
  return n;
}

// A package whose counted size is exactly `want`: the filler is resized
// until the inventory's own length (which holds the filler's size) settles.
pluginpkg::testsupport::Package sized(size_t want) {
  size_t fill = want - 4096;
  for (int i = 0; i < 8; ++i) {
    PackageBuilder b;
    // Members of at most 16 MiB, half random so that none inflates past
    // the import's ratio limit.
    for (int k = 0; k < 3; ++k) {
      const size_t part = fill / 3 + (k == 0 ? fill % 3 : 0);
      b.Extra["assets/fill-" + std::to_string(k) + ".png"] =
          pluginpkg::testsupport::Filler(part, 0.45, 7 + static_cast<uint32_t>(k));
    }
    auto pkg = b.Build();
    const size_t got = counted(pkg);
    if (got == want) return pkg;
    fill = fill + want - got;
  }
  ADD_FAILURE() << "no package of " << want << " bytes";
  return {};
}

TEST(InstalledArchive, RebuildsTheSameVerifiableBytesTwice) {
  testing::TempDir dir;
  pluginstate::OSFS fs(dir.Path());
  PackageBuilder b;
  auto pkg = b.Build();
  install(fs, pkg);
  auto a1 = installedArchive(&fs, pkg.ContentDigest);
  auto a2 = installedArchive(&fs, pkg.ContentDigest);
  ASSERT_THAT(a1, IsOk());
  ASSERT_THAT(a2, IsOk());
  EXPECT_EQ(*a1, *a2);
  auto v = pluginpkg::Verify(*a1, pluginpkg::testsupport::VerifyOptionsFor(b.Key));
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->ContentDigest, pkg.ContentDigest);
  EXPECT_EQ(v->File("manifest.json"),
            std::optional<std::string_view>(pkg.Files.at("manifest.json")));

  // A general ZIP reader accepts it too.
  const auto zip = dir.Path() / "rebuilt.zip";
  std::ofstream(zip, std::ios::binary) << *a1;
  const std::string cmd = "unzip -tqq '" + zip.string() + "' >/dev/null 2>&1";
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip is missing";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(InstalledArchive, RefusesBadDigestsAndDamagedFolders) {
  testing::TempDir dir;
  pluginstate::OSFS fs(dir.Path());
  auto pkg = PackageBuilder().Build();
  install(fs, pkg);
  const std::string hex = pkg.ContentDigest.substr(7);
  struct Case {
    std::string digest;
    const base::ErrorId* want;
  };
  const Case cases[] = {
      {"sha256:" + hex.substr(0, 10) + "." + hex.substr(11), &ErrNoInstalledPackage},
      {"sha256:../" + hex, &ErrNoInstalledPackage},
      {"sha256:" + hex.substr(0, 5) + "\\" + hex.substr(6), &ErrNoInstalledPackage},
      {"sha512:" + hex, &ErrNoInstalledPackage},
      {"sha256:" + std::string(64, 'a'), &pluginstate::ErrFilesMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(installedArchive(&fs, c.digest), ErrorIs(*c.want)) << c.digest;
  }
  EXPECT_THAT(installedArchive(nullptr, pkg.ContentDigest), ErrorIs(ErrNoInstalledPackage));

  // One extra file fails the folder check.
  ASSERT_THAT(fs.WriteFile(pluginstate::CodeDirOf(pkg.ContentDigest) + "/extra.txt", "x"), IsOk());
  EXPECT_THAT(installedArchive(&fs, pkg.ContentDigest), ErrorIs(pluginstate::ErrFilesMismatch));
}

TEST(InstalledArchive, SizeLimitIsInclusive) {
  for (size_t size : {kInstalledPackageLimit, kInstalledPackageLimit + 1}) {
    testing::TempDir dir;
    pluginstate::OSFS fs(dir.Path());
    auto pkg = sized(size);
    ASSERT_EQ(counted(pkg), size);
    install(fs, pkg);
    auto a = installedArchive(&fs, pkg.ContentDigest);
    if (size == kInstalledPackageLimit) {
      EXPECT_THAT(a, IsOk());
    } else {
      EXPECT_THAT(a, ErrorIs(ErrInstalledTooLarge));
    }
  }
}

// A package installed with exactly 32 MiB of files still verifies once
// rebuilt: the stored archive's own headers do not count against it.
TEST(InstalledArchive, APackageAtTheLimitVerifiesAgain) {
  testutil::Env env;
  auto h = NewExternalHost(*env.pm, {.HelperPath = "/nonexistent", .Lazy = true});
  ASSERT_TRUE(h);
  PackageBuilder b;
  size_t fill = kInstalledPackageLimit - 4096;
  for (int i = 0; i < 8; ++i) {
    // Members of at most 16 MiB, half random so that none inflates past
    // the import's ratio limit.
    for (int k = 0; k < 3; ++k) {
      const size_t part = fill / 3 + (k == 0 ? fill % 3 : 0);
      b.Extra["assets/fill-" + std::to_string(k) + ".png"] =
          pluginpkg::testsupport::Filler(part, 0.45, 7 + static_cast<uint32_t>(k));
    }
    const size_t got = counted(b.Build());
    if (got == kInstalledPackageLimit) break;
    fill = fill + kInstalledPackageLimit - got;
  }
  auto pkg = b.Build();
  ASSERT_EQ(counted(pkg), kInstalledPackageLimit);
  // The package as imported is within every import limit.
  ASSERT_THAT(pluginpkg::Verify(pkg.Archive, pluginpkg::testsupport::VerifyOptionsFor(b.Key)),
              IsOk());
  env.Install(b);
  auto v = (*h)->verifyInstalled(pkg.ContentDigest);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->ContentDigest, pkg.ContentDigest);
  (*h)->stopAsync()->wait();
}

}  // namespace
}  // namespace sonavel::shell
