/*
 * Draws a plugin's documentation and holds every address back until the user confirms it. View
 * rebuilds the window from a copy of the model; body turns the blocks into headings, paragraphs
 * and list rows, and inlines joins the spans of a block into one rich text with link controls laid
 * over it. A chosen link or the online button merely fills `pending`, which makes View draw the
 * confirmation panel, and that panel holds the one call that opens an address. The link controls
 * are placed from the previous frame's layout, so they trail the text by a frame.
 */
#include "ui/plugin_docs.h"

#include <algorithm>

#include "ui/flat_text.h"
#include "ui/plugin_strings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

void PluginDocs::View(tk::Ctx& c) {
  PluginDocsModel m = model ? model() : PluginDocsModel{};
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float k = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * k);
  // Escape goes back one step at a time: it first drops a waiting confirmation and closes the
  // window only when there is none. It runs before the tree is built, so a dropped panel is
  // already absent from this frame.
  if (c.KeyPressed(tk::key::Escape)) {
    if (!pending.empty()) {
      pending.clear();
    } else if (cmd != nullptr) {
      cmd->Close();
    }
  }
  c.Column("docs")
      .Grow(1)
      .Padding(framework::Insets{20, 24, 20, 24})
      .Gap(10)
      .Align(tk::Align::Stretch)
      .Children([&] {
        c.Text(Translate(s.lang, "Plugin documentation", "Документация плагина"))
            .FontSize(17 * k)
            .FontWeight(650)
            .Role(tk::Role::Heading)
            .HeadingLevel(1);
        c.SelectableText("docs:package", m.PackageID)
            .FontFamily("monospace")
            .Ltr()
            .FontSize(12.5f * k);
        if (!m.Locale.empty()) {
          c.Text(put(Translate(s.lang, "Language: {tag}", "Язык: {tag}"), "tag", m.Locale))
              .FontSize(12 * k)
              .TextColor(pal.Muted);
        }
        // The panel sits above the scroll area and so shows at any scroll position. The code that
        // fills `pending` runs later in the build, so the panel appears with the next frame.
        if (!pending.empty()) confirm(c, s, k, pal);
        auto& scroll = c.State<tk::ScrollState>("docs:body");
        // Lines that reach the view's edge would run under the bar's thumb.
        c.Scroll("body", scroll, tk::Axis::Y, {.clearOfBars = true})
            .Grow(1)
            .Basis(0)
            .MinHeight(120)
            .Children([&] {
              c.Column().Gap(8).Align(tk::Align::Stretch).Children([&] { body(c, s, k, m, pal); });
            });
        c.Row("docs:buttons").Gap(8).Align(tk::Align::Center).Children([&] {
          if (!m.LinkURL.empty() &&
              textButton(c, Translate(s.lang, "Online Documentation…", "Документация в интернете…"),
                         false, pal, "online")
                  .Clicked()) {
            // This records the address and opens nothing; docAddressOK is applied when the user
            // confirms. An address already waiting is replaced.
            pending = m.LinkURL;
          }
          c.Spacer();
          if (textButton(c, Translate(s.lang, "Close", "Закрыть"), false, pal, "close").Clicked() &&
              cmd) {
            cmd->Close();
          }
        });
      });
}

