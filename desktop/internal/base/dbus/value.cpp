/*
 * Builds D-Bus values, reads them back, checks them and prints them. The builders set a type
 * string and put the content in bits_, text_, items_ or fd_ according to its kind; the typed
 * accessors look at the type before reading that storage, and give a zero or empty result on a
 * mismatch. Building does no checking: Check later walks the tree and compares the contents with
 * the signature, using the TypeLength parser behind IsSingleType. Debug printing, wiping and
 * comparison recurse over the same tree.
 */
#include "base/dbus/value.h"

#include <bit>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "base/secret.h"

namespace sonavel::base::dbus {
namespace {

// The kinds stored without child values, which are also the ones allowed as a dictionary key; 'v'
// is left out, which is why "a{vs}" is refused.
constexpr std::string_view kBasicKinds = "ybnqiuxtdsogh";
// D-Bus's own nesting limits: peers refuse deeper values.
constexpr int kMaxArrayDepth = 32;
constexpr int kMaxStructDepth = 32;

bool IsBasic(char c) { return c != 0 && kBasicKinds.find(c) != std::string_view::npos; }

// Length of the complete type starting at `pos`, or 0 when there is none.
size_t TypeLength(std::string_view s, size_t pos, int arrays, int structs) {
  if (pos >= s.size()) return 0;
  char c = s[pos];
  if (IsBasic(c) || c == 'v') return 1;
  if (c == 'a') {
    // The limit counts arrays already open: the 32nd sees 31 and passes, the 33rd sees 32 and is
    // refused.
    if (arrays >= kMaxArrayDepth) return 0;
    if (pos + 1 < s.size() && s[pos + 1] == '{') {
      // A dictionary entry: a basic key, one complete value type, "}".
      if (pos + 2 >= s.size() || !IsBasic(s[pos + 2])) return 0;
      // The entry counts as one array level and one struct level. For "a{sv}" at position 0 the
      // key is at 2, the value at 3 with length 1, the brace at 4, and the result is 4 + 1 = 5.
      size_t v = TypeLength(s, pos + 3, arrays + 1, structs + 1);
      if (v == 0 || pos + 3 + v >= s.size() || s[pos + 3 + v] != '}') return 0;
      return 4 + v;
    }
    size_t e = TypeLength(s, pos + 1, arrays + 1, structs);
    return e == 0 ? 0 : 1 + e;
  }
  if (c == '(') {
    if (structs >= kMaxStructDepth) return 0;
    // Fields are consumed one complete type at a time: for "(ii)" i goes 1, 2, 3, stops at the
    // bracket, and the length is 3 + 1 - 0 = 4.
    size_t i = pos + 1;
    while (i < s.size() && s[i] != ')') {
      size_t f = TypeLength(s, i, arrays, structs + 1);
      if (f == 0) return 0;
      i += f;
    }
    // Either the closing bracket is missing or the struct has no fields, as in "()".
    if (i >= s.size() || i == pos + 1) return 0;
    return i + 1 - pos;
  }
  return 0;
}

// Accessors that return a reference need an object that outlives the call when the kind does not
// fit.
const std::string kEmptyText;
const Value kEmptyValue;

Error Bad(std::string_view type, std::string_view why) {
  return Errorf("{}: {}: {}", ErrBadValue, Q(type), why);
}

void AppendDebug(std::string& out, const Value& v);

void AppendItems(std::string& out, std::span<const Value> items, char open, char close) {
  out += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    AppendDebug(out, items[i]);
  }
  out += close;
}

void AppendDebug(std::string& out, const Value& v) {
  switch (v.Kind()) {
    case 0:
      out += "<empty>";
      return;
    case 'b':
      out += v.AsBool() ? "true" : "false";
      return;
    case 'y':
    case 'q':
    case 'u':
    case 't':
      out += fmt::format("{}", v.AsUint());
      return;
    case 'n':
    case 'i':
    case 'x':
      out += fmt::format("{}", v.AsInt());
      return;
    case 'd':
      out += fmt::format("{}", v.AsDouble());
      return;
    case 's':
      out += Quote(v.AsString());
      return;
    case 'o':
      out += "@o " + Quote(v.AsString());
      return;
    case 'g':
      out += "@g " + Quote(v.AsString());
      return;
    case 'h':
      out += fmt::format("@h {}", v.AsFd());
      return;
    case 'v':
      out += '<';
      AppendDebug(out, v.Inner());
      out += '>';
      return;
    case '(':
      AppendItems(out, v.Items(), '(', ')');
      return;
    case '{':
      AppendDebug(out, v.Items()[0]);
      out += ": ";
      AppendDebug(out, v.Items()[1]);
      return;
    case 'a':
      // Bytes live in the text, not in the items, so "ay" must be caught before the general array
      // forms, which would print it as empty.
      if (v.Type() == "ay") {
        out += "b" + Quote(v.AsBytes());
      } else if (v.Type().size() > 1 && v.Type()[1] == '{') {
        AppendItems(out, v.Items(), '{', '}');
      } else {
        AppendItems(out, v.Items(), '[', ']');
      }
      return;
    default:
      out += "<?>";
      return;
  }
}

}  // namespace

