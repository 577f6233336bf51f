// The flex layout. Sizes are measured bottom-up under constraints (exact,
// at most, or none, as Yoga names them) with a small cache per node, then
// placed top-down. Percentages resolve against the parent's content box when
// that box has a definite size; the parent resolves its children's sizes and
// clamps them, so a node's own measurement never needs the percentage basis.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "framework/ui/frame.h"

namespace sonavel::framework::ui {

namespace {

// A missing maximum is stored as infinity so that Clamp needs no special case for it.
constexpr float kInf = std::numeric_limits<float>::infinity();
// NaN stands for a size that is not defined. It compares unequal even to itself, so test for it
// with Def and not with ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// With Exact the box gets that size, AtMost caps it, and None leaves the axis unbounded, in which
// case the number beside the mode is not read.
enum class Mode : uint8_t { Exact, AtMost, None };
struct Avail {
  float v = 0;
  Mode m = Mode::None;
};
// Both builders floor at 0, because callers subtract margins and offsets first: AtMost(10 - 30)
// becomes a cap of 0, not a negative size.
Avail Exact(float v) { return {std::max(0.f, v), Mode::Exact}; }
Avail AtMost(float v) { return {std::max(0.f, v), Mode::AtMost}; }
constexpr Avail kNone{0, Mode::None};

bool Def(float v) { return !std::isnan(v); }
bool IsRow(FlexDir d) { return d == FlexDir::Row || d == FlexDir::RowReverse; }
Insets Add(const Insets& a, const Insets& b) {
  return {a.top + b.top, a.right + b.right, a.bottom + b.bottom, a.left + b.left};
}
// Takes padding and border off a constraint and keeps its mode: Exact 100 less 20 is Exact 80,
// AtMost 10 less 20 is AtMost 0.
Avail Shrunk(Avail a, float by) {
  if (a.m == Mode::None) return a;
  return {std::max(0.f, a.v - by), a.m};
}
// Clamps with CSS precedence: the minimum wins over the maximum.
float Clamp(float v, float lo, float hi) { return std::max(std::min(v, hi), lo); }

// Working state of one child in the flow, alive for a single Flex call. MakeItem fills it,
// ResolveFlexible sets main and frozen, and Flex settles cross.
struct Item {
  NodeId id = kNoNode;
  // base is the unclamped flex basis and hypo the same value held within the limits. Both are kept
  // because ResolveFlexible compares them to decide which items may still flex.
  float base = 0, hypo = 0, minMain = 0, maxMain = kInf;
  // While specCross is NaN the style leaves the cross size open, and only then may stretching set
  // it.
  float specCross = kNaN, minCross = 0, maxCross = kInf;
  float m0 = 0, m1 = 0, c0 = 0, c1 = 0;  // margins: main start/end, cross start/end
  Align self = Align::Stretch;
  float grow = 0, shrink = 0;
  float main = 0, cross = 0;
  bool frozen = false;
};

// Works on a borrowed tree in two walks: Inherit settles text style and direction, then Arrange
// sets rectangles from the root down, measuring subtrees on demand.
class Layouter {
 public:
  Layouter(Tree& t, const Env& env) : t_(t), env_(env) {}

  void Run() {
    NodeId root = t_.Root();
    if (root == kNoNode) return;
    ResolvedText rt;
    rt.family = &env_.theme.fontFamily;
    rt.size = env_.theme.fontSize;
    rt.color = env_.theme.text;
    // Has to come before Arrange: measuring text reads the resolved style and direction that this
    // walk stores on each node.
    Inherit(root, rt, false);
    // The root gets the whole window, whatever width or height its own style names.
    Arrange(root, {0, 0, env_.size.w, env_.size.h});
  }

 private:
  // Gives NaN for auto, and for a percentage whose basis is undefined, so such a percentage then
  // behaves like auto. With a basis of 300, 25 percent gives 75.
  float Resolve(const Dim& d, float pct) const {
    switch (d.unit) {
      case Dim::Unit::Auto:
        return kNaN;
      case Dim::Unit::Px:
        return d.value;
      case Dim::Unit::Percent:
        return Def(pct) ? pct * d.value / 100 : kNaN;
      case Dim::Unit::Vw:
        return env_.size.w * d.value / 100;
      case Dim::Unit::Vh:
        return env_.size.h * d.value / 100;
    }
    return kNaN;
  }

