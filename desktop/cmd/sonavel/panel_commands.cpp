/*
 * Passes the panel's actions on to the shell and keeps no state of its own: playback, search and
 * favourites go through the command facade, fetched anew on each call, and switches go to the
 * settings. Where the facade or the settings are absent, the action is dropped without an error.
 */
#include "panel_commands.h"

#include "shell/commands.h"

namespace sonavel::startup {

// New of Shell always wraps a facade in its switch; without one (a shell
// built bare) the panel only shows.
void panelCommands::MoveFavorite(const std::string& id, int index) {
  if (auto f = shell_.commands()) f->MoveFavorite(id, index);
}
void panelCommands::RecordSearch(const std::string& query) {
  if (auto f = shell_.commands()) f->RecordSearch(query);
}
void panelCommands::Select(const std::string& id) {
  if (auto f = shell_.commands()) f->Select(id);
}
void panelCommands::SetVolume(double volume) {
  if (auto f = shell_.commands()) f->SetVolume(volume);
}
void panelCommands::Toggle() {
  if (auto f = shell_.commands()) f->Toggle();
}
void panelCommands::ToggleFavorite(const std::string& id) {
  if (auto f = shell_.commands()) f->ToggleFavorite(id);
}
void panelCommands::ToggleMute() {
  if (auto f = shell_.commands()) f->ToggleMute();
}

void panelCommands::SetAnalyticsConsent(bool on) {
  if (!shell_.Settings) return;
  shell_.Settings->SetBool("analytics", on);
  // Set after a refusal too: with `on` false, "analytics" becomes false and "consentAsked" true,
  // which tells a no from no answer yet.
  shell_.Settings->SetBool("consentAsked", true);
}
void panelCommands::SetBool(const std::string& key, bool on) {
  if (shell_.Settings) shell_.Settings->SetBool(key, on);
}
void panelCommands::OpenAboutLink(const std::string& name) { shell_.OpenAboutLink(name); }

}  // namespace sonavel::startup
