/*
 * Converts parsed JSON values to C++ types and reports failures with the path of the member
 * concerned. Scalar readers check the kind before converting, and the numeric Convert overloads
 * build on them. ObjectReader keeps its first error, after which later reads are skipped, so a
 * caller can chain calls and check once in Finish. Take marks the members it matches, and Finish
 * uses those marks to find unknown ones. Nested readers pass their errors up with the full path
 * already in place.
 */
#include "base/json/decode.h"

#include <limits>

#include "base/format.h"
#include "base/unicode/case.h"

namespace sonavel::base::json {

namespace {

constexpr std::string_view kPrefix = "json: ";

// The cause's text without the component word, for use after a member path.
std::string Detail(const Error& e) {
  std::string_view t = e.Text();
  if (t.starts_with(kPrefix)) t.remove_prefix(kPrefix.size());
  return std::string(t);
}

// Compares the identity of the error, not its text. For these three the message puts the member
// last, after the sentinel's words.
bool IsMemberSentinel(const Error& e) {
  const ErrorId* id = e.Id();
  return id == &ErrUnknownMember || id == &ErrMissingMember || id == &ErrDuplicateMember;
}

// Msg drops the component prefix so that Text adds it only once; Cause keeps the original error.
Error MemberError(std::string path, const Error& cause) {
  return Error::Of(DecodeError{std::move(path), Detail(cause), cause});
}

}  // namespace

std::string DecodeError::Text() const {
  if (IsMemberSentinel(Cause)) return fmt::format("{}{} {}", kPrefix, Msg, Q(Member));
  // An empty path means the root value itself was wrong, so there is no member to name.
  if (Member.empty()) return fmt::format("{}{}", kPrefix, Msg);
  return fmt::format("{}member {}: {}", kPrefix, Q(Member), Msg);
}

namespace internal {

Error WrongType(std::string_view want, Value got) {
  return Error::Wrapping(fmt::format("{}want {}, got {}", kPrefix, want, KindName(got.Kind())),
                         {Error(ErrWrongType)});
}

Error InElement(size_t i, const Error& e) {
  return Error::Wrapping(fmt::format("{}element {}: {}", kPrefix, i, Detail(e)), {e});
}

// On failure the target keeps its old value, which holds for the overloads below as well.
Error Convert(Value v, std::string& out, const ReadOptions&) {
  if (!v.IsString()) return WrongType("string", v);
  out.assign(v.String());
  return {};
}

Error Convert(Value v, bool& out, const ReadOptions&) {
  if (!v.IsBool()) return WrongType("boolean", v);
  out = v.Bool();
  return {};
}

Error Convert(Value v, int64_t& out, const ReadOptions& o) {
  auto r = ReadInt64(v, o.ints);
  if (!r) return r.error();
  out = *r;
  return {};
}

Error Convert(Value v, uint64_t& out, const ReadOptions& o) {
  auto r = ReadUint64(v, o.ints);
  if (!r) return r.error();
  out = *r;
  return {};
}

Error Convert(Value v, int& out, const ReadOptions& o) {
  auto r = ReadInt64(v, o.ints);
  if (!r) return r.error();
  // With a 32-bit int, 3000000000 passes ReadInt64 but is refused here instead of being cut down
  // by the cast.
  if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max()) {
    return Errorf("{}: {}", ErrNumberRange, v.Raw());
  }
  out = static_cast<int>(*r);
  return {};
}

Error Convert(Value v, double& out, const ReadOptions&) {
  auto r = ReadDouble(v);
  if (!r) return r.error();
  out = *r;
  return {};
}

// Accepts every kind, null included, and leaves the interpretation to the caller.
Error Convert(Value v, Value& out, const ReadOptions&) {
  out = v;
  return {};
}

}  // namespace internal

Result<std::string> ReadString(Value v) {
  if (!v.IsString()) return internal::WrongType("string", v);
  return std::string(v.String());
}

Result<bool> ReadBool(Value v) {
  if (!v.IsBool()) return internal::WrongType("boolean", v);
  return v.Bool();
}

// Parses the raw text rather than going through a double, which cannot hold every 64-bit integer
// exactly.
Result<int64_t> ReadInt64(Value v, IntForm form) {
  if (!v.IsNumber()) return internal::WrongType("number", v);
  return ParseInt64(v.Raw(), form);
}

Result<uint64_t> ReadUint64(Value v, IntForm form) {
  if (!v.IsNumber()) return internal::WrongType("number", v);
  return ParseUint64(v.Raw(), form);
}

Result<double> ReadDouble(Value v) {
  if (!v.IsNumber()) return internal::WrongType("number", v);
  return ParseDouble(v.Raw());
}

// One flag per member records what Take has matched. A value that is not an object sets the error
// at once, and the other methods check it before they look at members.
ObjectReader::ObjectReader(Value v, ReadOptions opts, std::string path)
    : v_(v), opts_(opts), path_(std::move(path)), read_(v.Size(), false) {
  if (!v.IsObject()) err_ = MemberError(path_, internal::WrongType("object", v));
}

