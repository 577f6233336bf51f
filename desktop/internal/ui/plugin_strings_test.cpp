// The shared texts of the plugin windows: key fingerprints, documentation
// addresses, distinct labels, failure and permission texts, row dates.
#include "ui/plugin_strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/plugin_views.h"
#include "ui/report.h"

namespace sonavel::ui {
namespace {

using ::testing::ElementsAre;

// Sixteen hex digits four times over make 64 characters, so all four display lines come out equal.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Fingerprint, SixtyFourCharactersMakeFourLinesWithOrWithoutThePrefix) {
  auto want = ElementsAre("0123 4567 89ab cdef", "0123 4567 89ab cdef", "0123 4567 89ab cdef",
                          "0123 4567 89ab cdef");
  EXPECT_THAT(fingerprintLines("ed25519-sha256:" + kHex), want);
  EXPECT_THAT(fingerprintLines(kHex), want);
  // Only the length selects the four-line form, so 64 letters that are not hex digits are grouped
  // as well.
  std::string odd(64, 'Z');  // any characters count
  EXPECT_EQ(fingerprintLines(odd).size(), 4u);
}

TEST(Fingerprint, AnythingElseIsOneLineUnchanged) {
  // The inputs are too short, one character too long (65 after the prefix), empty, and without a
  // prefix. Each comes back whole, prefix included, and the empty one gives one empty line, not an
  // empty list.
  for (std::string id :
       {std::string("ed25519-sha256:abc"), std::string("ed25519-sha256:") + kHex + "0",
        std::string(""), std::string("sonavel-bundled")}) {
    EXPECT_THAT(fingerprintLines(id), ElementsAre(id));
  }
  EXPECT_EQ(shortKey("ed25519-sha256:" + kHex), "01234567");
  EXPECT_EQ(shortKey("abc"), "abc");
}

TEST(DocAddress, Table) {
  const std::string base = "https://docs.example.org/";
  // The base has 25 bytes, so 487 letters fill it up to exactly 512, the longest address accepted.
  std::string at512 = base + std::string(512 - base.size(), 'a');
  struct tc {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://docs.example.org/guide/start?x=1#top", true},
      {at512, true},
      {at512 + "a", false},  // 513 bytes
      {"http://docs.example.org/", false},
      {"https://localhost/guide", false},  // no dot
      {"https://user@docs.example.org/", false},
      {"https://docs.example.org:8443/", false},
      {"https://[2001:db8::1]/", false},
      {"https://docs.example.org/a b", false},
      {"https://", false},
      {"https://xn--80ak6aa92e.com/", true},
      {"https://docs.example.org\\evil/", false},
  };
  // The failure message is cut to 60 characters so that the 512-byte rows stay readable.
  for (const tc& x : cases) EXPECT_EQ(docAddressOK(x.url), x.ok) << x.url.substr(0, 60);
  EXPECT_EQ(docHost("https://docs.example.org/guide?x#y"), "docs.example.org");
  EXPECT_EQ(docHost("https://docs.example.org?x"), "docs.example.org");
  EXPECT_EQ(docHost("https://docs.example.org"), "docs.example.org");
}

TEST(UniqueLabels, Examples) {
  using V = std::vector<std::string>;
  EXPECT_EQ(uniqueLabels(V{"Rock", "Rock"}), (V{"Rock", "Rock (2)"}));
  // The number is the entry's place in the list, not a count of repeats: the second "Rock" stands
  // third and becomes "Rock (3)". Where that label is taken, as in the next case, the number goes
  // up to the next free one.
  EXPECT_EQ(uniqueLabels(V{"Rock", "Pop", "Rock"}), (V{"Rock", "Pop", "Rock (3)"}));
  EXPECT_EQ(uniqueLabels(V{"A", "A (3)", "A"}), (V{"A", "A (3)", "A (4)"}));
}

TEST(Texts, UnknownCodesFallBack) {
  const strs& en = stringsFor("en");
  const strs& ru = stringsFor("ru");
  EXPECT_EQ(failureText("").in(en), "Sonavel cannot add this plugin.");
  EXPECT_EQ(failureText("nope").in(ru), "Sonavel не может добавить этот плагин.");
  EXPECT_EQ(failureText("busy").in(en), "Another change is running. Try again in a moment.");
  EXPECT_EQ(permissionText("x.y").in(en), "Other access.");
  EXPECT_EQ(permissionText("media.play").in(ru), "Воспроизводить видео с адресов из списка ниже.");
  EXPECT_EQ(roleText("other").in(en), "Other");
  EXPECT_EQ(roleText("artwork").in(en), "Cover art lookup");
}

TEST(Dates, DefaultDateByLanguageAndTheHook) {
  // The expected days hold for UTC, so the zone is fixed before any date is formatted; tzset makes
  // the C library read the changed variable. The time used is 12:00 UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1741176000);  // 2025-03-05
  EXPECT_EQ(defaultDate(t, "en"), "Mar 5, 2025");
  EXPECT_EQ(defaultDate(t, "ru"), "05.03.2025");
  EXPECT_EQ(defaultDate(t, "ko"), "2025-03-05");
  // The hook is still unset here, so this takes the defaultDate path.
  EXPECT_EQ(pluginDate(t, stringsFor("en")), "Mar 5, 2025");
  PluginDateFormat = [](std::chrono::system_clock::time_point) { return std::string("5/3/25"); };
  EXPECT_EQ(pluginDate(t, stringsFor("en")), "5/3/25");
  // The hook is a global of the whole process; left set, it would change the dates of tests that
  // run later.
  PluginDateFormat = nullptr;
}

}  // namespace
}  // namespace sonavel::ui
