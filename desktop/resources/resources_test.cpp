/*
 * Checks the embedded skins, plugin manifests and scene pictures against fixed lists and counts.
 * Adding or removing one of them therefore means changing the expectations here as well. Skins are
 * checked through the entry names of the finished archive, which Entries reads from the raw ZIP
 * bytes.
 */
#include "desktop/resources/resources.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "testing/matchers.h"

namespace sonavel::resources {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;

// The entry names of a ZIP archive, from its central directory.
std::vector<std::string> Entries(const std::string& zip) {
  // Looks for the signature that starts each central directory record. A record has 46 fixed
  // bytes, with the name's length at offset 28 and the name right after the fixed part. Since the
  // loop adds 1 itself, adding 45 + n moves past both.
  std::vector<std::string> out;
  for (size_t i = 0; i + 46 <= zip.size(); ++i) {
    if (std::memcmp(zip.data() + i, "PK\x01\x02", 4) != 0) continue;
    // Reads a little-endian 16-bit number. Without the casts to uint8_t, a byte of 0x80 or more
    // could be negative where char is signed and spoil the result.
    auto u16 = [&](size_t at) {
      return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1])
                                                                     << 8);
    };
    size_t n = u16(i + 28);
    out.push_back(zip.substr(i + 46, n));
    i += 45 + n;
  }
  return out;
}

TEST(ResourcesTest, Skins) {
  EXPECT_THAT(SkinNames(),
              IsOkAndHolds(std::vector<std::string>{"analog", "current", "minimal", "visualizer"}));
  auto current = SkinPackage("current");
  ASSERT_THAT(current, IsOk());
  // The order matters as well as the names: "pages/home.json" stands before "skin.json" because a
  // folder is sorted among the files by its own name.
  EXPECT_EQ(Entries(*current),
            (std::vector<std::string>{"LICENSE.txt", "manifest.json", "pages/home.json",
                                      "skin.json", "strings/en.json", "strings/ru.json"}));
  EXPECT_THAT(SkinPackage("current"), IsOkAndHolds(*current));  // byte-identical
  auto analog = SkinPackage("analog");
  ASSERT_THAT(analog, IsOk());
  EXPECT_EQ(
      Entries(*analog),
      (std::vector<std::string>{"LICENSE.txt", "manifest.json", "pages/receiver.json", "skin.json",
                                "strings/en.json", "strings/ru.json", "widgets/volumeKnob.json"}));
  auto missing = SkinPackage("neon");
  EXPECT_THAT(missing, ErrorIs(ErrNotExist));
  EXPECT_THAT(missing, ErrorHasText(::testing::StartsWith("skin neon not found: ")));
  // On a file system this path would lead to the "current" skin; here names are compared as text,
  // so it is not found.
  EXPECT_THAT(SkinPackage("../skins/current"), ErrorIs(ErrNotExist));
  auto all = ListSkins();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at("current"), *current);
}

TEST(ResourcesTest, CorePlugins) {
  // In ascending byte order, as the function returns them; a new ID has to go in at its sorted
  // place.
  const std::vector<std::string> want = {
      "sonavel.appearance",      "sonavel.artwork",    "sonavel.audioAnalysis",
      "sonavel.catalog",         "sonavel.data",       "sonavel.diagnostics",
      "sonavel.discover",        "sonavel.equalizer",  "sonavel.library",
      "sonavel.libraryTransfer", "sonavel.localMusic", "sonavel.nowPlaying",
      "sonavel.player",          "sonavel.search",     "sonavel.streamInfo"};
  EXPECT_THAT(CorePluginIDs(), IsOkAndHolds(want));
  auto manifests = ListCorePlugins();
  ASSERT_THAT(manifests, IsOk());
  ASSERT_EQ(manifests->size(), want.size());
  for (const auto& [id, bytes] : *manifests) {
    auto doc = base::json::Parse(bytes);
    ASSERT_THAT(doc, IsOk()) << id;
    // The ID inside the manifest must equal the name of the folder it was found under.
    EXPECT_EQ(doc->Root().Find("id")->String(), id);
    EXPECT_EQ(doc->Root().Find("version")->String(), "1.0.0");
    EXPECT_EQ(doc->Root().Find("publisher")->String(), "Sonavel");
  }
  auto catalog = base::json::Parse(manifests->at("sonavel.catalog"));
  EXPECT_EQ(catalog->Root().Find("name")->String(), "Sonavel Catalog");
  EXPECT_THAT(CorePluginManifest("sonavel.nothing"), ErrorIs(ErrNotExist));
}

TEST(ResourcesTest, GenreScenes) {
  auto names = scenes::Names();
  ASSERT_THAT(names, IsOk());
  // The exact number of embedded pictures; the first and last names then confirm the sorting at
  // both ends.
  ASSERT_EQ(names->size(), 56u);
  EXPECT_EQ(names->front(), "ambient");
  EXPECT_EQ(names->back(), "variety");
  for (const std::string& n : *names) {
    EXPECT_FALSE(n.ends_with(".webp")) << n;
    // Each listed name must work as an argument to Picture, without its suffix.
    auto pic = scenes::Picture(n);
    ASSERT_TRUE(pic.has_value()) << n;
    // A WebP file is a RIFF container: "RIFF", a four-byte size, then "WEBP" at offset 8. This
    // catches a file of another format under a .webp name.
    EXPECT_EQ(pic->substr(0, 4), "RIFF");
    EXPECT_EQ(pic->substr(8, 4), "WEBP");
  }
}

}  // namespace
}  // namespace sonavel::resources
