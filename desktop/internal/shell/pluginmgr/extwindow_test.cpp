// The window and media part of plugin manifests.
#include "shell/pluginmgr/extwindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using json = nlohmann::json;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A valid manifest with a window and no media. The name carries outer blanks, a run of blanks and
// a zero width space, which the title "Hello Radio" must lose.
json base() {
  return {{"name", "  Hello\u200b   Radio "},
          {"permissions", {"ui.publish"}},
          {"contributions", {{"data", {"rows", "video"}}, {"window", {{"label", "Video"}}}}}};
}

// Adds the permission together with the media member, since one without the other is refused. A
// case that breaks this pairing sets `media` on the base itself or passes an empty array.
json withMedia(json m, json media) {
  m["permissions"].push_back("media.play");
  m["media"] = std::move(media);
  return m;
}

json origin(std::string o, json kinds = {"hls"}) {
  return {{"origin", std::move(o)}, {"kinds", std::move(kinds)}};
}

// Reads a full declaration, then the same manifest through windowAccess with media shown and
// hidden.
TEST(ExtWindowTest, Declaration) {
  json m = withMedia(base(), {origin("https://cdn.example.org", {"hls", "mp4"}),
                              origin("https://*.video.example.net")});
  auto w = parseExtWindow(m.dump());
  ASSERT_THAT(w, IsOk());
  EXPECT_TRUE(w->window);
  EXPECT_EQ(w->label, "Video");
  EXPECT_EQ(w->title, "Hello Radio");
  EXPECT_TRUE(w->mediaRequested);
  EXPECT_THAT(w->dataIDs, ElementsAre("rows", "video"));
  ASSERT_EQ(w->origins.size(), 2u);
  // The origin keeps its "*." as written; the prefix is dropped only for the host check.
  EXPECT_EQ(w->origins[1].origin, "https://*.video.example.net");
  EXPECT_THAT(w->origins[0].kinds, ElementsAre("hls", "mp4"));

  WindowAccess shown = windowAccess(m.dump(), true);
  EXPECT_FALSE(shown.err);
  EXPECT_EQ(shown.label, "Video");
  ASSERT_EQ(shown.media.size(), 2u);
  EXPECT_EQ(shown.media[0], (PluginMedia{"https://cdn.example.org", {"hls", "mp4"}}));
  // Hiding the media keeps the label and is not an error.
  WindowAccess hidden = windowAccess(m.dump(), false);
  EXPECT_EQ(hidden.label, "Video");
  EXPECT_THAT(hidden.media, IsEmpty());

  // A plugin without a window is valid and has an empty label, so an empty label alone does not
  // signal failure.
  json plain = base();
  plain["contributions"].erase("window");
  WindowAccess none = windowAccess(plain.dump(), true);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.label, "");
  // Under the lenient reader a null window counts as absent, not as a window lacking its label.
  plain["contributions"]["window"] = nullptr;
  EXPECT_FALSE(parseExtWindow(plain.dump())->window);
}

// Each case changes one thing in a valid manifest, so a refusal points to the rule in its name.
TEST(ExtWindowTest, Rules) {
  auto label = [](std::string l) {
    json m = base();
    m["contributions"]["window"]["label"] = std::move(l);
    return m;
  };
  std::string forty;
  // Two bytes for one code point: the 40 copies are 80 bytes long, so a limit counted in bytes
  // would fail the first case.
  for (int i = 0; i < 40; ++i) forty += "\xc3\xa9";  // é
  json sixteen = json::array();
  // Builds 17 entries with different hosts, so the duplicate rule stays out of the way. The full
  // list is copied to `seventeen` before `sixteen` loses its last entry.
  for (int i = 0; i < 17; ++i)
    sixteen.push_back(origin("https://c" + std::to_string(i) + ".example.org"));
  json seventeen = sixteen;
  sixteen.erase(sixteen.end() - 1);
  struct Case {
    std::string name;
    json manifest;
    bool ok;
  };
  // The cases stand on both sides of the limits: 40 and 41 code points, 16 and 17 entries. The
  // zero width space sits inside its label, where trimming cannot find it, so the view text rule
  // has to refuse it.
  const std::vector<Case> cases = {
      {"40 code points", label(forty), true},
      {"41 code points", label(forty + "a"), false},
      {"empty label", label(""), false},
      {"leading blank", label(" Video"), false},
      {"zero width space", label("Vi\u200bdeo"), false},
      {"window without label",
       [] {
         // An empty object is a present window, unlike the null in the test above, so the missing
         // label is an error.
         json m = base();
         m["contributions"]["window"] = json::object();
         return m;
       }(),
       false},
      {"media.play without origins", withMedia(base(), json::array()), false},
      {"origins without media.play",
       [] {
         // The origin itself is valid; only the permission is missing.
         json m = base();
         m["media"] = {origin("https://cdn.example.org")};
         return m;
       }(),
       false},
      {"16 entries", withMedia(base(), sixteen), true},
      {"17 entries", withMedia(base(), seventeen), false},
      {"upper-case host", withMedia(base(), {origin("https://CDN.example.org")}), false},
      {"port", withMedia(base(), {origin("https://cdn.example.org:8443")}), false},
      {"single label", withMedia(base(), {origin("https://localhost")}), false},
      {"plain http", withMedia(base(), {origin("http://cdn.example.org")}), false},
      {"numeric last label", withMedia(base(), {origin("https://10.0.0.1")}), false},
      {"same origin twice",
       withMedia(base(), {origin("https://cdn.example.org"), origin("https://cdn.example.org")}),
       false},
      {"repeated kind", withMedia(base(), {origin("https://cdn.example.org", {"mp4", "mp4"})}),
       false},
      {"no kinds", withMedia(base(), {origin("https://cdn.example.org", json::array())}), false},
      {"three kinds", withMedia(base(), {origin("https://cdn.example.org", {"mp4", "hls", "mp4"})}),
       false},
      {"unknown kind", withMedia(base(), {origin("https://cdn.example.org", {"dash"})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = parseExtWindow(c.manifest.dump());
    if (c.ok) {
      EXPECT_THAT(w, IsOk());
    } else {
      // A refused manifest must also leave windowAccess with no label and no media, so nothing
      // half checked is shown.
      EXPECT_THAT(w, ErrorIs(ErrBadWindowMember));
      WindowAccess a = windowAccess(c.manifest.dump(), true);
      EXPECT_TRUE(a.err);
      EXPECT_EQ(a.label, "");
      EXPECT_THAT(a.media, IsEmpty());
    }
  }
  // A decoding error comes back unchanged.
  auto broken = parseExtWindow("{");
  // The text ends inside the object, so parsing fails before any window or media rule is reached.
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), ErrBadWindowMember));
}

}  // namespace
}  // namespace sonavel::shell
