/*
 * Puts the export and import work of the App between native dialogs. A flow calls the App through
 * transferApp, turns the state or result it gets back into text in the asked language, and hands
 * that to a Prompter. An import preview needs a yes before ConfirmImport runs, and then the
 * outcome is shown before the state is dismissed. The dialog classes hold no dialog of their own:
 * they ask their source again on each call and cope with null.
 */
#include "shell/core/transfer.h"

#include <initializer_list>

#include "ui/texts.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;

const std::vector<dialogs::FileFilter> kLibraryFilter = {{"Sonavel library", {"json"}}};

// The pattern with each "%s" or "%d" replaced by the next argument.
std::string fill(std::string pattern, std::initializer_list<std::string> args) {
  // Where the next search starts. It moves past each inserted argument, so a percent sign inside
  // one is not taken for a placeholder: with "%s\nFavorites: %d" and the path "/tmp/50%d.json",
  // the search for the count starts at 14, after the path.
  size_t at = 0;
  for (const std::string& a : args) {
    size_t p = pattern.find('%', at);
    // Steps over a percent sign followed by any other character, which stays in the text.
    while (p != std::string::npos && p + 1 < pattern.size() && pattern[p + 1] != 's' &&
           pattern[p + 1] != 'd') {
      p = pattern.find('%', p + 1);
    }
    // With more arguments than placeholders the rest are dropped; with fewer, the leftover
    // placeholders stay as written.
    if (p == std::string::npos || p + 1 >= pattern.size()) break;
    pattern.replace(p, 2, a);
    at = p + a.size();
  }
  return pattern;
}

std::string tr(std::string_view lang, std::string_view en, std::string_view ru) {
  return ui::Translate(lang, en, ru);
}

// Arguments are filled in by position, so every translation of the pattern must keep the order
// name, new, updated, kept.
std::string countLine(std::string_view lang, std::string_view en, std::string_view ru,
                      const library::Counts& c) {
  // Russian names each number after its word: a count before "новых" reads
  // wrong for 1, 21, 2 or 3 ("1 новых"), and the word after it fits every count.
  return fill(
      tr(lang, "%s: %d new, %d updated, %d kept",
         "%s: новых — %d, обновлено — %d, без изменений — %d"),
      {tr(lang, en, ru), std::to_string(c.Add), std::to_string(c.Update), std::to_string(c.Keep)});
}

}  // namespace

bool nativePrompter::Confirm(const std::string& message, const std::string& detail,
                             const std::string& confirmLabel, const std::string& cancelLabel) {
  auto d = dialogs_ ? dialogs_() : nullptr;
  // Without dialogs the question counts as declined, so nothing is applied that the user was not
  // asked about.
  if (!d) return false;
  auto chosen = d->Message({.type = dialogs::MessageType::kQuestion,
                            .message = message,
                            .detail = detail,
                            .buttons = {cancelLabel, confirmLabel}});
  // The answer is an index into the buttons above: 0 is cancel, 1 is confirm. Reordering the
  // buttons means changing this number too.
  return chosen && *chosen == 1;
}

// A notice that cannot be shown is dropped; the calling flow still returns its own outcome.
void nativePrompter::Info(const std::string& message, const std::string& detail) {
  auto d = dialogs_ ? dialogs_() : nullptr;
  if (!d) return;
  (void)d->Message({.type = dialogs::MessageType::kInfo, .message = message, .detail = detail});
}

// Asks for the language each time a dialog opens, so a change of language shows in the next one.
std::string NativeDialogs::title(std::string_view en, std::string_view ru) const {
  return lang_ ? tr(lang_(), en, ru) : std::string();
}

base::Result<std::optional<std::string>> NativeDialogs::OpenFile() {
  auto d = dialogs_ ? dialogs_() : nullptr;
  if (!d) return dialogs::ErrUnavailable;
  SONAVEL_ASSIGN_OR_RETURN(
      std::vector<std::string> paths,
      d->OpenFiles({.title = title("Import settings", "Импортировать настройки"),
                    .filters = kLibraryFilter}));
  // An empty list means the dialog was closed, which is a success without a value and not an
  // error.
  if (paths.empty()) return std::optional<std::string>();
  return std::optional<std::string>(paths.front());
}

