// The panel's command object: what the native panel and the skin widgets
// ask of the shell. Playback commands go to the shell's command facade at
// once (the sleep timer through the shell, which marks it for the reports);
// favourite and search-history writes, with their reports, go to the serial
// write queue, in the order the user acted, and each pokes the refresh when
// done.
//
//   shell::PanelCommands cmds(*shell);
//   ui::Panel panel([&] { return shell->Model(); }, &cmds);
//
// Threads: the panel calls on the UI thread; the queued writes run on the
// write queue's task. The Shell must outlive the object.
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell.h"
#include "ui/commands.h"
#include "ui/podview.h"

namespace sonavel::shell {

class PanelCommands final : public ui::Commands,
                            public ui::genToggler,
                            public ui::liveSkipper,
                            public ui::sleepSetter,
                            public ui::consenter,
                            public ui::boolSetter,
                            public ui::linkOpener,
                            public ui::podDiscoverer {
 public:
  explicit PanelCommands(Shell& s) : s_(s) {}

  void Select(const std::string& id) override { s_.facade().Select(id); }
  void Toggle() override { s_.facade().Toggle(); }
  void ToggleAt(uint64_t gen) override { s_.ToggleAt(gen); }
  void SetVolume(double v) override { s_.facade().SetVolume(v); }
  void ToggleMute() override { s_.facade().ToggleMute(); }
  void SkipToLive() override { s_.facade().SkipToLive(); }
  void SetSleepTimer(base::Duration d) override { s_.SetSleepTimer(d); }
  // On the write queue, then the change notice.
  void ToggleFavorite(const std::string& id) override;
  void RecordSearch(const std::string& query) override;
  void MoveFavorite(const std::string& id, int index) override;
  // The welcome card's answers: stored through the settings controller.
  void SetAnalyticsConsent(bool on) override;
  void SetBool(const std::string& key, bool on) override;
  // The podcast directory's categories and trending shows (nothing without
  // the podcast bridge).
  void LoadPodcastCategories() override { s_.LoadPodcastCategories(); }
  void LoadPodcastTrending(const std::string& lang, int category) override {
    s_.LoadPodcastTrending(lang, category);
  }
  void OpenAboutLink(const std::string& name) override { s_.OpenAboutLink(name); }

 private:
  Shell& s_;
};

}  // namespace sonavel::shell
