// Library import and export, the App's side: dialogs, the link download,
// the import state the shell shows and the order of the steps. The file
// format, its checks and the merge are the library's. While a Transfer port
// is attached every operation hands over to it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "app/app.h"
#include "app/export_files.h"
#include "base/files/files.h"
#include "base/url/url.h"

namespace sonavel::app {

namespace {

using namespace std::chrono_literals;

// One byte more than the library reads, so an oversized file still reaches
// its size rule.
constexpr size_t kReadCap = library::kMaxImportBytes + 1;
constexpr base::Duration kLinkTimeout = 60s;

}  // namespace

// Reads until the end of the file or until cap bytes are held, whichever comes first. A result of
// exactly cap bytes may therefore be cut short; the import passes a cap one above the library's
// maximum, so a cut file is still too large to be accepted.
base::Result<std::string> ReadCapped(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::files::SysError("open", path, errno);
  base::files::Fd owned(fd);
  std::string out;
  char buf[64 * 1024];
  while (out.size() < cap) {
    // The smaller of buffer and remaining room is asked for, so the result never grows past cap.
    // With 10 bytes of room left, at most 10 are read.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::files::SysError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<void> WriteExportFile(const std::string& path, std::string_view bytes,
                                   const base::files::Ops* ops) {
  // Mode 0600 leaves the export readable and writable by its owner only.
  return base::files::WriteAtomic(path, bytes,
                                  {.mode = 0600, .tempPrefix = ".sonavel-export-", .ops = ops});
}

// ---- setters ----

void App::SetFileDialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::scoped_lock lock(mu_);
  ie_.dialogs = std::move(dialogs);
}
void App::SetFetcher(std::shared_ptr<app::Fetcher> fetcher) {
  std::scoped_lock lock(mu_);
  ie_.fetcher = std::move(fetcher);
}
void App::SetAppInfo(std::string version, std::string platform) {
  std::scoped_lock lock(mu_);
  ie_.version = std::move(version);
  ie_.platform = std::move(platform);
}
void App::SetCatalogRevision(std::string revision) {
  std::scoped_lock lock(mu_);
  ie_.catRev = std::move(revision);
}
void App::SetImportChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  ie_.changed = std::move(fn);
}
void App::SetPopularSettingsChanged(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  ie_.popular = std::move(fn);
}

// ---- state ----

std::shared_ptr<app::Transfer> App::transferPort() {
  // Callers get their own reference, so they call the port without holding mu_ and it lives until
  // their call ends.
  std::scoped_lock lock(mu_);
  return ie_.transfer;
}

void App::importChanged() {
  std::function<void()> changed;
  {
    std::scoped_lock lock(mu_);
    changed = ie_.changed;
  }
  // Called after the lock is released, because a listener will want to read ImportState, which
  // takes mu_ itself.
  if (changed) changed();
}

app::ImportState App::ImportState() {
  std::shared_ptr<app::Transfer> port;
  app::ImportState copy;
  {
    std::scoped_lock lock(mu_);
    port = ie_.transfer;
    copy = ie_.state;
  }
  // While a port is attached its state is the one shown, and the App's own copy is ignored. The
  // port is asked outside the lock.
  return port ? port->State() : copy;
}

// Replaces state and plan under one lock, so ConfirmImport cannot pair one import's plan with
// another's source. A null plan means there is nothing to confirm. Listeners are told after the
// lock is released.
app::ImportState App::setImport(std::shared_ptr<const library::ImportPlan> plan,
                                app::ImportState state) {
  std::function<void()> changed;
  {
    std::scoped_lock lock(mu_);
    ie_.state = state;
    ie_.plan = std::move(plan);
    changed = ie_.changed;
  }
  if (changed) changed();
  return state;
}

app::ImportState App::failImport(const std::string& source, const base::Error& err) {
  app::ImportState st{.Phase = ImportFailed, .Source = source, .Err = err};
  // Only a library failure carries a kind and a rule; for other errors, such as a failed read,
  // both keep their defaults.
  if (const auto* f = base::As<library::Failure>(err)) {
    st.ErrKind = f->Kind;
    st.ErrRule = f->Rule;
  }
  // The null plan drops any earlier preview, so a confirm after a failure applies nothing.
  return setImport(nullptr, std::move(st));
}

