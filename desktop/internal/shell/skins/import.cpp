/*
 * Takes a UI package from a file the user picks to the active skin, and switches back to the
 * default skin on request. An import hops between threads: a task picks, reads and inspects the
 * file and asks the question, the UI thread previews the package, and a second task stores it and
 * commits. The locale, the bytes and the inspected state travel along as copies in the lambdas,
 * while `p_` is shared through `this`, so the object must outlive its tasks and posted functions.
 * The order matters: the commit comes only after the package is stored, and a failed store cancels
 * the preview instead.
 */
#include "shell/skins/import.h"

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/task.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace {

// In bytes, 32 * 1024 * 1024. A file of exactly this size is still accepted; one byte more is
// refused.
constexpr size_t kMaxPackage = 33554432;

}  // namespace

base::Result<std::string> readUIPackage(const std::filesystem::path& path) {
  // A regular file only: the open of a pipe or a device could wait forever on
  // the import's task, with nothing on screen.
  auto bytes = base::files::ReadFile(path, kMaxPackage);
  // Only the size error is reworded, so that the user sees the limit. Other read errors pass
  // through with their own text, which ends up as the detail of the warning box.
  if (!bytes && base::Is(bytes.error(), base::files::ErrTooLarge)) {
    return base::Error::New(fmt::format("package exceeds {} bytes", kMaxPackage));
  }
  return bytes;
}

// Starts with the package id and adds a line for each field that is present, so a sparse package
// gives a short text without empty labels.
std::string importDetail(std::string_view locale, const ActivationState& s) {
  std::string d = s.PackageID;
  if (!s.Version.empty()) d += "\n" + ui::Translate(locale, "Version", "Версия") + " " + s.Version;
  if (!s.Publisher.empty()) {
    d += "\n" + ui::Translate(locale, "Publisher", "Издатель") + ": " + s.Publisher;
  }
  // The first 16 characters and an ellipsis stand for the whole hash: 64 characters "c" show as 16
  // of them. A shorter hash gets no line at all.
  if (s.ContentHash.size() >= 16) d += "\nSHA-256: " + s.ContentHash.substr(0, 16) + "\u2026";
  if (!s.Capabilities.empty()) {
    d += "\n" + ui::Translate(locale, "Capabilities", "Возможности") + ": ";
    for (size_t i = 0; i < s.Capabilities.size(); ++i) {
      if (i > 0) d += ", ";
      d += s.Capabilities[i];
    }
  }
  return d;
}

SkinImport::SkinImport(SkinImportPorts ports) : p_(std::move(ports)) {}

void SkinImport::task(std::string name, std::function<void()> fn) {
  if (p_.StartTask) {
    p_.StartTask(std::move(name), std::move(fn));
  } else {
    base::StartTask(std::move(name), std::move(fn));
  }
}

// Has to run on a task, because the dialogs refuse the UI thread. An empty `err` gives a box
// without detail. The box is the last step of reporting, so its own failure is dropped.
void SkinImport::warn(const std::string& locale, std::string_view en, std::string_view ru,
                      const base::Error& err) {
  framework::dialogs::MessageBox m{.type = framework::dialogs::MessageType::kWarning,
                                   .message = ui::Translate(locale, en, ru),
                                   .detail = err ? err.Text() : std::string()};
  base::Ignore(p_.Dialogs->Message(m));
}

