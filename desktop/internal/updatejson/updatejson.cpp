/*
 * Turns bytes into a parsed document after a series of checks, and the first one that fails
 * decides the error. Decode tests size, encoding and the opening brace before parsing, then goes
 * through the root's members itself, since only there are names held against the allowed list.
 * Walk takes each member's value and applies the duplicate rule further down.
 */
#include "updatejson/updatejson.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/unicode/case.h"
#include "base/utf8.h"

namespace sonavel::updatejson {
namespace {

namespace json = base::json;
using base::Error;

// The duplicate rule over one object and everything below it.
Error Walk(json::Value v) {
  if (v.IsArray()) {
    for (json::Value e : v.Elements()) {
      if (Error err = Walk(e)) return err;
    }
    return {};
  }
  if (!v.IsObject()) return {};
  // Each object starts its own list, so the same name may occur in a parent and its child, or in
  // two elements of an array.
  std::vector<std::string> seen;
  for (json::Member m : v.Members()) {
    std::string name(m.Name());
    std::string lower = base::unicode::SimpleLower(name);
    for (const std::string& s : seen) {
      if (s == lower) return Error::New(fmt::format("duplicate member {}", base::Q(name)));
    }
    seen.push_back(std::move(lower));
    if (Error err = Walk(m.Val)) return err;
  }
  return {};
}

}  // namespace

base::Result<json::Document> Decode(std::string_view data, size_t maxSize,
                                    std::span<const std::string_view> fields) {
  if (data.size() > maxSize) return Error::New("document too large");
  if (!base::utf8::Valid(data)) return Error::New("invalid UTF-8");
  size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{') {
    // A first token that is a value of another kind; anything else is the
    // tokenizer's own error.
    if (auto v = json::Parse(data, {.maxBytes = maxSize + 1,
                                    .duplicates = json::Duplicates::kAllow,
                                    .allowTrailing = true});
        !v) {
      return v.error();
    }
    return Error::New("not an object");
  }
  // Duplicates and trailing bytes are let through here because the code below reports them itself,
  // with letter case folded for duplicates.
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc,
                           json::Parse(data, {.maxBytes = maxSize + 1,
                                              .duplicates = json::Duplicates::kAllow,
                                              .allowTrailing = true}));
  json::Value root = doc.Root();
  std::vector<std::string> seen;
  for (json::Member m : root.Members()) {
    std::string name(m.Name());
    std::string lower = base::unicode::SimpleLower(name);
    // Runs before the unknown-name test: with "kind" allowed, {"kind":1,"Kind":2} gives duplicate
    // member "Kind", not unknown member.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return Error::New(fmt::format("duplicate member {}", base::Q(name)));
    }
    seen.push_back(std::move(lower));
    // Compares the name as written, so "Kind" alone is unknown when the list has "kind".
    if (std::find(fields.begin(), fields.end(), m.Name()) == fields.end()) {
      return Error::New(fmt::format("unknown member {}", base::Q(name)));
    }
    if (Error err = Walk(m.Val)) return err;
  }
  if (doc.End() != data.size()) return Error::New("trailing data");
  return doc;
}

}  // namespace sonavel::updatejson