// ---- export ----

// The export's station lookup runs under the library store's lock, and the
// per-frame Model holds the App's mutex while it reads the store: taking the
// App's mutex here would let the two wait on each other. So the lookup works
// on what it took beforehand (the station list and the catalog reader) and
// never takes the App's mutex, nor remembers catalog rows.
std::function<std::optional<library::FavoriteSnapshot>(std::string_view)> App::exportSnapshots() {
  stationsView stations;
  std::shared_ptr<CatalogReader> reader;
  {
    std::scoped_lock lock(mu_);
    stations = stationsNowLocked();
    reader = reader_;
  }
  return [stations = std::move(stations),
          reader](std::string_view id) -> std::optional<library::FavoriteSnapshot> {
    std::optional<catalog::Station> st;
    if (const catalog::Station* s = stations.find(std::string(id))) st = *s;
    // The reader is asked only for a non-empty ID that the station list does not hold, so a listed
    // station wins over its catalog row.
    if (!st && reader && !id.empty()) st = reader->Station(id);
    if (!st) return std::nullopt;
    library::FavoriteSnapshot snap{.Name = st->Name};
    if (!st->Genre.empty()) snap.Genres = {st->Genre};
    return snap;
  };
}

ExportResult App::ExportToFile() {
  if (auto port = transferPort()) return port->ExportToFile();
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<Library> lib;
  std::string version, platform, catRev;
  {
    std::scoped_lock lock(mu_);
    dialogs = ie_.dialogs;
    lib = libLocked();
    version = ie_.version;
    platform = ie_.platform;
    catRev = ie_.catRev;
  }
  if (!dialogs) return {.Err = ErrNoFileDialog};
  // One reading of the clock serves both the suggested file name and the export, so the two cannot
  // disagree.
  base::WallTime now = clock_.Now();
  base::Result<std::optional<std::string>> chosen = dialogs->SaveFile(library::ExportFileName(now));
  if (!chosen) return {.Err = chosen.error()};
  // The outer result holds a dialog error, the inner optional is empty when the user closed the
  // dialog. Nothing has been exported or written at this point.
  if (!*chosen) return {.Cancelled = true};
  const std::string& path = **chosen;

  library::ExportReport report;
  library::ExportOptions opts{
      .AppVersion = version.empty() ? "0.0.0" : version,
      .Platform = platform,
      .CatalogRevision = catRev,
      .Snapshot = exportSnapshots(),
      .Now = now,
      .Report = &report,
  };
  base::Result<std::string> bytes = lib->Export(opts);
  // The path is returned with the error from here on, so the caller can name the file that was not
  // written.
  if (!bytes) return {.Path = path, .Err = bytes.error()};
  if (auto w = WriteExportFile(path, *bytes); !w) return {.Path = path, .Err = w.error()};
  return {.Path = path,
          .Favorites = static_cast<int64_t>(lib->Favorites().size()),
          .Skipped = report.Skipped};
}

// ---- import ----

app::ImportState App::BeginImportFile() {
  if (auto port = transferPort()) return port->BeginFile();
  std::shared_ptr<FileDialogs> dialogs;
  {
    std::scoped_lock lock(mu_);
    dialogs = ie_.dialogs;
  }
  if (!dialogs) return failImport("", ErrNoFileDialog);
  base::Result<std::optional<std::string>> chosen = dialogs->OpenFile();
  if (!chosen) return failImport("", chosen.error());
  // Closing the dialog leaves the earlier state and its plan in place, and listeners are not
  // called.
  if (!*chosen) return ImportState();
  const std::string& path = **chosen;
  base::Result<std::string> bytes = ReadCapped(path, kReadCap);
  if (!bytes) return failImport(path, bytes.error());
  return previewImport(path, *bytes);
}

