// The outside services of the cover search, played by one loopback HTTPS
// server with answers written by hand in the services' documented shapes.
// Test-only.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "artwork/fetcher.h"
#include "artwork/lookup/text.h"
#include "testing/test_server.h"

namespace sonavel::artwork::testsvc {

using TestResponse = ::sonavel::testing::Response;

// One song of an iTunes answer.
struct Song {
  int64_t id;
  std::string artist, title;
  std::string cover;  // artworkUrl100; "" gives a loopback cover of the track
  std::string store = "https://music.apple.com/us/album/x/1?i=1";
};

// Similarities a test pins by hand; other pairs are 1 when equal ignoring
// ASCII case and 0 otherwise. Keys are the trimmed, lower-cased texts.
struct PinnedText : lookup::TextMatch {
  std::map<std::pair<std::string, std::string>, double> table;
  std::string MatchKey(std::string_view s) const override;
  double Similarity(std::string_view a, std::string_view b) const override;
};

struct Services {
  ::sonavel::testing::TestServer srv{{.tls = true}};

  std::string Origin() const { return srv.Origin(); }
  // A fetcher that trusts the server and reaches loopback.
  Fetcher Trusting(base::Duration timeout, base::Clock* clock = nullptr) const;
  // Allows the server's host (for cover and image host tests).
  static bool Host(std::string_view h) { return h == "127.0.0.1"; }
  // A cover address on the server: ".../<id>/100x100bb.jpg".
  std::string CoverOf(int64_t id) const;

  // The iTunes answer of these songs, as the Search API writes it.
  std::string ITunesAnswer(const std::vector<Song>& songs) const;
};

// A MusicBrainz recording-search answer with one recording per entry.
struct Recording {
  std::string artist, title;
  std::vector<std::string> releases;  // identifiers, official albums
};
std::string MusicBrainzAnswer(const std::vector<Recording>& recs);

}  // namespace sonavel::artwork::testsvc
