// The block builder of show notes: styled segments collect in a pending
// block, and each flush turns them into paragraphs of runs.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/json/write.h"
#include "base/utf8.h"
#include "contracts/podcasts/internal.h"
#include "contracts/podcasts/notes.h"

namespace sonavel::contracts::podcasts {

namespace {

namespace utf8 = base::utf8;
using internal::notesToken;

// Matching is exact and relies on the tokenizer's lower-cased names. The array size must equal the
// number of names: a larger one would leave empty entries that match an empty name.
constexpr std::array<std::string_view, 19> kBlockTags = {
    "p",       "div",     "h1",     "h2",     "h3",    "h4", "h5", "h6",     "blockquote", "pre",
    "section", "article", "header", "footer", "table", "tr", "hr", "figure", "figcaption"};

bool IsBlockTag(std::string_view name) {
  return std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end();
}

// A piece of text with the style and link in force when it was added; later tags do not change it.
struct segment {
  std::string text;
  bool bold = false;
  bool italic = false;
  std::optional<Link> link;
};

struct pendingBlock {
  std::string kind = "p";
  std::string list;
  int depth = 0;
  int number = 0;
  std::vector<segment> segs;
};

struct listFrame {
  std::string kind;  // "ul" or "ol"
  int n = 0;         // items opened in it so far
};

// One code point of a flushed block and the segment it came from.
struct styled {
  char32_t r;
  size_t s;
};

// U+00A0 counts as invisible when deciding whether a block is kept, but flush does not trim or
// collapse it, so "b" followed by U+00A0 keeps both.
bool Invisible(char32_t r) { return r == '\n' || r == ' ' || r == 0xA0; }

// Tags and text change the pending block and the style state; finished blocks go to blocks_ in
// reading order. Text after the last tag is still pending, so flush must run once more before
// Take.
class notesBuilder {
 public:
  void text(std::string_view t, bool plain);
  void start(std::string_view name, std::string_view href, bool has);
  void end(std::string_view name);
  void breakBlock();
  void flush();
  std::vector<Block> Take() { return std::move(blocks_); }

 private:
  int OpenDepth() const { return static_cast<int>(std::min<size_t>(lists_.size(), kMaxListDepth)); }
  bool PendingVisible() const;
  // The next block starts as a paragraph at the current list depth; start turns it into an item
  // when it meets "li".
  void Fresh() { pending_ = pendingBlock{.depth = OpenDepth()}; }
  void AddBlock(const pendingBlock& taken, const std::vector<styled>& seq, size_t from, size_t to,
                bool first);

  std::vector<Block> blocks_;
  pendingBlock pending_;
  // Counters rather than flags, so that in "<b><strong>x</b>y" the "y" is still bold.
  int bold_ = 0;
  int italic_ = 0;
  std::optional<Link> link_;
  // Counts accepted links over the whole call and never goes down, so closing a link frees no room
  // under the cap.
  int links_ = 0;
  std::vector<listFrame> lists_;
  // Open lists per kind, so that an end tag of a kind that is not open costs
  // nothing: hostile notes can close thousands of lists that never opened
  // inside thousands that did.
  int openUL_ = 0;
  int openOL_ = 0;
  int& OpenOf(std::string_view kind) { return kind == "ol" ? openOL_ : openUL_; }
};

void notesBuilder::text(std::string_view t, bool plain) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    utf8::Decoded d = utf8::DecodeRune(t.substr(i));
    char32_t r = d.rune;
    i += d.width;
    if (plain && r == '\r') {
      // CR LF becomes one line feed; two would read as a blank line and split the paragraph.
      if (i < t.size() && t[i] == '\n') ++i;
      r = '\n';
    }
    if (plain && r == '\n') {
      out += '\n';
    } else if (r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == ' ') {
      out += ' ';
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      continue;
    } else {
      utf8::AppendRune(out, r);
    }
  }
  if (out.empty()) return;
  pending_.segs.push_back(segment{std::move(out), bold_ > 0, italic_ > 0, link_});
}

