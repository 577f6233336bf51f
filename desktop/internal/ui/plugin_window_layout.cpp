// The windowed layout of a plugin window: the toolbar of widget views, the
// video card and the list blocks, in one scrolling column or, from 900
// wide, in two columns.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {

namespace {

// Scales the colour's own alpha rather than setting a fixed one: 255 becomes 224 (224.4 rounded).
// The factor is below 1, so the result fits in a byte.
Color hoverAccent(Color a) {
  return a.WithAlpha(static_cast<uint8_t>(std::lround(float(a.a) * 0.88f)));
}

}  // namespace

// Only the height follows the text scale; padding and radius stay fixed. At k = 1.5 a primary
// button is 51 high with 14 at each side. The element is returned so that the caller can change
// its sizing and ask for clicks.
tk::El toolButton(tk::Ctx& c, std::string_view key, std::string_view label, bool primary, float k,
                  const Palette& pal) {
  tk::El b = c.Button(key);
  b.Label(label)
      .Description(label)
      .Height((primary ? 34 : 30) * k)
      .Padding(framework::Insets{0, 14, 0, 14})
      .Radius(8)
      .Center()
      .Shrink(0);
  if (primary) {
    b.Background(b.Hovered() ? hoverAccent(pal.Accent) : pal.Accent);
  } else if (b.Hovered()) {
    b.Background(pal.Press);
  }
  b.Children([&] {
    flatText(c, label,
             textStyle{.size = 13,
                       .lh = 17,
                       .weight = 600,
                       .color = primary ? pal.AccentText : pal.Text,
                       .align = 1,
                       .natural = true});
  });
  return b;
}

// Sorts the views by what they hold, not by `Type`: a video wins over widgets, and whatever has
// neither is treated as a list. Only the first video view is drawn. The pointers refer into `m`,
// which must outlive the frame's build.
void PluginWindow::layout(tk::Ctx& c, const strs& s, float k, const PluginWindowModel& m,
                          const Palette& pal) {
  const PluginView* videoView = nullptr;
  std::vector<const PluginView*> widgetViews, listViews;
  for (const PluginView& v : m.Views) {
    if (v.Video) {
      if (videoView == nullptr) videoView = &v;
    } else if (!v.Widgets.empty()) {
      widgetViews.push_back(&v);
    } else {
      listViews.push_back(&v);
    }
  }
  PluginViewCommands* vc = cmd;
  // Two columns need something for both sides, so a wide window with only a video or only lists
  // keeps the single column.
  const bool wide = c.Width() >= 900 && videoView != nullptr && !listViews.empty();
  const float h = c.Height() > 0 ? c.Height() : 0;
  // The toolbar is measured in `toolbar`, which runs later in the frame, so this is an earlier
  // frame's height, or an estimate until there is one.
  const float t = toolH > 0 ? toolH : 104 * k;
  stageMaxW = 0;
  stageAlign = tk::Align::Center;
  // Limits the width so that a 16:9 stage fits below the toolbar; 30 is the padding of 14 above
  // and 16 below. With a height of 640 and a toolbar of 104, 506 remain and the limit is about
  // 899. The limit never falls under 280 × k, and without a usable height it stays 0, meaning
  // none.
  if (h > 0 && h - t - 30 > 0) stageMaxW = std::max(16 * (h - t - 30) / 9, 280 * k);
  if (wide) stageAlign = tk::Align::Start;

  auto lists = [&] {
    for (const PluginView* v : listViews) listBlock(c, vc, k, *v, pal);
  };
  c.Column("pwroot").Grow(1).Align(tk::Align::Stretch).Children([&] {
    if (!widgetViews.empty()) toolbar(c, s, widgetViews, vc, k, pal);
    // Both layouts use this one state and key, so the scroll offset carries over when the window
    // crosses 900. `offscreenRow` looks up the same key; rename them together.
    auto& scroll = c.State<tk::ScrollState>("pwscroll");
    if (wide) {
      c.Row("pwcols")
          .Grow(1)
          .Basis(0)
          .MinHeight(0)
          .Gap(16)
          .Padding(framework::Insets{14, 16, 16, 16})
          .Align(tk::Align::Start)
          .Children([&] {
            // A zero basis makes the 3 to 2 split independent of content: at 900 wide, 852 remain
            // after padding and gap, about 511 for the video and 341 for the lists.
            c.Column("pwhero").Grow(3).Basis(0).MinWidth(0).Children(
                [&] { videoCard(c, s, k, *videoView, pal); });
            // The row aligns its children to the start, so the scroll view has to ask for the full
            // height itself.
            c.Scroll("pwscroll", scroll)
                .Grow(2)
                .Basis(0)
                .MinWidth(0)
                .AlignSelf(tk::Align::Stretch)
                .Children([&] {
                  c.Column().Width(tk::Pct(100)).Gap(10).Align(tk::Align::Stretch).Children(lists);
                });
          });
      return;
    }
    c.Scroll("pwscroll", scroll).Grow(1).Basis(0).MinHeight(0).Children([&] {
      c.Column()
          .Width(tk::Pct(100))
          .Padding(framework::Insets{14, 16, 16, 16})
          .Gap(12)
          .Align(tk::Align::Stretch)
          .Children([&] {
            if (videoView != nullptr) videoCard(c, s, k, *videoView, pal);
            lists();
          });
    });
  });
}

