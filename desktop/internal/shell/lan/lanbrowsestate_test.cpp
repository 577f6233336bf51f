// The LAN browse state: server keys, labels, lists, pages, search, stars and
// covers against a scripted LAN server.
#include "shell/lan/lanbrowsestate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using TResponse = ::sonavel::testing::Response;
using namespace std::chrono_literals;

// 25 bytes: "sv_" and 22 characters, so Connect with its default argument keys the state by server
// ID and not by host.
const std::string kServerID = "sv_AAAAAAAAAAAAAAAAAAAAAA";

// Zero-padded to 22 digits, so ID("al", 1) is "al_", 21 zeros and a 1. The number therefore never
// directly follows the underscore here, which the cover cache test relies on to tell its large
// images apart.
std::string ID(const char* prefix, int n) { return fmt::format("{}_{:022d}", prefix, n); }

TEST(LANBrowseKeys, HostKeys) {
  // 20 characters are "srv:" and 16 hex digits. Letter case and the path leave the key alone,
  // while the port is part of it, so two servers on one host keep separate stars.
  std::string a = lanHostKey("https://Music.LAN:8443");
  EXPECT_EQ(a.size(), 20u);
  EXPECT_TRUE(a.starts_with("srv:"));
  EXPECT_EQ(a, lanHostKey("https://music.lan:8443/x"));
  EXPECT_NE(a, lanHostKey("https://music.lan:8444"));
  EXPECT_EQ(lanHostKey("::not a url"), "");
  EXPECT_EQ(lanHostKey(""), "");
}

TEST(LANBrowseKeys, ServerIDs) {
  // Each rejected ID breaks just one rule: one character short, one too many, a "." outside the
  // alphabet, or the wrong prefix.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {kServerID, true},
      {"sv_AAAAAAAAAAAAAAAAAAAA-_", true},
      {"sv_AAAAAAAAAAAAAAAAAAAAA", false},    // 24 bytes
      {"sv_AAAAAAAAAAAAAAAAAAAAAAA", false},  // 26 bytes
      {"sv_.AAAAAAAAAAAAAAAAAAAAA", false},
      {"xx_AAAAAAAAAAAAAAAAAAAAAA", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validLANServerID(c.id), c.valid) << c.id;
}

// Russian picks its form from the last digits: 21 and 101 take the singular, 22 and 3 the few
// form, 5 the many form. Numbers ending in 11 to 14 are the exception and take the many form,
// which is why 11 and 112 are tried beside 21 and 22.
TEST(LANBrowseKeys, CountLabels) {
  struct Case {
    bool ru;
    int64_t n;
    LANCounted what;
    const char* want;
  } cases[] = {
      {false, 1, LANCounted::kAlbums, "1 album"},
      {false, 2, LANCounted::kAlbums, "2 albums"},
      {false, 0, LANCounted::kTracks, "0 tracks"},
      {true, 1, LANCounted::kAlbums, "1 альбом"},
      {true, 21, LANCounted::kAlbums, "21 альбом"},
      {true, 22, LANCounted::kAlbums, "22 альбома"},
      {true, 11, LANCounted::kAlbums, "11 альбомов"},
      {true, 112, LANCounted::kAlbums, "112 альбомов"},
      {true, 5, LANCounted::kTracks, "5 треков"},
      {true, 3, LANCounted::kFolders, "3 папки"},
      {true, 101, LANCounted::kFolders, "101 папка"},
  };
  for (const Case& c : cases) EXPECT_EQ(lanCount(c.ru, c.n, c.what), c.want) << c.n;
}

