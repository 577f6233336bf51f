// The visualizer controller: between the visualizer window and the
// visualizer plugins. It picks the package and provider on show, asks once
// per package for the photosensitivity notice, begins and ends the visual
// session with the package's router, feeds audio analysis frames at the
// router's pace, keeps the last draw list the plugin returned, counts
// quarantines (the third switches the plugin off), honours reduced motion
// with still frames on request, and carries out the window's commands.
//
//   shell::visualizer viz({.Host = &host, .Analysis = &analysis,
//                          .Generation = [&] { return app.Model().Playback.Gen; },
//                          .NewWindow = newVisualWindow});
//   host.SetVisualSink([&](auto& pkg, auto& o) { viz.Visual(pkg, o); });
//   viz.Open();                   // the tray's "Visualizer"
//   ... the window's listeners: windowShown, windowHidden, fullScreenChanged
//   ... the view: Model() every frame, the VisualizerCommands
//   viz.windowHidden();           // quit
//
// Phases: 0 notice, 1 running, 2 stopped (quarantined or could not begin;
// TryAgain may restart), 3 off (third quarantine of the run: the plugin is
// switched off), 4 nothing to show (reported, never stored).
//
// Locks: `mu_` guards every field. It is held while calling the host, the
// router's Begin/Retry/VisualRate, the analysis Subscribe and the notice and
// style services, so the order is mu_ before those; it is never held while
// calling the window, ReducedMotion, VisualPackages (read first),
// StoreStyle, Generation, Snapshot, InvokeVisual, EndVisual, Unsubscribe or
// while waiting for the feed task. Threads: the UI thread (model, commands,
// window events), the feed task "shell.visualFeed", the short tasks
// "shell.visualQuarantine", "shell.visualDisable", "shell.visualStill", and
// router tasks delivering outcomes to Visual.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audioanalysis/snapshot.h"
#include "base/clock.h"
#include "pluginrouter/router.h"
#include "shell/extui/host_ports.h"
#include "ui/visualizer_window.h"

namespace sonavel::shell {

class analysisFeed;
class visualizer;

// The visualizer window.
class visualWindow {
 public:
  virtual ~visualWindow() = default;
  virtual void Focus() = 0;
  virtual void Hide() = 0;
  virtual void Invalidate() = 0;
  virtual void SetFullScreen(bool on) = 0;
  virtual void Show() = 0;
};

// The audio analysis as the visualizer reads it.
class visualAnalysis {
 public:
  virtual ~visualAnalysis() = default;
  virtual audioanalysis::SnapshotPtr Snapshot(audioanalysis::Source source, uint64_t gen) = 0;
  virtual void Subscribe() = 0;
  virtual void Unsubscribe() = 0;
};

// The shell's analysis feed (may be null: nothing to subscribe, no snapshot).
class shellAnalysisOf final : public visualAnalysis {
 public:
  explicit shellAnalysisOf(std::function<analysisFeed*()> feed) : feed_(std::move(feed)) {}
  audioanalysis::SnapshotPtr Snapshot(audioanalysis::Source source, uint64_t gen) override;
  void Subscribe() override;
  void Unsubscribe() override;

 private:
  std::function<analysisFeed*()> feed_;
};

struct visualizerConfig {
  visualHost* Host = nullptr;
  visualAnalysis* Analysis = nullptr;
  std::function<uint64_t()> Generation;
  base::Clock* Clock = nullptr;                        // null: the system clock
  std::function<bool()> ReducedMotion;                 // empty: never
  std::function<bool(const std::string&)> NoticeSeen;  // empty: always accepted
  std::function<void(const std::string&)> MarkNotice;
  std::function<std::string(const std::string&)> StyleOf;
  std::function<void(const std::string&, const std::string&)> StoreStyle;
  std::function<std::unique_ptr<visualWindow>(visualizer&)> NewWindow;
  std::function<void(std::string name, std::function<void()> fn)> StartTask;  // empty: diag's
};

// The plugin's draw list in the view's form.
std::shared_ptr<const ui::visualizer::DrawList> drawListOf(const pluginruntime::DrawList& d);

class visualizer final : public ui::VisualizerCommands {
 public:
  explicit visualizer(visualizerConfig cfg);
  ~visualizer() override;
  visualizer(const visualizer&) = delete;
  visualizer& operator=(const visualizer&) = delete;

  void Open();
  bool Available();
  void windowShown();
  void windowHidden();
  void fullScreenChanged(bool on);
  ui::VisualizerModel Model();

  // ---- VisualizerCommands ----
  void CanvasSize(int width, int height) override;
  void Choose(const std::string& package, const std::string& provider) override;
  void Close() override;
  void Continue() override;
  void ExitFullScreen() override;
  void PlayAnimation() override;
  void RequestStill() override;
  void SetPaused(bool on) override;
  void ToggleFullScreen() override;
  void TryAgain() override;

  // The host's visual sink (router tasks).
  void Visual(const std::string& package, const pluginrouter::VisualOutcome& o);

  // ---- read by tests ----
  int aspect();
  uint64_t epoch();
  bool session();
  bool feeding();

 private:
  struct feedLoop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    bool fired = false;
  };

  void startLocked();
  void beginLocked();
  void startFeedLocked();
  void stopSession(uint64_t epoch);
  void stopFeed();
  void feedTask(std::shared_ptr<feedLoop> f, std::shared_ptr<visualRouter> r);
  void tick();
  void send();
  std::string styleLocked(const std::string& pkg);
  std::string displayProviderLocked(const std::string& pkg);
  std::vector<ui::VisualizerChoice> choices(const std::vector<std::string>& pkgs);
  void changed();
  void task(std::string name, std::function<void()> fn);
  bool reducedNow();
  static void endFeed(const std::shared_ptr<feedLoop>& f);

  const visualizerConfig cfg_;
  base::Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<visualWindow> win_;                     // guarded by mu_
  bool visible_ = false;                                  // guarded by mu_
  std::string pkg_;                                       // guarded by mu_
  std::map<std::string, std::string> style_;              // guarded by mu_
  ui::VisualizerPhase phase_ = ui::kVisWarning;           // guarded by mu_
  std::shared_ptr<const ui::visualizer::DrawList> draw_;  // guarded by mu_
  int rate_ = 0;                                          // guarded by mu_
  bool fullScreen_ = false;                               // guarded by mu_
  bool paused_ = false;                                   // guarded by mu_
  bool playAnim_ = false;                                 // guarded by mu_
  bool reduced_ = false;                                  // guarded by mu_
  int aspect_ = 1666;                                     // guarded by mu_
  std::shared_ptr<visualRouter> router_;                  // guarded by mu_
  bool session_ = false;                                  // guarded by mu_
  bool subscribed_ = false;                               // guarded by mu_
  uint64_t epoch_ = 0;                                    // guarded by mu_
  std::shared_ptr<feedLoop> feed_;                        // guarded by mu_
  bool stillBusy_ = false;                                // guarded by mu_
  std::map<std::string, int> quarantines_;                // guarded by mu_
};

}  // namespace sonavel::shell
