/*
 * Splits a URL text into its parts by cutting pieces off a shrinking view: fragment, scheme,
 * query, then authority and path. Each cut relies on the earlier ones, so the order matters. Path,
 * fragment, host and user info are decoded, while query and opaque part are only checked for bad
 * escapes and kept as written. Helpers return bare errors or ones already marked as invalid URL,
 * and the public entry point brings both to the same shape.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/netaddr/netaddr.h"
#include "base/url/internal.h"
#include "base/url/url.h"

namespace sonavel::base::url {
namespace {

using internal::Mode;

// An error over ErrInvalidURL whose text is "url: invalid URL: why", also
// reachable as `cause` when there is one.
Error Invalid(std::string_view why, const Error& cause = {}) {
  // ErrInvalidURL is put among the causes so that Is finds it, whatever the text says.
  std::vector<Error> causes{Error(ErrInvalidURL)};
  if (cause) causes.push_back(cause);
  return Error::Wrapping(fmt::format("{}: {}", ErrInvalidURL, why), std::move(causes));
}
Error Invalid(const Error& cause) {
  // The cause's own text without its "url: " word, which the wrapper already says.
  std::string_view why = cause.Text();
  // A cause reading "url: x" thus gives "url: invalid URL: x", with the prefix once.
  if (why.starts_with("url: ")) why.remove_prefix(5);
  return Invalid(why, cause);
}

// Looks at the raw text before decoding, so non-ASCII bytes must come escaped. "%" is allowed
// here, and its digits are checked by Unescape later.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// ":" followed by a port of at most 65535, or nothing at all. An empty port
// after ":" is allowed.
bool ValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return colonPort.size() == 1 || netaddr::ParsePort(colonPort.substr(1)).has_value();
}

Error PortError(std::string_view colonPort) {
  return Errorf("{}: invalid port {} after host", ErrBadHost, Q(colonPort, 16));
}

// "[v6]" or "[v6%25zone]", then an optional port.
Result<std::string> ParseBracketHost(std::string_view hp) {
  const size_t close = hp.find(']');
  if (close == std::string_view::npos) return Errorf("{}: missing ']' in host", ErrBadHost);
  const std::string_view colonPort = hp.substr(close + 1);
  if (!ValidOptionalPort(colonPort)) return PortError(colonPort);
  std::string_view inside = hp.substr(1, close - 1);
  std::string zone;
  // The zone's separator is itself an escaped "%", so the search is for "%25" and decoding starts
  // three characters later.
  if (const size_t z = inside.find("%25"); z != std::string_view::npos) {
    SONAVEL_ASSIGN_OR_RETURN(zone, internal::Unescape(inside.substr(z + 3), Mode::kZone));
    inside = inside.substr(0, z);
    if (zone.empty()) return Errorf("{}: empty zone in IPv6 address", ErrBadHost);
  }
  // Catches a "%" in the address part that does not start "%25", as in "[fe80::1%eth0]".
  if (inside.find('%') != std::string_view::npos) {
    return Errorf("{} {}", ErrBadEscape, Q(inside.substr(inside.find('%'), 3)));
  }
  std::string literal(inside);
  if (!zone.empty()) literal += "%" + zone;
  auto addr = netaddr::Addr::Parse(literal);
  if (!addr || !addr->Is6()) {
    return Errorf("{}: {} is not an IPv6 address", ErrBadHost, Q(literal, 64));
  }
  return "[" + literal + "]" + std::string(colonPort);
}

Result<std::string> ParseHost(std::string_view hp) {
  if (hp.starts_with("[")) return ParseBracketHost(hp);
  std::string_view name = hp;
  std::string_view colonPort;
  // Searches from the right so that only the last colon can start a port. "::1" without brackets
  // splits into ":" and ":1", and the colon left in the name is then refused.
  if (const size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    colonPort = hp.substr(colon);
    if (!ValidOptionalPort(colonPort)) return PortError(colonPort);
    name = hp.substr(0, colon);
  }
  // ":" and brackets belong to a bracketed IPv6 literal only (RFC 3986
  // reg-name); elsewhere another parser could split host and port otherwise.
  if (const size_t bad = name.find_first_of(":[]"); bad != std::string_view::npos) {
    return Errorf("{}: invalid character {} in host name", ErrBadHost, Q(name.substr(bad, 1)));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::string host, internal::Unescape(name, Mode::kHost));
  // The port stays attached to the host as written, including a bare ":" with no digits.
  return host + std::string(colonPort);
}

Result<void> ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the user info, so "a@b@host" gives the user name "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  const std::string_view hostport =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host is parsed first, so its error is the one reported when the user info is bad as well.
  SONAVEL_ASSIGN_OR_RETURN(u.host, ParseHost(hostport));
  if (at == std::string_view::npos) return Ok();
  const std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Invalid("invalid userinfo");
  Userinfo ui;
  // The first colon splits the two, and later ones belong to the password: "u:p:q" gives "u" and
  // "p:q".
  const size_t colon = info.find(':');
  SONAVEL_ASSIGN_OR_RETURN(ui.username,
                           internal::Unescape(info.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos) {
    SONAVEL_ASSIGN_OR_RETURN(ui.password,
                             internal::Unescape(info.substr(colon + 1), Mode::kUserPassword));
    // Set even for an empty password, so "u:@host" stays distinct from "u@host".
    ui.passwordSet = true;
  }
  u.user = std::move(ui);
  return Ok();
}

// The scheme when `s` begins with one; an empty one when it does not.
Result<std::string_view> SchemeOf(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. "1a:b" is therefore no scheme here, and the caller
      // refuses it later for the colon in its first segment.
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      // Text such as ":x" is an error, not a relative path.
      if (i == 0) return Invalid("missing protocol scheme");
      return s.substr(0, i);
    }
    // Any other character, such as "/" or "?", ends the search, so a colon further on does not
    // count.
    break;
  }
  return std::string_view();
}

Result<void> SetPath(URL& u, std::string_view p) {
  SONAVEL_ASSIGN_OR_RETURN(u.path, internal::Unescape(p, Mode::kPath));
  // The raw form is kept only when escaping the decoded path would not give the input back.
  // "/a%20b" round-trips and leaves it empty; "/a%2Fb" decodes to "/a/b", so the raw text is kept
  // to preserve the difference.
  u.rawPath = internal::Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return Ok();
}

Result<void> SetFragment(URL& u, std::string_view f) {
  SONAVEL_ASSIGN_OR_RETURN(u.fragment, internal::Unescape(f, Mode::kFragment));
  // Same rule as for the path: an empty raw form means the standard escaping reproduces the input.
  u.rawFragment = internal::Escape(u.fragment, Mode::kFragment) == f ? "" : std::string(f);
  return Ok();
}

Result<URL> ParseImpl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Invalid("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // Cut first, because a "?" after the "#" belongs to the fragment: "/a#b?c" has the fragment
  // "b?c" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    SONAVEL_RETURN_IF_ERROR(SetFragment(u, rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }
  SONAVEL_ASSIGN_OR_RETURN(const std::string_view scheme, SchemeOf(rest));
  if (!scheme.empty()) {
    u.scheme.assign(scheme);
    // Lowercases ASCII letters only, independent of locale; SchemeOf has let nothing but ASCII
    // through.
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // The extra one drops the colon.
    rest.remove_prefix(scheme.size() + 1);
  }
  // The first "?" starts the query, and further ones are part of it. Removing the query here also
  // keeps its slashes and colons out of the authority and path steps below.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (const size_t bad = internal::BadEscapeAt(query); bad != std::string_view::npos) {
      return Errorf("{} {}", ErrBadEscape, Q(query.substr(bad, 3)));
    }
    u.rawQuery.assign(query);
    // Records a bare "?" at the end, which an empty rawQuery alone could not tell from no query.
    u.forceQuery = query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme: the opaque part.
      if (const size_t bad = internal::BadEscapeAt(rest); bad != std::string_view::npos) {
        return Errorf("{} {}", ErrBadEscape, Q(rest.substr(bad, 3)));
      }
      // "a:b/c" ends here with the opaque part "b/c", leaving host and path unset.
      u.opaque.assign(rest);
      return u;
    }
    // The first segment of a relative path must not look like a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Invalid("first path segment in URL cannot contain colon");
    }
  }
  // Also taken without a scheme, so "//host/p" is a reference with a host.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    SONAVEL_RETURN_IF_ERROR(ParseAuthority(rest.substr(0, slash), u));
    u.authority = true;
    // The slash stays with the path; with no slash the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  SONAVEL_RETURN_IF_ERROR(SetPath(u, rest));
  return u;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  auto u = ParseImpl(text);
  // Errors built by Invalid already carry ErrInvalidURL and pass unchanged, as wrapping them again
  // would repeat the message. Bare escape and host errors get wrapped here, so each failure
  // matches ErrInvalidURL.
  if (!u && !Is(u.error(), ErrInvalidURL)) return Invalid(u.error());
  return u;
}

}  // namespace sonavel::base::url
