// Package JSON documents: the bounded parse, the canonical form, the content
// digest, publisher key identifiers and the ring of enrolled keys.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string digest, pluginpkg::CanonicalDigest(checksumsJSON));
//   // "sha256:" + 64 hex digits, the same whatever the spacing, member order
//   // or escaping of the document
//
//   pluginpkg::Keyring ring;
//   ring.Enroll(publicKey);                 // under PublisherKeyID(publicKey)
//
// The canonical form has the output rules of the catalog's canonical JSON
// (catalog/jcs, whose string escaping, member order and integer rule it
// shares): no white space; members sorted by the UTF-16 code units of their
// names; integers only, within ±(2^53-1), in plain decimal; strings with
// \b \t \n \f \r, \" and \\, other control characters as \u00xx in lower
// case, everything else as UTF-8. The parser is the plugin wire protocol's
// bounded parser (at most 20000 values, 16 levels, names distinct after
// simple case folding).
//
// Errors (package Error):
//   "parse", "duplicate-key", "invalid-string" J1   not one bounded JSON value
//   "non-integer" K7                                 a fraction, exponent or -0
//   "integer-range" K7                               outside ±(2^53-1)
//
// Thread safety: the functions are pure. A Keyring is a plain value: its
// owner serialises enrolling with verifications that read it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/error.h"
#include "pluginruntime/json.h"

namespace sonavel::pluginpkg {

// A parsed package document.
using Value = pluginruntime::Value;

// Parses a document with the bounded parser. Its refusals keep their kind
// and rule; any other failure becomes "parse" J1.
base::Result<Value> parseDoc(std::string_view bytes);
// The canonical bytes of a parsed value.
base::Result<std::string> canonicalTree(const Value& v);
// parseDoc, then canonicalTree.
base::Result<std::string> canonicalize(std::string_view bytes);
// "sha256:" + the lower-case hex SHA-256 of canonical bytes.
std::string digestOfCanonical(std::string_view canonical);
// The content digest of a JSON text: canonicalize, then digestOfCanonical.
base::Result<std::string> CanonicalDigest(std::string_view json);
// "ed25519-sha256:" + the lower-case hex SHA-256 of a raw public key. The
// key's length is not checked.
std::string PublisherKeyID(std::span<const uint8_t> publicKey);
std::string PublisherKeyID(std::string_view publicKey);

// The enrolled publisher keys: key ID -> raw 32-byte Ed25519 public key.
struct Keyring {
  std::map<std::string, std::string, std::less<>> Keys;
  // Stores the key under its PublisherKeyID, replacing an entry of that ID.
  void Enroll(std::string_view publicKey);
};

}  // namespace sonavel::pluginpkg
