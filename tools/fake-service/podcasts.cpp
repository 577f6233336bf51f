/*
 * Keeps a set of podcast feeds in memory and answers requests for their XML, their audio and a
 * JSON directory over them. The constructor fills State and renders each feed from an embedded
 * template. Render also parses its own output, and the directory takes titles, authors and
 * languages from that parse, so a change to episodes must be followed by Render, and by Changed if
 * podcasts.updates is to report it. Handle chooses the answer by endpoint name. Public methods
 * that touch State hold mu_, and the helpers rely on their caller's lock.
 */
#include "tools/fake-service/podcasts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/crypto/hash.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/identity.h"
#include "contracts/sources/sources.h"
#include "embedded/tools_fakeservice_data.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

namespace pod = contracts::podcasts;
using internal::CodeError;
using internal::Json;
using testing::Request;
using testing::Response;

namespace {

constexpr int64_t kHour = 3600;
// 16 MiB plus 4,096 bytes, or 16,781,312. It is the least amount of padding for BrokenFeed::kHuge,
// so that answer is larger still by the feed itself.
constexpr size_t kHugeFeed = (16u << 20) + 4096;

struct Format {
  std::string_view name, file, type;
};
constexpr Format kFormats[] = {
    {"mp3", "tone.mp3", "audio/mpeg"},  {"m4a", "tone.m4a", "audio/x-m4a"},
    {"aac", "tone.aac", "audio/aac"},   {"ogg", "tone.ogg", "audio/ogg"},
    {"opus", "tone.opus", "audio/ogg"},
};

// Enclosures that break on purpose: not in any feed unless a test adds them.
constexpr Format kBrokenFormats[] = {
    {"html", "page.html", "audio/mpeg"},
    {"damaged", "damaged.mp3", "audio/mpeg"},
};

// Finds a format by its short name in both tables, so a test can ask AddEpisode for "html" or
// "damaged" just like "mp3". The pointer refers to a static table and stays valid; an unknown name
// gives nullptr.
const Format* FormatOf(std::string_view name) {
  for (const Format& f : kFormats) {
    if (f.name == name) return &f;
  }
  for (const Format& f : kBrokenFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The same lookup by file name, which Handle uses to get the content type of a media request.
// "page.html" is found as audio/mpeg, so the page goes out under an audio type.
const Format* FormatOfFile(std::string_view file) {
  for (const Format& f : kFormats) {
    if (f.file == file) return &f;
  }
  for (const Format& f : kBrokenFormats) {
    if (f.file == file) return &f;
  }
  return nullptr;
}

// An HTML page where audio was promised (a host's error page).
const std::string& HtmlPage() {
  // Built on the first call and kept, so views that Media returns into it stay valid.
  static const std::string page = [] {
    std::string p =
        "<!DOCTYPE html>\n<html><head><title>Episode unavailable</title></head><body>\n";
    while (p.size() < 2000) p += "<p>This episode is no longer available here.</p>\n";
    return p + "</body></html>\n";
  }();
  return page;
}

// An ID3 tag followed by bytes that hold no MPEG frame sync (no 0xFF byte).
const std::string& DamagedMp3() {
  static const std::string file = [] {
    // The length is passed because the literal holds zero bytes, at which a plain C string would
    // end.
    std::string f("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
    // The remainder is at most 250, which is why the byte 0xFF (255) can't occur.
    for (int i = 0; i < 6000; ++i) f.push_back(static_cast<char>((i * 37 + 11) % 251));
    return f;
  }();
  return file;
}

// An unknown name gives an empty view rather than an error. For media, Handle turns that emptiness
// into a 404.
std::string_view Embedded(std::string_view name) {
  auto f = data::Find(name);
  return f ? *f : std::string_view();
}

std::string Fill(std::string text, std::string_view key, std::string_view value) {
  const std::string mark = "{{" + std::string(key) + "}}";
  // The search goes on behind the inserted value, so a value that contains its own mark is not
  // filled again and can't make the loop endless.
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

std::string EscapeXml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the whole text as a decimal number or gives nullopt. "12a", "+5", " 5", empty text and
// values beyond 64 bits are refused; a leading minus is accepted.
std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

base::WallTime At(int y, int m, int d, int h) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h);
}

std::string HttpDate(base::WallTime t) {
  return base::timeutil::FormatHTTPDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace

// Everything the mutex guards. The settings take effect on the next request, while body, etag,
// lastModified and show of a feed are derived and only as current as its last Render.
struct Podcasts::State {
  struct Feed {
    std::string id, templ, guid;
    std::vector<std::string> categories;
    bool listed = true;
    int64_t providerID = 0;
    int64_t trend = 0;
    std::vector<Episode> episodes;  // newest first
    BrokenFeed broken = BrokenFeed::kNone;
    std::string newFeedURL;  // named in the channel when not empty
    // Rendered from the above whenever it changes:
    std::string body, etag;
    base::WallTime lastModified;
    pod::FeedShow show;
  };
  std::vector<Feed> feeds;
  std::string privateToken;
  std::chrono::seconds maxAge{300}, retention{30 * 24 * kHour}, cursorLife{600};
  MediaRanges ranges = MediaRanges::kHonour;
  std::vector<std::pair<std::string, int64_t>> changes;  // (update prefix, hour), in order
  int nextEpisode = 1;
  std::map<std::string, std::string, std::less<>> ownMedia;  // file name to bytes

  // The pointer leads into the vector and would dangle if feeds grew. Feeds are added in the
  // constructor alone, so later callers may keep it while they hold the lock.
  Feed* Find(std::string_view id) {
    for (auto& f : feeds) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }
};

namespace {

using Feed = Podcasts::State::Feed;

// The numbers are what the "cat" parameter asks for. The names must match the category strings
// given to feeds in the constructor exactly, since ToDirectory compares them with case.
const std::vector<std::pair<int, std::string>> kCategories = {
    {1, "Arts"},  {2, "Business"}, {3, "Comedy"},  {4, "Education"}, {5, "History"},
    {6, "Music"}, {7, "News"},     {8, "Science"}, {9, "Sports"},    {10, "Technology"},
};

// The private feed carries its token in the address because Handle answers 404 without it.
// Addresses given out and addresses used for show keys both come from here, so they agree.
std::string FeedPath(const Feed& f, const std::string& token) {
  if (f.id == "private") return "/feeds/private?token=" + token;
  return "/feeds/" + f.id;
}

// Type and length come from the format's shared media file, so the enclosure matches what Handle
// serves for it. AddEpisode replaces address and length when an episode brings its own bytes.
Episode MakeEpisode(const std::string& origin, std::string guid, std::string title,
                    const Format& fmt, base::WallTime at) {
  Episode e;
  e.guid = std::move(guid);
  e.title = std::move(title);
  e.format = std::string(fmt.name);
  e.enclosureURL = origin + "/media/" + std::string(fmt.file);
  e.enclosureType = std::string(fmt.type);
  e.enclosureLength = static_cast<int64_t>(Podcasts::Media(fmt.file).size());
  e.publishedAt = at;
  return e;
}

// Rebuilds everything derived in a feed: body, etag, lastModified and the parsed show. It must run
// after any change to the episodes or to newFeedURL, or requests would go on getting the old text.
void Render(Feed& f, const std::string& origin, const std::string& token, base::WallTime now) {
  const std::string item(Embedded("item.xml"));
  std::string items;
  items.reserve(f.episodes.size() * (item.size() + 100));
  for (const Episode& e : f.episodes) {
    // Text goes through EscapeXml before it enters the template, so a title such as "A & B"
    // becomes "A &amp; B" and the XML stays well formed.
    std::string x = Fill(item, "TITLE", EscapeXml(e.title));
    x = Fill(std::move(x), "GUID", EscapeXml(e.guid));
    x = Fill(std::move(x), "DATE", HttpDate(e.publishedAt));
    x = Fill(std::move(x), "URL", EscapeXml(e.enclosureURL));
    x = Fill(std::move(x), "IMAGE", EscapeXml(origin + "/media/episode.png"));
    x = Fill(std::move(x), "LENGTH", std::to_string(e.enclosureLength));
    x = Fill(std::move(x), "TYPE", e.enclosureType);
    if (e.coverFirst) {
      // Puts an image enclosure ahead of the audio one, so a reader that takes the first enclosure
      // blindly gets a picture. The item template must contain "<enclosure " for the position to
      // be found.
      x.insert(
          x.find("<enclosure "),
          fmt::format("<enclosure url=\"{}\" length=\"{}\" type=\"image/png\"/>\n      ",
                      EscapeXml(origin + "/media/episode.png"), Podcasts::EpisodePng().size()));
    }
    items += x;
  }
  std::string body = Fill(std::string(Embedded(f.templ)), "ORIGIN", origin);
  if (!f.newFeedURL.empty()) {
    const std::string channel = "<channel>\n";
    // The element goes right behind the channel's opening tag, which the template must have at the
    // end of a line.
    body.insert(body.find(channel) + channel.size(),
                "    <itunes:new-feed-url>" + EscapeXml(f.newFeedURL) + "</itunes:new-feed-url>\n");
  }
  // This fills the channel's own GUID. The items go in afterwards, so their text is not searched
  // again here, which matters with 5,000 of them.
  body = Fill(std::move(body), "GUID", f.guid);
  // The items placeholder stands on a line of its own.
  const std::string mark = "{{ITEMS}}\n";
  if (size_t at = body.find(mark); at != std::string::npos) body.replace(at, mark.size(), items);
  f.body = std::move(body);
  // The tag depends on the body alone: rendering the same text again keeps it, though lastModified
  // moves on. The quotes are part of the stored value, as HTTP requires them around an entity tag.
  f.etag = fmt::format("\"{}\"", base::crypto::Sha256Hex(f.body).substr(0, 16));
  // HTTP dates carry whole seconds. With a fraction kept, a feed changed at 12:00:00.4 would look
  // newer than the 12:00:00 a client sends back, and would never be answered with 304.
  f.lastModified = std::chrono::floor<std::chrono::seconds>(now);
  // If the text doesn't parse, the show from the previous rendering stays.
  if (auto parsed = pod::ParseFeed(f.body, origin + FeedPath(f, token))) f.show = parsed->Show;
}

std::string ShowKeyOf(const Feed& f, const std::string& origin, const std::string& token) {
  return pod::ShowKey(f.guid, origin + FeedPath(f, token)).value_or("");
}

// Notes for podcasts.updates that a show changed in the current hour. A show without a usable key
// prefix is not noted.
void Changed(Podcasts::State& s, const Feed& f, const std::string& origin, base::WallTime now) {
  auto prefix = pod::UpdatePrefix(ShowKeyOf(f, origin, s.privateToken));
  if (!prefix) return;
  const int64_t unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Integer division rounds down to the start of the hour: 7,300 seconds becomes 2 * 3,600 =
  // 7,200. Several changes to one show within an hour therefore give equal entries, of which one
  // is kept.
  const std::pair<std::string, int64_t> entry{*prefix, unix / kHour * kHour};
  if (std::find(s.changes.begin(), s.changes.end(), entry) == s.changes.end()) {
    s.changes.push_back(entry);
  }
}

// Combines the parsed show with what the feed's XML isn't asked for: listing categories, provider
// number and trend. Render must have run before, or title, author and language would be empty.
DirectoryShow ToDirectory(const Feed& f, const std::string& origin, const std::string& token) {
  DirectoryShow d;
  d.feedID = f.id;
  d.showKey = ShowKeyOf(f, origin, token);
  d.title = f.show.Title;
  d.author = f.show.Author;
  d.description = f.show.Description;
  d.feedURL = origin + FeedPath(f, token);
  d.language = f.show.Language;
  d.categories = f.categories;
  // Turns names into numbers for the "cat" filter. A name missing from kCategories adds no number
  // but still appears among the categories.
  for (const std::string& c : f.categories) {
    for (const auto& [id, name] : kCategories) {
      if (name == c) d.categoryIDs.push_back(id);
    }
  }
  d.explicit_ = f.show.Explicit;
  d.episodeCount = static_cast<int64_t>(f.episodes.size());
  // All episodes are compared instead of taking the first, because AddEpisode puts an episode at
  // the front whatever its date. Without episodes the date stays unset and is written as null.
  for (const Episode& e : f.episodes) {
    if (!d.newestEpisodeAt || e.publishedAt > *d.newestEpisodeAt) d.newestEpisodeAt = e.publishedAt;
  }
  d.providerID = f.providerID;
  d.trend = f.trend;
  return d;
}

// Writes one show as the directory's JSON object. feedID, trend and the category numbers serve
// selection and order inside the fake and are not written; the artwork address is always null.
void WriteShow(base::json::Writer& w, const DirectoryShow& d) {
  w.BeginObject()
      .Member("showKey", d.showKey)
      .Member("title", d.title)
      .Member("author", d.author)
      .Member("description", d.description)
      .Member("feedUrl", d.feedURL)
      .Key("artworkUrl")
      .Null()
      .Member("language", d.language)
      .Key("categories")
      .BeginArray();
  for (const std::string& c : d.categories) w.String(c);
  w.EndArray()
      .Member("explicit", d.explicit_)
      .Member("episodeCount", d.episodeCount)
      .Key("newestEpisodeAt");
  if (d.newestEpisodeAt) {
    w.String(internal::Rfc3339(*d.newestEpisodeAt));
  } else {
    w.Null();
  }
  w.Member("providerId", d.providerID).EndObject();
}

// Compares the part before the first "-" without regard to case, so "en-US" matches "EN". An empty
// request, which is also what an absent "lang" gives, matches every show.
bool SameLanguage(std::string_view show, std::string_view asked) {
  auto primary = [](std::string_view s) { return Lower(s.substr(0, s.find('-'))); };
  return asked.empty() || primary(show) == primary(asked);
}

}  // namespace

Podcasts::Podcasts(base::Clock& clock, std::string origin)
    : clock_(clock), origin_(std::move(origin)), s_(std::make_unique<State>()) {
  State& s = *s_;
  s.privateToken = internal::RandomToken(16);
  // The id also names the template, "guid" leading to "guid.xml". Provider numbers follow the
  // order of creation, from 9000 for "guid" to 9005 for "big", so inserting a feed earlier would
  // renumber those after it.
  auto feed = [&](std::string id, std::string guid, std::vector<std::string> cats, bool listed,
                  int64_t trend) {
    Feed f;
    f.id = id;
    f.templ = id + ".xml";
    f.guid = std::move(guid);
    f.categories = std::move(cats);
    f.listed = listed;
    f.providerID = 9000 + static_cast<int64_t>(s.feeds.size());
    f.trend = trend;
    s.feeds.push_back(std::move(f));
    // The pointer is valid until the next feed is added, as that may move the vector. Each feed
    // below gets its episodes before the next call.
    return &s.feeds.back();
  };
  Feed* guid =
      feed("guid", "5d6a2f4c-8b1e-4c3a-9f7d-2e4b6a8c0d1f", {"Technology", "Music"}, true, 50);
  int day = 1;
  for (const Format& fmt : kFormats) {
    // Inserting at the front while the day counts up gives newest first: mp3 is dated 1 February,
    // opus 5 February and ends up on top.
    guid->episodes.insert(
        guid->episodes.begin(),
        MakeEpisode(origin_, "tone-talk-" + std::string(fmt.name),
                    "Tone in " + std::string(fmt.name), fmt, At(2026, 2, day++, 12)));
  }
  Feed* address = feed("address", "", {"News"}, true, 40);
  address->episodes = {MakeEpisode(origin_, "brief-2", "Tuesday", kFormats[0], At(2026, 2, 3, 6)),
                       MakeEpisode(origin_, "brief-1", "Monday", kFormats[0], At(2026, 2, 2, 6))};
  feed("private", "", {"Comedy"}, false, 0)->episodes = {
      MakeEpisode(origin_, "supporters-1", "Bonus", kFormats[0], At(2026, 2, 4, 20))};
  feed("moved", "", {"Sports"}, true, 30)->episodes = {
      MakeEpisode(origin_, "match-1", "Kick-off", kFormats[0], At(2026, 2, 5, 18))};
  feed("newurl", "", {"News"}, true, 10)->episodes = {
      MakeEpisode(origin_, "old-1", "Last one here", kFormats[0], At(2026, 1, 30, 9))};
  Feed* big =
      feed("big", "0e5b7c1a-2d4f-4b8e-a6c3-9f1d2e3b4a5c", {"Education", "History"}, true, 20);
  big->episodes.reserve(5000);
  // Counts down so that the newest comes first. Episodes are six hours apart: number 1 falls on 1
  // January 2025 at 06:00, number 5000 lies 30,000 hours, or 1,250 days, after the start of that
  // day.
  for (int i = 5000; i >= 1; --i) {
    big->episodes.push_back(MakeEpisode(origin_, fmt::format("five-thousand-{}", i),
                                        fmt::format("Episode {}", i), kFormats[0],
                                        At(2025, 1, 1, 0) + std::chrono::hours(6 * i)));
  }
  const auto now = clock_.Now();
  // Rendering waits until all episodes are in place. Changed is not called, so the updates list
  // starts empty.
  for (Feed& f : s.feeds) Render(f, origin_, s.privateToken, now);
}

Podcasts::~Podcasts() = default;

// Includes feeds that are not listed, such as "private", which Directory leaves out.
std::vector<std::string> Podcasts::FeedIDs() const {
  std::scoped_lock l(mu_);
  std::vector<std::string> out;
  for (const Feed& f : s_->feeds) out.push_back(f.id);
  return out;
}

std::string Podcasts::FeedURL(std::string_view feedID) const {
  std::scoped_lock l(mu_);
  const Feed* f = s_->Find(feedID);
  return f ? origin_ + FeedPath(*f, s_->privateToken) : "";
}

std::string Podcasts::ShowKey(std::string_view feedID) const {
  std::scoped_lock l(mu_);
  const Feed* f = s_->Find(feedID);
  return f ? ShowKeyOf(*f, origin_, s_->privateToken) : "";
}

// Gives the rendered text even while Break has the feed answering with something else.
std::string Podcasts::FeedBody(std::string_view feedID) const {
  std::scoped_lock l(mu_);
  const Feed* f = s_->Find(feedID);
  return f ? f->body : "";
}

std::vector<Episode> Podcasts::Episodes(std::string_view feedID) const {
  std::scoped_lock l(mu_);
  const Feed* f = s_->Find(feedID);
  return f ? f->episodes : std::vector<Episode>{};
}

// Adds an episode at the front of a feed and returns its GUID, or "" for an unknown feed. Fields
// left empty get defaults: the first call, for example, makes "added-1" titled "Episode 1" in mp3.
std::string Podcasts::AddEpisode(std::string_view feedID, EpisodeSpec spec) {
  std::scoped_lock l(mu_);
  Feed* f = s_->Find(feedID);
  if (!f) return "";
  // One counter serves all feeds and advances even when the caller names the episode, so default
  // GUIDs don't repeat across feeds.
  const int n = s_->nextEpisode++;
  const Format* fmt = FormatOf(spec.format.empty() ? "mp3" : spec.format);
  // An unknown format name falls back to mp3 instead of failing.
  if (!fmt) fmt = &kFormats[0];
  const auto now = clock_.Now();
  Episode e = MakeEpisode(origin_, spec.guid.empty() ? fmt::format("added-{}", n) : spec.guid,
                          spec.title.empty() ? fmt::format("Episode {}", n) : spec.title, *fmt,
                          spec.publishedAt.value_or(std::chrono::floor<std::chrono::seconds>(now)));
  e.coverFirst = spec.coverFirst;
  if (!spec.media.empty()) {
    std::string_view file = fmt->file;
    // The file keeps the format's extension because Handle works out the content type from it:
    // GUID "x" in ogg becomes "own-x.ogg". A second episode with the same GUID and extension
    // replaces the bytes of the first.
    const std::string name = "own-" + e.guid + std::string(file.substr(file.rfind('.')));
    e.enclosureURL = origin_ + "/media/" + name;
    e.enclosureLength = static_cast<int64_t>(spec.media.size());
    s_->ownMedia[name] = std::move(spec.media);
  }
  f->episodes.insert(f->episodes.begin(), e);
  // The feed is rendered before the change is noted, both with the same reading of the clock, so
  // lastModified and the updates entry fall in the same hour.
  Render(*f, origin_, s_->privateToken, now);
  Changed(*s_, *f, origin_, now);
  return e.guid;
}

bool Podcasts::RemoveEpisode(std::string_view feedID, std::string_view guid) {
  std::scoped_lock l(mu_);
  Feed* f = s_->Find(feedID);
  if (!f) return false;
  // Removes every episode with this GUID. When none matched, the feed is neither rendered nor
  // noted as changed, and its validators stay as they were. Bytes an episode brought along remain
  // in ownMedia.
  auto n = std::erase_if(f->episodes, [&](const Episode& e) { return e.guid == guid; });
  if (n == 0) return false;
  const auto now = clock_.Now();
  Render(*f, origin_, s_->privateToken, now);
  Changed(*s_, *f, origin_, now);
  return true;
}

// Changes how Handle answers for the feed, not its content, so nothing is rendered.
// BrokenFeed::kNone brings normal answers back; an unknown feed is ignored.
void Podcasts::Break(std::string_view feedID, BrokenFeed how) {
  std::scoped_lock l(mu_);
  if (Feed* f = s_->Find(feedID)) f->broken = how;
}

// An empty address removes the element again. The feed's ETag changes with its text, but no entry
// for podcasts.updates is made.
void Podcasts::NameNewFeedURL(std::string_view feedID, std::string url) {
  std::scoped_lock l(mu_);
  Feed* f = s_->Find(feedID);
  if (!f) return;
  f->newFeedURL = std::move(url);
  const auto now = clock_.Now();
  Render(*f, origin_, s_->privateToken, now);
}

std::string_view Podcasts::CoverPng() {
  // 64 by 64 pixels of one orange.
  static constexpr char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
      "\x00\x00\x00\x40\x00\x00\x00\x40\x08\x02\x00\x00\x00\x25\x0b\xe6"
      "\x89\x00\x00\x00\x4f\x49\x44\x41\x54\x78\xda\xed\xcf\x41\x09\x00"
      "\x00\x08\x04\xb0\x0b\x61\x58\x63\x1b\xc1\x08\xbe\x85\xc1\x0a\x2c"
      "\xd3\xf5\x5a\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04"
      "\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04"
      "\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04\x04"
      "\x04\x04\x2e\x0b\x85\x89\xc1\x5a\x63\x6d\x05\xdf\x00\x00\x00\x00"
      "\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The explicit size keeps the zero bytes inside the image and leaves out the terminator that the
  // literal adds.
  return {kPng, sizeof kPng - 1};
}

std::string_view Podcasts::EpisodePng() {
  // 64 by 64 pixels of one teal.
  static constexpr char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
      "\x00\x00\x00\x40\x00\x00\x00\x40\x08\x02\x00\x00\x00\x25\x0b\xe6"
      "\x89\x00\x00\x00\x4f\x49\x44\x41\x54\x78\xda\xed\xcf\x41\x09\x00"
      "\x00\x08\x04\xb0\x0b\x61\x76\xdf\x46\x35\x82\x6f\x61\xb0\x02\x4b"
      "\x4d\xbf\x16\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x81\xcb\x02\x39\x27\xa1\x2d\x56\xbb\x9c\x1c\x00\x00\x00\x00"
      "\x49\x45\x4e\x44\xae\x42\x60\x82";
  return {kPng, sizeof kPng - 1};
}

// Takes no lock and reads no State, so it can be called from the constructor and from inside
// Handle. Bytes that tests supplied are not found here; Handle looks in ownMedia first.
std::string_view Podcasts::Media(std::string_view file) {
  for (const Format& f : kFormats) {
    if (f.file == file) return Embedded("media/" + std::string(file));
  }
  if (file == "page.html") return HtmlPage();
  if (file == "damaged.mp3") return DamagedMp3();
  return {};
}

// Shows come in order of creation, unlike the answers of Handle, which are sorted by trend.
std::vector<DirectoryShow> Podcasts::Directory() const {
  std::scoped_lock l(mu_);
  std::vector<DirectoryShow> out;
  for (const Feed& f : s_->feeds) {
    if (f.listed) out.push_back(ToDirectory(f, origin_, s_->privateToken));
  }
  return out;
}

const std::vector<std::pair<int, std::string>>& Podcasts::Categories() { return kCategories; }

void Podcasts::SetMaxAge(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  s_->maxAge = d;
}
void Podcasts::SetUpdatesRetention(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  s_->retention = d;
}
// The age is checked when a cursor comes back, so this also applies to cursors already given out.
void Podcasts::SetCursorLifetime(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  s_->cursorLife = d;
}
void Podcasts::SetMediaRanges(MediaRanges m) {
  std::scoped_lock l(mu_);
  s_->ranges = m;
}
void Podcasts::SetTrend(std::string_view feedID, int64_t trend) {
  std::scoped_lock l(mu_);
  if (Feed* f = s_->Find(feedID)) f->trend = trend;
}

namespace {

// The feed padded with comments before its root to exactly `size` bytes,
// sent in chunks without a declared length.
Response PaddedChunked(const std::string& feed, size_t size) {
  // Whole padding comments fill up until fewer than 82 bytes are left, and one comment of fitting
  // length closes the gap. With a feed of 1,000 bytes and a size of 16 MiB, 986,832 comments of 17
  // bytes leave 72.
  const std::string pad = "<!-- padding -->\n";
  std::string filler;
  filler.reserve(size);
  while (feed.size() + filler.size() + pad.size() + 64 < size) filler += pad;
  const size_t rest = size - feed.size() - filler.size();  // at least 64
  // The comment's own marks and line break take 8 bytes, hence rest - 8: for 72 that is 4 + 64 +
  // 4. The feed must be well below the size, as the subtraction is unsigned.
  filler += "<!--" + std::string(rest - 8, 'x') + "-->\n";
  std::string body = feed;
  // Padding goes before the root element and not at the very start, because an XML declaration may
  // only stand first.
  body.insert(body.find("<rss"), filler);
  Response r = Response::Status(200).Header("Content-Type", "application/rss+xml; charset=utf-8");
  // Pieces of 1 MiB: a body of exactly 16 MiB makes 16 of them, and one byte more adds a
  // seventeenth piece of a single byte.
  for (size_t at = 0; at < body.size(); at += 1 << 20) r.Then({}, body.substr(at, 1 << 20));
  return r.Chunked();
}

// Broken modes are answered first and return at once, so they ignore conditional headers and carry
// no ETag. Only BrokenFeed::kNone reaches the part below that can answer 304.
Response FeedAnswer(const Feed& f, const Request& req, const std::string& origin) {
  switch (f.broken) {
    case BrokenFeed::kLimitChunked:
      return PaddedChunked(f.body, 16u << 20);
    case BrokenFeed::kOverLimitChunked:
      return PaddedChunked(f.body, (16u << 20) + 1);
    case BrokenFeed::kHtml:
      return Response::Data(200, "text/html; charset=utf-8",
                            "<!DOCTYPE html>\n<html><head><title>Moved</title></head>"
                            "<body><p>This podcast has a new home.</p></body></html>\n");
    case BrokenFeed::kHuge: {
      std::string body = f.body;
      const std::string pad = "<!-- padding -->\n";
      std::string filler;
      filler.reserve(kHugeFeed);
      while (filler.size() < kHugeFeed) filler += pad;
      body.insert(body.find("<rss"), filler);
      return Response::Data(200, "application/rss+xml; charset=utf-8", std::move(body));
    }
    case BrokenFeed::kDoctype: {
      std::string body = f.body;
      // A document type declaration must come before the root element, so it is inserted right
      // there.
      body.insert(body.find("<rss"), "<!DOCTYPE rss [<!ENTITY x \"x\">]>\n");
      return Response::Data(200, "application/rss+xml; charset=utf-8", std::move(body));
    }
    case BrokenFeed::kPlainRedirect: {
      std::string plain = origin;
      plain.replace(0, 5, "http");  // https:// -> http://
      return Response::Redirect(302, plain + req.target);
    }
    case BrokenFeed::kNotFound:
      return Response::Text(404, "no such feed\n");
    case BrokenFeed::kGone:
      return Response::Text(410, "this feed is gone\n");
    case BrokenFeed::kSilent:
      return Response::Raw("").Stall();
    case BrokenFeed::kTrickle: {
      Response r = Response::Data(200, "application/rss+xml; charset=utf-8", "");
      // One step per byte with a second each, so a feed of 3,000 bytes takes about 50 minutes.
      for (char c : f.body) r.Then(std::chrono::seconds(1), std::string(1, c));
      return r;
    }
    case BrokenFeed::kNone:
      break;
  }
  const std::string lastModified = HttpDate(f.lastModified);
  bool fresh = false;
  // If-None-Match decides alone when present; the date is then not looked at, as HTTP prescribes.
  if (req.Has("If-None-Match")) {
    std::string inm = req.Get("If-None-Match");
    // A search within the header also covers lists of tags and the weak form W/"...". The quotes
    // in f.etag keep a part of a longer tag from matching.
    fresh = inm == "*" || inm.find(f.etag) != std::string::npos;
  } else if (req.Has("If-Modified-Since")) {
    auto since = base::timeutil::ParseHTTPDate(req.Get("If-Modified-Since"));
    // A date that can't be parsed counts as no condition and leads to the full feed.
    fresh =
        since && *since >= std::chrono::time_point_cast<std::chrono::nanoseconds>(f.lastModified);
  }
  Response r = fresh ? Response::Status(304)
                     : Response::Data(200, "application/rss+xml; charset=utf-8", f.body);
  // The 304 carries the validators too, so a client can refresh what it has stored.
  return r.Header("ETag", f.etag).Header("Last-Modified", lastModified);
}

Response MediaAnswer(const Request& req, std::string data, std::string type, MediaRanges how) {
  switch (how) {
    case MediaRanges::kHonour:
      break;
    case MediaRanges::kIgnore:
      // The answer claims support for ranges but sends the whole file with 200, even when a range
      // was asked for.
      return Response::Data(200, std::move(type), std::move(data)).Header("Accept-Ranges", "bytes");
    case MediaRanges::kShifted: {
      Response r = Response::Ranged(req, data, type);
      // Without a partial answer there is no range to mislabel, so it goes out unchanged.
      if (r.status != 206) return r;
      // The same bytes, labelled as starting one byte later.
      const std::string range = r.Get("Content-Range");  // "bytes a-b/n"
      auto dash = range.find('-');
      auto first = Int(std::string_view(range).substr(6, dash - 6));
      // The true header is removed first, or the answer would carry two. For 100 bytes from the
      // start of a 1,000-byte file, "bytes 0-99/1000" becomes "bytes 1-100/1001": the length still
      // fits the body, only the position is wrong.
      std::erase_if(r.headers, [](const testing::Header& h) { return h.name == "Content-Range"; });
      return r.Header("Content-Range",
                      fmt::format("bytes {}-{}/{}", first.value_or(0) + 1,
                                  first.value_or(0) + r.BodySize(), data.size() + 1));
    }
    case MediaRanges::kWrongLength: {
      // Taken before data is moved into the body below. The declared length is 1,000 bytes more
      // than is sent, while the chunked coding still marks the real end.
      const size_t size = data.size();
      return Response::Status(200)
          .Header("Content-Type", type)
          .Header("Content-Length", std::to_string(size + 1000))
          .Then({}, std::move(data))
          .Chunked();
    }
  }
  return Response::Ranged(req, std::move(data), std::move(type));
}

// A maximum age of zero or less becomes "no-store", so a test can switch caching off through
// SetMaxAge.
Response Cached(int status, std::string body, std::chrono::seconds maxAge) {
  Response r = Json(status, std::move(body));
  return r.Header("Cache-Control",
                  maxAge.count() > 0 ? fmt::format("max-age={}", maxAge.count()) : "no-store");
}

}  // namespace

// The lock is held until the answer is built, so it reflects one state of the feeds. Code in here
// works on State directly: calling FeedURL or ShowKey would lock mu_ a second time. Where a path
// is cut, it must begin with the route's prefix.
Response Podcasts::Handle(std::string_view endpoint, const Request& req) {
  std::scoped_lock l(mu_);
  State& s = *s_;
  auto q = internal::ParseQuery(req.query);

  if (endpoint == "podcasts.artwork") {
    // The parameter must be present, but its value isn't looked up: each show gets the same cover.
    if (q["show"].empty()) return Response::Text(400, "no show\n");
    return Response::Data(200, "image/png", std::string(CoverPng()));
  }

  if (endpoint == "media") {
    const std::string file = req.path.substr(std::string_view("/media/").size());
    if (file == "episode.png") {
      return Response::Data(200, "image/png", std::string(EpisodePng()));
    }
    if (auto own = s.ownMedia.find(file); own != s.ownMedia.end()) {
      // Own files have no table entry, so the type is found through the shared file with the same
      // extension: "own-x.ogg" leads to "tone.ogg" and audio/ogg. An extension without such a
      // file, like ".html", gets audio/mpeg.
      const Format* fmt = FormatOfFile("tone" + file.substr(file.rfind('.')));
      return MediaAnswer(req, own->second, std::string(fmt ? fmt->type : "audio/mpeg"), s.ranges);
    }
    std::string_view data = Media(file);
    const Format* fmt = FormatOfFile(file);
    if (data.empty() || !fmt) return Response::Text(404, "not found\n");
    return MediaAnswer(req, std::string(data), std::string(fmt->type), s.ranges);
  }

  if (endpoint == "feeds") {
    const std::string name = req.path.substr(std::string_view("/feeds/").size());
    // Two redirects of different status lead from "moved" over "moved-next" to "moved-final",
    // which serves the feed stored as "moved".
    if (name == "moved") return Response::Redirect(301, origin_ + "/feeds/moved-next");
    if (name == "moved-next") return Response::Redirect(308, origin_ + "/feeds/moved-final");
    const Feed* f = s.Find(name == "moved-final" ? "moved" : name);
    if (!f || name == "moved") return Response::Text(404, "no such feed\n");
    // A wrong token gets the same answer as an unknown feed, so the reply doesn't tell that the
    // feed exists.
    if (f->id == "private" && q["token"] != s.privateToken)
      return Response::Text(404, "no such feed\n");
    return FeedAnswer(*f, req, origin_);
  }

  std::vector<DirectoryShow> shows;
  for (const Feed& f : s.feeds) {
    if (f.listed) shows.push_back(ToDirectory(f, origin_, s.privateToken));
  }
  // Highest trend first, and the stable sort leaves equal trends in order of creation. Search,
  // trending and browse cut their results from this order, so it must not vary between requests
  // for the pages of one list.
  std::stable_sort(shows.begin(), shows.end(),
                   [](const auto& a, const auto& b) { return a.trend > b.trend; });
  auto hasCategory = [](const DirectoryShow& d, int cat) {
    return cat == 0 ||
           std::find(d.categoryIDs.begin(), d.categoryIDs.end(), cat) != d.categoryIDs.end();
  };
  auto list = [&](const std::vector<DirectoryShow>& v) {
    auto w = internal::NewWriter();
    w.BeginObject().Member("schemaVersion", 1).Key("shows").BeginArray();
    for (const auto& d : v) WriteShow(w, d);
    w.EndArray().EndObject();
    return Cached(200, internal::Done(w), s.maxAge);
  };
  // An absent parameter gives the default; one that is present but empty, not a number or out of
  // range gives nullopt, which callers answer with 400. It uses find because q[name] would create
  // an empty entry and make an absent parameter look malformed.
  auto number = [&](const char* name, int64_t lo, int64_t hi,
                    int64_t dflt) -> std::optional<int64_t> {
    auto it = q.find(name);
    if (it == q.end()) return dflt;
    auto v = Int(it->second);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  };
  // The outer optional tells whether the parameter was valid, the inner value what it said.
  // Callers need both tests: !cl for a malformed one, *cl for the wish to hide explicit shows.
  auto clean = [&]() -> std::optional<bool> {
    auto it = q.find("clean");
    if (it == q.end() || it->second == "0") return false;
    if (it->second == "1") return true;
    return std::nullopt;
  };

  if (endpoint == "podcasts.search") {
    const std::string text = Lower(q["q"]);
    auto limit = number("limit", 1, 30, 20);
    // The default 0 means any category in hasCategory. It lies outside the permitted range, so a
    // request can get it only by leaving "cat" out.
    auto cat = number("cat", 1, 9999, 0);
    auto cl = clean();
    // The length is counted in bytes, so a single letter that takes two bytes in UTF-8 is long
    // enough.
    if (text.size() < 2 || !limit || !cat || !cl) return CodeError(400, "bad_request");
    std::vector<DirectoryShow> hits;
    for (const auto& d : shows) {
      bool match = Lower(d.title).find(text) != std::string::npos ||
                   Lower(d.author).find(text) != std::string::npos;
      if (match && hasCategory(d, static_cast<int>(*cat)) && !(*cl && d.explicit_))
        hits.push_back(d);
      // The limit is at least 1, so checking after each show can't let the list grow past it.
      if (static_cast<int64_t>(hits.size()) == *limit) break;
    }
    return list(hits);
  }

  if (endpoint == "podcasts.show") {
    const std::string key = req.path.substr(std::string_view("/v1/podcasts/shows/").size());
    for (const auto& d : shows) {
      if (d.showKey == key) {
        auto w = internal::NewWriter();
        w.BeginObject().Member("schemaVersion", 1).Key("show");
        WriteShow(w, d);
        w.EndObject();
        return Cached(200, internal::Done(w), s.maxAge);
      }
    }
    // Shows that aren't listed end here too, even with a correct key, because shows holds listed
    // feeds only.
    return CodeError(404, "not_found");
  }

  if (endpoint == "podcasts.categories") {
    auto w = internal::NewWriter();
    w.BeginObject().Member("schemaVersion", 1).Key("categories").BeginArray();
    for (const auto& [id, name] : kCategories)
      w.BeginObject().Member("id", id).Member("name", name).EndObject();
    w.EndArray().EndObject();
    return Cached(200, internal::Done(w), s.maxAge);
  }

  if (endpoint == "podcasts.trending") {
    auto max = number("max", 1, 50, 20);
    auto cat = number("cat", 1, 9999, 0);
    if (!max || !cat) return CodeError(400, "bad_request");
    std::vector<DirectoryShow> top;
    for (const auto& d : shows) {
      if (SameLanguage(d.language, q["lang"]) && hasCategory(d, static_cast<int>(*cat)))
        top.push_back(d);
      if (static_cast<int64_t>(top.size()) == *max) break;
    }
    return list(top);
  }

  if (endpoint == "podcasts.browse") {
    const std::string category = q["category"];
    auto limit = number("limit", 1, 50, 30);
    auto cl = clean();
    // Besides checking the form, this keeps "|" out of the category, which the cursor below uses
    // to separate its fields.
    static const base::regex::Regex kCategory(R"(^[a-z][a-z0-9-]{0,31}$)");
    if (!kCategory.FullMatch(category) || !limit || !cl || q["cursor"].size() > 2048) {
      return CodeError(400, "bad_request");
    }
    const auto& mapping = contracts::sources::PodcastMapping().Categories;
    auto rule = mapping.find(category);
    if (rule == mapping.end()) return CodeError(404, "not_found");
    int64_t offset = 0;
    // A cursor is base64 text of four fields: "b1", the category, the offset of the next show and
    // the Unix time of its making. The loop cuts at each "|" and the remainder becomes the last
    // field.
    if (!q["cursor"].empty()) {
      auto text = internal::UnB64Url(q["cursor"]);
      std::vector<std::string> parts;
      if (text) {
        size_t start = 0;
        for (size_t bar; (bar = text->find('|', start)) != std::string::npos; start = bar + 1) {
          parts.push_back(text->substr(start, bar - start));
        }
        parts.push_back(text->substr(start));
      }
      // The category must be the one asked for now, since an offset into one category's list means
      // nothing in another.
      if (parts.size() != 4 || parts[0] != "b1" || parts[1] != category || !Int(parts[2]) ||
          !Int(parts[3])) {
        return CodeError(400, "bad_request");
      }
      // An expired cursor gets 409 where a malformed one gets 400, so a client can tell when to
      // start over. With a lifetime of 600, an age of 599 seconds passes and 600 doesn't; with 0 a
      // cursor fails even within the same second.
      if (internal::UnixNow(clock_) - *Int(parts[3]) >= s.cursorLife.count()) {
        return CodeError(409, "conflict");
      }
      offset = *Int(parts[2]);
    }
    std::vector<DirectoryShow> members;
    for (const auto& d : shows) {
      auto has = [](const std::vector<std::string>& v, const std::string& x) {
        return std::find(v.begin(), v.end(), x) != v.end();
      };
      // A show belongs when its key is included by name or one of its categories equals a symbol,
      // ignoring case. Exclusion by key overrides both, and the language and clean filters apply
      // last.
      bool in = has(rule->second.Include, d.showKey);
      for (const std::string& c : d.categories) {
        for (const std::string& sym : rule->second.Symbols) in = in || Lower(c) == Lower(sym);
      }
      if (in && !has(rule->second.Exclude, d.showKey) && SameLanguage(d.language, q["lang"]) &&
          !(*cl && d.explicit_)) {
        members.push_back(d);
      }
    }
    auto w = internal::NewWriter();
    w.BeginObject()
        .Member("schemaVersion", 1)
        .Member("category", category)
        .Key("shows")
        .BeginArray();
    // With five members and a limit of 2 the pages cover 0 to 1, 2 to 3 and 4. The first two pass
    // on the offsets 2 and 4, and the last has an empty nextCursor. An offset at or past the end
    // gives an empty page.
    int64_t end = std::min<int64_t>(offset + *limit, static_cast<int64_t>(members.size()));
    for (int64_t i = offset; i < end; ++i) WriteShow(w, members[i]);
    std::string next;
    if (end < static_cast<int64_t>(members.size())) {
      next = internal::B64Url(fmt::format("b1|{}|{}|{}", category, end, internal::UnixNow(clock_)));
    }
    w.EndArray().Member("nextCursor", next).EndObject();
    return Json(200, internal::Done(w));
  }

  if (endpoint == "podcasts.updates") {
    auto since = Int(q["since"]);
    // Changes are stored by the hour, so a start within an hour is refused; a missing parameter
    // fails here as well.
    if (!since || *since < 0 || *since % kHour != 0) return CodeError(400, "bad_request");
    const int64_t unix = internal::UnixNow(clock_);
    const int64_t hour = unix / kHour * kHour;
    // Beyond the retention time the answer is 410 instead of a partial list, so a client learns
    // that it can't catch up this way.
    if (*since < unix - s.retention.count()) return CodeError(410, "gone");
    // The running hour is left out because more changes may still fall into it. A start in the
    // future gives an empty span with "to" equal to "from".
    const int64_t to = std::max(*since, hour);
    auto w = internal::NewWriter();
    w.BeginObject()
        .Member("schemaVersion", 1)
        .Member("from", *since)
        .Member("to", to)
        .Key("entries")
        .BeginArray();
    for (const auto& [prefix, h] : s.changes) {
      // The start is included and the end is not, so passing "to" as the next "since" neither
      // skips nor repeats an hour. At 15,000 seconds with since 7,200, the hours 7,200 and 10,800
      // are reported, and 14,400 waits for a later request.
      if (h >= *since && h < to) w.BeginObject().Member("k", prefix).Member("h", h).EndObject();
    }
    w.EndArray().EndObject();
    return Json(200, internal::Done(w));
  }
  return CodeError(404, "not_found");
}

}  // namespace sonavel::tools::fakeservice
