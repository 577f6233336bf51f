// The canonical writer over the bounded parser's tree.
#include "pluginpkg/canonical.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "catalog/jcs/jcs.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginpkg {

namespace {

// Turns JSON text into one canonical byte string and derives digests from it. parseDoc builds the
// tree, this function appends it recursively to a single output, and canonicalTree owns that
// output, so text left half-written by a failure is never returned. Members are sorted and numbers
// rewritten as canonical integers, so documents that differ only in spacing or member order share
// a digest. Key IDs skip this path and hash the raw key bytes.
base::Result<void> write(std::string& out, const Value& v) {
  if (v.IsNull()) {
    out += "null";
  } else if (const bool* b = v.Bool()) {
    out += *b ? "true" : "false";
  } else if (const pluginruntime::Number* n = v.Num()) {
    auto i = catalog::jcs::CanonicalInteger(n->Text);
    if (!i) return fail(catalog::jcs::KindOf(i.error()), "K7");
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const std::string* s = v.String()) {
    catalog::jcs::AppendCanonicalString(out, *s);
  } else if (const pluginruntime::Array* a = v.List()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      SONAVEL_RETURN_IF_ERROR(write(out, (*a)[i]));
    }
    out += ']';
  } else if (const pluginruntime::Object* o = v.Obj()) {
    // Sorts pointers, which leaves the const tree in its parsed order and copies no members.
    std::vector<const pluginruntime::Member*> keyed;
    keyed.reserve(o->Members.size());
    for (const pluginruntime::Member& m : o->Members) keyed.push_back(&m);
    std::sort(keyed.begin(), keyed.end(), [](const auto* a, const auto* b) {
      return catalog::jcs::CanonicalKeyLess(a->Key, b->Key);
    });
    out += '{';
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i > 0) out += ',';
      catalog::jcs::AppendCanonicalString(out, keyed[i]->Key);
      out += ':';
      SONAVEL_RETURN_IF_ERROR(write(out, keyed[i]->Val));
    }
    out += '}';
  } else {
    return fail("parse", "J1");
  }
  return base::Ok();
}

}  // namespace

base::Result<Value> parseDoc(std::string_view bytes) {
  auto v = pluginruntime::ParseBounded(bytes);
  if (v) return std::move(*v);
  // Carries the parser's kind and rule over into this package's error type; an error of another
  // type is reported as J1.
  if (const pluginruntime::Error* e = pluginruntime::AsError(v.error())) {
    return fail(e->Kind, e->Rule);
  }
  return fail("parse", "J1");
}

base::Result<std::string> canonicalTree(const Value& v) {
  std::string out;
  SONAVEL_RETURN_IF_ERROR(write(out, v));
  return out;
}

base::Result<std::string> canonicalize(std::string_view bytes) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, parseDoc(bytes));
  return canonicalTree(v);
}

// Hashes the bytes as given and does not check that they are canonical, so the caller must
// canonicalize first.
std::string digestOfCanonical(std::string_view canonical) {
  return "sha256:" + base::crypto::Sha256Hex(canonical);
}

base::Result<std::string> CanonicalDigest(std::string_view json) {
  SONAVEL_ASSIGN_OR_RETURN(std::string c, canonicalize(json));
  return digestOfCanonical(c);
}

std::string PublisherKeyID(std::span<const uint8_t> publicKey) {
  return "ed25519-sha256:" + base::crypto::Sha256Hex(publicKey);
}

std::string PublisherKeyID(std::string_view publicKey) {
  return "ed25519-sha256:" + base::crypto::Sha256Hex(publicKey);
}

void Keyring::Enroll(std::string_view publicKey) {
  // The ID is derived from the key bytes, so enrolling the same key twice leaves one entry.
  Keys.insert_or_assign(PublisherKeyID(publicKey), std::string(publicKey));
}

}  // namespace sonavel::pluginpkg
