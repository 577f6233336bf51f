/*
 * Runs searches, replacements and splits on top of RE2. MatchAt is the one place where RE2's group
 * pointers become byte offsets into the searched text; Find, FindAll and ReplaceImpl build on it,
 * and Split builds on FindAll. The three replacement methods share ReplaceImpl and differ only in
 * the callback that appends the new text. FullMatch and PartialMatch go to RE2 directly, as they
 * need no groups. The search loops keep their position in local variables, so a search leaves
 * nothing behind in the Regex.
 */
#include "base/regex/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"

namespace sonavel::base::regex {
namespace {

RE2::Options Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);  // leftmost-first, as every pattern expects
  o.set_log_errors(false);     // errors are reported by us, not on stderr
  return o;
}

// RE2 reports an empty text with a null data pointer as "did not match", so
// the text searched always has a non-null data pointer.
std::string_view NonNull(std::string_view text) {
  return text.data() == nullptr ? std::string_view("", 0) : text;
}

// Width of the code point at `pos` (1 for an invalid byte, 0 at the end).
size_t RuneWidth(std::string_view text, size_t pos) {
  return pos < text.size() ? utf8::DecodeRune(text.substr(pos)).width : 0;
}

bool IsNameRune(char32_t r) { return r == U'_' || u_isalpha(r) || u_isdigit(r); }

// A group reference after "$": "name" or "{name}". Returns false when there is none.
struct Ref {
  std::string_view name;
  int num = -1;  // the group number when the name is a number without leading zeros
  size_t consumed = 0;
};
// Works on the text after the "$". "{1}x" gives name "1", num 1 and consumed 3, while "1x" gives
// name "1x", num -1 and consumed 2. On false, ref may be partly filled and must not be used.
bool ExtractRef(std::string_view s, Ref& ref) {
  if (s.empty()) return false;
  const bool brace = s[0] == '{';
  size_t i = brace ? 1 : 0;
  const size_t start = i;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!IsNameRune(d.rune)) break;
    i += d.width;
  }
  if (i == start) return false;
  ref.name = s.substr(start, i - start);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  ref.consumed = i;
  ref.num = 0;
  for (char c : ref.name) {
    // The limit is tested before the multiplication, so num peaks at 99999999 * 10 + 9 = 999999999
    // and cannot overflow an int. A longer number is looked up as a name instead.
    if (c < '0' || c > '9' || ref.num >= 100000000) {
      ref.num = -1;
      break;
    }
    ref.num = ref.num * 10 + (c - '0');
  }
  // "01" counts as a name, while a lone "0" still means the whole match.
  if (ref.name.size() > 1 && ref.name[0] == '0') ref.num = -1;
  return true;
}

}  // namespace

std::string_view Match::operator[](size_t i) const noexcept {
  // Covers an index past the last group as well as a group that took no part, whose npos offsets
  // must not reach substr.
  if (!Matched(i)) return {};
  return text_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

// Takes a pattern that Compile has already checked, so it does not look at ok() again.
Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}

Regex::Regex(std::string_view pattern)
    : re_(std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), Options())) {
  if (!re_->ok()) {
    std::fprintf(stderr, "regex: constant pattern %s does not compile: %s\n",
                 Quote(pattern).c_str(), re_->error().c_str());
    std::abort();
  }
}

Result<Regex> Regex::Compile(std::string_view pattern) {
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), Options());
  if (!re->ok()) return Errorf("{}: {}", ErrBadPattern, re->error());
  return Regex(std::move(re));
}

// Defaulted here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it. A moved-from Regex holds a null re_, so it may only be assigned to or
// destroyed.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

const std::string& Regex::Pattern() const noexcept { return re_->pattern(); }
int Regex::NumGroups() const noexcept { return re_->NumberOfCapturingGroups(); }

int Regex::GroupIndex(std::string_view name) const {
  const auto& named = re_->NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -1 : it->second;
}

bool Regex::FullMatch(std::string_view text) const {
  text = NonNull(text);
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                    nullptr, 0);
}

bool Regex::PartialMatch(std::string_view text) const {
  text = NonNull(text);
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

// Offsets in out count from the start of text, not from pos. out keeps a view of text and is
// written only when there is a match.
bool Regex::MatchAt(std::string_view text, size_t pos, size_t groups, Match& out) const {
  text = NonNull(text);
  std::vector<re2::StringPiece> sub(groups);
  // The text before `pos` stays visible to the engine as context for ^ and \b.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  sub.data(), static_cast<int>(groups))) {
    return false;
  }
  out.text_ = text;
  out.spans_.assign(groups, {Match::npos, Match::npos});
  for (size_t i = 0; i < groups; ++i) {
    // A null pointer marks a group that took no part, and its span stays npos. A group that
    // matched empty text has a real pointer and gets equal begin and end offsets.
    if (sub[i].data() == nullptr) continue;
    const size_t b = static_cast<size_t>(sub[i].data() - text.data());
    out.spans_[i] = {b, b + sub[i].size()};
  }
  return true;
}

std::optional<Match> Regex::Find(std::string_view text) const {
  Match m;
  if (!MatchAt(text, 0, 1 + NumGroups(), m)) return std::nullopt;
  return m;
}

