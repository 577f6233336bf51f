// The built-in plugin "sonavel.libraryTransfer": the user's library and
// settings in and out of the program as one export document (the library
// store's format). Export goes to a file the user picks; import reads a file
// or downloads an https link, shows a preview of what would be added,
// updated or kept, and applies it only on confirmation.
//
//   librarytransfer::Plugin t({.Library = librarytransfer::NewStoreLibrary(store),
//                              .Fetcher = fetcher, .Dialogs = dialogs, .Files = files,
//                              .Version = "1.4.0", .Platform = "linux",
//                              .Snapshot = describe, .Timeout = 60s});
//   t.OnChange([&] { shell.Refresh(); });
//   State s = t.BeginLink("https://example.org/library.json");   // phase 1: nothing fetched
//   s = t.ConfirmAddress();                                       // phase 2: the preview
//   s = t.Confirm();                                              // phase 3: applied
//
// One import at a time, as a small state machine (Phase): starting a new one
// from any phase drops the previous plan and pending link. Every transition
// calls the change callback, with no lock held, on the thread that made it;
// a cancelled open dialog and the no-op calls (ConfirmAddress without a
// pending link, Confirm without a plan) change nothing and call nothing.
//
// Import links are judged before any download (CheckAddress): only https
// URLs without user information, not naming a local host name or a
// non-public address literal. A host name passes; the fetcher checks the
// addresses it actually connects to.
//
// Errors, in State.Err (by identity where a sentinel): ErrNoFileDialog,
// ErrNotHTTPS, ErrNotPublic, ErrLinksOff, "download: " wrapping the
// fetcher's error, the library's Failure (its Kind and Rule also in ErrKind
// and ErrRule), the dialog's and the file reader's errors.
//
// Threads: every operation may be called from any thread. One mutex guards
// the state, the plan, the pending link and the callback, held only for
// copies; dialogs, file access, downloads and the library run without it,
// so an operation may block as long as a dialog is open or a download lasts
// (at most Timeout). Two concurrent Confirm calls apply the plan at most once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "library/records.h"
#include "library/store.h"
#include "library/transfer.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::librarytransfer {

namespace store = ::sonavel::library;

inline const base::ErrorId ErrNoFileDialog{"no file dialog"};
inline const base::ErrorId ErrNotHTTPS{"import address must be an https URL without user info"};
inline const base::ErrorId ErrNotPublic{"import address is not public"};
inline const base::ErrorId ErrLinksOff{"import links are off"};

// The read cap for an import file: one byte more than the library parses, so
// that an oversized file still reaches the parser's size rule.
inline constexpr size_t kReadCap = store::kMaxImportBytes + 1;

enum Phase : int {
  PhaseIdle = 0,
  PhaseAwaitingAddress = 1,  // a link passed the address check and waits for ConfirmAddress
  PhasePreview = 2,          // a document was read and parsed; the plan waits for Confirm
  PhaseDone = 3,             // applied
  PhaseFailed = 4,           // the last step failed
};

struct State {
  librarytransfer::Phase Phase = PhaseIdle;
  std::string Source;      // the file path or the link; empty when none
  store::Preview Preview;  // what the plan would do
  store::Preview Result;   // what was applied
  base::Error Err;
  std::string ErrKind;  // Kind and Rule of a library Failure in Err, else empty
  std::string ErrRule;
};

// The library store's export and import.
class Library {
 public:
  virtual ~Library() = default;
  virtual base::Result<store::Preview> ApplyImport(const store::ImportPlan& plan) = 0;
  // Sets Skipped of *opts.Report.
  virtual base::Result<std::string> Export(const store::ExportOptions& opts) = 0;
  virtual std::vector<std::string> Favorites() = 0;
  virtual store::Preview PreviewImport(const store::ImportPlan& plan) = 0;
};

// The library store as the Library.
std::shared_ptr<Library> NewStoreLibrary(std::shared_ptr<store::Store> s);

