// How artist and title texts are compared: stream input's title vocabulary
// (its match key and similarity), reached through one small interface so
// that the matching rules here can also be tested against exact
// similarity values.
//
//   const lookup::TextMatch& tm = lookup::DefaultTextMatch();
//   if (tm.Similarity(asked.artist, found.artist) >= 0.85) ...
//
// Thread safety: implementations are pure and callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::artwork::lookup {

class TextMatch {
 public:
  virtual ~TextMatch() = default;
  // The comparison key of an artist or title ("" for "").
  virtual std::string MatchKey(std::string_view s) const = 0;
  // 0 to 1; 1 for equal keys, 0 when either key is empty.
  virtual double Similarity(std::string_view a, std::string_view b) const = 0;
};

// The program's comparison: stream input's MatchKey and Similarity. Lives
// for the whole process.
const TextMatch& DefaultTextMatch();

}  // namespace sonavel::artwork::lookup
