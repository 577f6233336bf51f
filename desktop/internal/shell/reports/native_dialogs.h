// The crash-report flow's native dialogs on the application framework: the
// offer's warning box with its check box, and the save dialog of reports.
//
//   cfg.Dialog = [d](const CrashDialogSpec& s) { return nativeCrashDialog(*d, s); };
//   cfg.SaveDialog = [d](std::string_view name) { return nativeSaveDialog(*d, name); };
//
// Threads: both block the calling background task until the user answers;
// never call them on the UI thread (the framework refuses).
#pragma once

#include <string_view>
#include <utility>

#include <vector>

#include "diag/builders.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "shell/reports/crashreport.h"

namespace sonavel::shell {

// A CrashDialogSpec as the framework's message box of type "warning".
framework::dialogs::MessageBox crashMessageBox(const CrashDialogSpec& spec);

// Shows the offer and returns the kind of the pressed button and the check
// box's state; an error or an unknown index is "don't send", unticked.
std::pair<CrashDialogResult, base::Error> nativeCrashDialog(framework::dialogs::Dialogs& d,
                                                            const CrashDialogSpec& spec);

// The save dialog with the suggested name and one filter "Zip archive"
// for "zip"; chosen when there was no error and the path is not empty.
base::Result<SaveChoice> nativeSaveDialog(framework::dialogs::Dialogs& d,
                                          std::string_view suggestedName);

// Whether an XRandR output is a built-in panel: its name begins with
// "eDP", "LVDS" or "DSI".
bool builtInOutput(std::string_view output);

// The framework's screens as the report lists them: bounds, scale, primary
// and built in.
std::vector<diag::DisplayInfo> reportDisplays(const std::vector<framework::app::DisplayInfo>& ds);

}  // namespace sonavel::shell
