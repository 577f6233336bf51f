// A tolerant XML tokenizer for the playlist documents that are XML in name
// only (ASX files written by hand, property lists): unknown entity
// references stay as text, end tags that do not match are tolerated,
// attribute values without quotes (or without any value) are accepted. Only
// the five predefined entities and character references are decoded.
//
// The declared encoding is honoured through a fixed table: "ascii",
// "us-ascii" and "utf-8" as they are; "cp1251"/"windows-1251",
// "cp1252"/"windows-1252", "latin1"/"iso-8859-1" decoded to UTF-8 (any
// case). Another declared encoding fails with `charset "NAME"`. Only a
// declaration that opens the document (after an optional UTF-8 byte-order
// mark and white space) counts; one further in is skipped like any
// processing instruction, so the text is converted at most once and the
// work stays linear in the input whatever it holds.
//
// Used by one thread at a time; the tokenizer keeps a view of its input,
// which must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sonavel::streamio::playlist {

enum class XMLTokenKind { kStart, kEnd, kCharData };

struct XMLToken {
  XMLTokenKind kind = XMLTokenKind::kCharData;
  std::string name;  // local name (after a prefix "p:"), as written
  std::vector<std::pair<std::string, std::string>> attrs;  // local names, decoded values
  std::string text;                                        // character data, decoded
};

class XMLTokenizer {
 public:
  explicit XMLTokenizer(std::string_view doc);
  XMLTokenizer(const XMLTokenizer&) = delete;
  XMLTokenizer& operator=(const XMLTokenizer&) = delete;

  // The next start tag, end tag or run of character data (comments,
  // processing instructions and declarations are skipped; a self-closing
  // tag gives a start and an end). nullopt at the normal end of the
  // document. Errors: "xml: …" texts for malformed input, the charset
  // refusal above; after an error every call fails again.
  base::Result<std::optional<XMLToken>> Next();

 private:
  // One markup construct; nullopt when it yields no token (a comment).
  base::Result<std::optional<XMLToken>> Markup();
  base::Result<XMLToken> StartTag();
  base::Result<XMLToken> EndTag();
  base::Result<std::string> AttrValue();
  base::Result<void> Declaration(std::string_view body);
  std::string_view Name();
  void SkipSpace();
  base::Error Fail(std::string_view what);

  std::string decoded_;   // the document after a charset conversion
  std::string_view doc_;  // the unread input (into the caller's bytes or decoded_)
  // The open elements, innermost last, and for each name the depths at
  // which it is open, so an end tag finds its element without walking the
  // whole stack.
  std::vector<std::string> open_;
  std::unordered_map<std::string, std::vector<size_t>> openAt_;
  const char* start_ = nullptr;  // where a declaration may stand
  std::optional<XMLToken> pendingEnd_;
  base::Error err_;
};

}  // namespace sonavel::streamio::playlist
