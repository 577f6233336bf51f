// The device settings file, its store and the capped small-file reader.
#include "shell/lan/landevice.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/store.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/core/settings.h"
#include "shell/library_store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Pair;
using Map = std::map<std::string, std::string>;

// The limit is inclusive: a file of exactly kLANDeviceFileLimit bytes comes back whole, and one
// byte more gives ErrAboveSizeLimit rather than a shortened text.
TEST(LANDevice, SmallFileReader) {
  testing::TempDir dir;
  fs::path exact = dir.Write("exact", std::string(kLANDeviceFileLimit, 'x'));
  fs::path over = dir.Write("over", std::string(kLANDeviceFileLimit + 1, 'x'));
  // The target is the file that reads fine above, so the refusal can only come from the link
  // itself, not from what it points to.
  fs::create_symlink(exact, dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a fifo for reading normally blocks until a writer appears. No writer ever comes here,
  // so a reader that opened it the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(readSmallFile(exact, kLANDeviceFileLimit),
              IsOkAndHolds(std::string(kLANDeviceFileLimit, 'x')));
  EXPECT_THAT(readSmallFile(over, kLANDeviceFileLimit), ErrorIs(ErrAboveSizeLimit));
  EXPECT_THAT(readSmallFile(dir / "link", kLANDeviceFileLimit), ErrorIs(ErrNotRegularFile));
  EXPECT_THAT(readSmallFile(dir / "folder", kLANDeviceFileLimit), ErrorIs(ErrNotRegularFile));
  EXPECT_THAT(readSmallFile(dir / "fifo", kLANDeviceFileLimit), ErrorIs(ErrNotRegularFile));
  EXPECT_THAT(readSmallFile(dir / "missing", kLANDeviceFileLimit),
              ErrorIs(base::files::ErrNotExist));
}

TEST(LANDevice, ReadingTheFile) {
  testing::TempDir dir;
  // What a file that exists but can't be used must yield: offline mode switched on, not an empty
  // map, which would look like a device that has no settings yet.
  const Map offline = {{"lan.offline", "true"}};
  struct Case {
    const char* name;
    std::string content;  // "<link>": a symbolic link to a valid file
    Map want;
  } cases[] = {
      {"valid",
       R"({"lan.server":"https://m.lan","lan.offline":"false"})",
       {{"lan.offline", "false"}, {"lan.server", "https://m.lan"}}},
      {"unknown member dropped", R"({"lan.pin":"","other":"x"})", {{"lan.pin", ""}}},
      {"a number", R"({"lan.server":8443})", offline},
      {"not an object", R"(["lan.server"])", offline},
      {"not JSON", "lan.server=x", offline},
      {"a link to a valid file", "<link>", offline},
      {"above 64 KiB", std::string(kLANDeviceFileLimit + 1, ' '), offline},
  };
  // Holds lan.offline=false, the opposite of the fallback, so a reader that followed the link
  // would return a different map and fail that case.
  fs::path valid = dir.Write("valid.json", R"({"lan.offline":"false"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / (std::string(c.name) + ".json");
    if (c.content == "<link>") {
      fs::create_symlink(valid, p);
    } else {
      dir.Write(p.filename().string(), c.content);
    }
    EXPECT_EQ(ReadLANDeviceSettings(p), c.want);
  }
  // A missing file is not a damaged one: it gives an empty map and does not force offline mode.
  EXPECT_EQ(ReadLANDeviceSettings(dir / "missing.json"), Map{});
  EXPECT_EQ(ReadLANDeviceSettings(""), Map{});
}

