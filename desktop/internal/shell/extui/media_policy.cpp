// Which video addresses a plugin may hand to the player.
#include <algorithm>

#include "base/url/url.h"
#include "shell/extui/ext_ui.h"

namespace sonavel::shell {

namespace {
constexpr std::string_view kSecure = "https://";
}

// The host runs up to the first '/' or '?', or to the end if there is neither. A port or user part
// stays in the text that mediaHost judges.
std::optional<std::string> mediaURLHost(std::string_view address) {
  if (!address.starts_with(kSecure)) return std::nullopt;
  std::string_view rest = address.substr(kSecure.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?"));
  if (!mediaHost(host)) return std::nullopt;
  return std::string(host);
}

bool mediaHostMatch(std::string_view origin, std::string_view host) {
  if (!origin.starts_with(kSecure)) return false;
  std::string_view rest = origin.substr(kSecure.size());
  if (!rest.starts_with("*.")) return host == rest;
  const std::string_view base = rest.substr(2);
  // Leaves room for a dot and one character before base; without it the index below could wrap
  // around.
  if (host.size() < base.size() + 2) return false;
  if (!host.ends_with(base) || host[host.size() - base.size() - 1] != '.') return false;
  const std::string_view label = host.substr(0, host.size() - base.size() - 1);
  return !label.empty() && label.find('.') == std::string_view::npos;
}

std::string mediaKindOf(std::string_view address) {
  // Otherwise the first '/' found would be one of the scheme's own.
  if (address.starts_with(kSecure)) address.remove_prefix(kSecure.size());
  const size_t slash = address.find('/');
  const size_t query = address.find('?');
  std::string_view path;
  if (slash != std::string_view::npos && (query == std::string_view::npos || slash < query)) {
    path = address.substr(slash);
  }
  path = path.substr(0, path.find('?'));
  // Decoded so that "/a%2Em3u8" counts as hls too; a path that does not decode is judged as
  // written.
  auto decoded = base::url::PathUnescape(path);
  std::string p = decoded ? std::move(*decoded) : std::string(path);
  std::ranges::transform(p, p.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return p.ends_with(".m3u8") ? "hls" : "mp4";
}

bool mediaAllows(const mediaPolicy& policy, std::string_view address) {
  if (!policy.granted) return false;
  const std::optional<std::string> host = mediaURLHost(address);
  if (!host) return false;
  const std::string kind = mediaKindOf(address);
  // One entry must match both host and kind; a host from one origin and a kind from another do not
  // add up.
  return std::ranges::any_of(policy.origins, [&](const mediaOrigin& o) {
    return mediaHostMatch(o.origin, *host) && std::ranges::find(o.kinds, kind) != o.kinds.end();
  });
}

}  // namespace sonavel::shell
