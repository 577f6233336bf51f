/*
 * Turns JSON text into a flat Tree of nodes, or into a SyntaxError with the byte offset where
 * reading stopped. Build copies the text into the tree and runs a Parser over it, which moves
 * between three states and keeps its open containers on its own stack. Finished values pass
 * through finished_ into pending_, and closing a container moves its children from there into the
 * tree's slots. Strings without escapes stay as ranges of the text, while others are decoded into
 * the arena. Parse wraps the tree in a Document, Validate drops it, and Unquote runs only the
 * string reader.
 */
#include "base/json/scan.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>  // unordered_multimap
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/tree.h"
#include "base/secret.h"
#include "base/unicode/case.h"
#include "base/unicode/utf16.h"
#include "base/utf8.h"

namespace sonavel::base::json {

namespace {

using internal::kNoName;
using internal::Node;
using internal::Slot;
using internal::Tree;

// Each node starts at its own byte of the text, so there are never more nodes than bytes, and a
// cap on bytes also bounds the uint32_t indices. It applies even when maxBytes is larger.
constexpr size_t kHardMaxBytes = std::numeric_limits<uint32_t>::max() / 2;  // node indices fit
constexpr size_t kIndexAfter = 16;  // objects with more members get a hash index for duplicates

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, which Escape tests for.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scanner: an explicit stack instead of recursion, so no depth cap can
// run the thread out of stack.
class Parser {
 public:
  // in_ is a view of the tree's own text, so that text must be in place before the parser is made
  // and must not change while it runs. The options are held by reference and must outlive the
  // parser too.
  Parser(const ParseOptions& o, Tree& t) : o_(o), t_(t), in_(t.text), n_(in_.size()) {}

  bool Run();
  bool RunString();  // Unquote: exactly one string literal
  SyntaxError& Err() { return err_; }

 private:
  // kValue expects a value, kName a member name, and kAfter means that the value in finished_ is
  // complete and has yet to be attached to its container.
  enum class State { kValue, kName, kAfter };
  // A member name of an open object as the duplicate rule compares it
  // (folded when asked), stored at keyText_[off, off+len).
  struct Key {
    // An offset rather than a view, because keyText_ may move its bytes when it grows.
    size_t off;
    size_t len;
    uint64_t hash;
    uint32_t node;
  };
  struct Frame {
    uint32_t node;
    // The three bases are the sizes of pending_, keys_ and keyText_ when the container opened.
    // Whatever lies above them belongs to this container or to ones nested in it, and Close cuts
    // back to them.
    size_t slotBase;
    size_t keyBase;
    size_t keyTextBase;
    // Node of the name whose value is being read. It stays kNoName in arrays.
    uint32_t pendingName;
    bool object;
    // For objects past kIndexAfter members: key hash → index in keys_.
    std::unique_ptr<std::unordered_multimap<uint64_t, size_t>> index;
  };

  // Always returns false, so a caller can record the error and leave in one statement. The address
  // of the sentinel is kept, so it must be an object that outlives the error, never a temporary.
  bool Fail(size_t at, std::string msg, const ErrorId& sentinel = ErrSyntax) {
    err_.Offset = at;
    err_.Msg = std::move(msg);
    err_.Sentinel = &sentinel;
    return false;
  }
  bool Strict() const { return o_.strings == StringMode::kStrict; }
  bool BadUTF8At(size_t at) const {
    utf8::Decoded d = utf8::DecodeRune(in_.substr(at));
    // The rune alone is not enough: a correctly encoded U+FFFD in the text decodes to the same
    // rune, but with a width of 3.
    return d.rune == utf8::kRuneError && d.width == 1;
  }
  // The character at `at` for a message: 'x', '\x01', 'é' or byte 0xff.
  std::string Describe(size_t at) const {
    if (BadUTF8At(at)) return fmt::format("byte {:#04x}", static_cast<unsigned char>(in_[at]));
    return QuoteRune(utf8::DecodeRune(in_.substr(at)).rune);
  }
  // Something other than `what` stands at `at`.
  bool Want(size_t at, std::string_view what) {
    // The end of input is tested first, since the checks below read the byte at this offset.
    if (at >= n_) return Fail(n_, fmt::format("unexpected end of input, want {}", what));
    if (Strict() && BadUTF8At(at)) return Fail(at, "invalid UTF-8", ErrInvalidUTF8);
    return Fail(at, fmt::format("invalid character {}, want {}", Describe(at), what));
  }

