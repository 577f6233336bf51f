// Lists that build only the rows near their view (controls.h, ListState).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {

namespace {

// While a row is dragged this close to the view's top or bottom edge, the
// list scrolls that way, faster nearer the edge.
constexpr float kEdge = 32;
constexpr float kEdgeSpeed = 14;  // pixels per frame at the edge

void Sums(ListState& s) {
  s.tops_.resize(s.heights_.size() + 1);
  double y = 0;
  for (size_t i = 0; i < s.heights_.size(); ++i) {
    s.tops_[i] = y;
    y += s.heights_[i];
  }
  s.tops_.back() = y;
  s.topsStale_ = false;
}

// The row whose extent holds y: 0 above the list, the last row below it.
size_t RowAt(const ListState& s, double y) {
  if (s.tops_.size() < 2) return 0;
  auto last = s.tops_.end() - 1;
  auto it = std::upper_bound(s.tops_.begin(), last, y);
  return it == s.tops_.begin() ? 0 : size_t(it - s.tops_.begin()) - 1;
}

struct Found {
  std::optional<size_t> anchor, focus, drag;
};

// Reads every row's key again: measured heights follow their rows to new
// places and the heights of rows that are gone are dropped.
Found Reindex(ListState& s, size_t count, const ListKeyFn& keyOf, float estimate,
              const std::string& focused) {
  Found f;
  std::unordered_map<std::string, float> kept;
  s.heights_.assign(count, estimate);
  for (size_t i = 0; i < count; ++i) {
    std::string k = keyOf(i);
    if (k == s.anchorKey_) f.anchor = i;
    if (k == focused) f.focus = i;
    if (!s.dragKey_.empty() && k == s.dragKey_) f.drag = i;
    if (auto it = s.measured_.find(k); it != s.measured_.end()) {
      s.heights_[i] = it->second;
      kept.emplace(std::move(k), it->second);
    }
  }
  s.measured_ = std::move(kept);
  Sums(s);
  return f;
}

// Moves every element below `id` by dy (window coordinates): the content of
// a scroll view whose offset changed after its layout.
void ShiftSubtree(Tree& t, NodeId id, float dy) {
  t.ForChildren(id, [&](NodeId c) {
    t.At(c).rect.y += dy;
    ShiftSubtree(t, c, dy);
  });
}

// The key a list's keyboard moves the focus to from row `cur`, or none for
// keys it does not take.
std::optional<size_t> KeyStep(int32_t k, size_t cur, size_t count, const ListState& s, float view) {
  if (k == key::Up) return cur == 0 ? 0 : cur - 1;
  if (k == key::Down) return std::min(cur + 1, count - 1);
  if (k == key::Home) return size_t{0};
  if (k == key::End) return count - 1;
  double mid = (s.tops_[cur] + s.tops_[cur + 1]) / 2;
  if (k == key::PageUp) return RowAt(s, mid - view);
  if (k == key::PageDown) return RowAt(s, mid + view);
  return std::nullopt;
}

}  // namespace

