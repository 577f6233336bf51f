/*
 * Reads, checks and writes connection files, and derives the names and host candidates that go
 * with them. Reading and writing both fill one Members record and pass it to CheckRules, so a
 * single rule set decides what a file may hold. ParseConnection goes from size to structure to
 * single members and then to those rules, and the first failure names the error. EncodeConnection
 * checks first, builds the JSON text and feeds it back through ParseConnection before handing it
 * out.
 */
#include "lanclient/connection.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/secret.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "lanclient/client.h"
#include "updatejson/updatejson.h"

namespace sonavel::lanclient {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;

// In bytes: 4096 passes, 4097 is refused. The size is compared before any decoding, and the
// decoder gets the same limit.
constexpr size_t kMaxFile = 4096;
constexpr std::string_view kKind = "sonavel-lan-connection";

Error Invalid(std::string_view word) { return base::Errorf("{}: {}", ErrInvalidConnection, word); }

// The result points into the text behind `s` and must not outlive it. The cast matters because
// std::isspace is undefined for negative values, which UTF-8 bytes become where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Beyond the control codes, these are code points that show nothing or reorder text, such as
// U+200B (zero width space) and U+202E (right-to-left override). With them, two different names
// could look the same.
bool Forbidden(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0xAD || r == 0x61C || r == 0x180E ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF;
}

// An empty text passes, so the caller has to check the length itself.
bool IDChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

// "https://" or "http://", a host of letters, digits, dots and dashes, an
// optional port of 1 to 5 digits and an optional final "/".
bool AddressForm(std::string_view s) {
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else {
    return false;
  }
  if (s.ends_with('/')) s.remove_suffix(1);
  std::string_view host = s, port;
  // Splits at the first colon, so any further colon lands in the port and fails the digit test:
  // "a:1:2" gives the port "1:2". Bracketed IPv6 addresses are refused the same way.
  if (size_t c = s.find(':'); c != std::string_view::npos) {
    host = s.substr(0, c);
    port = s.substr(c + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      return false;
    }
  }
  return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
  });
}

// The member rules; `has*` say which members count as present.
struct Members {
  std::string server, serverName, serverID, fingerprint, token;
  bool allowHTTP = false;
  // Presence is kept apart from the text, so that a member given as "" can be told from one left
  // out.
  bool hasName = false, hasID = false, hasPin = false, hasToken = false;
};

// The order of the tests decides which word is reported when several rules are broken.
Error CheckRules(const Members& m) {
  if (!AddressForm(m.server) || !ParseAddress(m.server)) return Invalid("server");
  if (m.hasName && !validServerName(m.serverName)) return Invalid("server_name");
  // 25 is the 3 characters of "sv_" plus 22 more. The length is tested first, so substr(3) stays
  // in range.
  if (m.hasID && !(m.serverID.size() == 25 && m.serverID.starts_with("sv_") &&
                   IDChars(m.serverID.substr(3)))) {
    return Invalid("server_id");
  }
  if (m.hasPin && !ValidFingerprint(m.fingerprint)) return Invalid("tls_fingerprint");
  if (m.hasToken && !ValidToken(m.token)) return Invalid("access_token");
  // AddressForm has let through just the two lower-case schemes, so whatever is not http here is
  // https.
  if (m.server.starts_with("http://")) {
    if (!m.allowHTTP) return Invalid("server needs allow_http");
    if (m.hasPin) return Invalid("tls_fingerprint with http");
  } else if (!m.hasPin) {
    return Invalid("https needs tls_fingerprint");
  }
  return {};
}

// A member that must be a JSON string: its decoded text.
std::optional<std::string> StringOf(json::Value v) {
  // JSON null and numbers give nullopt, while "" gives an empty text. The copy stays usable after
  // the document is wiped.
  std::string_view raw = Trim(v.Raw());
  if (!raw.starts_with('"') || !v.IsString()) return std::nullopt;
  return std::string(v.String());
}

}  // namespace

