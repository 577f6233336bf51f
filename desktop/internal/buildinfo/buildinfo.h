// Build settings: the program's version and the product's addresses, fixed
// at configure time. Each is also a string-literal macro of the same name
// (SONAVEL_VERSION, SONAVEL_PRODUCT_URL, SONAVEL_SERVICE_ORIGIN) for texts
// that must be composed at compile time. The analytics API key is not here:
// it is a secret, kept apart in analytics_key.h.
#pragma once

#include <string_view>

namespace sonavel::buildinfo {

inline constexpr std::string_view kVersion = SONAVEL_VERSION;
inline constexpr std::string_view kProductURL = SONAVEL_PRODUCT_URL;
// The product's service API, without a trailing slash; the version API
// ("/v1/apps/versions") lives there too.
inline constexpr std::string_view kServiceOrigin = SONAVEL_SERVICE_ORIGIN;

// Usage analytics: the build switch ("on" at configure time) and the
// outside analytics service's origin, without a trailing slash.
inline constexpr bool kAnalyticsOn = SONAVEL_ANALYTICS_ON;
inline constexpr std::string_view kAnalyticsOrigin = SONAVEL_ANALYTICS_ORIGIN;

// Software updates: the update feed and the release site (HTTPS bases
// ending in "/"), the three hosts a download link may name (the code-hosting
// site, under "/sonavel/" only; the web site; the download host), and the
// checksum key: the standard base64 of the Ed25519 public key that signs
// the release site's checksum lists.
inline constexpr std::string_view kUpdateFeedBase = SONAVEL_UPDATE_FEED_BASE;
inline constexpr std::string_view kUpdateSiteBase = SONAVEL_UPDATE_SITE_BASE;
inline constexpr std::string_view kCodeHost = SONAVEL_CODE_HOST;
inline constexpr std::string_view kWebHost = SONAVEL_WEB_HOST;
inline constexpr std::string_view kDownloadHost = SONAVEL_DOWNLOAD_HOST;
inline constexpr std::string_view kUpdateChecksumKey = SONAVEL_UPDATE_CHECKSUM_KEY;

// Diagnostic reports: the upload switch (only the exact text "on" turns
// uploads on), the HTTPS upload endpoint and the support address that
// report mails go to.
inline constexpr std::string_view kReportUpload = SONAVEL_REPORT_UPLOAD;
inline constexpr std::string_view kReportUploadURL = SONAVEL_REPORT_UPLOAD_URL;
inline constexpr std::string_view kSupportAddress = SONAVEL_SUPPORT_ADDRESS;

// The IP-geolocation data provider's page that the popular block's credit
// line opens.
inline constexpr std::string_view kGeoIPAttributionURL = SONAVEL_GEOIP_ATTRIBUTION_URL;

}  // namespace sonavel::buildinfo