void PluginWindow::toolbar(tk::Ctx& c, const strs& s, const std::vector<const PluginView*>& views,
                           PluginViewCommands* vc, float k, const Palette& pal) {
  // Reads the bounds of the last laid-out frame. A missing or zero height leaves the earlier
  // measurement in place.
  if (auto b = c.LastBounds("pwtool"); b && b->h > 0) toolH = b->h;
  c.Column("pwtool")
      .Shrink(0)
      .Padding(framework::Insets{14, 16, 12, 16})
      .Gap(8)
      .Align(tk::Align::Stretch)
      .BorderSide(2, 1, pal.Sep)
      .Children([&] {
        for (const PluginView* v : views) widgetBlock(c, s, vc, k, *v, pal);
      });
}

// Walks the widgets once and groups neighbours, advancing `i` past each button it takes. Text,
// button, button, choice becomes a search row with the first button, a group holding the second,
// then the choice.
void PluginWindow::widgetBlock(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k,
                               const PluginView& v, const Palette& pal) {
  const auto& ws = v.Widgets;
  for (size_t i = 0; i < ws.size(); ++i) {
    const PluginViewWidget& w = ws[i];
    if (w.Kind == "text") {
      const PluginViewWidget* button = nullptr;
      if (i + 1 < ws.size() && ws[i + 1].Kind == "button") button = &ws[++i];
      searchRow(c, button, vc, k, v, w, pal);
    } else if (w.Kind == "button") {
      std::vector<const PluginViewWidget*> run{&w};
      while (i + 1 < ws.size() && ws[i + 1].Kind == "button") run.push_back(&ws[++i]);
      buttonGroup(c, run, vc, k, v, pal);
    } else {
      editor.viewWidget(c, s, vc, k, v, w, pal);
    }
  }
}

