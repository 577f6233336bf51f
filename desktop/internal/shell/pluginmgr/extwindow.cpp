/*
 * Reads the window and media members of a plugin manifest and checks them against the rules in the
 * header. Decoding fills plain locals first and the rules run afterwards, so a JSON error is
 * returned as it is and each broken rule gives ErrBadWindowMember. windowAccess reduces the
 * checked declaration to what the windows show.
 */
#include "shell/pluginmgr/extwindow.h"

#include <algorithm>
#include <optional>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "pluginpkg/importcheck.h"
#include "pluginruntime/view.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace json = base::json;

namespace {

constexpr std::string_view kSecure = "https://";

// Upper-case letters fail here instead of being folded, and so does a port, since ':' is no label
// character.
bool hostLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The length is counted in code points, not bytes: 40 times "é" is 80 bytes and passes. Trimming
// serves as a test only; a label with outer white space is refused, not repaired.
bool labelOK(std::string_view label) {
  const size_t n = base::utf8::RuneCount(label);
  if (n < 1 || n > 40 || !base::utf8::Valid(label)) return false;
  if (base::unicode::TrimWhiteSpace(label).size() != label.size()) return false;
  return pluginruntime::UIText(label);
}

// A media entry as decoded, before any rule has been applied to it.
struct rawMedia {
  std::string origin;
  std::vector<std::string> kinds;
};

}  // namespace

bool mediaHost(std::string_view host) {
  size_t labels = 0;
  std::string_view last;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view l = host.substr(0, dot);
    if (!hostLabel(l)) return false;
    ++labels;
    last = l;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return labels >= 2 && last.front() >= 'a' && last.front() <= 'z';
}

base::Result<ExtWindowDecl> parseExtWindow(std::string_view manifest) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, lenientParse(manifest));
  std::string name;
  std::vector<std::string> permissions;
  std::vector<std::string> data;
  std::optional<std::string> label;
  bool window = false;
  std::vector<rawMedia> media;
  json::ObjectReader r(doc.Root(), kLenient);
  r.Optional("name", name).Optional("permissions", permissions);
  r.OptionalObject("contributions", [&](json::ObjectReader& c) {
    c.Optional("data", data);
    // `window` tells whether the object was present, apart from whether it held a label; a window
    // without one is an error below.
    window = c.OptionalObject("window", [&](json::ObjectReader& w) { w.Optional("label", label); });
  });
  r.OptionalArray("media", [&](json::Value v, const std::string& path) -> base::Result<void> {
    rawMedia m;
    json::ObjectReader mr(v, kLenient, path);
    mr.Optional("origin", m.origin).Optional("kinds", m.kinds);
    SONAVEL_RETURN_IF_ERROR(mr.Finish());
    media.push_back(std::move(m));
    return {};
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  const base::Error bad(ErrBadWindowMember);

  ExtWindowDecl w;
  w.title = pluginpkg::DisplayName(name);
  w.mediaRequested = std::ranges::find(permissions, "media.play") != permissions.end();
  w.dataIDs = std::move(data);
  if (window) {
    if (!label || !labelOK(*label)) return std::unexpected(bad);
    w.window = true;
    w.label = *label;
  }
  if (media.size() > 16) return std::unexpected(bad);
  for (rawMedia& m : media) {
    if (!m.origin.starts_with(kSecure)) return std::unexpected(bad);
    std::string_view host = std::string_view(m.origin).substr(kSecure.size());
    if (host.starts_with("*.")) host.remove_prefix(2);
    if (!mediaHost(host)) return std::unexpected(bad);
    if (m.kinds.empty() || m.kinds.size() > 2) return std::unexpected(bad);
    // Compares the full text, so a wildcard and a host it covers count as two origins.
    for (const mediaOrigin& o : w.origins) {
      if (o.origin == m.origin) return std::unexpected(bad);
    }
    for (size_t i = 0; i < m.kinds.size(); ++i) {
      if (m.kinds[i] != "mp4" && m.kinds[i] != "hls") return std::unexpected(bad);
      // There are at most two kinds, so comparing with the first finds every repeat.
      if (i > 0 && m.kinds[i] == m.kinds[0]) return std::unexpected(bad);
    }
    w.origins.push_back({std::move(m.origin), std::move(m.kinds)});
  }
  // Permission and origins must come together; either one alone is an error.
  if (w.mediaRequested != !w.origins.empty()) return std::unexpected(bad);
  return w;
}

// Media is checked even when it is not shown, so a bad entry also costs the label.
WindowAccess windowAccess(std::string_view manifest, bool mediaShown) {
  auto w = parseExtWindow(manifest);
  if (!w) return {.err = w.error()};
  WindowAccess out{.label = w->label};
  if (mediaShown) {
    for (const mediaOrigin& o : w->origins) out.media.push_back({o.origin, o.kinds});
  }
  return out;
}

}  // namespace sonavel::shell
