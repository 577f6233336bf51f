/*
 * Drives ToASCII and ToUnicode with tables of names and checks the converted text or the reported
 * faults. The first two tests rely on the default options, while the later ones pass an options
 * value to switch single checks on or off. Failures are checked as an error kind, as a typed error
 * that carries the input and a list of faults, and as message text.
 */
#include "base/unicode/idna.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base::unicode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Contains;

// Input that is already in ACE form must come back as it went in, so converting twice gives the
// same result as converting once.
TEST(IDNATest, ToASCII) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Bücher.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},  // nontransitional: ß kept
      {"EXAMPLE.com", "example.com"},
      {"example.com.", "example.com."},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a..b", "a..b"},                        // no DNS length check by default
      {"ｅｘａｍｐｌｅ。com", "example.com"},  // width and ideographic full stop mapped
  };
  for (const auto& c : cases) EXPECT_THAT(ToASCII(c.in), IsOkAndHolds(c.want)) << c.in;
}

TEST(IDNATest, ToUnicode) {
  EXPECT_THAT(ToUnicode("xn--bcher-kva.example"), IsOkAndHolds("bücher.example"));
  EXPECT_THAT(ToUnicode("xn--e1afmkfd.xn--p1ai"), IsOkAndHolds("пример.рф"));
  // Mapping applies in this direction too: the capitals are folded, while ß stays and does not
  // become "ss".
  EXPECT_THAT(ToUnicode("Faß.DE"), IsOkAndHolds("faß.de"));
}

TEST(IDNATest, Errors) {
  // Each row breaks one rule. The last two need verifyDNSLength: a label may hold 63 bytes, so 64
  // letters are one too many.
  const struct {
    std::string in;
    IDNAOptions opts;
    std::string fault;
  } cases[] = {
      {"a_b.example", {}, "disallowed"},
      {"-abc.example", {}, "leading hyphen"},
      {"abc-.example", {}, "trailing hyphen"},
      {"ab--c.example", {}, "hyphens in 3rd and 4th position"},
      {"xn--a.example", {}, "invalid ACE label"},
      {"a\u200Db.example", {}, "contextj"},
      {"\u05D0a.example", {}, "bidi"},
      {"a..b", {.verifyDNSLength = true}, "empty label"},
      {std::string(64, 'a') + ".example", {.verifyDNSLength = true}, "label too long"},
  };
  for (const auto& c : cases) {
    auto r = ToASCII(c.in, c.opts);
    ASSERT_THAT(r, ErrorIs(ErrIDNA)) << c.in;
    const IDNAError* e = As<IDNAError>(r.error());
    // Stops here on a null pointer, because the next lines read through it.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Input, c.in);
    // Looks for the fault among those listed, so a name that breaks further rules still passes.
    EXPECT_THAT(e->Errors, Contains(c.fault)) << c.in;
  }
  EXPECT_THAT(ToASCII("a_b.example"),
              ErrorHasText("unicode: invalid domain name \"a_b.example\": disallowed"));
}

TEST(IDNATest, OptionsSwitchChecksOff) {
  EXPECT_THAT(ToASCII("a_b.example", {.useSTD3Rules = false}), IsOkAndHolds("a_b.example"));
  EXPECT_THAT(ToASCII("ab--c.example", {.checkHyphens = false}), IsOkAndHolds("ab--c.example"));
  // With the bidi check off, the mixed-direction label is encoded.
  EXPECT_THAT(ToASCII("\u05D0a.example", {.checkBidi = false}), IsOkAndHolds("xn--a-zhc.example"));
}

}  // namespace
}  // namespace sonavel::base::unicode