  // Runs parent first, since each child starts from the finished values of its parent and replaces
  // only what its own style sets.
  void Inherit(NodeId id, const ResolvedText& parent, bool rtl) {
    Node& n = t_.At(id);
    ResolvedText r = parent;
    const TextStyleOverride& o = n.style.text;
    // Points into this node's style and does not copy the name. Descendants inherit the same
    // pointer, so that style must stay in place while their resolved text is in use.
    if (o.family) r.family = &*o.family;
    if (o.size) r.size = *o.size;
    if (o.weight) r.weight = *o.weight;
    if (o.italic) r.italic = *o.italic;
    if (o.letterSpacing) r.letterSpacing = *o.letterSpacing;
    if (o.lineHeight) r.lineHeight = *o.lineHeight;
    if (o.align) r.align = *o.align;
    if (o.underline) r.underline = *o.underline;
    if (o.color) r.color = *o.color;
    n.text = r;
    if (auto* tc = std::get_if<TextContent>(&n.content)) tc->natural.reset();  // style may differ
    // An explicit direction replaces the inherited one for the whole subtree, until a descendant
    // sets its own.
    n.rtl = n.style.direction == Direction::Inherit ? rtl : n.style.direction == Direction::Rtl;
    for (NodeId c = n.firstChild; c != kNoNode; c = t_.At(c).next) Inherit(c, n.text, n.rtl);
  }

  static bool IsLeaf(const Node& n) { return !std::holds_alternative<std::monostate>(n.content); }

  // ---- text ----

  std::shared_ptr<const text::Paragraph> Para(const Node& n, float width) {
    // A negative width asks for the layout without a width limit.
    const TextContent& tc = *n.Text();
    // A node asks for its unlimited layout at every measure: kept on the
    // node, it is looked up in the shared cache once per frame.
    bool natural = width < 0 || (tc.lines == 1 && !tc.ellipsis);
    // A one-line text without an ellipsis ignores the width, so a request at 50 and one at -1
    // share the same stored paragraph.
    if (natural && tc.natural) return tc.natural;
    text::Wrap w;
    w.rtl = n.rtl;
    // Any line count but 1 wraps. A count of 0 switches the ellipsis off, as there is no last
    // permitted line to cut.
    if (tc.lines != 1) {
      w.width = width;
      w.wrap = true;
      w.ellipsis = tc.ellipsis && tc.lines > 0;
      w.maxLines = tc.lines;
    } else if (tc.ellipsis && width >= 0) {
      w.width = width;
      w.ellipsis = true;
    }
    auto p = text::Paragraph::Make(tc.rich, n.text.ToStyle(), w);
    if (natural) tc.natural = p;
    return p;
  }

  float TextHeight(const Node& n, const text::Paragraph& p) const {
    // A single line is as tall as its resolved line height when that is positive; otherwise, as
    // with wrapped text, the paragraph's own height counts.
    if (n.Text()->lines == 1) {
      float lh = n.text.lineHeight.Resolve(n.text.size);
      if (lh > 0) return lh;
    }
    return p.Height();
  }

  // The content size of a leaf in its content box.
  Size LeafContent(const Node& n, Avail w, Avail) {
    // The height constraint is left unnamed because no kind of content uses it: height follows
    // from the width.
    if (const TextContent* tc = n.Text()) {
      if (tc->lines == 1) {
        // Measured uncut even when it will be cut later, so the height comes from the full line
        // and the natural paragraph can be reused. A text 150 wide under a cap of 120 reports 120
        // with an ellipsis; without one it reports 150, and Measure applies the cap to the box.
        auto p = Para(n, -1);
        float width = p->Width();
        if (w.m == Mode::Exact || (w.m == Mode::AtMost && tc->ellipsis))
          width = std::min(width, w.v);
        if (w.m == Mode::Exact) width = w.v;
        return {width, TextHeight(n, *p)};
      }
      // Wrapped text breaks at the offered width, but unless that width is exact it reports the
      // paragraph's own, possibly narrower, width.
      auto p = Para(n, w.m == Mode::None ? -1 : w.v);
      return {w.m == Mode::Exact ? w.v : p->Width(), p->Height()};
    }
    if (const ImageContent* ic = n.Image()) {
      float iw = float(ic->bitmap.Width()), ih = float(ic->bitmap.Height());
      // Keeps the bitmap's proportions at a given width: 200 by 100 at width 80 gives height 40.
      // The test on iw avoids a division by zero; otherwise the bitmap's own size is used.
      if (w.m == Mode::Exact && iw > 0) return {w.v, w.v * ih / iw};
      return {iw, ih};
    }
    return {0, 0};
  }

  // ---- measuring ----

