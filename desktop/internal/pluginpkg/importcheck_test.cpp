// Import checks and display names.
#include "pluginpkg/importcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginpkg/testsupport/package_builder.h"
#include "testing/matchers.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::IsOk;

template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : KindOf(r.error()) + " " + RuleOf(r.error());
}

// The last four rows fix the cut. 80 characters stay whole and 81 become 79 and the ellipsis. With
// 78 letters, a blank and "yz" the cut falls right after the blank, which is dropped, so 78
// letters and the ellipsis remain. In the last row the first letter takes two bytes but counts as
// one.
TEST(ImportCheckTest, DisplayName) {
  struct Case {
    std::string in, want;
  };
  const std::string ellipsis = "\xe2\x80\xa6";
  const Case cases[] = {
      {"  Hello\t\tWorld  ", "Hello World"},
      {"Hel\xe2\x80\x8blo", "Hello"},        // zero-width space dropped
      {"one\xe2\x80\xa8two", "one two"},     // line separator is white space
      {"soft\xc2\xadhyphen", "softhyphen"},  // U+00AD dropped
      {"a\xc2\xa0\xc2\xa0"
       "b",
       "a b"},  // no-break spaces
      {"\xe2\x80\xae"
       "evil",
       "evil"},  // direction override dropped
      {"\xe2\x80\x8b", ""},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::string(79, 'x') + ellipsis},
      {std::string(78, 'x') + " yz", std::string(78, 'x') + ellipsis},
      {"\xd0\x96" + std::string(80, 'y'), "\xd0\x96" + std::string(78, 'y') + ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayName(c.in), c.want) << c.in;
}

TEST(ImportCheckTest, ManifestNameAndImport) {
  testsupport::PackageBuilder b;
  b.Manifest["name"] = "  Hello\tRadio ";
  EXPECT_EQ(ManifestName(b.Files().at("manifest.json")), "Hello Radio");
  // The raw name keeps its blanks and tab; CheckImport relies on this form, because DisplayName
  // removes what it has to find.
  EXPECT_EQ(rawManifestName(b.Files().at("manifest.json")), "  Hello\tRadio ");
  EXPECT_EQ(rawManifestName("{\"name\":1}"), "");
  EXPECT_EQ(rawManifestName("[\"name\"]"), "");
  EXPECT_EQ(rawManifestName("{"), "");

  // Builds, verifies and only then checks, since CheckImport takes the result of Verify. A failed
  // Verify gives a text that no expectation below matches.
  auto check = [](testsupport::PackageBuilder& pb) {
    auto v = Verify(pb.Build().Archive, testsupport::VerifyOptionsFor(pb.Key));
    EXPECT_THAT(v, IsOk());
    return v ? outcome(CheckImport(*v)) : "verify failed";
  };
  testsupport::PackageBuilder plain;
  EXPECT_EQ(check(plain), "ok");
  testsupport::PackageBuilder soft;
  soft.Manifest["name"] = "Hello\xc2\xadRadio";
  EXPECT_EQ(check(soft), "schema I2");
  testsupport::PackageBuilder tab;
  // A tab is a control character, so the import is refused although DisplayName would turn it into
  // a blank.
  tab.Manifest["name"] = "Hello\tRadio";
  EXPECT_EQ(check(tab), "schema I2");
  testsupport::PackageBuilder device;
  device.Extra["assets/com1.png"] = "png";
  EXPECT_EQ(check(device), "archive I1");
  testsupport::PackageBuilder notDevice;
  notDevice.Extra["assets/com10.png"] = "png";
  EXPECT_EQ(check(notDevice), "ok");
}

// Each segment is tested up to its first dot, so "a/PRN.x.y" matches as "prn", and "CoM9/b"
// matches through its directory.
TEST(ImportCheckTest, DeviceNames) {
  for (std::string_view p :
       {"ui/con.json", "assets/lpt1.png", "docs/aux.md", "nul", "a/PRN.x.y", "CoM9/b"}) {
    EXPECT_TRUE(hasDeviceName(p)) << p;
  }
  for (std::string_view p : {"assets/com10.png", "ui/console.json", "lpt0", "a/xnul"}) {
    EXPECT_FALSE(hasDeviceName(p)) << p;
  }
}

TEST(ImportCheckTest, Versions) {
  EXPECT_THAT(CheckImportVersion("1.0.0", ""), IsOk());
  // An empty floor returns before either text is parsed, so even junk passes.
  EXPECT_THAT(CheckImportVersion("junk", ""), IsOk());
  EXPECT_THAT(CheckImportVersion("1.2.3", "1.2.3"), IsOk());
  EXPECT_THAT(CheckImportVersion("1.10.0", "1.9.9"), IsOk());
  EXPECT_EQ(outcome(CheckImportVersion("1.9.9", "1.10.0")), "rollback I3");
  EXPECT_EQ(outcome(CheckImportVersion("1.2", "1.2")), "schema I3");
  EXPECT_EQ(outcome(CheckImportVersion("1.0.0", "01.0.0")), "schema I3");
}

TEST(ImportCheckTest, CompareVersions) {
  EXPECT_EQ(*compareVersions("1.10.0", "1.9.0", "C4"), 1);
  EXPECT_EQ(*compareVersions("0.0.0", "0.0.0", "C4"), 0);
  EXPECT_EQ(*compareVersions("1.2.3", "1.2.4", "C4"), -1);
  // Beyond 64 bits: refused when reached, not when an earlier part decides.
  EXPECT_EQ(*compareVersions("1.0.99999999999999999999", "2.0.0", "U3"), -1);
  // The first parts tie, so the oversized second part is reached and refused; in the case above, 1
  // against 2 settles the order before the oversized third part matters.
  EXPECT_EQ(outcome(compareVersions("2.99999999999999999999.0", "2.0.0", "U3")), "schema U3");
  // The third argument comes back as the rule of the error, which lets each caller report its own
  // code.
  EXPECT_EQ(outcome(compareVersions("1.2.3", "1.2.3.4", "X9")), "schema X9");
}

}  // namespace
}  // namespace sonavel::pluginpkg
