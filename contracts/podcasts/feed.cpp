// Stage two of feed reading: the channel becomes the show, the items the
// episodes, newest first.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/json/write.h"
#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts {

namespace {

using internal::xnode;

// Later dates first, dated before undated, then document order.
bool Newer(const FeedEpisode& a, const FeedEpisode& b) {
  // Exactly one has a date here, so returning whether `a` has it puts the dated one first.
  if (a.PublishedAt.has_value() != b.PublishedAt.has_value()) return a.PublishedAt.has_value();
  if (a.PublishedAt && *a.PublishedAt != *b.PublishedAt) return *a.PublishedAt > *b.PublishedAt;
  // FeedOrder differs between the episodes of one feed, so no two tie and std::sort gives the same
  // result each time without being stable.
  return a.FeedOrder < b.FeedOrder;
}

}  // namespace

base::Result<Feed> ParseFeed(std::string_view body, std::string_view feedURL) {
  SONAVEL_ASSIGN_OR_RETURN(xnode root, internal::readFeedTree(body));
  const xnode* channel = root.Child("", "channel");
  // An empty namespace asks for the plain RSS element.
  if (!channel) return base::Error::Of(FeedError{std::string(kFeedNotAFeed)});
  const xnode* title = channel->Child("", "title");
  Feed feed;
  FeedShow& show = feed.Show;
  // Folding comes before the limit, so the 300 code points are counted on the cleaned text. A
  // missing title and one of only white space both end up empty and are refused below.
  show.Title = internal::limit(internal::fold(title ? title->text : ""), 300);
  if (show.Title.empty()) return base::Error::Of(FeedError{std::string(kFeedParse)});
  const xnode* guid = channel->Child("podcast", "guid");
  show.PodcastGUID = std::string(internal::trim(guid ? guid->text : ""));
  // Needs the guid stored just above, with the feed address as the other input.
  SONAVEL_ASSIGN_OR_RETURN(show.ShowKey, ShowKey(show.PodcastGUID, feedURL));
  // Runs before the item loop because mapItem is handed the show.
  internal::mapChannel(*channel, show);

  std::unordered_set<std::string> keys;
  int64_t index = 0;
  for (const xnode& k : channel->kids) {
    if (!k.ns.empty() || k.name != "item") continue;
    // Counts each item, even one dropped below, so positions can have gaps: if the second of three
    // is dropped, the others keep 0 and 2.
    int64_t order = index++;
    auto ep = internal::mapItem(k, show);
    // The first item with a key wins, even if a later repeat has a newer date. A dropped item
    // never reserves its key.
    if (!ep || !keys.insert(ep->EpisodeKey).second) continue;
    ep->FeedOrder = order;
    feed.Episodes.push_back(std::move(*ep));
  }
  // Sort positions, not the large records, and move only the kept ones.
  std::vector<size_t> order(feed.Episodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads the episodes through their positions, so they must not be moved until
  // sorting is done.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return Newer(feed.Episodes[a], feed.Episodes[b]); });
  // Cutting after the sort keeps the newest episodes, not those that come first in the document.
  order.resize(std::min(order.size(), internal::kMaxEpisodes));
  std::vector<FeedEpisode> sorted;
  sorted.reserve(order.size());
  // Each position occurs once, so no episode is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(feed.Episodes[i]));
  feed.Episodes = std::move(sorted);
  feed.Blocked = internal::channelBlocked(*channel);
  return feed;
}

namespace {

namespace json = base::json;

// Writes the key in both cases, so readers find null and not a missing member.
template <class T>
void Optional(json::Writer& w, std::string_view name, const std::optional<T>& v) {
  w.Key(name);
  if (v) {
    w.Value(*v);
  } else {
    w.Null();
  }
}

void WriteShow(json::Writer& w, const FeedShow& s) {
  w.BeginObject().Member("show_key", s.ShowKey).Member("title", s.Title);
  w.Member("author", s.Author).Member("description", s.Description);
  Optional(w, "artwork_url", s.ArtworkURL);
  w.Member("language", s.Language).Member("explicit", s.Explicit);
  w.Member("podcast_guid", s.PodcastGUID);
  Optional(w, "new_feed_url", s.NewFeedURL);
  w.Member("link", s.Link).EndObject();
}

// Members come out in the order of these calls, so moving a line changes the JSON text.
void WriteEpisode(json::Writer& w, const FeedEpisode& e) {
  w.BeginObject().Member("episode_key", e.EpisodeKey).Member("guid", e.GUID);
  w.Member("title", e.Title);
  Optional(w, "published_at", e.PublishedAt);
  Optional(w, "duration_s", e.DurationS);
  w.Member("enclosure_url", e.EnclosureURL).Member("enclosure_type", e.EnclosureType);
  Optional(w, "enclosure_length", e.EnclosureLength);
  Optional(w, "season", e.Season);
  Optional(w, "episode_no", e.EpisodeNo);
  w.Member("episode_type", e.EpisodeType).Member("explicit", e.Explicit);
  w.Member("notes_html", e.NotesHTML);
  Optional(w, "image_url", e.ImageURL);
  Optional(w, "chapters_url", e.ChaptersURL);
  w.Member("link", e.Link);
  w.Key("transcripts").BeginArray();
  for (const Transcript& t : e.Transcripts) {
    w.BeginObject().Member("url", t.URL).Member("type", t.Type);
    // Unlike the optional fields above, these two are left out altogether when empty.
    if (!t.Language.empty()) w.Member("language", t.Language);
    if (!t.Rel.empty()) w.Member("rel", t.Rel);
    w.EndObject();
  }
  w.EndArray().Member("feed_order", e.FeedOrder).EndObject();
}

}  // namespace

std::string FeedJSON(const Feed& feed) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Key("show");
  // WriteShow writes a whole object and no key, so the key has to be written first.
  WriteShow(w, feed.Show);
  w.Key("episodes").BeginArray();
  for (const FeedEpisode& e : feed.Episodes) WriteEpisode(w, e);
  w.EndArray().EndObject();
  return w.Text();
}

}  // namespace sonavel::contracts::podcasts
