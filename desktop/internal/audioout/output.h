// Starting the framework's audio player on a source, and the `Voice` through
// which playback pauses, resumes, seeks, sets the volume and closes.
//
//   audioout::Output out;                                   // PulseAudio, system clock
//   std::shared_ptr<audioout::Voice> v = out.StartWithEnd(src, [] { Ended(); }, 0.2);
//   v->Pause();                                              // returns at once
//   v->Seek(std::chrono::seconds(30));                       // only posts the request
//   v->Close();                                              // pauses now; closes 30 ms later
//
// Destroying the Output closes at once what its voices' deferred closes have
// not closed yet, and waits for one under way: the player and the source
// hold what the program frees as it quits (the statistics collector), and a
// close left to the timer thread once ran on freed memory during the exit.
//
// An output that cannot play (no sound server, or it went away) ends the
// source it plays: when the source offers `OutputFailureSink`, it is told
// once, with ErrOutputUnavailable wrapping the player's error. The playback
// pipeline's watched source turns that into its source error
// {"outputUnavailable", retry}, so the coordinator's end handling shows the
// failure instead of buffering for ever.
//
// Thread safety: every Voice operation may be called from any thread, also
// under the caller's lock: each returns at once (Close defers the slow part
// to a timer). The end callback and the failure notice run on the player's
// feeder thread, never under a lock of this component.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "audioout/source.h"
#include "base/clock.h"
#include "base/error.h"
#include "framework/audio/player.h"

namespace sonavel::audioout {

// The output cannot play; wraps the player's error ("audioout: output
// unavailable: audio: sound server unavailable: Connection refused").
inline const base::ErrorId ErrOutputUnavailable{"audioout: output unavailable"};
// The stream error code a source failure of this kind is reported with.
inline constexpr std::string_view kOutputUnavailableCode = "outputUnavailable";

// Optional capability of a PlayerSource: told once when the output that plays
// it fails. Called on the player's feeder thread; must not block.
class OutputFailureSink {
 public:
  virtual ~OutputFailureSink() = default;
  virtual void OutputFailed(const base::Error& err) = 0;
};

class Voice {
 public:
  void SetVolume(double v);
  void Pause();
  void Play();
  // Posts a seek; the player calls the source's SetPosition on its thread.
  void Seek(base::Duration d);
  // The position heard, in the source's time.
  base::Duration Position();
  // Once: pauses the player at once, then, 30 ms later on a timer thread
  // (or when the Output is destroyed, whichever comes first), closes the
  // player and then the source.
  void Close();
  // The output's failure (ErrOutputUnavailable), once it failed; else none.
  base::Error Err() const;

 private:
  friend class Output;
  struct Shared {
    std::mutex mu;
    base::Error err;  // guarded by mu
  };
  // One deferred close: run once, by the timer or by the Output's
  // destructor; a second caller waits until the first has finished.
  struct CloseJob {
    std::once_flag once;
    std::shared_ptr<framework::audio::Player> p;  // dropped by Run
    std::shared_ptr<PlayerSource> src;            // dropped by Run
    void Run();
  };
  // The deferred closes of an Output's voices, shared with them.
  struct Closes {
    std::mutex mu;
    std::vector<std::weak_ptr<CloseJob>> jobs;  // guarded by mu
  };
  Voice(std::shared_ptr<framework::audio::Player> p, std::shared_ptr<PlayerSource> src,
        std::shared_ptr<Shared> shared, std::shared_ptr<Closes> closes, base::Clock& clock)
      : p_(std::move(p)),
        src_(std::move(src)),
        shared_(std::move(shared)),
        closes_(std::move(closes)),
        clock_(clock) {}

  const std::shared_ptr<framework::audio::Player> p_;
  const std::shared_ptr<PlayerSource> src_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Closes> closes_;
  base::Clock& clock_;
  std::once_flag once_;
};

class Output {
 public:
  // The PulseAudio player and the system clock.
  Output();
  Output(framework::audio::Backend& backend, base::Clock& clock)
      : backend_(backend), clock_(clock) {}
  // Runs the deferred closes not yet run and waits for those under way.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A player over `src`: the end callback (or none) runs after the source
  // reported its end and everything was played; the volume is set; playing
  // starts. Returns at once.
  std::shared_ptr<Voice> StartWithEnd(std::shared_ptr<PlayerSource> src, std::function<void()> end,
                                      double volume);
  // A voice is wanted soon: the device's opening starts now (see
  // framework::audio::Backend::Prepare).
  void Prepare() { backend_.Prepare(); }
  // The same without an end callback.
  std::shared_ptr<Voice> Start(std::shared_ptr<PlayerSource> src, double volume) {
    return StartWithEnd(std::move(src), nullptr, volume);
  }

 private:
  framework::audio::Backend& backend_;
  base::Clock& clock_;
  const std::shared_ptr<Voice::Closes> closes_ = std::make_shared<Voice::Closes>();
};

}  // namespace sonavel::audioout
