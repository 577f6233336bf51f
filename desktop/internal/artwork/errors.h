// The cover search's outcomes that callers test by identity.
#pragma once

#include "base/error.h"

namespace sonavel::artwork {

// Nothing acceptable was found (a normal outcome, never reported).
inline const base::ErrorId ErrNoCover{"artwork: no cover found"};
// The budget or a cool-down refused the request; when the service itself
// refused, wrapped as "artwork: rate limited: HTTP 429".
inline const base::ErrorId ErrRateLimited{"artwork: rate limited"};
// The user switched cover search off and the file has no picture.
inline const base::ErrorId ErrCoverSearchOff{"artwork: cover search is off"};
// No provider module can take the request (the HTTP path answers instead).
inline const base::ErrorId ErrProviderUnavailable{"artwork: provider module unavailable"};
// A provider module's answer broke its document's shape or a check.
inline const base::ErrorId ErrProviderResultRejected{"artwork: provider module result rejected"};
// The match proxy could not be used.
inline const base::ErrorId ErrProxyUnavailable{"artwork: proxy unavailable"};

}  // namespace sonavel::artwork
