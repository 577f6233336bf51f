// The fingerprint formatting, the trust body and the track-count plurals
// that the Library tab and the LAN settings pages share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "ui/lan_fingerprint.h"
#include "ui/lan_strings.h"
#include "ui/lan_trust_view.h"
#include "ui/palette.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 64 digits, the length of a SHA-256 value in hex. The same 16 digits repeat four times, so each
// line of eight pairs has the same text.
constexpr std::string_view kHex =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::vector<std::string> kLines = {"01:23:45:67:89:AB:CD:EF", "01:23:45:67:89:AB:CD:EF",
                                         "01:23:45:67:89:AB:CD:EF", "01:23:45:67:89:AB:CD:EF"};

// Splits the digits into pairs with `sep` between them: "abcd" with ":" gives "ab:cd". The check
// on `i` keeps a separator from the front. An odd last digit would stand alone, because substr
// stops at the end.
std::string pairs(std::string_view hex, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += sep;
    out += hex.substr(i, 2);
  }
  return out;
}

// Case, separators, surrounding blanks and the prefix must not change the result, since the user
// compares this text by eye with the code on another computer.
TEST(LanFingerprintTest, EveryWrittenFormGivesTheSameFourLines) {
  std::string upper(kHex);
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> forms = {
      std::string(kHex),
      pairs(kHex, ":"),
      "sha256:" + std::string(kHex),
      "SHA256:" + upper,  // the prefix is checked after lowering the case
      "  " + pairs(kHex, " ") + "\n",
      pairs(kHex, "-"),
      "sha256: " + pairs(upper, ":"),
  };
  for (const std::string& f : forms) {
    EXPECT_EQ(lanFingerprintLines(f), kLines) << f;
    EXPECT_EQ(lanFingerprintText(f), pairs(upper, ":")) << f;
  }
}

// 62 digits are 31 pairs: three full lines of eight and a last one of seven. Nothing is padded or
// dropped.
TEST(LanFingerprintTest, ShortLastLine) {
  auto lines = lanFingerprintLines(kHex.substr(0, 62));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "01:23:45:67:89:AB:CD:EF");
  EXPECT_EQ(lines[3], "01:23:45:67:89:AB:CD") << "seven pairs";
}

// Input that cannot be split into hex pairs comes back untouched as a single line, with its blanks
// and case kept. The empty string also gives one empty line, not an empty list, so a caller can
// count on at least one line here.
TEST(LanFingerprintTest, NotAFingerprintIsShownAsGiven) {
  const std::vector<std::string> inputs = {
      std::string(kHex.substr(0, 63)),  // odd
      "",
      "sha256:",
      "  ab:cg  ",  // g
      "ab/cd",
      " AbZz ",
      "ab cd ef 0",  // odd after separators
  };
  for (const std::string& in : inputs) {
    EXPECT_THAT(lanFingerprintLines(in), ElementsAre(in)) << "'" << in << "'";
    EXPECT_EQ(lanFingerprintText(in), in);
  }
}

// The four lines are children of one element whose label carries the whole fingerprint, joined by
// colons across the line ends, so it can be read as one value.
TEST(LanFingerprintTest, ViewStacksLinesUnderOneLabel) {
  testkit::Harness h({.size = {360, 300}});
  h.Build([&](framework::ui::Ctx& c) {
    lanFingerprintView(c, "lan-srv-fp", kHex, "SHA-256", 12, framework::Color::Rgb(1, 2, 3));
  });
  testkit::Element el = h.Find("lan-srv-fp");
  ASSERT_TRUE(el.Exists());
  EXPECT_EQ(el.Label(), "SHA-256 " + pairs("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
                                           "0123456789ABCDEF",
                                           ":"));
  auto kids = el.Children();
  ASSERT_EQ(kids.size(), 4u);
  // Comparing each child with the first line is enough, because all entries of kLines are equal.
  for (const auto& k : kids) {
    EXPECT_EQ(k.Text(), kLines[0]);
    EXPECT_EQ(k.FontSize(), 12);
    EXPECT_EQ(k.TextColor(), framework::Color::Rgb(1, 2, 3));
  }
}

