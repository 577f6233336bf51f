#include "framework/image/svg_subset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

namespace sonavel::framework::image::svgsubset {
namespace {

using PathData = std::vector<cairo_path_data_t>;

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
// Deeper nesting than any icon needs is left to librsvg rather than to this
// file's recursion.
constexpr int kMaxDepth = 16;
constexpr double kMaxViewBox = 1e6;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads an SVG number at `s[i]` (sign, digits, fraction, exponent) and
// moves `i` past it. `trailingDot` is set when it ends in a bare "." (path
// data allows "12.", CSS does not).
bool ReadNumber(std::string_view s, size_t& i, double& out, bool* trailingDot = nullptr) {
  size_t p = i;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  size_t body = p;
  size_t intDigits = 0, fracDigits = 0;
  while (p < s.size() && IsDigit(s[p])) ++p, ++intDigits;
  bool dot = p < s.size() && s[p] == '.';
  if (dot) {
    ++p;
    while (p < s.size() && IsDigit(s[p])) ++p, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    size_t q = p + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    if (q >= s.size() || !IsDigit(s[q])) return false;  // "1e" or "1em": not ours
    while (q < s.size() && IsDigit(s[q])) ++q;
    p = q;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data() + body, s.data() + p, v);
  if (ec != std::errc() || end != s.data() + p || !std::isfinite(v)) return false;
  out = negative ? -v : v;
  if (trailingDot) *trailingDot = dot && fracDigits == 0;
  i = p;
  return true;
}

// A whole attribute value that is one plain number (no unit).
std::optional<double> NumberValue(std::string_view v) {
  v = Trim(v);
  size_t i = 0;
  double out = 0;
  bool trailingDot = false;
  if (!ReadNumber(v, i, out, &trailingDot) || i != v.size() || trailingDot) return std::nullopt;
  return out;
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Paint> PaintValue(std::string_view v) {
  v = Trim(v);
  if (EqualsIgnoringCase(v, "none")) return Paint{.none = true};
  if (EqualsIgnoringCase(v, "currentColor")) return Paint{};
  if ((v.size() != 4 && v.size() != 7) || v[0] != '#') return std::nullopt;
  int d[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 1; i < v.size(); ++i) {
    d[i - 1] = HexDigit(v[i]);
    if (d[i - 1] < 0) return std::nullopt;
  }
  auto channel = [&](int k) {
    int x = v.size() == 4 ? d[k] * 17 : d[2 * k] * 16 + d[2 * k + 1];
    return x / 255.0;
  };
  return Paint{.none = false, .r = channel(0), .g = channel(1), .b = channel(2)};
}

// ---- path data ----

class PathBuilder {
 public:
  PathData data;

  void MoveTo(double x, double y) {
    Push(CAIRO_PATH_MOVE_TO, {{x, y}});
    cx_ = startX_ = x;
    cy_ = startY_ = y;
  }
  void LineTo(double x, double y) {
    Push(CAIRO_PATH_LINE_TO, {{x, y}});
    cx_ = x;
    cy_ = y;
  }
  void CurveTo(double x1, double y1, double x2, double y2, double x, double y) {
    Push(CAIRO_PATH_CURVE_TO, {{x1, y1}, {x2, y2}, {x, y}});
    cx_ = x;
    cy_ = y;
  }
  void Close() {
    cairo_path_data_t h;
    h.header.type = CAIRO_PATH_CLOSE_PATH;
    h.header.length = 1;
    data.push_back(h);
    cx_ = startX_;
    cy_ = startY_;
  }
  // An elliptical arc from the current point, as the SVG implementation
  // notes give it (endpoint to centre parameterisation), in cubic pieces of
  // at most a quarter turn.
  void ArcTo(double rx, double ry, double rotationDeg, bool large, bool sweep, double x2,
             double y2);
  double X() const { return cx_; }
  double Y() const { return cy_; }

 private:
  struct pt {
    double x, y;
  };
  void Push(cairo_path_data_type_t type, std::initializer_list<pt> pts) {
    cairo_path_data_t h;
    h.header.type = type;
    h.header.length = int(pts.size()) + 1;
    data.push_back(h);
    for (const pt& p : pts) {
      cairo_path_data_t d;
      d.point.x = p.x;
      d.point.y = p.y;
      data.push_back(d);
    }
  }
  double cx_ = 0, cy_ = 0, startX_ = 0, startY_ = 0;
};

void PathBuilder::ArcTo(double rx, double ry, double rotationDeg, bool large, bool sweep, double x2,
                        double y2) {
  const double x1 = cx_, y1 = cy_;
  if (x1 == x2 && y1 == y2) return;  // no arc at all
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    LineTo(x2, y2);
    return;
  }
  const double phi = rotationDeg * std::numbers::pi / 180;
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  // Halves first: the sum or difference of two large coordinates must not
  // overflow.
  const double hx = x1 / 2 - x2 / 2, hy = y1 / 2 - y2 / 2;
  const double x1p = cosPhi * hx + sinPhi * hy;
  const double y1p = -sinPhi * hx + cosPhi * hy;
  // The rest is worked out where the radii are 1 (the end points at
  // ±(ex, ey)), so that no square of a large radius or coordinate overflows
  // to inf - inf.
  double ex = x1p / rx, ey = y1p / ry;
  const double half = std::hypot(ex, ey);  // half the chord, in radii
  double cx = 0, cy = 0;                   // the centre, there
  if (half >= 1) {
    // Radii too small to reach the end point grow until they just do: the
    // centre is the chord's middle.
    rx *= half;
    ry *= half;
    ex /= half;
    ey /= half;
  } else if (half > 0) {
    double k = std::sqrt((1 - half) * (1 + half));
    if (large == sweep) k = -k;
    cx = k * (ey / half);
    cy = -k * (ex / half);
  }
  const double cxp = cx * rx, cyp = cy * ry;
  const double ccx = cosPhi * cxp - sinPhi * cyp + (x1 / 2 + x2 / 2);
  const double ccy = sinPhi * cxp + cosPhi * cyp + (y1 / 2 + y2 / 2);
  if (half == 0 || !std::isfinite(half) || !std::isfinite(rx) || !std::isfinite(ry) ||
      !std::isfinite(ccx) || !std::isfinite(ccy)) {
    // Radii beyond what a double holds beside the chord (or the chord
    // beside them): the arc is the line it tends to.
    LineTo(x2, y2);
    return;
  }
  const double ux = ex - cx, uy = ey - cy;
  const double vx = -ex - cx, vy = -ey - cy;
  const double theta1 = std::atan2(uy, ux);
  double delta = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
  const int n = std::max(1, int(std::ceil(std::abs(delta) / (std::numbers::pi / 2 + 0.001))));
  const double step = delta / n;
  const double t = 4.0 / 3.0 * std::tan(step / 4);
  auto point = [&](double a, double& px, double& py) {
    double ex = rx * std::cos(a), ey = ry * std::sin(a);
    px = ccx + cosPhi * ex - sinPhi * ey;
    py = ccy + sinPhi * ex + cosPhi * ey;
  };
  auto tangent = [&](double a, double& tx, double& ty) {
    double ex = -rx * std::sin(a), ey = ry * std::cos(a);
    tx = cosPhi * ex - sinPhi * ey;
    ty = sinPhi * ex + cosPhi * ey;
  };
  double a = theta1;
  double px = x1, py = y1;
  for (int i = 0; i < n; ++i) {
    double b = a + step;
    double qx, qy, t0x, t0y, t1x, t1y;
    if (i == n - 1) {
      qx = x2;  // the end point exactly, not as the angles round it
      qy = y2;
    } else {
      point(b, qx, qy);
    }
    tangent(a, t0x, t0y);
    tangent(b, t1x, t1y);
    CurveTo(px + t * t0x, py + t * t0y, qx - t * t1x, qy - t * t1y, qx, qy);
    px = qx;
    py = qy;
    a = b;
  }
}

// The path grammar of SVG: a command letter, then its argument groups,
// repeated without the letter; separators are optional where no ambiguity
// arises ("4.5-.9", ".5.5"), and arc flags are single digits ("0 0112 0").
class PathParser {
 public:
  explicit PathParser(std::string_view d) : s_(d) {}

