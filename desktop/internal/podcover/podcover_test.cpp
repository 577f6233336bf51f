/*
 * Checks that addresses are made only for well-formed keys and shareable feeds, and that Key
 * undoes URL while turning down near misses. Expected addresses are built from kServiceAPI, so the
 * tests hold for whichever service origin the build carries.
 */
#include "podcover/podcover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace sonavel::podcover {
namespace {

const std::string kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kHash(64, 'a');
const std::string kService(kServiceAPI);
// The service API's host, e.g. "api.example".
const std::string kHost = kService.substr(kService.find("//") + 2);

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PodcoverTest, URLsOnlyForShowKeys) {
  EXPECT_EQ(URL(kGuid), kService + "/v1/artwork/podcast?show=" + kGuid);
  EXPECT_EQ(URL(kHash), kService + "/v1/artwork/podcast?show=" + kHash);
  // Upper-case digits fail in both key forms. The last entry would add a second query parameter if
  // it were pasted into the address unescaped.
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
  // Here the feed is shareable and the key is not, so the refusal comes from URL.
  EXPECT_EQ(Address("nope", "https://feeds.example.com/show.xml"), "");
}

TEST(PodcoverTest, KeysComeBackOnlyFromTheExactForm) {
  EXPECT_EQ(Key(URL(kGuid)), kGuid);
  EXPECT_EQ(Key(URL(kHash)), kHash);
  // Only the host is upper-cased; the path and the parameter name must still match by case.
  EXPECT_EQ(Key("https://" + Upper(kHost) + "/v1/artwork/podcast?show=" + kGuid), kGuid);
  std::string u = URL(kGuid);
  // Most entries differ from a good address in one respect. The ".evil" host begins with the real
  // one, which shows that the whole host is compared and not a prefix.
  for (const std::string& bad : std::vector<std::string>{
           u + "&x=1",
           u + "&show=" + kHash,
           u + "#frag",
           "https://me@" + kHost + "/v1/artwork/podcast?show=" + kGuid,
           "http://" + kHost + "/v1/artwork/podcast?show=" + kGuid,
           "https://" + kHost + ".evil/v1/artwork/podcast?show=" + kGuid,
           kService + "/v1/artwork/podcast/?show=" + kGuid,
           kService + "/v1/artwork/podcast?show=" + std::string(64, 'A'),
           kService + "/v1/artwork/podcast?SHOW=" + kGuid,
           kService + "/v1/artwork/podcast",
           "not a url",
       }) {
    EXPECT_EQ(Key(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace sonavel::podcover
