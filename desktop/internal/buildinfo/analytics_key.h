// The analytics service's API key of this build, from the key file named at
// configure time (SONAVEL_ANALYTICS_KEY_FILE); empty when the build has none,
// and then no analytics are sent. Only start-up reads it, to hand it to the
// analytics client, which puts it nowhere but the "api_key" of its request
// bodies.
//
// Thread safety: any thread.
#pragma once

#include "base/secret.h"

namespace sonavel::buildinfo {

base::Secret AnalyticsAPIKey();

}  // namespace sonavel::buildinfo
