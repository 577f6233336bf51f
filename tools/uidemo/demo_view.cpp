/*
 * Builds a demo screen that puts layout, painting, text in several scripts and buttons side by
 * side. MakeAssets generates the pictures in code, without reading files, and DemoView takes them
 * and stacks the sections from the header down to the buttons. The press count is the only state
 * that changes; it belongs to the caller, and the buttons update it while the view is being built.
 * Colors come mostly from the theme, so DemoTheme or another theme can restyle the sections.
 */
#include "tools/uidemo/demo_view.h"

#include <cmath>
#include <string>
#include <vector>

#include "framework/ui/painter.h"

namespace sonavel::tools::uidemo {

using framework::Color;
using framework::Corners;
using framework::Insets;
using framework::Point;
using framework::Rect;
namespace paint = framework::paint;
namespace text = framework::text;
namespace image = framework::image;

namespace {

// Wraps the given shapes in a 24 by 24 SVG with shared stroke settings. Strokes use currentColor,
// which lets the place that shows the icon tint it through its text color. Markup that fails to
// parse gives an empty image, not an error.
image::VectorImage Icon(const char* body) {
  std::string doc =
      std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )") +
      R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)" +
      body + "</svg>";
  return image::VectorImage::Parse(doc).value_or(image::VectorImage{});
}

void Header(ui::Ctx& c, const Assets& a) {
  c.Box("header").Height(92).Radius(16).Clip().Children([&] {
    // The blurred cover and the gradient over it are pinned to all four edges and take no room in
    // the layout. They come before the row, so its content is painted over them.
    c.Image(a.cover).Absolute().Left(0).Top(0).Right(0).Bottom(0).Blur(10);
    c.Box().Absolute().Left(0).Top(0).Right(0).Bottom(0).Background(paint::Fill::Linear(
        120, {{0, Color::Rgba(20, 24, 60, 200)}, {1, Color::Rgba(140, 40, 90, 120)}}));
    c.Row().Padding(14).Gap(12).Align(ui::Align::Center).Grow(1).Children([&] {
      c.Image(a.cover).Key("cover").Size(64, 64).Radius(12).Shrink(0).Shadow(
          {.y = 4, .blur = 14, .color = Color::Rgba(0, 0, 0, 110)});
      // A minimum width of 0 lets this column and its texts get narrower than their content, so
      // long text is cut instead of pushing past the header's edge.
      c.Column().Grow(1).MinWidth(0).Gap(2).TextColor(Color::Rgb(255, 255, 255)).Children([&] {
        c.Text("Sonavel demo frame").Key("title").FontSize(18).FontWeight(700).MinWidth(0);
        c.Text("Layout, painting and text on one screen, cut where it must be")
            .Key("subtitle")
            .FontSize(12.5f)
            .MinWidth(0)
            .TextColor(Color::Rgba(255, 255, 255, 200));
      });
    });
    c.Row("live")
        .Absolute()
        .Top(8)
        .Right(8)
        .Height(20)
        .Padding(0, 8)
        .Gap(4)
        .Radius(10)
        .Align(ui::Align::Center)
        .Background(Color::Rgba(0, 0, 0, 140))
        .Children([&] {
          c.Box().Size(6, 6).Radius(3).Background(Color::FromRgb(0xff453a));
          c.Text("LIVE").FontSize(10).FontWeight(700).TextColor(Color::Rgb(255, 255, 255));
        });
  });
}

void Chips(ui::Ctx& c) {
  const ui::Theme& th = c.Theme();
  std::vector<std::string> names = {"Jazz", "Ambient", "Новости", "클래식",
                                    "流行", "Talk",    "Lo-fi",   "Rock"};
  c.Row("chips").Wrap().Gap(6, 6).Children([&] {
    for (size_t i = 0; i < names.size(); ++i) {
      // The second chip, "Ambient", is drawn as selected; the choice is fixed.
      bool on = i == 1;
      c.Row("chip:" + std::to_string(i))
          .Height(26)
          .Padding(0, 10)
          .Radius(13)
          .Align(ui::Align::Center)
          .Background(on ? th.accent : th.surface)
          .Border(1, on ? th.accent : th.border)
          .TextColor(on ? th.accentText : th.text)
          .Children([&] { c.Text(names[i]).FontSize(12.5f).FontWeight(on ? 600 : 400); });
    }
  });
}

