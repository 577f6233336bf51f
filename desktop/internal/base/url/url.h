// URLs: RFC 3986 parsing, reference resolution and serialisation, query
// strings and percent-encoding.
//
//   SONAVEL_ASSIGN_OR_RETURN(url::URL u,
//   url::Parse("HTTP://user:pa%20ss@[fe80::1%25eth0]:80/a%2Fb?x=1#f")); u.scheme          // "http"
//   (lower-cased) u.user->password  // "pa ss" u.host            // "[fe80::1%eth0]:80"
//   u.Hostname() "fe80::1%eth0"   u.Port() "80" u.path            // "/a/b" u.EscapedPath()
//   "/a%2Fb" u.rawQuery        // "x=1"                 u.fragment "f" u.String()        //
//   "http://user:pa%20ss@[fe80::1%25eth0]:80/a%2Fb?x=1#f" SONAVEL_ASSIGN_OR_RETURN(url::URL abs,
//   base.Resolve("../g?y"));   // RFC 3986 section 5
//
// Parsing accepts absolute URLs and relative references. It is strict where
// a mistake changes meaning and lenient where browsers and servers are:
//   * every "%" must start an escape of two hex digits, in every component
//     (query and opaque part included): "%zz" and a trailing "%2" fail;
//   * control bytes (below 0x20, and 0x7F) fail anywhere;
//   * the host is a bracketed IPv6 literal ("[::1]", with a zone written as
//     "%25eth0"), or a registered name or IPv4 address of letters, digits,
//     "-._~", the sub-delimiters "!$&'()*+,;=", non-ASCII bytes, and escapes
//     of non-ASCII bytes; a blank, "<", ">", ":" or a bracket outside an
//     IPv6 literal, or an escaped ASCII byte fails;
//   * the port is digits only with a value of at most 65535, and may be empty
//     ("host:" has no port);
//   * user information may hold letters, digits, "-._~:!$&'()*+,;=%@";
//   * other characters (blanks, non-ASCII text) are accepted in the path,
//     query and fragment and escaped again when the URL is written;
//   * a relative reference whose first segment holds ":" fails (it would read
//     as a scheme); a ":" first also fails (a scheme cannot be empty).
// After a scheme, text that does not begin with "/" is the opaque part
// ("mailto:a@b", "urn:x:y").
//
// Error texts never contain the URL itself, which may carry credentials;
// they name the faulty piece only.
//
// All functions are pure; `URL` and `Values` are plain values (copy freely,
// share read-only between threads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sonavel::base::url {

// Any text that does not parse as a URL (the text says why).
inline const ErrorId ErrInvalidURL{"url: invalid URL"};
// A "%" that does not start an escape of two hex digits (also wrapped by
// ErrInvalidURL when it comes from `Parse`).
inline const ErrorId ErrBadEscape{"url: invalid URL escape"};
// A malformed host or port (always wrapped by ErrInvalidURL).
inline const ErrorId ErrBadHost{"url: invalid host"};

// User information: a name and an optional password, both decoded.
struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  // "name" or "name:password", escaped for a URL.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string scheme;            // lower case, without ":"; empty for a relative reference
  std::string opaque;            // encoded part after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;  // present when the authority has an "@"
  // Host and port as written, decoded: "example.com:8080", "[::1]", "[fe80::1%eth0]:80".
  std::string host;
  // True when the text had an authority ("//"), even an empty one ("file:///x").
  bool authority = false;
  std::string path;         // decoded
  std::string rawPath;      // the written form, kept when it differs from EscapedPath's default
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // encoded, without "?"
  std::string fragment;     // decoded
  std::string rawFragment;  // the written form, kept when it differs from the default

  // The host without port and brackets (a zone stays: "fe80::1%eth0").
  std::string Hostname() const;
  // The port digits, or "" when there is none.
  std::string Port() const;
  // The path escaped: rawPath when it is a valid encoding of path, else the
  // default encoding (everything but unreserved characters and
  // "$&+,/:;=@" escaped).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  bool IsAbs() const noexcept { return !scheme.empty(); }

  // The URL as text:
  //   scheme ":" ["//" [userinfo "@"] host] path ["?" query] ["#" fragment]
  // with the host, user information, path and fragment escaped. A path that
  // could be misread is guarded: "./" before a relative path whose first
  // segment holds ":", "/." before a path starting "//" without an authority.
  // Every text `Parse` accepts comes back in a form that parses to a URL
  // with the same components and the same String() (the raw hints may differ).
  std::string String() const;
  // String() with the password, if any, written as "xxxxx".
  std::string Redacted() const;
  // The target of an HTTP request: escaped path (or opaque part) and query;
  // "/" for an empty path.
  std::string RequestURI() const;

  // RFC 3986 reference resolution (section 5.2) of `ref` against this URL as
  // base, dot segments removed: "g" against "http://a/b/c/d;p?q" gives
  // "http://a/b/c/g", "../../../g" gives "http://a/g", "http:g" stays
  // "http:g". A relative base gives a relative result. Errors: ErrInvalidURL
  // when the result does not parse, which only hand-built URLs with fields
  // that no parse produces (a blank in the host) can cause.
  Result<URL> ResolveReference(const URL& ref) const;
  // Parses `ref` and resolves it against this URL. Errors: ErrInvalidURL.
  Result<URL> Resolve(std::string_view ref) const;

  bool operator==(const URL&) const = default;
};

