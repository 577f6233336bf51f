// The panel's commands, carried out through the shell's command facade, so
// that a click takes the same route as the tray, the shortcuts and the
// media keys.
//
// Threads: the UI thread (the facade queues its own work).
#pragma once

#include <string>

#include "shell/shell.h"
#include "ui/commands.h"
#include "ui/podview.h"

namespace sonavel::startup {

class panelCommands final : public ui::Commands,
                            public ui::consenter,
                            public ui::boolSetter,
                            public ui::linkOpener,
                            public ui::podDiscoverer {
 public:
  // The Shell must outlive this object.
  explicit panelCommands(shell::Shell& s) : shell_(s) {}

  void MoveFavorite(const std::string& id, int index) override;
  void RecordSearch(const std::string& query) override;
  void Select(const std::string& id) override;
  void SetVolume(double volume) override;
  void Toggle() override;
  void ToggleFavorite(const std::string& id) override;
  void ToggleMute() override;
  // The welcome card's answers: stored through the settings controller.
  void SetAnalyticsConsent(bool on) override;
  void SetBool(const std::string& key, bool on) override;
  // The podcast directory's categories and trending shows (nothing without
  // the podcast bridge).
  void LoadPodcastCategories() override { shell_.LoadPodcastCategories(); }
  void LoadPodcastTrending(const std::string& lang, int category) override {
    shell_.LoadPodcastTrending(lang, category);
  }
  void OpenAboutLink(const std::string& name) override;

 private:
  shell::Shell& shell_;
};

}  // namespace sonavel::startup
