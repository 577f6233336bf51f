// gMock matchers for `base::Result<T>` and `base::Error`.
//
//   EXPECT_THAT(store.Put(x), IsOk());
//   EXPECT_THAT(ParseFor("cs", id), IsOkAndHolds(Eq(want)));
//   EXPECT_THAT(r, ErrorIs(ErrClosed));              // by identity, through wrapping
//   EXPECT_THAT(r, ErrorHasText(HasSubstr("bad")));
//
// Each works on a Result<T> (any T), a std::expected<T, Error> or an Error
// (where "ok" means the empty error).
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>

#include "base/error.h"

namespace sonavel::base {
// Lets gtest print errors and results in failure messages.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "error \"" + e.Text() + "\"" : std::string("no error"));
}
}  // namespace sonavel::base

namespace sonavel::testing {

namespace internal {
inline const base::Error* ErrorOf(const base::Error& e) { return e ? &e : nullptr; }
template <class T>
const base::Error* ErrorOf(const std::expected<T, base::Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}
}  // namespace internal

MATCHER(IsOk, negation ? "is an error" : "is ok") {
  const base::Error* e = internal::ErrorOf(arg);
  if (e) *result_listener << "error: " << e->Text();
  return e == nullptr;
}

MATCHER_P(IsOkAndHolds, m, negation ? "is an error or holds another value" : "is ok and holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().Text();
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

MATCHER_P(ErrorIsPtr, id, std::string(negation ? "isn't" : "is") + " the error \"" +
                              std::string(id->Text()) + "\"") {
  const base::Error* e = internal::ErrorOf(arg);
  if (!e) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << e->Text();
  return base::Is(*e, *id);
}

// Sentinels cannot be copied, so the matcher keeps the sentinel's address.
inline auto ErrorIs(const base::ErrorId& id) { return ErrorIsPtr(&id); }

MATCHER_P(ErrorHasText, m, "is an error whose text " +
                               ::testing::DescribeMatcher<std::string>(m, negation)) {
  const base::Error* e = internal::ErrorOf(arg);
  if (!e) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(m, e->Text(), result_listener);
}

}  // namespace sonavel::testing

// Declares `lhs` from a Result, or fails the test (fatally, as ASSERT_*) with
// the error's text:
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto bus, DbusSession::Start());
//   SONAVEL_ASSERT_OK_AND_ASSIGN(Doc doc, ParseDoc(bytes));
// For functions returning void (test bodies, SetUp).
#define SONAVEL_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  SONAVEL_ASSERT_OK_AND_ASSIGN_IMPL_(SONAVEL_CONCAT_(sonavel_assert_, __LINE__), lhs, expr)
#define SONAVEL_ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                                   \
  ASSERT_TRUE(tmp.has_value()) << #expr << ": " << tmp.error().Text(); \
  lhs = std::move(tmp).value()