  Size Measure(NodeId id, Avail aw, Avail ah) {
    Node& n = t_.At(id);
    LayoutCache& c = n.cache;
    // An entry matches when both modes agree and the numbers agree exactly; under None the number
    // is skipped, as it has no meaning there.
    for (int i = 0; i < c.count; ++i) {
      const LayoutCache::Entry& e = c.entries[i];
      if (e.mw == uint8_t(aw.m) && e.mh == uint8_t(ah.m) && (aw.m == Mode::None || e.aw == aw.v) &&
          (ah.m == Mode::None || e.ah == ah.v))
        return e.out;
    }
    Size out;
    if (IsLeaf(n)) {
      Insets in = Add(n.style.padding, n.style.border);
      // Content is measured inside padding and border, which are added back below. The caps come
      // last, so they hold for the whole box.
      Size content = LeafContent(n, Shrunk(aw, in.Horizontal()), Shrunk(ah, in.Vertical()));
      out.w = aw.m == Mode::Exact ? aw.v : content.w + in.Horizontal();
      out.h = ah.m == Mode::Exact ? ah.v : content.h + in.Vertical();
      if (aw.m == Mode::AtMost) out.w = std::min(out.w, aw.v);
      if (ah.m == Mode::AtMost) out.h = std::min(out.h, ah.v);
    } else {
      // A null box asks Flex for the size alone, with no child placed.
      out = Flex(id, aw, ah, nullptr);
    }
    Node& again = t_.At(id);
    // The four entries form a ring: a fifth distinct pair of constraints overwrites the oldest,
    // while count stays at 4.
    LayoutCache::Entry& e = again.cache.entries[again.cache.next];
    e = {aw.v, ah.v, uint8_t(aw.m), uint8_t(ah.m), out};
    again.cache.next = (again.cache.next + 1) % 4;
    again.cache.count = std::min(again.cache.count + 1, 4);
    return out;
  }

  // The narrowest the node's content can be without overflowing, ignoring the
  // node's own width.
  float ContentMinWidth(NodeId id) {
    Node& n = t_.At(id);
    // A negative value marks the width as not yet computed, since a real minimum may well be 0.
    if (n.cache.minContentWidth >= 0) return n.cache.minContentWidth;
    float in = n.style.padding.Horizontal() + n.style.border.Horizontal();
    float v = 0;
    if (const TextContent* tc = n.Text()) {
      // A one-line text cannot get narrower by wrapping, so its whole width counts. Wrapped text
      // counts 0 here, and an image also adds nothing beyond padding and border.
      v = tc->lines == 1 ? Para(n, -1)->Width() : 0;
    } else if (!IsLeaf(n) && !n.style.scrollX) {
      bool row = IsRow(n.style.dir);
      int count = 0;
      // A row adds its children up and a column takes the widest. Children 10 and 30 wide in a row
      // with gap 4 and padding 2 on each side need 10 + 30 + 4 + 4 = 48.
      for (NodeId c = n.firstChild; c != kNoNode; c = t_.At(c).next) {
        const Style& cs = t_.At(c).style;
        // Skips the same children that Flex keeps out of the flow; the two conditions have to
        // agree.
        if (cs.hidden || cs.position == Position::Absolute) continue;
        float m = cs.margin.Horizontal();
        float contrib = Contribution(c) + m;
        v = row ? v + contrib : std::max(v, contrib);
        ++count;
      }
      if (row && count > 1) v += n.style.columnGap * float(count - 1);
    }
    v += in;
    t_.At(id).cache.minContentWidth = v;
    return v;
  }

  // What a child asks of its parent's minimum width, margins excluded. The parent's width is not
  // known here, so percentages are resolved against NaN and fall away. A child that clips or
  // scrolls sideways can shrink to nothing and asks for 0 unless its width or minimum is set.
  float Contribution(NodeId id) {
    const Style& s = t_.At(id).style;
    float w = Resolve(s.width, kNaN);
    float base = Def(w) ? w : (s.clip || s.scrollX) ? 0 : ContentMinWidth(id);
    float lo = Resolve(s.minWidth, kNaN), hi = Resolve(s.maxWidth, kNaN);
    return Clamp(base, Def(lo) ? lo : 0, Def(hi) ? hi : kInf);
  }

  // ---- flex ----