  bool Run() {
    SkipSpace();
    if (i_ == s_.size()) return true;  // an empty path draws nothing
    if (s_[i_] != 'M' && s_[i_] != 'm') return false;
    while (i_ < s_.size()) {
      char cmd = s_[i_++];
      if (!Command(cmd)) return false;
      SkipSpace();
    }
    return true;
  }
  PathData Take() { return std::move(b_.data); }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  // Skips a comma-wsp; true when a number follows (another argument group).
  bool MoreArgs() {
    size_t save = i_;
    SkipSpace();
    bool comma = i_ < s_.size() && s_[i_] == ',';
    if (comma) {
      ++i_;
      SkipSpace();
    }
    bool number =
        i_ < s_.size() && (IsDigit(s_[i_]) || s_[i_] == '.' || s_[i_] == '+' || s_[i_] == '-');
    if (!number && !comma) i_ = save;
    if (!number && comma) failed_ = true;  // a comma before a command or the end
    return number;
  }
  bool Num(double& v) {
    size_t save = i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      SkipSpace();
    }
    if (ReadNumber(s_, i_, v)) return true;
    i_ = save;
    return false;
  }
  bool Flag(bool& f) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ',') {
      ++i_;
      SkipSpace();
    }
    if (i_ >= s_.size() || (s_[i_] != '0' && s_[i_] != '1')) return false;
    f = s_[i_++] == '1';
    return true;
  }
  // The first number right after a command letter: no comma there.
  bool First(double& v) {
    SkipSpace();
    return ReadNumber(s_, i_, v);
  }

  bool Command(char cmd);

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
  PathBuilder b_;
  // The control point a following S or T reflects, and which kind set it.
  double ctrlX_ = 0, ctrlY_ = 0;
  char lastKind_ = 0;  // 'C' after C/S, 'Q' after Q/T, else 0
};