void notesBuilder::start(std::string_view name, std::string_view href, bool has) {
  if (name == "a") {
    // Links do not nest: a new "a" ends the previous one even when its own href is missing,
    // refused or over the cap.
    link_.reset();
    if (has && links_ < kMaxNotesLinks) {
      link_ = internal::acceptLink(href);
      if (link_) ++links_;
    }
  } else if (name == "b" || name == "strong") {
    ++bold_;
  } else if (name == "i" || name == "em") {
    ++italic_;
  } else if (name == "br") {
    pending_.segs.push_back(segment{"\n", bold_ > 0, italic_ > 0, link_});
  } else if (name == "ol" || name == "ul") {
    // The list is pushed first so that the block after the break gets the new depth. Visible text
    // before the list keeps the depth stored in its pending block.
    lists_.push_back(listFrame{std::string(name)});
    ++OpenOf(name);
    breakBlock();
  } else if (name == "li") {
    link_.reset();
    flush();
    pending_.kind = "li";
    if (lists_.empty()) {
      pending_.list = "ul";
      pending_.depth = 1;
      pending_.number = 0;
    } else {
      listFrame& l = lists_.back();
      // Empty items take a number too: in "<ol><li></li><li>x</li></ol>" the "x" is number 2.
      ++l.n;
      pending_.list = l.kind;
      pending_.depth = OpenDepth();
      pending_.number = l.kind == "ol" ? l.n : 0;
    }
  } else if (IsBlockTag(name)) {
    breakBlock();
  }
}

void notesBuilder::end(std::string_view name) {
  if (name == "a") {
    link_.reset();
  } else if (name == "b" || name == "strong") {
    // The floor of 0 stops a stray end tag from cancelling a later start tag.
    bold_ = std::max(0, bold_ - 1);
  } else if (name == "i" || name == "em") {
    italic_ = std::max(0, italic_ - 1);
  } else if (name == "li") {
    breakBlock();
  } else if (name == "ol" || name == "ul") {
    if (OpenOf(name) == 0) return;
    // The innermost list of that kind and every list opened inside it close;
    // each frame is popped once, so all closes together cost one pass.
    for (;;) {
      // The kind is moved out before the pop destroys the frame. The loop cannot run dry, because
      // a non-zero count for the kind means a frame of that kind is on the stack.
      std::string kind = std::move(lists_.back().kind);
      lists_.pop_back();
      --OpenOf(kind);
      if (kind == name) break;
    }
    link_.reset();
    if (PendingVisible()) {
      flush();
    } else {
      // Unlike breakBlock, this also discards an empty item, so in "<ul><li></ul>x" the "x" is a
      // paragraph and not an item.
      Fresh();
    }
  } else if (IsBlockTag(name)) {
    breakBlock();
  }
}

bool notesBuilder::PendingVisible() const {
  for (const segment& seg : pending_.segs) {
    for (auto [r, w] : utf8::Runes(seg.text)) {
      if (!Invisible(r)) return true;
    }
  }
  return false;
}

void notesBuilder::breakBlock() {
  link_.reset();
  if (PendingVisible()) {
    flush();
    return;
  }
  pending_.segs.clear();
  // An empty pending item keeps its kind, depth and number, so the text in "<li><p>x" still
  // becomes the item; an empty paragraph takes the current depth.
  if (pending_.kind == "p") pending_.depth = OpenDepth();
}