  Item MakeItem(NodeId c, bool row, bool mainRev, bool crossRev, Avail crossA, bool wrap,
                Align parentAlign, float pctW, float pctH) {
    const Style& cs = t_.At(c).style;
    Item it;
    it.id = c;
    float w = Resolve(cs.width, pctW), h = Resolve(cs.height, pctH);
    // The ratio is width over height and fills in only the missing side: width 120 with ratio 2
    // gives height 60. When both sides are set it has no effect.
    if (cs.aspect > 0) {
      if (!Def(w) && Def(h)) w = h * cs.aspect;
      if (!Def(h) && Def(w)) h = w / cs.aspect;
    }
    float minW = Resolve(cs.minWidth, pctW), maxW = Resolve(cs.maxWidth, pctW);
    float minH = Resolve(cs.minHeight, pctH), maxH = Resolve(cs.maxHeight, pctH);
    float specMain = row ? w : h;
    it.specCross = row ? h : w;
    float minMain = row ? minW : minH, maxMain = row ? maxW : maxH;
    it.minCross = Def(row ? minH : minW) ? (row ? minH : minW) : 0;
    it.maxCross = Def(row ? maxH : maxW) ? (row ? maxH : maxW) : kInf;
    const Insets& m = cs.margin;
    float ms = row ? m.left : m.top, me = row ? m.right : m.bottom;
    float cs0 = row ? m.top : m.left, cs1 = row ? m.bottom : m.right;
    // On a reversed axis the start margin is the physical right or bottom one. Swapping here lets
    // Flex compute positions as if nothing were reversed and mirror them once at the end.
    it.m0 = mainRev ? me : ms;
    it.m1 = mainRev ? ms : me;
    it.c0 = crossRev ? cs1 : cs0;
    it.c1 = crossRev ? cs0 : cs1;
    it.grow = std::max(0.f, cs.grow);
    it.shrink = std::max(0.f, cs.shrink);
    it.self = cs.alignSelf == Align::Auto ? parentAlign : cs.alignSelf;
    // The parent's alignment may itself be Auto, which then means Stretch.
    if (it.self == Align::Auto) it.self = Align::Stretch;

    Avail crossFor = kNone;
    // Sets the cross constraint under which the main size is measured. It should be the cross size
    // Flex will assign later, or the height of a column's wrapped text would be taken at the wrong
    // width. In a wrapping container the stretched size is unknown until the lines exist, so the
    // room serves only as a cap.
    float mc = it.c0 + it.c1;
    if (Def(it.specCross)) {
      crossFor = Exact(Clamp(it.specCross, it.minCross, it.maxCross));
    } else if (it.self == Align::Stretch && crossA.m == Mode::Exact && !wrap) {
      crossFor = Exact(Clamp(crossA.v - mc, it.minCross, it.maxCross));
    } else if (crossA.m != Mode::None) {
      crossFor = AtMost(crossA.v - mc);
    }
    // A stretched item with an aspect ratio takes its main size from the
    // cross size it is stretched to (an image that fills a column's width).
    if (cs.aspect > 0 && !Def(specMain) && !Def(it.specCross) && crossFor.m == Mode::Exact &&
        it.self == Align::Stretch) {
      // Ratio 2 in a column 300 wide gives a height of 150.
      specMain = row ? crossFor.v * cs.aspect : crossFor.v / cs.aspect;
    }
    // The main axis is left unbounded, so this yields the content's natural length.
    auto measureMain = [&] {
      Size s = row ? Measure(c, kNone, crossFor) : Measure(c, crossFor, kNone);
      return row ? s.w : s.h;
    };
    // The basis comes from the first of these that is defined: the style's basis, the main size,
    // the measured content.
    float basis = Resolve(cs.basis, row ? pctW : pctH);
    if (!Def(basis)) basis = specMain;
    float content = kNaN;
    if (!Def(basis)) basis = content = measureMain();
    // Without an explicit minimum an item does not shrink below its content, unless it clips or
    // scrolls on this axis. A set main size caps that automatic minimum: width 50 around content
    // that needs 80 gives a minimum of 50.
    if (Def(minMain)) {
      it.minMain = minMain;
    } else if (cs.clip || (row ? cs.scrollX : cs.scrollY)) {
      it.minMain = 0;
    } else {
      // In a column the content height may already have been measured for the basis and is then
      // reused.
      float cm = row ? ContentMinWidth(c) : (Def(content) ? content : measureMain());
      it.minMain = Def(specMain) ? std::min(specMain, cm) : cm;
    }
    it.maxMain = Def(maxMain) ? maxMain : kInf;
    it.base = basis;
    it.hypo = Clamp(basis, it.minMain, it.maxMain);
    return it;
  }