// For "a*" on "baaac", the spans are {0,0}, {1,4} and {5,5}: the empty match at 4 is dropped
// because it touches the end of the previous one.
std::vector<Match> Regex::FindAll(std::string_view text, size_t limit) const {
  std::vector<Match> out;
  const size_t groups = 1 + NumGroups();
  size_t pos = 0;
  size_t prevEnd = Match::npos;
  // pos may equal the size, so that an empty match at the very end is still found.
  while (out.size() < limit && pos <= text.size()) {
    Match m;
    if (!MatchAt(text, pos, groups, m)) break;
    bool accept = true;
    // A match cannot begin before pos, so one that ends at pos is empty.
    if (m.End(0) == pos) {
      // An empty match right after the previous match is not a new match.
      if (m.Begin(0) == prevEnd) accept = false;
      const size_t w = RuneWidth(text, pos);
      // The step of 1 at the end of the text pushes pos past the size and ends the loop.
      pos += w == 0 ? 1 : w;
    } else {
      // After an empty match further on, the next round finds the same match again, drops it
      // through prevEnd, and then steps forward.
      pos = m.End(0);
    }
    prevEnd = m.End(0);
    if (accept) out.push_back(std::move(m));
  }
  return out;
}

// Copies the text between matches and lets append add each replacement. "a*" on "baaac" with "X"
// gives "XbXcX": the empty match at 4 adds nothing, since lastEnd is already 4.
std::string Regex::ReplaceImpl(
    std::string_view text, size_t groups,
    const std::function<void(std::string&, const Match&)>& append) const {
  std::string out;
  size_t lastEnd = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    Match m;
    if (!MatchAt(text, pos, groups, m)) break;
    out.append(text.substr(lastEnd, m.Begin(0) - lastEnd));
    // No replacement for an empty match right after the previous one, so a
    // pattern that matches both empty and non-empty text replaces once.
    if (m.End(0) > lastEnd || m.Begin(0) == 0) append(out, m);
    lastEnd = m.End(0);
    const size_t w = RuneWidth(text, pos);
    // After an empty match the search moves a whole code point, so it never starts inside a
    // character: an empty pattern on "жё" with "-" gives "-ж-ё-".
    if (pos + w > m.End(0)) {
      pos += w;
    } else if (pos + 1 > m.End(0)) {
      ++pos;  // an empty match at the end of the text
    } else {
      pos = m.End(0);
    }
  }
  // With no match lastEnd is still 0, so the text comes back unchanged.
  out.append(text.substr(std::min(lastEnd, text.size())));
  return out;
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view replacement) const {
  return ReplaceImpl(text, 1, [&](std::string& out, const Match&) { out.append(replacement); });
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view tmpl) const {
  // Only a template that refers to groups needs them filled.
  const size_t groups = tmpl.find('$') == std::string_view::npos ? 1 : 1 + NumGroups();
  return ReplaceImpl(text, groups,
                     [&](std::string& out, const Match& m) { out.append(Expand(m, tmpl)); });
}

std::string Regex::ReplaceAllFunc(std::string_view text,
                                  const std::function<std::string(const Match&)>& fn) const {
  return ReplaceImpl(text, 1 + NumGroups(),
                     [&](std::string& out, const Match& m) { out.append(fn(m)); });
}

// Eats tmpl from the front, one "$" at a time; text inserted from a group is not scanned again.
std::string Regex::Expand(const Match& m, std::string_view tmpl) const {
  std::string out;
  while (true) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    Ref ref;
    if (!ExtractRef(tmpl, ref)) {
      // Only the "$" is consumed, so the rest of a broken reference such as "${k" is copied as
      // plain text later.
      out.push_back('$');
      continue;
    }
    tmpl.remove_prefix(ref.consumed);
    // A number wins over a name. Too high a number yields an empty group from m, and an unknown
    // name yields -1; both insert nothing.
    const int index = ref.num >= 0 ? ref.num : GroupIndex(ref.name);
    if (index >= 0) out.append(m[static_cast<size_t>(index)]);
  }
  out.append(tmpl);
  return out;
}

std::vector<std::string_view> Regex::Split(std::string_view text, int n) const {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  // An empty text is one empty piece, but an empty pattern falls through and yields no pieces.
  if (!Pattern().empty() && text.empty()) return {text};
  const std::vector<Match> matches = FindAll(text, n < 0 ? kAll : static_cast<size_t>(n));
  size_t begin = 0;
  size_t end = 0;
  for (const Match& m : matches) {
    // Leaves room for the rest: "banana" split on "a" with n = 2 stops after "b" and adds "nana"
    // below.
    if (n > 0 && out.size() == static_cast<size_t>(n) - 1) break;
    end = m.Begin(0);
    if (m.End(0) != 0) out.push_back(text.substr(begin, end - begin));
    begin = m.End(0);
  }
  // end is where the last used match began. An empty match at the end of the text therefore adds
  // no trailing piece, while "banana" split on "a" has end = 5 and gets a final "".
  if (end != text.size()) out.push_back(text.substr(begin));
  return out;
}

std::string Regex::QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = R"(\.+*?()|[]{}^$)";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The special characters are all ASCII, so the bytes of a multi-byte character are copied
    // unchanged.
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace sonavel::base::regex