El Ctx::List(std::string_view key, ListState& s, size_t count, const ListKeyFn& keyOf,
             const ListRowFn& row, const ListOpts& o) {
  Interaction& in = Input();
  std::string k(key);
  ScrollState& sc = s.scroll;
  auto info = in.LastScroll(k);
  float viewH = info ? info->viewport.h : Height();
  std::string focused = in.FocusedKey();

  // What is known of the rows: still true unless their number, the keys of
  // the rows built last time or the view's width changed.
  bool changed = !s.known_ || count != s.count_ || s.remeasure_;
  if (s.remeasure_ || (info && s.width_ >= 0 && std::abs(info->viewport.w - s.width_) > 0.5f)) {
    s.measured_.clear();
    changed = true;
  }
  s.remeasure_ = false;
  if (info) s.width_ = info->viewport.w;
  for (size_t b = 0; b < s.built_.size() && !changed; ++b) {
    changed = s.built_[b].first >= count || keyOf(s.built_[b].first) != s.built_[b].second;
  }
  Found at;
  if (changed) {
    at = Reindex(s, count, keyOf, std::max(1.f, o.estimate), focused);
    s.known_ = true;
    s.count_ = count;
  } else {
    if (s.topsStale_) Sums(s);
    for (const auto& [i, rk] : s.built_) {
      if (rk == s.anchorKey_) at.anchor = i;
      if (rk == focused) at.focus = i;
      if (!s.dragKey_.empty() && rk == s.dragKey_) at.drag = i;
    }
  }
  if (!at.drag) s.dragKey_.clear();
  double total = s.tops_.back();

  // Anchoring: the row that was first in view stays where it was on screen,
  // unless the view showed the list's top or was moved by its owner.
  bool ownerMoved = !(sc.offset == sc.applied_);
  if (at.anchor && !ownerMoved && sc.applied_.y > 0.5f && !sc.gliding) {
    sc.offset.y = float(std::max(0.0, s.tops_[*at.anchor] - s.anchorDelta_));
  }

  // Keys on a focused row: the focus moves over all rows, built or not.
  if (at.focus && count > 0) {
    for (Interaction::KeyPress& kp : in.Keys()) {
      if (kp.consumed || kp.to != focused || (kp.e.mods & kModMask) != 0) continue;
      auto t = KeyStep(kp.e.key, *at.focus, count, s, viewH);
      if (!t) continue;
      kp.consumed = true;  // at the first or last row too: the keys stay in the list
      if (*t == *at.focus) continue;
      at.focus = *t;
      focused = keyOf(*t);
      in.FocusVisibly(focused);
      s.reveal_ = *t;
    }
  }
  std::optional<size_t> revealed;
  if (s.reveal_) {
    if (*s.reveal_ < count) {
      revealed = s.reveal_;
      double top = s.tops_[*s.reveal_], bottom = s.tops_[*s.reveal_ + 1];
      sc.StopGlide();
      if (top < sc.offset.y) {
        sc.offset.y = float(top);
      } else if (bottom > sc.offset.y + viewH) {
        sc.offset.y = float(bottom - viewH);
      }
    }
    s.reveal_.reset();
  }

  El v = Scroll(k, sc, Axis::Y).Role(Role::List);
  if (!o.label.empty()) v.Label(o.label);

  // A dragged row near an edge scrolls the list.
  if (at.drag && info) {
    auto p = in.Pointer();
    auto r = in.LastRect(k);
    if (p && r) {
      float up = p->y - r->y, down = r->Bottom() - p->y;
      float step = 0;
      if (up < kEdge) step = -kEdgeSpeed * (1 - std::max(0.f, up) / kEdge);
      if (down < kEdge) step = kEdgeSpeed * (1 - std::max(0.f, down) / kEdge);
      if (step != 0) {
        sc.offset.y = std::clamp(sc.offset.y + step, 0.f, float(std::max(0.0, total - viewH)));
        sc.applied_ = sc.offset;
        v.ScrollY(sc.offset.y);
        RequestFrame();
      }
    }
  }

  // The rows to build: those meeting the view, a margin, the focused and
  // the dragged row.
  double off = std::clamp(double(sc.offset.y), 0.0, std::max(0.0, total - viewH));
  size_t first = 0, end = count;
  if (o.windowed && count > 0) {
    size_t m = size_t(std::max(0, o.margin));
    first = RowAt(s, off);
    // Up to the first row that starts at or below the view's bottom edge.
    end =
        size_t(std::lower_bound(s.tops_.begin(), s.tops_.end() - 1, off + viewH) - s.tops_.begin());
    first = first > m ? first - m : 0;
    end = std::min(count, end + m);
  }
  std::vector<size_t> rows;
  for (std::optional<size_t> extra : {at.focus, at.drag}) {
    if (extra && *extra < count && (*extra < first || *extra >= end)) rows.push_back(*extra);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // One tab stop: the focused row, else the one focused last, else the
  // first row in view.
  std::string tabStop = at.focus ? focused : std::string();
  size_t inView = std::min(RowAt(s, off), count == 0 ? 0 : count - 1);

  struct Built {
    size_t index;
    std::string key;
    NodeId id;
  };
  std::vector<Built> built;
  std::optional<size_t> dropAt;
  auto buildRow = [&](size_t i) {
    std::string rk = keyOf(i);
    El r =
        Box(rk)
            .Role(Role::ListItem)
            .Focusable()
            .InSet(int(std::min<size_t>(i + 1, INT32_MAX)), int(std::min<size_t>(count, INT32_MAX)))
            .Shrink(0);
    if (o.reorder) {
      ui::Drag d = r.Drag();
      if (d.active && d.started && s.dragKey_.empty()) {
        s.dragKey_ = rk;
        s.dragFrom_ = i;
        s.dragScroll0_ = sc.offset.y;
      }
      if (s.dragKey_ == rk && (d.active || d.ended)) {
        float dy = d.total.y + (sc.offset.y - s.dragScroll0_);
        r.Translate(0, dy).Z(1);
        double centre = s.tops_[i] + s.heights_[i] / 2 + dy;
        size_t to = RowAt(s, std::clamp(centre, 0.0, std::max(0.0, total - 0.5)));
        if (d.ended) {
          if (to != i) s.move_ = ListMove{i, to};
          s.dragKey_.clear();
        } else if (to != i) {
          dropAt = to > i ? to + 1 : to;
        }
      }
    }
    row(i, r);
    built.push_back({i, std::move(rk), r.Id()});
  };
  v.Children([&] {
    size_t next = 0;
    auto spacer = [&](size_t upTo) {
      if (upTo > next) Box().Height(float(s.tops_[upTo] - s.tops_[next])).Shrink(0);
    };
    auto ri = rows.begin();
    auto emit = [&](size_t i) {
      spacer(i);
      buildRow(i);
      next = i + 1;
    };
    for (size_t i = first; i < end; ++i) {
      for (; ri != rows.end() && *ri < i; ++ri) emit(*ri);
      emit(i);
    }
    for (; ri != rows.end(); ++ri) emit(*ri);
    spacer(count);
    if (dropAt) {
      // Where the dragged row will land: a line at the edge between rows.
      Box()
          .Absolute()
          .Left(0)
          .Right(0)
          .Top(float(s.tops_[*dropAt]) - 1)
          .Height(2)
          .Background(Theme().accent)
          .Role(Role::Hidden)
          .PassThrough();
    }
  });

  // The tab stop among the rows, now that it is known which are built.
  auto isBuilt = [&](const std::string& rk) {
    return std::any_of(built.begin(), built.end(), [&](const Built& b) { return b.key == rk; });
  };
  if (tabStop.empty() && !s.lastFocus_.empty() && isBuilt(s.lastFocus_)) tabStop = s.lastFocus_;
  for (const Built& b : built) {
    if (tabStop.empty() && b.index >= inView) tabStop = b.key;
    GetTree().At(b.id).input.tabStop = b.key == tabStop;
  }
  if (at.focus) s.lastFocus_ = focused;

  s.built_.clear();
  for (const Built& b : built) s.built_.emplace_back(b.index, b.key);
  s.first_ = first;
  s.end_ = end;

  // After layout: heights are measured, the row that was first in view is
  // kept in place against rows above it that got their real height, and
  // the row now first in view becomes the anchor of the next frame.
  NodeId vid = v.Id();
  std::string anchorKey = s.anchorKey_;
  in.AfterLayout(vid, [&s, vid, built = std::move(built), anchorKey, revealed](Tree& t) {
    Node& view = t.At(vid);
    auto contentY = [&](const Node& n) {
      return double(n.rect.y - n.style.margin.top - view.rect.y - view.style.border.top -
                    view.style.padding.top + view.style.scroll.y);
    };
    const Built* anchor = nullptr;
    for (const Built& b : built) {
      if (b.key == anchorKey) anchor = &b;
    }
    if (!anchor) {
      for (const Built& b : built) {
        if (!anchor && s.tops_[b.index + 1] > view.style.scroll.y) anchor = &b;
      }
    }
    double planned = anchor ? s.tops_[anchor->index] : 0;
    for (const Built& b : built) {
      const Node& n = t.At(b.id);
      float h = n.rect.h + n.style.margin.top + n.style.margin.bottom;
      s.measured_[b.key] = h;
      if (std::abs(s.heights_[b.index] - h) > 0.01f) {
        s.heights_[b.index] = h;
        s.topsStale_ = true;
      }
    }
    // A row shown on request is shown as it was laid out; otherwise the
    // anchor keeps the place on screen it was given (the layout may have
    // moved the offset already, clamping it to a shorter content).
    double from = view.style.scroll.y;
    float given = s.scroll.applied_.y;  // the offset the layout was given
    double viewH = view.rect.h - view.style.border.top - view.style.border.bottom;
    double max = std::max(0.0, double(view.contentSize.h) - viewH);
    double to = from;
    const Built* shown = nullptr;
    for (const Built& b : built) {
      if (revealed && b.index == *revealed) shown = &b;
    }
    if (shown) {
      const Node& n = t.At(shown->id);
      double top = contentY(n), bottom = top + n.rect.h + n.style.margin.top;
      if (top < from) {
        to = top;
      } else if (bottom > from + viewH) {
        to = bottom - viewH;
      }
    } else if (anchor && given > 0.5f) {
      double drift = (contentY(t.At(anchor->id)) - from) - (planned - given);
      to = from + drift;
    }
    float d = float(std::clamp(to, 0.0, max) - from);
    if (std::abs(d) > 0.01f) {
      view.style.scroll.y += d;
      s.scroll.offset.y = s.scroll.applied_.y = view.style.scroll.y;
      ShiftSubtree(t, vid, -d);
    }
    float top = view.style.scroll.y;
    s.anchorKey_.clear();
    for (const Built& b : built) {
      const Node& n = t.At(b.id);
      double y = contentY(n);
      if (y + n.rect.h + n.style.margin.bottom > top && n.style.transform.dy == 0) {
        s.anchorKey_ = b.key;
        s.anchorIndex_ = b.index;
        s.anchorDelta_ = y - top;
        break;
      }
    }
  });
  return v;
}

}  // namespace sonavel::framework::ui
