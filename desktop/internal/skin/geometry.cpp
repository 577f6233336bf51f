/*
 * Turns a compiled page into rectangles by one recursive walk: each visible node appends its own
 * rectangle, then its type decides which boxes its children get, and the walk enters them with
 * those boxes. A parent therefore comes before its descendants in the result. The work counter and
 * the output list belong to a helper made afresh for one Layout call, and the first error ends the
 * walk and drops what was gathered. StationListEdge looks up two widget IDs in the compiled tree,
 * runs Layout and compares the centres of the matching rectangles.
 */
#include "skin/geometry.h"

#include <algorithm>
#include <cmath>

#include "skin/json.h"

namespace sonavel::skin {

namespace {

constexpr int kWorkBudget = 100000;
constexpr double kChildless = 44;
constexpr double kPerTextByte = 8;
constexpr double kMinText = 24;

struct box {
  double x, y, w, h;
};

// The maximum is applied after the minimum, so it wins when the two contradict: min 80 with max 50
// gives 50.
double clampDimension(const Dimension& d, double size) {
  if (d.min) size = std::max(size, *d.min);
  if (d.max) size = std::min(size, *d.max);
  return std::max(size, 0.0);
}

double dimensionSize(const std::optional<Dimension>& d, double available, double intrinsic) {
  if (!d) return intrinsic;
  double raw = intrinsic;
  if (d->kind == "fill")
    raw = 0;
  else if (d->kind == "fixed")
    raw = d->value;
  else if (d->kind == "percent")
    raw = available * d->value / 100;
  return clampDimension(*d, raw);
}

// Counts bytes, not characters, and the same number serves both axes: "Hello" gives 5 * 8 = 40,
// "Hi" gives 16 and is raised to 24. For a keyed text the length of the key counts.
double intrinsicDefault(const CompiledNode& n) {
  if (n.Node.type == "spacer") return 0;
  const Text& t = n.Node.text;
  if (t.Literal.empty() && t.Key.empty()) return n.Children.empty() ? kChildless : 0;
  return std::max(kMinText, kPerTextByte * static_cast<double>(t.Literal.size() + t.Key.size()));
}

double intrinsicMainSize(const CompiledNode& n, bool alongX) {
  const auto& dim = alongX ? n.Node.width : n.Node.height;
  if (dim) return dimensionSize(dim, 0, 0);
  if (n.Native) {
    const double preferred = alongX ? n.Native->PreferredWidth : n.Native->PreferredHeight;
    if (preferred > 0) return preferred;
  }
  return intrinsicDefault(n);
}

// The inner box: padding of exactly four numbers insets top, right, bottom
// and left, in that order.
box nodePadding(const Node& n, box b) {
  if (n.padding.size() != 4) return b;
  const double top = n.padding[0], right = n.padding[1], bottom = n.padding[2], left = n.padding[3];
  // Padding wider than the box gives a width of 0 instead of a negative one, which node() would
  // skip along with everything below it.
  return {b.x + left, b.y + top, std::max(0.0, b.w - left - right),
          std::max(0.0, b.h - top - bottom)};
}

class layouter {
 public:
  explicit layouter(const pluginhost::Snapshot& snap) : snap_(snap) {}

  base::Result<void> node(const CompiledNode& n, box b) {
    // The count is taken before the visibility test, so a hidden node handed to node() costs as
    // much as a drawn one; call 100,001 fails.
    if (++work_ > kWorkBudget) {
      return Invalid(kResourceLimit, "layout", "constraint work budget exhausted");
    }
    // Skipping succeeds without a rectangle and covers the whole subtree. It comes before
    // enabledWhen, so a failing expression on a hidden node raises no error.
    if (n.Node.Hidden || !nodeVisible(n, snap_) || b.w < 0 || b.h < 0) return base::Ok();
    bool enabled = true;
    if (n.EnabledWhen) {
      auto v = Eval(n.EnabledWhen.get(), snap_);
      if (!v) return Invalid(kInvalidExpression, "enabledWhen", v.error());
      enabled = v->Bool;
    }
    out.push_back({.InstanceID = n.Node.id,
                   .NodeType = n.Node.type,
                   .X = b.x,
                   .Y = b.y,
                   .Width = b.w,
                   .Height = b.h,
                   .Enabled = enabled});
    if (n.Children.empty()) return base::Ok();
    const box inner = nodePadding(n.Node, b);
    const std::string& t = n.Node.type;
    const bool absolute = n.Node.layout == "absolute";
    if (t == "row") return flow(n, true, inner);
    if (t == "column" || (t == "slot" && !absolute)) return flow(n, false, inner);
    if (absolute && (t == "slot" || t == "box")) return anchored(n, inner);
    if (t == "grid") return grid(n, inner);
    for (const auto& c : n.Children) SONAVEL_RETURN_IF_ERROR(node(*c, inner));
    return base::Ok();
  }