bool PathParser::Command(char cmd) {
  const bool rel = cmd >= 'a' && cmd <= 'z';
  const char up = rel ? char(cmd - 'a' + 'A') : cmd;
  if (up == 'Z') {
    b_.Close();
    lastKind_ = 0;
    // Only a command or the end may follow.
    SkipSpace();
    return i_ == s_.size() ||
           !(IsDigit(s_[i_]) || s_[i_] == '.' || s_[i_] == '+' || s_[i_] == '-' || s_[i_] == ',');
  }
  bool first = true;
  do {
    const double ox = rel ? b_.X() : 0, oy = rel ? b_.Y() : 0;
    auto num = [&](double& v) { return first ? (first = false, First(v)) : Num(v); };
    double a[7];
    char kind = 0;
    switch (up) {
      case 'M':
      case 'L':
        if (!num(a[0]) || !Num(a[1])) return false;
        if (up == 'M' && cmd != 'l' && cmd != 'L') {
          b_.MoveTo(ox + a[0], oy + a[1]);
          // Further pairs are lines, relative when the move was.
          cmd = rel ? 'l' : 'L';
        } else {
          b_.LineTo(ox + a[0], oy + a[1]);
        }
        break;
      case 'H':
        if (!num(a[0])) return false;
        b_.LineTo(ox + a[0], b_.Y());
        break;
      case 'V':
        if (!num(a[0])) return false;
        b_.LineTo(b_.X(), oy + a[0]);
        break;
      case 'C':
        for (int k = 0; k < 6; ++k) {
          if (!(k == 0 ? num(a[k]) : Num(a[k]))) return false;
        }
        b_.CurveTo(ox + a[0], oy + a[1], ox + a[2], oy + a[3], ox + a[4], oy + a[5]);
        ctrlX_ = ox + a[2];
        ctrlY_ = oy + a[3];
        kind = 'C';
        break;
      case 'S': {
        for (int k = 0; k < 4; ++k) {
          if (!(k == 0 ? num(a[k]) : Num(a[k]))) return false;
        }
        double x1 = b_.X(), y1 = b_.Y();
        if (lastKind_ == 'C') {
          x1 = 2 * b_.X() - ctrlX_;
          y1 = 2 * b_.Y() - ctrlY_;
        }
        b_.CurveTo(x1, y1, ox + a[0], oy + a[1], ox + a[2], oy + a[3]);
        ctrlX_ = ox + a[0];
        ctrlY_ = oy + a[1];
        kind = 'C';
        break;
      }
      case 'Q':
      case 'T': {
        double qx, qy, x, y;
        if (up == 'Q') {
          for (int k = 0; k < 4; ++k) {
            if (!(k == 0 ? num(a[k]) : Num(a[k]))) return false;
          }
          qx = ox + a[0];
          qy = oy + a[1];
          x = ox + a[2];
          y = oy + a[3];
        } else {
          if (!num(a[0]) || !Num(a[1])) return false;
          qx = lastKind_ == 'Q' ? 2 * b_.X() - ctrlX_ : b_.X();
          qy = lastKind_ == 'Q' ? 2 * b_.Y() - ctrlY_ : b_.Y();
          x = ox + a[0];
          y = oy + a[1];
        }
        // The quadratic as the cubic that traces it.
        const double x0 = b_.X(), y0 = b_.Y();
        b_.CurveTo(x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0), x + 2.0 / 3 * (qx - x),
                   y + 2.0 / 3 * (qy - y), x, y);
        ctrlX_ = qx;
        ctrlY_ = qy;
        kind = 'Q';
        break;
      }
      case 'A': {
        bool large = false, sweep = false;
        if (!num(a[0]) || !Num(a[1]) || !Num(a[2]) || !Flag(large) || !Flag(sweep) || !Num(a[3]) ||
            !Num(a[4])) {
          return false;
        }
        b_.ArcTo(a[0], a[1], a[2], large, sweep, ox + a[3], oy + a[4]);
        break;
      }
      default:
        return false;
    }
    lastKind_ = kind;
  } while (MoreArgs());
  return !failed_;
}