// Under the path a, the name b gives a.b; at the root it is b alone.
std::string ObjectReader::Path(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  return fmt::format("{}.{}", path_, name);
}

ObjectReader& ObjectReader::Fail(std::string_view name, Error cause) {
  // The first failure wins, so later ones cannot hide the cause.
  if (!err_) err_ = MemberError(Path(name), cause);
  return *this;
}

bool ObjectReader::Matches(std::string_view memberName, std::string_view name) const {
  return memberName == name ||
         (opts_.match == Match::kFold && unicode::EqualFold(memberName, name));
}

// Leaves the read flags alone: with Unknown::kRefuse, an allowed member that is never taken still
// fails in Finish.
ObjectReader& ObjectReader::AllowOnly(std::initializer_list<std::string_view> names) {
  if (err_) return *this;
  for (Member m : v_.Members()) {
    bool known = false;
    for (std::string_view n : names) known = known || Matches(m.Name(), n);
    if (!known) return Fail(m.Name(), ErrUnknownMember);
  }
  return *this;
}

std::optional<Value> ObjectReader::Take(std::string_view name, bool required) {
  if (err_) return std::nullopt;
  size_t matches = 0;
  std::optional<size_t> exact, folded;
  // The scan does not stop at a match, because every spelling has to be marked as read and counted
  // for the duplicate check.
  for (size_t i = 0; i < read_.size(); ++i) {
    std::string_view n = v_.MemberAt(i).Name();
    if (n == name) {
      exact = i;
    } else if (opts_.match == Match::kFold && unicode::EqualFold(n, name)) {
      folded = i;
    } else {
      continue;
    }
    read_[i] = true;
    ++matches;
  }
  if (matches > 1 && opts_.repeated == Repeated::kRefuse) {
    Fail(name, ErrDuplicateMember);
    return std::nullopt;
  }
  // An exact name beats a folded one wherever it stands: with kFold, taking id from members id and
  // ID picks id. Among equal spellings the last wins, unless repeats are refused.
  std::optional<size_t> pick = exact ? exact : folded;
  // Under kAsAbsent a null counts as missing, so a required member that is null fails with
  // ErrMissingMember.
  if (pick && !(opts_.nulls == Nulls::kAsAbsent && v_.MemberAt(*pick).Val.IsNull())) {
    return v_.MemberAt(*pick).Val;
  }
  if (required) Fail(name, ErrMissingMember);
  return std::nullopt;
}

void ObjectReader::ReadObject(std::string_view name, Value v,
                              const std::function<void(ObjectReader&)>& read) {
  ObjectReader child(v, opts_, Path(name));
  if (child.Ok()) read(child);
  // The child's error already has the full path and is stored as it is, unless the callback has
  // failed this reader first.
  if (auto r = child.Finish(); !r && !err_) err_ = r.error();
}

void ObjectReader::ReadArray(std::string_view name, Value v, const ElementFn& read) {
  if (!v.IsArray()) {
    Fail(name, internal::WrongType("array", v));
    return;
  }
  std::string path = Path(name);
  // Stops at the first error, including one that the callback sets on this reader.
  for (size_t i = 0; i < v.Size() && !err_; ++i) {
    std::string elem = fmt::format("{}[{}]", path, i);
    auto r = read(v.At(i), elem);
    // Errors of readers nested in the element already carry their path.
    if (!r) err_ = As<DecodeError>(r.error()) ? r.error() : MemberError(elem, r.error());
  }
}

ObjectReader& ObjectReader::RequiredObject(std::string_view name,
                                           const std::function<void(ObjectReader&)>& read) {
  if (auto v = Take(name, true)) ReadObject(name, *v, read);
  return *this;
}

// The result tells whether the member was taken, not whether reading it succeeded; that shows in
// Finish.
bool ObjectReader::OptionalObject(std::string_view name,
                                  const std::function<void(ObjectReader&)>& read) {
  auto v = Take(name, false);
  if (v) ReadObject(name, *v, read);
  return v.has_value();
}

ObjectReader& ObjectReader::RequiredArray(std::string_view name, const ElementFn& read) {
  if (auto v = Take(name, true)) ReadArray(name, *v, read);
  return *this;
}

bool ObjectReader::OptionalArray(std::string_view name, const ElementFn& read) {
  auto v = Take(name, false);
  if (v) ReadArray(name, *v, read);
  return v.has_value();
}

// An unknown member is returned here without being stored, and only the first one is named.
Result<void> ObjectReader::Finish() {
  if (err_) return err_;
  if (opts_.unknown == Unknown::kRefuse) {
    for (size_t i = 0; i < read_.size(); ++i) {
      if (!read_[i]) return MemberError(Path(v_.MemberAt(i).Name()), ErrUnknownMember);
    }
  }
  return base::Ok();
}

}  // namespace sonavel::base::json
