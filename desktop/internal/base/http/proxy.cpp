/*
 * Decides which proxy, if any, a target URL goes through. ProxyFromEnvironment reads the variables
 * once and returns a function that holds copies of them; for each target that function picks the
 * proxy by scheme, tests the exemptions and parses the proxy value last. NoProxy turns the
 * comma-separated exemption list into domain, address and prefix rules. Entries and hosts are both
 * lower-cased before they meet, since the rules compare exactly. An empty optional means a direct
 * connection.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <variant>

#include "base/format.h"
#include "base/http/transport.h"

namespace sonavel::base::http {
namespace {

// A variable set to an empty string counts as unset, so the lower-case name still gets its turn.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One NO_PROXY entry.
struct DomainRule {
  std::string suffix;  // ".example.com"
  bool matchBare;      // "example.com" itself matches too
  std::string port;    // "" = any
};
struct AddrRule {
  netaddr::Addr addr;
  std::string port;
};
using Rule = std::variant<DomainRule, AddrRule, netaddr::Prefix>;

struct NoProxy {
  bool all = false;
  std::vector<Rule> rules;

  static NoProxy Parse(std::string_view text) {
    NoProxy np;
    size_t pos = 0;
    // `<=` lets the last entry through and still ends: without a further comma, `pos` becomes size
    // + 1. Empty text or a doubled comma yields an empty entry, which Add drops.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string_view::npos) comma = text.size();
      np.Add(Lower(Trim(text.substr(pos, comma - pos))));
      pos = comma + 1;
    }
    return np;
  }

  // The order of attempts matters: prefix, bare address, host with port, then domain name, which
  // accepts whatever is left. "svc.example:8080" ends as suffix ".svc.example", `matchBare` true,
  // port "8080".
  void Add(std::string entry) {
    if (entry.empty()) return;
    if (entry == "*") {
      all = true;
      return;
    }
    if (auto p = netaddr::Prefix::Parse(entry); p.has_value()) {
      rules.emplace_back(*p);
      return;
    }
    if (auto a = netaddr::Addr::Parse(entry); a.has_value()) {
      rules.emplace_back(AddrRule{a->Unmap(), ""});
      return;
    }
    std::string host = entry, port;
    if (auto hp = netaddr::SplitHostPort(entry); hp.has_value()) {
      host = std::string(hp->host);
      port = std::string(hp->port);
      if (auto a = netaddr::Addr::Parse(host); a.has_value()) {
        rules.emplace_back(AddrRule{a->Unmap(), port});
        return;
      }
    }
    // "*.example.com" becomes ".example.com", which matches names below the domain but not the
    // domain itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      rules.emplace_back(DomainRule{host, false, port});
    } else {
      rules.emplace_back(DomainRule{"." + host, true, port});
    }
  }

  bool Matches(const std::string& host, std::string_view port) const {
    if (all) return true;
    std::optional<netaddr::Addr> ip;
    if (auto a = netaddr::Addr::Parse(host); a.has_value()) ip = a->Unmap();
    for (const Rule& r : rules) {
      if (const auto* d = std::get_if<DomainRule>(&r)) {
        if (ip) continue;
        // The suffix keeps its leading dot, so "notexample.com" does not match ".example.com";
        // `substr(1)` drops the dot to compare the bare name.
        bool hostOk = host.ends_with(d->suffix) ||
                      (d->matchBare && std::string_view(host) == d->suffix.substr(1));
        if (hostOk && (d->port.empty() || d->port == port)) return true;
      } else if (const auto* a = std::get_if<AddrRule>(&r)) {
        if (ip && *ip == a->addr && (a->port.empty() || a->port == port)) return true;
      } else if (ip && std::get<netaddr::Prefix>(r).Contains(*ip)) {
        return true;
      }
    }
    return false;
  }
};

// Loopback targets go direct whatever NO_PROXY says. `host` must already be lower case.
bool NeverProxied(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto a = netaddr::Addr::Parse(host);
  return a.has_value() && a->IsLoopback();
}

Result<url::URL> ParseProxy(const std::string& value) {
  // "proxy.lan:3128" means http; a value that names a scheme must parse as
  // it stands.
  bool schemed = value.find("://") != std::string::npos;
  auto u = url::Parse(schemed ? value : "http://" + value);
  if (!u.has_value() || u->scheme.empty() || u->Hostname().empty()) {
    // The value stays out of the message, as a proxy URL can carry a password.
    return Errorf("{}: the environment's proxy setting does not parse", ErrBadProxy);
  }
  return *u;
}

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  std::string httpProxy = Env("HTTP_PROXY", "http_proxy");
  std::string httpsProxy = Env("HTTPS_PROXY", "https_proxy");
  bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  NoProxy noProxy = NoProxy::Parse(Env("NO_PROXY", "no_proxy"));
  // An empty function, which callers must test for before calling, means no proxy is configured.
  if (httpProxy.empty() && httpsProxy.empty()) return {};
  return [=](const url::URL& target) -> Result<std::optional<url::URL>> {
    // The schemes do not stand in for each other: an https target with just HTTP_PROXY set goes
    // direct.
    const std::string& value = target.scheme == "https" ? httpsProxy : httpProxy;
    if (value.empty()) return std::optional<url::URL>();
    // Under CGI a request's Proxy header arrives as HTTP_PROXY, so http targets go direct.
    // `httpProxy` may come from either spelling, and both are ignored.
    if (target.scheme != "https" && cgi) return std::optional<url::URL>();
    std::string host = Lower(target.Hostname());
    std::string port = target.Port();
    if (port.empty()) port = target.scheme == "https" ? "443" : "80";
    if (NeverProxied(host) || noProxy.Matches(host, port)) return std::optional<url::URL>();
    // Parsing this late means a malformed setting fails just the requests that would use it;
    // exempt hosts still connect.
    SONAVEL_ASSIGN_OR_RETURN(url::URL p, ParseProxy(value));
    return std::optional<url::URL>(std::move(p));
  };
}

// Applies no exemptions: loopback targets get this proxy too.
ProxyFunc FixedProxy(url::URL proxy) {
  return [proxy = std::move(proxy)](const url::URL&) -> Result<std::optional<url::URL>> {
    return std::optional<url::URL>(proxy);
  };
}

}  // namespace sonavel::base::http
