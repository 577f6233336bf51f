// The bounded JSON parser for everything a plugin or a plugin package hands
// over as JSON: frame bodies, view documents, package documents, stored state
// values.
//
//   SONAVEL_ASSIGN_OR_RETURN(pluginruntime::Value v, pluginruntime::ParseBounded(body));
//   const pluginruntime::Object* o = v.Obj();
//   if (!o) return ...;                       // callers that need an object check
//   if (const pluginruntime::Value* kind = o->Get("kind")) ...
//
// The tree keeps object members in document order, keeps every number as its
// exact text (`Number`), and holds only valid UTF-8. The parser refuses, with
// rule "J1":
//   - kind "duplicate-key": two member names of one object that are equal
//     after simple case folding (name/NAME, s/ſ, é/É);
//   - kind "invalid-string": a string or name that is not valid UTF-8, a lone
//     low surrogate escape, a high surrogate escape without an escaped low one;
//   - kind "parse": everything else, including nesting deeper than 16
//     containers and more than 20000 values in one document.
// It applies no byte limit of its own: callers pass input their format already
// bounds (a frame body is at most 262144 bytes).
//
// Thread safety: ParseBounded is pure; a parsed tree is immutable and may be
// shared between threads (objects are held by shared pointers to const).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginruntime {

inline constexpr int kMaxDepth = 16;
inline constexpr int kMaxValues = 20000;

// A JSON number as the exact text of the input ("-0", "1.50e+3"), unconverted.
struct Number {
  std::string Text;
  bool operator==(const Number&) const = default;
};

struct Object;
class Value;
using Array = std::vector<Value>;

// One parsed value: null, bool, Number, string, array or object.
class Value {
 public:
  Value() = default;  // null
  explicit Value(bool b) : v_(b) {}
  explicit Value(Number n) : v_(std::move(n)) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  // Each accessor gives the value when it is of that kind, else null.
  const bool* Bool() const noexcept { return std::get_if<bool>(&v_); }
  const Number* Num() const noexcept { return std::get_if<Number>(&v_); }
  const std::string* String() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* List() const noexcept { return std::get_if<Array>(&v_); }
  const Object* Obj() const noexcept {
    auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? p->get() : nullptr;
  }
  // The shared object, for keeping a sub-tree beyond the life of its parent.
  std::shared_ptr<const Object> ObjPtr() const noexcept {
    auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
    return p ? *p : nullptr;
  }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, std::shared_ptr<const Object>> v_;
};

struct Member {
  std::string Key;  // as decoded, not folded
  Value Val;
};

struct Object {
  std::vector<Member> Members;  // document order
  // Bytes of the object's own text, from its opening to its closing brace.
  int64_t Size = 0;

  // The member with exactly this key (byte equality, no folding), or null.
  const Value* Get(std::string_view key) const noexcept;
};

// Parses one complete JSON document (see the header comment).
// Errors: protocol Error {"parse" | "duplicate-key" | "invalid-string", "J1"}.
base::Result<Value> ParseBounded(std::string_view bytes);

}  // namespace sonavel::pluginruntime
