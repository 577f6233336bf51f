#include "qrcode/qrcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::qrcode {
namespace {

using ::sonavel::testing::ErrorHasText;

bool Dark(const Symbol& s, int x, int y) {
  return (static_cast<unsigned char>(s.bitmap[static_cast<size_t>(y * s.stride + x / 8)]) >>
          (7 - x % 8)) &
         1;
}

// A printable payload of n bytes that differs along its length.
std::string Payload(size_t n) {
  std::string p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<char>('A' + (i * 7 + i / 26) % 26));
  return p;
}

TEST(QrcodeTest, TheSmallestVersionAtLevelM) {
  struct Case {
    size_t bytes;
    int size;  // 0: too long
  };
  const Case cases[] = {{1, 21}, {14, 21}, {15, 25}, {2331, 177}, {2332, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto s = Encode(Payload(c.bytes));
    if (c.size == 0) {
      EXPECT_THAT(s, ErrorHasText("qrcode: payload too long"));
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->size, c.size);
    EXPECT_EQ(s->stride, (c.size + 7) / 8);
    EXPECT_EQ(s->bitmap.size(), static_cast<size_t>(s->stride * s->size));
  }
  EXPECT_THAT(Encode(""), ErrorHasText("qrcode: empty payload"));
}

// Payloads of versions 1, 2, 10, 27 and 40: finder patterns in their
// corners, level M and mask 0 in the format bits, and zbarimg reads the
// payload back byte for byte.
TEST(QrcodeTest, AReaderDecodesEveryVersion) {
  if (auto r = testing::RequireProgram("zbarimg"); !r) GTEST_SKIP() << r.error().Text();
  testing::TempDir dir;
  for (size_t n : {10u, 20u, 200u, 1100u, 2331u}) {
    SCOPED_TRACE(n);
    std::string payload = Payload(n);
    auto s = Encode(payload);
    ASSERT_TRUE(s) << s.error().Text();
    const int versions[] = {1, 2, 10, 27, 40};
    EXPECT_THAT(versions, ::testing::Contains((s->size - 17) / 4));
    // Finder patterns: a dark ring, a light ring, a dark 3×3 core.
    for (auto [ox, oy] : {std::pair{0, 0}, std::pair{s->size - 7, 0}, std::pair{0, s->size - 7}}) {
      for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 7; ++x) {
          int ring = std::min({x, y, 6 - x, 6 - y});
          EXPECT_EQ(Dark(*s, ox + x, oy + y), ring != 1) << ox << "," << oy << " " << x << "," << y;
        }
      }
    }
    // Format bits 14..0 beside the top-left finder: row 8 then column 8.
    int fmt = 0;
    const std::pair<int, int> at[] = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8},
                                      {5, 8}, {7, 8}, {8, 8}, {8, 7}, {8, 5},
                                      {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
    for (auto [x, y] : at) fmt = fmt << 1 | Dark(*s, x, y);
    // Level M (00) and mask 000 give all-zero data, whose code word is the mask.
    EXPECT_EQ(fmt, 0x5412);

    // A grey map with a quiet zone of 4 modules, 4 pixels a module.
    const int scale = 4, side = (s->size + 8) * scale;
    std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int py = 0; py < side; ++py) {
      for (int px = 0; px < side; ++px) {
        int x = px / scale - 4, y = py / scale - 4;
        bool dark = x >= 0 && y >= 0 && x < s->size && y < s->size && Dark(*s, x, y);
        pgm.push_back(dark ? '\0' : '\xff');
      }
    }
    std::filesystem::path file = dir.Write("qr.pgm", pgm);
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        testing::ProgramResult r,
        testing::RunProgram({.argv = {"zbarimg", "--raw", "-q", "-Sbinary", file.string()}}));
    EXPECT_EQ(r.out, payload);
  }
}

}  // namespace
}  // namespace sonavel::qrcode