// A base address that a run of references replaces one after another, as
// the base elements of a playlist do. The base is kept as its escaped
// components, changed in place, and never parsed or written out whole by a
// step: resolving or rebasing costs about the reference's length and at most
// one plain copy of the base, so a long run of relative references stays
// linear in its text, where resolving each against the URL the one before
// made walks the whole base every time.
class BaseChain {
 public:
  // `base` may be null: references then stay as written.
  explicit BaseChain(const URL* base);
  ~BaseChain();
  BaseChain(const BaseChain&) = delete;
  BaseChain& operator=(const BaseChain&) = delete;

  // `ref` resolved against the base and serialised, the text
  // base.ResolveReference(ref)->String() gives; nullopt when that text would
  // be longer than `maxLen` (it is then not built) or does not parse.
  std::optional<std::string> Resolve(const URL& ref, size_t maxLen);
  // Makes `ref` resolved against the base the new base; false, the base
  // kept, when its text would be longer than `maxLen`.
  bool Rebase(const URL& ref, size_t maxLen);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Parses an absolute URL or a relative reference. Errors: ErrInvalidURL,
// wrapping ErrBadEscape or ErrBadHost where they apply.
Result<URL> Parse(std::string_view text);

// ---- Percent-encoding ----

// A path segment escaped: everything but unreserved characters and
// ":@&=+$" becomes "%XX" (upper-case hex); "/", ";", "," and "?" are escaped.
std::string PathEscape(std::string_view s);
// Decodes "%XX" escapes; "+" stays "+". Errors: ErrBadEscape.
Result<std::string> PathUnescape(std::string_view s);
// A query component escaped: a blank becomes "+", everything but unreserved
// characters becomes "%XX".
std::string QueryEscape(std::string_view s);
// Decodes "%XX" escapes and "+" as a blank. Errors: ErrBadEscape.
Result<std::string> QueryUnescape(std::string_view s);

// ---- Paths ----

// `base` and `elem` joined with "/" and cleaned: repeated slashes collapsed,
// "." and ".." segments resolved (never above the root), rooted at "/";
// "/" when nothing is left. The parts are taken as they are, not unescaped.
std::string JoinPath(std::string_view base, std::string_view elem);

// ---- Query strings ----

// Query parameters in the order they were written; a key may repeat.
class Values {
 public:
  Values() = default;
  explicit Values(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  const std::vector<std::pair<std::string, std::string>>& Pairs() const noexcept { return pairs_; }
  bool Has(std::string_view key) const;
  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  void Add(std::string key, std::string value);
  // Replaces every value of `key` with one value, at the place of the first.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);

  // "k=v&k2=v2" sorted by key (values of one key in their order), each part
  // query-escaped.
  std::string Encode() const;
  // The same in the order the pairs were added.
  std::string EncodeInOrder() const;
  bool operator==(const Values&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits a raw query at "&" (empty pieces skipped), each piece at its first
// "=" into key and value (no "=": an empty value), both query-unescaped.
// Errors: ErrBadEscape (wrapped); ErrInvalidURL for a ";" in a piece, which
// older servers read as a separator.
Result<Values> ParseQuery(std::string_view rawQuery);

}  // namespace sonavel::base::url
