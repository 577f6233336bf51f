// The product's version API: which version is the latest and which is the
// oldest still supported on this platform, the vetting of the download link
// it offers, and MAJOR.MINOR.PATCH version numbers.
//
//   versioncheck::Client vc = versioncheck::NewClient(
//       transport, "Sonavel/1.4.2", std::string(buildinfo::kServiceOrigin) + kPath, "linux");
//   versioncheck::Result r = vc.Check(ctx, "1.4.2");
//   if (r.Error && versioncheck::IsNetworkError(r.Error)) ...   // start as if supported
//   else if (!r.Supported) ...                                   // the update-required window
//   if (versioncheck::ValidDownloadURL(r.DownloadURL)) open(r.DownloadURL);
//
// The API answers {"schemaVersion": 1, "platforms": {"linux": {"latestVersion",
// "minimumVersion", "downloadURL"}}}, at most 8192 bytes, read strictly: any
// other member refused (names matched regardless of letter case). A request
// has 5 s in all and follows no redirect: a 3xx is an answer like any other
// non-200 status.
//
// Error texts (each in Result::Error, never thrown):
//   "versioncheck: \"v1\" is not SemVer core"
//   "versioncheck: version component exceeds the supported range"
//   "versioncheck: request failed"                     ErrRequestFailed
//   "versioncheck: read failed"                        ErrReadFailed
//   "versioncheck: HTTP 503" or "versioncheck: HTTP 503 maintenance"
//   "versioncheck: body too large"                     ErrBodyTooLarge
//   "versioncheck: invalid body: …"                    (the JSON reader's error)
//   "versioncheck: trailing data"                      ErrTrailingData
//   "versioncheck: unsupported schemaVersion 2"
//   "versioncheck: platform \"linux\" missing in response"
//   "versioncheck: invalid minimumVersion \"x\": …"     (wraps the parse error)
//
// Threads: a Client is immutable; Check may run on several threads at once.
// The free functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"

namespace sonavel::versioncheck {

inline const base::ErrorId ErrRequestFailed{"versioncheck: request failed"};
inline const base::ErrorId ErrReadFailed{"versioncheck: read failed"};
inline const base::ErrorId ErrBodyTooLarge{"versioncheck: body too large"};
inline const base::ErrorId ErrTrailingData{"versioncheck: trailing data"};

// The version resource below the service API's origin.
inline constexpr std::string_view kPath = "/v1/apps/versions";
// The largest answer read.
inline constexpr size_t kMaxBody = 8192;

// MAJOR.MINOR.PATCH.
struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // Major first, then minor, then patch.
  bool Less(const Version& o) const;
  // "1.4.2".
  std::string String() const;
};

// The outcome of one check. With an error, Supported is false and the
// texts are empty.
struct Result {
  bool Supported = false;
  std::string LatestVersion;   // as the API gives it, not checked
  std::string MinimumVersion;  // as the API gives it (it parsed)
  std::string DownloadURL;     // the API's link when ValidDownloadURL accepts it, else empty
  base::Error Error;
};

class Client {
 public:
  // See NewClient.
  Client(std::shared_ptr<base::http::RoundTripper> transport, std::string userAgent,
         std::string url, std::string platform, base::Clock& clock = base::SystemClock());

  // Asks the API and compares `current` with the platform's minimum. With
  // an empty platform: Supported, no request. See the top for the errors.
  Result Check(const base::Context& ctx, std::string_view current) const;

 private:
  base::Result<std::string> fetch(const base::Context& ctx) const;

  std::shared_ptr<base::http::RoundTripper> transport_;
  std::string userAgent_;
  std::string url_;
  std::string platform_;
  base::Clock& clock_;
};

// A client of the version resource `url` (the service API's origin + kPath)
// that looks up `platform` ("linux"). A null transport: the process's
// default one. An empty user agent sends no User-Agent header at all. The
// 5 s limit of each request runs on `clock`, which must outlive the client.
Client NewClient(std::shared_ptr<base::http::RoundTripper> transport, std::string userAgent,
                 std::string url, std::string platform, base::Clock& clock = base::SystemClock());

// "1.2.3": three decimal numbers without leading zeros, no sign, no suffix.
base::Result<Version> ParseVersion(std::string_view text);

// Whether a download link may be opened: an https link of at most 2048
// bytes without blanks or control characters, user information or a port,
// on the product's web site or download host (any path), or on the
// code-hosting site under a clean "/sonavel/" path. The three hosts are
// build settings (buildinfo.h) and compare byte for byte.
bool ValidDownloadURL(std::string_view text);

// True for the end of a context (cancelled or past its deadline) and for
// ErrRequestFailed and ErrReadFailed, by text.
bool IsNetworkError(const base::Error& err);
// The status of a "versioncheck: HTTP <status>…" error, else 0.
int HTTPStatus(const base::Error& err);

}  // namespace sonavel::versioncheck
