/*
 * Feeds Repair one table of texts, some damaged and some to be left alone, and compares both the
 * text and the flag. Damaged input is either spelled out in bytes or made by Mangle.
 */
#include "lanserver/tagfix/tagfix.h"

#include <gtest/gtest.h>

#include "base/unicode/codepage.h"

namespace sonavel::lanserver::tagfix {
namespace {

// What a Latin-1 reader makes of Windows-1251 bytes.
std::string Mangle(std::string_view cyrillic) {
  // The result is dereferenced unchecked, so the text must consist of characters that Windows-1251
  // has.
  std::string bytes =
      *base::unicode::EncodeCodepage(base::unicode::Codepage::kWindows1251, cyrillic);
  return base::unicode::DecodeCodepage(base::unicode::Codepage::kISO8859_1, bytes);
}

// In the Ææ° case the two letters form a pair and would become Жж, but byte B0 is the degree sign
// in Windows-1251 as well, which RussianText does not accept, so the whole text stays.
TEST(Repair, GivesCyrillicBackAndLeavesOtherTextsAlone) {
  struct Case {
    std::string in, want;
    bool repaired;
  } cases[] = {
      {"\xC3\x8A\xC3\xA8\xC3\xAD\xC3\xAE", "Кино", true},  // Êèíî
      {Mangle("«Группа крови» — 1988 №1…"), "«Группа крови» — 1988 №1…", true},
      {"Caf\xC3\xA9", "Caf\xC3\xA9", false},                            // one accented letter
      {"Кино", "Кино", false},                                          // already Cyrillic
      {"\xC3\x86\xC3\xA6\xC2\xB0", "\xC3\x86\xC3\xA6\xC2\xB0", false},  // Ææ°: the degree sign
      {"\xC3\xA9\xC3\xA9\xFF", "\xC3\xA9\xC3\xA9\xFF", false},          // invalid UTF-8
      {"plain ascii", "plain ascii", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto [out, repaired] = Repair(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(repaired, c.repaired) << c.in;
  }
}

}  // namespace
}  // namespace sonavel::lanserver::tagfix
