/*
 * Tests the feed's path from request and answer to the cleaned, stored, shown and drawn forms, and
 * also the zone helpers and the building of the service client. Small builders make shelves and
 * feeds that cleanFeed accepts by default, so a test changes one thing and sees what that alone
 * does. The tests share only constants and the seed stations, so they can run in any order. None
 * of them posts a request: the client is built here but not used.
 */
#include "discoverfeed/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "discoverfeed/test_util.h"
#include "discoverfeed/zone.h"
#include "podcover/podcover.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;

// The two accepted forms of a show key: dashed lower-case hex here, and 64 lower-case hex digits
// below.
const std::string kShow = "3f1c2a6e-1b2c-4d5e-8f90-0a1b2c3d4e5f";
const std::string kHashShow(64, 'a');
// Has the same form as a hashed show key; 'e' is a hex digit, so the episode pattern accepts it.
const std::string kEpisode(64, 'e');
const std::string kFeed = "https://feeds.example/show.xml";

// Numbers start at 1 because the station pattern refuses a 0 right after "st_". Different `i` give
// different keys, so cleanFeed does not take them for repeats.
dc::Item station(int i, std::string lang = "") {
  return {.Kind = "station", .Key = "st_" + std::to_string(i + 1), .Name = "S", .Lang = lang};
}

// With the defaults and at least 4 items the shelf passes cleanFeed. The title key differs from
// the template on purpose of the conversion tests, which can then tell the two apart.
dc::Shelf shelf(std::string id, int items, std::string tmpl = "T1", std::string chip = "radio") {
  dc::Shelf s{.ID = std::move(id), .Template = std::move(tmpl), .Chip = std::move(chip)};
  s.Title.Key = "discover.shelf.t1";
  for (int i = 0; i < items; ++i) s.Items.push_back(station(i));
  return s;
}

// The day and version pass cleanFeed when it is asked for 2025-03-01. The odd source shows whether
// cleanFeed replaces it.
WireFeed feedOf(std::vector<dc::Shelf> shelves, std::string day = "2025-03-01") {
  return {.Day = std::move(day),
          .AlgorithmVersion = 1,
          .GeneratedAt = "2025-03-01T08:15:00Z",
          .Source = "anything",
          .Shelves = std::move(shelves)};
}

std::vector<std::string> ids(const WireFeed& f) {
  std::vector<std::string> out;
  for (const dc::Shelf& s : f.Shelves) out.push_back(s.ID);
  return out;
}

