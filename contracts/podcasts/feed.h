// Podcast feeds: `ParseFeed` turns the bytes of an RSS 2.0 podcast feed and
// the address it was requested from into one `Feed` record, the show and its
// episodes, ready to be stored.
//
//   auto feed = podcasts::ParseFeed(body, subscriptionURL);
//   if (!feed) {
//     if (const auto* fe = base::As<podcasts::FeedError>(feed.error())) code = fe->Code;
//     else if (base::Is(feed.error(), podcasts::ErrInvalidIdentity)) ...
//   }
//
// Pass the address as the user or the subscription gave it, not the one
// reached after redirects, so the show key stays when a feed moves.
//
// Reading is bounded for any input: 16 MiB of body, 128,000 elements, 32
// attributes per element, 32 levels, 1 MiB of direct text per element, 2,000
// episodes (the newest). Vocabularies: plain RSS, iTunes, RSS 1.0 Content and
// Podcast Index; an undeclared itunes/content/podcast prefix still counts.
// Declared charsets: UTF-8, ISO-8859-1 (and ASCII), Windows-1252,
// Windows-1251, KOI8-R and ISO-8859-5; any other label refuses the document.
// No document type declaration is accepted.
//
// Pure functions over read-only tables; any number of threads may parse at
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/podcasts/identity.h"

namespace sonavel::contracts::podcasts {

// FeedError codes.
inline constexpr std::string_view kFeedTooLarge = "too_large";   // body above 16 MiB
inline constexpr std::string_view kFeedNotAFeed = "not_a_feed";  // not an RSS document
inline constexpr std::string_view kFeedParse =
    "parse";  // an RSS document that breaks a rule or bound

// A refused feed. Text: "podcasts: feed refused: " + Code.
struct FeedError {
  std::string Code;
  std::string Text() const { return "podcasts: feed refused: " + Code; }
};

struct FeedShow {
  std::string ShowKey;                    // "show_key"
  std::string Title;                      // "title": never empty, ≤ 300 code points
  std::string Author;                     // "author": ≤ 300 code points
  std::string Description;                // "description": plain text, ≤ 4,000 code points
  std::optional<std::string> ArtworkURL;  // "artwork_url"
  std::string Language;                   // "language": lower case, ≤ 35 code points
  bool Explicit = false;                  // "explicit"
  std::string PodcastGUID;                // "podcast_guid": trimmed, as found
  std::optional<std::string> NewFeedURL;  // "new_feed_url"
  std::string Link;                       // "link"
  bool operator==(const FeedShow&) const = default;
};

struct Transcript {
  std::string URL;       // "url"
  std::string Type;      // "type"
  std::string Language;  // "language", left out when empty
  std::string Rel;       // "rel", left out when empty
  bool operator==(const Transcript&) const = default;
};

struct FeedEpisode {
  std::string EpisodeKey;                  // "episode_key": unique within one Feed
  std::string GUID;                        // "guid": trimmed; "" when absent or > 1,000 code points
  std::string Title;                       // "title": never empty, ≤ 500 code points
  std::optional<int64_t> PublishedAt;      // "published_at": Unix milliseconds
  std::optional<int64_t> DurationS;        // "duration_s"
  std::string EnclosureURL;                // "enclosure_url": never empty
  std::string EnclosureType;               // "enclosure_type"
  std::optional<int64_t> EnclosureLength;  // "enclosure_length": only above 0
  std::optional<int64_t> Season;           // "season"
  std::optional<int64_t> EpisodeNo;        // "episode_no"
  std::string EpisodeType;                 // "episode_type": "full", "trailer", "bonus" or ""
  bool Explicit = false;                   // "explicit"
  std::string NotesHTML;                   // "notes_html": raw, ≤ 262,144 bytes
  std::optional<std::string> ImageURL;     // "image_url"
  std::optional<std::string> ChaptersURL;  // "chapters_url"
  std::string Link;                        // "link"
  std::vector<Transcript> Transcripts;     // "transcripts": document order
  int64_t FeedOrder = 0;                   // "feed_order": index among all items
  bool operator==(const FeedEpisode&) const = default;
};

struct Feed {
  FeedShow Show;                      // "show"
  std::vector<FeedEpisode> Episodes;  // "episodes": newest first, at most 2,000
  bool Blocked = false;               // never written: the channel asks not to be listed
};

// Reads a feed. Errors: a FeedError (see the codes); ErrInvalidIdentity when
// the channel has no usable Podcast Index guid and `feedURL` cannot be
// normalised. Items without a usable enclosure or any title are dropped
// silently; so is a repeat of an earlier episode key.
base::Result<Feed> ParseFeed(std::string_view body, std::string_view feedURL);

// Whole seconds of an itunes:duration text ("3723", "1:02:03", "62:03.5"),
// fractions cut off; nothing for anything else.
std::optional<int64_t> ParseFeedDuration(std::string_view text);

// Unix milliseconds of a pubDate text: RFC 3339, else the RFC 822 form with
// an optional weekday, 2- or 4-digit year, optional seconds and zone (named
// zones outside the table read as UTC); nothing for anything else.
std::optional<int64_t> ParseFeedDate(std::string_view text);

// The record as JSON with the keys above (absent optionals as null, Blocked
// never written), compact.
std::string FeedJSON(const Feed& feed);

}  // namespace sonavel::contracts::podcasts
