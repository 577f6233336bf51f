/*
 * Asks a version service over HTTP whether the running program is still supported, and reports the
 * latest version and a download address. Check drives the work: it parses the running version,
 * fetches the body, decodes it strictly, picks the entry for its platform and compares versions
 * numerically. Failures travel as error values inside the Result. Callers can sort them with
 * IsNetworkError and HTTPStatus, which recognise some errors by their text, so the wording of
 * those messages is part of the contract.
 */
#include "versioncheck/versioncheck.h"

#include <charconv>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::versioncheck {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// One limit covers the whole exchange, from sending the request to the last byte of the body,
// since fetch holds the same context throughout.
constexpr base::Duration kRequestTimeout = 5s;
constexpr size_t kMaxURL = 2048;

struct Entry {
  std::string latestVersion;
  std::string minimumVersion;
  std::string downloadURL;
};

struct AppVersions {
  // Zero stands for absent: a body that is null or lacks the member keeps it and is then refused,
  // because only 1 is accepted.
  int64_t schemaVersion = 0;
  std::map<std::string, Entry> platforms;
};

// The answer's members, read as a general decoder reads a record: names
// regardless of letter case, the last of repeated members winning, null as
// absent; a member not listed at any level is refused.
constexpr json::ReadOptions kStrictRecord{.unknown = json::Unknown::kRefuse,
                                          .match = json::Match::kFold,
                                          .repeated = json::Repeated::kLastWins,
                                          .nulls = json::Nulls::kAsAbsent};

// Trailing data is let through by the parser and then found by comparing the end of the document
// with the body size, which gives it an error of its own. Member errors are reported first, then
// trailing data, then the schema version.
base::Result<AppVersions> parseAppVersions(std::string_view body) {
  auto doc = json::Parse(body, {.maxBytes = kMaxBody + 1,
                                .duplicates = json::Duplicates::kAllow,
                                .strings = json::StringMode::kReplace,
                                .allowTrailing = true});
  if (!doc) return base::Errorf("versioncheck: invalid body: {}", doc.error());
  AppVersions v;
  if (!doc->Root().IsNull()) {
    json::ObjectReader r(doc->Root(), kStrictRecord);
    r.Optional("schemaVersion", v.schemaVersion);
    if (std::optional<json::Value> platforms = r.Find("platforms")) {
      if (!platforms->IsObject()) {
        // The failure is only recorded here and comes back from Finish below.
        r.Fail("platforms", json::ErrWrongType);
      } else {
        for (json::Member m : platforms->Members()) {
          // A null platform still gets an entry with empty strings, so Check reports an invalid
          // minimumVersion for it, not a missing platform. Assigning to the map replaces an
          // earlier entry of the same name as a whole; fields are not merged.
          Entry e;
          if (!m.Val.IsNull()) {
            json::ObjectReader er(m.Val, kStrictRecord, "platforms." + std::string(m.Name()));
            er.Optional("latestVersion", e.latestVersion)
                .Optional("minimumVersion", e.minimumVersion)
                .Optional("downloadURL", e.downloadURL);
            if (auto done = er.Finish(); !done) {
              return base::Errorf("versioncheck: invalid body: {}", done.error());
            }
          }
          v.platforms[std::string(m.Name())] = std::move(e);
        }
      }
    }
    if (auto done = r.Finish(); !done) {
      return base::Errorf("versioncheck: invalid body: {}", done.error());
    }
  }
  if (doc->End() != body.size()) return ErrTrailingData;
  if (v.schemaVersion != 1) {
    return base::Error::New(
        fmt::format("versioncheck: unsupported schemaVersion {}", v.schemaVersion));
  }
  return v;
}

