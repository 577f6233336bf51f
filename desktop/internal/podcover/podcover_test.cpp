#include "podcover/podcover.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonavel::podcover {
namespace {

const std::string kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kHash(64, 'a');

TEST(PodcoverTest, URLsOnlyForShowKeys) {
  EXPECT_EQ(URL(kGuid), "https://api.sonavel.app/v1/artwork/podcast?show=" + kGuid);
  EXPECT_EQ(URL(kHash), "https://api.sonavel.app/v1/artwork/podcast?show=" + kHash);
  for (std::string bad : {std::string(64, 'A'), std::string("00000000-0000-0000-0000-000000000000"),
                          std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), std::string(""),
                          std::string("show&x=1")}) {
    EXPECT_EQ(URL(bad), "") << bad;
  }
}

TEST(PodcoverTest, OnlyShareableFeedsGetAddresses) {
  EXPECT_EQ(Address(kGuid, "https://feeds.example.com/show.xml"), URL(kGuid));
  EXPECT_EQ(Address(kGuid, ""), "");
  EXPECT_EQ(Address(kGuid, "ftp://feeds.example.com/show.xml"), "");
  EXPECT_EQ(Address(kGuid, "https://user:pw@feeds.example.com/show.xml"), "");
  EXPECT_EQ(Address(kGuid, "https://feeds.example.com/show.xml?token=0123456789abcdef0123"), "");
  EXPECT_EQ(Address("nope", "https://feeds.example.com/show.xml"), "");
}

TEST(PodcoverTest, KeysComeBackOnlyFromTheExactForm) {
  EXPECT_EQ(Key(URL(kGuid)), kGuid);
  EXPECT_EQ(Key(URL(kHash)), kHash);
  EXPECT_EQ(Key("https://API.Sonavel.APP/v1/artwork/podcast?show=" + kGuid), kGuid);
  std::string u = URL(kGuid);
  for (const std::string& bad : std::vector<std::string>{
           u + "&x=1",
           u + "&show=" + kHash,
           u + "#frag",
           "https://me@api.sonavel.app/v1/artwork/podcast?show=" + kGuid,
           "http://api.sonavel.app/v1/artwork/podcast?show=" + kGuid,
           "https://api.sonavel.app.evil/v1/artwork/podcast?show=" + kGuid,
           "https://api.sonavel.app/v1/artwork/podcast/?show=" + kGuid,
           "https://api.sonavel.app/v1/artwork/podcast?show=" + std::string(64, 'A'),
           "https://api.sonavel.app/v1/artwork/podcast?SHOW=" + kGuid,
           "https://api.sonavel.app/v1/artwork/podcast",
           "not a url",
       }) {
    EXPECT_EQ(Key(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sonavel::podcover
