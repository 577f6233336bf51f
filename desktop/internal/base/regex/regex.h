// Regular expressions in RE2 syntax, on RE2.
//
// Every pattern of the program is RE2 syntax matched over UTF-8 text with
// leftmost-first semantics (RE2's default; `longest_match` stays off), so an
// alternation prefers its earlier branch and `a+?` stays lazy:
//
//   static const regex::Regex& kBearer =
//       *new regex::Regex(R"((?i)\b(bearer|basic)[\s\p{Zs}]+[A-Za-z0-9._~+/=-]+)");
//   if (kBearer.PartialMatch(line)) ...
//   std::string clean = kBearer.ReplaceAll(line, "${1} REDACTED");
//   for (const regex::Match& m : kIPv4.FindAll(text)) use(m[0], m.Begin(0));
//
// Syntax reminders the program relies on:
//   (?i)     Unicode simple case folding ("(?i)жёлтый" matches "ЖЁЛТЫЙ").
//   \b \B    ASCII word boundary: only [0-9A-Za-z_] count as word characters,
//            so there is a boundary between "f" and "é" in "café".
//   \s \d \w ASCII classes (\s is tab, line feed, form feed, carriage return, space).
//   \p{Zs}   any Unicode space separator (U+0020, U+00A0, U+2009, U+3000 ...);
//   \pL, \p{L} any letter; \p{Greek} and the other scripts.
// Text is read as UTF-8; a byte that is not part of valid UTF-8 matches no
// character class and no `.`.
//
// Compiling: a constant pattern is compiled once, with the constructor, as a
// member or as a function-local static that is never destroyed (as above: a
// task of the program may still match with it while the process exits and
// runs the static destructors). A constant that does not compile is a
// programming error and aborts the program with a message naming it. Patterns
// that come from outside go through `Compile`, which returns an error instead.
//
// Finding all matches, replacing and splitting take non-overlapping matches
// from left to right; an empty match right after a previous match is skipped,
// and after an empty match the search moves on by one code point.
//
// Thread safety: a compiled `Regex` is immutable; any number of threads may
// use one at once. `Match` values point into the searched text and must not
// outlive it.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace sonavel::base::regex {

// A pattern that does not compile (from `Compile`); the text names RE2's reason.
inline const ErrorId ErrBadPattern{"regex: invalid pattern"};

// One match: group 0 is the whole match, groups 1..n the capturing groups.
class Match {
 public:
  static constexpr size_t npos = std::string_view::npos;

  // 1 + the number of capturing groups of the pattern.
  size_t size() const noexcept { return spans_.size(); }
  // Whether group i took part in the match (group 0 always did).
  bool Matched(size_t i) const noexcept { return i < spans_.size() && spans_[i].first != npos; }
  // The text of group i; empty when it did not take part.
  std::string_view operator[](size_t i) const noexcept;
  // Byte offsets of group i in the searched text; npos when it did not take part.
  size_t Begin(size_t i) const noexcept { return i < spans_.size() ? spans_[i].first : npos; }
  size_t End(size_t i) const noexcept { return i < spans_.size() ? spans_[i].second : npos; }

 private:
  friend class Regex;
  std::string_view text_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

class Regex {
 public:
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();

  // Compiles a constant pattern; aborts the program with a message when it
  // does not compile.
  explicit Regex(std::string_view pattern);
  // Compiles a pattern that comes from outside. Errors: ErrBadPattern.
  static Result<Regex> Compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  const std::string& Pattern() const noexcept;
  // Number of capturing groups.
  int NumGroups() const noexcept;
  // Index of the named group "(?P<name>...)", or -1.
  int GroupIndex(std::string_view name) const;

  // Whether the whole text matches.
  bool FullMatch(std::string_view text) const;
  // Whether some part of the text matches.
  bool PartialMatch(std::string_view text) const;

  // The leftmost match with its groups.
  std::optional<Match> Find(std::string_view text) const;
  // Successive non-overlapping matches, at most `limit` of them.
  std::vector<Match> FindAll(std::string_view text, size_t limit = kAll) const;

  // Every match replaced by `replacement` taken literally.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view replacement) const;
  // Every match replaced by `tmpl` with groups expanded (see `Expand`).
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // Every match replaced by what `fn` returns for it.
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(const Match&)>& fn) const;

  // Expands a replacement template for match `m`: "$n" and "${n}" insert group
  // n, "$name" and "${name}" a named group (a name is the longest run of
  // letters, digits and "_", so write "${1}x" for group 1 followed by "x");
  // "$$" is a "$"; a group that did not take part, or that does not exist,
  // inserts nothing; a "$" not followed by a name is kept as written.
  std::string Expand(const Match& m, std::string_view tmpl) const;

  // The text cut around the matches. n < 0: all pieces; n == 0: none; n > 0:
  // at most n pieces, the last one the unsplit rest. A match at the very start
  // that is empty yields no leading empty piece.
  std::vector<std::string_view> Split(std::string_view text, int n = -1) const;

  // The text with every metacharacter (\.+*?()|[]{}^$) escaped, so that the
  // result matches the text literally.
  static std::string QuoteMeta(std::string_view text);

 private:
  explicit Regex(std::unique_ptr<re2::RE2> re);
  // The leftmost match starting at or after `pos`, with `groups` groups filled.
  bool MatchAt(std::string_view text, size_t pos, size_t groups, Match& out) const;
  std::string ReplaceImpl(std::string_view text, size_t groups,
                          const std::function<void(std::string&, const Match&)>& append) const;

  std::unique_ptr<re2::RE2> re_;  // immutable after construction
};

}  // namespace sonavel::base::regex
