/*
 * Turns link text into a checked Link and makes the form of an import address that the user sees.
 * ParseLink checks the raw text, parses it and then goes by the host word: a station path passes
 * through validStationID, an import parameter through validImportURL. Links and import addresses
 * share cleanText, so a decoded address meets the same character rule as the link around it.
 * importDetail works later, on the address kept in the Link.
 */
#include "shell/core/links.h"

#include <cctype>

#include "base/unicode/idna.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace sonavel::shell {
namespace {

namespace url = base::url;

// The character rule of whole links and of import addresses.
bool cleanText(std::string_view s) {
  if (!base::utf8::Valid(s)) return false;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    char32_t r = d.rune;
    if (r < 0x21 || r == 0x7F) return false;
    std::string_view cat = base::unicode::GeneralCategory(r);
    // Cc also covers U+0080 to U+009F, which the range test above lets through; Cf covers unseen
    // characters such as U+200B.
    if (cat == "Cc" || cat == "Cf" || cat == "Zl" || cat == "Zp") return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool validStationID(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64 || !alnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

base::Result<std::string> validImportURL(std::string_view value) {
  if (value.empty() || value.size() > 1024 || !cleanText(value)) return ErrInvalidLink;
  auto u = url::Parse(value);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return ErrInvalidLink;
  return u->String();
}

base::Result<Link> ParseLink(std::string_view text) {
  if (text.empty() || text.size() > 2048 || !cleanText(text)) return ErrInvalidLink;
  auto u = url::Parse(text);
  if (!u || u->scheme != "sonavel" || u->user || !u->Port().empty() || !u->fragment.empty() ||
      !u->rawFragment.empty()) {
    return ErrInvalidLink;
  }
  std::string host = lower(u->Hostname());
  if (host == "import") {
    if (!u->path.empty() && u->path != "/") return ErrInvalidLink;
    auto q = url::ParseQuery(u->rawQuery);
    if (!q) return ErrInvalidLink;
    std::vector<std::string> values = q->GetAll("url");
    if (values.size() != 1) return ErrInvalidLink;
    // Query decoding can bring back characters the raw link did not show: "%09" passes there as
    // three plain characters and is a tab by now, so the decoded value is checked afresh.
    SONAVEL_ASSIGN_OR_RETURN(std::string address, validImportURL(values.front()));
    return Link{.Kind = Link::kImport, .URL = std::move(address)};
  }
  if (host == "station") {
    std::string_view id = u->path;
    if (!id.empty() && id.front() == '/') id.remove_prefix(1);
    if (!validStationID(id)) return ErrInvalidLink;
    return Link{.Kind = Link::kStation, .ID = std::string(id)};
  }
  return ErrInvalidLink;
}

base::Result<std::string> importDetail(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return ErrInvalidLink;
  std::string name = u->Hostname();
  std::string ascii;
  // A DNS name has no colon, so one marks an IPv6 literal, which needs its brackets again before a
  // port can follow.
  if (name.find(':') != std::string::npos) {
    ascii = "[" + name + "]";  // an IPv6 literal stays as written
  } else {
    auto a = base::unicode::ToASCII(name);
    if (!a || a->empty()) return ErrInvalidLink;
    ascii = *a;
  }
  if (std::string port = u->Port(); !port.empty()) ascii += ":" + port;
  u->host = ascii;
  return u->String();
}

}  // namespace sonavel::shell
