/*
 * Turns an error into a code and a retry hint through a chain of tests in which the first match
 * decides. HTTP errors are handed to the status table; what no test recognizes counts as a failed
 * connection worth retrying.
 */
#include "streamio/classify.h"

#include <cerrno>

#include "base/context.h"
#include "base/dns/dns.h"
#include "base/http/message.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"
#include "streamio/media/errors.h"

namespace sonavel::streamio {

// 501 and 505 need their own cases because the range test below would make them retryable.
// Statuses under 500 without a case, such as 204 or 426, end as invalid input.
std::pair<ErrorCode, bool> ClassifyStatus(int status) {
  switch (status) {
    case 401:
    case 407:
      return {kAuthenticationRequired, false};
    case 403:
      return {kAccessDenied, false};
    case 404:
    case 410:
      return {kStationRemoved, false};
    case 408:
    case 425:
    case 429:
      return {kServerError, true};
    case 451:
      return {kRegionUnavailable, false};
    case 501:
    case 505:
      return {kUnsupportedFormat, false};
    default:
      break;
  }
  if (status >= 500) return {kServerError, true};
  return {kInvalidInput, false};
}

// An error can wrap several others, so moving a test changes the result for such errors.
std::pair<ErrorCode, bool> Classify(const base::Error& err) {
  using base::Is;
  if (!err) return {"", false};
  if (Is(err, netgate::ErrOffline)) return {kOfflineMode, false};
  if (Is(err, base::ErrCanceled)) return {kCanceled, false};
  if (const auto* h = base::As<media::HTTPError>(err)) return ClassifyStatus(h->Status);
  if (Is(err, media::ErrInvalidPlaylist)) return {kPlaylistInvalid, false};
  if (Is(err, media::ErrUnsupportedFormat)) return {kUnsupportedFormat, false};
  if (Is(err, destfilter::ErrDestinationNotAllowed)) return {kAccessDenied, false};
  if (Is(err, media::ErrRedirectRefused) || Is(err, media::ErrInvalidURL)) {
    return {kInvalidInput, false};
  }
  if (Is(err, media::ErrProtocolViolation)) return {kServerError, true};
  if (Is(err, media::ErrStalled) || Is(err, base::ErrDeadlineExceeded)) {
    return {kConnectionTimeout, true};
  }
  // Other error numbers, such as ECONNREFUSED, fall through, so the time-out tests below still get
  // their turn.
  if (const auto* e = base::As<base::http::SysErrno>(err)) {
    if (e->Errno == ENETUNREACH || e->Errno == EHOSTUNREACH || e->Errno == ENETDOWN) {
      return {kNetworkUnavailable, true};
    }
  }
  if (Is(err, media::ErrConnectTimeout) || Is(err, base::http::ErrTimeout) ||
      Is(err, base::dns::ErrTimeout)) {
    return {kConnectionTimeout, true};
  }
  return {kConnectionFailed, true};
}

}  // namespace sonavel::streamio
