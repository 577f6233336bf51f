#include "base/crypto/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PemTest, EncodeWrapsAt64Characters) {
  EXPECT_EQ(PemEncode("TEST", Bytes("hello")),
            "-----BEGIN TEST-----\naGVsbG8=\n-----END TEST-----\n");
  std::vector<uint8_t> data(60, 0xAB);  // 80 characters
  const std::string pem = PemEncode("CERTIFICATE", data);
  const std::string b64 = Base64Encode(data);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) +
                     "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(PemEncode("X", {}), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(PemTest, DecodeSkipsWhatIsNotAWellFormedBlock) {
  const std::string text =
      "Subject: explanatory text before a block\n"
      "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n"  // CRLF lines
      "between blocks\n"
      "-----BEGIN B-----\naGVsbG8=\n-----END C-----\n"  // END names another type
      "-----BEGIN D-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8=\n-----END D-----\n"  // headers
      "-----BEGIN E-----\naGVsbG8!\n-----END E-----\n"                            // bad base64
      "x -----BEGIN F-----\naGVsbG8=\n-----END F-----\n"   // BEGIN inside a line
      "-----BEGIN G-----\n aGVs bG8= \n-----END G-----\n"  // blanks inside a line
      "-----BEGIN H-----\naGVsbG8=\n";                     // no END
  std::string_view rest = text;
  std::vector<std::string> types;
  while (auto block = PemDecodeNext(rest)) {
    types.push_back(block->type);
    EXPECT_EQ(block->bytes, Bytes("hello")) << block->type;
  }
  EXPECT_THAT(types, ::testing::ElementsAre("A", "G"));
  EXPECT_TRUE(rest.empty());
}

TEST(PemTest, FindTakesTheFirstBlockOfTheType) {
  const std::string text = PemEncode("PRIVATE KEY", Bytes("key")) +
                           PemEncode("CERTIFICATE", Bytes("leaf")) +
                           PemEncode("CERTIFICATE", Bytes("ca"));
  EXPECT_THAT(PemFind(text, "CERTIFICATE"), IsOkAndHolds(Eq(Bytes("leaf"))));
  EXPECT_THAT(PemFind(text, "PRIVATE KEY"), IsOkAndHolds(Eq(Bytes("key"))));
  EXPECT_THAT(PemFind(text, "PUBLIC KEY"), ErrorIs(ErrBadPem));
  EXPECT_THAT(PemFind("", "CERTIFICATE"), ErrorIs(ErrBadPem));
}

}  // namespace
}  // namespace sonavel::base::crypto
