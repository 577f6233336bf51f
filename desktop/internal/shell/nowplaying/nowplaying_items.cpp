/*
 * Publishes episodes and LAN items to the media session for the sync task. Both functions answer
 * false for a snapshot of another kind and true once it is theirs, even with no session to publish
 * to. Only syncEpisode touches the art chain and the item identity, using the identity to tell a
 * new episode from late art; syncLAN sends just text and state.
 */
#include "shell/nowplaying/nowplaying_items.h"

#include <chrono>

namespace sonavel::shell {

namespace ms = platform::mediasession;
using namespace std::chrono_literals;

// Failed, idle and other states without a case come out as stopped.
ms::State sessionState(playback::State s) {
  switch (s) {
    case playback::State::kConnecting:
    case playback::State::kReconnecting:
    case playback::State::kBuffering:
      return ms::State::kBuffering;
    case playback::State::kPlaying:
      return ms::State::kPlaying;
    case playback::State::kPaused:
      return ms::State::kPaused;
    default:
      return ms::State::kStopped;
  }
}

namespace {

// A session that offers neither interface gets no timeline, and that counts as success.
base::Result<void> setTimeline(ms::Session& s, uint64_t gen, const ms::Timeline& t) {
  if (auto* ts = dynamic_cast<timelineSetter*>(&s)) return ts->SetTimeline(gen, t);
  if (auto* core = dynamic_cast<ms::Core*>(&s)) return core->SetTimeline(gen, t);
  return {};
}

}  // namespace

bool syncEpisode(itemIdentity& ident, const playback::Snapshot& p, const itemPorts& ports) {
  if (p.Kind != playback::ContentKind::kEpisode) return false;
  artwork::Bytes art = ports.episodeArt ? ports.episodeArt(p.Episode.Key) : artwork::Bytes();
  // The prefix keeps an episode key from matching a station key of the same text.
  const std::string key = "episode:" + p.Episode.Key;
  if (p.Gen != ident.gen || key != ident.station) {
    ident.gen = p.Gen;
    ident.station = key;
    ident.logoLen = art.size();
    ident.localKey.clear();
    if (ports.chain != nullptr) ports.chain->Begin(key, p.Gen, artwork::StationArt{.Show = art});
  } else if (art.size() != ident.logoLen) {
    // The show art arrived after the episode started.
    ident.logoLen = art.size();
    if (ports.chain != nullptr) ports.chain->SetArt(key, p.Gen, artwork::StationArt{.Show = art});
  }
  // Published on every sync, not only for a new item, so position and state stay current. A rate
  // of 0 or -2 goes out as 1.0, while 1.5 is kept.
  if (ports.session) {
    // A stale generation is the session's refusal; nothing else to do.
    (void)ports.session->SetNowPlaying(
        p.Gen,
        {.Station = p.Episode.Show, .Title = p.Episode.Title, .Artwork = std::string(art.View())});
    (void)ports.session->SetPlaybackState(p.Gen, sessionState(p.State));
    (void)setTimeline(*ports.session, p.Gen,
                      {.Duration = p.Duration,
                       .Position = p.Position,
                       .Rate = p.Rate > 0 ? p.Rate : 1.0,
                       .Seekable = p.Seekable,
                       .SkipBack = 15s,
                       .SkipForward = 30s,
                       .NoTrackSkip = true});
  }
  return true;
}

bool syncLAN(const playback::Snapshot& p, const itemPorts& ports) {
  const bool track = p.Kind == playback::ContentKind::kLanTrack;
  if (!track && p.Kind != playback::ContentKind::kLanChannel) return false;
  if (ports.session) {
    std::string station = track ? p.Track.Album : p.Channel.Name;
    // An untitled LAN item shows its album or channel name as the title too.
    std::string title = p.Track.Title.empty() ? station : p.Track.Title;
    (void)ports.session->SetNowPlaying(
        p.Gen,
        {.Station = std::move(station), .Title = std::move(title), .Artist = p.Track.Artist});
    (void)ports.session->SetPlaybackState(p.Gen, sessionState(p.State));
  }
  return true;
}

}  // namespace sonavel::shell