app::ImportState App::BeginImportURL(const std::string& address) {
  if (auto port = transferPort()) return port->BeginLink(address);
  base::Result<base::url::URL> u = base::url::Parse(address);
  // Only an https address with a host and without user details goes on to the download. Plain
  // http, or a name before the host, ends here as a failed import.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) {
    return failImport(address, ErrImportAddress);
  }
  std::shared_ptr<app::Fetcher> fetcher;
  {
    std::scoped_lock lock(mu_);
    fetcher = ie_.fetcher;
  }
  if (!fetcher) return failImport(address, ErrImportLinksOff);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kLinkTimeout);
  base::Result<std::string> bytes = fetcher->Fetch(ctx, address);
  // Called before the result is looked at, so the timeout is released after a failed download too.
  cancel();
  if (!bytes) return failImport(address, base::Errorf("download: {}", bytes.error()));
  return previewImport(address, *bytes);
}

app::ImportState App::previewImport(const std::string& source, std::string_view bytes) {
  base::Result<library::ImportPlan> plan = library::ParseImport(bytes);
  if (!plan) return failImport(source, plan.error());
  // Must come before the plan is moved into the stored state by the next statement. The stored
  // plan is the one ConfirmImport applies, so the source is not read or downloaded again.
  library::Preview preview = library()->PreviewImport(*plan);
  return setImport(std::make_shared<const library::ImportPlan>(std::move(*plan)),
                   {.Phase = ImportPreview, .Source = source, .Preview = std::move(preview)});
}

std::pair<std::string, std::string> App::popularSettings() {
  std::shared_ptr<Library> lib = library();
  // A missing setting reads as a text no stored value can be, so that
  // deleting an empty value still counts as a change.
  auto raw = [&lib](std::string_view key) {
    std::optional<std::string> v = lib->Setting(key);
    // An unset key gives an empty text, a stored empty value gives "=", and a stored DE gives
    // "=DE".
    return v ? "=" + *v : std::string();
  };
  return {raw(geo::kSettingCountry), raw(geo::kSettingLanguage)};
}

// Both confirm paths end here, whether or not the import succeeded. The caller must have read
// `before` ahead of the import; the popular callback fires only if the country or language setting
// differs from it now.
void App::afterConfirm(const std::pair<std::string, std::string>& before,
                       const std::function<void()>& popular) {
  libraryChanged();
  runPopular(true);
  if (popular && popularSettings() != before) popular();
}

app::ImportState App::ConfirmImport() {
  if (auto port = transferPort()) return confirmThrough(port);
  std::shared_ptr<const library::ImportPlan> plan;
  std::string source;
  std::function<void()> popular;
  std::shared_ptr<Library> lib;
  {
    std::scoped_lock lock(mu_);
    plan = ie_.plan;
    source = ie_.state.Source;
    popular = ie_.popular;
    lib = libLocked();
  }
  // Without a plan the current state comes back unchanged, so a second confirm after a finished
  // import applies nothing again.
  if (!plan) return ImportState();
  auto before = popularSettings();
  base::Result<library::Preview> applied = lib->ApplyImport(*plan);
  // Runs before the error check, so the App refreshes after a failed apply as well, and before
  // listeners hear of the final state.
  afterConfirm(before, popular);
  // Either outcome clears the plan, so another try has to begin with the file or link again.
  if (!applied) return failImport(source, applied.error());
  return setImport(nullptr, {.Phase = ImportDone, .Source = source, .Result = *applied});
}

// The port applies the import, but the App still compares the settings around it and refreshes
// itself. The state returned is the port's; the App's own stays as it was.
app::ImportState App::confirmThrough(const std::shared_ptr<app::Transfer>& port) {
  std::function<void()> popular;
  {
    std::scoped_lock lock(mu_);
    popular = ie_.popular;
  }
  auto before = popularSettings();
  app::ImportState st = port->Confirm();
  afterConfirm(before, popular);
  return st;
}

void App::CancelImport() {
  if (auto port = transferPort()) return port->Cancel();
  // Resets to the default state and forgets the plan, so a later confirm finds nothing to apply.
  // Listeners are called even if no import was open.
  setImport(nullptr, {});
}

void App::DismissImport() {
  if (auto port = transferPort()) return port->Dismiss();
  // Without a port this has the same effect as CancelImport; the two differ only in which method
  // of the port they reach.
  setImport(nullptr, {});
}

}  // namespace sonavel::app
