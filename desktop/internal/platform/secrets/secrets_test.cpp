/*
 * Pins down the exact error texts, the order of the key rules and the size limits on both sides of
 * the boundary. Matching by identity is tested apart from the text, because callers branch on the
 * identity while the words go to logs and messages.
 */
#include "platform/secrets/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::platform::secrets {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

TEST(CheckKeyTest, FirstBrokenRuleWins) {
  struct Case {
    std::string service, account;
    const char* want;  // empty: passes
  };
  // Rows that break two rules fix the order: "a/b" with an empty account must name the slash,
  // since the service is finished before the account is looked at. The 257 and 256 byte rows sit
  // on either side of the limit.
  const Case cases[] = {
      {"", "", "secrets: invalid input: service is empty"},
      {"a/b", "", "secrets: invalid input: service contains '/'"},
      {std::string(257, 's'), "a", "secrets: invalid input: service is longer than 256 bytes"},
      {"\xff", "a", "secrets: invalid input: service is not UTF-8"},
      {"svc", std::string(257, 'a'), "secrets: invalid input: account is longer than 256 bytes"},
      {"svc", "a\tb", "secrets: invalid input: account contains a control character"},
      {"svc", "a\x7f", "secrets: invalid input: account contains a control character"},
      {"svc", "", "secrets: invalid input: account is empty"},
      // A text over the byte limit is refused before its encoding is looked at.
      {"svc", std::string(300, '\xff'), "secrets: invalid input: account is longer than 256 bytes"},
      {std::string(256, 's'), std::string(256, 'a'), ""},
      {"app.sonavel.Sonavel.account", "user\u0085name", ""},  // a C1 control passes
  };
  for (const auto& c : cases) {
    auto r = CheckKey(c.service, c.account);
    // An empty want means that the key must pass; the names are cut to 20 bytes in the failure
    // output.
    if (std::string_view(c.want).empty()) {
      EXPECT_THAT(r, IsOk()) << c.service.substr(0, 20) << " " << c.account.substr(0, 20);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidInput)) << c.want;
      EXPECT_THAT(r, ErrorHasText(c.want));
    }
  }
}

TEST(CheckSecretTest, Limits) {
  // Zero bytes are valid content: 2560 of them pass, and one more breaks the limit.
  std::vector<uint8_t> s(2560, 0);
  EXPECT_THAT(CheckSecret(s), IsOk());
  s.push_back(0);
  EXPECT_THAT(CheckSecret(s),
              ErrorHasText("secrets: invalid input: secret is longer than 2560 bytes"));
  EXPECT_THAT(CheckSecret({}), ErrorHasText("secrets: invalid input: empty secret"));
  EXPECT_THAT(CheckSecret({}), ErrorIs(ErrInvalidInput));
}

inline const base::ErrorId ErrCause{"linux: session bus: gone"};

TEST(UnavailableTest, WithAndWithoutCause) {
  base::Error bare = Unavailable();
  // The address is compared, not the text: without a cause the error is the identifier itself,
  // with no wrapper around it.
  EXPECT_EQ(bare.Id(), &ErrUnavailable);
  EXPECT_EQ(bare.Text(), "secrets: store unavailable");
  base::Error e = Unavailable(ErrCause);
  EXPECT_EQ(e.Text(), "secrets: store unavailable: linux: session bus: gone");
  EXPECT_TRUE(base::Is(e, ErrUnavailable));
  EXPECT_TRUE(base::Is(e, ErrCause));
}

}  // namespace
}  // namespace sonavel::platform::secrets
