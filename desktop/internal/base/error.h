// Errors as values: the one error type of the program.
//
// Every fallible operation returns `base::Result<T>` (a `std::expected<T,
// Error>`); exceptions never cross a component boundary. An `Error` carries
// its text exactly as the system writes it ("component: message"), an
// optional identity, an optional structured value, and the errors it wraps.
//
// Sentinels are fixed refusals that callers test by identity, through any
// depth of wrapping:
//
//   inline const base::ErrorId ErrClosed{"diag: closed"};
//
//   base::Result<int> Read() {
//     if (closed_) return ErrClosed;                        // the sentinel itself
//     if (n > max) return base::Errorf("{}: {} bytes", ErrTooLarge, n);  // wraps
//     return 42;
//   }
//   if (base::Is(r.error(), ErrClosed)) ...
//
// `Errorf` formats with fmt and keeps every `Error` or `ErrorId` argument as a
// wrapped cause ("%w"); pass `err.Text()` instead to print an error without
// wrapping it ("%v").
//
// Structured failures ({Kind, Rule, Msg} and the like) travel inside an
// `Error` and are dug out with `As<T>`:
//
//   struct Failure { std::string Kind, Rule, Msg; std::string Text() const; };
//   return base::Error::Of(Failure{"schema", "S1", "bad"});
//   if (const Failure* f = base::As<Failure>(err)) ... f->Rule ...
//
// A default-constructed `Error` is "no error" (false in a boolean test); it is
// what fields of type error hold when nothing failed. Functions that can only
// fail return `Result<void>`.
//
// Thread safety: `Error` is immutable and cheap to copy (shared ownership);
// any thread may read or copy it.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sonavel::base {

// A sentinel error's identity. Declare each sentinel once, in a header, as
// `inline const ErrorId ErrX{"component: text"};` — its address is its identity,
// so it can be neither copied nor moved.
class ErrorId {
 public:
  // From the literal: its length is counted here rather than by
  // std::string_view, whose run-time branch makes g++ 12 initialise every
  // `inline const` sentinel at start, in every file that includes it (some
  // 2 MiB of start-up code, all of it resident).
  template <std::size_t N>
  explicit constexpr ErrorId(const char (&text)[N]) noexcept : text_(text, length(text)) {}
  explicit constexpr ErrorId(std::string_view text) noexcept : text_(text) {}
  ErrorId(const ErrorId&) = delete;
  ErrorId& operator=(const ErrorId&) = delete;

  constexpr std::string_view Text() const noexcept { return text_; }

 private:
  template <std::size_t N>
  static constexpr std::size_t length(const char (&text)[N]) noexcept {
    std::size_t n = 0;
    while (n + 1 < N && text[n] != '\0') ++n;
    return n;
  }

  std::string_view text_;
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // The sentinel itself, with its own text. Implicit so `return ErrX;` reads well.
  Error(const ErrorId& id);  // NOLINT(google-explicit-constructor)

