// The dialogs around saving the library to a file and loading it back. The
// App does the work (asks for the file, writes or reads it, previews and
// applies the import); these flows show the native dialogs before and after
// it, with their texts. They run on background tasks of their callers,
// because the dialogs block until the user answers.
//
//   shell::nativePrompter prompter(dialogsOf);
//   shell::appTransfer t(app);
//   if (shell::runExport(t, prompter, "en")) telemetry.FeatureUsed("export");
//   shell::runImportFlow(t, prompter, "ru", t.BeginImportFile());
//
// Every failure of the App arrives as a state or a result and is shown in an
// information box; the flows always leave the App's import state dismissed
// or cancelled, so a later import starts clean. Texts are English and
// Russian here; Korean and Simplified Chinese come from the translation
// tables (ui::Translate).
//
// Thread safety: the flows run on one background task per user action,
// never on the UI thread (the dialogs refuse it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "framework/dialogs/dialogs.h"
#include "library/transfer.h"
#include "plugins/librarytransfer/transfer.h"

namespace sonavel::shell {

// The framework's dialogs once the framework runs; null before.
using DialogsSource = std::function<std::shared_ptr<framework::dialogs::Dialogs>()>;

// Questions and notices.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // True when the user chose the confirm label.
  virtual bool Confirm(const std::string& message, const std::string& detail,
                       const std::string& confirmLabel, const std::string& cancelLabel) = 0;
  virtual void Info(const std::string& message, const std::string& detail) = 0;
};

// Prompter over the framework's message boxes: a question with the buttons
// cancel then confirm (true only for the second, without error), and an
// information box with the framework's own button.
class nativePrompter final : public Prompter {
 public:
  explicit nativePrompter(DialogsSource dialogs) : dialogs_(std::move(dialogs)) {}
  bool Confirm(const std::string& message, const std::string& detail,
               const std::string& confirmLabel, const std::string& cancelLabel) override;
  void Info(const std::string& message, const std::string& detail) override;

 private:
  const DialogsSource dialogs_;
};

// The native open and save dialogs of library files (one filter "Sonavel
// library" for "json"), for the App and the library-transfer plugin, titled
// "Import settings" and "Export settings" in the language `lang` gives (no
// title without it). A closed dialog answers nothing. Errors: the
// framework's (framework::dialogs::ErrUnavailable without dialogs).
class NativeDialogs final : public app::FileDialogs, public plugins::librarytransfer::Dialogs {
 public:
  explicit NativeDialogs(DialogsSource dialogs, std::function<std::string()> lang = nullptr)
      : dialogs_(std::move(dialogs)), lang_(std::move(lang)) {}
  base::Result<std::optional<std::string>> OpenFile() override;
  base::Result<std::optional<std::string>> SaveFile(const std::string& suggestedName) override;

 private:
  std::string title(std::string_view en, std::string_view ru) const;

  const DialogsSource dialogs_;
  const std::function<std::string()> lang_;
};

// What the flows need of the App.
class transferApp {
 public:
  virtual ~transferApp() = default;
  virtual app::ImportState BeginImportFile() = 0;
  virtual void CancelImport() = 0;
  virtual app::ImportState ConfirmImport() = 0;
  virtual void DismissImport() = 0;
  virtual app::ExportResult ExportToFile() = 0;
};

// transferApp over the App (which must outlive it).
class appTransfer final : public transferApp {
 public:
  explicit appTransfer(app::App& a) : a_(a) {}
  app::ImportState BeginImportFile() override { return a_.BeginImportFile(); }
  void CancelImport() override { a_.CancelImport(); }
  app::ImportState ConfirmImport() override { return a_.ConfirmImport(); }
  void DismissImport() override { a_.DismissImport(); }
  app::ExportResult ExportToFile() override { return a_.ExportToFile(); }

 private:
  app::App& a_;
};

// Exports through the App's save dialog. Cancelled: false, nothing shown.
// Written: "Settings exported" with the path and the favourites written,
// true. Failed: "Export failed" with the error, false.
bool runExport(transferApp& a, Prompter& p, std::string_view lang);

// For a state from BeginImportFile or an import link's download: a preview
// asks "Import these settings?" (confirmed: applied and the outcome shown,
// true unless the apply failed; declined: CancelImport once, false); a
// failed state shows "Import failed" with its text and is dismissed; any
// other state (no file chosen) does nothing. False unless applied.
bool runImportFlow(transferApp& a, Prompter& p, std::string_view lang,
                   const app::ImportState& state);

// Six lines "<kind>: <new> new, <updated> updated, <kept> kept".
std::string countsText(std::string_view lang, const library::Preview& preview);
// The text of a failed import by its kind; the error's own text otherwise.
std::string importErrorText(std::string_view lang, const app::ImportState& state);

}  // namespace sonavel::shell
