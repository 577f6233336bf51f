/*
 * Builds recording queries, decodes the answers and picks one match out of them. TitleVariants
 * supplies the titles to try and MBSearchQuery turns each into a request. DecodeLenient fills an
 * MBResponse through nested readers, whose recordings PickRecording then scores, flattens into
 * release candidates and ranks. The functions share no state, so data passes between them just
 * through arguments and results.
 */
#include "artwork/lookup/musicbrainz.h"

#include <algorithm>
#include <unordered_set>

#include "artwork/lookup/common.h"
#include "base/json/decode.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"

namespace sonavel::artwork::lookup {

namespace {

namespace json = base::json;

std::string Trim(std::string_view s) { return std::string(base::unicode::TrimWhiteSpace(s)); }

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Works in one pass over the input, so an added backslash is not escaped again: AC/DC becomes
// AC\/DC.
std::string Escape(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\+-&|!(){}[]^\"~*?:/";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One usable release of an accepted recording. `rec` is an index into the accepted list, which
// stays valid when that vector reallocates.
struct Candidate {
  std::string id;
  bool official, album;
  double score;
  size_t rec;
};

struct Accepted {
  std::string artist, title;
  std::vector<std::string> credits;
};

base::Result<void> ReadCredit(json::Value e, const std::string& path, MBArtistCredit& c) {
  json::ObjectReader r(e, Lenient(), path);
  r.Optional("name", c.name).Optional("joinphrase", c.joinphrase);
  r.OptionalObject("artist", [&](json::ObjectReader& a) { a.Optional("name", c.artistName); });
  return r.Finish();
}

base::Result<void> ReadRelease(json::Value e, const std::string& path, MBRelease& rel) {
  json::ObjectReader r(e, Lenient(), path);
  r.Optional("id", rel.id).Optional("status", rel.status);
  r.OptionalObject("release-group", [&](json::ObjectReader& g) {
    g.Optional("secondary-types", rel.secondaryTypes);
  });
  return r.Finish();
}

base::Result<void> ReadRecording(json::Value e, const std::string& path, MBRecording& rec) {
  json::ObjectReader r(e, Lenient(), path);
  r.Optional("title", rec.title);
  r.OptionalArray("artist-credit", [&](json::Value c, const std::string& p) {
    // The element is appended first and filled in place; the reference is used just during this
    // call, so later growth of the vector cannot hurt it.
    return ReadCredit(c, p, rec.artistCredit.emplace_back());
  });
  r.OptionalArray("releases", [&](json::Value c, const std::string& p) {
    return ReadRelease(c, p, rec.releases.emplace_back());
  });
  return r.Finish();
}

}  // namespace

bool IsMBID(std::string_view id) {
  // Fixing the length first makes the four dash positions meaningful and leaves 32 places for hex
  // digits.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !Hex(id[i])) return false;
  }
  return true;
}

std::pair<std::string, double> MBRecording::ArtistScore(std::string_view artist,
                                                        const TextMatch& tm) const {
  std::string credited;
  // Join phrases carry their own spacing: "A" with " feat. " and then "B" give "A feat. B".
  for (const MBArtistCredit& c : artistCredit) credited += c.name + c.joinphrase;
  if (artistCredit.empty()) return {Trim(credited), 0};
  double best = tm.Similarity(artist, credited);
  for (const MBArtistCredit& c : artistCredit) {
    best = std::max({best, tm.Similarity(artist, c.name), tm.Similarity(artist, c.artistName)});
  }
  return {Trim(credited), best};
}

std::vector<std::string> TitleVariants(std::string_view title, const TextMatch& tm) {
  std::vector<std::string> out{std::string(title)};
  if (title.find('/') == std::string_view::npos) return out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = title.find('/', start);
    std::string part =
        Trim(title.substr(start, slash == std::string_view::npos ? slash : slash - start));
    // The length test is on the match key, not on the raw part, so a part that is long only in
    // characters the key drops does not count. Parts after the third that qualifies are skipped.
    if (tm.MatchKey(part).size() >= 3 && parts.size() < 3) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // With no qualifying part the insert below adds nothing, so that case also yields the whole
  // title alone.
  if (parts.size() == 1) return out;
  out.insert(out.end(), parts.begin(), parts.end());
  return out;
}

// Both texts sit inside quoted phrases; without escaping, a quote in a title would end its phrase
// early.
std::map<std::string, std::string> MBSearchQuery(std::string_view artist, std::string_view title) {
  return {{"fmt", "json"},
          {"limit", "5"},
          {"query", "artist:\"" + Escape(artist) + "\" AND recording:\"" + Escape(title) + "\""}};
}

base::Result<MBMatch> PickRecording(const std::vector<MBRecording>& recordings,
                                    std::string_view artist, std::string_view title,
                                    const TextMatch& tm) {
  std::vector<Accepted> accepted;
  std::vector<Candidate> cands;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < recordings.size() && i < kLookAt; ++i) {
    const MBRecording& rec = recordings[i];
    auto [credited, artistScore] = rec.ArtistScore(artist, tm);
    // Both sides must match: artist 0.95 with title 0.80 scores 0.80 and is dropped.
    double score = std::min(artistScore, tm.Similarity(title, rec.title));
    if (score < kMinScore) continue;
    Accepted a{credited, rec.title, {}};
    for (const MBArtistCredit& c : rec.artistCredit) {
      a.credits.push_back(c.name);
      a.credits.push_back(c.artistName);
    }
    // Must come before the release loop, which refers to this entry as accepted.size() - 1.
    accepted.push_back(std::move(a));
    for (const MBRelease& rel : rec.releases) {
      std::string id = AsciiLower(rel.id);
      // Ids are lowered first, so spellings differing in case count as duplicates. A release
      // listed under several accepted recordings stays with the earliest one.
      if (!IsMBID(id) || !seen.insert(id).second) continue;
      bool compilation = std::any_of(
          rel.secondaryTypes.begin(), rel.secondaryTypes.end(),
          [](const std::string& t) { return base::unicode::EqualFold(t, "Compilation"); });
      cands.push_back({id, base::unicode::EqualFold(rel.status, "Official"), !compilation, score,
                       accepted.size() - 1});
    }
  }
  // Also reached when recordings matched but none had a release with a well-formed id.
  if (cands.empty()) return ErrNoMatchingRecording;
  // Score decides last: an official compilation at 0.90 goes before an unofficial album at 1.0.
  // Stability keeps answer order among equals.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.official != b.official) return a.official;
    if (a.album != b.album) return a.album;
    return a.score > b.score;
  });
  const Accepted& first = accepted[cands[0].rec];
  MBMatch m{first.artist, first.title, cands[0].score, {}, first.credits};
  // Texts and confidence come from the top candidate's recording, but the second and third
  // releases may belong to other accepted recordings.
  for (size_t i = 0; i < cands.size() && i < 3; ++i) m.Releases.push_back(cands[i].id);
  return m;
}

// Decoded recordings are appended, so entries already in `out` remain.
base::Result<void> DecodeLenient(json::Value v, MBResponse& out) {
  json::ObjectReader r(v, Lenient());
  r.OptionalArray("recordings", [&](json::Value e, const std::string& path) {
    return ReadRecording(e, path, out.recordings.emplace_back());
  });
  return r.Finish();
}

}  // namespace sonavel::artwork::lookup
