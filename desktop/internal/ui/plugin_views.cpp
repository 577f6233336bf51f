/*
 * Draws the rows and widgets of a plugin's view and sends what the user does back through
 * PluginViewCommands, each action with the view's package, ID, epoch and revision. viewBody is the
 * way in and draws the rows before the widgets. Text being typed is kept in `edits` between draws,
 * under the key from pvKey, and is valid for one revision of the view. Drawing a text box stores
 * its buffer there, and a button press sends the unsent ones before the press itself. With a null
 * command receiver everything is still drawn, but nothing is sent.
 */
#include "ui/plugin_views.h"

#include <set>

#include "ui/syscard.h"

namespace sonavel::ui {

// Joins package, view and item, as in "pv:tv:player:name", so equal item IDs in different views
// stay apart. The same string identifies the control to the toolkit and the buffer in `edits`.
std::string pvKey(const PluginView& v, std::string_view id) {
  std::string k = "pv:";
  k += v.Package;
  k += ':';
  k += v.ID;
  k += ':';
  k += id;
  return k;
}

// Keeps order and length, so an index into the result is also an index into `labels`. A repeated
// label gets its position, counted from 1: {"A", "B", "A"} gives "A", "B", "A (3)". If that name
// is taken the number goes up: {"A (3)", "A", "A"} ends with "A (4)".
std::vector<std::string> uniqueLabels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  std::set<std::string> given;
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string l = labels[i];
    if (given.contains(l)) {
      for (size_t n = i + 1;; ++n) {
        std::string cand = labels[i] + " (" + std::to_string(n) + ")";
        if (!given.contains(cand)) {
          l = std::move(cand);
          break;
        }
      }
    }
    given.insert(l);
    out.push_back(std::move(l));
  }
  return out;
}

// Returns a copy and leaves `edits` alone; the caller stores it back. Without a buffer, or with
// one from another revision, it starts from the widget's value with `text` equal to `sent`, so
// nothing counts as unsent.
viewEdit viewEditor::buffer(const std::string& key, const PluginView& v,
                            const PluginViewWidget& w) const {
  auto it = edits.find(key);
  if (it == edits.end() || it->second.rev != v.Revision) {
    return viewEdit{.rev = v.Revision, .text = w.Value, .sent = w.Value};
  }
  return it->second;
}

void viewEditor::flushTexts(PluginViewCommands* vc, const PluginView& v) {
  if (vc == nullptr) return;
  for (const PluginViewWidget& w : v.Widgets) {
    if (w.Kind != "text") continue;
    auto it = edits.find(pvKey(v, w.ID));
    // Skips text typed under another revision and text that was already sent. Text changed and
    // then put back to what was last sent is skipped as well.
    if (it == edits.end() || it->second.rev != v.Revision || it->second.text == it->second.sent) {
      continue;
    }
    vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w.ID, "text", it->second.text);
    // Marks the text as sent, so the next button press does not send it again.
    it->second.sent = it->second.text;
  }
}

void viewEditor::viewBody(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k,
                          const PluginView& v, const Palette& pal) {
  for (const PluginViewRow& r : v.Rows) viewRow(c, vc, k, v, r, pal);
  for (const PluginViewWidget& w : v.Widgets) viewWidget(c, s, vc, k, v, w, pal);
}

void infoRow(tk::Ctx& c, float k, const PluginViewRow& r, const Palette& pal) {
  c.Row()
      .Width(tk::Pct(100))
      .Gap(8)
      .Align(tk::Align::Center)
      .Padding(framework::Insets{4, 6, 4, 6})
      .Children([&] {
        c.Column().Grow(1).MinWidth(0).Gap(1).Align(tk::Align::Start).Children([&] {
          c.Text(r.Title).TextColor(pal.Muted).Lines(0);
          if (!r.Subtitle.empty()) {
            c.Text(r.Subtitle).FontSize(12 * k).TextColor(pal.Muted).Lines(0);
          }
        });
        if (!r.Value.empty()) c.Text(r.Value).FontSize(12.5f * k).TextColor(pal.Muted).Shrink(0);
      });
}