void notesBuilder::flush() {
  pendingBlock taken = std::move(pending_);
  Fresh();
  std::vector<styled> seq;
  for (size_t s = 0; s < taken.segs.size(); ++s) {
    for (auto [r, w] : utf8::Runes(taken.segs[s].text)) {
      if (r == ' ') {
        // Spaces at the start, after a space or after a line feed are dropped, so two line feeds
        // with only spaces between them still end a paragraph.
        if (!seq.empty() && seq.back().r != ' ' && seq.back().r != '\n') seq.push_back({r, s});
      } else if (r == '\n') {
        while (!seq.empty() && seq.back().r == ' ') seq.pop_back();
        if (!seq.empty()) seq.push_back({r, s});
      } else {
        seq.push_back({r, s});
      }
    }
  }
  while (!seq.empty() && (seq.back().r == ' ' || seq.back().r == '\n')) seq.pop_back();
  // Paragraphs end at every run of two or more line feeds; a single one stays
  // inside as a line break.
  bool first = true;
  size_t from = 0;
  for (;;) {
    // For "a", two line feeds and "b", the first pass has end = 1 and next = 3 and adds "a"; the
    // second starts at 3, adds "b" and returns.
    size_t end = from, next = seq.size();
    while (end < seq.size()) {
      if (seq[end].r != '\n') {
        ++end;
        continue;
      }
      size_t k = end;
      while (k < seq.size() && seq[k].r == '\n') ++k;
      if (k - end >= 2) {
        next = k;
        break;
      }
      end = k;
    }
    size_t before = blocks_.size();
    AddBlock(taken, seq, from, end, first);
    // The item's kind and number stay available until a block is really added. In
    // "<li>&nbsp;<br><br>x" the first part is dropped as invisible, so "x" becomes the item.
    first = first && blocks_.size() == before;
    if (end >= seq.size()) return;
    from = next;
  }
}

void notesBuilder::AddBlock(const pendingBlock& taken, const std::vector<styled>& seq, size_t from,
                            size_t to, bool first) {
  bool visible = false;
  for (size_t i = from; i < to && !visible; ++i) visible = !Invisible(seq[i].r);
  if (!visible) return;
  Block b{.Kind = first ? taken.kind : "p",
          .List = first ? taken.list : "",
          .Depth = taken.depth,
          .Number = first ? taken.number : 0};
  const segment* style = nullptr;
  for (size_t i = from; i < to; ++i) {
    const segment& seg = taken.segs[seq[i].s];
    // Styles are compared, not segment indexes, so neighbouring segments of equal style join into
    // one run. The first code point finds no style yet and opens a run, which keeps Runs.back()
    // valid below.
    bool same =
        style && style->bold == seg.bold && style->italic == seg.italic && style->link == seg.link;
    if (!same) {
      b.Runs.push_back(Run{.Bold = seg.bold, .Italic = seg.italic, .Link = seg.link});
      style = &seg;
    }
    utf8::AppendRune(b.Runs.back().Text, seq[i].r);
  }
  blocks_.push_back(std::move(b));
}

}  // namespace

std::vector<Block> SanitizeNotes(std::string_view notes) {
  std::vector<notesToken> tokens =
      internal::tokenizeNotes(internal::cutUTF8(notes, kMaxNotesBytes));
  // The whole token list is needed before any text is handled: one tag or comment, even at the
  // end, turns the line feeds of earlier text into spaces.
  bool plain = std::all_of(tokens.begin(), tokens.end(), [](const notesToken& t) {
    return t.kind == internal::kText || t.kind == internal::kCDATAOpener;
  });
  notesBuilder b;
  for (const notesToken& t : tokens) {
    switch (t.kind) {
      case internal::kText:
        b.text(t.text, plain);
        break;
      case internal::kStartTag:
        b.start(t.name, t.href, t.has);
        break;
      case internal::kEndTag:
        b.end(t.name);
        break;
      default:
        break;
    }
  }
  b.flush();
  return b.Take();
}

std::string NotesPlainText(std::span<const Block> blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    for (const Run& r : blocks[i].Runs) out += r.Text;
  }
  return out;
}

std::string BlocksJSON(std::span<const Block> blocks) {
  namespace json = base::json;
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (const Block& b : blocks) {
    w.BeginObject().Member("kind", b.Kind);
    if (!b.List.empty()) w.Member("list", b.List);
    if (b.Depth != 0) w.Member("depth", b.Depth);
    if (b.Number != 0) w.Member("number", b.Number);
    w.Key("runs").BeginArray();
    for (const Run& r : b.Runs) {
      w.BeginObject().Member("text", r.Text);
      if (r.Bold) w.Member("bold", true);
      if (r.Italic) w.Member("italic", true);
      if (r.Link) {
        w.Key("link").BeginObject().Member("href", r.Link->Href).Member("host", r.Link->Host);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  return w.Text();
}

}  // namespace sonavel::contracts::podcasts
