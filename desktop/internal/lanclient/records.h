// The client's lenient readers of the server's JSON bodies (inside the
// component). Errors are the JSON reader's; callers wrap them in
// ErrInvalidResponse.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "lanclient/client.h"

namespace sonavel::lanclient::records {

struct ErrorBody {
  std::string code, message;
};

base::Result<Info> DecodeInfo(const std::string& doc);
base::Result<Track> DecodeTrack(const std::string& doc);
base::Result<TrackPage> DecodeTrackPage(const std::string& doc);
base::Result<AlbumPage> DecodeAlbumPage(const std::string& doc);
base::Result<ArtistPage> DecodeArtistPage(const std::string& doc);
base::Result<Browse> DecodeBrowse(const std::string& doc);
base::Result<AlbumDetail> DecodeAlbumDetail(const std::string& doc);
base::Result<ArtistDetail> DecodeArtistDetail(const std::string& doc);
base::Result<SearchResult> DecodeSearchResult(const std::string& doc);
base::Result<std::vector<Channel>> DecodeChannelList(const std::string& doc);
base::Result<ChannelNow> DecodeChannelNow(const std::string& doc);
base::Result<ErrorBody> DecodeErrorBody(const std::string& doc);

}  // namespace sonavel::lanclient::records