void SkinImport::ImportPackage() {
  // Fetched once, before the task starts, so all boxes of one import speak the same language even
  // if the setting changes meanwhile.
  std::string locale = p_.Locale ? p_.Locale() : std::string("en");
  if (p_.Activator == nullptr || p_.Storage == nullptr) {
    task("shell.importPackage", [this, locale] {
      warn(locale, "Package installation is unavailable", "Установка пакетов недоступна", {});
    });
    return;
  }
  task("shell.importPackage", [this, locale] {
    auto paths = p_.Dialogs->OpenFiles(
        {.title = ui::Translate(locale, "Install UI Package", "Установить UI-пакет"),
         .filters = {{.name = "Sonavel UI package", .extensions = {"sonavel-ui"}}}});
    // A failed dialog, a cancelled one and an empty path all end the import silently. If several
    // paths come back, the first one counts.
    if (!paths || paths->empty() || paths->front().empty()) return;
    auto bytes = readUIPackage(paths->front());
    if (!bytes) {
      return warn(locale, "Could not read the package", "Не удалось прочитать пакет",
                  bytes.error());
    }
    // Inspecting comes before the question, since the state it returns supplies the id, version
    // and hash the user is asked about. A file that is no package is reported here, and no
    // question appears.
    auto state = p_.Activator->Inspect(*bytes);
    if (!state) {
      return warn(locale, "The package could not be loaded", "Не удалось загрузить пакет",
                  state.error());
    }
    confirmImportPackage(locale, *bytes, *state);
  });
}

void SkinImport::confirmImportPackage(const std::string& locale, const std::string& bytes,
                                      const ActivationState& state) {
  // The button order carries meaning: 0 is Cancel, 1 is Install, and both the indexes below and
  // the test of the answer rely on it.
  framework::dialogs::MessageBox m{
      .type = framework::dialogs::MessageType::kQuestion,
      .message = ui::Translate(locale, "Install UI package?", "Установить UI-пакет?"),
      .detail = importDetail(locale, state),
      .buttons = {ui::Translate(locale, "Cancel", "Отмена"),
                  ui::Translate(locale, "Install", "Установить")},
      .defaultIndex = 1,
      .cancelIndex = 0};
  auto answer = p_.Dialogs->Message(m);
  // A dialog error counts as a refusal. Up to here nothing has been previewed or stored, so there
  // is nothing to undo.
  if (!answer || *answer != 1) return;
  // Captured by value, because the posted function may run after this method has returned and its
  // reference parameters are gone.
  p_.Post([this, locale, bytes, state] {
    if (auto ok = p_.Activator->Preview(bytes, {}, true); !ok) {
      base::Error err = ok.error();
      // Back to a task for the box, as this code runs on the UI thread. `err` is a copy, since
      // `ok` ends with the if statement.
      task("shell.importPackage", [this, locale, err] {
        warn(locale, "The package could not be loaded", "Не удалось загрузить пакет", err);
      });
      return;
    }
    task("shell.importPackage.save", [this, locale, bytes, state] { save(locale, bytes, state); });
  });
}

void SkinImport::save(const std::string& locale, const std::string& bytes,
                      const ActivationState& state) {
  base::Result<void> stored;
  // A storage that keeps versions gets the content hash too, so two builds of the same package id
  // can lie side by side. A plain storage is given the id alone.
  if (auto* v = dynamic_cast<VersionedPackageStorage*>(p_.Storage)) {
    stored = v->WriteVersion(state.PackageID, state.ContentHash, bytes);
  } else {
    stored = p_.Storage->Write(state.PackageID, bytes);
  }
  if (!stored) {
    warn(locale, "Could not save the package", "Не удалось сохранить пакет", stored.error());
    base::Ignore(p_.Activator->CancelPreview());
    return;
  }
  if (auto ok = p_.Activator->ApplyPreview(); !ok) {
    warn(locale, "Could not activate the package", "Не удалось активировать пакет", ok.error());
    return;
  }
  // This runs on a task, so the callback goes through `Post` to reach the UI thread. It is left
  // out after a failed store or commit.
  if (p_.Changed) p_.Post(p_.Changed);
}

// Works directly on the calling UI thread, without a question. Without an activator or default
// skin bytes it does nothing; only the warning after a failure needs a task.
void SkinImport::ResetSkin() {
  if (p_.Activator == nullptr || p_.DefaultSkin.empty()) return;
  if (auto ok = p_.Activator->UseDefault(p_.DefaultSkin); !ok) {
    std::string locale = p_.Locale ? p_.Locale() : std::string("en");
    base::Error err = ok.error();
    task("shell.importPackage", [this, locale, err] {
      warn(locale, "Could not switch the skin", "Не удалось сменить скин", err);
    });
    return;
  }
  if (p_.Refreshed) p_.Refreshed();
}

}  // namespace sonavel::shell