bool IsSingleType(std::string_view type) noexcept {
  // TypeLength gives 0 for an empty string, which would equal its size, hence the first test. "ss"
  // fails because its first complete type has length 1, not 2.
  return !type.empty() && TypeLength(type, 0, 0, 0) == type.size();
}

Value Value::Basic(char kind, uint64_t bits) {
  Value v;
  v.type_.assign(1, kind);
  v.bits_ = bits;
  return v;
}

Value Value::Text(char kind, std::string s) {
  Value v;
  v.type_.assign(1, kind);
  v.text_ = std::move(s);
  return v;
}

Value Value::Container(std::string type, std::vector<Value> items) {
  Value v;
  v.type_ = std::move(type);
  v.items_ = std::move(items);
  return v;
}

Value Value::Byte(uint8_t x) { return Basic('y', x); }
Value Value::Bool(bool x) { return Basic('b', x ? 1 : 0); }
// Widening through int64_t extends the sign, so -2 is stored as 64-bit two's complement and
// AsInt's cast gives -2 again.
Value Value::Int16(int16_t x) { return Basic('n', static_cast<uint64_t>(int64_t{x})); }
Value Value::Uint16(uint16_t x) { return Basic('q', x); }
Value Value::Int32(int32_t x) { return Basic('i', static_cast<uint64_t>(int64_t{x})); }
Value Value::Uint32(uint32_t x) { return Basic('u', x); }
Value Value::Int64(int64_t x) { return Basic('x', static_cast<uint64_t>(x)); }
Value Value::Uint64(uint64_t x) { return Basic('t', x); }
Value Value::Double(double x) { return Basic('d', std::bit_cast<uint64_t>(x)); }
Value Value::String(std::string x) { return Text('s', std::move(x)); }
Value Value::ObjectPath(std::string x) { return Text('o', std::move(x)); }
Value Value::Signature(std::string x) { return Text('g', std::move(x)); }

Value Value::UnixFd(files::Fd fd) {
  Value v;
  v.type_ = "h";
  v.fd_ = std::make_shared<const files::Fd>(std::move(fd));
  return v;
}

Value Value::Variant(Value inner) { return Container("v", {std::move(inner)}); }

Value Value::Array(std::string elementType, std::vector<Value> elements) {
  return Container("a" + elementType, std::move(elements));
}

Value Value::Bytes(std::string_view bytes) {
  Value v;
  v.type_ = "ay";
  v.text_.assign(bytes);
  return v;
}

Value Value::Bytes(std::span<const uint8_t> bytes) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Value Value::Struct(std::vector<Value> fields) {
  std::string type = "(";
  for (const Value& f : fields) type += f.Type();
  type += ')';
  return Container(std::move(type), std::move(fields));
}

Value Value::DictEntry(Value key, Value value) {
  // The types must be read before the moves below empty the key and the value.
  std::string type = "{" + key.Type() + value.Type() + "}";
  return Container(std::move(type), {std::move(key), std::move(value)});
}

Value Value::Dict(std::string keyType, std::string valueType,
                  std::vector<std::pair<Value, Value>> entries) {
  std::vector<Value> items;
  items.reserve(entries.size());
  for (auto& [k, v] : entries) items.push_back(DictEntry(std::move(k), std::move(v)));
  // The type comes from the arguments, not from the entries, so an empty dictionary still has a
  // full signature; an entry that differs from it is found by Check.
  return Container("a{" + keyType + valueType + "}", std::move(items));
}

Value Value::Strings(const std::vector<std::string>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const auto& s : v) items.push_back(String(s));
  return Array("s", std::move(items));
}

Value Value::ObjectPaths(const std::vector<std::string>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const auto& s : v) items.push_back(ObjectPath(s));
  return Array("o", std::move(items));
}

Value Value::StringMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<Value, Value>> e;
  e.reserve(entries.size());
  for (const auto& [k, v] : entries) e.emplace_back(String(k), String(v));
  return Dict("s", "s", std::move(e));
}

Value Value::VariantMap(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> e;
  e.reserve(entries.size());
  for (auto& [k, v] : entries) {
    Value wrapped = v.Kind() == 'v' ? std::move(v) : Variant(std::move(v));
    e.emplace_back(String(k), std::move(wrapped));
  }
  return Dict("s", "v", std::move(e));
}