// A star store that also remembers server IDs, recording the re-keys.
class FakeStars final : public LANStarStore, public LANServerKeyStore {
 public:
  base::Result<void> AddLANStar(const library::LANStar& s) override {
    std::scoped_lock lock(mu);
    // Server key, kind and ID together identify a star. Adding the same one again succeeds and
    // keeps the first record, even when the title differs.
    for (const auto& x : stars) {
      if (x.ServerKey == s.ServerKey && x.Kind == s.Kind && x.ID == s.ID) return base::Ok();
    }
    stars.push_back(s);
    return base::Ok();
  }
  std::vector<library::LANStar> LANStars() override {
    std::scoped_lock lock(mu);
    return stars;
  }
  base::Result<void> RemoveLANStar(const std::string& key, const std::string& kind,
                                   const std::string& id) override {
    std::scoped_lock lock(mu);
    std::erase_if(stars, [&](const library::LANStar& s) {
      return s.ServerKey == key && s.Kind == kind && s.ID == id;
    });
    return base::Ok();
  }
  // None until SetLANServerID has stored an ID for this host key. Afterwards the ID stays known,
  // which lets an unreachable server keep its key.
  std::optional<std::string> LANServerID(const std::string& hostKey) override {
    std::scoped_lock lock(mu);
    auto it = ids.find(hostKey);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  base::Result<void> RekeyLANStars(const std::string& from, const std::string& to) override {
    std::scoped_lock lock(mu);
    // Counts calls and not moved stars, so a call that matches nothing still shows up in the
    // tests' expectations.
    ++rekeys;
    for (auto& s : stars) {
      if (s.ServerKey == from) s.ServerKey = to;
    }
    return base::Ok();
  }
  base::Result<void> SetLANServerID(const std::string& hostKey,
                                    const std::string& serverID) override {
    std::scoped_lock lock(mu);
    ids[hostKey] = serverID;
    return base::Ok();
  }
  // Public so that tests can seed and inspect the store directly. A star pushed straight into
  // `stars` reaches the view only once the browse state reads the store again, through Update or
  // ReloadStars.
  std::mutex mu;
  std::vector<library::LANStar> stars;
  std::map<std::string, std::string> ids;
  int rekeys = 0;
};

class LANBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test server speaks plain HTTP, so the client has to be told to accept it.
    auto c = lanclient::Client::New({.Address = Address(), .AllowHTTP = true});
    ASSERT_THAT(c, IsOk());
    client_ = *c;
    stars_ = std::make_shared<FakeStars>();
    // The hook owns what it touches: tasks may still publish after a test.
    browse_ = NewLANBrowseState({.Changed =
                                     [n = n_] {
                                       std::scoped_lock lock(n->mu);
                                       ++n->changes;
                                       n->cv.notify_all();
                                     },
                                 .Locale = [] { return std::string("en"); },
                                 .Stars = stars_,
                                 .Clock = &n_->clock});
    srv_.Handle("GET", "/lan/v1/info", [](const ::sonavel::testing::Request&) {
      return TResponse::Data(200, "application/json", R"({"apiVersion":1,"indexRevision":1})");
    });
  }

  std::string Address() { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }

  // Plays the controller's report of a server that answered. The revision matters: repeating the
  // last one neither validates stars nor reloads a healthy list, while a new one does both. A
  // malformed `serverID` makes the state fall back to the host key.
  void Connect(int64_t revision = 1, const std::string& serverID = kServerID) {
    lanclient::Info info{.serverId = serverID, .indexRevision = revision, .trackCount = 7};
    browse_->Update(client_, Address(), true, "ok", info);
  }

  // Waits until the published view satisfies `pred` (it changes only with
  // Changed, which every publication calls).
  template <class Pred>
  std::shared_ptr<const app::LANView> WaitView(Pred pred) {
    // The Changed hook takes this same mutex to count and notify, so no publication can slip in
    // between the check and the wait. The predicate runs with the mutex held: it may read
    // `changes` directly, but must not do anything that publishes on this thread, or it would
    // deadlock. A view that already fits returns at once.
    std::unique_lock lock(n_->mu);
    std::shared_ptr<const app::LANView> v;
    bool ok = n_->cv.wait_for(lock, 60s, [&] {
      v = browse_->View();
      return pred(*v);
    });
    EXPECT_TRUE(ok) << "view never reached the expected state";
    return v;
  }

  void ServeJSON(const std::string& path, std::string body) {
    // The body is captured by value because the handler answers requests long after this call has
    // returned.
    srv_.Handle("GET", path, [body](const ::sonavel::testing::Request&) {
      return TResponse::Data(200, "application/json", body);
    });
  }

  struct Notes {
    std::mutex mu;
    std::condition_variable cv;
    int changes = 0;
    base::FakeClock clock;
  };
  std::shared_ptr<Notes> n_ = std::make_shared<Notes>();
  testing::TestServer srv_;
  std::shared_ptr<const lanclient::Client> client_;
  std::shared_ptr<FakeStars> stars_;
  std::shared_ptr<LANBrowseState> browse_;
};

