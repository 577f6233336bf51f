// The per-key state the controls keep between frames (private to the ui
// component: views ask through El).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/text/text.h"
#include "framework/ui/env.h"
#include "framework/ui/node.h"
#include "framework/ui/text_edit.h"

namespace sonavel::framework::ui {

// Frame numbers of what a control reported; a report is current when it
// equals the frame being built.
struct ControlState {
  uint64_t changed = 0, submitted = 0, escaped = 0, gained = 0, lost = 0, chosenAt = 0;
  bool wasFocused = false;
  std::string chosen;
};

// A text input's editing state and what its last layout measured.
struct TextInputState {
  TextEdit edit;
  bool selectAll = false;  // asked by El::SelectAll, done when built
  float scrollX = 0;       // horizontal shift keeping the caret visible (one line)
  std::shared_ptr<const text::Paragraph> para;  // as last laid out
  Rect textBox;       // where that paragraph was drawn (window coordinates)
  std::string shown;  // the text the paragraph holds (masked, with pre-edit)
  bool masked = false;
  size_t preeditAt = 0;      // byte offset of the pre-edit inside `shown`
  bool selecting = false;    // a pointer drag is extending the selection
  size_t selectedRunes = 0;  // the selection's length when last built
};

// A combobox's popup and highlight.
struct ComboState {
  bool open = false;
  bool filtering = false;
  std::string highlighted;           // identifier of the highlighted item
  std::vector<std::string> items;    // identifiers listed in the last frame, in order
  std::vector<std::string> listing;  // being listed in this frame
  NodeId fieldNode = kNoNode;        // the field's element in the frame `fieldFrame`
  uint64_t fieldFrame = 0;
};

}  // namespace sonavel::framework::ui
