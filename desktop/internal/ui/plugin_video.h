// The video controller of a plugin window: it follows the video request of
// the window's first video view with one native player ("engine") and
// reports back to the plugin what the player does: its phase ("playing",
// "paused", "ended", "failed"), its progress in whole seconds (at most every
// 5 s while playing, never twice the same), the rate the user chose, and
// the user's wish for the previous or next item.
//
//   ui::PluginVideoController v(ui::OpenVideoURL, &extWindows);   // the shell's window set
//   v.Apply(model);                     // after every new window model
//   ...                                 // each frame of the window and its picture in picture:
//   v.Poll();
//   v.SeekBy(std::chrono::seconds(5));  // the controls
//   v.Close();                          // the window closes
//
// The controller has no thread and no timer: the shell applies models, the
// windows poll after every frame, and the controls call the commands.
//
// `OpenVideoURL` opens only through the toolkit's native player, which
// fetches every byte through the program's HTTP client behind the network
// gate and the destination filter; a player fetching on its own would
// bypass offline mode and the filter.
//
// Thread safety: UI thread only; the engine's own threads are the player's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "framework/ui/video.h"
#include "framework/video/player.h"
#include "ui/plugin_views.h"

namespace sonavel::ui {

using VideoDuration = std::chrono::nanoseconds;

// One open native player.
class VideoEngine {
 public:
  virtual ~VideoEngine() = default;
  virtual void Close() = 0;
  virtual VideoDuration Duration() = 0;
  virtual bool Ended() = 0;
  virtual bool Failed() = 0;
  virtual void Pause() = 0;
  virtual void Play() = 0;
  virtual bool Playing() = 0;
  virtual VideoDuration Position() = 0;
  virtual bool Ready() = 0;
  virtual void Seek(VideoDuration position) = 0;
  virtual void SetVolume(double v) = 0;
  // What the toolkit's video element draws; none without pictures.
  virtual std::shared_ptr<const framework::ui::VideoSurface> Surface() = 0;
  virtual double Volume() = 0;
};
// Optional on an engine: its playback rate.
class VideoRateEngine {
 public:
  virtual ~VideoRateEngine() = default;
  virtual double Rate() = 0;
  virtual void SetRate(double r) = 0;
};
// Optional on an engine: the handle of the system's own player (0: none).
class NativePlayerEngine {
 public:
  virtual ~NativePlayerEngine() = default;
  virtual uintptr_t NativePlayer() = 0;
};

// Makes an engine for an address.
using VideoOpener = std::function<base::Result<std::unique_ptr<VideoEngine>>(const std::string&)>;

// The phase and "previous"/"next" reports.
class PluginVideoEvents {
 public:
  virtual ~PluginVideoEvents() = default;
  virtual void PluginVideoEvent(const std::string& pkg, const std::string& view, uint64_t epoch,
                                uint64_t revision, const std::string& event) = 0;
};
// Optional on the same sink: progress in whole seconds and the user's rate.
class PluginVideoProgressEvents {
 public:
  virtual ~PluginVideoProgressEvents() = default;
  virtual void PluginVideoProgress(const std::string& pkg, const std::string& view, uint64_t epoch,
                                   uint64_t revision, int64_t position, int64_t duration) = 0;
  virtual void PluginVideoRate(const std::string& pkg, const std::string& view, uint64_t epoch,
                               uint64_t revision, double rate) = 0;
};

struct PluginVideoState {
  bool Open = false;
  bool Unavailable = false;  // opening the current address failed
  bool Ready = false;
  bool Playing = false;
  bool Ended = false;
  bool Failed = false;
  VideoDuration Position{};
  VideoDuration Duration{};  // 0 or less until known
  double Volume = 1;
  std::string Title;
  double Rate = 1;
  bool CanRate = false;
  std::shared_ptr<const framework::ui::VideoSurface> Surface;
};

class PluginVideoController {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `out` may be null (nothing is reported); it must outlive the controller.
  PluginVideoController(VideoOpener open, PluginVideoEvents* out);
  ~PluginVideoController();
  PluginVideoController(const PluginVideoController&) = delete;
  PluginVideoController& operator=(const PluginVideoController&) = delete;

  void SetClock(Clock now) { now_ = std::move(now); }
  // Follows the first video view of the model; closes without one.
  void Apply(const PluginWindowModel& m);
  // Reads the engine and reports phase and progress.
  void Poll();
  void Play();
  void Pause();
  // Ends the wait for the start position; negative positions seek to 0.
  void Seek(VideoDuration position);
  // Relative to the engine's position, kept within 0 and the duration.
  void SeekBy(VideoDuration offset);
  // Clamped to 0..1 (NaN ignored); kept for later engines too.
  void SetVolume(double v);
  // 0.25 to 4 on an engine with a rate; reported to the plugin.
  void SetRate(double r);
  void Previous();
  void Next();
  // Final progress, the engine closed; `Open` is false afterwards.
  void Close();
  uintptr_t NativePlayer();
  PluginVideoState State();

 private:
  void report(const std::string& event);
  struct values {
    int64_t pos = 0, dur = 0;
    bool ok = false;
  };
  values progressValues();
  void sendProgress(bool forced);
  void emitProgress(const std::function<values()>& vals);
  void sendEndProgress();
  bool applyRate(double r);
  void seekStart(int64_t startAt);

  VideoOpener open_;
  PluginVideoEvents* out_;
  std::string pkg_, id_;
  uint64_t epoch_ = 0, rev_ = 0;
  std::string title_;
  std::unique_ptr<VideoEngine> eng_;
  std::string url_;
  bool unavailable_ = false;
  bool paused_ = false;
  int64_t startAt_ = 0;
  bool hasStartAt_ = false;
  std::string phase_;
  double volume_ = 1.0;
  bool volumeKnown_ = false;
  bool failedURLSet_ = false;
  double rate_ = 1.0;
  Clock now_;
  std::chrono::system_clock::time_point lastProgress_{};
  int64_t sentPos_ = 0, sentDur_ = 0;
  bool hasSent_ = false;
  bool waitSeek_ = false;
  double viewRate_ = 0;
  bool hasViewRate_ = false;
};

// Opens an address in the toolkit's native video player with default
// options (its network access goes through the program's HTTP client, gate
// and destination filter). Errors: those of framework::video::Player::Open.
base::Result<std::unique_ptr<VideoEngine>> OpenVideoURL(const std::string& address);
// The same opener with player options: the shell's wake-up of the windows
// (`onChange`), tests' own destination rules.
VideoOpener VideoOpenerWith(framework::video::PlayerOptions o);

// The engine around one native player.
class frameworkVideo : public VideoEngine, public VideoRateEngine, public NativePlayerEngine {
 public:
  explicit frameworkVideo(std::shared_ptr<framework::video::Player> p) : p(std::move(p)) {}
  void Close() override;
  VideoDuration Duration() override;
  bool Ended() override;
  bool Failed() override;
  void Pause() override;
  void Play() override;
  bool Playing() override;
  VideoDuration Position() override;
  bool Ready() override;
  void Seek(VideoDuration position) override;
  void SetVolume(double v) override;
  std::shared_ptr<const framework::ui::VideoSurface> Surface() override;
  double Volume() override;
  double Rate() override;
  void SetRate(double r) override;
  uintptr_t NativePlayer() override;

  std::shared_ptr<framework::video::Player> p;
};

}  // namespace sonavel::ui
