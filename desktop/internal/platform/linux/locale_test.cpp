/*
 * Checks how the region, interface language, time zone and date format are derived from
 * environment variables and, for the zone, from two files as well. Table cases install their
 * variables through ScopedLocaleEnv, call the function and print the environment on a mismatch.
 * The environment belongs to the whole process, so one guard is gone before the next is built. The
 * zone test passes paths in a temporary folder, which keeps the machine's own settings out of the
 * result.
 */
#include "platform/linux/locale.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace sonavel::platform::linux {
namespace {

using ::sonavel::testing::TempDir;
using Env = std::map<std::string, std::string>;

// Sets exactly the given locale variables for its lifetime (the others
// unset), then restores what was there.
class ScopedLocaleEnv {
 public:
  explicit ScopedLocaleEnv(const Env& vars) {
    // This list has to cover every variable a case sets: one missing here would be neither cleared
    // before the case nor restored after it.
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LC_TIME", "LANG", "LANGUAGE", "TZ"}) {
      const char* old = std::getenv(n);
      // Copied before the unset below, because the pointer from getenv may not stay valid after
      // it.
      saved_[n] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(n);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedLocaleEnv() {
    for (const auto& [k, v] : saved_) {
      // An empty optional marks a variable that was not set, which differs from one set to an
      // empty string.
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LocaleTest, Region) {
  struct Case {
    Env env;
    const char* want;
  };
  // A blank LC_ALL counts as unset, so LC_MESSAGES decides and fr_CA gives CA although LANG names
  // US. Encoding and modifier suffixes are dropped: sr_RS@latin gives RS.
  const Case cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "US"},
      {{{"LANG", "sr_RS@latin"}}, "RS"},
      {{{"LANG", "de"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "   "}, {"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "en_US"}}, "CA"},
      {{{"LC_ALL", " pt_BR "}, {"LANG", "en_US"}}, "BR"},
      {{{"LC_TIME", "de_DE"}}, ""},  // the time locale is not the effective one
      {{{"LANG", "en_us"}}, "us"},   // unchanged and unchecked
      {{}, ""},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnv env(c.env);
    EXPECT_EQ(Region(), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(LocaleTest, UILanguage) {
  struct Case {
    Env env;
    const char* want;
  };
  // LANGUAGE is a colon-separated list whose first non-blank entry wins, so "::ru:en" gives ru.
  // With no such entry the locale itself is returned whole, encoding included.
  const Case cases[] = {
      {{{"LANGUAGE", "::ru:en"}, {"LANG", "de_DE.UTF-8"}}, "ru"},
      {{{"LANGUAGE", " : "}, {"LANG", "ru_RU.UTF-8"}}, "ru_RU.UTF-8"},
      {{{"LANG", "ru_RU.UTF-8"}}, "ru_RU.UTF-8"},
      {{{"LC_MESSAGES", "sr_RS@latin"}}, "sr_RS@latin"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnv env(c.env);
    EXPECT_EQ(UILanguage(), c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(LocaleTest, TimeZone) {
  TempDir dir;
  LocaleFiles files{.timezone = (dir / "timezone").string(),
                    .localtime = (dir / "localtime").string()};
  auto link = [&](const std::string& target) {
    // create_symlink fails on an existing path, so the earlier link goes first. The targets need
    // not exist; the zone name is taken from the link's text.
    std::filesystem::remove(files.localtime);
    std::filesystem::create_symlink(target, files.localtime);
  };
  {
    // The leading colon is dropped from the result.
    ScopedLocaleEnv env(Env{{"TZ", ":Asia/Tokyo"}});
    EXPECT_EQ(TimeZone(files), "Asia/Tokyo");
  }
  ScopedLocaleEnv env(Env{{"TZ", "<+03>-3"}});  // a POSIX rule: falls through
  dir.Write("timezone", "Europe/Berlin\nignored\n");
  EXPECT_EQ(TimeZone(files), "Europe/Berlin");
  // A path is not accepted as a zone name here, so the link is consulted next.
  dir.Write("timezone", "/usr/share/zoneinfo/Europe/Paris\n");
  link("../usr/share/zoneinfo/America/New_York");
  EXPECT_EQ(TimeZone(files), "America/New_York");
  dir.Write("timezone", "not a zone!\n");
  // The posix/ folder level is not part of the zone name.
  link("/usr/share/zoneinfo/posix/Asia/Seoul");
  EXPECT_EQ(TimeZone(files), "Asia/Seoul");
  std::filesystem::remove(files.timezone);
  link("/etc/somewhere/else");
  EXPECT_EQ(TimeZone(files), "");
  // Removing the link first lets the write create a regular file instead of following it.
  std::filesystem::remove(files.localtime);
  dir.Write("localtime", "TZif2...");  // a regular file says nothing
  EXPECT_EQ(TimeZone(files), "");
}

TEST(LocaleTest, FormatDate) {
  // 2025-01-31T23:30:00Z
  base::timeutil::Time t = *base::timeutil::ParseRFC3339("2025-01-31T23:30:00Z");
  struct Case {
    Env env;
    const char* want;
  };
  // LC_ALL goes before LC_TIME and LC_TIME before LANG. Language and region count together: fr_CA
  // gives the ISO form, fr_FR gives slashes.
  const Case cases[] = {
      {{{"LC_TIME", "en_GB.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "31/01/2025"},
      {{{"LANG", "en_US.UTF-8"}}, "01/31/2025"},
      {{{"LANG", "de_AT.UTF-8"}}, "31.01.2025"},
      {{{"LANG", "C"}}, "2025-01-31"},
      {{}, "2025-01-31"},
      {{{"LANG", "ko_KR.UTF-8"}}, "2025년 01월 31일"},
      {{{"LANG", "ja_JP.UTF-8"}}, "2025年01月31日"},
      {{{"LANG", "hu_HU.UTF-8"}}, "2025. 01. 31."},
      {{{"LANG", "fr_CA.UTF-8"}}, "2025-01-31"},
      {{{"LANG", "fr_FR.UTF-8"}}, "31/01/2025"},
      {{{"LANG", "nl_NL"}}, "31-01-2025"},
      {{{"LANG", "EN_us"}}, "2025-01-31"},  // keys are compared with their case
      {{{"LC_ALL", "sv_SE"}, {"LC_TIME", "en_US"}}, "2025-01-31"},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnv env(c.env);
    EXPECT_EQ(FormatDate(t), c.want) << ::testing::PrintToString(c.env);
  }
  ScopedLocaleEnv env(Env{{"LANG", "de_DE.UTF-8"}});
  // 23:30 UTC plus 3600 seconds is 00:30 on 1 February.
  EXPECT_EQ(FormatDate(t, 3600), "01.02.2025");  // the caller's zone decides the day
}

TEST(LocaleTest, FactsForGeo) {
  ScopedLocaleEnv env(Env{{"LANG", "de_AT.UTF-8"}, {"TZ", "Europe/Vienna"}});
  Locale locale;
  EXPECT_EQ(geo::NormalizeRegion(*locale.Region()), "AT");
  // UILanguage keeps the whole de_AT.UTF-8, and the normalizer cuts it to de.
  EXPECT_EQ(geo::NormalizeLanguage(*locale.UILanguage()), "de");
  EXPECT_EQ(*locale.TimeZone(), "Europe/Vienna");
}

}  // namespace
}  // namespace sonavel::platform::linux
