#include "contracts/stations/station_ref.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/unicode/case.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::contracts::stations {

namespace json = base::json;

namespace {

constexpr size_t kMinID = 4;
constexpr size_t kMaxID = 16;

base::Error Fail(std::string_view kind, std::string msg) {
  return base::Error::Of(Error{std::string(kind), std::move(msg)});
}

int Hex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at `at`, or -1.
int Hex4(std::string_view b, size_t at) noexcept {
  if (at + 4 > b.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = Hex(b[at + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Scans the raw bytes, inside and outside strings alike, for a \u escape of
// a surrogate that is not half of a proper pair.
bool HasLoneSurrogateEscape(std::string_view b) noexcept {
  size_t i = 0;
  while (i + 5 < b.size()) {
    if (b[i] != '\\') {
      ++i;
      continue;
    }
    if (b[i + 1] != 'u') {
      i += 2;  // an escaped backslash never starts an escape
      continue;
    }
    int v = Hex4(b, i + 2);
    if (v < 0) {
      ++i;
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) return true;
    if (v < 0xD800 || v > 0xDBFF) {
      i += 6;
      continue;
    }
    if (i + 11 >= b.size() || b[i + 6] != '\\' || b[i + 7] != 'u') return true;
    int lo = Hex4(b, i + 8);
    if (lo < 0xDC00 || lo > 0xDFFF) return true;
    i += 12;
  }
  return false;
}

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the top level by hand, so that member names are judged in reading
// order, and hands each value to the strict reader to check and skip.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void Advance() { ++pos_; }

  // The tokenizer's complaint that `what` does not stand here.
  base::Error Want(std::string_view what) const {
    if (AtEnd()) {
      return Fail(kKindParse,
                  fmt::format("json: unexpected end of input, want {} at byte {}", what, pos_));
    }
    char32_t r = base::utf8::DecodeRune(in_.substr(pos_)).rune;
    return Fail(kKindParse, fmt::format("json: invalid character {}, want {} at byte {}",
                                        base::QuoteRune(r), what, pos_));
  }

  // Reads one value at the position (checked by the strict reader) and
  // moves past it.
  base::Result<json::Document> Value() {
    if (AtEnd()) return Want("a value");
    size_t end = Extent();
    json::ParseOptions opts;
    opts.maxBytes = in_.size();
    opts.maxDepth = 10000;
    opts.maxValues = in_.size() + 1;
    opts.duplicates = json::Duplicates::kAllow;
    auto doc = json::Parse(in_.substr(pos_, end - pos_), opts);
    if (!doc) {
      const auto* s = base::As<json::SyntaxError>(doc.error());
      if (!s) return Fail(kKindParse, doc.error().Text());
      return Fail(kKindParse, fmt::format("json: {} at byte {}", s->Msg, s->Offset + pos_));
    }
    pos_ = end;
    return doc;
  }

 private:
  size_t StringEnd(size_t i) const {
    for (++i; i < in_.size(); ++i) {
      if (in_[i] == '\\') {
        ++i;
      } else if (in_[i] == '"') {
        return i + 1;
      }
    }
    return in_.size();
  }

  // Where the value at pos_ ends as far as quotes and brackets tell. For a
  // well-formed value this is its exact end; for any other the strict reader
  // refuses the bytes up to it.
  size_t Extent() const {
    char c = in_[pos_];
    if (c == '"') return StringEnd(pos_);
    if (c == '[' || c == '{') {
      size_t depth = 0;
      for (size_t i = pos_; i < in_.size();) {
        char b = in_[i];
        if (b == '"') {
          i = StringEnd(i);
          continue;
        }
        if (b == '[' || b == '{') ++depth;
        if ((b == ']' || b == '}') && --depth == 0) return i + 1;
        ++i;
      }
      return in_.size();
    }
    size_t i = pos_;
    while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != ',' && in_[i] != ']' && in_[i] != '}') {
      ++i;
    }
    return i;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

base::Result<void> CheckRest(Reader& r) {
  r.SkipSpace();
  if (!r.AtEnd()) return Fail(kKindParse, "trailing data");
  return base::Ok();
}

// The members of the top-level object, name as written → string value (or
// nothing for any other kind). The reader stands after "{".
base::Result<std::map<std::string, std::optional<std::string>>> Members(Reader& r) {
  std::map<std::string, std::optional<std::string>> members;
  std::set<std::string> lowered;
  r.SkipSpace();
  if (!r.AtEnd() && r.Peek() == '}') {
    r.Advance();
    return members;
  }
  for (;;) {
    r.SkipSpace();
    if (r.AtEnd() || r.Peek() != '"') return r.Want("a member name");
    SONAVEL_ASSIGN_OR_RETURN(json::Document nameDoc, r.Value());
    std::string name(nameDoc.Root().String());
    if (!lowered.insert(base::unicode::SimpleLower(name)).second) {
      return Fail(kKindDuplicateKey, fmt::format("member {}", base::Q(name)));
    }
    r.SkipSpace();
    if (r.AtEnd() || r.Peek() != ':') return r.Want("':'");
    r.Advance();
    r.SkipSpace();
    SONAVEL_ASSIGN_OR_RETURN(json::Document value, r.Value());
    json::Value v = value.Root();
    members[name] = v.IsString() ? std::optional<std::string>(v.String()) : std::nullopt;
    r.SkipSpace();
    if (!r.AtEnd() && r.Peek() == ',') {
      r.Advance();
      continue;
    }
    if (!r.AtEnd() && r.Peek() == '}') {
      r.Advance();
      return members;
    }
    return r.Want("',' or '}'");
  }
}

}  // namespace

std::string Error::Text() const { return "station ref: " + Kind + ": " + Msg; }

base::Result<void> StationRef::Validate() const {
  if (ID.size() < kMinID || ID.size() > kMaxID) {
    return Fail(kKindSchema, fmt::format("id length {} outside {}..{}", ID.size(), kMinID, kMaxID));
  }
  std::string_view prefix;
  if (Origin == kOriginCatalog) {
    prefix = "st";
  } else if (Origin == kOriginCustom) {
    prefix = "cs";
  } else {
    return Fail(kKindSchema, fmt::format("unknown origin {}", base::Q(Origin)));
  }
  if (auto v = flakeid::ParseFor(prefix, ID); !v) {
    return Fail(kKindSchema, fmt::format("id {} is not a {} Flake ID (SR4, SR5): {}", base::Q(ID),
                                         prefix, v.error().Text()));
  }
  return base::Ok();
}

std::string StationRef::JSON() const {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("origin", Origin).Member("id", ID).EndObject();
  return w.Text();
}

base::Result<StationRef> Parse(std::string_view bytes) {
  if (!base::utf8::Valid(bytes)) return Fail(kKindInvalidString, "invalid UTF-8");
  if (HasLoneSurrogateEscape(bytes)) return Fail(kKindInvalidString, "lone surrogate escape");
  Reader r(bytes);
  r.SkipSpace();
  if (r.AtEnd() || r.Peek() != '{') {
    SONAVEL_RETURN_IF_ERROR(r.Value());  // an array is skipped whole
    SONAVEL_RETURN_IF_ERROR(CheckRest(r));
    return Fail(kKindSchema, "a reference is an object");
  }
  r.Advance();
  SONAVEL_ASSIGN_OR_RETURN(auto members, Members(r));
  SONAVEL_RETURN_IF_ERROR(CheckRest(r));
  auto origin = members.find("origin");
  auto id = members.find("id");
  if (members.size() != 2 || origin == members.end() || id == members.end() || !origin->second ||
      !id->second) {
    return Fail(kKindSchema, "SR1: exactly string members origin and id");
  }
  StationRef ref{*origin->second, *id->second};
  SONAVEL_RETURN_IF_ERROR(ref.Validate());
  return ref;
}

StationRef MapStoredStationID(std::string_view id) {
  bool custom = id.starts_with("cs_");
  return StationRef{std::string(custom ? kOriginCustom : kOriginCatalog), std::string(id)};
}

std::string KindOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Kind : std::string();
}

}  // namespace sonavel::contracts::stations
