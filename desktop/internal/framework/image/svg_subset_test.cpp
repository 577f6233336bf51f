// The subset reader beside librsvg: the forms it takes draw as librsvg draws
// them, and everything else goes to librsvg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "framework/image/svg.h"
#include "framework/image/svg_subset.h"
#include "framework/testkit/golden.h"

#include "testing/matchers.h"

namespace sonavel::framework::image {
namespace {

using ::sonavel::testing::IsOk;

std::string Doc(std::string_view body, std::string_view rootAttrs = "") {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" )") +
         std::string(rootAttrs) + ">" + std::string(body) + "</svg>";
}

// The path as text: "M x y", "L x y", "C x1 y1 x2 y2 x y", "Z", rounded to
// 1/100.
std::string Ops(const std::vector<cairo_path_data_t>& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += size_t(data[i].header.length)) {
    if (!out.empty()) out += ' ';
    out += "MLCZ"[data[i].header.type];
    for (int k = 1; k < data[i].header.length; ++k) {
      auto num = [](double v) {
        std::string s = fmt::format("{:.2f}", v);
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s == "-0" ? std::string("0") : s;
      };
      out += " " + num(data[i + k].point.x) + " " + num(data[i + k].point.y);
    }
  }
  return out;
}

// The compact number syntax and the implicit commands, by the points they
// give ("" for data with a syntax error).
TEST(SvgSubsetTest, PathDataSyntax) {
  struct {
    const char* d;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  M1 2  ", "M 1 2"},
      {"M4.5-.9z", "M 4.5 -0.9 Z"},
      {"M0 0L.5.5.5.5", "M 0 0 L 0.5 0.5 L 0.5 0.5"},
      {"M1,2,3,4", "M 1 2 L 3 4"},
      {"m1 1 2 0 0 2z", "M 1 1 L 3 1 L 3 3 Z"},
      {"M1 1h2 3v-1-1H0V0", "M 1 1 L 3 1 L 6 1 L 6 0 L 6 -1 L 0 -1 L 0 0"},
      {"M1e1 2E-1l1.5e+1 0", "M 10 0.2 L 25 0.2"},
      {"M2 2 5. 5.", "M 2 2 L 5 5"},
      {"M0 0h2zl1 1", "M 0 0 L 2 0 Z L 1 1"},
      {"M1 1h2zm1 1h1", "M 1 1 L 3 1 Z M 2 2 L 3 2"},
      {"M0 0c1 0 2 1 2 2s1 2 2 2", "M 0 0 C 1 0 2 1 2 2 C 2 3 3 4 4 4"},
      {"M0 0s1 1 2 0", "M 0 0 C 0 0 1 1 2 0"},
      {"M0 0q3 0 3 3t3 3", "M 0 0 C 2 0 3 1 3 3 C 3 5 4 6 6 6"},
      {"M0 0T3 3", "M 0 0 C 0 0 1 1 3 3"},
      // Arc flags need no separators: "0112 0" is flags 0 and 1, then 12 0.
      {"M0 0a6 6 0 0112 0", "M 0 0 C 0 -3.31 2.69 -6 6 -6 C 9.31 -6 12 -3.31 12 0"},
      {"M0 0a6,6,0,0,0,12,0", "M 0 0 C 0 3.31 2.69 6 6 6 C 9.31 6 12 3.31 12 0"},
      {"M0 0a1 1 0 1 1 0 0", "M 0 0"},        // to the same point: no arc
      {"M0 0a0 4 0 0 1 3 4", "M 0 0 L 3 4"},  // a zero radius: a line
      {"M0 0A1 1 0 0 1 2 0", "M 0 0 C 0 -0.55 0.45 -1 1 -1 C 1.55 -1 2 -0.55 2 0"},
      {"M0 0A.5.5 0 0 1 2 0", "M 0 0 C 0 -0.55 0.45 -1 1 -1 C 1.55 -1 2 -0.55 2 0"},  // grown
      // Syntax errors: librsvg draws up to them; the subset refuses.
      {"L1 1", nullptr},
      {"M1", nullptr},
      {"M1 1L", nullptr},
      {"M1 1L2 2,", nullptr},
      {"M1,,1", nullptr},
      {"M,1 1", nullptr},
      {"M1 1z2 2", nullptr},
      {"M1e 1", nullptr},
      {"M1 1X2 2", nullptr},
      {"M0 0a1 1 0 2 1 3 3", nullptr},
      {"M0 0a1 1 0 0 1 3", nullptr},
      {"M1 1e400 1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = svgsubset::ParsePathData(c.d);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.d << " gave " << Ops(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.d;
    EXPECT_EQ(Ops(*got), c.want) << c.d;
  }
}

// Arcs whose radii or end points are too large to square in a double: each
// is the shape the same arc has at a size that can be squared (its points
// divided by `scale`), with no point lost to a NaN.
TEST(SvgSubsetTest, ArcsBeyondTheRangeOfTheirSquaresKeepTheirShape) {
  struct {
    const char* d;
    double scale;
    const char* sameAs;
  } cases[] = {
      // Radii grown to reach a far end point: a half turn of radius 5e199.
      {"M0 0A1 1 0 0 1 1e200 0", 5e199, "M0 0A1 1 0 0 1 2 0"},
      {"M0 0A1 1 0 0 0 0 1e200", 5e199, "M0 0A1 1 0 0 0 0 2"},
      // End points near the largest double, whose sum overflows.
      {"M1e308 0A1 1 0 0 1 -1e308 0", 1e308, "M1 0A1 1 0 0 1 -1 0"},
      // Radii far beyond the chord: the arc lies on its chord.
      {"M0 0A1e200 1e200 0 0 1 2 0", 1, "M0 0C.67 0 1.33 0 2 0"},
  };
  for (const auto& c : cases) {
    auto got = svgsubset::ParsePathData(c.d);
    auto want = svgsubset::ParsePathData(c.sameAs);
    ASSERT_TRUE(got.has_value()) << c.d;
    ASSERT_TRUE(want.has_value()) << c.sameAs;
    for (size_t i = 0; i < got->size(); i += size_t((*got)[i].header.length)) {
      for (int k = 1; k < (*got)[i].header.length; ++k) {
        (*got)[i + k].point.x /= c.scale;
        (*got)[i + k].point.y /= c.scale;
      }
    }
    EXPECT_EQ(Ops(*got), Ops(*want)) << c.d;
  }
}

// The forms the subset takes, each drawn by both readers. Measured here: no
// pixel differs; the bound is the built-in drawings' test's.
TEST(SvgSubsetTest, AcceptedFormsDrawAsLibrsvgDoes) {
  const std::string root = R"(fill="none" stroke="currentColor" stroke-width="1.5")";
  struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"compact numbers", Doc(R"(<path d="M4 4h10.5.5v8-.5.5H4z"/>)", root)},
      {"arc flags", Doc(R"(<path d="M6 12a6 6 0 0112 0M6 14a6 6 0 1012 0"/>)", root)},
      {"large arcs", Doc(R"(<path d="M4 12a7 7 0 1 1 8 7M4 8A7 7 0 1 0 12 3"/>)", root)},
      {"rotated arc", Doc(R"(<path d="M4 12a8 4 30 1 1 16 0"/>)", root)},
      {"grown arc", Doc(R"(<path d="M4 12A1 1 0 0 1 20 12"/>)", root)},
      {"implicit", Doc(R"(<path d="M2 2 8 2 8 8m2 2 6 0 0 6zl4 1"/>)", root)},
      {"curves", Doc(R"(<path d="M2 20C2 10 8 4 12 12s6 4 10 0M2 4Q6 0 8 4t6 0 6 0"/>)", root)},
      {"relative", Doc(R"(<path d="m2 2c2 0 4 2 4 4s2 4 4 4q2 0 2 2t2 2a3 3 0 0 1 3 3z"/>)", root)},
      {"filled", Doc(R"(<path d="M4 4h16v16z" fill="currentColor" stroke="none"/>)", root)},
      {"colours", Doc(R"(<rect x="2" y="2" width="9" height="9" fill="#c83" stroke="#1a2b3C"/>)"
                      R"(<circle cx="17" cy="17" r="5" fill="#FFF" stroke="none"/>)",
                      root)},
      {"defaults", Doc(R"(<path d="M4 4 20 6 8 20z"/><path d="M2 22h20" stroke="#000"/>)")},
      {"caps and joins",
       Doc(R"(<path d="M3 4h6l-4 4" stroke-linecap="butt" stroke-linejoin="miter"/>)"
           R"(<path d="M3 12h6l-4 4" stroke-linecap="square" stroke-linejoin="bevel"/>)"
           R"(<path d="M3 20l9-1-9-1" stroke-linejoin="miter"/>)"  // beyond the miter limit
           R"(<path d="M14 4l9 1-9 1" stroke-linejoin="MITER" stroke-width="2"/>)",
           R"(fill="none" stroke="currentColor" stroke-width="1.5")")},
      {"round", Doc(R"(<path d="M3 4h6l-4 4M12 12h.01"/>)",
                    root + R"( stroke-linecap="round" stroke-linejoin="round")")},
      {"groups", Doc(R"(<g stroke-width="3" fill="currentColor"><circle cx="6" cy="6" r="4"/>)"
                     R"(<g stroke="none"><ellipse cx="17" cy="7" rx="5" ry="3"/></g>)"
                     R"(<rect x="3" y="14" width="8" height="7" fill="none"/></g>)"
                     R"(<g/><circle cx="17" cy="17" r="4"/>)",
                     root)},
      {"rect corners", Doc(R"(<rect x="2" y="2" width="9" height="6" rx="2"/>)"
                           R"(<rect x="13" y="2" width="9" height="6" ry="2"/>)"
                           R"(<rect x="2" y="10" width="9" height="6" rx="9" ry="1"/>)"
                           R"(<rect x="13" y="10" width="9" height="6" rx="1" ry="5"/>)"
                           R"(<rect x="2" y="18" width="9" height="4" rx="0"/>)",
                           root)},
      {"nothing drawn", Doc(R"(<circle r="0"/><rect width="0" height="4"/><path d=""/>)"
                            R"(<path d="M4 4h9" stroke-width="0"/><ellipse rx="0" ry="2"/>)",
                            root)},
      {"spaces",
       Doc("<path\n\td = ' M4 4 L20 20 '\n/>  <circle cx=' 12' cy='12 ' r='3'/>\n", root)},
      {"viewBox origin",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-12,-12 24,24" stroke="#000">)"
       R"(<circle r="8" fill="none"/></svg>)"},
      {"wide viewBox", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 24">)"
                       R"(<path d="M-4 2h56v20H-4z" fill="#08f"/></svg>)"},
      {"empty", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"/>)"},
  };
  for (const auto& c : cases) {
    auto lite = VectorImage::Parse(c.doc, SvgReader::kSubset);
    ASSERT_THAT(lite, IsOk()) << c.what;
    auto rsvg = VectorImage::Parse(c.doc, SvgReader::kLibrsvg);
    ASSERT_THAT(rsvg, IsOk()) << c.what;
    EXPECT_EQ(lite->IntrinsicSize(), rsvg->IntrinsicSize()) << c.what;
    // Square, wide and tall boxes: fitting, centring and what lies past the
    // viewBox.
    for (auto [w, h] : {std::pair{48, 48}, {72, 30}, {30, 72}, {17, 17}}) {
      for (auto tint : {std::optional<Color>(), std::optional(Color::Rgb(20, 200, 90))}) {
        auto a = lite->RasterizeTo(w, h, tint);
        auto b = rsvg->RasterizeTo(w, h, tint);
        ASSERT_THAT(a, IsOk());
        ASSERT_THAT(b, IsOk());
        testkit::Difference d = testkit::Compare(*a, *b, 0);
        EXPECT_EQ(d.width, w) << c.what << " " << w << "x" << h;
        EXPECT_LE(d.maxDelta, 2) << c.what << " " << w << "x" << h;
        EXPECT_LE(d.meanDelta, 0.05) << c.what << " " << w << "x" << h;
      }
    }
  }
}

// Anything else is librsvg's: the subset refuses it, and the program's
// reader gives what librsvg gives (the same pixels, or its error).
TEST(SvgSubsetTest, EverythingElseGoesToLibrsvg) {
  const char* bodies[] = {
      R"(<path d="M4 4L20 20L" stroke="#000"/>)",  // librsvg draws up to the error
      R"(<path d="M4 4a1 1 0 2 1 9 9" stroke="#000"/>)",
      R"(<path d="M4 4h9" style="stroke:#000"/>)",
      R"svg(<path d="M4 4h9" stroke="#000" transform="rotate(30)"/>)svg",
      R"(<path d="M4 4h9" stroke="#000" opacity=".5"/>)",
      R"(<path d="M4 4h9" stroke="red"/>)",
      R"(<path d="M4 4h9" stroke="#000" stroke-width="2px"/>)",
      R"(<path d="M4 4h9" stroke="#000" stroke-dasharray="2"/>)",
      R"(<path d="M4 4h9z" fill="#000" fill-rule="evenodd"/>)",
      R"(<circle cx="50%" cy="12" r="4"/>)",
      R"(<circle cx="12" cy="12" r="-4"/>)",
      R"(<circle cx="12." cy="12" r="4"/>)",
      R"(<ellipse cx="12" cy="12" rx="4"/>)",
      R"(<rect width="9" height="9" rx="-1"/>)",
      R"(<circle id="c" cx="12" cy="12" r="4"/>)",
      R"(<circle cx="12" cy="12" r="4"><title>dot</title></circle>)",
      R"(<text x="2" y="12">A</text>)",
      R"(<use href="#c"/>)",
      R"svg(<linearGradient id="g"/><rect width="9" height="9" fill="url(#g)"/>)svg",
      R"(<!-- a note --><rect width="9" height="9"/>)",
      R"(<rect width="9" height="9"/>text)",
      R"(<rect width="9" height="9" fill="&#x23;f00"/>)",
      R"(<svg viewBox="0 0 9 9"><rect width="9" height="9"/></svg>)",
      R"(<g><rect width="9" height="9"/>)",  // not well-formed
      R"(<rect width="9" height="9" width="3"/>)",
      R"(<rect width="9" height="9"fill="#000"/>)",
  };
  std::vector<std::string> docs;
  for (const char* b : bodies) docs.push_back(Doc(b));
  docs.push_back(Doc("<rect width=\"9\" height=\"9\"/>", R"(width="48" height="48")"));
  docs.push_back(
      Doc("<rect width=\"9\" height=\"9\"/>", R"(xmlns:xlink="http://www.w3.org/1999/xlink")"));
  docs.push_back(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><rect width="9" height="9"/></svg>)");
  docs.push_back(R"(<svg viewBox="0 0 9 9"><rect width="9" height="9"/></svg>)");
  docs.push_back(R"(<?xml version="1.0"?>)" + Doc("<rect width=\"9\" height=\"9\"/>"));
  docs.push_back(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 9"/>)");
  // A box whose fit could make a singular cairo matrix.
  docs.push_back(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1e300 1e300">)"
                 R"(<rect width="9" height="9"/></svg>)");
  docs.push_back(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 9"><rect)");
  docs.push_back("<html>nope");
  for (const std::string& doc : docs) {
    EXPECT_FALSE(svgsubset::Parse(doc).has_value()) << doc;
    auto any = VectorImage::Parse(doc);
    auto rsvg = VectorImage::Parse(doc, SvgReader::kLibrsvg);
    ASSERT_EQ(any.has_value(), rsvg.has_value()) << doc;
    if (!rsvg.has_value()) {
      EXPECT_EQ(any.error().Text(), rsvg.error().Text()) << doc;
      continue;
    }
    EXPECT_EQ(any->IntrinsicSize(), rsvg->IntrinsicSize()) << doc;
    auto a = any->RasterizeTo(36, 36), b = rsvg->RasterizeTo(36, 36);
    ASSERT_EQ(a.has_value(), b.has_value()) << doc;
    if (a.has_value()) {
      testkit::Difference d = testkit::Compare(*a, *b, 0);
      EXPECT_EQ(d.width, 36) << doc;
      EXPECT_EQ(d.maxDelta, 0) << doc << ": not librsvg's drawing";
    }
  }
}

}  // namespace
}  // namespace sonavel::framework::image
