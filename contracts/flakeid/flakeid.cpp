/*
 * Turns identifier text into a prefix and a number and back, and holds the table of known
 * prefixes. Parse judges grammar alone; ParseFor adds the registry check and the prefix
 * comparison, and Valid reduces its answer to a bool. The registry is a function-local static,
 * built from the embedded document by the first call that needs it and only read after that.
 * Format reverses Parse for positive values.
 */
#include "contracts/flakeid/flakeid.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "embedded/contracts_flakeid_docs.h"

namespace sonavel::contracts::flakeid {

namespace json = base::json;

namespace {

constexpr size_t kMaxPrefix = 4;
constexpr size_t kMaxDigits = 13;

// Upper-case letters give -1 too, so Parse refuses them instead of folding case.
int DigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void Stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

base::Result<RegistryMap> DecodeRegistry(std::string_view document) {
  auto fail = [](const base::Error& e) { return base::Errorf("flakeid: prefixes.json: {}", e); };
  // Read as an ordinary decoder would: repeats and unknown members pass.
  json::ParseOptions po;
  po.duplicates = json::Duplicates::kAllow;
  auto doc = json::Parse(document, po);
  if (!doc) return fail(doc.error());
  const json::ReadOptions ro{.unknown = json::Unknown::kIgnore,
                             .match = json::Match::kFold,
                             .repeated = json::Repeated::kLastWins,
                             .nulls = json::Nulls::kAsAbsent};
  RegistryMap out;
  json::ObjectReader r(doc->Root(), ro);
  r.OptionalArray("prefixes", [&](json::Value v, const std::string& path) -> base::Result<void> {
    Entry e;
    json::ObjectReader er(v, ro, path);
    er.Optional("prefix", e.Prefix)
        .Optional("entity", e.Entity)
        .Optional("owner", e.Owner)
        .Optional("note", e.Note);
    SONAVEL_RETURN_IF_ERROR(er.Finish());
    std::string key = e.Prefix;
    // A repeated prefix replaces the earlier entry. The key is a copy of its own because e, Prefix
    // included, is moved from in this same call.
    out.insert_or_assign(std::move(key), std::move(e));
    return base::Ok();
  });
  if (auto done = r.Finish(); !done) return fail(done.error());
  return out;
}

const RegistryMap& Registry() {
  // A local static is initialized once even when several threads arrive together; the others wait
  // until it is ready.
  static const RegistryMap registry = [] {
    auto file = docs::Find("prefixes.json");
    auto decoded = DecodeRegistry(file.value_or(std::string_view()));
    if (!decoded) Stop(decoded.error().Text());
    return std::move(*decoded);
  }();
  return registry;
}

bool Registered(std::string_view prefix) { return Registry().contains(prefix); }

base::Result<ID> Parse(std::string_view text) {
  size_t letters = 0;
  while (letters < text.size() && text[letters] >= 'a' && text[letters] <= 'z') ++letters;
  // The size test stands before the index, so text made only of letters is never read past its
  // end.
  if (letters == 0 || letters > kMaxPrefix || letters >= text.size() || text[letters] != '_') {
    return ErrInvalidID;
  }
  std::string_view digits = text.substr(letters + 1);
  // Without leading zeros each number has a single spelling, and zero has none at all.
  if (digits.empty() || digits.size() > kMaxDigits || digits[0] == '0') return ErrInvalidID;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d < 0) return ErrInvalidID;
    // Tested before multiplying, so value can neither wrap nor exceed the signed range. With value
    // 256204778801521550, a final digit 7 gives exactly kMax and passes; for 8 the quotient drops
    // to 256204778801521549 and the text is refused.
    if (value > (kMax - static_cast<uint64_t>(d)) / 36) return ErrInvalidID;
    value = value * 36 + static_cast<uint64_t>(d);
  }
  return ID{std::string(text.substr(0, letters)), static_cast<int64_t>(value)};
}

base::Result<int64_t> ParseFor(std::string_view prefix, std::string_view text) {
  if (!Registered(prefix)) return base::Errorf("{}: {}", ErrUnregisteredPrefix, base::Q(prefix));
  SONAVEL_ASSIGN_OR_RETURN(ID id, Parse(text));
  if (id.Prefix != prefix) {
    return base::Errorf("{}: got {}, want {}", ErrUnregisteredPrefix, base::Q(id.Prefix),
                        base::Q(prefix));
  }
  return id.Value;
}

bool Valid(std::string_view prefix, std::string_view text) {
  return ParseFor(prefix, text).has_value();
}

std::string Format(std::string_view prefix, int64_t value) {
  // A 64-bit magnitude needs at most 13 base-36 digits, so 16 bytes are enough.
  char buf[16];
  size_t n = sizeof buf;
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first, hence the filling from the end: 36 writes "0", then "1" before
  // it. The test at the bottom lets zero still produce one digit.
  do {
    buf[--n] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    v /= 36;
  } while (v != 0);
  std::string out(prefix);
  out += '_';
  if (value < 0) out += '-';
  out.append(buf + n, sizeof buf - n);
  return out;
}

}  // namespace sonavel::contracts::flakeid