void viewEditor::viewRow(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
                         const PluginViewRow& r, const Palette& pal) {
  // An info row has no button and no key, so it cannot be pressed.
  if (r.Info) return infoRow(c, k, r, pal);
  tk::El b = c.Button(pvKey(v, r.ID));
  b.Label(r.Title)
      .Description(r.Title)
      .AsColumn()
      .Align(tk::Align::Stretch)
      .Radius(6)
      .Padding(framework::Insets{4, 6, 4, 6});
  if (b.Hovered()) b.Background(pal.Press);
  b.Children([&] {
    c.Row().Width(tk::Pct(100)).Gap(8).Align(tk::Align::Center).Children([&] {
      c.Column().Grow(1).MinWidth(0).Gap(1).Align(tk::Align::Start).Children([&] {
        c.Text(r.Title).FontWeight(600).Lines(0);
        if (!r.Subtitle.empty()) {
          c.Text(r.Subtitle).FontSize(12 * k).TextColor(pal.Muted).Lines(0);
        }
      });
      if (!r.Value.empty()) c.Text(r.Value).FontSize(12.5f * k).TextColor(pal.Muted).Shrink(0);
    });
  });
  if (b.Clicked() && vc != nullptr) {
    vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, r.ID, "press", {});
  }
}

void viewEditor::viewWidget(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k,
                            const PluginView& v, const PluginViewWidget& w, const Palette& pal) {
  (void)s;
  const std::string key = pvKey(v, w.ID);
  if (w.Kind == "text") {
    viewEdit buf = buffer(key, v, w);
    c.Text(w.Label).FontSize(12 * k).TextColor(pal.Muted);
    tk::El box = c.Row(key + ":box");
    // An empty handle, filled inside the Children callback below. The focus and submit checks
    // after it rely on that callback having run.
    tk::El in{nullptr, tk::kNoNode};
    box.Height(34 * k)
        .Padding(0, 10)
        .Radius(8)
        .Background(pal.Field)
        .Align(tk::Align::Center)
        .Children([&] {
          in = c.TextInput(key, buf.text)
                   .FontSize(14 * k)
                   .TextColor(pal.Text)
                   .Label(w.Label + ": " + w.Value)
                   .Grow(1)
                   .MinWidth(0);
        });
    if (in.Focused()) {
      box.Border(2, pal.Accent);
      // Set but never cleared here, so one focused box is enough, whatever boxes are drawn after
      // it.
      textFocusNow = true;
    }
    // Submitting sends the text even if it is unchanged. Updating `sent` then keeps a later button
    // press from repeating it.
    if (in.Submitted() && vc != nullptr) {
      vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w.ID, "text", buf.text);
      buf.sent = buf.text;
    }
    // Has to follow the submit handling, so that the stored copy carries the new `sent`.
    edits[key] = std::move(buf);
    return;
  }
  if (w.Kind == "button") {
    if (textButton(c, w.Label, false, pal, key).Clicked() && vc != nullptr) {
      // Texts go first, so the plugin has the current input when the press arrives.
      flushTexts(vc, v);
      vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w.ID, "press", {});
    }
    return;
  }
  if (w.Kind == "choice") {
    std::vector<std::string> raw;
    raw.reserve(w.Options.size());
    for (const PluginViewOption& o : w.Options) raw.push_back(o.Label);
    std::vector<std::string> labels = uniqueLabels(raw);
    // Stays -1 when the value matches no option; the label then names no choice, and nothing is
    // sent until one is picked.
    int sel = -1;
    for (size_t i = 0; i < w.Options.size(); ++i) {
      if (w.Options[i].ID == w.Value) sel = int(i);
    }
    std::string shown = sel >= 0 ? labels[size_t(sel)] : "";
    c.Text(w.Label).FontSize(12 * k).TextColor(pal.Muted);
    int picked = sel;
    tk::El box = c.Select(key, picked, labels).Label(w.Label + ": " + shown);
    if (box.Changed() && picked >= 0 && vc != nullptr) {
      // The first position with the picked label (labels are distinct).
      size_t j = 0;
      while (j < labels.size() && labels[j] != labels[size_t(picked)]) ++j;
      vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w.ID, "choose", w.Options[j].ID);
    }
    return;
  }
  if (w.Kind == "toggle") {
    // A copy for the checkbox to change. The view keeps its own value, so the next draw starts
    // from w.On again.
    bool on = w.On;
    tk::El cb = c.Checkbox(key, on, w.Label);
    if (cb.Changed() && vc != nullptr) {
      vc->PluginViewAction(v.Package, v.ID, v.Epoch, v.Revision, w.ID, "toggle", on);
    }
  }
}

}  // namespace sonavel::ui
