// The views sandboxed plugins publish, as the windows draw them: widget
// views ("widgets/1"), list views ("list.rows/1") and video views
// ("video.player/1"), the model of one plugin window, the action a user
// sends back, and the view editor that the plugin panels of the settings
// window and every plugin window use for text fields, buttons, choices and
// toggles.
//
//   ui::viewEditor ed;                                   // lives with its owner
//   ed.viewBody(c, s, ask<ui::PluginViewCommands>(cmd), k, view, pal);
//   ed.flushTexts(vc, view);                             // before a button press
//
// An action goes back as one `PluginViewAction` call carrying the view's
// `Epoch` and `Revision` as drawn in that frame; the shell drops it when the
// plugin has published a newer revision or started a new epoch meanwhile.
//
// Text fields keep what the user types in an edit buffer per field key
// ("pv:" + package + ":" + view + ":" + widget ID) while the view's revision
// stays; a new revision restarts the buffer from the plugin's `Value`.
//
// Thread safety: values; the editor is used on the UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

struct PluginViewOption {
  std::string ID;  // sent back when chosen
  std::string Label;
  bool operator==(const PluginViewOption&) const = default;
};

// Widget kinds: "text", "button", "choice", "toggle"; others are not drawn.
struct PluginViewWidget {
  std::string ID;  // the target of the widget's actions
  std::string Kind;
  std::string Label;
  std::string Value;  // a text field's text, a choice's option ID
  bool On = false;    // a toggle's state
  std::vector<PluginViewOption> Options;
  bool operator==(const PluginViewWidget&) const = default;
};

struct PluginViewRow {
  std::string ID;  // the target of the row's "press"
  std::string Title;
  std::string Subtitle;
  std::string Value;
  bool Info = false;  // a message row: cannot be pressed
  bool operator==(const PluginViewRow&) const = default;
};

// The video one view asks to play.
struct PluginVideoView {
  std::string URL;
  std::string Title;
  bool Paused = false;
  int64_t StartAt = 0;  // whole seconds
  bool HasStartAt = false;
  bool HasPrevious = false;
  bool HasNext = false;
  double Rate = 0;
  bool HasRate = false;
  bool operator==(const PluginVideoView&) const = default;
};

struct PluginView {
  std::string Package;
  std::string ID;
  std::string Type;  // "widgets/1", "list.rows/1", "video.player/1"
  uint64_t Revision = 0;
  uint64_t Epoch = 0;
  std::vector<PluginViewRow> Rows;
  std::vector<PluginViewWidget> Widgets;
  std::shared_ptr<const PluginVideoView> Video;  // none: no video
};

struct PluginWindowModel {
  std::string Package;
  std::string Title;  // not drawn by the window
  std::vector<PluginView> Views;
  bool FullScreen = false;
};

// The value of an action: none, a string or a bool.
using PluginViewValue = std::variant<std::monostate, std::string, bool>;

// Where the views send what the user does. The shell checks every action
// against the view published now and never makes the caller wait.
class PluginViewCommands {
 public:
  virtual ~PluginViewCommands() = default;
  virtual void PluginViewAction(const std::string& pkg, const std::string& view, uint64_t epoch,
                                uint64_t revision, const std::string& target,
                                const std::string& action, const PluginViewValue& value) = 0;
};

// The element key of a widget or row: "pv:" + package + ":" + view + ":" + id.
std::string pvKey(const PluginView& v, std::string_view id);

// Labels made distinct: a repeated label at position i becomes
// label + " (" + n + ")" for the first n from i + 1 not given out yet.
std::vector<std::string> uniqueLabels(const std::vector<std::string>& labels);

// The edit buffer of one text field.
struct viewEdit {
  uint64_t rev = 0;  // the view revision it belongs to
  std::string text;  // in the field
  std::string sent;  // last sent, or the plugin's value when it started
};

// Edit buffers of the text fields of one owner (the plugins page, a plugin
// window) and the text-focus flags the plugin window reads.
struct viewEditor {
  std::map<std::string, viewEdit> edits;  // never shrinks
  bool textFocus = false;                 // a text field had the keyboard focus last frame
  bool textFocusNow = false;              // one has it in this frame

  // The buffer of a text widget by the buffer rule (not stored yet).
  viewEdit buffer(const std::string& key, const PluginView& v, const PluginViewWidget& w) const;

  // The rows, then the widgets of one view, as the plugin panels draw it.
  void viewBody(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k, const PluginView& v,
                const Palette& pal);
  void viewRow(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
               const PluginViewRow& r, const Palette& pal);
  // One widget of any kind; other kinds draw nothing.
  void viewWidget(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k, const PluginView& v,
                  const PluginViewWidget& w, const Palette& pal);
  // Sends "text" for every text field of the view whose buffer of the
  // view's revision differs from what was last sent.
  void flushTexts(PluginViewCommands* vc, const PluginView& v);
};

// A message row of the plugin panels.
void infoRow(tk::Ctx& c, float k, const PluginViewRow& r, const Palette& pal);

}  // namespace sonavel::ui
