// The station forms of the main panel: add a custom station by its stream
// address (checked live through the shell), edit one, and request a station
// for the catalog. While a form is open it replaces the panel's content; the
// form scene and its bodies are methods of Panel (panel.h). This header
// holds what the forms and the shell share: the stream-check record, the
// refusal of a save, and the checks and texts of the form.
//
//   if (!ui::validStreamURL(" HTTP://radio.example/live.mp3 ")) ...   // true: trimmed
//   base::Error e = shell.AddStation(url, name, desc, unchecked);      // stationAdder
//   ui::FormError kind = ui::formErrorKind(e);   // "duplicate", or "other" for any error
//   flatText(c, ui::formErrText(f.s, kind), st);
//
// A shell refuses a save with base::Error::Of(FormErr{"duplicate"}) (or any
// error that wraps one); any other error counts as "other".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The state of the shell's stream check: 0 none, 1 checking, 2 passed,
// 3 failed.
enum AddState : int { addNone = 0, addChecking = 1, addPassed = 2, addFailed = 3 };

// The current stream-check record (the shell's; read every frame).
struct AddCheck {
  std::string URL;  // the trimmed address the record belongs to
  AddState State = addNone;
  std::string Detail;  // passed: format and bit rate; failed: an error text
  std::string Name;    // the name the stream announces (passed); may be empty
};

// The kind of a refused save: "secret", "invalid", "too_long", "duplicate",
// "other"; empty for none.
using FormError = std::string;

// The error value of a refused save.
struct FormErr {
  FormError Kind;
  // "ui: station form refused: " and the kind.
  std::string Text() const { return "ui: station form refused: " + Kind; }
};

// The address, trimmed, parses as a URL with scheme http or https (any
// case) and a host.
bool validStreamURL(std::string_view text);
// The address, trimmed, parses, has scheme http and a non-empty user name
// or password.
bool loginOverHTTP(std::string_view text);
// The refusal's text in the record's language; empty for no kind.
std::string formErrText(const strs& s, const FormError& kind);
// No error: empty; a FormErr (or one wrapped) with a kind: that kind;
// anything else: "other".
FormError formErrorKind(const base::Error& err);

}  // namespace sonavel::ui
