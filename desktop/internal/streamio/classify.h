// The stream error codes shared by stream input, playback and the user
// interface, and the classification of any error into one of them.
//
//   auto [code, retry] = streamio::Classify(err);
//   if (code == streamio::kServerError && retry) ScheduleRetry();
//
// Pure; any thread.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace sonavel::streamio {

// A camelCase error code; the empty code means no error.
using ErrorCode = std::string_view;

inline constexpr ErrorCode kServerError = "serverError";
inline constexpr ErrorCode kAccessDenied = "accessDenied";
inline constexpr ErrorCode kInvalidInput = "invalidInput";
inline constexpr ErrorCode kStationRemoved = "stationRemoved";
inline constexpr ErrorCode kPlaylistInvalid = "playlistInvalid";
inline constexpr ErrorCode kRegionUnavailable = "regionUnavailable";
inline constexpr ErrorCode kUnsupportedFormat = "unsupportedFormat";
inline constexpr ErrorCode kConnectionTimeout = "connectionTimeout";
inline constexpr ErrorCode kConnectionFailed = "connectionFailed";
inline constexpr ErrorCode kAuthenticationRequired = "authenticationRequired";
inline constexpr ErrorCode kOfflineMode = "offlineMode";
inline constexpr ErrorCode kNetworkUnavailable = "networkUnavailable";
inline constexpr ErrorCode kCanceled = "canceled";
// Produced by playback, not by Classify.
inline constexpr ErrorCode kCodecMissing = "codecMissing";
inline constexpr ErrorCode kInternalDecoderFailure = "internalDecoderFailure";
inline constexpr ErrorCode kOutputUnavailable = "outputUnavailable";
inline constexpr ErrorCode kBufferStorageUnavailable = "bufferStorageUnavailable";

// The code of any error and whether trying again may help, by the first
// test that matches: the network gate's offline refusal (offlineMode);
// cancellation (canceled); an HTTPError (by status); ErrInvalidPlaylist
// (playlistInvalid); ErrUnsupportedFormat (unsupportedFormat);
// ErrDestinationNotAllowed (accessDenied); ErrRedirectRefused and
// ErrInvalidURL (invalidInput); ErrProtocolViolation (serverError, retry);
// ErrStalled or an expired deadline (connectionTimeout, retry); an
// unreachable or downed network (networkUnavailable, retry); a network
// time-out, the connect time-out among them (connectionTimeout, retry);
// anything else, the end of a stream included (connectionFailed, retry).
// No error gives the empty code and false.
std::pair<ErrorCode, bool> Classify(const base::Error& err);

// The code of an HTTP status: 401, 407 authenticationRequired; 403
// accessDenied; 404, 410 stationRemoved; 408, 425, 429 serverError (retry);
// 451 regionUnavailable; 501, 505 unsupportedFormat; other 5xx serverError
// (retry); anything else invalidInput.
std::pair<ErrorCode, bool> ClassifyStatus(int status);

}  // namespace sonavel::streamio
