#include "contracts/account-sync/checks.h"

#include <algorithm>
#include <functional>

#include "base/json/scan.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace sonavel::contracts::accountsync {

namespace {

using base::regex::Regex;

// The ordinary decoder: duplicates allowed (the last wins where it matters),
// strings read leniently, nesting as deep as a general decoder allows.
std::optional<base::json::Document> Decode(std::string_view raw) {
  base::json::ParseOptions o;
  o.duplicates = base::json::Duplicates::kAllow;
  o.strings = base::json::StringMode::kReplace;
  o.maxDepth = 10000;
  auto doc = base::json::Parse(raw, o);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<Members> Object(std::string_view raw,
                              const std::function<bool(std::string_view)>& allowed) {
  if (!trimJSONSpace(raw).starts_with('{')) return std::nullopt;
  auto doc = Decode(raw);
  if (!doc) return std::nullopt;
  Members out;
  for (base::json::Member m : doc->Root().Members()) {
    if (!allowed(m.Name())) return std::nullopt;
    out.insert_or_assign(std::string(m.Name()), std::string(m.Val.Raw()));
  }
  return out;
}

const Regex& StampPattern() {
  static const Regex re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,3})?Z$)");
  return re;
}

const Regex& ContinueStampPattern() {
  static const Regex re(
      R"(^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]Z$)");
  return re;
}

const Regex& MillisPattern() {
  static const Regex re(R"(^(0|[1-9][0-9]{0,15})$)");
  return re;
}

const Regex& SecretName() {
  static const Regex re(
      R"((?i)^(token|access[-_]?token|auth|auth[-_]?token|sig|signature|expires|exp|password|passwd|pwd|api[-_]?key|key-pair-id|policy|hdnts|hdnea|jwt|secret|client[-_]?secret|refresh[-_]?token|id[-_]?token|x-amz-[a-z-]+|x-goog-[a-z-]+)$)");
  return re;
}

bool SecretNamed(std::string_view piece) {
  const std::string_view name = piece.substr(0, piece.find('='));
  return SecretName().FullMatch(unescape(name));
}

std::vector<std::string_view> Split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string_view trimJSONSpace(std::string_view raw) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
  return raw;
}

std::optional<Members> object(std::string_view raw,
                              std::initializer_list<std::string_view> allowed) {
  return Object(raw, [&](std::string_view n) {
    return std::find(allowed.begin(), allowed.end(), n) != allowed.end();
  });
}

std::optional<Members> object(std::string_view raw, const std::vector<std::string>& allowed) {
  return Object(raw, [&](std::string_view n) {
    return std::find(allowed.begin(), allowed.end(), n) != allowed.end();
  });
}

std::optional<Members> members(std::string_view raw) {
  return Object(raw, [](std::string_view) { return true; });
}

