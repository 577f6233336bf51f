// Addresses of podcast show covers on the product's service API.
//
//   std::string art = podcover::Address(show.Key, show.FeedURL);   // "" when not shareable
//   if (auto key = podcover::Key(address)) ...                       // back from an address
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "buildinfo/buildinfo.h"

namespace sonavel::podcover {

// The product's service API (the same as artwork's).
inline constexpr std::string_view kServiceAPI = buildinfo::kServiceOrigin;

// The cover address of a show key in the podcasts contract's form (a
// lower-case GUID other than the all-zero one, or 64 lower-case hex
// digits); "" for any other key.
std::string URL(std::string_view showKey);

// URL(showKey), but "" when the feed address is empty or may not be shared
// (the account-sync station-address test: not a public http or https
// address, or carrying a secret).
std::string Address(std::string_view showKey, std::string_view feedAddress);

// The show key of an address URL made: https, no user information, path
// "/v1/artwork/podcast", no fragment, the service API's host (any case),
// exactly one query parameter "show" with one value of the show-key form.
std::optional<std::string> Key(std::string_view address);

}  // namespace sonavel::podcover