// ---- shapes ----

void AddEllipse(PathBuilder& b, double cx, double cy, double rx, double ry) {
  // librsvg's four quarter curves, starting at the right-hand point.
  constexpr double k = 0.5522847498;
  b.MoveTo(cx + rx, cy);
  b.CurveTo(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
  b.CurveTo(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
  b.CurveTo(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
  b.CurveTo(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  b.Close();
}

void AddRect(PathBuilder& b, double x, double y, double w, double h, double rx, double ry) {
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx == 0 || ry == 0) {
    b.MoveTo(x, y);
    b.LineTo(x + w, y);
    b.LineTo(x + w, y + h);
    b.LineTo(x, y + h);
    b.LineTo(x, y);
    b.Close();
    return;
  }
  b.MoveTo(x + rx, y);
  b.LineTo(x + w - rx, y);
  b.ArcTo(rx, ry, 0, false, true, x + w, y + ry);
  b.LineTo(x + w, y + h - ry);
  b.ArcTo(rx, ry, 0, false, true, x + w - rx, y + h);
  b.LineTo(x + rx, y + h);
  b.ArcTo(rx, ry, 0, false, true, x, y + h - ry);
  b.LineTo(x, y + ry);
  b.ArcTo(rx, ry, 0, false, true, x + rx, y);
  b.Close();
}

// ---- the document ----

struct Attr {
  std::string_view name, value;
};

// What a shape inherits; the initial values of CSS.
struct Style {
  Paint fill;  // black
  Paint stroke{.none = true};
  double strokeWidth = 1;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
  cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
};

// The value of the CSS keyword `v` (ASCII case-insensitive), into `out`.
template <typename T>
bool Keyword(std::string_view v, std::initializer_list<std::pair<std::string_view, T>> words,
             T& out) {
  for (const auto& [word, value] : words) {
    if (EqualsIgnoringCase(v, word)) {
      out = value;
      return true;
    }
  }
  return false;
}

// Applies a presentation attribute; false when `a` is none, or its value
// is not one this file draws.
bool ApplyPresentation(const Attr& a, Style& st) {
  std::string_view v = Trim(a.value);
  if (a.name == "fill" || a.name == "stroke") {
    auto p = PaintValue(v);
    if (!p) return false;
    (a.name == "fill" ? st.fill : st.stroke) = *p;
    return true;
  }
  if (a.name == "stroke-width") {
    auto w = NumberValue(v);
    if (!w || *w < 0) return false;
    st.strokeWidth = *w;
    return true;
  }
  if (a.name == "stroke-linecap") {
    return Keyword<cairo_line_cap_t>(v,
                                     {{"butt", CAIRO_LINE_CAP_BUTT},
                                      {"round", CAIRO_LINE_CAP_ROUND},
                                      {"square", CAIRO_LINE_CAP_SQUARE}},
                                     st.cap);
  }
  if (a.name == "stroke-linejoin") {
    return Keyword<cairo_line_join_t>(v,
                                      {{"miter", CAIRO_LINE_JOIN_MITER},
                                       {"round", CAIRO_LINE_JOIN_ROUND},
                                       {"bevel", CAIRO_LINE_JOIN_BEVEL}},
                                      st.join);
  }
  return false;
}

// A reader of the few XML forms the icons use: elements with quoted
// attributes, whitespace between them. Comments, declarations, entities,
// CDATA and text all make it give up (librsvg and libxml2 take those).
class DocParser {
 public:
  explicit DocParser(std::string_view s) : s_(s) {}

  std::optional<Document> Run() {
    SkipSpace();
    std::string_view name;
    std::vector<Attr> attrs;
    bool empty = false;
    if (!OpenTag(name, attrs, empty) || name != "svg") return std::nullopt;
    Style st;
    bool haveViewBox = false, haveNs = false;
    for (const Attr& a : attrs) {
      if (a.name == "xmlns") {
        if (a.value != kSvgNamespace) return std::nullopt;
        haveNs = true;
      } else if (a.name == "viewBox") {
        if (!ViewBox(a.value)) return std::nullopt;
        haveViewBox = true;
      } else if (!ApplyPresentation(a, st)) {
        return std::nullopt;
      }
    }
    if (!haveNs || !haveViewBox) return std::nullopt;
    if (!empty && !Children("svg", st, 1)) return std::nullopt;
    SkipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return std::move(doc_);
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  static bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-';
  }
  std::string_view Name() {
    size_t start = i_;
    if (i_ < s_.size() && !IsDigit(s_[i_]) && s_[i_] != '-') {
      while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  // "<name attr="v" ...>" or "<name .../>", from the '<'.
  bool OpenTag(std::string_view& name, std::vector<Attr>& attrs, bool& empty) {
    if (i_ >= s_.size() || s_[i_] != '<') return false;
    ++i_;
    name = Name();
    if (name.empty()) return false;
    for (;;) {
      size_t before = i_;
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '>') {
        ++i_;
        empty = false;
        return true;
      }
      if (s_.substr(i_, 2) == "/>") {
        i_ += 2;
        empty = true;
        return true;
      }
      if (i_ == before) return false;  // attributes need whitespace between them
      Attr a;
      a.name = Name();
      if (a.name.empty()) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '=') return false;
      ++i_;
      SkipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      char q = s_[i_++];
      size_t end = s_.find(q, i_);
      if (end == std::string_view::npos) return false;
      a.value = s_.substr(i_, end - i_);
      if (a.value.find_first_of("<&") != std::string_view::npos) return false;
      i_ = end + 1;
      for (const Attr& o : attrs) {
        if (o.name == a.name) return false;  // not well-formed
      }
      attrs.push_back(a);
    }
  }

  // The content of `parent` up to and including its end tag.
  bool Children(std::string_view parent, const Style& st, int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '<') return false;  // text, or the end too soon
      if (s_.substr(i_, 2) == "</") {
        i_ += 2;
        if (Name() != parent) return false;
        SkipSpace();
        if (i_ >= s_.size() || s_[i_] != '>') return false;
        ++i_;
        return true;
      }
      if (!Element(st, depth)) return false;
    }
  }

  bool Element(const Style& inherited, int depth);
  bool ViewBox(std::string_view v);

  std::string_view s_;
  size_t i_ = 0;
  Document doc_;
};

bool DocParser::ViewBox(std::string_view v) {
  double n[4];
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    while (i < v.size() && IsSpace(v[i])) ++i;
    if (k > 0 && i < v.size() && v[i] == ',') {
      ++i;
      while (i < v.size() && IsSpace(v[i])) ++i;
    }
    if (!ReadNumber(v, i, n[k])) return false;
  }
  while (i < v.size() && IsSpace(v[i])) ++i;
  if (i != v.size() || n[2] <= 0 || n[3] <= 0) return false;
  // Extreme boxes are left to librsvg: fitting one could need a scale whose
  // cairo matrix is singular, and that error would stay on the caller's
  // context for the rest of its frame.
  for (double x : n) {
    if (std::abs(x) > kMaxViewBox) return false;
  }
  if (n[2] < 1 / kMaxViewBox || n[3] < 1 / kMaxViewBox) return false;
  doc_.vbX = n[0];
  doc_.vbY = n[1];
  doc_.vbW = n[2];
  doc_.vbH = n[3];
  return true;
}

