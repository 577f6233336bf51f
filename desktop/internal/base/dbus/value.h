// D-Bus values as plain C++ data, so that arguments and replies can cross
// from the bus thread to any other thread (sd-bus objects never leave it).
//
//   auto meta = dbus::Value::VariantMap({
//       {"mpris:trackid", dbus::Value::ObjectPath("/app/track/1")},
//       {"xesam:artist", dbus::Value::Strings({"Artist"})},
//   });                                                    // a{sv}
//   meta.Type()                                            // "a{sv}"
//   meta.Find("xesam:artist")->Inner().AsStrings()         // {"Artist"}
//   dbus::Value::Struct({dbus::Value::ObjectPath(s), dbus::Value::Bytes(iv),
//                        dbus::Value::Bytes(ct), dbus::Value::String(ct)})   // (oayays)
//
// Every value knows its complete type signature (`Type`). Containers are
// checked against their signatures when a message is built (`Check`), not
// when they are made, so building never fails.
//
// Byte arrays ("ay") keep their bytes in one string rather than one value per
// byte. `Wipe` overwrites every text and byte buffer of a value with zeros,
// for values that carried a secret.
//
// Thread safety: a Value is a plain value type; const methods may be called
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::base::dbus {

// A value whose contents do not fit its signature, or a signature that is not
// one complete D-Bus type.
inline const ErrorId ErrBadValue{"dbus: value does not match its signature"};

class Value {
 public:
  // The empty value: no type; it cannot be sent.
  Value() = default;

  // ---- Basic types ----
  static Value Byte(uint8_t v);
  static Value Bool(bool v);
  static Value Int16(int16_t v);
  static Value Uint16(uint16_t v);
  static Value Int32(int32_t v);
  static Value Uint32(uint32_t v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Double(double v);
  static Value String(std::string v);
  static Value ObjectPath(std::string v);
  static Value Signature(std::string v);
  // A file descriptor ("h"); the value owns it (shared between copies) and
  // closes it when the last copy goes.
  static Value UnixFd(files::Fd fd);

  // ---- Containers ----
  // "v" around `inner`.
  static Value Variant(Value inner);
  // "a" + elementType.
  static Value Array(std::string elementType, std::vector<Value> elements);
  // "ay".
  static Value Bytes(std::string_view bytes);
  static Value Bytes(std::span<const uint8_t> bytes);
  // "(" + the fields' types + ")"; at least one field.
  static Value Struct(std::vector<Value> fields);
  // "{" key type value type "}", an element of a dictionary.
  static Value DictEntry(Value key, Value value);
  // "a{" keyType valueType "}".
  static Value Dict(std::string keyType, std::string valueType,
                    std::vector<std::pair<Value, Value>> entries);

  // ---- Shorthands ----
  static Value Strings(const std::vector<std::string>& v);      // "as"
  static Value ObjectPaths(const std::vector<std::string>& v);  // "ao"
  // "a{ss}".
  static Value StringMap(const std::vector<std::pair<std::string, std::string>>& entries);
  // "a{sv}": each value is wrapped in a variant (a value that already is a
  // variant is taken as it is).
  static Value VariantMap(std::vector<std::pair<std::string, Value>> entries);

  // ---- Reading ----
  // The complete type signature: "s", "a{sv}", "(oayays)"; empty for the
  // empty value.
  const std::string& Type() const noexcept { return type_; }
  // The first character of the type: 'y' 'b' 'n' 'q' 'i' 'u' 'x' 't' 'd'
  // 's' 'o' 'g' 'h' 'v' 'a' '(' '{'; 0 for the empty value.
  char Kind() const noexcept { return type_.empty() ? 0 : type_[0]; }
  bool Empty() const noexcept { return type_.empty(); }

  // Each accessor gives the held value when the kind fits and a zero value
  // otherwise, so callers test `Type()` first where a peer decides it.
  bool AsBool() const noexcept;                  // b
  int64_t AsInt() const noexcept;                // n i x
  uint64_t AsUint() const noexcept;              // y q u t
  double AsDouble() const noexcept;              // d
  const std::string& AsString() const noexcept;  // s o g
  std::string_view AsBytes() const noexcept;     // ay
  int AsFd() const noexcept;                     // h; -1 otherwise
  // Elements of an array (not "ay"), fields of a struct, key and value of a
  // dictionary entry, the one value inside a variant.
  std::span<const Value> Items() const noexcept;
  // The value inside a variant; the empty value for other kinds.
  const Value& Inner() const noexcept;
  // In a dictionary with text keys ("a{s…}", "a{o…}"): the value of the
  // first entry with this key, or null.
  const Value* Find(std::string_view key) const noexcept;
  // The texts of an "as", "ao" or "ag"; empty for other kinds.
  std::vector<std::string> AsStrings() const;

  // Checks that the value is one complete type whose contents fit it, at
  // every depth. Errors: ErrBadValue (wrapped, naming the fault).
  Result<void> Check() const;

  // Overwrites every text and byte buffer, at every depth, with zeros.
  void Wipe() noexcept;

  // A readable form for tests and logs: 'text', 42, true, @o '/a',
  // [1, 2], {'k': <'v'}>}, (1, 'x'), <'inside a variant'>, b'bytes'.
  std::string DebugString() const;

  bool operator==(const Value& o) const noexcept;

 private:
  static Value Basic(char kind, uint64_t bits);
  static Value Text(char kind, std::string v);
  static Value Container(std::string type, std::vector<Value> items);

  std::string type_;
  uint64_t bits_ = 0;                    // b, integers (two's complement), d (bit pattern)
  std::string text_;                     // s o g, and the bytes of "ay"
  std::vector<Value> items_;             // a (not "ay"), (, {, v
  std::shared_ptr<const files::Fd> fd_;  // h
};

// Lets gtest print values in failure messages.
void PrintTo(const Value& v, std::ostream* os);

// True when `type` is one complete D-Bus type ("s", "a{sv}", "(ii)").
bool IsSingleType(std::string_view type) noexcept;

}  // namespace sonavel::base::dbus