void Meter(ui::Painter& p, const Rect& r) {
  const ui::Theme& th = p.Theme();
  p.FillRoundRect(r, Corners::All(10), th.surface);
  p.GridLines(r.Inset(Insets::All(8)), 0, 12, 1, th.border);
  int bars = 16;
  // What is left after 8 of padding on each side and 15 gaps of 3, shared among 16 bars. A width
  // of 301 gives (301 - 16 - 45) / 16 = 15 for each.
  float w = (r.w - 16 - float(bars - 1) * 3) / float(bars);
  for (int i = 0; i < bars; ++i) {
    // The absolute sine keeps the level between 0.25 and 0.95, so a bar neither vanishes nor fills
    // the whole height. The first bar, at sine 0, has 0.25.
    float level = 0.25f + 0.7f * float(std::fabs(std::sin(i * 0.7)));
    float h = (r.h - 16) * level;
    // Rectangles are placed by their top edge, so the bar's height is taken off the padded bottom
    // to make it stand on the baseline.
    Rect bar{r.x + 8 + float(i) * (w + 3), r.Bottom() - 8 - h, w, h};
    p.FillRoundRect(bar, Corners::All(2),
                    paint::Fill::Linear(0, {{0, th.accent}, {1, Color::FromRgb(0x9b5cff)}}));
  }
}

void Gauge(ui::Painter& p, const Rect& r) {
  const ui::Theme& th = p.Theme();
  Point c = r.Center();
  // The inset of 6 leaves room for the stroke, half of which lies outside the radius. At 96 by 96
  // the radius is 42 and the stroke reaches 45.
  float rad = std::min(r.w, r.h) / 2 - 6;
  p.Arc(c, rad, 135, 405, 6, th.border, paint::LineCap::Round);
  // Painted over the full track, which runs from 135 to 405. Ending at 330 covers 195 of those
  // 270, about 72 percent.
  p.Arc(c, rad, 135, 330, 6, th.success, paint::LineCap::Round);
  p.Rotated(35, c, [&] {
    p.FillRoundRect({c.x - 9, c.y - 9, 18, 18}, Corners::All(3), th.warning);
  });
}

void Media(ui::Ctx& c, const Assets& a) {
  c.Row("media").Gap(10).Height(96).Children([&] {
    // Starts from a basis of 0 and grows into what the gauge and the cards leave: the row's width
    // less 96, 72 and two gaps of 10.
    c.Canvas(Meter).Key("meter").Grow(1).Basis(0).Shadow(
        {.y = 2, .blur = 8, .color = Color::Rgba(0, 0, 0, 40)});
    c.Canvas(Gauge)
        .Key("gauge")
        .Width(96)
        .Shrink(0)
        .Radius(10)
        .Background(c.Theme().surface)
        .Shadow({.y = 2, .blur = 8, .color = Color::Rgba(0, 0, 0, 40)})
        .Shadow({.y = 1, .blur = 3, .color = Color::Rgba(0, 0, 0, 60), .inset = true});
    c.Column("cards").Width(72).Shrink(0).Children([&] {
      // Overlapping pictures: negative margins and z-order.
      for (int i = 0; i < 3; ++i) {
        // Each later picture moves up 18 and right 12, so the stack is 44 + 26 + 26 = 96 high,
        // just the row's height. The falling z-order keeps the first on top, and opacity drops
        // from 1 to 0.75 and 0.5.
        c.Image(a.cover)
            .Size(44, 44)
            .Radius(22)
            .Border(2, Color::Rgb(255, 255, 255))
            .Margin({i == 0 ? 0.f : -18.f, 0, 0, float(i) * 12})
            .Z(3 - i)
            .Opacity(1.0f - float(i) * 0.25f);
      }
    });
  });
}

