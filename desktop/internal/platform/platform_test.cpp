/*
 * Pins the texts, codes and matching of missing-component errors, the container names, and the
 * parsing of time-zone settings and paths. The error tests build values with MissingComponent and
 * look at them through base::Is and base::As, as a caller would. The zone tests compare plain
 * strings, where an empty result means the input was refused.
 */
#include "platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::platform {
namespace {

// Stands in for a host's own failure, so the tests can tell whether the cause is still found
// beside the codec mark.
inline const base::ErrorId ErrProbe{"probe: no element"};

TEST(ComponentMissingTest, CodecAndOtherComponents) {
  base::Error aac = MissingComponent({.Component = "AAC decoder", .Cause = ErrProbe});
  EXPECT_EQ(aac.Text(), "platform: missing AAC decoder: probe: no element");
  EXPECT_TRUE(base::Is(aac, ErrCodecMissing));
  EXPECT_TRUE(base::Is(aac, ErrProbe));
  ASSERT_NE(base::As<ComponentMissingError>(aac), nullptr);
  EXPECT_EQ(base::As<ComponentMissingError>(aac)->Code(), "codec_missing");

  // Adding context with Errorf must keep the chain, or callers further up could not recognise a
  // missing codec.
  base::Error wrapped = base::Errorf("decode: open: {}", aac);
  EXPECT_TRUE(base::Is(wrapped, ErrCodecMissing));

  base::Error mfp = MissingComponent({.Component = "Media Feature Pack"});
  EXPECT_TRUE(base::Is(mfp, ErrCodecMissing));
  EXPECT_EQ(mfp.Text(), "platform: missing Media Feature Pack");

  base::Error ss = MissingComponent({.Component = "Secret Service"});
  EXPECT_EQ(ss.Text(), "platform: missing Secret Service");
  EXPECT_FALSE(base::Is(ss, ErrCodecMissing));
  EXPECT_EQ(base::As<ComponentMissingError>(ss)->Code(), "component_missing");
  // The match is by exact name.
  EXPECT_FALSE(base::Is(MissingComponent({.Component = "aac decoder"}), ErrCodecMissing));
}

TEST(ContainerTest, Names) {
  EXPECT_EQ(String(Container::kADTS), "ADTS");
  EXPECT_EQ(String(Container::kLOAS), "LOAS");
  // 0 and 3 lie just outside the two enumerators, 1 and 2.
  EXPECT_EQ(String(static_cast<Container>(0)), "unknown");
  EXPECT_EQ(String(static_cast<Container>(3)), "unknown");
}

TEST(ZoneTest, FromTZ) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The POSIX rule strings fail on characters such as "<" and ",". "/etc/localtime" is a path
  // without "zoneinfo/", and "Europe/../etc" fails on its ".." part.
  const Case cases[] = {
      {"  :Europe/Berlin \t", "Europe/Berlin"},
      {"/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"},
      {":/usr/share/zoneinfo/right/Asia/Tokyo", "Asia/Tokyo"},
      {"./zoneinfo/America/New_York", "America/New_York"},
      {"UTC", "UTC"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"Europe//Berlin", ""},
      {"../x", ""},
      {"Europe/../etc", ""},
      {"<+03>-3", ""},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
      {"", ""},
      {"/etc/localtime", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneFromTZ(c.in), c.want) << c.in;
}

TEST(ZoneTest, FromPath) {
  EXPECT_EQ(ZoneFromPath("/a/zoneinfo/b/zoneinfo/Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(ZoneFromPath("/usr/share/zoneinfo/posix/right/UTC"), "UTC");
  // Each prefix is dropped at most once and only in this order.
  EXPECT_EQ(ZoneFromPath("/zoneinfo/right/posix/UTC"), "posix/UTC");
  EXPECT_EQ(ZoneFromPath("/usr/share/tz/Europe/Berlin"), "");
  // 64 bytes is the longest name accepted; the prefix before it does not count.
  EXPECT_EQ(ZoneFromPath("/zoneinfo/" + std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(ZoneFromPath("/zoneinfo/" + std::string(65, 'a')), "");
  EXPECT_EQ(ZoneFromPath("/zoneinfo/"), "");
}

}  // namespace
}  // namespace sonavel::platform