void PluginDocs::body(tk::Ctx& c, const strs& s, float k, const PluginDocsModel& m,
                      const Palette& pal) {
  // Failure is tested before emptiness, so documentation that could not be shown is not reported
  // as missing.
  if (m.Failed) {
    c.Text(Translate(s.lang, "Sonavel cannot show this documentation.",
                     "Sonavel не может показать эту документацию."))
        .TextColor(pal.Danger)
        .Lines(0);
    return;
  }
  if (m.Blocks.empty()) {
    c.Text(Translate(s.lang, "This plugin has no text documentation here.",
                     "У этого плагина здесь нет текстовой документации."))
        .TextColor(pal.Muted)
        .Lines(0);
    return;
  }
  // Running numbers for the outer and the nested list level. Numbered items at depths 0, 1, 1, 0,
  // 1 read "1.", "1.", "2.", "2.", "1.", because an outer item restarts the nested count. A
  // heading or paragraph restarts both; an outer bullet leaves the outer count running.
  int counters[2] = {0, 0};
  for (size_t i = 0; i < m.Blocks.size(); ++i) {
    const DocBlock& b = m.Blocks[i];
    const std::string key = std::string("b").append(std::to_string(i));
    if (b.Kind == 0) {
      std::string text;
      // A heading keeps just the text of its spans, so a link inside one cannot be followed.
      for (const DocSpan& sp : b.Spans) text += sp.Text;
      // Levels outside 1 to 3 are pulled into range: 0 becomes 1 and 5 becomes 3. The reported
      // heading level is one higher, because the window title already holds level 1.
      int level = std::clamp(b.Level, 1, 3);
      float size = level == 1 ? 16 : level == 2 ? 14.5f : 13.5f;
      c.SelectableText(key, text)
          .FontSize(size * k)
          .FontWeight(650)
          .Role(tk::Role::Heading)
          .HeadingLevel(level + 1)
          .Padding(framework::Insets{4, 0, 0, 0});
      counters[0] = counters[1] = 0;
    } else if (b.Kind == 1) {
      inlines(c, key, b.Spans, pal);
      counters[0] = counters[1] = 0;
    } else if (b.Kind == 2 || b.Kind == 3) {
      // The clamp keeps `depth` a valid index into `counters`; an item at depth 3 is drawn at
      // depth 1, indented by 18.
      int depth = std::clamp(b.Depth, 0, 1);
      if (depth == 0) counters[1] = 0;
      std::string marker = "•";
      if (b.Kind == 3) marker = std::to_string(++counters[depth]) + ".";
      c.Row(key)
          .Gap(6)
          .Padding(framework::Insets{0, 0, 0, 18.f * float(depth)})
          .Align(tk::Align::Start)
          .Children([&] {
            c.Text(marker).Ltr().TextColor(pal.Muted).MinWidth(18).Shrink(0);
            // The row already uses `key`, so its text takes a "t" suffix: block 1 gives the row
            // "b1" and the text "b1t".
            inlines(c, key + "t", b.Spans, pal);
          });
    }
  }
}

void PluginDocs::inlines(tk::Ctx& c, const std::string& key, const std::vector<DocSpan>& spans,
                         const Palette& pal) {
  framework::text::RichText rich;
  struct link {
    std::string key, url, text;
  };
  std::vector<link> links;
  for (size_t i = 0; i < spans.size(); ++i) {
    const DocSpan& sp = spans[i];
    framework::text::Span span;
    // Start and end are byte offsets taken around the append, so the isolate marks fall inside the
    // code span: "tv --list" has 9 bytes and, with two marks of 3 bytes each in UTF-8, its span
    // covers 15.
    span.start = rich.text.size();
    if (sp.Kind == 2) {
      // Code reads left to right inside any paragraph: isolated as such.
      rich.text += "\u2066" + sp.Text + "\u2069";
    } else {
      rich.text += sp.Text;
    }
    span.end = rich.text.size();
    switch (sp.Kind) {
      case 1:
        span.bold = true;
        break;
      case 2:
        span.family = "monospace";
        span.hasBackground = true;
        span.background = pal.Field;
        break;
      case 3:
        span.underline = true;
        span.hasColor = true;
        span.color = pal.Accent;
        // The number is the span's index in the block, not a count of links: a link in span 1 of
        // block "b0" gets "b0l1". The same key later finds its regions and names its control.
        span.link = key + "l" + std::to_string(i);
        links.push_back({span.link, sp.URL, sp.Text});
        break;
      default:
        break;
    }
    rich.spans.push_back(std::move(span));
  }
  // Draws the text and handles clicks that land on it. The pointer position is tested both as
  // reported and shifted by the element's last bounds: (10, 5) in a box at (24, 80) is also tried
  // as (34, 85). A click outside the link regions, or on a refused link, changes nothing.
  auto text = [&] {
    tk::El t = c.Rich(rich).Key(key).Lines(0).Grow(1).MinWidth(0);
    if (!t.Clicked()) return;
    std::optional<framework::Point> at = t.PointerPos();
    if (!at) return;
    std::optional<Rect> box = c.LastBounds(key);
    framework::Point win = box ? framework::Point{box->x + at->x, box->y + at->y} : *at;
    for (const link& l : links) {
      for (const Rect& r : c.LastLinkRegions(l.key)) {
        if ((r.Contains(*at) || r.Contains(win)) && docAddressOK(l.url)) {
          pending = l.url;
          return;
        }
      }
    }
  };
  if (links.empty()) return text();
  // Links take the keyboard focus: over each region the text laid out in
  // the last frame, a link control (Tab reaches it, Enter or Space opens the
  // confirmation, a ring shows its focus). A link the address rules refuse
  // stays inert text.
  const std::string wrap = key + ":links";
  c.Box(wrap).Grow(1).MinWidth(0).Children([&] {
    text();
    // The controls follow the layout one frame late: while it moves (the
    // first frame, a resize) one more frame places them where the text is.
    std::optional<Rect> origin = c.LastBounds(wrap);
    std::vector<Rect> placed;
    if (origin) placed.push_back(*origin);
    for (const link& l : links) {
      for (const Rect& r : c.LastLinkRegions(l.key)) placed.push_back(r);
    }
    // Remembers the rectangles used last time. A difference requests another frame, and equal
    // lists request none, so the redraws stop once the layout settles. `once` forces that frame on
    // the first pass, when an empty list would otherwise equal the initial one.
    struct seen {
      bool once = false;
      std::vector<Rect> placed;
    };
    seen& last = c.State<seen>(wrap + ":placed");
    if (!last.once || placed != last.placed) {
      last = {true, placed};
      c.RequestFrame();
    }
    if (!origin) return;
    for (const link& l : links) {
      // Skipping before the button is created keeps a refused link out of the Tab order.
      if (!docAddressOK(l.url)) continue;
      bool ring = false;
      std::vector<Rect> regions = c.LastLinkRegions(l.key);
      for (size_t j = 0; j < regions.size(); ++j) {
        const Rect& r = regions[j];
        // A link that wraps over two lines has two regions and gets two buttons. The first is the
        // Tab stop and carries the address as its description; the second just takes clicks.
        // `ring` is set at the first region and kept for the rest, so focus outlines the whole
        // link.
        tk::El b = c.Button(j == 0 ? l.key + ":focus" : l.key + ":focus" + std::to_string(j),
                            tk::Role::Link)
                       .Absolute()
                       .Left(r.x - origin->x)
                       .Top(r.y - origin->y)
                       .Size(r.w, r.h)
                       .Radius(3)
                       .Cursor(tk::Cursor::Hand);
        if (j == 0) {
          b.Label(l.text).Description(l.url);
          ring = b.FocusVisible();
        } else {
          b.TabStop(false).Label(l.text);
        }
        if (ring) b.Ring(2, pal.Accent, 1);
        if (b.Clicked()) pending = l.url;
      }
    }
  });
}

