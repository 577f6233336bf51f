#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/netaddr/netaddr.h"
#include "base/unicode/normalize.h"
#include "base/utf8.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"

namespace sonavel::diag::internal {
namespace {

namespace netaddr = base::netaddr;

constexpr size_t kMaxURL = 512;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }

bool HasHexRun(std::string_view s, size_t n) {
  size_t run = 0;
  for (char c : s) {
    run = IsHex(c) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// Length of the scheme and its "://" at the start of `u`, or 0.
size_t SchemeLen(std::string_view u) {
  if (u.empty() || !IsAsciiLetter(u[0])) return 0;
  size_t i = 1;
  while (i < u.size() &&
         (IsAsciiLetter(u[i]) || IsAsciiDigit(u[i]) || u[i] == '+' || u[i] == '.' || u[i] == '-')) {
    ++i;
  }
  return u.substr(i).starts_with("://") ? i + 3 : 0;
}

bool isLocalAddr(const netaddr::Addr& a) {
  netaddr::Addr u = a.Unmap();
  return u.IsLoopback() || u.IsPrivate() || u.IsLinkLocalUnicast() ||
         (u.Is4() && u.IsSharedAddressSpace());
}

bool isLocalHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::string_view inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));
    auto a = netaddr::Addr::Parse(inner);
    return a.has_value() && isLocalAddr(*a);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (auto a = netaddr::Addr::Parse(host); a.has_value() && a->Is4()) return isLocalAddr(*a);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".home", ".internal"}) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  return false;
}

struct HostPort {
  std::string_view host, port;
  bool hasPort = false;
};

std::optional<HostPort> splitHostPort(std::string_view hp) {
  HostPort out;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = hp.substr(0, close + 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return std::nullopt;
      out.port = hp.substr(close + 2);
      out.hasPort = true;
    }
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    out.host = hp.substr(0, colon);
    out.port = hp.substr(colon + 1);
    out.hasPort = true;
  } else {
    out.host = hp;
  }
  if (out.host.empty()) return std::nullopt;
  if (!std::all_of(out.port.begin(), out.port.end(), IsAsciiDigit)) return std::nullopt;
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isIPv6Literal(std::string_view t) {
  if (std::count(t.begin(), t.end(), ':') < 2) return false;
  if (std::none_of(t.begin(), t.end(), IsHex)) return false;
  auto a = netaddr::Addr::Parse(t);
  return a.has_value() && a->Is6();
}

bool IsV6RunChar(char c) { return IsHex(c) || c == ':' || c == '.'; }

std::string maskIPv6(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsV6RunChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t end = i;
    while (end < s.size() && IsV6RunChar(s[end])) ++end;
    std::string_view run = s.substr(i, end - i);
    bool candidate = std::count(run.begin(), run.end(), ':') > 1 &&
                     (i == 0 || !IsWordChar(s[i - 1])) && (end == s.size() || !IsWordChar(s[end]));
    std::string_view cand = run;
    while (cand.ends_with('.')) cand.remove_suffix(1);
    if (candidate && isIPv6Literal(cand)) {
      out += "<ip>";
      out += run.substr(cand.size());
    } else if (candidate && cand.ends_with(':') && !cand.ends_with("::") &&
               isIPv6Literal(cand.substr(0, cand.size() - 1))) {
      out += "<ip>";
      out += run.substr(cand.size() - 1);
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

std::string maskIPv4(std::string_view s) {
  static const base::regex::Regex kIPv4(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return kIPv4.ReplaceAllFunc(s, [s](const base::regex::Match& m) {
    std::string_view text = m[0];
    size_t b = m.Begin(0), e = m.End(0);
    bool keep = (b > 0 && (s[b - 1] == '.' || IsWordChar(s[b - 1]))) ||
                (e < s.size() && IsWordChar(s[e])) ||
                (e + 1 < s.size() && s[e] == '.' && IsAsciiDigit(s[e + 1]));
    size_t start = 0;
    for (int part = 0; part < 4 && !keep; ++part) {
      size_t dot = text.find('.', start);
      std::string_view num =
          text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
      if (std::stoi(std::string(num)) > 255) keep = true;
      start = dot + 1;
    }
    return keep ? std::string(text) : std::string("<ip>");
  });
}

std::string MaskPlain(std::string_view s) {
  return maskIPs(EmailPattern().ReplaceAllLiteral(s, "<email>"));
}

std::string maskSegment(std::string_view s) {
  if (s.empty() || s == "<token>") return std::string(s);
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii && s.find('%') == std::string_view::npos) return MaskPlain(s);
  std::string decoded = nfkc(base::utf8::ToValid(percentDecode(s)));
  if (EmailPattern().PartialMatch(decoded) || maskIPs(decoded) != decoded) return "<token>";
  return MaskPlain(s);
}

bool isPathToken(std::string_view s) {
  if (s.empty()) return false;
  if (s.starts_with("eyJ") || HasHexRun(s, 16) || RuneCount(s) >= 32) return true;
  if (RuneCount(s) <= 15 || s.find('.') != std::string_view::npos) return false;
  auto digits = std::count_if(s.begin(), s.end(), IsAsciiDigit);
  auto letters = std::count_if(s.begin(), s.end(), IsAsciiLetter);
  return digits >= 4 && letters >= 4;
}

std::string decodeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string encodeName(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (IsAsciiLetter(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c)) || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> redactQuery(std::string_view q) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(start, amp - start);
    start = amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string decoded = decodeName(part.substr(0, part.find('=')));
    std::string name = encodeName(decoded);
    if ((!name.empty() && HasHexRun(name, 16)) || decoded == "<token>") name = "<token>";
    if (name.empty()) continue;
    std::string item = name + "=REDACTED";
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
  }
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace

size_t RuneCount(std::string_view s) { return base::utf8::RuneCount(s); }

const base::regex::Regex& EmailPattern() {
  static const base::regex::Regex kEmail(
      R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})");
  return kEmail;
}

const std::string& ProcessHome() {
  static const std::string home = [] {
    if (auto h = base::files::HomeDir(); h.has_value()) return h->string();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      return std::string(found->pw_dir);
    }
    return std::string();
  }();
  return home;
}

