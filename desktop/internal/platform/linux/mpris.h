// The Linux media-session backend: the player published on the session bus
// under MPRIS 2 ("org.mpris.MediaPlayer2" and "org.mpris.MediaPlayer2.Player"
// at /org/mpris/MediaPlayer2), with its properties, introspection and cover
// art files served by this code.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<mediasession::Core> session,
//                            linux::OpenMediaSession({}));
//
// Names: "org.mpris.MediaPlayer2.sonavel" (the options' BusName), or, when
// another player holds it, the same with ".instance" and the process id.
//
// Track identifiers ("mpris:trackid") are object paths
// "/app/sonavel/Sonavel/track/<n>": n grows when the displayed track (title,
// artist, album) changes, so a pause, a resume or new cover art keep the
// identifier and a client's SetPosition for the playing track still applies.
// "/org/mpris/MediaPlayer2/TrackList/NoTrack" stands for nothing playing.
//
// Cover art is written to "artwork-<pid>-<16 hex digits of its SHA-256>.<ext>"
// in the artwork folder: the options' ArtworkDir, else "sonavel/mpris" under
// $XDG_RUNTIME_DIR, else under the user's cache folder. The folder must be
// a real directory owned by this user; its mode is set to 0700. Only the
// backend's own file is ever removed.
//
// Threads: Apply and Close run their bus work on the connection's bus
// thread and wait for it; desktops' method calls arrive there too. The
// backend's lock is taken only on the bus thread, so a caller that holds
// the media-session core's lock never makes the bus thread wait for it.
// Seek requests reach the core through its EmitSeek with no lock of this
// backend held.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/dbus/connection.h"
#include "base/error.h"
#include "platform/mediasession/mediasession.h"

namespace sonavel::platform::linux {

using ConnectFunc = std::function<base::Result<base::dbus::Connection>()>;

// Opens the MPRIS backend on the connection `connect` makes. `opts` are
// taken as given (call WithDefaults first); `clock` (monotonic readings,
// for seek extrapolation) must outlive the backend.
// Errors: "linux: MPRIS: session bus: %w", "linux: MPRIS: export: %w",
// "linux: MPRIS: request name: %w", "linux: MPRIS: bus name taken".
base::Result<std::unique_ptr<mediasession::Backend>> OpenMPRIS(
    const ConnectFunc& connect, mediasession::Emit emit, const mediasession::Options& opts,
    base::Clock& clock = base::SystemClock());

// The media session of this desktop: a Core over the MPRIS backend on the
// session bus, with the options after WithDefaults. Errors: those of
// OpenMPRIS.
base::Result<std::unique_ptr<mediasession::Core>> OpenMediaSession(mediasession::Options opts);

// The extension for image bytes: ".png", ".jpg", ".webp", else ".img".
std::string_view ImageExt(std::string_view bytes) noexcept;

}  // namespace sonavel::platform::linux
