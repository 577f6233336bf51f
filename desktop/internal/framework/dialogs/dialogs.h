// Dialogs: message boxes drawn as the program's own windows, and the
// desktop's file dialogs (the portal's FileChooser, else zenity).
//
//   // On a background task (never the UI thread): blocks that task only.
//   SONAVEL_ASSIGN_OR_RETURN(int chosen, dialogs->Message({
//       .type = dialogs::MessageType::kQuestion,
//       .message = "Import a library from this address?", .detail = address,
//       .buttons = {"Cancel", "Import"}, .defaultIndex = 1, .cancelIndex = 0}));
//   if (chosen == 1) ...
//
//   SONAVEL_ASSIGN_OR_RETURN(auto paths, dialogs->OpenFiles({
//       .filters = {{"Sonavel library", {"json"}}}}));
//   if (paths.empty()) return;                                // cancelled
//
// Message boxes: buttons appear in the order given (none: one "OK"); Enter
// chooses the focused button (the default one at first), Escape and closing
// the window answer `cancelIndex`, Tab and the arrow keys move the focus.
//
// File dialogs block the calling task until the user answers; they are
// meant for background tasks too.
//
// Threads: every method from any thread except the UI thread (ErrUiThread).
// The Application must outlive every call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::app {
class Application;
}

namespace sonavel::framework::dialogs {

// A blocking dialog was asked for on the UI thread, which it would freeze.
inline const base::ErrorId ErrUiThread{"dialogs: called on the UI thread"};
// No file dialog can be shown: no portal and no zenity.
inline const base::ErrorId ErrUnavailable{"dialogs: no file dialog on this desktop"};
// The application quit while the dialog was open.
inline const base::ErrorId ErrQuit{"dialogs: the application has quit"};

enum class MessageType { kInfo, kWarning, kQuestion, kError };

struct MessageBox {
  MessageType type = MessageType::kInfo;
  std::string title;  // the window's title; empty: the program's name
  std::string message;
  std::string detail;
  std::vector<std::string> buttons;  // empty: one "OK"
  int defaultIndex = 0;
  int cancelIndex = 0;  // what Escape and closing the window answer
  // A check box under the texts ("Don't ask again"); empty: none. Space
  // toggles it while it has the focus; its state comes back with the answer.
  std::string checkbox;
};

// The answer of a box: the chosen button and the check box's state.
struct MessageAnswer {
  int button = 0;
  bool checked = false;
  bool operator==(const MessageAnswer&) const = default;
};

struct FileFilter {
  std::string name;                     // "Sonavel library"
  std::vector<std::string> extensions;  // without dots: {"json"}
};

struct OpenOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;  // choose a folder instead of files
  std::string folder;      // where to start; may be empty
};

struct SaveOptions {
  std::string title;
  std::string suggestedName;
  std::string folder;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The index of the chosen button. Errors: ErrUiThread, ErrQuit, window errors.
  virtual base::Result<int> Message(const MessageBox& m) = 0;
  // As Message, with the check box's state. Dialogs without check boxes
  // answer it unticked.
  virtual base::Result<MessageAnswer> Ask(const MessageBox& m) {
    base::Result<int> r = Message(m);
    if (!r) return std::unexpected(r.error());
    return MessageAnswer{*r, false};
  }
  // Chosen paths; empty when cancelled. Errors: ErrUiThread, ErrUnavailable,
  // bus and process errors.
  virtual base::Result<std::vector<std::string>> OpenFiles(const OpenOptions& o) = 0;
  // The chosen path; empty when cancelled. Errors: as OpenFiles.
  virtual base::Result<std::string> SaveFile(const SaveOptions& o) = 0;
};

struct Options {
  app::Application* app = nullptr;                  // for message boxes; required for Message
  const base::dbus::Connection* session = nullptr;  // the portal; null: zenity only
  std::string zenity = "zenity";                    // the fallback program
  std::string appName = "Sonavel";
  // Called on the UI thread with true just before a message box's window
  // shows, and with false once that window is gone: the program's other
  // windows make room for the box and come back after it.
  std::function<void(bool shown)> onBox;
};

std::unique_ptr<Dialogs> NewDesktopDialogs(Options o);

// ---- the message box's view, for its window and for tests ----

struct MessageState {
  // -1: the default button; the number of buttons: the check box.
  int focused = -1;
  int pressed = -1;  // the button under a pointer press
  std::optional<int> chosen;
  bool checked = false;
};
// Handles the frame's input and builds the box. Keys: "msgbox-message",
// "msgbox-detail", "msgbox-button:<i>", "msgbox-checkbox".
void MessageView(ui::Ctx& c, const MessageBox& m, MessageState& st);
// The window size that fits the texts, in logical pixels.
Size MessageWindowSize(const MessageBox& m);

// ---- pure helpers ----

// A file:// URI's local path ("" for other URIs or bad escapes).
std::string PathFromFileURI(std::string_view uri);
// zenity's arguments for the options.
std::vector<std::string> ZenityOpenArgs(const OpenOptions& o);
std::vector<std::string> ZenitySaveArgs(const SaveOptions& o);

}  // namespace sonavel::framework::dialogs
