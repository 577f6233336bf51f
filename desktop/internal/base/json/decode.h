// Reading a parsed object into a struct, member by member.
//
//   struct Manifest {
//     std::string version, extraID;
//     int64_t size = 0;
//     std::optional<std::string> note;
//   };
//
//   json::ReadOptions opts{.unknown = json::Unknown::kIgnore, .match = json::Match::kFold};
//   json::ObjectReader r(doc.Root(), opts);
//   Manifest m;
//   r.Required("version", m.version).Required("size", m.size).Optional("note", m.note);
//   r.OptionalObject("extra", [&](json::ObjectReader& x) { x.Required("id", m.extraID); });
//   SONAVEL_RETURN_IF_ERROR(r.Finish());
//
// Each getter finds its member by the reader's rules, converts the value, and
// marks the member as read; the first failure sticks and every later call
// does nothing. `Finish` returns that failure or, with Unknown::kRefuse, names
// the first member (in document order) that no call asked for.
//
// Matching (`Match`): kExact compares decoded names byte for byte. kFold is
// the record-field rule of general decoders: a member with exactly the name
// wins; without one, a member whose name equals it under Unicode simple case
// folding (unicode::EqualFold: "NAME", "name", "Name"). Every member that
// matches counts as read. (Go's decoder differs only where an object holds
// both an exact and a folded match: it takes whichever comes last.)
//
// Repeats (`Repeated`): kRefuse fails when two members match one name (by the
// matching rule); kLastWins takes the last of the best matches, exact before
// folded.
//
// Nulls (`Nulls`): kRefuse treats null as a value of the wrong type (reading
// into `Value` always accepts it); kAsAbsent treats a null member as missing,
// as Go's decoder leaves a field untouched for null.
//
// Integers are read from their raw text with number.h (`ints` picks the
// form); doubles with ParseDouble; strings decoded as the document decoded
// them (parse with StringMode::kReplace for Go's lenient string decoding).
//
// Errors are `DecodeError` values (base::As<DecodeError>) that wrap the cause:
// ErrUnknownMember, ErrMissingMember, ErrDuplicateMember, ErrWrongType, or a
// number.h error. Texts: `json: unknown member "x"`, `json: missing member
// "name"`, `json: duplicate member "name"`, `json: member "name": want string,
// got number`, `json: member "op.size": number is not an integer: 1.5`.
//
// An ObjectReader borrows its Value (and so the Document): use it on one
// thread, within the Document's lifetime.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/number.h"
#include "base/json/scan.h"

namespace sonavel::base::json {

inline const ErrorId ErrUnknownMember{"json: unknown member"};
inline const ErrorId ErrMissingMember{"json: missing member"};
inline const ErrorId ErrWrongType{"json: wrong type"};

enum class Unknown { kRefuse, kIgnore };
enum class Match { kExact, kFold };
enum class Repeated { kRefuse, kLastWins };
enum class Nulls { kRefuse, kAsAbsent };

struct ReadOptions {
  Unknown unknown = Unknown::kRefuse;
  Match match = Match::kExact;
  Repeated repeated = Repeated::kRefuse;
  Nulls nulls = Nulls::kRefuse;
  IntForm ints = IntForm::kPlain;
};

struct DecodeError {
  std::string
      Member;       // its path: "name", "payload.stationID", "entries[2].url"; empty for the root
  std::string Msg;  // "want string, got number"; for unknown, missing and duplicate members
                    // the sentinel's own words
  Error Cause;      // a sentinel, or the error it wraps
  std::string Text() const;
  Error Unwrap() const { return Cause; }
};

// Conversions of one value, for arrays and custom code. Failures wrap
// ErrWrongType ("json: want string, got number") or come from number.h.
Result<std::string> ReadString(Value v);
Result<bool> ReadBool(Value v);
Result<int64_t> ReadInt64(Value v, IntForm form = IntForm::kPlain);
Result<uint64_t> ReadUint64(Value v, IntForm form = IntForm::kPlain);
Result<double> ReadDouble(Value v);

namespace internal {
// One overload per readable type; an empty Error on success.
Error Convert(Value v, std::string& out, const ReadOptions& o);
Error Convert(Value v, bool& out, const ReadOptions& o);
Error Convert(Value v, int64_t& out, const ReadOptions& o);
Error Convert(Value v, uint64_t& out, const ReadOptions& o);
Error Convert(Value v, int& out, const ReadOptions& o);
Error Convert(Value v, double& out, const ReadOptions& o);
Error Convert(Value v, Value& out, const ReadOptions& o);
Error WrongType(std::string_view want, Value got);
Error InElement(size_t i, const Error& e);
template <class T>
Error Convert(Value v, std::vector<T>& out, const ReadOptions& o) {
  if (!v.IsArray()) return WrongType("array", v);
  std::vector<T> items(v.Size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error e = Convert(v.At(i), items[i], o)) return InElement(i, e);
  }
  out = std::move(items);
  return {};
}
template <class T>
concept Readable = requires(Value v, T& t, const ReadOptions& o) {
  { Convert(v, t, o) } -> std::same_as<Error>;
};
}  // namespace internal