// The outline of the shape element `name` into `b`, its presentation
// attributes into `st`; false for anything outside the subset. Geometry
// attributes default to 0, as in SVG 2.
bool ShapeOutline(std::string_view name, const std::vector<Attr>& attrs, Style& st,
                  PathBuilder& b) {
  bool hasRx = false, hasRy = false;
  for (const Attr& a : attrs) hasRx |= a.name == "rx", hasRy |= a.name == "ry";
  auto geometry = [&](std::initializer_list<std::string_view> names, double* out) {
    for (const Attr& a : attrs) {
      auto it = std::find(names.begin(), names.end(), a.name);
      if (it == names.end()) {
        if (!ApplyPresentation(a, st)) return false;
        continue;
      }
      auto v = NumberValue(a.value);
      if (!v) return false;
      out[it - names.begin()] = *v;
    }
    return true;
  };
  if (name == "path") {
    std::string_view d;
    for (const Attr& a : attrs) {
      if (a.name == "d") {
        d = a.value;
      } else if (!ApplyPresentation(a, st)) {
        return false;
      }
    }
    auto data = ParsePathData(d);
    if (!data) return false;
    b.data = std::move(*data);
    return true;
  }
  if (name == "circle") {
    double g[3] = {0, 0, 0};  // cx cy r
    if (!geometry({"cx", "cy", "r"}, g) || g[2] < 0) return false;
    if (g[2] > 0) AddEllipse(b, g[0], g[1], g[2], g[2]);
    return true;
  }
  if (name == "ellipse") {
    double g[4] = {0, 0, 0, 0};  // cx cy rx ry
    if (!geometry({"cx", "cy", "rx", "ry"}, g) || g[2] < 0 || g[3] < 0) return false;
    // One radius alone is "auto" for the other in SVG 2; left to librsvg.
    if (hasRx != hasRy) return false;
    if (g[2] > 0 && g[3] > 0) AddEllipse(b, g[0], g[1], g[2], g[3]);
    return true;
  }
  if (name == "rect") {
    double g[6] = {0, 0, 0, 0, 0, 0};  // x y width height rx ry
    if (!geometry({"x", "y", "width", "height", "rx", "ry"}, g)) return false;
    if (g[2] < 0 || g[3] < 0 || g[4] < 0 || g[5] < 0) return false;
    // A missing corner radius takes the other's value.
    const double rx = hasRx ? g[4] : g[5], ry = hasRy ? g[5] : g[4];
    if (g[2] > 0 && g[3] > 0) AddRect(b, g[0], g[1], g[2], g[3], rx, ry);
    return true;
  }
  return false;
}

