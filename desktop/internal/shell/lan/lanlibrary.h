// What playback uses of a LAN music server: the App's LANLibrary over one
// LAN client. Tracks become playback TrackInfo records; every client error
// becomes a playback SourceError whose code tells the player whether to
// retry and the App which server state to show (a cancellation passes
// unchanged).
//
//   app->SetLANLibrary(shell::NewLANLibrary(client));
//   auto album = lib->ContextTracks(ctx, "album", "al_…");   // title and tracks
//
// Codes (lanError): 401 "authenticationRequired", 403 "accessDenied", 404
// "stationRemoved", 429 and 5xx "serverError" (retry), other answers
// "invalidInput"; offline mode "offlineMode"; a changed file
// "connectionFailed" (retry); another certificate "accessDenied"; an
// ignored range or a bad answer "serverError" (retry); the client's own
// refusals "invalidInput"; a deadline "connectionTimeout" (retry); anything
// else "connectionFailed" (retry).
//
// Threads: a LANLibrary holds only its client and may be used from any
// number of threads at once.
#pragma once

#include <memory>
#include <vector>

#include "app/lan.h"
#include "base/error.h"
#include "lanclient/client.h"
#include "playback/types.h"

namespace sonavel::shell {

// The most tracks an artist or folder context collects.
inline constexpr size_t kLANContextMaxTracks = 20000;

std::shared_ptr<app::LANLibrary> NewLANLibrary(std::shared_ptr<const lanclient::Client> c);

// A LAN track as playback shows it (texts cleaned first).
playback::TrackInfo lanTrack(const lanclient::Track& t);
std::vector<playback::TrackInfo> lanTracks(const std::vector<lanclient::Track>& ts);

// The error as playback sees it: none stays none, a cancellation stays
// itself, anything else becomes a SourceError by the table above.
base::Error lanError(const base::Error& err);

}  // namespace sonavel::shell