  // Grows or shrinks the items of one line to fill `space` (their outer
  // main sizes, margins included, without gaps).
  static void ResolveFlexible(std::vector<Item>& items, size_t from, size_t to, float space) {
    float sumHypo = 0;
    for (size_t i = from; i < to; ++i) sumHypo += items[i].hypo + items[i].m0 + items[i].m1;
    // The direction is chosen once, from the clamped sizes, and holds for all rounds.
    bool growing = sumHypo < space;
    for (size_t i = from; i < to; ++i) {
      Item& it = items[i];
      const float f = growing ? Grow(it) : Shrink(it);
      it.main = it.hypo;
      // Items that cannot move keep their clamped size from the start: those with factor 0, those
      // whose maximum already cut them while the line grows, and those whose minimum already
      // raised them while it shrinks.
      it.frozen = f == 0 || (growing && it.base > it.hypo) || (!growing && it.base < it.hypo) ||
                  sumHypo == space;
    }
    // The free room before the first round, needed below when the factors add up to less than 1.
    float initialFree = space;
    for (size_t i = from; i < to; ++i) {
      const Item& it = items[i];
      initialFree -= (it.frozen ? it.main : it.base) + it.m0 + it.m1;
    }
    // Each round shares out the free room, clamps, and freezes the items that hit a limit. With
    // 300 to fill from two empty items of grow 1, one capped at 50, the first round offers 150
    // each; the capped one freezes at 50 and the second round gives the other 250.
    for (int round = 0; round < 32; ++round) {
      float free = space, factors = 0, scaled = 0;
      bool any = false;
      for (size_t i = from; i < to; ++i) {
        const Item& it = items[i];
        free -= (it.frozen ? it.main : it.base) + it.m0 + it.m1;
        if (it.frozen) continue;
        any = true;
        factors += growing ? Grow(it) : Shrink(it);
        scaled += Shrink(it) * it.base;
      }
      if (!any) break;
      // Factors adding up to less than 1 claim only that fraction: a single item with grow 0.5 and
      // 100 free takes 50.
      if (factors < 1) {
        float limited = initialFree * factors;
        if (std::fabs(limited) < std::fabs(free)) free = limited;
      }
      float violation = 0;
      for (size_t i = from; i < to; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        float target = it.base;
        if (growing && factors > 0) target += free * Grow(it) / factors;
        // Shrinking is weighted by base size. Bases 100 and 200 in a space of 200 must lose 100
        // together: they give up 33.3 and 66.7.
        if (!growing && scaled > 0) target += free * Shrink(it) * it.base / scaled;
        float clamped = Clamp(target, it.minMain, it.maxMain);
        violation += clamped - target;
        it.main = clamped;
      }
      for (size_t i = from; i < to; ++i) {
        Item& it = items[i];
        if (it.frozen) continue;
        float target = it.main;
        bool atMin = target <= it.minMain, atMax = target >= it.maxMain;
        // A positive sum means minimums added more than maximums took away, so items at their
        // minimum freeze and the rest must give up more; a negative sum freezes those at their
        // maximum. At zero everything fits and all items freeze.
        if (violation == 0 || (violation > 0 && atMin) || (violation < 0 && atMax))
          it.frozen = true;
      }
    }
  }
  static float Grow(const Item& it) { return it.grow; }
  static float Shrink(const Item& it) { return it.shrink; }

  // A half-open range of indices into the item list, with the thickness of the line across it.
  struct Line {
    size_t from = 0, to = 0;
    float cross = 0;
  };

  // Measures a container and, when a box is given, also places its children in it. Both uses run
  // the same sizing steps, and placement recurses through Arrange, which passes exact sizes.
  Size Flex(NodeId id, Avail aw, Avail ah, const Rect* box) {
    // The node vector does not grow during layout, so references stay valid.
    const Style& s = t_.At(id).style;
    bool rtl = t_.At(id).rtl;
    bool row = IsRow(s.dir);
    Insets in = Add(s.padding, s.border);
    Avail iw = Shrunk(aw, in.Horizontal()), ih = Shrunk(ah, in.Vertical());
    // A scrolling axis is unbounded for the children: they keep their full length, and percentages
    // along it have no basis.
    if (s.scrollX) iw = kNone;
    if (s.scrollY) ih = kNone;
    Avail mainA = row ? iw : ih, crossA = row ? ih : iw;
    // Only an exact size can serve as a percentage basis; a cap may end up larger than the final
    // box.
    float pctW = iw.m == Mode::Exact ? iw.v : kNaN;
    float pctH = ih.m == Mode::Exact ? ih.v : kNaN;
    bool dirRev = s.dir == FlexDir::RowReverse || s.dir == FlexDir::ColumnReverse;
    // A row in a right-to-left context is mirrored, and a reversed row there is mirrored twice and
    // so runs left to right again.
    bool mainRev = dirRev != (row && rtl);
    bool crossRev = !row && rtl;
    float mainGap = row ? s.columnGap : s.rowGap;
    float crossGap = row ? s.rowGap : s.columnGap;

    std::vector<Item> items;
    std::vector<NodeId> absolutes;
    for (NodeId c = t_.At(id).firstChild; c != kNoNode; c = t_.At(c).next) {
      const Style& cs = t_.At(c).style;
      // A hidden child gets no item and no Arrange call, so it takes no gap either.
      if (cs.hidden) continue;
      if (cs.position == Position::Absolute) {
        absolutes.push_back(c);
        continue;
      }
      items.push_back(
          MakeItem(c, row, mainRev, crossRev, crossA, s.wrap, s.alignItems, pctW, pctH));
    }

    // Lines.
    std::vector<Line> lines;
    {
      Line cur{0, 0, 0};
      float used = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        float outer = items[i].hypo + items[i].m0 + items[i].m1;
        // The index test keeps at least one item on every line, however wide it is, and the 0.001
        // absorbs rounding. With width 100 and gap 5, three items of 30 reach exactly 100 and stay
        // together; a fourth starts a new line.
        bool breakHere = s.wrap && mainA.m != Mode::None && i > cur.from &&
                         used + mainGap + outer > mainA.v + 0.001f;
        if (breakHere) {
          cur.to = i;
          lines.push_back(cur);
          cur = {i, i, 0};
          used = 0;
        }
        used += (i > cur.from ? mainGap : 0) + outer;
      }
      cur.to = items.size();
      // Runs for an empty container too, so there is always at least one line.
      lines.push_back(cur);
    }

