/*
 * Records shell failures in the diagnostic log, turns route names into short salted hashes, and
 * builds the addresses of the about pages. The hash rests on one identifier that is drawn at first
 * use and shared by later calls, so hashes can be compared within a run. An about address is
 * joined from the site base, the language picked for the tag, a slash and a path looked up in a
 * fixed table.
 */
#include "shell/core/fault.h"

#include <array>
#include <cctype>

#include "base/crypto/hash.h"
#include "buildinfo/buildinfo.h"
#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::shell {
namespace {

constexpr std::array<std::string_view, 6> kSiteLanguages = {"en", "de", "es", "fr", "pt-BR", "ru"};

struct aboutLink {
  std::string_view name, path;
};
constexpr std::array<aboutLink, 4> kAboutLinks = {{
    {"website", ""},
    {"licenses", "notices/"},
    {"privacy", "privacy/"},
    {"support", "help/"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view before(std::string_view s, char c) { return s.substr(0, s.find(c)); }

// The session identifier route hashes are salted with: drawn once per
// process, and never written anywhere.
const std::string& processSID() {
  static const std::string sid = diag::NewSID();
  return sid;
}

}  // namespace

void fault(std::string_view operation, std::string_view code, const base::Error& err) {
  diag::Emit(
      diag::Fault({.Code = std::string(code), .Component = std::string(operation), .Err = err}));
}

std::string routeHash(std::string_view route) {
  std::string input = processSID();
  // The zero byte marks where the identifier ends and the route begins.
  input.push_back('\0');
  input.append(route);
  return base::crypto::Sha256Hex(input).substr(0, 16);
}

std::string siteBase() {
  std::string base(buildinfo::kProductURL);
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

std::string siteLocale(std::string_view tag) {
  std::string t = lower(tag);
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  if (t.empty()) return "en";
  std::string_view base = before(t, '-');
  // Exact matches get a full pass first: "pt_BR" has become "pt-br" by now, which equals the
  // lowered "pt-BR", and the table's own spelling is returned.
  for (std::string_view l : kSiteLanguages) {
    if (lower(l) == t) return std::string(l);
  }
  for (std::string_view l : kSiteLanguages) {
    if (lower(before(l, '-')) == base) return std::string(l);
  }
  return "en";
}

std::optional<std::string> aboutLinkURL(std::string_view name, std::string_view tag) {
  for (const aboutLink& l : kAboutLinks) {
    if (l.name == name) return siteBase() + siteLocale(tag) + "/" + std::string(l.path);
  }
  return std::nullopt;
}

}  // namespace sonavel::shell
