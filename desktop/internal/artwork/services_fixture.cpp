/*
 * Supplies cover-search tests with predictable text matching, a fetcher for the loopback server,
 * and JSON answers built from short song and recording lists. The answer builders only return
 * text; serving it is left to the test. Cover addresses point back at the same server, so a
 * fetcher from `Trusting` accepts their host.
 */
#include "artwork/services_fixture.h"

#include <algorithm>

namespace sonavel::artwork::testsvc {

namespace {

// Trims blanks only, not tabs or line breaks. In the default C locale just ASCII letters change,
// so the bytes of other UTF-8 characters survive.
std::string Lower(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out(s);
  // `std::tolower` is undefined for negative values, which a plain `char` can hold for non-ASCII
  // bytes; hence the `unsigned char` parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

std::string PinnedText::MatchKey(std::string_view s) const { return Lower(s); }

double PinnedText::Similarity(std::string_view a, std::string_view b) const {
  // The texts are looked up exactly as given and in this order: a pin for {a, b} does not cover
  // {b, a}. A pin wins even over equal texts.
  if (auto it = table.find({std::string(a), std::string(b)}); it != table.end()) return it->second;
  std::string x = Lower(a), y = Lower(b);
  // Two blank texts score 0, so missing data does not count as a match.
  return !x.empty() && x == y ? 1 : 0;
}

Fetcher Services::Trusting(base::Duration timeout, base::Clock* clock) const {
  return NewFetcher({.Timeout = timeout,
                     .AllowHost = Host,
                     .BlockedAddr = [](const base::netaddr::Addr&) { return false; },
                     .TLS = base::http::TlsConfig{.caPem = srv.CaPem()},
                     .Clock = clock});
}

std::string Services::CoverOf(int64_t id) const {
  return fmt::format("{}/image/thumb/Music/{}/100x100bb.jpg", srv.Origin(), id);
}

std::string Services::ITunesAnswer(const std::vector<Song>& songs) const {
  std::string results;
  for (const Song& s : songs) {
    if (!results.empty()) results += ",";
    std::string cover = s.cover.empty() ? CoverOf(s.id) : s.cover;
    // Doubled braces come out as single ones. Values are inserted without JSON escaping, so they
    // must not contain quotes or backslashes. One cover address fills all three artwork sizes.
    results += fmt::format(
        R"({{"wrapperType":"track","kind":"song","artistId":5468295,"collectionId":697194953,)"
        R"("trackId":{},"artistName":"{}","collectionName":"Album of {}","trackName":"{}",)"
        R"("collectionCensoredName":"Album","trackCensoredName":"{}",)"
        R"("artistViewUrl":"https://music.apple.com/us/artist/x/5468295?uo=4",)"
        R"("trackViewUrl":"{}","previewUrl":"https://audio-ssl.itunes.apple.com/p.m4a",)"
        R"("artworkUrl30":"{}","artworkUrl60":"{}","artworkUrl100":"{}",)"
        R"("collectionPrice":9.99,"trackPrice":1.29,"releaseDate":"2000-11-30T08:00:00Z",)"
        R"("trackCount":14,"trackNumber":1,"trackTimeMillis":320357,"country":"USA",)"
        R"("currency":"USD","primaryGenreName":"Electronic","isStreamable":true}})",
        s.id, s.artist, s.title, s.title, s.title, s.store, cover, cover, cover);
  }
  // An empty list gives a count of 0 and an empty `results` array.
  return fmt::format(R"({{"resultCount":{},"results":[{}]}})", songs.size(), results);
}

std::string MusicBrainzAnswer(const std::vector<Recording>& recs) {
  std::string out;
  // The position becomes the identifier, "rec-0" for the first, so recordings stay distinct even
  // with equal texts.
  for (size_t i = 0; i < recs.size(); ++i) {
    const Recording& r = recs[i];
    std::string releases;
    for (const std::string& id : r.releases) {
      if (!releases.empty()) releases += ",";
      releases +=
          fmt::format(R"({{"id":"{}","status-id":"4e304316-386d-3409-af2e-78857eec5cfe","count":1,)"
                      R"("title":"Album","status":"Official","release-group":{{"id":"rg",)"
                      R"("primary-type":"Album","secondary-types":[]}},"date":"2001-03-07",)"
                      R"("country":"XE","track-count":14}})",
                      id);
    }
    if (!out.empty()) out += ",";
    // The artist fills the credit, the artist name and the sort name alike. Without releases, the
    // recording carries an empty array. Texts go in unescaped here too.
    out += fmt::format(
        R"({{"id":"rec-{}","score":100,"title":"{}","length":320357,"video":null,)"
        R"("artist-credit":[{{"name":"{}","artist":{{"id":"a","name":"{}","sort-name":"{}"}}}}],)"
        R"("first-release-date":"2000-11-13","releases":[{}]}})",
        i, r.title, r.artist, r.artist, r.artist, releases);
  }
  return fmt::format(
      R"({{"created":"2024-05-01T10:00:00.000Z","count":{},"offset":0,"recordings":[{}]}})",
      recs.size(), out);
}

}  // namespace sonavel::artwork::testsvc