bool validServerName(std::string_view name) {
  if (!base::utf8::Valid(name)) return false;
  // Counts code points, not bytes: 64 Cyrillic letters take 128 bytes and still pass.
  size_t n = base::utf8::RuneCount(name);
  if (n < 1 || n > 64) return false;
  for (size_t i = 0; i < name.size();) {
    auto [r, len] = base::utf8::DecodeRune(name.substr(i));
    if (Forbidden(r)) return false;
    i += len;
  }
  return true;
}

Result<Connection> ParseConnection(std::string_view data) {
  if (data.size() > kMaxFile) return Invalid("size");
  auto doc = updatejson::Decode(data, kMaxFile,
                                {"schema_version", "kind", "server_name", "server_id", "server",
                                 "allow_http", "tls_fingerprint", "access_token"});
  if (!doc) return Invalid("structure");
  json::Value root = doc->Root();
  // Wipes the decoded document on every return from here on. It is declared after `doc` and so
  // runs before `doc` is destroyed; anything kept must be copied out first.
  struct Wipe {
    json::Document& d;
    ~Wipe() { d.Wipe(); }
  } wipe{*doc};
  auto sv = root.Find("schema_version");
  // Compares the raw text, so 1.0 and "1" are refused although they resemble 1.
  if (!sv || Trim(sv->Raw()) != "1") return Invalid("schema_version");
  auto kind = root.Find("kind");
  // An empty optional is unequal to any text, so a `kind` that is not a string fails here too.
  if (!kind || StringOf(*kind) != kKind) return Invalid("kind");
  auto server = root.Find("server");
  if (!server || !StringOf(*server)) return Invalid("server");
  Members m;
  m.server = *StringOf(*server);
  struct Opt {
    const char* name;
    std::string* out;
    bool* has;
  };
  const Opt opts[] = {{"server_name", &m.serverName, &m.hasName},
                      {"server_id", &m.serverID, &m.hasID},
                      {"tls_fingerprint", &m.fingerprint, &m.hasPin},
                      {"access_token", &m.token, &m.hasToken}};
  for (const Opt& o : opts) {
    if (auto v = root.Find(o.name)) {
      auto s = StringOf(*v);
      if (!s) return Invalid(o.name);
      *o.out = std::move(*s);
      *o.has = true;
    }
  }
  if (auto v = root.Find("allow_http")) {
    std::string_view raw = Trim(v->Raw());
    if (raw != "true" && raw != "false") return Invalid("allow_http");
    m.allowHTTP = raw == "true";
  }
  // The result is held back until the token has moved into its Secret, so that a broken rule takes
  // the same path for the token as a good file.
  Error rule = CheckRules(m);
  Connection c;
  c.ServerName = std::move(m.serverName);
  c.ServerID = std::move(m.serverID);
  c.Server = std::move(m.server);
  c.AllowHTTP = m.allowHTTP;
  c.TLSFingerprint = std::move(m.fingerprint);
  c.AccessToken = Token(base::Secret::Take(std::move(m.token)));
  if (rule) return rule;
  return c;
}

