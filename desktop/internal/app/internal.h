// Helpers shared by the App's own files; not part of its interface.
#pragma once

#include "playback/types.h"

namespace sonavel::app {

// Connecting, playing, reconnecting or buffering: something is under way.
inline bool Active(playback::State s) {
  using playback::State;
  return s == State::kConnecting || s == State::kPlaying || s == State::kReconnecting ||
         s == State::kBuffering;
}

}  // namespace sonavel::app
