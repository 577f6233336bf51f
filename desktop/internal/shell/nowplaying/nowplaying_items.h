// Episodes and LAN items on the desktop media session, published by the
// now-playing sync itself ahead of the local-music and station paths:
//
//   if (syncEpisode(ident, p, ports)) return;   // an episode: handled
//   if (syncLAN(p, ports)) return;              // a LAN track or channel: handled
//   ... the local-music path, then the station path
//
// The item identity belongs to the now-playing sync task and is touched
// only there; the chain and the session guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "artwork/chain.h"
#include "platform/mediasession/mediasession.h"
#include "playback/types.h"

namespace sonavel::shell {

// What the sync task knows of the item it last handed to the chain.
struct itemIdentity {
  uint64_t gen = 0;
  std::string station;   // the station key, or "episode:" and the episode key
  size_t logoLen = 0;    // the length of the art handed over
  std::string localKey;  // the local track identity; cleared by a new item
};

// A session that also shows a timeline (the platform core offers it).
class timelineSetter {
 public:
  virtual ~timelineSetter() = default;
  virtual base::Result<void> SetTimeline(uint64_t gen, platform::mediasession::Timeline t) = 0;
};

struct itemPorts {
  artwork::Chain* chain = nullptr;                           // may be null
  std::shared_ptr<platform::mediasession::Session> session;  // the open session, or none
  // The episode art for an episode key (the playing episode's show art); may be empty.
  std::function<artwork::Bytes(const std::string& episodeKey)> episodeArt;
};

// The session state of a playback state.
platform::mediasession::State sessionState(playback::State s);

// True when the snapshot is an episode (handled with or without a session).
bool syncEpisode(itemIdentity& ident, const playback::Snapshot& p, const itemPorts& ports);
// True when the snapshot is a LAN track or a LAN channel.
bool syncLAN(const playback::Snapshot& p, const itemPorts& ports);

}  // namespace sonavel::shell