    // Main sizes.
    float usedMain = 0;
    for (const Line& l : lines) {
      size_t k = l.to - l.from;
      float gaps = k > 1 ? mainGap * float(k - 1) : 0;
      float sumHypo = gaps;
      for (size_t i = l.from; i < l.to; ++i) sumHypo += items[i].hypo + items[i].m0 + items[i].m1;
      // Under a cap the target never exceeds the natural sum, so items may shrink to fit but do
      // not grow.
      float target = mainA.m == Mode::Exact    ? mainA.v
                     : mainA.m == Mode::AtMost ? std::min(sumHypo, mainA.v)
                                               : sumHypo;
      if (mainA.m == Mode::None) {
        for (size_t i = l.from; i < l.to; ++i) items[i].main = items[i].hypo;
      } else {
        // Gaps are fixed room and are taken out first, because ResolveFlexible counts only items
        // and margins.
        ResolveFlexible(items, l.from, l.to, target - gaps);
      }
      float sum = gaps;
      for (size_t i = l.from; i < l.to; ++i) sum += items[i].main + items[i].m0 + items[i].m1;
      usedMain = std::max(usedMain, sum);
    }
    // Kept before the limits below are applied: scrolling and contentSize need the real extent,
    // overflow included.
    float contentMain = usedMain;
    if (mainA.m == Mode::Exact) usedMain = mainA.v;
    if (mainA.m == Mode::AtMost) usedMain = std::min(usedMain, mainA.v);

    // Cross sizes.
    bool singleExact = !s.wrap && crossA.m == Mode::Exact;
    for (Item& it : items) {
      if (Def(it.specCross)) {
        it.cross = Clamp(it.specCross, it.minCross, it.maxCross);
      } else if (singleExact && it.self == Align::Stretch) {
        it.cross = Clamp(crossA.v - it.c0 - it.c1, it.minCross, it.maxCross);
      } else {
        Avail cf = crossA.m == Mode::None ? kNone : AtMost(crossA.v - it.c0 - it.c1);
        // Measured at the final main size, after growing and shrinking, so wrapped text in a row
        // gets the height that suits the width it really has.
        Size sz = row ? Measure(it.id, Exact(it.main), cf) : Measure(it.id, cf, Exact(it.main));
        it.cross = Clamp(row ? sz.h : sz.w, it.minCross, it.maxCross);
      }
    }
    float usedCross = 0;
    for (size_t li = 0; li < lines.size(); ++li) {
      Line& l = lines[li];
      for (size_t i = l.from; i < l.to; ++i)
        l.cross = std::max(l.cross, items[i].cross + items[i].c0 + items[i].c1);
      // One line in a container of exact cross size fills it, even when its items are smaller or
      // larger.
      if (singleExact) l.cross = crossA.v;
      for (size_t i = l.from; i < l.to; ++i) {
        Item& it = items[i];
        if (it.self == Align::Stretch && !Def(it.specCross))
          it.cross = Clamp(l.cross - it.c0 - it.c1, it.minCross, it.maxCross);
      }
      usedCross += l.cross + (li > 0 ? crossGap : 0);
    }
    float contentCross = usedCross;
    if (crossA.m == Mode::Exact) usedCross = crossA.v;
    if (crossA.m == Mode::AtMost) usedCross = std::min(usedCross, crossA.v);

