#include "base/secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <type_traits>

namespace sonavel::base {

// A serializer someone might write for a Secret; the deleted one in
// secret.h must win over it.
[[maybe_unused]] void to_json(nlohmann::json& j, const Secret& s) { j = s.Reveal(); }

namespace {

// Turning a Secret into JSON, by construction or assignment, must not
// compile, even with the to_json above in reach.
static_assert(!std::is_constructible_v<nlohmann::json, Secret>);
static_assert(!std::is_constructible_v<nlohmann::json, const Secret&>);
static_assert(!std::is_assignable_v<nlohmann::json&, const Secret&>);
static_assert(!std::is_constructible_v<nlohmann::ordered_json, Secret>);
// No silent way to the bytes either.
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<std::string, Secret>);

TEST(SecretTest, PrintsRedactedEverywhere) {
  const Secret s("hunter2-token");
  EXPECT_EQ(fmt::format("{}", s), "REDACTED");
  EXPECT_EQ(fmt::format("token={:>10}", s), "token=  REDACTED");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "REDACTED");
  EXPECT_EQ(::testing::PrintToString(s), "REDACTED");
  EXPECT_EQ(s.Reveal(), "hunter2-token");
}

TEST(SecretTest, MovesAndAssignmentsLeaveNothingBehind) {
  Secret a("abc");
  Secret b(std::move(a));
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(b.Reveal(), "abc");

  Secret c("other");
  c = std::move(b);
  EXPECT_TRUE(b.Empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.Reveal(), "abc");

  Secret copy = c;
  c.Wipe();
  EXPECT_TRUE(c.Empty());
  EXPECT_EQ(copy.Reveal(), "abc");
}

TEST(SecretTest, TakeWipesTheSourceString) {
  std::string text = "a token that is longer than any short-string buffer";
  const char* buffer = text.data();
  const size_t size = text.size();
  Secret s = Secret::Take(std::move(text));
  EXPECT_EQ(s.Reveal(), "a token that is longer than any short-string buffer");
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)
  // The string's heap buffer is still allocated (clear keeps capacity) and
  // must hold zeros now.
  EXPECT_EQ(std::string_view(buffer, size), std::string(size, '\0'));
}

TEST(SecretTest, ConstantTimeComparison) {
  const Secret s("token-value");
  EXPECT_TRUE(s.Matches("token-value"));
  EXPECT_FALSE(s.Matches("token-valuf"));
  EXPECT_FALSE(s.Matches("token-valu"));
  EXPECT_FALSE(s.Matches(""));
  EXPECT_TRUE(Secret("") == Secret());
  EXPECT_TRUE(Secret("x") == Secret("x"));
  EXPECT_FALSE(Secret("x") == Secret("y"));
  EXPECT_TRUE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(SecretTest, SecureWipeZeroes) {
  std::vector<uint8_t> buf = {1, 2, 3, 4};
  SecureWipe(buf);
  EXPECT_EQ(buf, std::vector<uint8_t>(4, 0));
}

}  // namespace
}  // namespace sonavel::base