base::Result<std::optional<std::string>> NativeDialogs::SaveFile(const std::string& suggested) {
  auto d = dialogs_ ? dialogs_() : nullptr;
  if (!d) return dialogs::ErrUnavailable;
  SONAVEL_ASSIGN_OR_RETURN(
      std::string path, d->SaveFile({.title = title("Export settings", "Экспортировать настройки"),
                                     .suggestedName = suggested,
                                     .filters = kLibraryFilter}));
  if (path.empty()) return std::optional<std::string>();
  return std::optional<std::string>(path);
}

// Serves both the question before an import and the notice after it, so the two list the same
// kinds in the same order.
std::string countsText(std::string_view lang, const library::Preview& p) {
  return countLine(lang, "Favorites", "Избранное", p.Favorites) + "\n" +
         countLine(lang, "Custom stations", "Свои станции", p.CustomStations) + "\n" +
         countLine(lang, "Station settings", "Настройки станций", p.Overrides) + "\n" +
         countLine(lang, "Equalizer presets", "Пресеты эквалайзера", p.EQPresets) + "\n" +
         countLine(lang, "Saved tracks", "Сохранённые треки", p.SavedTracks) + "\n" +
         countLine(lang, "App settings", "Настройки приложения", p.Settings);
}

std::string importErrorText(std::string_view lang, const app::ImportState& s) {
  const std::string& kind = s.ErrKind;
  if (kind == "parse" || kind == "schema" || kind == "semantic") {
    return tr(lang, "The file is not a valid Sonavel settings file.",
              "Файл не является файлом настроек Sonavel.");
  }
  if (kind == "too-large") return tr(lang, "The file is too large.", "Файл слишком большой.");
  if (kind == "unsupported-schema") {
    return tr(lang, "The file is from a newer version of Sonavel.",
              "Файл создан более новой версией Sonavel.");
  }
  // Kinds without a text above, such as "hash", end here; without an error the text is empty.
  return s.Err ? s.Err.Text() : std::string();
}

bool runExport(transferApp& a, Prompter& p, std::string_view lang) {
  app::ExportResult r = a.ExportToFile();
  // Checked before the error, so a cancelled export stays silent whatever else the result holds.
  if (r.Cancelled) return false;
  if (r.Err) {
    p.Info(tr(lang, "Export failed", "Не удалось экспортировать"), r.Err.Text());
    return false;
  }
  p.Info(tr(lang, "Settings exported", "Настройки экспортированы"),
         fill(tr(lang, "%s\nFavorites: %d", "%s\nИзбранное: %d"),
              {r.Path, std::to_string(r.Favorites)}));
  return true;
}

bool runImportFlow(transferApp& a, Prompter& p, std::string_view lang,
                   const app::ImportState& state) {
  const std::string failed = tr(lang, "Import failed", "Не удалось импортировать");
  if (state.Phase == app::ImportPreview) {
    bool yes = p.Confirm(tr(lang, "Import these settings?", "Импортировать эти настройки?"),
                         state.Source + "\n\n" + countsText(lang, state.Preview),
                         tr(lang, "Import", "Импортировать"), tr(lang, "Cancel", "Отмена"));
    if (!yes) {
      a.CancelImport();
      return false;
    }
    app::ImportState done = a.ConfirmImport();
    // The state returned by ConfirmImport decides, not the one passed in, which still describes
    // the preview.
    bool ok = done.Phase != app::ImportFailed;
    if (ok) {
      p.Info(tr(lang, "Import finished", "Импорт завершён"), countsText(lang, done.Result));
    } else {
      p.Info(failed, importErrorText(lang, done));
    }
    // Runs after the notice for success and failure alike. The declined path returns earlier,
    // having cancelled instead.
    a.DismissImport();
    return ok;
  }
  if (state.Phase == app::ImportFailed) {
    p.Info(failed, importErrorText(lang, state));
    a.DismissImport();
  }
  return false;
}

}  // namespace sonavel::shell
