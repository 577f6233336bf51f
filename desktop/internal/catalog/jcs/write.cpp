// The canonical writer and the input-order writer, both on the base JSON
// writer with the canonical string escaping.
#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "base/unicode/utf16.h"
#include "catalog/jcs/jcs.h"

namespace sonavel::catalog::jcs {

namespace {

namespace json = base::json;

// The RFC 8785 string form: short escapes for \b \t \n \f \r, \u00xx for the
// other control characters, every other character as its UTF-8 bytes.
constexpr json::Escaping kEscaping = json::Escaping::kCanonical;

base::Error Fail(std::string_view kind, std::string msg) {
  return base::Error::Of(Error{std::string(kind), std::move(msg)});
}

// Declared ahead because Write and WriteMembers call each other for nested objects.
base::Result<void> Write(json::Writer& w, const Value& v);

// Sorts pointers, so the Doc's own members keep their input order and must outlive the call. On an
// error the writer is left with an open object, and the callers discard it.
base::Result<void> WriteMembers(json::Writer& w, std::vector<const Member*> members) {
  std::sort(members.begin(), members.end(),
            [](const Member* a, const Member* b) { return CanonicalKeyLess(a->Key, b->Key); });
  w.BeginObject();
  for (const Member* m : members) {
    w.Key(m->Key);
    SONAVEL_RETURN_IF_ERROR(Write(w, m->Val));
  }
  w.EndObject();
  return base::Ok();
}

base::Result<void> Write(json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      w.Null();
      return base::Ok();
    case Kind::kBool:
      w.Bool(v.boolean);
      return base::Ok();
    case Kind::kString:
      w.String(v.text);
      return base::Ok();
    case Kind::kNumber: {
      // The integer rule is applied during the walk, so the first bad number in canonical order,
      // not input order, decides the error.
      SONAVEL_ASSIGN_OR_RETURN(int64_t n, CanonicalInteger(v.text));
      w.Int(n);
      return base::Ok();
    }
    case Kind::kArray:
      w.BeginArray();
      for (const Value& item : v.items) SONAVEL_RETURN_IF_ERROR(Write(w, item));
      w.EndArray();
      return base::Ok();
    case Kind::kObject: {
      std::vector<const Member*> members;
      members.reserve(v.members.size());
      for (const Member& m : v.members) members.push_back(&m);
      return WriteMembers(w, std::move(members));
    }
  }
  return base::Ok();
}

// Unlike Write it neither sorts nor checks numbers, so it has no way to fail and returns nothing.
void WriteTree(json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(v.boolean);
      return;
    case Kind::kString:
      w.String(v.text);
      return;
    case Kind::kNumber:
      // Copies the number as it was read, so 1.50 and -0 remain as they are.
      w.Raw(v.text);
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& item : v.items) WriteTree(w, item);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      for (const Member& m : v.members) {
        w.Key(m.Key);
        WriteTree(w, m.Val);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view s) {
  json::AppendString(out, s, kEscaping);
}

// UTF-16 order differs from byte order above U+FFFF: U+1F600 starts with unit D83D and sorts
// before U+E000, though its first UTF-8 byte F0 is greater than EE.
bool CanonicalKeyLess(std::string_view a, std::string_view b) noexcept {
  return base::unicode::CompareUTF16(a, b) < 0;
}

base::Result<int64_t> CanonicalInteger(std::string_view text) {
  // Looks at the text, because -0 would parse to a plain 0 and lose its sign. 1e2 is refused
  // although its value is whole.
  if (text.find_first_of(".eE") != std::string_view::npos || text == "-0") {
    return Fail(kKindNonInteger, fmt::format("number {} is not a plain integer", text));
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // ec catches overflow of 64 bits and text without digits, `end` catches leftover characters, and
  // the bounds catch 9007199254740992, which fits in int64_t but exceeds 2^53-1.
  if (ec != std::errc() || end != text.data() + text.size() || v > kMaxInteger ||
      v < -kMaxInteger) {
    return Fail(kKindIntegerRange, fmt::format("integer {} is out of range", text));
  }
  return v;
}

std::string Doc::JSON() const {
  json::Writer w(kEscaping);
  WriteTree(w, root_);
  return w.Text();
}

base::Result<std::string> Doc::Canonical() const {
  json::Writer w(kEscaping);
  SONAVEL_RETURN_IF_ERROR(Write(w, root_));
  return w.Text();
}

base::Result<std::string> Doc::CanonicalWithout(std::string_view name) const {
  if (root_.kind != Kind::kObject) return Fail(kKindParse, "top-level value is not an object");
  std::vector<const Member*> members;
  for (const Member& m : root_.members) {
    // Filters the root's members alone; one of the same name deeper down is kept. The omitted
    // value is not written, so its numbers are not checked: without "signature",
    // {"signature":1.5,"a":1} gives {"a":1}, while Canonical refuses it.
    if (m.Key != name) members.push_back(&m);
  }
  json::Writer w(kEscaping);
  SONAVEL_RETURN_IF_ERROR(WriteMembers(w, std::move(members)));
  return w.Text();
}

}  // namespace sonavel::catalog::jcs