    Size out;
    float uw = row ? usedMain : usedCross, uh = row ? usedCross : usedMain;
    out.w = aw.m == Mode::Exact ? aw.v : uw + in.Horizontal();
    out.h = ah.m == Mode::Exact ? ah.v : uh + in.Vertical();
    if (aw.m == Mode::AtMost) out.w = std::min(out.w, aw.v);
    if (ah.m == Mode::AtMost) out.h = std::min(out.h, ah.v);
    if (!box) return out;

    // Placement.
    float ox = box->x + in.left, oy = box->y + in.top;
    float innerW = std::max(0.f, box->w - in.Horizontal());
    float innerH = std::max(0.f, box->h - in.Vertical());
    // On a scrolling axis positions are mirrored and justified within the content's extent, not
    // within the visible box.
    float innerMain = row ? (s.scrollX ? contentMain : innerW) : (s.scrollY ? contentMain : innerH);
    float innerCross =
        row ? (s.scrollY ? contentCross : innerH) : (s.scrollX ? contentCross : innerW);
    float sx = 0, sy = 0;
    if (s.scrollX || s.scrollY) {
      // A scroll offset never shows past the content: clamped here, where the
      // content's extent is known, and written back for the next frame.
      float cw = row ? contentMain : contentCross, ch = row ? contentCross : contentMain;
      Point& off = t_.At(id).style.scroll;
      // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
      // Content 150 high in a box of 100 can scroll from 0 to 50.
      if (s.scrollX) off.x = sx = std::clamp(off.x, 0.f, std::max(0.f, cw - innerW));
      if (s.scrollY) off.y = sy = std::clamp(off.y, 0.f, std::max(0.f, ch - innerH));
    }
    float cursor = 0;
    for (const Line& l : lines) {
      size_t k = l.to - l.from;
      float sum = k > 1 ? mainGap * float(k - 1) : 0;
      for (size_t i = l.from; i < l.to; ++i) sum += items[i].main + items[i].m0 + items[i].m1;
      float free = innerMain - sum, lead = 0, between = 0;
      Justify j = s.justify;
      // Spreading a negative remainder would make items overlap, so an overflowing line falls back
      // to plain packing from the start or around the centre.
      if (free < 0 && j == Justify::SpaceBetween) j = Justify::Start;
      if (free < 0 && (j == Justify::SpaceAround || j == Justify::SpaceEvenly)) j = Justify::Center;
      switch (j) {
        case Justify::Start:
          break;
        case Justify::Center:
          lead = free / 2;
          break;
        case Justify::End:
          lead = free;
          break;
        case Justify::SpaceBetween:
          between = k > 1 ? free / float(k - 1) : 0;
          break;
        // Half a share goes at each end: 140 free among three items gives 46.7 between them and
        // 23.3 before the first. SpaceEvenly divides by one more than the item count instead, 35
        // everywhere.
        case Justify::SpaceAround:
          between = k > 0 ? free / float(k) : 0;
          lead = between / 2;
          break;
        case Justify::SpaceEvenly:
          between = free / float(k + 1);
          lead = between;
          break;
      }
      float pos = lead;
      for (size_t i = l.from; i < l.to; ++i) {
        const Item& it = items[i];
        float mainStart = pos + it.m0;
        float crossStart = cursor + it.c0;
        float room = l.cross - it.cross - it.c0 - it.c1;
        if (it.self == Align::Center) crossStart += room / 2;
        if (it.self == Align::End) crossStart += room;
        // Turns the logical start into a physical one: in a width of 300, an item of 50 starting
        // at 0 lands at 250.
        float mainPhys = mainRev ? innerMain - mainStart - it.main : mainStart;
        float crossPhys = crossRev ? innerCross - crossStart - it.cross : crossStart;
        Rect r = row ? Rect{ox + mainPhys, oy + crossPhys, it.main, it.cross}
                     : Rect{ox + crossPhys, oy + mainPhys, it.cross, it.main};
        Arrange(it.id, r.Translated(-sx, -sy));
        pos += it.m0 + it.main + it.m1 + mainGap + between;
      }
      cursor += l.cross + crossGap;
    }
    Node& n = t_.At(id);
    // Recorded without the scroll offset, with padding and border included.
    n.contentSize = row ? Size{contentMain + in.Horizontal(), contentCross + in.Vertical()}
                        : Size{contentCross + in.Horizontal(), contentMain + in.Vertical()};
    // Absolute children are positioned against the box inside the border. They come after the
    // flow, so an anchor that names a sibling from it reads the rectangle just written.
    Rect pad = box->Inset(s.border);
    for (NodeId c : absolutes) ArrangeAbsolute(c, pad, rtl, sx, sy);
    return out;
  }