void Scripts(ui::Ctx& c, const Assets& a) {
  const ui::Theme& th = c.Theme();
  c.Column("scripts")
      .Padding(10)
      .Gap(4)
      .Radius(12)
      .Background(th.surface)
      .FontSize(14)
      .Children([&] {
        c.Row().Gap(8).Align(ui::Align::Center).Children([&] {
          c.Icon(a.globe, 16).TextColor(th.accent);
          c.Text("Радио Рекорд — Москва").MinWidth(0).Grow(1);
        });
        c.Text("KBS 클래식 FM · 中国之声 · 🎶");
        c.Row("rtl").Rtl().Gap(8).Align(ui::Align::Center).Children([&] {
          c.Icon(a.play, 16).TextColor(th.accent);
          c.Text("إذاعة الموسيقى العربية الكلاسيكية والحديثة").MinWidth(0).Grow(1);
          c.Icon(a.star, 16).TextColor(th.mutedText);
        });
        c.Text("A station name that is far too long to fit on this line")
            .Key("cut")
            .MinWidth(0)
            .TextColor(th.mutedText);
      });
}

void Notes(ui::Ctx& c) {
  text::RichText r;
  r.text = "Show notes: the band talks about the new album, the tour and why they left the label.";
  // Span ends are exclusive: 0 to 11 is "Show notes:", 37 to 46 "new album" without its comma, 52
  // to 56 "tour". A change to the text means counting these again.
  r.spans.push_back({.start = 0, .end = 11, .bold = true});
  r.spans.push_back({.start = 37, .end = 46, .italic = true});
  r.spans.push_back({.start = 52,
                     .end = 56,
                     .underline = true,
                     .hasColor = true,
                     .color = c.Theme().accent,
                     .link = "notes/tour"});
  c.Rich(r).Key("notes").Lines(2).FontSize(13).LineHeight(text::LineHeight::Times(1.35f));
}

// Two buttons and what they did: screen readers press them too.
void Actions(ui::Ctx& c, DemoState& s) {
  c.Row("actions").Gap(8).Align(ui::Align::Center).Children([&] {
    // Clicks are handled before the count is read below, so the Reset button's state and the label
    // already show the new number in the same pass.
    if (c.TextButton("press", "Press me", ui::ButtonKind::Primary).Clicked()) ++s.presses;
    if (c.TextButton("reset", "Reset").Disabled(s.presses == 0).Clicked()) s.presses = 0;
    std::string said =
        s.presses == 1 ? "Pressed once" : "Pressed " + std::to_string(s.presses) + " times";
    c.Text(said).Key("presses").FontSize(13).TextColor(c.Theme().mutedText);
  });
}

}  // namespace

Assets MakeAssets() {
  Assets a;
  std::vector<uint8_t> rgba;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      // Four bytes a pixel, row by row. At the last column and row the values are 248, 181 and
      // 106, so none of them wraps around in a byte.
      rgba.insert(rgba.end(),
                  {uint8_t(60 + x * 4), uint8_t(40 + y * 3), uint8_t(200 - x * 2), 255});
    }
  }
  a.cover = image::Bitmap::FromRgba(48, 48, rgba);
  // This shape sets its own fill and turns the stroke off, so it comes out solid, while the other
  // two inherit the outline style.
  a.play = Icon(
      R"(<path d="M7 4.5v15a1 1 0 0 0 1.5.86l12.4-7.5a1 1 0 0 0 0-1.72L8.5 3.64A1 1 0 0 0 7 4.5z" fill="currentColor" stroke="none"/>)");
  a.star =
      Icon(R"(<path d="M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1L3.2 9.5l6.1-.9z"/>)");
  a.globe = Icon(
      R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>)");
  return a;
}

ui::Theme DemoTheme() {
  ui::Theme t = ui::Theme::Light();
  t.background = Color::FromRgb(0xeceef3);
  return t;
}

void DemoView(ui::Ctx& c, const Assets& a, DemoState& s) {
  c.Root().Background(c.Theme().background).Padding(12).Gap(12).Children([&] {
    Header(c, a);
    Chips(c);
    Media(c, a);
    Scripts(c, a);
    Notes(c);
    Actions(c, s);
  });
}

// The state lives only for this call, so the screen starts at zero presses each time, with Reset
// disabled. To keep a count between frames, pass a DemoState that outlives them.
void DemoView(ui::Ctx& c, const Assets& a) {
  DemoState s;
  DemoView(c, a, s);
}

}  // namespace sonavel::tools::uidemo
