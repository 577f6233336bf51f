// The one error of the plugin package reader: a kind and a rule code.
//
// Every refusal of this component is an `Error` {Kind, Rule} inside the
// returned base::Error. Callers map failures to their own codes by kind and
// rule, never by the text:
//
//   auto v = pluginpkg::Verify(archive, opts);
//   if (!v && pluginpkg::KindOf(v.error()) == "unknown-key") askToTrust();
//   if (!v) log(pluginpkg::RuleOf(v.error()));          // "K7"
//
// The text is "pluginpkg: " + kind, then " (" + rule + ")" when there is a
// rule: "pluginpkg: archive (K2)", "pluginpkg: too-large (K4)".
//
// Kinds: "archive", "too-large", "parse", "duplicate-key", "invalid-string",
// "non-integer", "integer-range", "schema", "unsupported-schema",
// "signature", "revoked", "unknown-key", "inventory", "hash-mismatch",
// "semantic", "incompatible", "client-too-old", "conflict", "up-to-date",
// "rollback", "document", and the wire protocol's kinds that pass through
// from the module and shape checks ("module", "forbidden-import").
//
// Thread safety: values; copy freely between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::pluginpkg {

// The kind of a package failure.
using Kind = std::string;

struct Error {
  std::string Kind;
  std::string Rule;  // may be empty
  std::string Text() const;
};

// A new package error.
base::Error fail(std::string_view kind, std::string_view rule);

// The Kind / Rule of the first package error in `err`'s chain; "" when the
// chain holds none.
std::string KindOf(const base::Error& err);
std::string RuleOf(const base::Error& err);

}  // namespace sonavel::pluginpkg
