/*
 * Turns the flow's crash offer and save request into framework dialogs and translates the answers
 * back. The box is built from the same spec that later interprets the button index, so indexes and
 * buttons stay matched. It also converts the framework's screens into the form the report lists.
 */
#include "shell/reports/native_dialogs.h"

#include <string>

namespace sonavel::shell {

namespace dialogs = framework::dialogs;

dialogs::MessageBox crashMessageBox(const CrashDialogSpec& spec) {
  return {.type = dialogs::MessageType::kWarning,
          .message = spec.Message,
          .detail = spec.Detail,
          .buttons = spec.Buttons,
          .defaultIndex = spec.DefaultIndex,
          .cancelIndex = spec.CancelIndex,
          .checkbox = spec.CheckboxLabel};
}

std::pair<CrashDialogResult, base::Error> nativeCrashDialog(dialogs::Dialogs& d,
                                                            const CrashDialogSpec& spec) {
  base::Result<dialogs::MessageAnswer> a = d.Ask(crashMessageBox(spec));
  // Errors take the same path as answers, so the fallback to "Don't Send" is decided in one place.
  if (!a) return crashDialogAnswer(spec, std::unexpected(a.error()));
  return crashDialogAnswer(spec, MessageBoxAnswer{a->button, a->checked});
}

base::Result<SaveChoice> nativeSaveDialog(dialogs::Dialogs& d, std::string_view suggestedName) {
  base::Result<std::string> path = d.SaveFile(
      {.suggestedName = std::string(suggestedName), .filters = {{"Zip archive", {"zip"}}}});
  if (!path) return std::unexpected(path.error());
  // An empty path is a cancelled dialog: a success with nothing chosen.
  return SaveChoice{*path, !path->empty()};
}

bool builtInOutput(std::string_view output) {
  // The comparison is case-sensitive, so "eDP-1" matches while "edp-1" and "DP-1" don't.
  return output.starts_with("eDP") || output.starts_with("LVDS") || output.starts_with("DSI");
}

std::vector<diag::DisplayInfo> reportDisplays(const std::vector<framework::app::DisplayInfo>& ds) {
  std::vector<diag::DisplayInfo> out;
  for (const framework::app::DisplayInfo& d : ds) {
    // The casts drop any fraction of the bounds.
    out.push_back({.Width = int(d.bounds.w),
                   .Height = int(d.bounds.h),
                   .Scale = d.scale,
                   .Primary = d.primary,
                   .Internal = builtInOutput(d.output)});
  }
  return out;
}

}  // namespace sonavel::shell