void PluginWindow::searchRow(tk::Ctx& c, const PluginViewWidget* button, PluginViewCommands* vc,
                             float k, const PluginView& v, const PluginViewWidget& text,
                             const Palette& pal) {
  const std::string key = pvKey(v, text.ID);
  // Works on a copy of the buffer: the input edits `buf.text`, and the last line of the method
  // stores the copy. Each path in between must leave `buf` current, or typing or the sent mark is
  // lost.
  viewEdit buf = editor.buffer(key, v, text);
  // Empty handles, filled while the children are built and read afterwards. `btn` stays empty
  // without a button, so the click test below checks `button` first.
  tk::El in{nullptr, tk::kNoNode};
  tk::El btn{nullptr, tk::kNoNode};
  c.Row(key + ":row").Gap(8).Align(tk::Align::Center).Children([&] {
    tk::El box = c.Row(key + ":box");
    box.Grow(1)
        .Basis(0)
        .MinWidth(0)
        .Height(34 * k)
        .Padding(0, 10)
        .Gap(6)
        .Radius(9)
        .Background(pal.Field)
        .Align(tk::Align::Center)
        .Children([&] {
          c.Icon(icon("search", 1.8f), 14).TextColor(pal.Muted).Shrink(0);
          c.Box().Grow(1).MinWidth(0).Height(19 * k).Children([&] {
            in = c.TextInput(key, buf.text)
                     .FontSize(14 * k)
                     .TextColor(pal.Text)
                     .Label(text.Label + ": " + text.Value)
                     .Width(tk::Pct(100));
            // The placeholder lies over the input and lets the pointer through, so a click on it
            // still reaches the field.
            if (buf.text.empty()) {
              flatText(c, text.Label,
                       textStyle{.size = 14, .lh = 19, .weight = 400, .color = pal.Muted})
                  .Absolute()
                  .Left(0)
                  .Top(0)
                  .Right(0)
                  .PassThrough();
            }
          });
        });
    // Focus is known only once the input exists, so the border is added to the box after its
    // children.
    if (in.Focused()) {
      box.Border(2, pal.Accent);
      editor.textFocusNow = true;
    }
    if (button != nullptr) {
      btn = toolButton(c, pvKey(v, button->ID), button->Label, true, k, pal);
    }
  });
  // Enter sends the text even if it is unchanged, then presses the paired button, in that order,
  // so the text goes out before the press. Setting `sent` keeps a later flush from sending the
  // same text again.
  if (in.Submitted() && vc != nullptr) {
    vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, text.ID, "text", buf.text);
    buf.sent = buf.text;
    if (button != nullptr) {
      vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, button->ID, "press", {});
    }
  }
  if (button != nullptr && btn.Clicked() && vc != nullptr) {
    // `flushTexts` works on the stored buffers, so this frame's typing is stored first. The buffer
    // is then read back, because the final store would otherwise overwrite the new sent mark with
    // the old one.
    editor.edits[key] = buf;
    editor.flushTexts(vc, v);
    buf = editor.edits[key];
    vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, button->ID, "press", {});
  }
  editor.edits[key] = std::move(buf);
}

void PluginWindow::buttonGroup(tk::Ctx& c, const std::vector<const PluginViewWidget*>& run,
                               PluginViewCommands* vc, float k, const PluginView& v,
                               const Palette& pal) {
  // The group takes its key from the first button, so `run` must not be empty; `widgetBlock`
  // starts it with one.
  c.Row(pvKey(v, "group:" + run.front()->ID))
      .MaxWidth(360 * k)
      .Padding(2)
      .Gap(2)
      .Radius(10)
      .Background(pal.Field)
      .Align(tk::Align::Center)
      .Children([&] {
        for (const PluginViewWidget* w : run) {
          tk::El b = toolButton(c, pvKey(v, w->ID), w->Label, false, k, pal);
          b.Grow(1).Basis(0).MinWidth(0);
          if (b.Clicked() && vc != nullptr) {
            // Sends pending typing of this view before the press, so that the text precedes the
            // action that may depend on it. Fields of other views are not flushed.
            editor.flushTexts(vc, v);
            vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w->ID, "press", {});
          }
        }
      });
}

void PluginWindow::listBlock(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
                             const Palette& pal) {
  if (v.Rows.empty()) return;
  // One pressable row is enough for the card background; a list of messages alone is drawn bare.
  bool card = std::any_of(v.Rows.begin(), v.Rows.end(), [](const auto& r) { return !r.Info; });
  tk::El col = c.Column("pwlist:" + v.ID).Align(tk::Align::Stretch);
  if (card) col.Background(pal.Surface).Radius(12).Padding(4);
  col.Children([&] {
    for (size_t i = 0; i < v.Rows.size(); ++i) {
      const PluginViewRow& r = v.Rows[i];
      if (r.Info) {
        messageRow(c, k, r, pal);
        continue;
      }
      // A separator stands only between two neighbouring pressable rows, never above the first row
      // or next to a message.
      if (i > 0 && !v.Rows[i - 1].Info) {
        c.Box().Height(1).Margin(framework::Insets{0, 12, 0, 12}).Background(pal.Sep);
      }
      // The box reuses the row's key, so its bounds are found under that key next frame and the
      // row can be built again when it comes near.
      if (std::optional<float> h = offscreenRow(c, pvKey(v, r.ID))) {
        // A long list builds only the rows near the view; the others keep
        // their place as boxes of their last height.
        c.Box(pvKey(v, r.ID)).Height(*h).Shrink(0);
        continue;
      }
      listRow(c, vc, k, v, r, pal);
    }
  });
}