// A library store holding LAN keys moves them once into a new file; later
// the file alone counts.
TEST(LANDevice, OneTimeMoveFromTheLibrary) {
  testing::TempDir dir;
  auto opened = library::Open("");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> libStore(std::move(opened.store));
  std::shared_ptr<SettingsStore> lib = NewLibraryStore(libStore);
  ASSERT_THAT(lib->SetSetting("lan.server", "https://m.lan"), IsOk());
  ASSERT_THAT(lib->SetSetting("lan.offline", "true"), IsOk());
  ASSERT_THAT(lib->SetSetting("analytics", "false"), IsOk());
  // Neither conf nor Sonavel exists yet, so the store has to create both folders before it can
  // write the file.
  fs::path path = dir / "conf" / "Sonavel" / "lan-device.json";

  // Building the store does the move; the file must be there before any SetSetting call on it.
  auto s = NewLANDeviceStore(path, lib);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  // Compared as exact text: the keys are sorted although lan.server was set first, and analytics
  // is absent because only LAN keys move.
  EXPECT_EQ(dir.Read("conf/Sonavel/lan-device.json"),
            R"({"lan.offline":"true","lan.server":"https://m.lan"})");
  // Settings() joins both sources: analytics still comes from the library, the LAN keys from the
  // file.
  Map all = s->Settings();
  EXPECT_EQ(all["analytics"], "false");
  EXPECT_EQ(all["lan.server"], "https://m.lan");

  // The library's copies are never read again.
  ASSERT_THAT(lib->SetSetting("lan.server", "https://changed.lan"), IsOk());
  // The file has no lan.mdns. This tells "the file alone counts" apart from "the file wins over
  // the library": a merge of the two would let the key through below.
  ASSERT_THAT(lib->SetSetting("lan.mdns", "true"), IsOk());
  auto again = NewLANDeviceStore(path, lib);
  all = again->Settings();
  EXPECT_EQ(all["lan.server"], "https://m.lan");
  EXPECT_FALSE(all.contains("lan.mdns"));

  // Other keys go to the library.
  ASSERT_THAT(again->SetSetting("analytics", "true"), IsOk());
  EXPECT_EQ(libStore->Setting("analytics"), "true");
}

// A file that exists but doesn't parse still blocks the move. Otherwise the library's older values
// would silently overwrite whatever the user had in it.
TEST(LANDevice, DamagedFileIsNotReplacedByTheMove) {
  testing::TempDir dir;
  auto lib = std::make_shared<testfakes::FakeStore>();
  lib->vals = {{"lan.server", "https://m.lan"}};
  fs::path path = dir.Write("lan-device.json", "{");
  auto s = NewLANDeviceStore(path, lib);
  EXPECT_EQ(dir.Read("lan-device.json"), "{");
  EXPECT_EQ(s->Settings(), Map({{"lan.offline", "true"}}));
  // The first change rewrites it from memory.
  ASSERT_THAT(s->SetSetting("lan.mdns", "true"), IsOk());
  // The fallback lan.offline=true is part of the values in memory, so it is written along with the
  // new key, and offline mode stays on after the repair.
  EXPECT_EQ(dir.Read("lan-device.json"), R"({"lan.mdns":"true","lan.offline":"true"})");
}

// A new value may show in Settings() only once its file is in place; otherwise memory and disk
// would disagree until the next start.
TEST(LANDevice, FailedRenameKeepsTheOldFileAndValue) {
  testing::TempDir dir;
  fs::path path = dir.Write("lan-device.json", R"({"lan.server":"https://old.lan"})");
  base::files::Ops ops;
  // Just the rename is made to fail, the step that would put the new text in place of the old
  // file.
  ops.renameat = [](int, const char*, int, const char*) {
    errno = EIO;
    return -1;
  };
  auto s = NewLANDeviceStore(path, nullptr, &ops);
  EXPECT_FALSE(s->SetSetting("lan.server", "https://new.lan").has_value());
  // A key the file does not have yet: after the failure it must be absent altogether, not present
  // with an empty value.
  EXPECT_FALSE(s->SetSetting("lan.pin", std::string(64, 'a')).has_value());
  EXPECT_EQ(s->Settings(), Map({{"lan.server", "https://old.lan"}}));
  EXPECT_EQ(dir.Read("lan-device.json"), R"({"lan.server":"https://old.lan"})");
  // A failed write must also remove its temporary file, which would hold the new values. The
  // settings file itself has no leading dot and so never matches this prefix.
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_THAT(e.path().filename().string(),
                ::testing::Not(::testing::StartsWith(".lan-device-")));
  }
}

TEST(LANDevice, MemoryOnlyWithoutPath) {
  auto s = NewLANDeviceStore("", nullptr);
  ASSERT_THAT(s->SetSetting("lan.offline", "true"), IsOk());
  // With no library behind the store, a key that is not a LAN key is accepted but kept nowhere, as
  // the single entry below shows.
  ASSERT_THAT(s->SetSetting("other", "x"), IsOk());
  EXPECT_THAT(s->Settings(), ElementsAre(Pair("lan.offline", "true")));
}

}  // namespace
}  // namespace sonavel::shell
