// The classification of refusals into codes, row by row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/release/release.h"
#include "updatesource/internal.h"
#include "updatesource/source.h"

namespace sonavel::updatesource {
namespace {

namespace release = contracts::release;

// A release-contract error whose rule is what the table expects back: Rule("UM6") must give the
// code "UM6", while "UX9", a rule that classify does not know, falls to "x6.network".
base::Error Rule(std::string rule) {
  return base::Error::Of(release::Error{"semantic", std::move(rule), "x"});
}
base::Error Status(int code) { return base::Error::Of(statusError{"https://h/x", code}); }

// The rows set three things against each other: the step passed by the caller, a step marked
// inside the error with stepError, and the kind of the error. ErrStalled marked "x1" but
// classified with "x5" must give "x1.stalled". Some codes ignore the step: ErrNotHTTPS is
// "x6.scheme" with "" and with "x2" alike.
TEST(Classify, Table) {
  struct Case {
    std::string name;
    std::string step;
    base::Error err;
    std::string code;  // "" = not counted
    bool network;
  };
  const Case cases[] = {
      {"no error", "", base::Error(), "", false},
      {"cancelled", "x5", base::Errorf("Get \"u\": {}", base::Error(base::ErrCanceled)), "", false},
      {"cancelled behind a step", "", stepError("x1", base::ErrCanceled), "", false},
      {"a release rule", "", Rule("UM6"), "UM6", false},
      {"a release rule behind a step", "x5", stepError("x3", Rule("UL1")), "UL1", false},
      {"a rule outside the table", "", Rule("UX9"), "x6.network", true},
      {"check deadline", "", base::Errorf("{} (2m0s): late", ErrCheckTimeout), "x6.check-timeout",
       true},
      {"configuration", "x5", base::Errorf("{}: no transport", ErrBadConfig), "config", false},
      {"above latest", "", base::Error(ErrAboveLatest), "x2.above-latest", false},
      {"below latest", "", base::Error(ErrBelowLatest), "x2.below-latest", false},
      {"latest malformed", "", base::Error(ErrLatestInvalid), "x2.invalid", false},
      {"a version malformed", "", base::Error(ErrVersionInvalid), "x2.invalid", false},
      {"version API", "", base::Errorf("{}: {}", ErrAPIUnavailable, Status(503)), "x2.api", true},
      {"not vetted", "x5", base::Error(ErrNotVetted), "x5.url", false},
      {"wrong size", "x5", base::Error(ErrWrongSize), "x5.size", false},
      {"not HTTPS without a step", "", base::Error(ErrNotHTTPS), "x6.scheme", false},
      {"not HTTPS at x2", "x2", base::Error(ErrNotHTTPS), "x6.scheme", false},
      {"wrong host of the manifest", "", stepError("x1", ErrWrongHost), "x1.host", false},
      {"URL parts of the list", "", stepError("x3", ErrURLParts), "x3.url", false},
      {"redirect", "x5", base::Errorf("{}: u", ErrRedirect), "x5.redirect", false},
      {"too large", "", stepError("x3", ErrTooLarge), "x3.too-large", false},
      {"header timeout", "x5", base::Error(ErrHeaderTimeout), "x5.header-timeout", true},
      {"stalled", "x5", base::Error(ErrStalled), "x5.stalled", true},
      {"too slow", "x5", base::Error(ErrTooSlow), "x5.too-slow", true},
      {"a status", "", stepError("x1", Status(503)), "x1.status", true},
      {"anything else", "", stepError("x3", base::Error::New("dial tcp: refused")), "x3.network",
       true},
      {"a step marked inside wins", "x5", stepError("x1", ErrStalled), "x1.stalled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Classified got = classify(c.step, c.err);
    EXPECT_EQ(got.counted, !c.code.empty());
    EXPECT_EQ(got.code, c.code);
    // An uncounted result leaves `network` open, so it is compared only for counted rows; the code
    // is compared for both and must be empty when nothing is counted.
    if (got.counted) {
      EXPECT_EQ(got.network, c.network);
    }
  }
}

// stepError may only add the step. Fetch errors are still compared by identity and shown as text
// after marking, so the mark must neither change the text nor hide the wrapped error from
// base::Is.
TEST(StepErr, ReadsAsTheErrorItMarks) {
  base::Error e = stepError("x3", ErrTooLarge);
  EXPECT_EQ(e.Text(), ErrTooLarge.Text());
  EXPECT_TRUE(base::Is(e, ErrTooLarge));
  ASSERT_NE(base::As<stepErr>(e), nullptr);
  EXPECT_EQ(base::As<stepErr>(e)->step, "x3");
}

}  // namespace
}  // namespace sonavel::updatesource
