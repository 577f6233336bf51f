// Routines shared between the files of this component and its tests; not for
// other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/notes.h"

namespace sonavel::contracts::podcasts::internal {

// ---- show notes ----

// The longest prefix of at most n bytes that does not end inside a UTF-8
// sequence.
std::string_view cutUTF8(std::string_view s, size_t n);

enum TokenKind { kText = 0, kStartTag = 1, kEndTag = 2, kSkipped = 3, kCDATAOpener = 4 };

struct notesToken {
  int kind = kText;
  std::string name;  // lower-cased tag name
  std::string text;  // decoded text of a text token
  std::string href;  // decoded value of the tag's first href attribute
  bool has = false;  // whether the tag had an href attribute
  bool operator==(const notesToken&) const = default;
};

std::vector<notesToken> tokenizeNotes(std::string_view notes);
// The tag starting at `pos` (just after "<" or "</") and the position just
// after its ">", or -1 when the tag is not closed.
std::pair<notesToken, ptrdiff_t> parseTag(std::string_view notes, size_t pos, bool endTag);
// The position just after the end tag of raw element `name`, or -1.
ptrdiff_t findRawEnd(std::string_view notes, size_t pos, std::string_view name);
// The link of an http(s) href with a clean ASCII host, or nothing.
std::optional<Link> acceptLink(std::string_view href);
std::string decodeEntities(std::string_view text);
// The code point of the reference after an "&" and the bytes it takes after
// the "&" (its ";" included), or nothing.
std::optional<std::pair<char32_t, size_t>> entityAt(std::string_view afterAmp);

// ---- feed tree ----

struct xattr {
  std::string ns;  // namespace value as resolved ("" for none, "xmlns" for declarations)
  std::string name;
  std::string value;
};

struct xnode {
  std::string ns;  // class: "", "itunes", "content", "podcast" or "?"
  std::string name;
  std::vector<xattr> attrs;
  std::string text;  // direct character data, CDATA included
  std::vector<xnode> kids;

  // The first child of class `cls` named `name`, or null.
  const xnode* Child(std::string_view cls, std::string_view name) const;
  // The value of the attribute `name` without namespace, or "".
  std::string_view Attr(std::string_view name) const;
};

inline constexpr size_t kMaxFeedBytes = 16u << 20;
inline constexpr size_t kMaxElements = 128000;
inline constexpr size_t kMaxAttributes = 32;
inline constexpr size_t kMaxNesting = 32;
inline constexpr size_t kMaxElementText = 1u << 20;
inline constexpr size_t kMaxEpisodes = 2000;

// Stage one: the root "rss" node. Errors: a FeedError.
base::Result<xnode> readFeedTree(std::string_view body);
std::string nsClass(std::string_view ns);
// The rest of the input converted to UTF-8 from the labelled single-byte
// charset. Errors: "podcasts: unsupported feed charset".
base::Result<std::string> charsetReader(std::string_view label, std::string_view input);
bool isHTMLDoctype(std::string_view declaration);

// ---- text trimmers and field rules ----

std::string fold(std::string_view text);
std::string limit(std::string_view text, size_t n);
std::string_view trim(std::string_view text);  // Unicode white space

bool channelBlocked(const xnode& channel);
std::optional<FeedEpisode> mapItem(const xnode& item, const FeedShow& show);
void mapChannel(const xnode& channel, FeedShow& show);
std::optional<std::string> checkURL(std::string_view text);
bool isExplicit(std::string_view text);
std::optional<int64_t> parseUint(std::string_view text);
int namePrefix(std::string_view word, std::span<const std::string_view> names);
std::optional<int64_t> smallInt(std::string_view text, size_t least, size_t most);
std::optional<int> zoneOffset(std::string_view field);

}  // namespace sonavel::contracts::podcasts::internal