// Album 0 has year 0, the others 1990 + n % 30: album 1 gives 1991, album 30 gives 1990 again.
std::string AlbumJSON(int n, bool cover = true) {
  return fmt::format(R"({{"id":"{}","title":"Album {}","artist":"Art","year":{},"hasCover":{}}})",
                     ID("al", n), n, n == 0 ? 0 : 1990 + n % 30, cover ? "true" : "false");
}

// 250 albums served 200 to a page; a failing second page when `failSecond`.
void ServeAlbums(testing::TestServer& srv) {
  srv.Handle("GET", "/lan/v1/albums", [](const ::sonavel::testing::Request& r) {
    // The first answer carries cursor "c2" and albums 1 to 200; the request with that cursor gets
    // 201 to 250 and an empty cursor, which ends the list. The prefix is ignored, so a jump
    // receives the first 200 again.
    bool second = r.query.find("cursor=c2") != std::string::npos;
    int from = second ? 200 : 0, to = second ? 250 : 200;
    std::string items;
    for (int i = from; i < to; ++i) items += (items.empty() ? "" : ",") + AlbumJSON(i + 1);
    return TResponse::Data(
        200, "application/json",
        fmt::format(R"({{"items":[{}],"nextCursor":"{}"}})", items, second ? "" : "c2"));
  });
}