  std::vector<Rect> out;

 private:
  bool participates(const CompiledNode& c) const { return !c.Node.Hidden && nodeVisible(c, snap_); }

  // Sizes everything first and places it in a last pass, because a fill share depends on all the
  // fixed sizes. For width 300, gap 10, one fixed 100 and fills of weight 1 and 2, free is 300 -
  // 20 - 100 = 180, the fills get 60 and 120, and the offsets are 0, 110 and 180.
  base::Result<void> flow(const CompiledNode& n, bool alongX, box inner) {
    std::vector<const CompiledNode*> parts;
    for (const auto& c : n.Children) {
      if (participates(*c)) parts.push_back(c.get());
    }
    const double main = alongX ? inner.w : inner.h;
    const double cross = alongX ? inner.h : inner.w;
    const double gaps =
        n.Node.gap * static_cast<double>(std::max<int>(static_cast<int>(parts.size()) - 1, 0));
    double free = std::max(0.0, main - gaps);
    double weights = 0, fixed = 0;
    std::vector<double> sizes(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& dim = alongX ? parts[i]->Node.width : parts[i]->Node.height;
      if (dim && dim->kind == "fill") {
        weights += dim->weight;
      } else {
        sizes[i] = dimensionSize(dim, main, intrinsicMainSize(*parts[i], alongX));
        fixed += sizes[i];
      }
    }
    free -= fixed;
    // Without a fill the children keep their sizes and run past the inner box; with one there is
    // nothing left to share, so the layout fails.
    if (free < 0) {
      if (weights > 0) {
        return Invalid(kInvalidLayout, "flow", "fixed and fill constraints exceed available space");
      }
      free = 0;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& dim = alongX ? parts[i]->Node.width : parts[i]->Node.height;
      // The clamp follows the split and its difference is not shared out again: if a maximum cuts
      // one share of 60 to 50, the other fills keep theirs.
      if (dim && dim->kind == "fill") sizes[i] = clampDimension(*dim, free * dim->weight / weights);
    }
    double offset = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& crossDim = alongX ? parts[i]->Node.height : parts[i]->Node.width;
      const double c =
          crossDim ? dimensionSize(crossDim, cross, intrinsicMainSize(*parts[i], !alongX)) : cross;
      const box b = alongX ? box{inner.x + offset, inner.y, sizes[i], c}
                           : box{inner.x, inner.y + offset, c, sizes[i]};
      SONAVEL_RETURN_IF_ERROR(node(*parts[i], b));
      offset += sizes[i] + n.Node.gap;
    }
    return base::Ok();
  }

  // Undeclared columns put every child in one row; undeclared rows are count / columns rounded up,
  // so 5 children in 2 columns need (5 + 1) / 2 = 3 rows.
  base::Result<void> grid(const CompiledNode& n, box inner) {
    const int64_t count = static_cast<int64_t>(n.Children.size());
    const int64_t columns = n.Node.columns >= 1 ? n.Node.columns : count;
    if (columns < 1) return base::Ok();
    const int64_t rows = n.Node.rows >= 1 ? n.Node.rows : (count + columns - 1) / columns;
    const double gap = n.Node.gap;
    const double cw = std::max(0.0, inner.w - static_cast<double>(columns - 1) * gap) /
                      static_cast<double>(columns);
    const double ch = rows > 0 ? std::max(0.0, inner.h - static_cast<double>(rows - 1) * gap) /
                                     static_cast<double>(rows)
                               : 0;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t col = i % columns, row = i / columns;
      if (row >= rows) {
        return Invalid(kResourceLimit, "grid", "too many children for declared tracks");
      }
      // The cell follows from the index among all children, so one that node() skips leaves its
      // cell empty and moves no other.
      SONAVEL_RETURN_IF_ERROR(node(*n.Children[static_cast<size_t>(i)],
                                   {inner.x + static_cast<double>(col) * (gap + cw),
                                    inner.y + static_cast<double>(row) * (gap + ch), cw, ch}));
    }
    return base::Ok();
  }