// Limits which server text may enter an error message: 2 to 64 characters, a lower-case letter
// first, then lower-case letters, digits or underscores. "rate_limited" passes; "x", "Rate" and
// "two words" do not.
bool IsErrorCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The error of a non-200 answer; its optional body is read leniently.
base::Error apiError(int status, std::string_view body) {
  // Stays empty when the body is not a readable object or its code is refused, and the message
  // then carries the status alone. With status 429 and code "rate_limited" it reads "versioncheck:
  // HTTP 429 rate_limited", a form HTTPStatus parses again.
  std::string code;
  auto doc = json::Parse(body, {.maxBytes = kMaxBody + 1,
                                .duplicates = json::Duplicates::kAllow,
                                .strings = json::StringMode::kReplace});
  if (doc && doc->Root().IsObject()) {
    json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kIgnore,
                                       .match = json::Match::kFold,
                                       .repeated = json::Repeated::kLastWins,
                                       .nulls = json::Nulls::kAsAbsent});
    std::string c;
    int64_t retryAfter = 0;
    r.Optional("code", c).Optional("retryAfterSeconds", retryAfter);
    if (r.Finish() && IsErrorCode(c)) code = std::move(c);
  }
  if (code.empty()) return base::Error::New(fmt::format("versioncheck: HTTP {}", status));
  return base::Error::New(fmt::format("versioncheck: HTTP {} {}", status, code));
}

// Go's path cleaning with a trailing slash kept.
std::string cleanPath(std::string_view p) {
  std::string c = base::files::Clean(p);
  if (p.ends_with('/') && c != "/") c += '/';
  return c;
}

Result Failed(base::Error e) { return Result{.Error = std::move(e)}; }

}  // namespace

// Compares numbers, not text, so 1.9.9 is less than 1.10.0. Equal versions are not less than each
// other.
bool Version::Less(const Version& o) const {
  if (Major != o.Major) return Major < o.Major;
  if (Minor != o.Minor) return Minor < o.Minor;
  return Patch < o.Patch;
}

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view parts[3];
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) break;
    std::string_view digits = rest.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      break;
    }
    parts[i] = digits;
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  // Any break in the loop leaves the third part empty, so this one test catches every malformed
  // form; "1.2" stops at the missing second dot.
  if (parts[2].empty()) {
    return base::Error::New(fmt::format("versioncheck: {} is not SemVer core", base::Q(text)));
  }
  Version v;
  int64_t* out[3] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    auto [ptr, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), *out[i]);
    // Digits alone can still overflow: 9223372036854775808 is one more than a signed 64-bit
    // integer holds, and from_chars reports it through ec.
    if (ec != std::errc() || ptr != parts[i].data() + parts[i].size()) {
      return base::Error::New("versioncheck: version component exceeds the supported range");
    }
  }
  return v;
}

// Accepts only https addresses on the known hosts, without user information or an explicit port.
// Spaces and control characters up to 32, and 127, are refused before the address is parsed.
bool ValidDownloadURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxURL || text.starts_with('-')) return false;
  for (std::string_view s = text; !s.empty();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (d.rune <= 32 || d.rune == 127) return false;
    s.remove_prefix(d.width);
  }
  auto u = base::url::Parse(text);
  if (!u) return false;
  if (u->scheme != "https" || u->user || !u->Port().empty() || !u->opaque.empty() ||
      !u->authority || u->host.empty()) {
    return false;
  }
  if (u->host == buildinfo::kCodeHost) {
    // The prefix alone is not enough: "/sonavel/../other" has it but cleans to "/other", so a path
    // must also equal its cleaned form.
    return u->path.starts_with("/sonavel/") && cleanPath(u->path) == u->path;
  }
  return u->host == buildinfo::kWebHost || u->host == buildinfo::kDownloadHost;
}

// The last two errors are matched by their whole text, so adding context to them on the way up
// would make this return false. An HTTP status error is not a network error here.
bool IsNetworkError(const base::Error& err) {
  if (!err) return false;
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
         err.Text() == ErrRequestFailed.Text() || err.Text() == ErrReadFailed.Text();
}