  // A one-off error with this text and no identity.
  static Error New(std::string text);
  // An error with this text that wraps `causes` (empty ones are skipped).
  static Error Wrapping(std::string text, std::vector<Error> causes);
  // An error carrying a structured value. Its text is `value.Text()` unless
  // given; if the value has `Error Unwrap() const`, that error is a cause.
  template <class T>
  static Error Of(T value);
  template <class T>
  static Error Of(T value, std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full text; empty for "no error".
  const std::string& Text() const noexcept;
  // The identity when this error is a sentinel itself (not a wrapper of one).
  const ErrorId* Id() const noexcept;
  // The errors this one wraps, in order.
  std::span<const Error> Causes() const noexcept;

  // The structured value of exactly this node, if it holds a T.
  template <class T>
  const T* Value() const noexcept {
    if (!node_ || !node_->value || *node_->valueType != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->value.get());
  }

 private:
  struct Node {
    std::string text;
    const ErrorId* id = nullptr;
    std::vector<Error> causes;
    std::shared_ptr<const void> value;
    const std::type_info* valueType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  template <class T>
  static Error MakeValue(T value, std::string text);

  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps, at any depth, is the sentinel `id`.
bool Is(const Error& err, const ErrorId& id) noexcept;

// The first structured value of type T in `err`'s chain (depth first, in
// wrapping order), or null.
template <class T>
const T* As(const Error& err) noexcept {
  if (const T* v = err.Value<T>()) return v;
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// Formats a message with fmt and wraps every Error/ErrorId argument ("%w").
//   base::Errorf("diag: open {}: {}", base::Q(path), cause)
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// Joins errors on separate lines, skipping empty ones; all stay reachable by
// `Is` and `As`. No error when every one is empty.
Error JoinLines(std::vector<Error> errs);

// Result of an operation that yields a T or fails with an Error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}                // NOLINT
  Result(const ErrorId& id) : Base(std::unexpect, Error(id)) {}         // NOLINT
  Result(const Base& b) : Base(b) {}                                    // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                              // NOLINT
};

// Success of a `Result<void>`.
inline Result<void> Ok() { return {}; }

// Drops a result or error on purpose: `base::Ignore(file.Close());`.
template <class T>
void Ignore(T&&) noexcept {}

namespace internal {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) { return !r.has_value(); }
inline Error TakeError(Error&& e) { return std::move(e); }
inline Error TakeError(const Error& e) { return e; }
template <class T>
Error TakeError(std::expected<T, Error>&& r) { return std::move(r).error(); }
template <class T>
Error TakeError(const std::expected<T, Error>& r) { return r.error(); }

template <class A>
void CollectCause(std::vector<Error>& out, const A& a) {
  using D = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<D, Error>) {
    if (a) out.push_back(a);
  } else if constexpr (std::is_same_v<D, ErrorId>) {
    out.emplace_back(a);
  }
}

template <class T>
concept HasUnwrap = requires(const T& t) {
  { t.Unwrap() } -> std::convertible_to<Error>;
};
}  // namespace internal

// The two propagation helpers.
//   SONAVEL_RETURN_IF_ERROR(store.Write(x));          // Result<U> or Error
//   SONAVEL_ASSIGN_OR_RETURN(auto doc, ParseDoc(b));   // declares `doc`
#define SONAVEL_RETURN_IF_ERROR(expr)                                    \
  do {                                                                   \
    auto&& sonavel_status_ = (expr);                                     \
    if (::sonavel::base::internal::Failed(sonavel_status_))              \
      return ::sonavel::base::internal::TakeError(                       \
          std::forward<decltype(sonavel_status_)>(sonavel_status_));     \
  } while (0)

#define SONAVEL_CONCAT_INNER_(a, b) a##b
#define SONAVEL_CONCAT_(a, b) SONAVEL_CONCAT_INNER_(a, b)
#define SONAVEL_ASSIGN_OR_RETURN(lhs, expr) \
  SONAVEL_ASSIGN_OR_RETURN_IMPL_(SONAVEL_CONCAT_(sonavel_result_, __LINE__), lhs, expr)
#define SONAVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// ---- implementation of the templates ----

template <class T>
Error Error::MakeValue(T value, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if constexpr (internal::HasUnwrap<T>) {
    Error cause = value.Unwrap();
    if (cause) n->causes.push_back(std::move(cause));
  }
  n->value = std::make_shared<const T>(std::move(value));
  n->valueType = &typeid(T);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

template <class T>
Error Error::Of(T value) {
  std::string text = value.Text();
  return MakeValue(std::move(value), std::move(text));
}

template <class T>
Error Error::Of(T value, std::string text) {
  return MakeValue(std::move(value), std::move(text));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrapping(std::move(text), std::move(causes));
}

}  // namespace sonavel::base

template <>
struct fmt::formatter<sonavel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const sonavel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>",
                                                    ctx);
  }
};

template <>
struct fmt::formatter<sonavel::base::ErrorId> : fmt::formatter<std::string_view> {
  auto format(const sonavel::base::ErrorId& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
