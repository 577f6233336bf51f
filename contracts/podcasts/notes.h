// Show notes: feeds carry notes as HTML fragments, sometimes plain text, of
// any quality. The program never renders that HTML; `SanitizeNotes` reads the
// fragment with a small tolerant tokenizer and keeps only paragraphs and list
// items of styled runs (text, bold, italic, a vetted http(s) link).
// Everything else is dropped: scripts, styles, frames, embedded objects and
// templates with their content, comments, declarations, all other tags
// (their text stays), images, and every attribute except the href of links.
//
//   for (const podcasts::Block& b : podcasts::SanitizeNotes(episode.NotesHTML)) draw(b);
//   std::string plain = podcasts::NotesPlainText(podcasts::SanitizeNotes(html));
//
// Bounds: notes are cut to 262,144 bytes (on a UTF-8 boundary) before
// reading; at most 200 links per call; list depth at most 8.
//
// Pure functions; the tag sets and the entity table are read-only. Safe from
// any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::contracts::podcasts {

inline constexpr size_t kMaxNotesBytes = 262144;
inline constexpr int kMaxNotesLinks = 200;
inline constexpr int kMaxListDepth = 8;

struct Link {
  std::string Href;  // "href": the accepted address, trimmed, otherwise unchanged
  std::string Host;  // "host": lower-cased, no user part or port ("[::1]" kept in brackets)
  bool operator==(const Link&) const = default;
};

struct Run {
  std::string Text;                                          // "text"
  bool Bold = false;                                         // "bold", left out when false
  bool Italic = false;                                       // "italic", left out when false
  std::optional<::sonavel::contracts::podcasts::Link> Link;  // "link", left out when absent
  bool operator==(const Run&) const = default;
};

struct Block {
  std::string Kind;       // "kind": "p" or "li"
  std::string List;       // "list": "ul" or "ol" for an item; "" (left out) for a paragraph
  int Depth = 0;          // "depth": list nesting 0..8, left out when 0
  int Number = 0;         // "number": 1-based position in an "ol" list, else 0 (left out)
  std::vector<Run> Runs;  // "runs": at least one
  bool operator==(const Block&) const = default;
};

// The visible blocks of the notes (HTML or plain text); empty when nothing
// visible remains. Never fails.
std::vector<Block> SanitizeNotes(std::string_view notes);

// The blocks' texts joined by one line feed, each block the concatenation of
// its runs' texts.
std::string NotesPlainText(std::span<const Block> blocks);

// The blocks as a JSON array with the keys above, compact.
std::string BlocksJSON(std::span<const Block> blocks);

}  // namespace sonavel::contracts::podcasts