// Accepted rows stand next to refused ones that differ in a key, a name or an address. Upper-case
// hex fails because the patterns are case-sensitive, and a known key does not help an unknown
// kind.
TEST(ItemOKTest, Table) {
  struct Case {
    dc::Item item;
    bool ok;
  } cases[] = {
      {{.Kind = "station", .Key = "st_1a", .Name = "A"}, true},
      {{.Kind = "station", .Key = "st_0a", .Name = "A"}, false},  // 0 after the prefix
      {{.Kind = "station", .Key = "st_1a"}, false},               // no name
      {{.Kind = "show", .Key = kShow, .Name = "A", .FeedURL = kFeed}, true},
      {{.Kind = "show", .Key = kHashShow, .Name = "A", .FeedURL = kFeed}, true},
      {{.Kind = "show",
        .Key = "3F1C2A6E-1B2C-4D5E-8F90-0A1B2C3D4E5F",
        .Name = "A",
        .FeedURL = kFeed},
       false},
      {{.Kind = "show", .Key = kShow, .Name = "A"}, false},  // no feed address
      {{.Kind = "episode", .Key = kEpisode, .Name = "A", .FeedURL = kFeed, .ShowKey = kShow}, true},
      {{.Kind = "episode",
        .Key = kEpisode,
        .Name = "A",
        .FeedURL = kFeed,
        .ShowKey = std::string(64, 'A')},
       false},
      {{.Kind = "episode", .Key = kEpisode, .Name = "A", .ShowKey = kShow}, false},
      {{.Kind = "episode", .Key = kShow, .Name = "A", .FeedURL = kFeed, .ShowKey = kShow}, false},
      {{.Kind = "genre", .Key = "hip-hop", .Name = "A"}, true},
      {{.Kind = "genre", .Key = "-rock", .Name = "A"}, false},
      {{.Kind = "category", .Key = "9999", .Name = "A"}, true},
      {{.Kind = "category", .Key = "0", .Name = "A"}, false},
      {{.Kind = "category", .Key = "0123", .Name = "A"}, false},
      {{.Kind = "category", .Key = "10000", .Name = "A"}, false},
      {{.Kind = "playlist", .Key = "st_1a", .Name = "A"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(itemOK(c.item), c.ok) << c.item.Kind << " " << c.item.Key;
  }
}

TEST(CleanFeedTest, WholeFeedRefusals) {
  // The shelf itself is good; only the day differs, and that empties the whole result.
  auto [yesterday, ok1] = cleanFeed("2025-03-02", "", feedOf({shelf("a", 6)}));
  EXPECT_FALSE(ok1);
  EXPECT_TRUE(yesterday.Shelves.empty());
  WireFeed v0 = feedOf({shelf("a", 6)});
  v0.AlgorithmVersion = 0;
  EXPECT_FALSE(cleanFeed("2025-03-01", "", v0).second);
  // Here day and version pass, but the only shelf has 3 items, one short of the minimum, so no
  // shelf is left and the answer is still refused.
  EXPECT_FALSE(cleanFeed("2025-03-01", "", feedOf({shelf("a", 3)})).second);
}

TEST(CleanFeedTest, Shelves) {
  // Four items are sent, but the last repeats st_1, so 3 count and the shelf falls below the
  // minimum of 4.
  dc::Shelf repeated = shelf("rep", 3);
  repeated.Items.push_back(station(0));  // the same kind and key again: counts once
  // Refused for its chip, so its id must stay free for the good shelf that follows in the table.
  dc::Shelf badChipFirst = shelf("dup2", 5, "T2", "video");
  struct Case {
    std::string name;
    std::vector<dc::Shelf> in;
    std::vector<std::string> kept;
  } cases[] = {
      {"four kept, three dropped", {shelf("four", 4), shelf("three", 3)}, {"four"}},
      {"a repeated item counts once", {repeated, shelf("x", 4)}, {"x"}},
      {"the first of two ids wins", {shelf("dup", 4), shelf("dup", 6, "T3", "podcasts")}, {"dup"}},
      {"after a chip refusal the second may stay",
       {badChipFirst, shelf("dup2", 5, "T2", "all")},
       {"dup2"}},
      {"T10 and unknown templates", {shelf("t10", 5, "T10"), shelf("t0", 5, "T0")}, {}},
      {"an empty id", {shelf("", 5), shelf("y", 5)}, {"y"}},
  };
  for (const Case& c : cases) {
    auto [out, ok] = cleanFeed("2025-03-01", "", feedOf(c.in));
    EXPECT_EQ(ids(out), c.kept) << c.name;
    // The second value must agree with the shelves: true exactly when one is left.
    EXPECT_EQ(ok, !c.kept.empty()) << c.name;
  }
  // Of st_1 to st_20 the first 15 stay in order, so the last one kept is st_15.
  auto [big, ok] = cleanFeed("2025-03-01", "", feedOf({shelf("big", 20)}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(big.Shelves[0].Items.size(), 15u);
  EXPECT_EQ(big.Shelves[0].Items[14].Key, "st_15");
  EXPECT_EQ(big.Source, "server");
  EXPECT_EQ(big.GeneratedAt, "2025-03-01T08:15:00Z");
}

TEST(CleanFeedTest, LanguageRule) {
  // Starts without items, so that the test sets each language itself.
  dc::Shelf s = shelf("mixed", 0);
  s.Items = {station(0, "en"),
             station(1, "EN"),
             station(2, ""),
             station(3, "ru"),
             {.Kind = "genre", .Key = "rock", .Name = "Rock", .Lang = "en"}};
  struct Case {
    std::string lang;
    size_t kept;
  } cases[] = {{"ru", 4}, {"en", 5}, {"", 5}};
  // For "ru" one of the 5 items goes and 4 stay, just enough to keep the shelf. For "en" and for
  // no language the rule is off and all 5 stay.
  for (const Case& c : cases) {
    auto [out, ok] = cleanFeed("2025-03-01", c.lang, feedOf({s}));
    ASSERT_TRUE(ok) << c.lang;
    EXPECT_EQ(out.Shelves[0].Items.size(), c.kept) << c.lang;
  }
  // The count alone would not tell which item went; the first key left does.
  auto [ru, ok] = cleanFeed("2025-03-01", "ru", feedOf({s}));
  EXPECT_EQ(ru.Shelves[0].Items[0].Key, "st_2");  // "en" dropped, "EN" kept
}

// Puts all listens on a single day; hintsOf sums over days and does not look at the date.
dc::Signals listens(std::vector<dc::EpisodeListen> e, std::vector<dc::ShowRef> follows = {}) {
  dc::Signals s;
  s.Days.push_back({.Day = "2025-02-28", .Episodes = std::move(e)});
  s.Follows = std::move(follows);
  return s;
}

TEST(HintsOfTest, Table) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // A private listen and a private follow leave no trace, so there is nothing to send, not even an
  // empty record.
  EXPECT_EQ(hintsOf(listens({{.ShowKey = a, .Seconds = 3600, .Private = true}},
                            {{.Key = b, .Private = true}})),
            std::nullopt);
  // 59 / 60 is 0 minutes, below the least that is sent, and the listen names no category either.
  EXPECT_EQ(hintsOf(listens({{.ShowKey = a, .Seconds = 59}})), std::nullopt);
  // 30 days are 43200 minutes, cut to the cap of 10080.
  EXPECT_EQ(hintsOf(listens({{.ShowKey = a, .Seconds = 30 * 86400}}))->Played,
            (std::vector<PlayedHint>{{a, 10080}}));
  // Equal minutes by key; categories by count, then numerically (9 before 10).
  auto h = hintsOf(listens({{.ShowKey = b, .Seconds = 120, .Categories = {"10"}},
                            {.ShowKey = a, .Seconds = 120, .Categories = {"9", "x", "0"}},
                            {.ShowKey = "A" + a.substr(1), .Seconds = 999, .Categories = {"7"}}},
                           {{.Key = c, .Categories = {"12"}},
                            {.Key = c, .Categories = {"12"}},
                            {.Key = "not a key", .Categories = {"12"}}}));
  ASSERT_TRUE(h);
  // The show is followed twice but taken once, and its category is counted once; the malformed key
  // adds nothing.
  EXPECT_EQ(h->Follows, (std::vector<std::string>{c}));
  // Both shows have 120 / 60 = 2 minutes, so the key decides and a comes first. The key with an
  // upper-case "A" fails the pattern, so its 999 seconds are absent.
  EXPECT_EQ(h->Played, (std::vector<PlayedHint>{{a, 2}, {b, 2}}));
  // Each of the three has a count of 1, so the number decides. "x" and "0" fail the category
  // pattern, and "7" went with its refused show.
  EXPECT_EQ(h->Categories, (std::vector<std::string>{"9", "10", "12"}));

  std::vector<dc::ShowRef> many;
  std::vector<dc::EpisodeListen> plays;
  for (int i = 0; i < 25; ++i) {
    std::string key(64, 'a');
    // Puts the index in front as two hex digits, 00 to 18, which makes 25 different keys that are
    // still valid.
    key.replace(0, 2, fmt::format("{:02x}", i));
    many.push_back({.Key = key, .Categories = {std::to_string(i + 1)}});
    // Show i gets i + 1 whole minutes, so every total differs and no tie decides the cut.
    plays.push_back({.ShowKey = key, .Seconds = 60 * (i + 1)});
  }
  h = hintsOf(listens(plays, many));
  EXPECT_EQ(h->Follows.size(), 20u);
  EXPECT_EQ(h->Played.size(), 20u);
  // The longest comes first. With 25 down to 6 minutes kept, the five shortest are the ones cut.
  EXPECT_EQ(h->Played.front().Minutes, 25);
  // The 21st to 25th follows are not taken, so their categories are not counted.
  EXPECT_EQ(h->Categories,
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST(RequestTest, OptionalMembers) {
  // Leaves country, language, consent and hints at their defaults, so the text shows that none of
  // them is written, while personalize is.
  Request r{.Day = "2025-03-01", .TZ = "Asia/Tokyo", .Locale = "en"};
  EXPECT_THAT(encodeRequest(r),
              IsOkAndHolds(std::string(R"({"protocolVersion":1,"platformFamily":"desktop",)"
                                       R"("day":"2025-03-01","tz":"Asia/Tokyo","locale":"en",)"
                                       R"("personalize":true})")));
  // Now every optional member is set; the expected text fixes their places as well as their names.
  r.Country = "JP";
  r.Lang = "ja";
  r.AIConsent = true;
  r.Hints = Hints{.Follows = {kShow}, .Played = {{kShow, 3}}, .Categories = {"9"}};
  EXPECT_THAT(encodeRequest(r),
              IsOkAndHolds(std::string(
                  R"({"protocolVersion":1,"platformFamily":"desktop","day":"2025-03-01",)"
                  R"("tz":"Asia/Tokyo","locale":"en","country":"JP","lang":"ja",)"
                  R"("personalize":true,"aiConsent":true,"hints":{"follows":[")" +
                  kShow + R"("],"played":[{"showKey":")" + kShow +
                  R"(","minutes":3}],"categories":["9"]}})")));
}

TEST(DecodeFeedTest, Lenient) {
  // One answer gathers the tolerated oddities: names in other letter case, unknown members, a null
  // value, a null shelf and a null title argument.
  auto f =
      decodeFeed(R"({"DAY":"2025-03-01","day":"2025-03-02","algorithmversion":2,"extra":[1,{}],)"
                 R"("generatedAt":null,"source":"x","shelves":[null,{"ID":"a","template":"T1",)"
                 R"("title":{"key":"k","args":{"genre":"rock","z":null}},"param":{"kind":"genre",)"
                 R"("key":"rock"},"items":[{"kind":"station","key":"st_1","durationSeconds":5,)"
                 R"("unknown":true}]}]})");
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->Day, "2025-03-02");  // exact name wins
  EXPECT_EQ(f->AlgorithmVersion, 2);
  EXPECT_EQ(f->GeneratedAt, "");
  // The null shelf counts as an element and reads as a blank one; decoding drops nothing, that is
  // left to cleanFeed.
  ASSERT_EQ(f->Shelves.size(), 2u);
  EXPECT_EQ(f->Shelves[0], dc::Shelf{});
  EXPECT_EQ(f->Shelves[1].ID, "a");
  // A null argument keeps its name with an empty text.
  EXPECT_EQ(f->Shelves[1].Title.Args,
            (std::map<std::string, std::string>{{"genre", "rock"}, {"z", ""}}));
  EXPECT_EQ(f->Shelves[1].Param, (dc::Param{"genre", "rock"}));
  EXPECT_EQ(f->Shelves[1].Items[0].DurationSeconds, 5);

  // Wrong types at the top, in a shelf, in an item and in a title argument, then a root that is no
  // object, a cut-off text and no text at all. Each must fail the whole answer.
  for (const char* bad : {R"({"day":5})", R"({"shelves":{}})", R"({"shelves":[{"items":[1]}]})",
                          R"({"shelves":[{"title":{"args":{"a":1}}}]})", "[]", "{", ""}) {
    EXPECT_FALSE(decodeFeed(bad).has_value()) << bad;
  }
  // Unlike "[]", a null root is accepted and gives the empty feed.
  EXPECT_THAT(decodeFeed("null"), IsOkAndHolds(WireFeed{}));
}

TEST(DecodeFeedTest, WrittenFeedReadsBack) {
  // Not cleaned on the way, so the source "anything" must come back as well.
  WireFeed f = feedOf({shelf("a", 4)});
  f.Shelves[0].Param = dc::Param{"genre", "jazz"};
  f.Shelves[0].Title.Args = {{"genre", "jazz"}};
  f.Shelves[0].Items[0].DurationSeconds = 61;
  f.Shelves[0].Items[1].ShowKey = kShow;
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  writeFeed(w, f);
  auto text = w.Finish();
  ASSERT_THAT(text, IsOk());
  // Compares whole records, so a member that is written but not read, or read but not written,
  // fails here once it has a value.
  EXPECT_THAT(decodeFeed(*text), IsOkAndHolds(f));
}

TEST(ConversionTest, WireThenUIKeepsEveryShelf) {
  dc::ComposeInput in;
  in.Profile.Day = "2025-03-01";
  in.Candidates.Stations = testutil::SeedStations();
  in.Locale = "en";
  auto composed = dc::ComposeFeed({}, in);
  ASSERT_THAT(composed, IsOk());
  // Without a shelf the loops below would check nothing and still pass.
  ASSERT_FALSE(composed->Shelves.empty());
  // The extra 600 ms must vanish: the time is rounded down to the whole second.
  const base::WallTime at = testutil::kStart + std::chrono::milliseconds(600);
  WireFeed w = wireOf(composed->Day, composed->AlgorithmVersion, composed->Shelves, "device", at);
  EXPECT_EQ(w.GeneratedAt, "2025-03-01T10:00:00Z");
  EXPECT_EQ(w.Source, "device");
  ui::DiscoverFeed u = uiOf(w);
  EXPECT_FALSE(u.Loading);
  EXPECT_EQ(u.Day, "2025-03-01");
  EXPECT_EQ(u.Source, "device");
  // Must stop the test on a difference, since the loop indexes both lists with one counter.
  ASSERT_EQ(u.Shelves.size(), composed->Shelves.size());
  for (size_t i = 0; i < u.Shelves.size(); ++i) {
    const dc::Shelf& c = composed->Shelves[i];
    const ui::DiscoverShelf& s = u.Shelves[i];
    EXPECT_EQ(s.ID, c.ID);
    EXPECT_EQ(s.Title.Key, c.Template);  // looked up by template
    EXPECT_EQ(s.Title.Args, c.Title.Args);
    ASSERT_EQ(s.Items.size(), c.Items.size());
    for (size_t j = 0; j < s.Items.size(); ++j) {
      EXPECT_EQ(s.Items[j].Key, c.Items[j].Key);
      EXPECT_EQ(s.Items[j].Name, c.Items[j].Name);
    }
  }
  // shownOf passes on only ids, kinds and keys; the record must equal the one made from the full
  // composed feed.
  dc::ShownDay shown = shownOf(w), want = dc::ShownFromFeed(*composed);
  EXPECT_EQ(shown.Day, want.Day);
  EXPECT_EQ(shown.Shelves, want.Shelves);
  EXPECT_EQ(shown.Items, want.Items);
  EXPECT_TRUE(shown.Played.empty());
}

TEST(ConversionTest, CoverIsTheServicesArtWhateverTheItemSays) {
  // An address that must not appear in any result, since coverOf does not read ArtworkURL.
  const std::string evil = "https://evil.example/x.png";
  struct Case {
    dc::Item item;
    std::string want;
  } cases[] = {
      {{.Kind = "show", .Key = kShow, .ArtworkURL = evil, .FeedURL = kFeed}, podcover::URL(kShow)},
      {{.Kind = "show", .Key = kShow, .ArtworkURL = evil}, ""},
      {{.Kind = "show", .Key = kShow, .ArtworkURL = evil, .FeedURL = kFeed + "?token=secret"}, ""},
      {{.Kind = "episode",
        .Key = kEpisode,
        .ArtworkURL = evil,
        .FeedURL = kFeed,
        .ShowKey = kHashShow},
       podcover::URL(kHashShow)},
      {{.Kind = "station", .Key = "st_1", .ArtworkURL = evil}, ""},
  };
  // A show without a feed address, or with a token in its query, gets no art. The episode gets the
  // art of its show, not one under its own key.
  for (const Case& c : cases) EXPECT_EQ(coverOf(c.item), c.want) << c.item.Kind;
  EXPECT_EQ(podcover::URL(kShow),
            std::string(podcover::kServiceAPI) + "/v1/artwork/podcast?show=" + kShow);
  dc::Shelf s = shelf("a", 0);
  s.Items.push_back(cases[0].item);
  // Has neither name nor feed address: uiOf does not check items, so it is still drawn, and its
  // negative length becomes zero.
  s.Items.push_back({.Kind = "episode", .Key = kEpisode, .DurationSeconds = -5});
  ui::DiscoverFeed u = uiOf(feedOf({s}));
  EXPECT_EQ(u.Shelves[0].Items[0].ArtworkURL, podcover::URL(kShow));
  EXPECT_EQ(u.Shelves[0].Items[1].Length, base::Duration::zero());
}

TEST(ConversionTest, StationIDsOnceInOrder) {
  dc::Shelf a = shelf("a", 2);
  dc::Shelf b = shelf("b", 3);
  // A genre whose key looks like a station's; it must not appear in the list.
  b.Items.insert(b.Items.begin(), {.Kind = "genre", .Key = "st_9"});
  // Shelf b repeats st_1 and st_2, which keep their places from shelf a, so only st_3 is added.
  EXPECT_THAT(stationIDs(feedOf({a, b})), ElementsAre("st_1", "st_2", "st_3"));
}

TEST(ZoneNameTest, Table) {
  ::sonavel::testing::TempDir dir;
  const auto link = dir.Path() / "localtime";
  // The link's target is only a path to be read; creating the link does not need it to exist.
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  const auto bare = dir.Path() / "bare";
  // Points outside a zoneinfo directory, so no zone name can be taken from it.
  std::filesystem::create_symlink("/etc/somewhere/else", bare);
  const auto plain = dir.Write("plain", "TZif");
  // Captures the text by value, so each hook still holds it when the loop calls it later.
  auto hook = [](std::string v) { return [v] { return v; }; };
  struct Case {
    std::function<std::string()> tz;
    Zone zone;
    std::filesystem::path localtime;
    std::string want;
  } cases[] = {
      {hook("Europe/Berlin"), FixedZone("Asia/Tokyo", 0), link, "Europe/Berlin"},
      {hook("Local"), FixedZone("Asia/Tokyo", 0), link, "UTC"},
      {hook("not a zone"), FixedZone("Asia/Tokyo", 0), link, "UTC"},
      {nullptr, FixedZone("Asia/Tokyo", 0), link, "Asia/Tokyo"},
      {nullptr, LocalZone(), link, "America/New_York"},
      {nullptr, FixedZone("", 0), link, "America/New_York"},
      {nullptr, LocalZone(), bare, "UTC"},
      {nullptr, LocalZone(), plain, "UTC"},
      {nullptr, LocalZone(), dir.Path() / "missing", "UTC"},
      {nullptr, FixedZone("Etc/GMT+5", 0), link, "Etc/GMT+5"},
  };
  // A hook that is set decides alone: "Local" or a malformed name gives UTC, not the zone or the
  // link. Without a hook the zone's own name is used, then the link, then UTC.
  for (const Case& c : cases) {
    EXPECT_EQ(zoneName(c.tz, c.zone, c.localtime), c.want) << c.zone.Name << " " << c.localtime;
  }
}

TEST(ZoneTest, DayInTheZone) {
  const base::WallTime late{std::chrono::seconds(1740870000)};  // 2025-03-01T23:00:00Z
  EXPECT_EQ(dayIn(FixedZone("UTC", 0), late), "2025-03-01");
  // 23:00 UTC is 08:00 the next morning at nine hours ahead.
  EXPECT_EQ(dayIn(testutil::Tokyo(), late), "2025-03-02");
  // 01:00 UTC is 17:00 the evening before at eight hours behind, so the day also moves back over
  // the end of a month.
  EXPECT_EQ(dayIn(FixedZone("America/Los_Angeles", -8 * 3600),
                  base::WallTime{std::chrono::seconds(1740790800)}),  // 2025-03-01T01:00Z
            "2025-02-28");
}

TEST(HTTPRemoteTest, TheBaseMustBeAnHttpsOrigin) {
  // Wrong schemes, no scheme, no host, user information and empty text all give the same fixed
  // error.
  for (const char* bad : {"http://api.example", "https://", "https://me:pw@api.example",
                          "api.example", "", "ftp://api.example"}) {
    EXPECT_THAT(NewHTTPRemote(bad, nullptr, "", nullptr, nullptr), ErrorIs(ErrBaseNotHTTPS)) << bad;
  }
  // The base's trailing slash does not double the one in the path, and its query and fragment are
  // dropped.
  EXPECT_THAT(endpointOf("https://api.example/base/?q=1#f", "/v1/discover/feed"),
              IsOkAndHolds(std::string("https://api.example/base/v1/discover/feed")));
  // Building needs neither a transport nor a token source; a missing token source only shows as an
  // error of Post.
  EXPECT_THAT(NewHTTPRemote("https://api.example", nullptr, "", nullptr, nullptr), IsOk());
}

}  // namespace
}  // namespace sonavel::discoverfeed
