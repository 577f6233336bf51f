/*
 * Splits, checks and joins host:port texts. SplitHostPort only cuts the text into two views, so
 * the text must outlive the HostPort. AddrPort::Parse passes those views to Addr::Parse and
 * ParsePort and checks that brackets and address family agree; String puts the brackets back.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::base::netaddr {
namespace {

Error HostPortError(std::string_view text, std::string_view why) {
  return Errorf("{}: {}: {}", ErrBadHostPort, Q(text, 64), why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return HostPortError(hp, "missing port in address");
  HostPort out;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  // A colon was found, so hp is not empty and hp[0] exists.
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return HostPortError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return HostPortError(hp, "missing port in address");
    // The last colon must directly follow the ']'. "[::1]:80:90" reports too many colons,
    // "[::1]x:80" a missing port.
    if (end + 1 != colon) {
      // "]" is not right before the last ":".
      return HostPortError(
          hp, hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) {
      return HostPortError(hp, "too many colons in address");
    }
  }
  // With brackets, j and k skip the opening '[' and its ']', so only extra ones are found, as in
  // "[a[b]:80".
  if (hp.find('[', j) != std::string_view::npos)
    return HostPortError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos)
    return HostPortError(hp, "unexpected ']' in address");
  out.port = hp.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return HostPortError(text, "empty port");
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return HostPortError(text, "port is not a decimal number");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so v stays below 655360 and cannot wrap, however long the text is.
    if (v > 65535) return HostPortError(text, "port out of range");
  }
  return static_cast<uint16_t>(v);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(const HostPort hp, SplitHostPort(text));
  SONAVEL_ASSIGN_OR_RETURN(Addr a, Addr::Parse(hp.host));
  const bool bracketed = !text.empty() && text[0] == '[';
  if (bracketed && !a.Is6()) return HostPortError(text, "brackets hold only IPv6 addresses");
  if (!bracketed && a.Is6()) return HostPortError(text, "IPv6 addresses must be in brackets");
  SONAVEL_ASSIGN_OR_RETURN(const uint16_t port, ParsePort(hp.port));
  return AddrPort{std::move(a), port};
}

std::string AddrPort::String() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

}  // namespace sonavel::base::netaddr