class ObjectReader {
 public:
  // Reads `v`, which must be an object (else the reader fails at once with
  // ErrWrongType). `path` prefixes member names in errors.
  explicit ObjectReader(Value v, ReadOptions opts = {}, std::string path = {});

  // Fails the reader with ErrUnknownMember for the first member whose name
  // is not in `names` (by the matching rule). Call it first to judge all
  // names before any value.
  ObjectReader& AllowOnly(std::initializer_list<std::string_view> names);

  // A member that must be present (and, unless `out` is a Value, not null).
  template <internal::Readable T>
  ObjectReader& Required(std::string_view name, T& out) {
    if (auto v = Take(name, true)) Store(name, *v, out);
    return *this;
  }
  // A member that may be absent: `out` is left as it is then.
  template <internal::Readable T>
  ObjectReader& Optional(std::string_view name, T& out) {
    if (auto v = Take(name, false)) Store(name, *v, out);
    return *this;
  }
  // A member that may be absent: `out` is nullopt then.
  template <internal::Readable T>
  ObjectReader& Optional(std::string_view name, std::optional<T>& out) {
    out.reset();
    if (auto v = Take(name, false)) Store(name, *v, out.emplace());
    return *this;
  }

  // Nested objects: `read` gets a reader over the member (same options, path
  // extended) and its Finish is checked afterwards. OptionalObject returns
  // whether the member was there.
  ObjectReader& RequiredObject(std::string_view name,
                               const std::function<void(ObjectReader&)>& read);
  bool OptionalObject(std::string_view name, const std::function<void(ObjectReader&)>& read);
  // Arrays of anything: `read` is called per element with the element's path
  // ("entries[2]") and its failure stops the reader. A value that is not an
  // array fails with ErrWrongType.
  using ElementFn = std::function<Result<void>(Value element, const std::string& path)>;
  ObjectReader& RequiredArray(std::string_view name, const ElementFn& read);
  bool OptionalArray(std::string_view name, const ElementFn& read);

  // The member for `name` by the reader's rules, marked as read; nothing when
  // absent (or null under Nulls::kAsAbsent). Fails the reader on a repeat.
  std::optional<Value> Find(std::string_view name) { return Take(name, false); }

  // Records a failure of the caller's own checks for member `name`.
  ObjectReader& Fail(std::string_view name, Error cause);
  // No failure so far.
  bool Ok() const noexcept { return !err_; }
  // The member's path in errors: "payload.name".
  std::string Path(std::string_view name) const;

  // The first failure; then, under Unknown::kRefuse, an unread member.
  Result<void> Finish();

 private:
  std::optional<Value> Take(std::string_view name, bool required);
  template <class T>
  void Store(std::string_view name, Value v, T& out) {
    if (Error e = internal::Convert(v, out, opts_)) Fail(name, std::move(e));
  }
  bool Matches(std::string_view memberName, std::string_view name) const;
  void ReadObject(std::string_view name, Value v, const std::function<void(ObjectReader&)>& read);
  void ReadArray(std::string_view name, Value v, const ElementFn& read);

  Value v_;
  ReadOptions opts_;
  std::string path_;
  std::vector<bool> read_;
  Error err_;
};

}  // namespace sonavel::base::json
