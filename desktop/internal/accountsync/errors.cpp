/*
 * Packs a service refusal into a base::Error and finds it again by type; HasCode goes through
 * AsService and is false when nothing is found.
 */
#include "accountsync/errors.h"

namespace sonavel::accountsync {

base::Error ServiceError(std::string code, base::Duration retryAfter, std::string operationID) {
  return base::Error::Of(Error{std::move(code), retryAfter, std::move(operationID)});
}

const Error* AsService(const base::Error& err) noexcept { return base::As<Error>(err); }

bool HasCode(const base::Error& err, std::string_view code) noexcept {
  const Error* e = AsService(err);
  return e && e->Code == code;
}

}  // namespace sonavel::accountsync
