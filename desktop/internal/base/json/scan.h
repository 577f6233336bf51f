// Strict JSON reading: one pass over the bytes into a small read-only tree.
//
//   json::ParseOptions opts{.maxBytes = 64 << 10};          // defaults are strict
//   SONAVEL_ASSIGN_OR_RETURN(json::Document doc, json::Parse(body, opts));
//   json::Value root = doc.Root();
//   for (json::Member m : root.Members()) {
//     m.Name();        // decoded member name
//     m.Val.Raw();     // the value's exact text: "1.0" and "1e0" stay apart
//   }
//   if (auto v = root.Find("version"); v && v->IsString()) use(v->String());
//
// What the reader refuses (each with the byte offset of the first fault):
// anything outside RFC 8259's grammar (leading zeros, "1.", ".5", single
// quotes, comments, a trailing comma, white space other than space, tab, LF
// and CR), invalid UTF-8 anywhere, control bytes in strings, lone surrogate
// escapes ("\ud800" alone or followed by anything but a low surrogate escape),
// data after the value (unless allowed), and what breaks the caps and the
// duplicate-member rule of `ParseOptions`.
//
// Numbers are never converted here; number.h turns raw number texts into
// integers and doubles.
//
// Errors are `SyntaxError` values inside the returned `Error`
// (`base::As<SyntaxError>(err)` gives the offset and message to rephrase);
// each wraps one sentinel: ErrSyntax, ErrInvalidUTF8, ErrLoneSurrogate,
// ErrDuplicateMember, ErrTrailingData, ErrTooLarge, ErrTooDeep or
// ErrTooManyValues.
//
// Thread safety: parsing is a pure function; a Document is immutable and may
// be read from any number of threads. Values and Members point into their
// Document and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::json {

inline const ErrorId ErrSyntax{"json: syntax error"};
inline const ErrorId ErrInvalidUTF8{"json: invalid UTF-8"};
inline const ErrorId ErrLoneSurrogate{"json: lone surrogate escape"};
inline const ErrorId ErrDuplicateMember{"json: duplicate member"};
inline const ErrorId ErrTrailingData{"json: data after the value"};
inline const ErrorId ErrTooLarge{"json: document too large"};
inline const ErrorId ErrTooDeep{"json: nesting too deep"};
inline const ErrorId ErrTooManyValues{"json: too many values"};

// A reading failure. Text: "json: " + Msg + " at byte " + Offset, e.g.
// "json: leading zero in number at byte 7".
struct SyntaxError {
  size_t Offset = 0;                     // of the first fault, from 0; the input size at its end
  std::string Msg;                       // "leading zero in number", "duplicate member \"a\""
  const ErrorId* Sentinel = &ErrSyntax;  // the class of the fault
  std::string Member;                    // duplicates: the later member's name, decoded
  std::string Other;                     // duplicates: the earlier name it collides with
  std::string Text() const;
  Error Unwrap() const { return *Sentinel; }
};

enum class Duplicates {
  kAllow,         // every member is kept, in document order
  kRefuseExact,   // a name equal to an earlier one of the same object (after unescaping)
  kRefuseFolded,  // also names equal after unicode::FoldOrbitMin ("a"/"A", "k"/U+212A)
};

enum class StringMode {
  kStrict,   // invalid UTF-8 and lone surrogate escapes are refused
  kReplace,  // as Go's decoder: each invalid byte and each lone surrogate escape
             // decodes as U+FFFD (raw text keeps the original bytes)
};

struct ParseOptions {
  size_t maxBytes = 16 << 20;
  // The deepest value allowed (negative counts as 0); the root has depth 0 and a member or element
  // is one deeper than its container. With 64, 65 nested empty arrays pass and 65 nested arrays
  // holding a number fail.
  int maxDepth = 64;
  // Values of any kind, containers included; member names do not count.
  size_t maxValues = 1 << 20;
  Duplicates duplicates = Duplicates::kRefuseFolded;
  StringMode strings = StringMode::kStrict;
  // Stop after the first value and the white space after it, leaving the rest
  // (see Document::End) unread and unchecked, UTF-8 included; otherwise
  // anything there is ErrTrailingData.
  bool allowTrailing = false;
};

enum class ValueKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(ValueKind k) noexcept;

namespace internal {
struct Tree;
}

class Member;

// One value of a Document: a cheap handle, copied freely. A default Value is
// a null with no text (it belongs to no document).
class Value {
 public:
  Value() = default;