  void ArrangeAbsolute(NodeId c, const Rect& pb, bool rtl, float sx, float sy) {
    const Style& cs = t_.At(c).style;
    float l = Resolve(cs.left, pb.w), r = Resolve(cs.right, pb.w);
    float t = Resolve(cs.top, pb.h), b = Resolve(cs.bottom, pb.h);
    float w = Resolve(cs.width, pb.w), h = Resolve(cs.height, pb.h);
    const Insets& m = cs.margin;
    // Two opposite offsets define a missing size: left 0 and right 0 in a box 196 wide give 196,
    // less margins.
    if (!Def(w) && Def(l) && Def(r)) w = pb.w - l - r - m.Horizontal();
    if (!Def(h) && Def(t) && Def(b)) h = pb.h - t - b - m.Vertical();
    if (cs.aspect > 0) {
      if (!Def(w) && Def(h)) w = h * cs.aspect;
      if (!Def(h) && Def(w)) h = w / cs.aspect;
    }
    if (!Def(w) || !Def(h)) {
      float room = pb.w - (Def(l) ? l : 0) - (Def(r) ? r : 0) - m.Horizontal();
      // Measured at the width it will get: text wrapped to a narrower box is
      // taller than the one line the room would hold.
      if (float most = Resolve(cs.maxWidth, pb.w); Def(most)) room = std::min(room, most);
      Size sz = Measure(c, Def(w) ? Exact(w) : AtMost(room), Def(h) ? Exact(h) : kNone);
      if (!Def(w)) w = sz.w;
      if (!Def(h)) h = sz.h;
    }
    auto clampDim = [&](float v, const Dim& lo, const Dim& hi, float pct) {
      float a = Resolve(lo, pct), z = Resolve(hi, pct);
      return Clamp(v, Def(a) ? a : 0, Def(z) ? z : kInf);
    };
    // Limits apply after measuring, whether the size came from the style, the offsets or the
    // content.
    w = std::max(0.f, clampDim(w, cs.minWidth, cs.maxWidth, pb.w));
    h = std::max(0.f, clampDim(h, cs.minHeight, cs.maxHeight, pb.h));
    // Left wins when both offsets are set. With neither, the box sits at the start edge, which is
    // the right one in a right-to-left context.
    float x = Def(l)   ? pb.x + l + m.left
              : Def(r) ? pb.Right() - r - m.right - w
              : rtl    ? pb.Right() - m.right - w
                       : pb.x + m.left;
    float y = Def(t) ? pb.y + t + m.top : Def(b) ? pb.Bottom() - b - m.bottom - h : pb.y + m.top;
    if (cs.anchor) {
      Anchor a = *cs.anchor;
      // An index outside the tree leaves the anchor's stored rectangle in use.
      if (a.node >= 0 && size_t(a.node) < t_.Size()) {
        const Node& an = t_.At(a.node);
        a.to = an.rect.Translated(an.style.transform.dx, an.style.transform.dy);
      }
      Point at = AnchoredOrigin(a, {w, h}, pb);
      x = at.x + sx;  // anchors are in window coordinates: not moved by scrolling
      y = at.y + sy;
    }
    // The scroll offset is taken off here for every child, and anchored ones had it added just
    // before, so for them it cancels out.
    Arrange(c, {x - sx, y - sy, w, h});
  }

  // Fixes the final rectangle, picks the paragraph to draw at that width, then hands the children
  // to Flex with the rectangle as an exact size.
  void Arrange(NodeId id, const Rect& rect) {
    Node& n = t_.At(id);
    n.rect = rect;
    if (n.Text()) {
      Insets in = Add(n.style.padding, n.style.border);
      float w = std::max(0.f, rect.w - in.Horizontal());
      const TextContent& tc = *n.Text();
      std::shared_ptr<const text::Paragraph> p;
      if (tc.lines == 1) {
        p = Para(n, -1);
        // Cut only when the whole line does not fit; otherwise the measured
        // paragraph itself is drawn.
        if (tc.ellipsis && p->Width() > w + 0.01f) p = Para(n, w);
      } else {
        // Laid out again for the final width, which can differ from the one it was measured at.
        p = Para(n, w);
      }
      std::get<TextContent>(t_.At(id).content).paragraph = std::move(p);
    }
    if (t_.At(id).firstChild != kNoNode) {
      Flex(id, Exact(rect.w), Exact(rect.h), &rect);
    } else {
      t_.At(id).contentSize = {};
    }
  }

  // Both references are borrowed and must outlive the object; Layout keeps it only for the length
  // of one call.
  Tree& t_;
  const Env& env_;
};

}  // namespace

void Layout(Tree& tree, const Env& env) { Layouter(tree, env).Run(); }

}  // namespace sonavel::framework::ui