// Downloads an import link within the context.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<std::string> Fetch(const base::Context& ctx, std::string_view link) = 0;
};

// The native open and save dialogs; nullopt when the user cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual base::Result<std::optional<std::string>> OpenFile() = 0;
  virtual base::Result<std::optional<std::string>> SaveFile(const std::string& suggestedName) = 0;
};

// File access: a capped read and an atomic write.
class Files {
 public:
  virtual ~Files() = default;
  // At most `cap` bytes of the file; a longer file is cut without error.
  virtual base::Result<std::string> ReadCapped(const std::string& path, size_t cap) = 0;
  // Replaces the file whole or not at all.
  virtual base::Result<void> WriteAtomic(const std::string& path, std::string_view bytes) = 0;
};

using SnapshotFunc = std::function<std::optional<store::FavoriteSnapshot>(std::string_view id)>;

// Every port but Library may be absent.
struct Config {
  std::shared_ptr<librarytransfer::Library> Library;  // required
  std::shared_ptr<librarytransfer::Fetcher> Fetcher;  // absent: links are refused
  std::shared_ptr<librarytransfer::Dialogs> Dialogs;
  std::shared_ptr<librarytransfer::Files> Files;
  std::string Version;           // written into exports
  std::string Platform;          // written into exports
  std::string CatalogRevision;   // written into exports
  SnapshotFunc Snapshot;         // describes favourites in an export
  base::Duration Timeout{0};     // of one link download; 0 or less: none of its own
  base::Clock* Clock = nullptr;  // null: the system clock; must outlive the plugin
};

struct ExportRequest {
  base::WallTime Now{};  // the zero time: now
};

struct ExportResult {
  std::string Path;
  bool Cancelled = false;  // the user closed the save dialog
  base::Error Err;
  int64_t Favorites = 0;  // the library's favourites after the export
  int64_t Skipped = 0;    // favourites left out of the document
};

// "sonavel.libraryTransfer" 1.0.0, active; nothing else.
pluginhost::Plugin Descriptor();

// Whether an import link may be fetched. Errors: ErrNotHTTPS (not an https
// URL, an empty host, user information), ErrNotPublic ("localhost" or a name
// ending ".localhost", ".local" or ".internal", in any case and with one
// trailing dot; an IPv4 or IPv6 literal, zone or not, that the program's
// destination filter blocks).
base::Result<void> CheckAddress(std::string_view link);

class Plugin {
 public:
  explicit Plugin(Config cfg);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Called after every transition; replaces the previous callback.
  void OnChange(std::function<void()> fn);
  librarytransfer::State State() const;

  // The export document. Errors: the library's.
  base::Result<std::string> ExportBytes(const ExportRequest& req);
  // Asks for a file and writes the export there. The import state is not
  // touched.
  ExportResult ExportToFile();

  // The open dialog, the file and its preview.
  librarytransfer::State BeginFile();
  // The address check; phase 1 without downloading anything.
  librarytransfer::State BeginLink(const std::string& link);
  // Downloads the pending link (blocking up to Timeout) and previews it.
  librarytransfer::State ConfirmAddress();
  // Applies the previewed plan.
  librarytransfer::State Confirm();
  // Back to idle: no plan, no pending link.
  void Cancel();
  void Dismiss();

 private:
  void set(librarytransfer::State s, std::optional<store::ImportPlan> plan, std::string address);
  librarytransfer::State fail(std::string source, base::Error err);
  librarytransfer::State preview(std::string source, std::string_view bytes);
  base::WallTime now() const;
  struct exported {
    std::string bytes;
    int64_t skipped = 0;
  };
  base::Result<exported> exportAt(base::WallTime t);

  const Config cfg_;  // immutable
  mutable std::mutex mu_;
  librarytransfer::State state_;           // guarded by mu_
  std::optional<store::ImportPlan> plan_;  // guarded by mu_
  std::string address_;                    // guarded by mu_
  std::function<void()> onChange_;         // guarded by mu_
};

}  // namespace sonavel::plugins::librarytransfer
