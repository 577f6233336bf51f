/*
 * Runs Classify over a table of errors and compares both the code and the retry hint. The errors
 * come bare, wrapped in text, derived from a more specific error or joined with others, since the
 * classification has to find the cause at whatever depth it sits. HTTP statuses go through the
 * same entry point as HTTPError values, which covers the status table as well.
 */
#include "streamio/classify.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/http/message.h"
#include "base/io/io.h"
#include "netgate/netgate.h"
#include "streamio/stream.h"

namespace sonavel::streamio {
namespace {

// Some rows name errors through streamio while Classify tests those of media and destfilter; they
// pass only if both names stand for the same error.
TEST(Classify, Table) {
  struct Case {
    // Printed when a check fails, to tell which row it was.
    std::string name;
    base::Error err;
    ErrorCode code;
    bool retry;
  };
  // Several rows sit at a border: 425 retries but 426 does not, 503 retries but 505 does not, and
  // 204 is invalid input although it is a success status. ENETUNREACH and ECONNREFUSED are both
  // wrapped beside ErrDial, so only the error number separates them. The last three rows have no
  // test of their own in Classify and must reach its fallback.
  const std::vector<Case> cases = {
      {"none", base::Error(), "", false},
      {"offline", base::Errorf("Get \"x\": {}", netgate::ErrOffline), kOfflineMode, false},
      {"canceled", base::Errorf("wrapped: {}", base::ErrCanceled), kCanceled, false},
      {"loop", media::Derived(media::errLoop), kPlaylistInvalid, false},
      {"document timeout", media::Derived(media::errDocumentTimeout), kConnectionTimeout, true},
      {"scheme", base::Errorf("{}: \"ftp\"", media::Derived(media::errUnsupportedScheme)),
       kUnsupportedFormat, false},
      {"404", media::MakeHTTPError(404), kStationRemoved, false},
      {"410", media::MakeHTTPError(410), kStationRemoved, false},
      {"429", media::MakeHTTPError(429), kServerError, true},
      {"425", media::MakeHTTPError(425), kServerError, true},
      {"426", media::MakeHTTPError(426), kInvalidInput, false},
      {"451", media::MakeHTTPError(451), kRegionUnavailable, false},
      {"503", media::MakeHTTPError(503), kServerError, true},
      {"505", media::MakeHTTPError(505), kUnsupportedFormat, false},
      {"204", media::MakeHTTPError(204), kInvalidInput, false},
      {"401", media::MakeHTTPError(401), kAuthenticationRequired, false},
      {"407", media::MakeHTTPError(407), kAuthenticationRequired, false},
      {"403", media::MakeHTTPError(403), kAccessDenied, false},
      {"408", media::MakeHTTPError(408), kServerError, true},
      {"refused destination", base::Errorf("{}: 10.0.0.1:80", ErrDestinationNotAllowed),
       kAccessDenied, false},
      {"redirect", base::Errorf("{}: more than 10", ErrRedirectRefused), kInvalidInput, false},
      {"url", base::Errorf("{}: no host", ErrInvalidURL), kInvalidInput, false},
      {"protocol", base::Errorf("{}: status line", ErrProtocolViolation), kServerError, true},
      {"stalled", ErrStalled, kConnectionTimeout, true},
      {"deadline", base::ErrDeadlineExceeded, kConnectionTimeout, true},
      {"unreachable",
       base::Error::Wrapping(
           "dial", {base::http::ErrDial, base::Error::Of(base::http::SysErrno{ENETUNREACH})}),
       kNetworkUnavailable, true},
      {"no route",
       base::Error::Wrapping("dial", {base::Error::Of(base::http::SysErrno{EHOSTUNREACH})}),
       kNetworkUnavailable, true},
      {"refused",
       base::Error::Wrapping(
           "dial", {base::http::ErrDial, base::Error::Of(base::http::SysErrno{ECONNREFUSED})}),
       kConnectionFailed, true},
      {"connect timeout", ErrConnectTimeout, kConnectionTimeout, true},
      {"client timeout", base::Error::Wrapping("t", {base::http::ErrTimeout}), kConnectionTimeout,
       true},
      {"eof", base::io::ErrEOF, kConnectionFailed, true},
      {"unexpected eof", base::io::ErrUnexpectedEOF, kConnectionFailed, true},
      {"episode too large", ErrEpisodeTooLarge, kConnectionFailed, true},
  };
  // The checks do not stop at a failure, so one run reports every wrong row.
  for (const Case& c : cases) {
    auto [code, retry] = Classify(c.err);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(retry, c.retry) << c.name;
  }
  // A status error reads as its status.
  EXPECT_EQ(media::MakeHTTPError(404).Text(), "streamio: HTTP status 404");
}

}  // namespace
}  // namespace sonavel::streamio
