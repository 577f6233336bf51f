/*
 * Checks that an error keeps both its text and its identity as it is wrapped, joined, stored in a
 * Result and passed up by the propagation macros. The two sentinels and two structured error types
 * serve as causes, and the tests look for them again with Is and As. Half, Quarter, Check and
 * CheckAsError form a call chain, so an error raised at the bottom crosses Result<int>,
 * Result<void> and plain Error before a matcher sees it.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::Not;

inline const ErrorId ErrClosed{"diag: closed"};
inline const ErrorId ErrFull{"diag: full"};

struct Failure {
  std::string Kind, Rule, Msg;
  std::string Text() const { return "import: " + Rule + ": " + Msg; }
};

// Unlike Failure, where the chain ends, this type has Unwrap, so a search can go on into Err.
struct ClassedError {
  std::string Path;
  Error Err;
  std::string Text() const { return Path + ": " + Err.Text(); }
  Error Unwrap() const { return Err; }
};

TEST(ErrorTest, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(Is(e, ErrClosed));
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ErrorTest, IsThroughThreeLevelsAndJoin) {
  Error l1 = Errorf("{}: log.jsonl", ErrClosed);
  Error l2 = Errorf("writer: {}", l1);
  Error l3 = Errorf("session end: {}", l2);
  EXPECT_EQ(l3.Text(), "session end: writer: diag: closed: log.jsonl");
  EXPECT_TRUE(Is(l3, ErrClosed));
  EXPECT_FALSE(Is(l3, ErrFull));

  Error joined = Errorf("{}: {}", l3, ErrFull);  // "%w: %w"
  EXPECT_TRUE(Is(joined, ErrClosed));
  EXPECT_TRUE(Is(joined, ErrFull));

  // Empty errors are skipped and add no blank line; a list of only empty ones joins to no error.
  Error lines = JoinLines({Error(), l2, Error(ErrFull)});
  EXPECT_EQ(lines.Text(), "writer: diag: closed: log.jsonl\ndiag: full");
  EXPECT_TRUE(Is(lines, ErrClosed));
  EXPECT_TRUE(Is(lines, ErrFull));
  EXPECT_FALSE(JoinLines({Error(), Error()}));
}

TEST(ErrorTest, PrintingAnErrorWithoutWrappingHidesItsIdentity) {
  // Text() hands Errorf a plain string, so the words survive but there is no cause to find.
  Error e = Errorf("failed: {}", Error(ErrClosed).Text());
  EXPECT_EQ(e.Text(), "failed: diag: closed");
  EXPECT_FALSE(Is(e, ErrClosed));
}

TEST(ErrorTest, StructuredValuesAreFoundThroughWrapping) {
  Error f = Error::Of(Failure{"schema", "S3", "bad favorite"});
  EXPECT_EQ(f.Text(), "import: S3: bad favorite");
  Error wrapped = Errorf("library: import: {}", f);
  const Failure* got = As<Failure>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Rule, "S3");
  EXPECT_EQ(As<ClassedError>(wrapped), nullptr);

  // A value with Unwrap keeps its cause reachable.
  Error c = Errorf("skin: {}", Error::Of(ClassedError{"pages/home.json", Error(ErrFull)}));
  EXPECT_EQ(c.Text(), "skin: pages/home.json: diag: full");
  EXPECT_TRUE(Is(c, ErrFull));
  ASSERT_NE(As<ClassedError>(c), nullptr);
  EXPECT_EQ(As<ClassedError>(c)->Path, "pages/home.json");
}

// Oddness is tested first, and -3 % 2 is -1, so -3 reports an odd value and not ErrClosed.
Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("half: odd value {}", v);
  if (v < 0) return ErrClosed;
  return v / 2;
}

Result<int> Quarter(int v) {
  SONAVEL_ASSIGN_OR_RETURN(int h, Half(v));
  SONAVEL_ASSIGN_OR_RETURN(auto q, Half(h));
  return q;
}

Result<void> Check(int v) {
  SONAVEL_RETURN_IF_ERROR(Quarter(v));
  if (v > 100) return Error(ErrFull);
  return Ok();
}

Error CheckAsError(int v) {
  SONAVEL_RETURN_IF_ERROR(Check(v));
  return Error();
}

TEST(ResultTest, PropagationHelpers) {
  EXPECT_THAT(Quarter(8), IsOkAndHolds(Eq(2)));
  // 6 halves to 3, and the second Half refuses 3, so the text names 3 and not 6.
  EXPECT_THAT(Quarter(6), ErrorHasText("half: odd value 3"));
  EXPECT_THAT(Quarter(-4), ErrorIs(ErrClosed));
  EXPECT_THAT(Check(8), IsOk());
  // 104 quarters cleanly to 26, so it gets past the macro and fails on the limit of 100.
  EXPECT_THAT(Check(104), ErrorIs(ErrFull));
  EXPECT_THAT(Check(6), Not(IsOk()));
  EXPECT_THAT(CheckAsError(8), IsOk());
  EXPECT_THAT(CheckAsError(-8), ErrorIs(ErrClosed));
}

TEST(ResultTest, ValueTypesConvertNaturally) {
  auto f = [](bool ok) -> Result<std::string> {
    if (!ok) return ErrClosed;
    return "text";
  };
  EXPECT_THAT(f(true), IsOkAndHolds(Eq("text")));
  EXPECT_THAT(f(false), ErrorIs(ErrClosed));
}

}  // namespace
}  // namespace sonavel::base