Result<std::string> EncodeConnection(const Connection& c, bool indent) {
  // Empty text counts as absent when writing, so an empty ServerName leaves the member out instead
  // of failing its rule.
  Members m{.server = c.Server,
            .serverName = c.ServerName,
            .serverID = c.ServerID,
            .fingerprint = c.TLSFingerprint,
            .token = std::string(c.AccessToken.Reveal()),
            .allowHTTP = c.AllowHTTP,
            .hasName = !c.ServerName.empty(),
            .hasID = !c.ServerID.empty(),
            .hasPin = !c.TLSFingerprint.empty(),
            .hasToken = c.HasToken()};
  Error rule = CheckRules(m);
  // Has to come before the return below, or a failed check would leave this copy of the token in
  // memory.
  base::SecureWipe(m.token);
  if (rule) return rule;
  // Every text is plain: no HTML escaping, only what JSON itself needs.
  auto str = base::json::QuoteBytes;
  // The values are finished JSON text: the version a bare number, the strings already quoted. The
  // order here is the order in the file.
  std::vector<std::pair<std::string, std::string>> members = {{"schema_version", "1"},
                                                              {"kind", str(kKind)}};
  if (!c.ServerName.empty()) members.emplace_back("server_name", str(c.ServerName));
  if (!c.ServerID.empty()) members.emplace_back("server_id", str(c.ServerID));
  members.emplace_back("server", str(c.Server));
  if (c.AllowHTTP) members.emplace_back("allow_http", "true");
  if (!c.TLSFingerprint.empty()) members.emplace_back("tls_fingerprint", str(c.TLSFingerprint));
  if (c.HasToken()) members.emplace_back("access_token", str(c.AccessToken.Reveal()));
  std::string out = indent ? "{\n" : "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (indent) out += "  ";
    out += "\"" + members[i].first + (indent ? "\": " : "\":") + members[i].second;
    // No comma after the last member, since JSON does not allow one.
    if (i + 1 < members.size()) out += ",";
    if (indent) out += "\n";
  }
  out += indent ? "}\n" : "}";
  for (auto& [k, v] : members) base::SecureWipe(v);
  // Reading the result back holds the finished bytes to the size and structure limits as well,
  // which CheckRules cannot see.
  if (auto back = ParseConnection(out); !back) {
    base::SecureWipe(out);
    return back.error();
  }
  return out;
}

std::string ConnectionFileName(std::string_view serverName) {
  std::string_view t = Trim(serverName);
  std::string in = t.empty() ? "sonavel-server" : std::string(t);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto [r, len] = base::utf8::DecodeRune(std::string_view(in).substr(i));
    bool keep =
        r == ' ' || r == '-' || r == '_' || base::unicode::IsLetter(r) || base::unicode::IsDigit(r);
    // Letters and digits of any script stay; the rest, dots and slashes included, turns into one
    // dash per code point. "Living/Room: 2" becomes "Living-Room- 2".
    if (keep) {
      out.append(in, i, len);
    } else {
      out += '-';
    }
    i += len;
  }
  return out + ".sonavel-lan";
}

std::string ConnectionName(std::string_view text) {
  std::string_view t = Trim(text);
  // Trimmed again because the cut can end on a space: 63 letters, a space and more text come out
  // as the 63 letters.
  if (base::utf8::RuneCount(t) > 64) t = Trim(base::utf8::CutRunes(t, 64));
  if (t.empty() || !validServerName(t)) return "";
  return std::string(t);
}

ServerHostList ServerHosts(std::string_view listen, const std::vector<InterfaceAddr>& addrs) {
  ServerHostList out;
  std::string host;
  auto hp = base::netaddr::SplitHostPort(listen);
  if (hp && !hp->port.empty()) {
    host = hp->host;
    out.port = hp->port;
  } else {
    out.port = "8443";
  }
  auto ip = base::netaddr::Addr::Parse(host);
  // A host name does not parse as an address and counts as specific, like a fixed IP. It is then
  // the sole answer, and `addrs` is not looked at.
  if (!host.empty() && !(ip && ip->IsUnspecified())) {
    out.hosts.push_back(host);
    return out;
  }
  for (const InterfaceAddr& a : addrs) {
    base::netaddr::Addr u = a.ip.Unmap();
    if (!u.Is4()) continue;
    auto b = u.As4();
    // The private IPv4 ranges. Masking with 0xF0 accepts second bytes 16 to 31: 31 & 0xF0 is 16,
    // while 32 & 0xF0 is 32.
    bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
    if (!priv) continue;
    std::string s = u.String();
    if (std::find(out.hosts.begin(), out.hosts.end(), s) == out.hosts.end()) out.hosts.push_back(s);
  }
  // Callers can rely on at least one host in the list.
  if (out.hosts.empty()) out.hosts.push_back("127.0.0.1");
  return out;
}

}  // namespace sonavel::lanclient
