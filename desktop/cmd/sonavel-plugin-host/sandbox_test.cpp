#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonavel::hostprogram {
namespace {

TEST(SandboxTest, MemoryLimitTakesMiBAndGiB) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"160MiB", uint64_t{160} << 20},
      {"1GiB", uint64_t{1} << 30},
      {"16383GiB", uint64_t{16383} << 30},
      {"", std::nullopt},
      {"160", std::nullopt},
      {"160MB", std::nullopt},
      {"160mib", std::nullopt},
      {"MiB", std::nullopt},
      {"0MiB", std::nullopt},
      {"-1MiB", std::nullopt},
      {"+1MiB", std::nullopt},
      {" 1MiB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"99999999999999999999GiB", std::nullopt},
      {"17179869184GiB", std::nullopt},  // 2^64 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemoryLimit(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace sonavel::hostprogram