  void SkipSpace() noexcept {
    while (pos_ < n_) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  uint32_t NewNode(ValueKind k, size_t offset) {
    // May move the whole vector, so a Node reference taken before this call must not be used after
    // it. Callers keep the index and look the node up again.
    t_.nodes.push_back(Node{offset, 0, 0, 0, k, false});
    return static_cast<uint32_t>(t_.nodes.size() - 1);
  }

  bool BeginValue();
  bool Scalar(uint32_t& node);
  bool String(uint32_t& node);
  bool Escape(size_t& i);
  bool Number(uint32_t& node);
  bool Literal(uint32_t& node);
  bool Name();
  bool Duplicate(uint32_t nameNode);
  bool After();
  void Close();

  const ParseOptions& o_;
  Tree& t_;
  std::string_view in_;
  size_t n_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  // Node of the value completed last, set by Scalar or Close and read in state kAfter.
  uint32_t finished_ = 0;
  std::vector<Frame> frames_;
  std::vector<Slot> pending_;  // children of the open containers
  std::vector<Key> keys_;      // names of the open objects, for the duplicate rule
  std::string keyText_;
  SyntaxError err_;
};

bool Parser::Run() {
  for (;;) {
    switch (state_) {
      case State::kValue:
        if (!BeginValue()) return false;
        break;
      case State::kName:
        if (!Name()) return false;
        break;
      case State::kAfter:
        // With no container open, the finished value is the root. End is taken after the trailing
        // white space, so with allowTrailing it points at the first byte of whatever follows.
        if (frames_.empty()) {
          t_.root = finished_;
          SkipSpace();
          t_.end = pos_;
          if (pos_ < n_ && !o_.allowTrailing) {
            return Fail(pos_, "data after the value", ErrTrailingData);
          }
          return true;
        }
        if (!After()) return false;
        break;
    }
  }
}

bool Parser::BeginValue() {
  SkipSpace();
  if (pos_ >= n_) return Want(pos_, "a value");
  // The clamp makes a negative maxDepth count as 0. Cast directly, it would become a huge size_t
  // and switch the limit off.
  if (frames_.size() > static_cast<size_t>(std::max(o_.maxDepth, 0))) {
    return Fail(pos_, fmt::format("nesting deeper than {}", o_.maxDepth), ErrTooDeep);
  }
  // Counts containers and scalars but not member names. With maxValues at 3, [1,2] just passes:
  // the array and its two numbers.
  if (++t_.values > o_.maxValues) {
    return Fail(pos_, fmt::format("more than {} values", o_.maxValues), ErrTooManyValues);
  }
  char c = in_[pos_];
  if (c != '{' && c != '[') {
    if (!Scalar(finished_)) return false;
    state_ = State::kAfter;
    return true;
  }
  bool object = c == '{';
  uint32_t node = NewNode(object ? ValueKind::kObject : ValueKind::kArray, pos_);
  ++pos_;
  frames_.push_back(
      Frame{node, pending_.size(), keys_.size(), keyText_.size(), kNoName, object, nullptr});
  SkipSpace();
  // An empty container has to be caught here, because the next state demands a value or a name.
  // The path after a comma has no such test, which is why [1,] is refused.
  if (pos_ < n_ && in_[pos_] == (object ? '}' : ']')) {
    ++pos_;
    Close();
    return true;
  }
  state_ = object ? State::kName : State::kValue;
  return true;
}

bool Parser::Name() {
  SkipSpace();
  if (pos_ >= n_ || in_[pos_] != '"') return Want(pos_, "a member name");
  uint32_t name;
  // The duplicate check comes before the colon is looked at, so a repeated name is reported even
  // if the text after it is broken.
  if (!String(name) || !Duplicate(name)) return false;
  SkipSpace();
  if (pos_ >= n_ || in_[pos_] != ':') return Want(pos_, "':'");
  ++pos_;
  frames_.back().pendingName = name;
  state_ = State::kValue;
  return true;
}

bool Parser::After() {
  Frame& f = frames_.back();
  // Attaches the finished value to its container before looking at what follows, so that Close
  // finds the last child in pending_ as well.
  pending_.push_back(Slot{f.pendingName, finished_});
  SkipSpace();
  char close = f.object ? '}' : ']';
  if (pos_ < n_ && in_[pos_] == ',') {
    ++pos_;
    state_ = f.object ? State::kName : State::kValue;
    return true;
  }
  if (pos_ < n_ && in_[pos_] == close) {
    ++pos_;
    Close();
    return true;
  }
  return Want(pos_, f.object ? "',' or '}'" : "',' or ']'");
}

// Ends the innermost container; pos_ is just past its closing byte.
void Parser::Close() {
  Frame& f = frames_.back();
  Node& n = t_.nodes[f.node];
  n.rawLen = pos_ - n.offset;
  // The children of a container must be adjacent in slots, so they wait in pending_ until it
  // closes. For [[1],2] the inner array closes first and gets a = 0, b = 1. The outer one then
  // appends its two children and gets a = 1, b = 2.
  n.a = t_.slots.size();
  n.b = pending_.size() - f.slotBase;
  t_.slots.insert(t_.slots.end(), pending_.begin() + static_cast<ptrdiff_t>(f.slotBase),
                  pending_.end());
  pending_.resize(f.slotBase);
  keys_.resize(f.keyBase);
  keyText_.resize(f.keyTextBase);
  // Must be read before pop_back, which destroys the frame f refers to. The container is now
  // itself a finished value for the level above.
  finished_ = f.node;
  frames_.pop_back();
  state_ = State::kAfter;
}

// Appends the name as the duplicate rule compares it.
void AppendKey(std::string& out, std::string_view name, bool fold) {
  if (!fold) {
    out.append(name);
    return;
  }
  while (!name.empty()) {
    auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x80) {
      // Lower-case ASCII becomes upper case, so "id" and "ID" both give the key "ID".
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
      name.remove_prefix(1);
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(name);  // names are valid UTF-8 by now
    utf8::AppendRune(out, unicode::FoldOrbitMin(d.rune));
    name.remove_prefix(d.width);
  }
}

uint64_t Hash(std::string_view s) noexcept {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  // The cast matters where char is signed: a byte from 0x80 up would otherwise be sign-extended
  // and flip the upper bits of the hash.
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Expects the object that owns the name to be the innermost frame. On success the name is
// remembered for later members; under kAllow nothing is stored at all.
bool Parser::Duplicate(uint32_t nameNode) {
  if (o_.duplicates == Duplicates::kAllow) return true;
  Frame& f = frames_.back();
  std::string_view name = t_.Decoded(t_.nodes[nameNode]);
  size_t off = keyText_.size();
  AppendKey(keyText_, name, o_.duplicates == Duplicates::kRefuseFolded);
  Key key{off, keyText_.size() - off, 0, nameNode};
  // Taken only after AppendKey, which may reallocate keyText_ and leave an older view dangling.
  std::string_view text(keyText_);
  std::string_view k = text.substr(key.off, key.len);
  key.hash = Hash(k);
  // The hash is just a quick filter. The bytes decide, so two names with the same hash are not
  // mistaken for duplicates.
  auto same = [&](const Key& e) { return e.hash == key.hash && text.substr(e.off, e.len) == k; };
  uint32_t earlier = kNoName;
  if (f.index) {
    auto [lo, hi] = f.index->equal_range(key.hash);
    for (auto it = lo; it != hi && earlier == kNoName; ++it) {
      if (same(keys_[it->second])) earlier = keys_[it->second].node;
    }
  } else {
    for (size_t i = f.keyBase; i < keys_.size() && earlier == kNoName; ++i) {
      if (same(keys_[i])) earlier = keys_[i].node;
    }
  }
  if (earlier != kNoName) {
    std::string other(t_.Decoded(t_.nodes[earlier]));
    // Equal keys can come from different names when folding is on, so the original names choose
    // the message: "id" twice is a duplicate, "id" and "ID" differ only in case.
    std::string msg = other == name ? fmt::format("duplicate member {}", Q(name))
                                    : fmt::format("member {} differs from member {} only in case",
                                                  Q(name), Q(other));
    // The message is moved in first; other may be moved from only below, since building the
    // message needed it.
    Fail(t_.nodes[nameNode].offset, std::move(msg), ErrDuplicateMember);
    err_.Member = std::string(name);
    err_.Other = std::move(other);
    return false;
  }
  keys_.push_back(key);
  if (f.index) {
    f.index->emplace(key.hash, keys_.size() - 1);
  } else if (keys_.size() - f.keyBase > kIndexAfter) {
    f.index = std::make_unique<std::unordered_multimap<uint64_t, size_t>>();
    for (size_t i = f.keyBase; i < keys_.size(); ++i) f.index->emplace(keys_[i].hash, i);
  }
  return true;
}

// Picks the reader by the first byte without consuming it. pos_ must be inside the input, which
// BeginValue has checked.
bool Parser::Scalar(uint32_t& node) {
  char c = in_[pos_];
  if (c == '"') return String(node);
  if (c == '-' || IsDigit(c)) return Number(node);
  if (c == 't' || c == 'f' || c == 'n') return Literal(node);
  return Want(pos_, "a value");
}

bool Parser::Literal(uint32_t& node) {
  std::string_view lit = in_[pos_] == 't' ? "true" : in_[pos_] == 'f' ? "false" : "null";
  // Starts at 1 because the first byte chose the literal. What follows it is left to the next
  // state: in "truex" the literal is read, and the x is then refused as data after the value
  // unless allowTrailing is set.
  for (size_t k = 1; k < lit.size(); ++k) {
    size_t at = pos_ + k;
    if (at >= n_) return Fail(n_, fmt::format("unexpected end of input in literal {}", lit));
    if (in_[at] != lit[k]) {
      if (Strict() && BadUTF8At(at)) return Fail(at, "invalid UTF-8", ErrInvalidUTF8);
      return Fail(at, fmt::format("invalid character {} in literal {}", Describe(at), lit));
    }
  }
  node = NewNode(lit[0] == 'n' ? ValueKind::kNull : ValueKind::kBool, pos_);
  t_.nodes[node].rawLen = lit.size();
  pos_ += lit.size();
  return true;
}

// Checks the grammar and records the extent of the number without converting it, so its digits
// stay exact and no size is out of range here. pos_ moves only on success.
bool Parser::Number(uint32_t& node) {
  size_t i = pos_;
  if (in_[i] == '-') ++i;
  if (i >= n_ || !IsDigit(in_[i])) return Want(i, "a digit");
  if (in_[i] == '0') {
    ++i;
    // i is already past the zero, so i - 1 points the error at the zero itself, also in "-01".
    if (i < n_ && IsDigit(in_[i])) return Fail(i - 1, "leading zero in number");
  } else {
    while (i < n_ && IsDigit(in_[i])) ++i;
  }
  if (i < n_ && in_[i] == '.') {
    ++i;
    if (i >= n_ || !IsDigit(in_[i])) return Want(i, "a digit after '.'");
    while (i < n_ && IsDigit(in_[i])) ++i;
  }
  if (i < n_ && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < n_ && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (i >= n_ || !IsDigit(in_[i])) return Want(i, "a digit in the exponent");
    while (i < n_ && IsDigit(in_[i])) ++i;
  }
  node = NewNode(ValueKind::kNumber, pos_);
  t_.nodes[node].rawLen = i - pos_;
  pos_ = i;
  return true;
}

// pos_ is at the opening quote. A string without escapes and with valid text
// is not copied: its node points into the input.
bool Parser::String(uint32_t& node) {
  size_t start = pos_;
  size_t i = pos_ + 1;
  size_t run = i;  // start of the bytes not yet copied while building
  bool building = false;
  size_t arenaStart = 0;
  // Copies the plain bytes from run up to upTo, and on first use notes where this string begins in
  // the arena. For a\nb it copies a, Escape appends the line feed, run moves to b, and the call
  // after the loop copies b.
  auto build = [&](size_t upTo) {
    if (!building) {
      building = true;
      arenaStart = t_.arena.size();
    }
    t_.arena.append(in_.substr(run, upTo - run));
  };
  for (;;) {
    if (i >= n_) return Fail(n_, "unexpected end of input in string");
    auto c = static_cast<unsigned char>(in_[i]);
    if (c == '"') break;
    // Refused in both string modes. Such characters may appear only as escapes.
    if (c < 0x20) return Fail(i, fmt::format("control character {} in string", Describe(i)));
    if (c == '\\') {
      build(i);
      if (!Escape(i)) return false;
      run = i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(in_.substr(i));
    if (d.rune == utf8::kRuneError && d.width == 1) {
      if (Strict()) return Fail(i, "invalid UTF-8 in string", ErrInvalidUTF8);
      // In the lenient mode each bad byte becomes one U+FFFD. Moving on by a single byte lets a
      // valid character right after it still be read.
      build(i);
      utf8::AppendRune(t_.arena, utf8::kRuneError);
      run = ++i;
      continue;
    }
    i += d.width;
  }
  if (building) build(i);
  node = NewNode(ValueKind::kString, start);
  Node& n = t_.nodes[node];
  // The raw length includes both quotes, while a and b describe only the content. "abc" without
  // escapes has a raw length of 5, a at the byte after the quote, and b = 3.
  n.rawLen = i + 1 - start;
  n.inArena = building;
  n.a = building ? arenaStart : start + 1;
  n.b = building ? t_.arena.size() - arenaStart : i - start - 1;
  pos_ = i + 1;
  return true;
}

// i is at a backslash; appends the escaped character to the arena and moves
// i past the escape.
bool Parser::Escape(size_t& i) {
  // Kept because i moves on below, while errors should point at the backslash.
  size_t bs = i;
  if (i + 1 >= n_) return Fail(n_, "unexpected end of input in string");
  char e = in_[i + 1];
  const char* simple = nullptr;
  switch (e) {
    case '"':
      simple = "\"";
      break;
    case '\\':
      simple = "\\";
      break;
    case '/':
      simple = "/";
      break;
    case 'b':
      simple = "\b";
      break;
    case 'f':
      simple = "\f";
      break;
    case 'n':
      simple = "\n";
      break;
    case 'r':
      simple = "\r";
      break;
    case 't':
      simple = "\t";
      break;
    // Leaves simple null, which leads to the hex digits below.
    case 'u':
      break;
    default:
      if (Strict() && BadUTF8At(i + 1)) return Fail(i + 1, "invalid UTF-8", ErrInvalidUTF8);
      return Fail(bs, fmt::format("invalid escape character {} in string", Describe(i + 1)));
  }
  if (simple) {
    t_.arena += simple;
    i += 2;
    return true;
  }
  auto hex4 = [&](size_t at, char32_t& out) {
    if (at + 4 > n_) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = HexValue(in_[at + k]);
      if (h < 0) return false;
      // Each digit shifts the earlier ones up by four bits, so 00e9 passes through 0, 0 and 0xe to
      // 0xe9.
      out = out << 4 | static_cast<char32_t>(h);
    }
    return true;
  };
  char32_t r;
  if (!hex4(i + 2, r)) {
    if (i + 6 > n_) return Fail(n_, "unexpected end of input in string");
    return Fail(bs, "invalid \\u escape in string");
  }
  i += 6;
  if (unicode::IsHighSurrogate(r)) {
    char32_t lo;
    if (i + 1 < n_ && in_[i] == '\\' && in_[i + 1] == 'u' && hex4(i + 2, lo) &&
        unicode::IsLowSurrogate(lo)) {
      utf8::AppendRune(t_.arena, unicode::DecodeSurrogatePair(r, lo));
      i += 6;
      return true;
    }
  }
  if (unicode::IsSurrogate(r)) {
    // Go's decoder reads a lone surrogate as U+FFFD and leaves whatever
    // follows to be read on its own.
    if (Strict()) {
      return Fail(bs, fmt::format("lone surrogate escape {} in string", in_.substr(bs, 6)),
                  ErrLoneSurrogate);
    }
    r = utf8::kRuneError;
  }
  utf8::AppendRune(t_.arena, r);
  return true;
}

// Skips no white space on either side, so the input must begin and end with the quotes.
bool Parser::RunString() {
  uint32_t node;
  if (n_ == 0 || in_[0] != '"') return Want(0, "a string");
  if (!String(node)) return false;
  if (pos_ != n_) return Fail(pos_, "data after the value", ErrTrailingData);
  t_.root = node;
  return true;
}

Error TooLarge(size_t size, size_t cap) {
  // The offset is the cap itself, the position of the first byte that is too many.
  return Error::Of(SyntaxError{cap,
                               fmt::format("document of {} bytes is over the cap of {}", size, cap),
                               &ErrTooLarge,
                               {},
                               {}});
}

Result<std::unique_ptr<Tree>> Build(std::string_view text, const ParseOptions& opts) {
  size_t cap = std::min(opts.maxBytes, kHardMaxBytes);
  // Tested before the text is copied, so an oversized document costs no allocation of its size.
  if (text.size() > cap) return TooLarge(text.size(), cap);
  auto t = std::make_unique<Tree>();
  t->text.assign(text);
  // A starting guess of one node per eight bytes; denser input just makes the vector grow.
  t->nodes.reserve(text.size() / 8 + 1);
  Parser p(opts, *t);
  if (!p.Run()) return Error::Of(std::move(p.Err()));
  return t;
}

}  // namespace

std::string SyntaxError::Text() const { return fmt::format("json: {} at byte {}", Msg, Offset); }

std::string_view KindName(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return "boolean";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kObject:
      return "object";
  }
  // Reached only if k holds a number that is no enumerator.
  return "null";
}

// Defined here, where Tree is a complete type, as the unique_ptr needs in order to destroy it.
Document::Document(std::unique_ptr<Tree> t) noexcept : tree_(std::move(t)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The Value receives the address of the tree on the heap, which does not change when the Document
// is moved. This and the three accessors below need a Document that still has its tree.
Value Document::Root() const noexcept { return Value(tree_.get(), tree_->root); }
std::string_view Document::Text() const noexcept { return tree_->text; }
size_t Document::End() const noexcept { return tree_->end; }
size_t Document::ValueCount() const noexcept { return tree_->values; }
// Text lives in two buffers, the copy of the input and the decoded strings, so both are wiped. The
// nodes stay, and a moved-from Document is left alone.
void Document::Wipe() noexcept {
  if (!tree_) return;
  SecureWipe(tree_->text);
  SecureWipe(tree_->arena);
}

Result<Document> Parse(std::string_view text, const ParseOptions& opts) {
  SONAVEL_ASSIGN_OR_RETURN(auto tree, Build(text, opts));
  return Document(std::move(tree));
}

// Does the full work of Parse under the same limits and then drops the tree, so the two accept
// exactly the same texts.
Result<void> Validate(std::string_view text, const ParseOptions& opts) {
  SONAVEL_RETURN_IF_ERROR(Build(text, opts));
  return Ok();
}

Result<std::string> Unquote(std::string_view raw, StringMode mode) {
  Tree t;
  t.text.assign(raw);
  ParseOptions opts;
  opts.strings = mode;
  Parser p(opts, t);
  if (!p.RunString()) return Error::Of(std::move(p.Err()));
  // Copied into a string of its own, because the local tree that holds the decoded text ends with
  // this call.
  return std::string(t.Decoded(t.nodes[t.root]));
}

}  // namespace sonavel::base::json
