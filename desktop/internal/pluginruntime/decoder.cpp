/*
 * Reads typed values out of parsed JSON objects and checks each against its pattern or range on
 * the way. A reader looks the member up, tests its type and then its content, and an absent member
 * mostly ends in the same refusal as a malformed one. Since readers do nothing more after a
 * refusal, a caller can run a whole series of them and ask Failed once at the end. Until it has
 * asked, an empty string, 0, false or null may be either a real value or the mark of a refusal.
 */
#include "pluginruntime/decoder.h"

#include <algorithm>

#include "base/utf8.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

// Digits only, no leading zero unless the whole run is "0", 1 to `max` long.
// Hand-written for the integer and counter patterns: they run on every
// number of every frame, visualizer draw lists included.
bool PlainDigits(std::string_view t, size_t max, bool zeroAllowed) {
  if (t.empty() || t.size() > max) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  // A leading zero is accepted only as the whole text: "0" may pass, "007" never does.
  if (t[0] == '0') return zeroAllowed && t.size() == 1;
  return true;
}

}  // namespace

// Judges the text of the number and not its value, so 1.0 and 1e3 are no integers here. "-0" is
// accepted and gives 0.
std::optional<int64_t> IsInteger(const Value& v) {
  // "^-?(0|[1-9][0-9]{0,17})$"
  const Number* n = v.Num();
  if (!n) return std::nullopt;
  std::string_view t = n->Text;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.remove_prefix(1);
  if (!PlainDigits(t, 18, true)) return std::nullopt;
  int64_t x = 0;
  for (char c : t) x = x * 10 + (c - '0');  // at most 18 digits: no overflow
  return neg ? -x : x;
}

std::optional<CounterValue> ParseCounter(std::string_view text) {
  // "^[1-9][0-9]{0,18}$"
  if (!PlainDigits(text, 19, false)) return std::nullopt;
  // Nineteen digits can exceed the signed range but not the unsigned one, so the sum is exact
  // before it is compared. 9223372036854775808 and everything above it give the same marked value.
  uint64_t x = 0;
  for (char c : text) x = x * 10 + static_cast<uint64_t>(c - '0');  // < 10^19 < 2^64
  if (x > kMaxCounter) return CounterValue{kMaxCounter + 1, true};
  return CounterValue{x, false};
}

size_t Runes(std::string_view s) noexcept { return base::utf8::RuneCount(s); }

// Returns false so that a check can record its refusal and leave in one statement.
bool Decoder::Fail(std::string_view kind, std::string_view rule) {
  if (!err_) err_ = Refusal(kind, rule);
  return false;
}

bool Decoder::Fail(base::Error e) {
  if (!err_) err_ = std::move(e);
  return false;
}

// A null `o` is refused like a wrong member, so the result of a lookup can be passed in untested.
bool Decoder::Closed(const Object* o, std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional) {
  if (Failed()) return false;
  if (!o) return F4();
  for (const Member& m : o->Members) {
    bool known = std::find(required.begin(), required.end(), m.Key) != required.end() ||
                 std::find(optional.begin(), optional.end(), m.Key) != optional.end();
    if (!known) return F4();
  }
  for (std::string_view k : required) {
    if (!o->Get(k)) return F4();
  }
  return true;
}

std::string Decoder::Str(const Object& o, std::string_view key, Pattern p) {
  if (Failed()) return {};
  const Value* v = o.Get(key);
  const std::string* s = v ? v->String() : nullptr;
  if (!s || !Matches(p, *s)) {
    F4();
    return {};
  }
  return *s;
}

int64_t Decoder::Integer(const Object& o, std::string_view key, int64_t min, int64_t max) {
  if (Failed()) return 0;
  const Value* v = o.Get(key);
  std::optional<int64_t> x = v ? IsInteger(*v) : std::nullopt;
  if (!x || *x < min || *x > max) {
    F4();
    return 0;
  }
  return *x;
}

uint64_t Decoder::Counter(const Object& o, std::string_view key) {
  if (Failed()) return 0;
  const Value* v = o.Get(key);
  const std::string* s = v ? v->String() : nullptr;
  std::optional<CounterValue> c = s ? ParseCounter(*s) : std::nullopt;
  if (!c) {
    F4();
    return 0;
  }
  // The value is still returned, as 2^63, and decoding goes on; whoever uses it has to look at the
  // flag too.
  if (c->overflow) overflow_ = true;
  return c->value;
}

void Decoder::Protocol(const Object& o) {
  if (Failed()) return;
  const Value* v = o.Get("protocol");
  std::optional<int64_t> x = v ? IsInteger(*v) : std::nullopt;
  if (!x || *x != 1) F4();
}

std::string Decoder::LocalID(const Object& o, std::string_view key) {
  std::string s = Str(o, key, Pattern::kLocalID);
  // Counts bytes, not code points. After a refusal in Str the text is empty and passes through
  // here.
  if (s.size() > 128) {
    F4();
    return {};
  }
  return s;
}

// Only an absent member is optional. One that is present but null is refused, because Str wants a
// string; Nullable is the reader that accepts null.
std::string Decoder::OptionalLocalID(const Object& o, std::string_view key) {
  if (!o.Get(key)) return {};
  return LocalID(o, key);
}

// Hands out shared ownership, so the payload can outlive the object it was read from. An empty
// object is accepted.
std::shared_ptr<const Object> Decoder::Payload(const Object& o, std::string_view key) {
  if (Failed()) return nullptr;
  const Value* v = o.Get(key);
  std::shared_ptr<const Object> p = v ? v->ObjPtr() : nullptr;
  if (!p || p->Members.size() > 32) {
    F4();
    return nullptr;
  }
  return p;
}

// What falls through to the refusal is null and any number that is not a plain integer, such as
// 1.5.
bool Decoder::StateValue(const Value& v) {
  if (Failed()) return false;
  if (v.Bool() || v.Obj() || v.List() || v.String() || IsInteger(v)) return true;
  return F4();
}

// False means absent, null or refused, and Failed tells the last from the others. `out` is written
// only when the result is true.
bool Decoder::Nullable(const Object& o, std::string_view key, Pattern p, std::string* out) {
  if (Failed()) return false;
  const Value* v = o.Get(key);
  if (!v || v->IsNull()) return false;
  std::string s = Str(o, key, p);
  if (Failed()) return false;
  if (out) *out = std::move(s);
  return true;
}

std::string Decoder::Manual(const Object& o, std::string_view key, Pattern p) {
  if (Failed()) return {};
  const Value* v = o.Get(key);
  const std::string* s = v ? v->String() : nullptr;
  // "auto" is compared first, so `p` need not allow for it.
  if (!s || (*s != "auto" && !Matches(p, *s))) {
    F4();
    return {};
  }
  return *s;
}

bool Decoder::Bool(const Object& o, std::string_view key) {
  if (Failed()) return false;
  const Value* v = o.Get(key);
  const bool* b = v ? v->Bool() : nullptr;
  if (!b) return F4();
  return *b;
}

// The pointer is borrowed from the parsed value and holds only as long as that does.
const Object* Decoder::Obj(const Object& o, std::string_view key) {
  if (Failed()) return nullptr;
  const Value* v = o.Get(key);
  const Object* r = v ? v->Obj() : nullptr;
  if (!r) F4();
  return r;
}

const Array* Decoder::List(const Object& o, std::string_view key) {
  if (Failed()) return nullptr;
  const Value* v = o.Get(key);
  const Array* r = v ? v->List() : nullptr;
  if (!r) F4();
  return r;
}

}  // namespace sonavel::pluginruntime