bool DocParser::Element(const Style& inherited, int depth) {
  std::string_view name;
  std::vector<Attr> attrs;
  bool empty = false;
  if (!OpenTag(name, attrs, empty)) return false;
  Style st = inherited;
  if (name == "g") {
    for (const Attr& a : attrs) {
      if (!ApplyPresentation(a, st)) return false;
    }
    return empty || Children("g", st, depth + 1);
  }
  // Shapes have no children here: <title> and the like are librsvg's.
  PathBuilder b;
  if (!empty || !ShapeOutline(name, attrs, st, b)) return false;
  if (!b.data.empty()) {
    doc_.shapes.push_back(Shape{.path = std::move(b.data),
                                .fill = st.fill,
                                .stroke = st.stroke,
                                .strokeWidth = st.strokeWidth,
                                .cap = st.cap,
                                .join = st.join});
  }
  return true;
}

}  // namespace

std::optional<std::vector<cairo_path_data_t>> ParsePathData(std::string_view d) {
  PathParser p(d);
  if (!p.Run()) return std::nullopt;
  return p.Take();
}

std::optional<Document> Parse(std::string_view svg) { return DocParser(svg).Run(); }

void Draw(const Document& doc, cairo_t* cr, const Rect& into) {
  if (doc.vbW <= 0 || doc.vbH <= 0 || into.w <= 0 || into.h <= 0) return;
  cairo_save(cr);
  // preserveAspectRatio's default: xMidYMid meet.
  const double s = std::min(into.w / doc.vbW, into.h / doc.vbH);
  cairo_translate(cr, into.x + (into.w - doc.vbW * s) / 2, into.y + (into.h - doc.vbH * s) / 2);
  cairo_scale(cr, s, s);
  cairo_translate(cr, -doc.vbX, -doc.vbY);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_miter_limit(cr, 4);
  for (const Shape& sh : doc.shapes) {
    cairo_path_t path{CAIRO_STATUS_SUCCESS, const_cast<cairo_path_data_t*>(sh.path.data()),
                      int(sh.path.size())};
    cairo_new_path(cr);
    cairo_append_path(cr, &path);
    if (!sh.fill.none) {
      cairo_set_source_rgb(cr, sh.fill.r, sh.fill.g, sh.fill.b);
      cairo_fill_preserve(cr);
    }
    if (!sh.stroke.none && sh.strokeWidth > 0) {
      cairo_set_source_rgb(cr, sh.stroke.r, sh.stroke.g, sh.stroke.b);
      cairo_set_line_width(cr, sh.strokeWidth);
      cairo_set_line_cap(cr, sh.cap);
      cairo_set_line_join(cr, sh.join);
      cairo_stroke_preserve(cr);
    }
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

}  // namespace sonavel::framework::image::svgsubset