// The trust body inside the sheet, as the panel uses it. `calls` records which callback ran and in
// what order, and `open` is the flag the sheet clears. The builder reaches both through the rig,
// so the rig has to stay alive while its frames are built.
struct TrustRig {
  testkit::Harness h{{.size = {360, 620}}};
  std::vector<std::string> calls;
  bool open = true;
  void Build() {
    h.Build([&](framework::ui::Ctx& c) {
      // The language is read while building, so a test has to set it before Build.
      const strs& s = stringsFor(c.Language());
      Palette pal = basePalette(false);
      lanSheet(c, "lantrustdlg", open, "Trust this server?", pal, "lantrustcancel", [&] {
        lanTrustContent(
            c, s, "lantrust", "Living room", kHex, [&] { calls.push_back("cancel"); }, 1, pal,
            [&] { calls.push_back("trust"); });
      });
    });
  }
};

TEST(LanTrustContentTest, ButtonsRunTheirActionsAndCancelHasTheFocus) {
  TrustRig r;
  r.Build();
  ASSERT_TRUE(r.h.Find("lantrustfp").Exists());
  EXPECT_EQ(r.h.Find("lantrustfp").Children().size(), 4u);
  EXPECT_EQ(r.h.Find("lantrustyes").Label(), "Trust");
  EXPECT_EQ(r.h.Find("lantrustcancel").Label(), "Cancel");
  // One more frame runs before the focus is read, so the check does not depend on the focus being
  // set in the frame that first builds the dialog.
  r.h.Frame();
  EXPECT_EQ(r.h.Focused(), "lantrustcancel") << "Enter must not trust by accident";
  // Both buttons can be clicked in turn because the callbacks only record the call and leave
  // `open` set, so the sheet stays up after the first click.
  r.h.Click("lantrustyes");
  r.h.Click("lantrustcancel");
  EXPECT_THAT(r.calls, ElementsAre("trust", "cancel"));
}

TEST(LanTrustContentTest, RussianTexts) {
  TrustRig r;
  r.h.SetLanguage("ru");
  r.Build();
  EXPECT_EQ(r.h.Find("lantrustyes").Label(), "Доверять");
  EXPECT_EQ(r.h.Find("lantrustcancel").Label(), "Отмена");
}

// Dismissing with a key goes through the flag handed to lanSheet by reference, not through the
// cancel callback.
TEST(LanTrustContentTest, EscapeClearsTheOpenFlag) {
  TrustRig r;
  r.Build();
  r.h.Frame();
  r.h.PressKey(framework::ui::key::Escape);
  EXPECT_FALSE(r.open);
}

// English has a singular for 1 only, so 21 is plural. Russian goes by the last digit, unless the
// last two are 11 to 14: 22 takes the form of 2, but 112 takes the form of 5.
TEST(TracksCountTest, PluralForms) {
  struct Case {
    std::string lang;
    int n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"en", 0, "0 tracks"},   {"en", 1, "1 track"},      {"en", 2, "2 tracks"},
      {"en", 21, "21 tracks"}, {"ru", 1, "1 трек"},       {"ru", 2, "2 трека"},
      {"ru", 4, "4 трека"},    {"ru", 5, "5 треков"},     {"ru", 11, "11 треков"},
      {"ru", 12, "12 треков"}, {"ru", 14, "14 треков"},   {"ru", 21, "21 трек"},
      {"ru", 22, "22 трека"},  {"ru", 112, "112 треков"}, {"ru", 0, "0 треков"},
      {"ru", 101, "101 трек"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracksCount(stringsFor(c.lang), c.n), c.want) << c.lang << " " << c.n;
  }
  // Other languages use their translation of the template.
  std::string ko = tracksCount(stringsFor("ko"), 7);
  // Only the number and the difference from the English text are checked, so the translations can
  // be reworded without breaking the test.
  EXPECT_THAT(ko, HasSubstr("7"));
  EXPECT_NE(ko, "7 tracks") << "Korean has its own template";
  EXPECT_NE(tracksCount(stringsFor("zh-Hans"), 7), "7 tracks");
}

}  // namespace
}  // namespace sonavel::ui