bool Value::AsBool() const noexcept { return Kind() == 'b' && bits_ != 0; }

int64_t Value::AsInt() const noexcept {
  char k = Kind();
  return (k == 'n' || k == 'i' || k == 'x') ? static_cast<int64_t>(bits_) : 0;
}

uint64_t Value::AsUint() const noexcept {
  char k = Kind();
  return (k == 'y' || k == 'q' || k == 'u' || k == 't') ? bits_ : 0;
}

double Value::AsDouble() const noexcept {
  return Kind() == 'd' ? std::bit_cast<double>(bits_) : 0.0;
}

const std::string& Value::AsString() const noexcept {
  char k = Kind();
  return (k == 's' || k == 'o' || k == 'g') ? text_ : kEmptyText;
}

std::string_view Value::AsBytes() const noexcept {
  return type_ == "ay" ? std::string_view(text_) : std::string_view();
}

int Value::AsFd() const noexcept { return Kind() == 'h' && fd_ ? fd_->Get() : -1; }

std::span<const Value> Value::Items() const noexcept { return items_; }

const Value& Value::Inner() const noexcept {
  return Kind() == 'v' && items_.size() == 1 ? items_[0] : kEmptyValue;
}

const Value* Value::Find(std::string_view key) const noexcept {
  if (type_.size() < 3 || type_[0] != 'a' || type_[1] != '{') return nullptr;
  for (const Value& e : items_) {
    if (e.items_.size() == 2 && e.items_[0].AsString() == key) return &e.items_[1];
  }
  return nullptr;
}

std::vector<std::string> Value::AsStrings() const {
  std::vector<std::string> out;
  if (type_ != "as" && type_ != "ao" && type_ != "ag") return out;
  out.reserve(items_.size());
  for (const Value& e : items_) out.push_back(e.text_);
  return out;
}

// Validates from the outside in: first the type string, then the content this kind calls for, then
// the children by recursion, stopping at the first fault.
Result<void> Value::Check() const {
  char k = Kind();
  // A dictionary entry is complete only inside its array.
  if (!IsSingleType(k == '{' ? "a" + type_ : type_)) return Bad(type_, "not one complete type");
  // 'h' is also a basic kind, so this test must come before the basic branch returns Ok.
  if (k == 'h' && (!fd_ || !*fd_)) return Bad(type_, "no file descriptor");
  if (IsBasic(k) || type_ == "ay") {
    if (!items_.empty()) return Bad(type_, "basic value with elements");
    return Ok();
  }
  if (k == 'v') {
    if (items_.size() != 1 || items_[0].Empty()) return Bad(type_, "variant without a value");
    return items_[0].Check();
  }
  if (k == 'a') {
    // Elements must match the rest of the type exactly: in "aas" they must be "as". An empty array
    // passes with no element to compare.
    std::string_view elem = std::string_view(type_).substr(1);
    for (const Value& e : items_) {
      if (e.type_ != elem) return Bad(type_, fmt::format("element of type {}", Q(e.type_)));
      SONAVEL_RETURN_IF_ERROR(e.Check());
    }
    return Ok();
  }
  // A struct or a dictionary entry: the fields' types spell the inside.
  std::string inside;
  // For a struct typed "(is)" the fields' types join to "is", which must equal the type without
  // its first and last character.
  for (const Value& f : items_) inside += f.type_;
  if (inside != std::string_view(type_).substr(1, type_.size() - 2)) {
    return Bad(type_, fmt::format("fields of types {}", Q(inside)));
  }
  if (k == '{' && (items_.size() != 2 || !IsBasic(items_[0].Kind()))) {
    return Bad(type_, "dictionary entry without a basic key and one value");
  }
  for (const Value& f : items_) SONAVEL_RETURN_IF_ERROR(f.Check());
  return Ok();
}

void Value::Wipe() noexcept {
  // The wipe works in place and keeps the length, so wiped text is a run of zeros. Copies made
  // earlier have their own buffers and keep their content.
  SecureWipe(text_);
  for (Value& v : items_) v.Wipe();
}

std::string Value::DebugString() const {
  std::string out;
  AppendDebug(out, *this);
  return out;
}

bool Value::operator==(const Value& o) const noexcept {
  // Doubles compare by bit pattern: a NaN equals the same NaN, while 0.0 and -0.0 differ.
  if (type_ != o.type_ || bits_ != o.bits_ || text_ != o.text_ || items_ != o.items_) return false;
  // Descriptors compare by number, so copies sharing one descriptor are equal; for other kinds
  // both sides give -1.
  return AsFd() == o.AsFd();
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

}  // namespace sonavel::base::dbus
