// Build settings: the program's version and the product's addresses, fixed
// at configure time. Each is also a string-literal macro of the same name
// (SONAVEL_VERSION, SONAVEL_PRODUCT_URL, SONAVEL_SERVICE_ORIGIN) for texts
// that must be composed at compile time.
#pragma once

#include <string_view>

namespace sonavel::buildinfo {

inline constexpr std::string_view kVersion = SONAVEL_VERSION;
inline constexpr std::string_view kProductURL = SONAVEL_PRODUCT_URL;
// The product's service API, without a trailing slash.
inline constexpr std::string_view kServiceOrigin = SONAVEL_SERVICE_ORIGIN;

}  // namespace sonavel::buildinfo
