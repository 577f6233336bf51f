#include "metadata/stationname/stationname.h"

#include <gtest/gtest.h>

namespace sonavel::metadata {
namespace {

TEST(SplitStationNameTest, Forms) {
  struct Case {
    const char* name;
    const char* base;
    const char* label;
  };
  const Case cases[] = {
      {"Jazz FM (AAC 64)", "Jazz FM", "AAC 64k"},
      {"rock radio - mp3 128", "rock radio", "MP3 128k"},
      {"  Radio X [he-aac 48kbps]  ", "Radio X", "HE-AAC 48k"},
      {"Radio X | aac+", "Radio X", "AAC+"},
      {"Radio Y — 96 kb/s", "Radio Y", "96k"},
      {"Radio Z (FLAC)", "Radio Z", "FLAC"},
      {"Classic 96 kbps", "Classic", "96k"},
      {"FM 99 128k", "FM 99", "128k"},
      // A bitrate without a unit after a separator is no quality suffix.
      {"Radio - 128", "Radio - 128", ""},
      // The separator needs white space on both sides.
      {"Hits-MP3", "Hits-MP3", ""},
      {"Radio 1", "Radio 1", ""},
      {"1234 kbps", "1234 kbps", ""},
      // The base is the shortest text that lets the rest match.
      {"A - B - MP3", "A - B", "MP3"},
  };
  for (const Case& c : cases) {
    SplitName got = SplitStationName(c.name);
    EXPECT_EQ(got.Base, c.base) << c.name;
    EXPECT_EQ(got.Label, c.label) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::metadata
