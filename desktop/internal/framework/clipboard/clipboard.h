// The clipboard: UTF-8 text and PNG images, as the X server's CLIPBOARD
// selection, served by our own selection owner (so images and large texts
// work, whatever the toolkit offers).
//
//   auto clip = clipboard::NewX11Clipboard({});
//   SONAVEL_ASSIGN_OR_RETURN(uint64_t mark, (*clip)->WriteText(link));
//   ... later, only if the user has not copied anything since:
//   (*clip)->ClearIfUnchanged(mark);
//   (*clip)->WriteImage(sharePng);
//   SONAVEL_ASSIGN_OR_RETURN(std::string text, (*clip)->ReadText());
//
// What we put there lives as long as this object (there is no clipboard
// manager contract here): other programs read it from us while we run.
// Large contents travel in pieces (the INCR protocol) both ways.
//
// Threads: every method from any thread; reads wait at most
// `Options::readTimeout` for the other program. Requests of other programs
// are served on the task "clipboard.x11".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::framework::clipboard {

// No X server could be reached (or it went away).
inline const base::ErrorId ErrNoDisplay{"clipboard: no X display"};
// The clipboard holds no text.
inline const base::ErrorId ErrEmpty{"clipboard: no text on the clipboard"};
// The clipboard's owner did not answer in time.
inline const base::ErrorId ErrTimeout{"clipboard: the owner did not answer"};
// The content is larger than Options::maxRead.
inline const base::ErrorId ErrTooLarge{"clipboard: content too large"};
// WriteImage was given something other than a PNG.
inline const base::ErrorId ErrNotPng{"clipboard: not a PNG image"};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts text (UTF-8) on the clipboard; returns a mark for ClearIfUnchanged.
  // Errors: ErrNoDisplay, "clipboard: could not own the clipboard".
  virtual base::Result<uint64_t> WriteText(std::string_view utf8) = 0;
  // Puts a PNG image on the clipboard. Errors: ErrNotPng, as WriteText.
  virtual base::Result<uint64_t> WriteImage(std::string_view png) = 0;
  // The clipboard's text. Errors: ErrEmpty, ErrTimeout, ErrTooLarge, ErrNoDisplay.
  virtual base::Result<std::string> ReadText() = 0;
  // Empties the clipboard when it still holds what the write that returned
  // `mark` put there; true when it did. Errors: ErrNoDisplay.
  virtual base::Result<bool> ClearIfUnchanged(uint64_t mark) = 0;
};

struct Options {
  std::string display;  // empty: $DISPLAY
  std::chrono::milliseconds readTimeout{2000};
  size_t maxRead = 16 << 20;
};

// Errors: ErrNoDisplay.
base::Result<std::unique_ptr<Clipboard>> NewX11Clipboard(Options o = {});

}  // namespace sonavel::framework::clipboard