void PluginDocs::confirm(tk::Ctx& c, const strs& s, float k, const Palette& pal) {
  const std::string host = docHost(pending);
  c.Column("confirm")
      .Background(pal.Surface)
      .Radius(10)
      .Padding(framework::Insets{12, 14, 12, 14})
      .Gap(6)
      .Align(tk::Align::Stretch)
      .Children([&] {
        c.Text(Translate(s.lang, "Open this address in your browser?",
                         "Открыть этот адрес в браузере?"))
            .FontWeight(650)
            .Role(tk::Role::Heading)
            .HeadingLevel(2);
        c.Text(Translate(s.lang, "Site", "Сайт")).FontSize(12 * k).TextColor(pal.Muted);
        c.SelectableText("confirm:host", host)
            .FontFamily("monospace")
            .Ltr()
            .FontSize(15 * k)
            .FontWeight(650);
        c.Text(Translate(s.lang, "Full address", "Полный адрес"))
            .FontSize(12 * k)
            .TextColor(pal.Muted);
        c.SelectableText("confirm:address", pending)
            .FontFamily("monospace")
            .Ltr()
            .FontSize(12 * k)
            .Lines(0);
        // "xn--" begins a host label that encodes non-ASCII letters in Punycode. It is searched
        // for in the whole name because any label may carry it, not just the first.
        if (host.find("xn--") != std::string::npos) {
          c.Text(Translate(
                     s.lang,
                     "This site name has international letters. Check every letter of the name "
                     "above.",
                     "В имени сайта есть международные буквы. Проверьте каждую букву имени выше."))
              .Key("confirm:idn")
              .FontSize(12 * k)
              .FontWeight(650)
              .TextColor(pal.Danger)
              .Lines(0);
        }
        c.Text(Translate(s.lang,
                         "This address opens in your system browser. You leave Sonavel. The plugin "
                         "publisher owns the page. Sonavel did not check it.",
                         "Адрес откроется в системном браузере. Вы покинете Sonavel. Страница "
                         "принадлежит издателю плагина. Sonavel её не проверял."))
            .FontSize(12 * k)
            .TextColor(pal.Muted)
            .Lines(0);
        c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
          c.Spacer();
          if (textButton(c, Translate(s.lang, "Cancel", "Отмена"), false, pal, "docno").Clicked()) {
            pending.clear();
          }
          if (textButton(c, Translate(s.lang, "Open in Browser", "Открыть в браузере"), true, pal,
                         "docyes")
                  .Clicked()) {
            // The check belongs here because the online button fills `pending` unchecked. A
            // refused address or a null opener opens nothing, and the panel closes either way.
            // Clearing must come after OpenURL, which still reads `pending`.
            if (docAddressOK(pending) && links != nullptr) base::Ignore(links->OpenURL(pending));
            pending.clear();
          }
        });
      });
}

}  // namespace sonavel::ui
