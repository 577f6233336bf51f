// A found track cover: the image and where it came from.
#pragma once

#include <cstdint>
#include <string>

#include "artwork/bytes.h"
#include "artwork/fetcher.h"

namespace sonavel::artwork {

struct Cover {
  Bytes Data;  // accepted by Check
  ImageType Type = ImageType::None;
  int Width = 0, Height = 0;
  std::string Hash;           // lower-case hexadecimal SHA-256 of Data
  std::string Source;         // "itunes" or "coverartarchive"
  std::string Release;        // Cover Art Archive: the MusicBrainz release, lower case
  std::string StoreURL;       // iTunes: the track's store page
  int64_t TrackID = 0;        // iTunes: the track identifier
  std::string Artist, Title;  // as the matching service names them
};

}  // namespace sonavel::artwork
