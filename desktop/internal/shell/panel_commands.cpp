/*
 * Carries the panel's actions to the shell or to the part that does the work, mostly as a null
 * check and a plain forward on the caller's thread. Three commands differ: toggling a favourite,
 * moving one by index and recording a search are queued as writes and followed by a change notice.
 * The station forms return an error when their part is absent, where other commands do nothing or
 * give an empty answer. The local file rows are converted once and kept until the source list
 * changes.
 */
#include "shell/panel_commands.h"

#include "app/app.h"
#include "shell/nowplaying/coverfiles.h"
#include "shell/content/custom_stations.h"
#include "shell/core/fault.h"
#include "shell/content/favorites.h"
#include "shell/content/history.h"
#include "shell/nowplaying/local_covers.h"
#include "shell/content/local_music.h"
#include "shell/content/streamcheck.h"

namespace sonavel::shell {

// The id is captured by value because the caller's string may be gone when the queue runs the
// write. The closure also holds this object, which therefore has to live until the queued writes
// have run.
void PanelCommands::ToggleFavorite(const std::string& id) {
  s_.writes().Do([this, id] {
    s_.toggleFavoriteReported(id);
    // The notice comes after the write, inside the same queued step, so a refresh it causes can
    // already read the new state.
    s_.Changed();
  });
}

void PanelCommands::RecordSearch(const std::string& query) {
  s_.writes().Do([this, query] {
    s_.recordSearchReported(query);
    s_.Changed();
  });
}

// The index is passed on unchecked, and it is applied to the list as it stands when the queue
// reaches this write, after the earlier ones.
void PanelCommands::MoveFavorite(const std::string& id, int index) {
  s_.writes().Do([this, id, index] {
    s_.facade().MoveFavorite(id, index);
    s_.Changed();
  });
}

// A refused retry (a stale generation, nothing to retry) shows in the next
// model, as every playback command's outcome does.
void PanelCommands::RetryAt(uint64_t gen) {
  if (p_.app) (void)p_.app->RetryAt(gen);
}
void PanelCommands::Retry() {
  if (p_.app) p_.app->Retry();
}
void PanelCommands::OtherStream(const std::string& stationID) {
  if (p_.app) p_.app->OtherStream(stationID);
}
// Touches no part and drops the station id: the fault event does not say which station was meant.
void PanelCommands::ChangeAddress(const std::string&) { fault("changeaddress", "internal", {}); }

void PanelCommands::RenameFavorite(const std::string& id, const std::string& name) {
  if (p_.favs) p_.favs->RenameFavorite(id, name);
}
void PanelCommands::RemoveFavorite(const std::string& id) {
  if (p_.favs) p_.favs->RemoveFavorite(id);
}
void PanelCommands::UndoRemoveFavorite(const std::string& id) {
  if (p_.favs) p_.favs->UndoRemoveFavorite(id);
}
void PanelCommands::DismissShortcutHint() {
  if (p_.favs) p_.favs->DismissShortcutHint();
}
void PanelCommands::ToastClosed(const std::string& toastID) {
  if (p_.favs) p_.favs->ToastClosed(toastID);
}

// Moves by id go to the local music part, not to the favourites part or the write queue that
// MoveFavorite uses.
void PanelCommands::MoveFavoriteBefore(const std::string& id, const std::string& before) {
  if (p_.local) p_.local->MoveFavoriteBefore(id, before);
}
void PanelCommands::PlayLocalFavorite(const std::string& id) {
  if (p_.local) p_.local->PlayLocalFavorite(id);
}
void PanelCommands::RemoveLocalFavorite(const std::string& id) {
  if (p_.local) p_.local->RemoveLocalFavorite(id);
}
// Takes a row of the local files list, where the two commands above take a favourite's id.
void PanelCommands::ToggleLocalFavorite(int row) {
  if (p_.local) p_.local->ToggleLocalFavorite(row);
}

base::Error PanelCommands::AddStation(const std::string& url, const std::string& name,
                                      const std::string& description, bool unchecked) {
  // A missing part is reported as a closed write queue, so the caller gets an error and does not
  // take the station as saved. The two edit commands do the same.
  if (!p_.customs) return base::Error(ErrWriteQueueClosed);
  return p_.customs->AddStation(url, name, description, unchecked);
}
base::Error PanelCommands::EditStation(const std::string& id, const std::string& url,
                                       const std::string& name, const std::string& description) {
  if (!p_.customs) return base::Error(ErrWriteQueueClosed);
  return p_.customs->EditStation(id, url, name, description);
}
base::Error PanelCommands::EditStationWith(const std::string& id, const std::string& url,
                                           const std::string& name, const std::string& description,
                                           const ui::EditStationOpts& opts) {
  if (!p_.customs) return base::Error(ErrWriteQueueClosed);
  // The view's options and the shell's are separate types with the same name. An option added to
  // the view's type has to be copied here too, or it is lost without a compile error.
  return p_.customs->EditStationWith(id, url, name, description,
                                     EditStationOpts{.RemoveLogin = opts.RemoveLogin});
}

void PanelCommands::ClearSearches() {
  if (p_.history) p_.history->ClearSearches();
}
void PanelCommands::RemoveSearch(const std::string& query) {
  if (p_.history) p_.history->RemoveSearch(query);
}
void PanelCommands::RestoreSearches(const std::vector<std::string>& queries) {
  if (p_.history) p_.history->RestoreSearches(queries);
}
void PanelCommands::SeekAt(uint64_t gen, base::Duration position) {
  if (p_.seek) p_.seek->SeekAt(gen, position);
}
void PanelCommands::CheckStreamURL(const std::string& url) {
  if (p_.check) p_.check->CheckStreamURL(url);
}
void PanelCommands::ShareStation(const std::string& text, const std::string& shareURL,
                                 const std::string& coverPath) {
  if (p_.sharing) p_.sharing->ShareStation(text, shareURL, coverPath);
}

// Calling an empty std::function throws, so the window callbacks are tested like the pointers.
void PanelCommands::OpenSettings(const std::string& section) {
  if (p_.openSettings) p_.openSettings(section);
}
void PanelCommands::OpenAbout() {
  if (p_.openAbout) p_.openAbout();
}
void PanelCommands::OpenEqualizer() {
  if (p_.openEqualizer) p_.openEqualizer();
}

void PanelCommands::PlayLastFile(const std::string& id) {
  if (p_.playLastFile) p_.playLastFile(id);
}

void PanelCommands::DeleteLogs() {
  if (p_.diagnostics) p_.diagnostics->DeleteLogs();
}
void PanelCommands::OpenLogFolder() {
  if (p_.diagnostics) p_.diagnostics->OpenLogFolder();
}
void PanelCommands::PrepareReport(const std::string& note) {
  if (p_.diagnostics) p_.diagnostics->PrepareReport(note);
}

// No value means that there is no playlist to show, which differs from a playlist with no rows.
std::optional<app::SharedList<ui::localRow>> PanelCommands::LocalRows() {
  if (!p_.local || !p_.local->PlaylistAvailable()) return std::nullopt;
  app::SharedList<plugins::localmusic::Row> from = p_.local->LocalRows();
  // The views ask on every frame, so this test comes before any copying. While the source is the
  // same list, the same converted list is handed out again.
  if (from.SameAs(localFrom_)) return localRows_;
  std::vector<ui::localRow> out;
  out.reserve(from.size());
  for (const plugins::localmusic::Row& r : from) {
    // Fields are copied one by one, so a field added to the row has to be added here as well to
    // reach the panel.
    out.push_back({.Display = r.Display,
                   .Artist = r.Artist,
                   .Title = r.Title,
                   .Playing = r.Playing,
                   .Favorite = r.Favorite,
                   .Index = r.Index,
                   .Album = r.Album,
                   .Genre = r.Genre,
                   .HasCover = r.HasCover,
                   .Current = r.Current});
  }
  // The source and the rows made from it are replaced together. Updating only the source would
  // make the next call return old rows as current. The move waits until the loop is done, since
  // the loop reads from that list.
  localFrom_ = std::move(from);
  localRows_ = app::SharedList<ui::localRow>(std::move(out));
  return localRows_;
}
std::string PanelCommands::LocalFolderName() {
  return p_.local ? p_.local->LocalFolderName() : std::string();
}
void PanelCommands::RevealLocalFolder() {
  if (p_.local) p_.local->RevealLocalFolder();
}
bool PanelCommands::LocalShuffle() { return p_.local && p_.local->LocalShuffle(); }
void PanelCommands::SetLocalShuffle(bool on) {
  if (p_.local) p_.local->SetLocalShuffle(on);
}
void PanelCommands::LocalSelect(int index) {
  if (p_.local) p_.local->LocalSelect(index);
}
// Needs both the thumbnails and the controller. The raw pointer stays valid for the call because
// the parts struct shares ownership of the controller. A cover that cannot be given comes back as
// an empty string, the same as a missing part.
std::string PanelCommands::LocalCover(int index) {
  if (!p_.thumbs || !p_.localController) return {};
  return p_.thumbs->LocalCover(p_.localController.get(), index).value_or(std::string());
}
void PanelCommands::OpenMusicFolder() {
  if (p_.local) p_.local->OpenMusicFolder();
}

void PanelCommands::PlayLANChannel(const app::LANChannel& channel) {
  if (p_.app) p_.app->PlayLANChannel(channel);
}

void PanelCommands::SetAnalyticsConsent(bool on) {
  if (!s_.Settings) return;
  s_.Settings->SetBool("analytics", on);
  // Stored for a refusal too, so "asked and declined" can be told from "not asked yet". The answer
  // is written before the mark that says it was given.
  s_.Settings->SetBool("consentAsked", true);
}

// The key goes to the settings as given; without a settings controller the change is dropped.
void PanelCommands::SetBool(const std::string& key, bool on) {
  if (s_.Settings) s_.Settings->SetBool(key, on);
}

}  // namespace sonavel::shell
