// Easing curves, the scroll spring and keyed value animations.
#include <algorithm>
#include <cmath>

#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {

namespace {

// One coordinate of a cubic Bézier from (0,0) to (1,1) with control values a, b.
float BezierAxis(float t, float a, float b) {
  float u = 1 - t;
  return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

}  // namespace

float Curve::At(float t) const {
  t = std::clamp(t, 0.f, 1.f);
  switch (kind) {
    case Kind::Linear:
      return t;
    case Kind::EaseOut: {
      float u = 1 - t;
      return 1 - u * u * u;
    }
    case Kind::Bezier: {
      float ax = std::clamp(x1, 0.f, 1.f), bx = std::clamp(x2, 0.f, 1.f);
      // x(s) is monotonic for control x values in 0..1: bisect for x(s) = t.
      float lo = 0, hi = 1, s = t;
      for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (BezierAxis(s, ax, bx) < t) {
          lo = s;
        } else {
          hi = s;
        }
      }
      return BezierAxis(s, y1, y2);
    }
  }
  return t;
}

float SpringAt(float t, float duration) {
  if (duration <= 0 || t >= duration) return 1;
  if (t <= 0) return 0;
  // Critically damped: 1 − (1 + ωt)·e^(−ωt), with ω chosen so that the rest
  // left at `duration` is below a thousandth; the last step lands exactly.
  float w = 9.23f / duration;
  float x = w * t;
  return 1 - (1 + x) * std::exp(-x);
}

namespace {
struct AnimState {
  bool started = false;
  float from = 0, to = 0, value = 0;
  Time start{};
  Anim anim;
};
}  // namespace

float Ctx::Animate(std::string_view key, float target, const Anim& a) {
  AnimState& s = State<AnimState>(key);
  Time now = Now();
  if (!s.started) {
    s = {true, target, target, target, now, a};
    return target;
  }
  if (target != s.to) {
    s.from = s.value;
    s.to = target;
    s.start = now;
    s.anim = a;
  }
  if (Prefs().reduceMotion || s.anim.duration <= Duration::zero()) {
    s.value = s.to;
    return s.value;
  }
  float t = std::chrono::duration<float>(now - s.start).count() /
            std::chrono::duration<float>(s.anim.duration).count();
  if (t >= 1) {
    s.value = s.to;
  } else {
    s.value = s.from + (s.to - s.from) * s.anim.curve.At(t);
    KeepAnimating(60);
  }
  return s.value;
}

void ScrollState::ScrollTo(Point target, bool animate) {
  to_ = target;
  pending_ = true;
  animate_ = animate;
}

}  // namespace sonavel::framework::ui