// Returns 0 for no error or one that carries no status. The prefix must match the one apiError
// writes; parsing stops at the first character that is not a digit, so "versioncheck: HTTP 503
// busy" gives 503.
int HTTPStatus(const base::Error& err) {
  if (!err) return 0;
  constexpr std::string_view kPrefix = "versioncheck: HTTP ";
  std::string_view t = err.Text();
  if (!t.starts_with(kPrefix)) return 0;
  t.remove_prefix(kPrefix.size());
  int status = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), status);
  if (ec != std::errc() || ptr == t.data()) return 0;
  return status;
}

// A null transport is replaced by the default one, so fetch can use transport_ without a check.
Client::Client(std::shared_ptr<base::http::RoundTripper> transport, std::string userAgent,
               std::string url, std::string platform, base::Clock& clock)
    : transport_(transport ? std::move(transport) : base::http::DefaultTransport()),
      userAgent_(std::move(userAgent)),
      url_(std::move(url)),
      platform_(std::move(platform)),
      clock_(clock) {}

Client NewClient(std::shared_ptr<base::http::RoundTripper> transport, std::string userAgent,
                 std::string url, std::string platform, base::Clock& clock) {
  return Client(std::move(transport), std::move(userAgent), std::move(url), std::move(platform),
                clock);
}

base::Result<std::string> Client::fetch(const base::Context& ctx) const {
  auto [c, cancel] = base::WithTimeout(ctx, clock_, kRequestTimeout);
  base::http::Request req{.url = url_};
  req.headers.Set("Accept", "application/json");
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  auto resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    return ErrRequestFailed;
  }
  std::string body;
  char buf[4096];
  // Reads at most one byte more than the limit. That extra byte tells a body of exactly kMaxBody
  // bytes, which is accepted, from a longer one, without reading the rest.
  while (body.size() < kMaxBody + 1) {
    auto n = resp->body.Read(std::span(buf, std::min(sizeof buf, kMaxBody + 1 - body.size())));
    if (!n) {
      resp->body.Close();
      cancel();
      return ErrReadFailed;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  resp->body.Close();
  // The context must outlive the body reads, so it is cancelled only now; the early returns above
  // cancel it themselves.
  cancel();
  // The status is tested before the size, so an oversized error page still reports its HTTP
  // status.
  if (resp->status != 200) return apiError(resp->status, body);
  if (body.size() > kMaxBody) return ErrBodyTooLarge;
  return body;
}

// The running version is parsed before fetch, so a malformed one fails without a request. An empty
// platform name also sends nothing and counts as supported.
Result Client::Check(const base::Context& ctx, std::string_view current) const {
  if (platform_.empty()) return Result{.Supported = true};
  auto running = ParseVersion(current);
  if (!running) return Failed(running.error());
  auto body = fetch(ctx);
  if (!body) return Failed(body.error());
  auto versions = parseAppVersions(*body);
  if (!versions) return Failed(versions.error());
  // Platform names must match exactly, including letter case, unlike the member names inside the
  // answer.
  auto it = versions->platforms.find(platform_);
  if (it == versions->platforms.end()) {
    return Failed(base::Error::New(
        fmt::format("versioncheck: platform {} missing in response", base::Q(platform_))));
  }
  const Entry& e = it->second;
  auto minimum = ParseVersion(e.minimumVersion);
  if (!minimum) {
    return Failed(base::Errorf("versioncheck: invalid minimumVersion {}: {}",
                               base::Q(e.minimumVersion), minimum.error()));
  }
  // The minimum itself is supported: with a minimum of 1.4.0, 1.4.0 passes and 1.3.9 does not. A
  // refused download address becomes an empty string and does not fail the check.
  return Result{.Supported = !running->Less(*minimum),
                .LatestVersion = e.latestVersion,
                .MinimumVersion = e.minimumVersion,
                .DownloadURL = ValidDownloadURL(e.downloadURL) ? e.downloadURL : ""};
}

}  // namespace sonavel::versioncheck