std::optional<std::vector<std::string>> array(std::string_view raw) {
  auto doc = Decode(raw);
  if (!doc || !doc->Root().IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (base::json::Value v : doc->Root().Elements()) out.emplace_back(v.Raw());
  return out;
}

std::optional<std::string> str(std::string_view raw) {
  if (!raw.starts_with('"')) return std::nullopt;
  auto s = base::json::Unquote(trimJSONSpace(raw), base::json::StringMode::kReplace);
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool positiveVersion(std::string_view text) {
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return text.size() < 19 || text <= "9223372036854775807";
}

bool favoriteKey(std::string_view text) {
  if (text.size() < 4 || !text.starts_with("fav:")) return false;
  text.remove_prefix(4);
  return validFlake("st", text) || validFlake("cs", text);
}

bool hasControl(std::string_view text, bool allowLineFeedAndTab) {
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r < 0x20) {
      if (allowLineFeedAndTab && (r == '\n' || r == '\t')) continue;
      return true;
    }
    if ((r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
      return true;
    }
  }
  return false;
}

bool validName(std::string_view raw) {
  if (trimJSONSpace(raw) == "null") return true;
  auto s = str(raw);
  return s && !s->empty() && base::unicode::TrimWhiteSpace(*s) == *s &&
         base::utf8::RuneCount(*s) <= 100 && !hasControl(*s, false);
}

std::optional<Norm> lineText(std::string_view raw, size_t limit) {
  auto s = str(raw);
  if (!s || s->empty() || base::unicode::TrimWhiteSpace(*s) != *s ||
      base::utf8::RuneCount(*s) > limit || hasControl(*s, false)) {
    return std::nullopt;
  }
  return Norm::Text(std::move(*s));
}

std::optional<Norm> blockText(std::string_view raw, size_t limit) {
  auto s = str(raw);
  if (!s || s->empty() || base::utf8::RuneCount(*s) > limit || hasControl(*s, true)) {
    return std::nullopt;
  }
  return Norm::Text(std::move(*s));
}

std::optional<Norm> urlText(std::string_view raw, bool httpsOnly) {
  auto s = str(raw);
  if (!s || !CheckStationURL(*s) || (httpsOnly && !s->starts_with("https://"))) {
    return std::nullopt;
  }
  return Norm::Text(std::move(*s));
}

std::optional<Norm> stamp(std::string_view raw) {
  auto s = str(raw);
  if (!s || !StampPattern().FullMatch(*s) || !base::timeutil::ParseRFC3339Parts(*s)) {
    return std::nullopt;
  }
  return Norm::Text(std::move(*s));
}

std::optional<std::string> continueStamp(std::string_view raw) {
  auto s = str(raw);
  if (!s || !ContinueStampPattern().FullMatch(*s) || !base::timeutil::ParseRFC3339Parts(*s)) {
    return std::nullopt;
  }
  return s;
}

std::optional<std::string> continueMs(std::string_view raw) {
  auto s = str(raw);
  if (!s || !MillisPattern().FullMatch(*s)) return std::nullopt;
  if (s->size() == 16 && *s > "9007199254740992") return std::nullopt;
  return s;
}

std::optional<Norm> stationRef(std::string_view raw) {
  auto s = str(raw);
  if (!s || !(validFlake("st", *s) || validFlake("cs", *s))) return std::nullopt;
  return Norm::Text(std::move(*s));
}

std::optional<Norm> storeLinks(std::string_view raw) {
  auto elems = array(raw);
  if (!elems || elems->empty() || elems->size() > 4) return std::nullopt;
  Norm out;
  out.kind = Norm::Kind::kList;
  for (const std::string& e : *elems) {
    auto m = object(e, {"provider", "url"});
    if (!m || m->size() != 2) return std::nullopt;
    auto provider = str(m->at("provider"));
    if (!provider || (*provider != "apple-music" && *provider != "itunes-store")) {
      return std::nullopt;
    }
    auto url = urlText(m->at("url"), true);
    if (!url) return std::nullopt;
    out.list.push_back({{"provider", *provider}, {"url", url->text}});
  }
  return out;
}

std::string unescape(std::string_view text) {
  auto u = base::url::QueryUnescape(text);
  return u ? std::move(*u) : std::string(text);
}

base::Result<void> CheckStationURL(std::string_view address) {
  if (address.empty() || address.size() > 2048 ||
      address.find_first_of(" \t\r\n") != std::string_view::npos) {
    return ErrURLInvalid;
  }
  for (auto [r, w] : base::utf8::Runes(address)) {
    if (r < 0x20 || r == 0x7F) return ErrURLInvalid;
  }
  auto u = base::url::Parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return ErrURLInvalid;
  }
  if (u->user) return ErrURLSecret;
  for (std::string_view piece : Split(u->rawQuery, "&;")) {
    if (SecretNamed(piece)) return ErrURLSecret;
  }
  const std::string path = u->EscapedPath();
  if (path.find_first_of("=;") != std::string::npos) {
    for (std::string_view segment : Split(path, "/")) {
      const auto parts = Split(segment, ";");
      for (size_t i = 0; i < parts.size(); ++i) {
        const bool tested = i > 0 || parts[i].find('=') != std::string_view::npos;
        if (tested && SecretNamed(parts[i])) return ErrURLSecret;
      }
    }
  }
  if (!u->fragment.empty()) {
    for (std::string_view field : Split(u->fragment, "&?")) {
      if (!field.empty() && SecretNamed(field)) return ErrURLSecret;
    }
  }
  return base::Ok();
}

}  // namespace sonavel::contracts::accountsync
