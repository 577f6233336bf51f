// The one error type of the plugin wire protocol.
//
// Every refusal of this component is an `Error` {Kind, Rule}: Kind names the
// class of failure ("frame", "too-large", "schema", "parse", "sequence",
// "closed", "module", "role", ...), Rule the rule code ("F1", "J1", "S4", ...)
// or nothing. It travels inside a `base::Error`; callers dig it out and test
// Kind and Rule, never the text:
//
//   auto r = pluginruntime::CheckModule(bytes);
//   if (const pluginruntime::Error* e = pluginruntime::AsError(r.error()))
//     if (e->Kind == "module" && e->Rule == "W5") ...
//
// The text is "pluginruntime: " + Kind, then " (" + Rule + ")" when there is
// a rule: "pluginruntime: too-large (F1)", "pluginruntime: closed".
//
// A read that fails because the stream ended cleanly before a frame began
// carries `ErrEndOfStream` as its cause: `base::Is(err, ErrEndOfStream)` tells
// an orderly close between frames from a broken stream. The cause is never
// part of the text.
//
// Thread safety: values; copy freely between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::pluginruntime {

// The stream ended before the first byte of a frame.
inline const base::ErrorId ErrEndOfStream{"pluginruntime: end of stream"};

class Error {
 public:
  Error(std::string kind, std::string rule, base::Error cause = {})
      : Kind(std::move(kind)), Rule(std::move(rule)), cause_(std::move(cause)) {}

  std::string Kind;
  std::string Rule;

  // "pluginruntime: kind (rule)"; the cause is never printed.
  std::string Text() const;
  // The wrapped cause: ErrEndOfStream for a clean end between frames, else none.
  base::Error Unwrap() const { return cause_; }

 private:
  base::Error cause_;
};

// A base::Error holding a protocol Error.
base::Error Refusal(std::string_view kind, std::string_view rule, base::Error cause = {});

// The protocol Error in `err`'s chain, or null when `err` holds none.
inline const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

}  // namespace sonavel::pluginruntime