TEST_F(LANBrowseTest, KeyFollowsServerIDAndRekeysStars) {
  std::string host = lanHostKey(Address());
  // Seeded before the first Update, which has only the address to go by and so looks for stars
  // under the host key.
  stars_->stars.push_back({.ServerKey = host, .Kind = "album", .ID = ID("al", 1), .Title = "A"});
  // Before the server answered the stars are under the host key.
  browse_->Update(client_, Address(), false, "unavailable", {});
  EXPECT_EQ(browse_->ServerKey(), host);
  EXPECT_EQ(browse_->View()->My.Albums.size(), 1u);
  // The first valid ID moves the star from the host key to the server key. Without that move
  // My.Albums would be empty here, as the view shows the stars of the current key.
  Connect();
  EXPECT_EQ(browse_->ServerKey(), kServerID);
  EXPECT_EQ(stars_->rekeys, 1);
  ASSERT_EQ(browse_->View()->My.Albums.size(), 1u);
  EXPECT_EQ(browse_->View()->My.Albums[0].ID, ID("al", 1));
  // The server away: its remembered ID stays the key.
  browse_->Update(client_, Address(), false, "unavailable", {});
  EXPECT_EQ(browse_->ServerKey(), kServerID);
  Connect();
  EXPECT_EQ(stars_->rekeys, 1);
  // A malformed ID keys by host and re-keys nothing.
  Connect(1, "sv_.AAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(browse_->ServerKey(), host);
  EXPECT_EQ(stars_->rekeys, 1);
}

TEST_F(LANBrowseTest, ListsPageToTheEndAndRestartOnJump) {
  ServeAlbums(srv_);
  Connect();
  browse_->LANOpenList("albums");
  auto v = WaitView(
      [](const app::LANView& v) { return !v.Albums.Loading && v.Albums.Items.size() == 200; });
  // More follows from the cursor "c2" in the first answer. The second page has an empty cursor and
  // turns it off.
  EXPECT_TRUE(v->Albums.More);
  EXPECT_EQ(v->Albums.Items[0].Sub, "Art \u00b7 1991");
  // The server key is part of the cover key, so equal album IDs on two servers cannot share an
  // image.
  EXPECT_EQ(v->Albums.Items[0].CoverKey, kServerID + "/" + ID("al", 1));
  // Opening again changes nothing; "channels" and a jump in "folders" neither.
  size_t asked = srv_.RequestCount();
  browse_->LANOpenList("albums");
  browse_->LANOpenList("channels");
  browse_->LANJump("folders", "B");
  EXPECT_EQ(srv_.RequestCount(), asked);
  browse_->LANLoadMore("albums");
  v = WaitView(
      [](const app::LANView& v) { return !v.Albums.Loading && v.Albums.Items.size() == 250; });
  EXPECT_FALSE(v->Albums.More);
  // A jump starts over with the prefix.
  browse_->LANJump("albums", "M");
  // Going from 250 items back to 200 can only be the restarted first page, so this wait cannot be
  // met by the view from before the jump.
  v = WaitView(
      [](const app::LANView& v) { return !v.Albums.Loading && v.Albums.Items.size() == 200; });
  auto reqs = srv_.Requests();
  EXPECT_NE(reqs.back().query.find("prefix=M"), std::string::npos) << reqs.back().query;
}

TEST_F(LANBrowseTest, FailedPagesOfAList) {
  // Queues a single failure for the first page; the handler set further down answers the requests
  // after it.
  srv_.Enqueue("GET", "/lan/v1/albums", TResponse::Status(500));
  Connect();
  browse_->LANOpenList("albums");
  auto v = WaitView([](const app::LANView& v) { return !v.Albums.Loading; });
  // A failed first page leaves an empty list with More off, so recovery has to come from the next
  // report and not from asking for another page. That report repeats revision 1: the restart is
  // due to the failure and not to a changed index.
  EXPECT_TRUE(v->Albums.Items.empty());
  EXPECT_FALSE(v->Albums.More);
  // The next report with info restarts the stale list.
  ServeAlbums(srv_);
  Connect();
  v = WaitView([](const app::LANView& v) { return v.Albums.Items.size() == 200; });
  // A failing later page keeps the items and offers the page again.
  srv_.Enqueue("GET", "/lan/v1/albums", TResponse::Status(500));
  browse_->LANLoadMore("albums");
  v = WaitView([](const app::LANView& v) { return !v.Albums.Loading; });
  EXPECT_EQ(v->Albums.Items.size(), 200u);
  EXPECT_TRUE(v->Albums.More);
}

TEST_F(LANBrowseTest, PagesCacheAndPop) {
  std::string al = ID("al", 1);
  ServeJSON("/lan/v1/albums/" + al,
            fmt::format(R"({{"album":{},"tracks":[{{"id":"{}","title":"One","albumId":"{}",)"
                        R"("trackNumber":1,"codec":"aac","playable":true}}]}})",
                        AlbumJSON(1, false), ID("tr", 1), al));
  Connect();
  browse_->LANPush("album", al);
  auto v =
      WaitView([](const app::LANView& v) { return v.Pages.size() == 1 && !v.Pages[0].Loading; });
  ASSERT_EQ(v->Pages[0].Tracks.size(), 1u);
  EXPECT_EQ(v->Pages[0].Title, "Album 1");
  // hasCover is false in this answer, so the page gets an empty key and the panel has no image to
  // ask for.
  EXPECT_EQ(v->Pages[0].CoverKey, "");
  // A track without its own cover shows its album's key.
  EXPECT_EQ(v->Pages[0].Tracks[0].CoverKey, kServerID + "/" + al);
  EXPECT_EQ(v->Pages[0].Tracks[0].Number, 1);
  // The same page on top: nothing published.
  int before = 0;
  {
    // The lock is dropped again before LANPush, because the hook takes the same mutex on whichever
    // thread publishes. Holding it across the push would hang the test if a change were published
    // after all.
    std::scoped_lock lock(n_->mu);
    before = n_->changes;
  }
  browse_->LANPush("album", al);
  {
    std::scoped_lock lock(n_->mu);
    EXPECT_EQ(n_->changes, before);
  }
  browse_->LANPop();
  EXPECT_TRUE(browse_->View()->Pages.empty());
  // While the server is unavailable a cached page shows as cached, no request.
  browse_->Update(client_, Address(), false, "unavailable", {});
  // The page was fetched and popped above, so it is in the cache by now. The unchanged request
  // count shows that the title comes from there.
  size_t asked = srv_.RequestCount();
  browse_->LANPush("album", al);
  v = browse_->View();
  ASSERT_EQ(v->Pages.size(), 1u);
  EXPECT_EQ(v->Pages[0].Title, "Album 1");
  EXPECT_FALSE(v->Pages[0].Loading);
  EXPECT_EQ(srv_.RequestCount(), asked);
  // Another kind fails the page.
  Connect();
  // The album page is still open, so the failing page sits on top of it at index 1. The error
  // belongs to that page alone and the stack stays as it is.
  browse_->LANPush("playlist", "x");
  v = WaitView([](const app::LANView& v) { return v.Pages.size() == 2 && v.Pages[1].Err; });
}

TEST_F(LANBrowseTest, FolderPageStopsAt2000Rows) {
  std::string fo = ID("fo", 1);
  srv_.Handle("GET", "/lan/v1/browse", [fo](const ::sonavel::testing::Request& r) {
    int page = 0;
    if (auto p = r.query.find("cursor=p"); p != std::string::npos) {
      // "cursor=p" is 8 characters long, so the digits start at p + 8, and stoi stops at the first
      // character that is no digit. A request without a cursor is page 0; "p3" yields the track
      // IDs 600 to 799.
      page = std::stoi(r.query.substr(p + 8));
    }
    std::string tracks;
    for (int i = 0; i < 200; ++i) {
      tracks += fmt::format(R"({}{{"id":"{}","title":"t","playable":true}})",
                            tracks.empty() ? "" : ",", ID("tr", page * 200 + i));
    }
    // Every answer names a next cursor, even past the 2500 tracks it claims, so the server never
    // ends the paging. Only kLANPageMaxRows can stop it.
    return TResponse::Data(200, "application/json",
                           fmt::format(R"({{"folder":{{"id":"{}","name":"Big","trackCount":2500}},)"
                                       R"("folders":[],"tracks":[{}],"nextCursor":"p{}"}})",
                                       fo, tracks, page + 1));
  });
  Connect();
  browse_->LANPush("folder", fo);
  auto v = WaitView([](const app::LANView& v) {
    return v.Pages.size() == 1 && v.Pages[0].Tracks.size() == 200 && !v.Pages[0].Loading;
  });
  EXPECT_EQ(v->Pages[0].Title, "Big");
  // The label uses the folder's own trackCount and not the number of rows loaded so far, which is
  // 200 here.
  EXPECT_EQ(v->Pages[0].Sub, "2500 tracks");
  // The first page and nine more make 10 * 200 = 2000 rows, where More turns off. Waiting for more
  // than `had` rows keeps the loop from accepting the view it already saw. Reaching the limit is a
  // normal end and leaves no error on the page.
  while (v->Pages[0].More) {
    size_t had = v->Pages[0].Tracks.size();
    browse_->LANLoadMorePage();
    v = WaitView([had](const app::LANView& v) {
      return !v.Pages[0].Loading && v.Pages[0].Tracks.size() > had;
    });
  }
  EXPECT_EQ(v->Pages[0].Tracks.size(), 2000u);
  EXPECT_FALSE(v->Pages[0].Err);
}

TEST_F(LANBrowseTest, SearchAndEmptyQuery) {
  ServeJSON("/lan/v1/search",
            fmt::format(R"({{"tracks":[{{"id":"{}","title":"Song","playable":true}}],)"
                        R"("albums":[{}],"artists":[{{"id":"{}","name":"Art",)"
                        R"("albumCount":1,"trackCount":2}}],"channels":[]}})",
                        ID("tr", 9), AlbumJSON(3), ID("ar", 1)));
  Connect();
  browse_->LANSearch("so");
  // Loading is also false before any search, so the wait needs the track as well to know that the
  // answer has arrived.
  auto v = WaitView(
      [](const app::LANView& v) { return !v.Search.Loading && v.Search.Tracks.size() == 1; });
  EXPECT_EQ(v->Search.Query, "so");
  ASSERT_EQ(v->Search.Artists.size(), 1u);
  // Each count picks its own form, singular for 1 and plural for 2, and a middle dot joins them.
  EXPECT_EQ(v->Search.Artists[0].Sub, "1 album \u00b7 2 tracks");
  EXPECT_EQ(v->Search.Albums.size(), 1u);
  size_t asked = srv_.RequestCount();
  browse_->LANSearch("");
  // Read without waiting: an empty query clears the results before LANSearch returns and sends
  // nothing.
  v = browse_->View();
  EXPECT_TRUE(v->Search.Tracks.empty());
  EXPECT_FALSE(v->Search.Loading);
  EXPECT_EQ(srv_.RequestCount(), asked);
}

TEST_F(LANBrowseTest, StarsToggleAndValidate) {
  std::string al = ID("al", 1);
  // Nothing without a server key.
  browse_->LANToggleStar("album", al);
  EXPECT_TRUE(stars_->stars.empty());
  ServeAlbums(srv_);
  Connect();
  // Never seen: nothing.
  browse_->LANToggleStar("album", ID("al", 999));
  EXPECT_TRUE(stars_->stars.empty());
  // Loading the list makes the state remember albums 1 to 200. A toggle builds the star from such
  // a remembered record, which is why album 999 above could not be starred.
  browse_->LANOpenList("albums");
  WaitView([](const app::LANView& v) { return v.Albums.Items.size() == 200; });
  browse_->LANToggleStar("album", al);
  auto v = browse_->View();
  ASSERT_EQ(v->My.Albums.size(), 1u);
  // The toggle also marks the row in the open list, so both places agree in the same view.
  EXPECT_TRUE(v->Albums.Items[0].Starred);
  EXPECT_EQ(stars_->stars[0].ServerKey, kServerID);
  browse_->LANToggleStar("album", al);
  EXPECT_TRUE(browse_->View()->My.Albums.empty());
  EXPECT_TRUE(stars_->stars.empty());

  // A starred track the server no longer has shows Gone after a new revision.
  stars_->stars.push_back({.ServerKey = kServerID, .Kind = "track", .ID = ID("tr", 5)});
  // The star went into the store behind the state's back, so it has to be read in before the new
  // revision can validate it.
  browse_->ReloadStars();
  srv_.Handle("GET", "/lan/v1/tracks/" + ID("tr", 5), [](const ::sonavel::testing::Request&) {
    return TResponse::Data(404, "application/json", R"({"code":"not_found"})");
  });
  // Revision 2 after 1 sets off the validation, and the 404 for this track marks the star as Gone.
  // The star stays listed and is not removed.
  Connect(2);
  v = WaitView(
      [](const app::LANView& v) { return v.My.Tracks.size() == 1 && v.My.Tracks[0].Gone; });
  // The new revision also reloaded the opened list.
  WaitView([](const app::LANView& v) { return !v.Albums.Loading; });
  // The same revision again does not validate again.
  size_t asked = srv_.RequestCount();
  // Both waits above let the validation and the list reload finish first, so the count would rise
  // only if this report asked again.
  Connect(2);
  EXPECT_EQ(srv_.RequestCount(), asked);
}

TEST_F(LANBrowseTest, StarredChannelGoneOnlyWithAListFromAReachableServer) {
  stars_->stars.push_back(
      {.ServerKey = kServerID, .Kind = "channel", .ID = "ch_x", .Title = "X", .Mode = "icy"});
  Connect();
  auto v = browse_->View();
  ASSERT_EQ(v->My.Channels.size(), 1u);
  // Absence needs proof. Before a channel list has arrived nothing is known, so the star is not
  // Gone; the empty list from a reachable server proves it; once the server is unavailable the old
  // list no longer counts and the mark is withdrawn.
  EXPECT_FALSE(v->My.Channels[0].Gone);
  browse_->SetChannels({});
  EXPECT_TRUE(browse_->View()->My.Channels[0].Gone);
  browse_->Update(client_, Address(), false, "unavailable", {});
  EXPECT_FALSE(browse_->View()->My.Channels[0].Gone);
}

TEST_F(LANBrowseTest, TrustAndClear) {
  auto t = std::make_shared<const app::LANTrust>(app::LANTrust{"S", "ab", "https://x"});
  browse_->SetTrust(t);
  // Compares pointers: the view shares the request object it was given.
  EXPECT_EQ(browse_->View()->Trust, t);
  auto before = browse_->View();
  // A copy with equal fields at another address. The view pointer stays the same, so requests are
  // compared by value and not by pointer.
  browse_->SetTrust(std::make_shared<const app::LANTrust>(*t));
  EXPECT_EQ(browse_->View(), before);  // equal request: nothing rebuilt
  int changes = 0;
  {
    std::scoped_lock lock(n_->mu);
    changes = n_->changes;
  }
  browse_->Clear();  // no key set: nothing published
  {
    std::scoped_lock lock(n_->mu);
    EXPECT_EQ(n_->changes, changes);
  }
}

TEST_F(LANBrowseTest, CoversLoadFailAndRetryAfter30s) {
  std::string al = ID("al", 1);
  srv_.Handle("GET", "/lan/v1/albums/" + al + "/cover", [](const ::sonavel::testing::Request&) {
    return TResponse::Data(200, "image/png", "PNGDATA");
  });
  // No server key: nothing.
  EXPECT_FALSE(browse_->Cover("x/" + al));
  Connect();
  std::string key = kServerID + "/" + al;
  // The first call misses and starts the load in the background.
  EXPECT_FALSE(browse_->Cover(key));
  std::optional<std::shared_ptr<const std::string>> got;
  // The predicate ignores the view and asks Cover again after every change. It can do so with the
  // notes' mutex held because the redraw comes from the loading task and not from the calling
  // thread.
  WaitView([&](const app::LANView&) {
    got = browse_->Cover(key);
    return got.has_value();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "PNGDATA");
  // Another server's key is never loaded.
  EXPECT_FALSE(browse_->Cover("sv_BBBBBBBBBBBBBBBBBBBBBB/" + al));

  // An ID of neither form fails without a request and is asked again only
  // after 30 s.
  size_t asked = srv_.RequestCount();
  std::string bad = kServerID + "/xx_1";
  int changes = 0;
  {
    std::scoped_lock lock(n_->mu);
    changes = n_->changes;
  }
  EXPECT_FALSE(browse_->Cover(bad));
  // A failed load calls Changed as well, so the counter is the sign that the failure has been
  // recorded. WaitView already holds the mutex that guards it.
  WaitView([&](const app::LANView&) { return n_->changes > changes; });
  {
    std::scoped_lock lock(n_->mu);
    changes = n_->changes;
  }
  EXPECT_FALSE(browse_->Cover(bad));  // failed < 30 s ago: no load, no redraw
  // Exactly 30 s is enough for a new attempt: the limit itself counts as passed.
  n_->clock.Advance(30s);
  EXPECT_FALSE(browse_->Cover(bad));
  WaitView([&](const app::LANView&) { return n_->changes > changes; });
  EXPECT_EQ(srv_.RequestCount(), asked);
}

TEST(LANCoversCache, EvictsOldestAndKeepsAHugeNewest) {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int redraws = 0;
  testing::TestServer srv;
  // The client takes covers up to 1 MiB: 17 of 1,000,000 bytes pass 16 MiB.
  std::string big(1000000, 'x');
  srv.HandlePrefix("GET", "/lan/v1/albums/", [&](const ::sonavel::testing::Request& r) {
    // Matches only the IDs from `bigID`, where a 9 follows the underscore. Those made by ID() have
    // a zero there.
    if (r.path.find("al_9") != std::string::npos) return TResponse::Data(200, "image/jpeg", big);
    return TResponse::Data(200, "image/jpeg", "img");
  });
  auto c = lanclient::Client::New(
      {.Address = "http://127.0.0.1:" + std::to_string(srv.Port()), .AllowHTTP = true});
  ASSERT_THAT(c, IsOk());
  std::shared_ptr<const lanclient::Client> client = *c;
  auto covers = std::make_shared<LANCovers>([client] { return client; },
                                            [&] {
                                              std::scoped_lock lock(mu);
                                              ++redraws;
                                              cv.notify_all();
                                            },
                                            clock);
  covers->setServer("k");
  // The counter is never reset, so the expected numbers run on through the whole test: 128, 129,
  // 130, then 131 to 147 and finally 148.
  auto waitRedraws = [&](int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return redraws >= n; }));
  };
  // Up to four loads overlap and may finish in any order, so the oldest entry has to be the one
  // asked for first and not the one that finished first.
  for (int i = 1; i <= 128; ++i) EXPECT_FALSE(covers->get("k/" + ID("al", i)));
  waitRedraws(128);
  // This hit does not make the entry younger: it is still the first to be evicted below, so age
  // counts from when a key was added and not from its last use.
  EXPECT_TRUE(covers->get("k/" + ID("al", 1)));
  // The 129th key evicts the oldest.
  EXPECT_FALSE(covers->get("k/" + ID("al", 129)));
  waitRedraws(129);
  // Entry 2 is still there, so the 129th key pushed out a single entry.
  EXPECT_TRUE(covers->get("k/" + ID("al", 2)));
  size_t asked = srv.RequestCount();
  EXPECT_FALSE(covers->get("k/" + ID("al", 1)));  // evicted: loads again
  waitRedraws(130);
  EXPECT_EQ(srv.RequestCount(), asked + 1);
  // Past 16 MiB the oldest go, the newest stays.
  covers->setServer("k2");
  auto bigID = [](int i) { return "k2/al_9" + fmt::format("{:021d}", i); };
  // Loading one at a time fixes the order in which the bytes add up. After the last one, dropping
  // image 0 brings the total back to 16,000,000, so images 1 to 16 remain.
  for (int i = 0; i < 17; ++i) {
    EXPECT_FALSE(covers->get(bigID(i)));
    waitRedraws(131 + i);
  }
  auto got = covers->get(bigID(16));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->size(), big.size());
  EXPECT_TRUE(covers->get(bigID(1)));
  asked = srv.RequestCount();
  EXPECT_FALSE(covers->get(bigID(0)));  // evicted: asked again
  waitRedraws(148);
  EXPECT_EQ(srv.RequestCount(), asked + 1);
}

}  // namespace
}  // namespace sonavel::shell