  ValueKind Kind() const noexcept;
  bool IsNull() const noexcept { return Kind() == ValueKind::kNull; }
  bool IsBool() const noexcept { return Kind() == ValueKind::kBool; }
  bool IsNumber() const noexcept { return Kind() == ValueKind::kNumber; }
  bool IsString() const noexcept { return Kind() == ValueKind::kString; }
  bool IsArray() const noexcept { return Kind() == ValueKind::kArray; }
  bool IsObject() const noexcept { return Kind() == ValueKind::kObject; }

  // The value's exact text in the document ("\"a\\u0062\"", "1.0", "[1, 2]").
  std::string_view Raw() const noexcept;
  // Byte offset of the value's first byte in the document.
  size_t Offset() const noexcept;

  // True only for the literal true.
  bool Bool() const noexcept;
  // The decoded text of a string; empty for other kinds.
  std::string_view String() const noexcept;

  // Elements of an array or members of an object; 0 for scalars.
  size_t Size() const noexcept;
  // Element i of an array (i < Size()); a default Value otherwise.
  Value At(size_t i) const noexcept;
  // Member i of an object (i < Size()).
  Member MemberAt(size_t i) const noexcept;
  // The last member whose decoded name equals `name` byte for byte; nothing
  // for a missing member or a value that is not an object.
  std::optional<Value> Find(std::string_view name) const noexcept;

  class ElementRange;
  class MemberRange;
  ElementRange Elements() const noexcept;
  MemberRange Members() const noexcept;

 private:
  friend class Document;
  friend class Member;
  Value(const internal::Tree* t, uint32_t n) noexcept : tree_(t), node_(n) {}
  const internal::Tree* tree_ = nullptr;
  uint32_t node_ = 0;
};

// One object member, in document order.
class Member {
 public:
  std::string_view Name() const noexcept;     // decoded
  std::string_view RawName() const noexcept;  // as written, with its quotes
  size_t NameOffset() const noexcept;         // of the name's opening quote
  Value Val;

 private:
  friend class Value;
  Member(const internal::Tree* t, uint32_t name, Value v) noexcept
      : Val(v), tree_(t), name_(name) {}
  const internal::Tree* tree_;
  uint32_t name_;
};

// Index-based ranges over a container's children, for range-for.
template <class T, T (Value::*Get)(size_t) const noexcept>
class ChildRange {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(Value v, size_t i) : v_(v), i_(i) {}
    T operator*() const noexcept { return (v_.*Get)(i_); }
    iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }

   private:
    Value v_;
    size_t i_ = 0;
  };
  explicit ChildRange(Value v) : v_(v) {}
  iterator begin() const { return iterator(v_, 0); }
  iterator end() const { return iterator(v_, v_.Size()); }
  size_t size() const { return v_.Size(); }

 private:
  Value v_;
};

class Value::ElementRange : public ChildRange<Value, &Value::At> {
  using ChildRange::ChildRange;
};
class Value::MemberRange : public ChildRange<Member, &Value::MemberAt> {
  using ChildRange::ChildRange;
};
inline Value::ElementRange Value::Elements() const noexcept { return ElementRange(*this); }
inline Value::MemberRange Value::Members() const noexcept { return MemberRange(*this); }

// A parsed document. It owns a copy of the bytes, so the input may go away;
// move-only.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value Root() const noexcept;
  // The bytes that were parsed (the document's own copy).
  std::string_view Text() const noexcept;
  // Offset just past the root value and the white space after it: the size
  // of the input unless trailing data was allowed and present.
  size_t End() const noexcept;
  // Values in the document, as counted against ParseOptions::maxValues.
  size_t ValueCount() const noexcept;

  // Overwrites the document's copy of the text and its decoded strings with
  // zeros, for documents that held secrets. Values read afterwards see the
  // zeros; call it when done with the document.
  void Wipe() noexcept;

 private:
  friend Result<Document> Parse(std::string_view, const ParseOptions&);
  explicit Document(std::unique_ptr<internal::Tree> t) noexcept;
  std::unique_ptr<internal::Tree> tree_;
};

// Reads one JSON document. Errors: see the top of this file.
Result<Document> Parse(std::string_view text, const ParseOptions& opts = {});

// Parse without keeping the tree.
Result<void> Validate(std::string_view text, const ParseOptions& opts = {});

// Decodes one JSON string literal, quotes included and nothing around it
// ("\"a\\n\"" → "a\n"); ErrSyntax for anything else, and in kStrict mode
// ErrInvalidUTF8 or ErrLoneSurrogate. With kReplace this is Go's lenient
// string decoding.
Result<std::string> Unquote(std::string_view raw, StringMode mode = StringMode::kStrict);

}  // namespace sonavel::base::json