std::string nfkc(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(s);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(kEllipsis, start);
    out += base::unicode::NFKC(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    out += kEllipsis;
    start = at + kEllipsis.size();
  }
  return out;
}

std::string maskIPs(std::string_view s) { return maskIPv4(maskIPv6(s)); }

std::optional<redactedURL> parseRedacted(std::string_view u) {
  if (!base::utf8::Valid(u)) return std::nullopt;
  for (auto [r, w] : base::utf8::Runes(u)) {
    if (r <= 0x20 || r == 0x7F || r == 0x2026) return std::nullopt;
  }
  size_t schemeLen = SchemeLen(u);
  if (schemeLen == 0) return std::nullopt;
  std::string_view rest = u.substr(schemeLen);
  size_t authEnd = rest.find_first_of("/?#");
  if (authEnd == std::string_view::npos) authEnd = rest.size();
  std::string_view authority = rest.substr(0, authEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  auto hp = splitHostPort(authority);
  if (!hp) return std::nullopt;

  redactedURL r;
  r.base = std::string(u.substr(0, schemeLen));
  r.base += isLocalHost(hp->host) ? std::string_view("<local-host>") : hp->host;
  if (hp->hasPort) {
    r.base += ':';
    r.base += hp->port;
  }

  std::string_view tail = rest.substr(authEnd);
  tail = tail.substr(0, tail.find('#'));
  size_t qmark = tail.find('?');
  std::string_view path = tail.substr(0, qmark);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : tail.substr(qmark + 1);
  if (!path.empty()) {
    path.remove_prefix(1);  // the leading "/"
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string_view seg =
          path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
      std::string masked = maskSegment(seg.substr(0, seg.find(';')));
      r.path.push_back(isPathToken(masked) ? std::string("<token>") : std::move(masked));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  r.query = redactQuery(query);
  return r;
}

std::vector<std::string> redactedURL::Candidates() const {
  std::vector<std::string> out{base};
  std::string cur = base;
  for (size_t i = 0; i < path.size(); ++i) {
    cur += '/';
    out.push_back(cur);
    cur += path[i];
  }
  if (!path.empty() && !path.back().empty()) out.push_back(cur);
  for (size_t i = 0; i < query.size(); ++i) {
    cur += i == 0 ? '?' : '&';
    cur += query[i];
    out.push_back(cur);
  }
  return out;
}

std::string redactedURL::Render(bool truncated) const {
  std::vector<std::string> cands = Candidates();
  if (!truncated && RuneCount(cands.back()) <= kMaxURL) return cands.back();
  for (auto it = cands.rbegin(); it != cands.rend(); ++it) {
    if (RuneCount(*it) <= kMaxURL - 1) return *it + std::string(kEllipsis);
  }
  return "<invalid-url>";
}

}  // namespace sonavel::diag::internal

namespace sonavel::diag {

std::string RedactURL(std::string_view u) {
  if (u == "<invalid-url>" || u == "<removed>") return std::string(u);
  bool truncated = u.ends_with(internal::kEllipsis);
  if (truncated) u.remove_suffix(internal::kEllipsis.size());
  auto r = internal::parseRedacted(u);
  return r ? r->Render(truncated) : std::string("<invalid-url>");
}

}  // namespace sonavel::diag
