#include "shell/panel_commands.h"

namespace sonavel::shell {

void PanelCommands::ToggleFavorite(const std::string& id) {
  s_.writes().Do([this, id] {
    s_.toggleFavoriteReported(id);
    s_.Changed();
  });
}

void PanelCommands::RecordSearch(const std::string& query) {
  s_.writes().Do([this, query] {
    s_.recordSearchReported(query);
    s_.Changed();
  });
}

void PanelCommands::MoveFavorite(const std::string& id, int index) {
  s_.writes().Do([this, id, index] {
    s_.facade().MoveFavorite(id, index);
    s_.Changed();
  });
}

void PanelCommands::SetAnalyticsConsent(bool on) {
  if (!s_.Settings) return;
  s_.Settings->SetBool("analytics", on);
  s_.Settings->SetBool("consentAsked", true);
}

void PanelCommands::SetBool(const std::string& key, bool on) {
  if (s_.Settings) s_.Settings->SetBool(key, on);
}

}  // namespace sonavel::shell