std::optional<float> PluginWindow::offscreenRow(tk::Ctx& c, const std::string& key) {
  constexpr float kMargin = 240;
  std::optional<Rect> view = c.LastBounds("pwscroll");
  std::optional<Rect> row = c.LastBounds(key);
  // A row without a measured height must be built to get one. The focused row is also built
  // wherever it is, since a plain box could not hold the keyboard focus.
  if (!view || !row || row->h <= 0 || c.FocusedKey() == key) return std::nullopt;
  // Where the row lands once this frame's scroll offset applies.
  const tk::ScrollState& sc = c.State<tk::ScrollState>("pwscroll");
  // The last bounds reflect the old offset. If it goes from 0 to 300, a row last at 900 is judged
  // at 600. With a view from 100 to 600 it is then built, while without the correction it would
  // lie beyond 840 and stay a box.
  const float y = row->y + (sc.applied_.y - sc.offset.y);
  if (y + row->h >= view->y - kMargin && y <= view->Bottom() + kMargin) return std::nullopt;
  return row->h;
}

// The height is only a minimum, so wrapped titles and subtitles make rows differ; this is why
// `offscreenRow` keeps a height per row. With a null `vc` the row still draws and reacts to
// hovering but sends nothing.
void PluginWindow::listRow(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
                           const PluginViewRow& r, const Palette& pal) {
  tk::El b = c.Button(pvKey(v, r.ID));
  b.AsColumn()
      .Align(tk::Align::Stretch)
      .Justify(tk::Justify::Center)
      .MinHeight(44 * k)
      .Radius(8)
      .Padding(framework::Insets{6, 12, 6, 12})
      .Label(r.Title)
      .Description(r.Title);
  if (b.Hovered()) b.Background(pal.Press);
  b.Children([&] {
    c.Row().Width(tk::Pct(100)).Gap(10).Align(tk::Align::Center).Children([&] {
      // The text column may shrink to nothing while the value keeps its width, so a long title
      // wraps instead of pushing the value out.
      c.Column().Grow(1).Basis(0).MinWidth(0).Gap(1).Align(tk::Align::Start).Children([&] {
        c.Text(r.Title).FontSize(14 * k).FontWeight(600).Lines(2);
        if (!r.Subtitle.empty()) {
          c.Text(r.Subtitle).FontSize(12 * k).TextColor(pal.Muted).Lines(2);
        }
      });
      if (!r.Value.empty()) c.Text(r.Value).FontSize(12.5f * k).TextColor(pal.Muted).Shrink(0);
    });
  });
  if (b.Clicked() && vc != nullptr) {
    vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, r.ID, "press", {});
  }
}

// Builds plain text without a button or a key, so a message cannot be pressed. Empty subtitles and
// values take up no line.
void PluginWindow::messageRow(tk::Ctx& c, float k, const PluginViewRow& r, const Palette& pal) {
  c.Column()
      .Width(tk::Pct(100))
      .Padding(framework::Insets{28, 16, 28, 16})
      .Gap(4)
      .Align(tk::Align::Center)
      .Children([&] {
        auto centred = [&](const std::string& t, float size) {
          c.Text(t)
              .FontSize(size * k)
              .TextColor(pal.Muted)
              .TextAlign(framework::text::Align::Center)
              .Lines(0);
        };
        centred(r.Title, 14);
        if (!r.Subtitle.empty()) centred(r.Subtitle, 12);
        if (!r.Value.empty()) centred(r.Value, 12.5f);
      });
}

}  // namespace sonavel::ui