  base::Result<void> anchored(const CompiledNode& n, box inner) {
    std::vector<const CompiledNode*> order;
    if (!n.Node.focusOrder.empty()) {
      order = orderedChildren(n);
    } else {
      for (const auto& c : n.Children) order.push_back(c.get());
    }
    for (const CompiledNode* c : order) {
      if (!c->Node.anchor) {
        SONAVEL_RETURN_IF_ERROR(node(*c, inner));
        continue;
      }
      const Anchor& a = *c->Node.anchor;
      double w = a.width ? *a.width : intrinsicMainSize(*c, true);
      double h = a.height ? *a.height : intrinsicMainSize(*c, false);
      double x = inner.x + a.left.value_or(0);
      double y = inner.y + a.top.value_or(0);
      // Opposite edges stretch the child only when no size is given; otherwise left or top places
      // it. A lone right edge counts from the far side: right 10 with width 50 in 200 gives x =
      // 140.
      if (a.left && a.right && !a.width) w = inner.w - *a.left - *a.right;
      if (a.top && a.bottom && !a.height) h = inner.h - *a.top - *a.bottom;
      if (!a.left && a.right) x = inner.x + inner.w - *a.right - w;
      if (!a.top && a.bottom) y = inner.y + inner.h - *a.bottom - h;
      if (w < 0 || h < 0) return Invalid(kInvalidLayout, "absolute", "negative anchored geometry");
      SONAVEL_RETURN_IF_ERROR(node(*c, {x, y, w, h}));
    }
    return base::Ok();
  }

  const pluginhost::Snapshot& snap_;
  int work_ = 0;
};

}  // namespace

base::Result<std::vector<Rect>> CompiledPage::Layout(const pluginhost::Snapshot& snapshot,
                                                     double width, double height) const {
  const CompiledNode* root = Root();
  if (!root) return Invalid(kInvalidLayout, "page", "no compiled page variant");
  // NaN compares false with everything, so width < 0 alone would let it through.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0) {
    return Invalid(kInvalidLayout, "surface", "invalid surface geometry");
  }
  layouter l(snapshot);
  SONAVEL_RETURN_IF_ERROR(l.node(*root, {0, 0, width, height}));
  return std::move(l.out);
}

int ListEdgeBetween(const Rect& cover, const Rect& list) {
  const double dx = (list.X + list.Width / 2) - (cover.X + cover.Width / 2);
  const double dy = (list.Y + list.Height / 2) - (cover.Y + cover.Height / 2);
  if (std::abs(dx) > std::abs(dy)) return dx > 0 ? kEdgeRight : kEdgeLeft;
  if (dy > 0) return kEdgeBottom;
  if (dy < 0) return kEdgeTop;
  return kEdgeNone;
}

base::Result<int> StationListEdge(const CompiledPage& page, const pluginhost::Snapshot& snapshot,
                                  double width, double height) {
  std::string cover, list;
  // Takes itself as an argument because a lambda has no name to recurse by. It visits parents
  // before children, and an empty ID is passed over since the rectangles are matched by ID.
  auto find = [&](auto& self, const CompiledNode& n) -> void {
    if (!n.Node.id.empty()) {
      if (cover.empty() && n.Node.widget == "sonavel.nowPlaying.cover") cover = n.Node.id;
      if (list.empty() && n.Node.widget == "sonavel.library.stationList") list = n.Node.id;
    }
    for (const auto& c : n.Children) self(self, *c);
  };
  if (const CompiledNode* root = page.Root()) find(find, *root);
  if (cover.empty() || list.empty()) return kEdgeNone;
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Rect> rects, page.Layout(snapshot, width, height));
  const Rect* c = nullptr;
  const Rect* l = nullptr;
  for (const Rect& r : rects) {
    if (!c && r.InstanceID == cover) c = &r;
    if (!l && r.InstanceID == list) l = &r;
  }
  // A widget in the tree may still have no rectangle, for example when its condition hides it.
  if (!c || !l) return kEdgeNone;
  return ListEdgeBetween(*c, *l);
}

}  // namespace sonavel::skin
