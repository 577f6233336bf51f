// The LAN API through a real HTTP server and curl, over an index built from
// a small library of hand-made files.
#include "lanserver/api/api.h"

#include <sys/stat.h>

#include <future>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/httpserver/test_util.h"
#include "lanserver/ids/ids.h"
#include "lanserver/index/sortkey.h"
#include "lanserver/index/test_util.h"
#include "lanserver/testmusic/build.h"
#include "testing/matchers.h"

namespace sonavel::lanserver::api {
namespace {

namespace fs = std::filesystem;
namespace build = testmusic::build;
using hs::testutil::BodyOf;
using hs::testutil::Curl;
using hs::testutil::HeaderOf;
using hs::testutil::Running;
using index::testlib::Song;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Compared as the whole body, so key order and spacing count. One text serves a route that does
// not exist, a track ID of the wrong form and a well-formed ID that names nothing, so a client
// cannot tell these apart.
const std::string kNotFound = R"({"error":{"code":"not_found","message":"unknown ID or route"}})";

// A test goes in a fixed order: Add or Library puts files on disk and songs in the list, Build
// indexes them, Start serves the result, and Get or Body asks for it. Leaving out Build gives a
// server without an index. What Start copies, such as serverName_, has to be set before it, while
// guard_ and chans_ are read at each call and may change later.
class ApiTest : public ::testing::Test {
 protected:
  // The time is given in seconds and comes back in milliseconds, so the tests can expect
  // serverTimeMs to be exactly 1800000000000.
  ApiTest() : clock_(index::testlib::At(1'800'000'000)) {}
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("curl"); }

  // The song list feeds the index and the file on disk is what gets opened, so both are made under
  // the same relative path. Empty bytes stand for ordinary MP3 content, so this cannot make a file
  // of length zero.
  void Add(const std::string& rel, std::vector<std::string> tags, std::string bytes = {}) {
    music_.Add(rel, bytes.empty() ? index::testlib::Mp3Bytes() : bytes);
    songs_.push_back(Song(rel, std::move(tags), 1000, "44100:16:2"));
  }
  // The library most tests use.
  void Library() {
    // The mixed case of the three artists matters: a plain byte order would put "beta" after
    // "Bravo", while the lists are expected to ignore case.
    Add("B/x/1.mp3", {"Artist", "Alpha", "Album", "A1", "Title", "x1"});
    Add("B/y/1.mp3", {"Artist", "beta", "Title", "y1"});
    Add("B/z/1.mp3", {"Artist", "Bravo", "Title", "z1"});
    // Track numbers run against the titles: t1 gets 6 - 1 = 5 and t5 gets 1. A list in album order
    // therefore reads t5 to t1 and one in file order t1 to t5, so a test can tell which was used.
    // The album artist differs from the artist, which puts the album under delta.
    for (int i = 1; i <= 5; ++i) {
      Add("B/t" + std::to_string(i) + ".mp3",
          {"Artist", "Charlie", "Album", "Live", "AlbumArtist", "delta", "Title",
           "t" + std::to_string(i), "Track", std::to_string(6 - i)});
    }
    // Folder F holds exactly two folders and no track of its own, which the browsing test needs
    // for a page that is just full. Neither song has an artist, and the artist list shows no entry
    // for them.
    Add("F/a/1.mp3", {"Title", "fa"});
    Add("F/b/1.mp3", {"Title", "fb"});
    Add("Solo/s.mp3", {"Artist", "delta", "Title", "solo"});
  }
  // The guard wrapper is kept in a member because a test may rebuild later from the same songs and
  // files. The store must be open before Rebuild can fill it.
  void Build() {
    files_.emplace(*music_.guard);
    store_ = std::move(*index::Store::Open(dir_ / "idx", clock_));
    ASSERT_THAT(
        store_->Rebuild(base::Context::Background(), index::testlib::SongsSource(songs_), *files_)
            .Err,
        ::sonavel::testing::IsOk());
  }
  // Opens the store itself when there is none, either because Build was not called or because a
  // test closed and dropped it. Options a test passes in, such as Pool or MaxListeners, survive,
  // but the fields set here are overwritten.
  void Start(Options o = {}) {
    if (!store_) store_ = std::move(*index::Store::Open(dir_ / "idx", clock_));
    o.Store = store_.get();
    // The lambdas read the members at the time of the call, not now. A test can therefore take the
    // guard away from a running server.
    o.Guard = [this] { return guard_; };
    o.Channels = [this] { return chans_; };
    o.ServerName = serverName_;
    o.ServerID = "sv_AAAAAAAAAAAAAAAAAAAAAA";
    o.ServerVersion = "1.2.3";
    o.Now = &clock_;
    o.Log = base::log::Logger(log_);
    guard_ = std::make_shared<paths::Guard>(*music_.guard);
    srv_ = std::make_unique<Running>(hs::Options{.handler = New(std::move(o))});
  }
  // With -i the headers come before the body in the output, which Status, HeaderOf and BodyOf rely
  // on. -g stops curl from treating brackets and braces in a URL as patterns.
  std::string Get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-i", "-g"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(srv_->Url(path));
    return Curl(args).out;
  }
  // Parses without exceptions: a body that is not JSON marks the test as failed and prints the
  // whole response. The status is not looked at here.
  json Body(const std::string& path) {
    std::string r = Get(path);
    json j = json::parse(BodyOf(r), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r;
    return j;
  }
  // In "HTTP/1.1 404" the code starts at index 9, after eight characters of version and a space.
  // Output shorter than 12 characters, as when curl gives up without an answer, counts as 0.
  int Status(const std::string& r) { return r.size() < 12 ? 0 : std::atoi(r.substr(9, 3).c_str()); }

  base::FakeClock clock_;
  index::testlib::Music music_;
  testing::TempDir dir_;
  std::vector<mpddb::Song> songs_;
  std::optional<index::GuardFiles> files_;
  std::unique_ptr<index::Store> store_;
  std::shared_ptr<const paths::Guard> guard_;
  std::shared_ptr<const channels::Set> chans_;
  // Shared with the logger that the server gets, so a test can read what was logged, or show that
  // nothing was.
  std::shared_ptr<base::log::Memory> log_ = std::make_shared<base::log::Memory>();
  std::string serverName_ = "Living/Room";
  // Declared last so that it is destroyed first. The server's options point at the clock and the
  // store, and its callbacks read guard_ and chans_, so all of these have to outlive it.
  std::unique_ptr<Running> srv_;
};

TEST_F(ApiTest, TheFrameAndItsErrorAnswers) {
  Start();  // no index yet
  std::string post = Get("/lan/v1/info", {"-X", "POST"});
  EXPECT_THAT(post, StartsWith("HTTP/1.1 405 "));
  EXPECT_EQ(HeaderOf(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(BodyOf(post),
            R"({"error":{"code":"bad_request","message":"method not allowed; use GET or HEAD"}})");
  std::string head = Get("/lan/v1/info", {"-I"});
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(HeaderOf(head, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(head, "Cache-Control"), "no-cache");
  EXPECT_EQ(HeaderOf(head, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(HeaderOf(head, "Content-Length"), "");
  EXPECT_EQ(BodyOf(head), "");
  // Without an index a single ID is simply unknown and gives 404, while lists, browsing and search
  // give 503 so that a client knows to come back. The channel list is the exception: it answers
  // 200 with no channels.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/lan/v1/nothing", 404, kNotFound},
      {"/lan/v1/artists/", 404, kNotFound},
      {"/elsewhere", 404, kNotFound},
      {"/lan/v1/tracks/abc", 404, kNotFound},
      {"/lan/v1/tracks/tr_AAAAAAAAAAAAAAAAAAAAAA", 404, kNotFound},
      {"/lan/v1/artists/ar_AAAAAAAAAAAAAAAAAAAAAA", 404, kNotFound},
      {"/lan/v1/albums/al_AAAAAAAAAAAAAAAAAAAAAA", 404, kNotFound},
      {"/lan/v1/artists/ar_AAAAAAAAAAAAAAAAAAAAAA/tracks", 404, kNotFound},
      {"/lan/v1/tracks/tr_AAAAAAAAAAAAAAAAAAAAAA/audio", 404, kNotFound},
      {"/lan/v1/channels/ch_none/now", 404, kNotFound},
      {"/lan/v1/artists", 503,
       R"({"error":{"code":"index_not_ready","message":"the index is not built yet"}})"},
      {"/lan/v1/browse", 503,
       R"({"error":{"code":"index_not_ready","message":"the index is not built yet"}})"},
      {"/lan/v1/search?q=x", 503,
       R"({"error":{"code":"index_not_ready","message":"the index is not built yet"}})"},
      {"/lan/v1/channels", 200, R"({"channels":[]})"},
  };
  for (const Case& c : cases) {
    std::string r = Get(c.path);
    EXPECT_EQ(Status(r), c.status) << c.path;
    EXPECT_EQ(BodyOf(r), c.body) << c.path;
    // An error may be over a moment later, for instance once the index is built, so no cache may
    // keep it.
    if (c.status >= 400) {
      EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store") << c.path;
    }
  }
  // The server name keeps its slash here, unlike in the name of the root folder. Revision 0 and
  // state "empty" belong to a store in which nothing has been built.
  EXPECT_EQ(BodyOf(Get("/lan/v1/info")),
            R"({"apiVersion":1,"serverId":"sv_AAAAAAAAAAAAAAAAAAAAAA","serverName":"Living/Room",)"
            R"("serverVersion":"1.2.3","indexRevision":0,"indexState":"empty","trackCount":0,)"
            R"("serverTimeMs":1800000000000,"tls":false,"auth":"none","clientLimits":false})");
}

TEST_F(ApiTest, ListParametersAreCheckedInOrder) {
  Library();
  Build();
  Start();
  // Left open at the end: each case adds the name of the refused parameter and closes the JSON.
  const std::string bad =
      R"({"error":{"code":"bad_request","message":"query parameter not valid: )";
  // One case has two bad parameters, "limit=0&cursor=", and must name limit, which fixes the order
  // of the checks. A repeated parameter is refused even if both values are good. "a%2Bb" decodes
  // to "a+b", and the plus sign is not in the URL-safe base64 alphabet that cursors use.
  struct Case {
    std::string query, which;
  } cases[] = {
      {"limit=0", "limit"},         {"limit=201", "limit"},         {"limit=ab", "limit"},
      {"limit=1&limit=2", "limit"}, {"cursor=", "cursor"},          {"cursor=a%2Bb", "cursor"},
      {"limit=0&cursor=", "limit"}, {"prefix=abcdefghi", "prefix"}, {"prefix=", "prefix"},
  };
  for (const Case& c : cases) {
    std::string r = Get("/lan/v1/artists?" + c.query);
    EXPECT_EQ(Status(r), 400) << c.query;
    EXPECT_EQ(BodyOf(r), bad + c.which + "\"}}") << c.query;
  }
  EXPECT_EQ(Status(Get("/lan/v1/artists?limit=200")), 200);
  // Eight letters of two bytes each, 16 bytes in all, are accepted, while the nine ASCII letters
  // above are not. The limit on a prefix counts characters, not bytes.
  EXPECT_EQ(Status(Get("/lan/v1/artists?prefix=%D0%B6%D0%B6%D0%B6%D0%B6%D0%B6%D0%B6%D0%B6%D0%B6")),
            200);
  EXPECT_EQ(BodyOf(Get("/lan/v1/browse?folder=fo_x")), bad + "folder\"}}");
  EXPECT_EQ(BodyOf(Get("/lan/v1/search?q=")), bad + "q\"}}");
  // The kinds are named in the singular, "track", so the plural is refused.
  EXPECT_EQ(BodyOf(Get("/lan/v1/search?q=a&types=tracks")), bad + "types\"}}");
  // Search has a lower ceiling than the lists: 101 is refused here, although the artist list takes
  // 200.
  EXPECT_EQ(BodyOf(Get("/lan/v1/search?q=a&limit=101")), bad + "limit\"}}");
}

TEST_F(ApiTest, PagesWalkTheWholeListInOrder) {
  Library();
  Build();
  Start();
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  // Follows nextCursor until a page comes without one. Five artists at two a page make pages of 2,
  // 2 and 1. The bound of ten pages ends the loop if the cursor never runs out.
  do {
    json page = Body("/lan/v1/artists?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const json& a : page["items"]) names.push_back(a["name"]);
    cursor = page.value("nextCursor", "");
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_THAT(names, ElementsAre("Alpha", "beta", "Bravo", "Charlie", "delta"));
  EXPECT_EQ(pages, 3);
  // A prefix is a starting point, not a filter.
  json fromB = Body("/lan/v1/artists?prefix=B");
  // No artist is named exactly "B". The list starts at the first name that sorts at or after it
  // and runs on to the end, past the names that begin with it.
  std::vector<std::string> b;
  for (const json& a : fromB["items"]) b.push_back(a["name"]);
  EXPECT_THAT(b, ElementsAre("beta", "Bravo", "Charlie", "delta"));
  // A cursor of another list, of another revision, or of no sense.
  json albums = Body("/lan/v1/albums?limit=1");
  // The library has two albums, A1 and Live, so a page of one leaves a cursor to borrow.
  const std::string albumCursor = albums["nextCursor"];
  const std::string badCursor =
      R"({"error":{"code":"bad_request","message":"cursor not valid for this list or index revision; start again"}})";
  EXPECT_EQ(BodyOf(Get("/lan/v1/artists?cursor=" + albumCursor)), badCursor);
  // Well-formed base64 that decodes to three zero bytes. It passes the check of the parameter's
  // form and fails only when the cursor is read, hence the other message.
  EXPECT_EQ(BodyOf(Get("/lan/v1/artists?cursor=AAAA")), badCursor);
  json first = Body("/lan/v1/artists?limit=1");
  const std::string old = first["nextCursor"];
  // The same songs are indexed again, so the content does not change. The new revision alone is
  // enough to make the old cursor invalid.
  ASSERT_THAT(
      store_->Rebuild(base::Context::Background(), index::testlib::SongsSource(songs_), *files_)
          .Err,
      ::sonavel::testing::IsOk());
  EXPECT_EQ(BodyOf(Get("/lan/v1/artists?cursor=" + old)), badCursor);
}

TEST_F(ApiTest, BrowsingPagesFoldersThenTracks) {
  Library();
  Build();
  Start();
  const std::string b = ids::make("fo_", "B");
  // Turns each page into one line: folders marked with F, then track titles, then a bar and the
  // first byte of the decoded cursor. That byte is "f" when the page ended among the folders and
  // "k" when it ended among the tracks, so the expected text also shows where the next page goes
  // on.
  auto walk = [&](int limit) {
    std::vector<std::string> out;
    std::string cursor;
    for (int i = 0; i < 10; ++i) {
      json page = Body("/lan/v1/browse?folder=" + b + "&limit=" + std::to_string(limit) +
                       (cursor.empty() ? "" : "&cursor=" + cursor));
      std::string line;
      for (const json& f : page["folders"]) line += "F" + f["name"].get<std::string>() + " ";
      for (const json& t : page["tracks"]) line += t["title"].get<std::string>() + " ";
      cursor = page.value("nextCursor", "");
      if (!cursor.empty())
        line += std::string("|") +
                static_cast<char>(base::Base64Decode(cursor, base::kBase64RawUrl)->at(0));
      out.push_back(line);
      if (cursor.empty()) break;
    }
    return out;
  };
  // Three folders fill the first page exactly, but tracks follow, so there is still a cursor.
  EXPECT_THAT(walk(3), ElementsAre("Fx Fy Fz |f", "t1 t2 t3 |k", "t4 t5 "));
  // With room for four, the page takes the three folders and goes straight on to t1. The remaining
  // four tracks fill the second page, and with nothing after them there is no cursor.
  EXPECT_THAT(walk(4), ElementsAre("Fx Fy Fz t1 |k", "t2 t3 t4 t5 "));
  // Exactly `limit` folders and no track: one page.
  json f = Body("/lan/v1/browse?folder=" + ids::make("fo_", "F") + "&limit=2");
  EXPECT_EQ(f["folders"].size(), 2u);
  EXPECT_FALSE(f.contains("nextCursor"));
  // The root, named after the server.
  json root = Body("/lan/v1/browse");
  // The slash of "Living/Room" becomes a space, because the name stands here as that of a folder.
  EXPECT_EQ(root["folder"]["name"], "Living Room");
  EXPECT_FALSE(root["folder"].contains("parentId"));
  // This ID has the right form but names no folder, so the answer is 404. The malformed "fo_x"
  // gives 400 instead.
  EXPECT_EQ(BodyOf(Get("/lan/v1/browse?folder=" + ids::make("fo_", "nope"))), kNotFound);
}

// Build runs with no songs, so an index exists but holds nothing. Browsing then answers with an
// empty root instead of 503 or 404, and an empty server name is replaced by "Sonavel".
TEST_F(ApiTest, TheRootIsMadeUpWhenTheIndexIsEmpty) {
  Build();
  serverName_ = "";
  Start();
  EXPECT_EQ(BodyOf(Get("/lan/v1/browse")),
            R"({"folder":{"id":")" + ids::make("fo_", "") +
                R"(","name":"Sonavel","folderCount":0,"trackCount":0},"folders":[],"tracks":[]})");
}

TEST_F(ApiTest, DetailsAndTheTracksOfAnArtist) {
  Library();
  Build();
  Start();
  // The key of an album ID is the album artist, a zero byte and the album title. The zero byte is
  // added as a character, because a string literal containing it would be cut off there.
  json album = Body("/lan/v1/albums/" + ids::make("al_", std::string("delta") + '\0' + "Live"));
  std::vector<std::string> titles;
  for (const json& t : album["tracks"]) titles.push_back(t["title"]);
  EXPECT_THAT(titles, ElementsAre("t5", "t4", "t3", "t2", "t1"));  // by track number
  EXPECT_EQ(album["album"]["trackCount"], 5);
  // delta is the album artist of Live and the artist of Solo, which has no
  // album and comes first.
  json tracks = Body("/lan/v1/artists/" + ids::make("ar_", "delta") + "/tracks?limit=4");
  // Five tracks of Live and one without an album make six, so a limit of 4 leaves t2 and t1 for
  // the second page.
  std::vector<std::string> got;
  for (const json& t : tracks["items"]) got.push_back(t["title"]);
  EXPECT_THAT(got, ElementsAre("solo", "t5", "t4", "t3"));
  json rest = Body("/lan/v1/artists/" + ids::make("ar_", "delta") +
                   "/tracks?limit=4&cursor=" + tracks["nextCursor"].get<std::string>());
  EXPECT_EQ(rest["items"].size(), 2u);
  EXPECT_FALSE(rest.contains("nextCursor"));
  json artist = Body("/lan/v1/artists/" + ids::make("ar_", "delta"));
  EXPECT_EQ(artist["artist"]["trackCount"], 6);
  EXPECT_EQ(artist["albums"].size(), 1u);
  json one = Body("/lan/v1/tracks/" + ids::make("tr_", "Solo/s.mp3"));
  EXPECT_EQ(one["title"], "solo");
  EXPECT_EQ(one["codec"], "mp3");
  EXPECT_EQ(one["sampleRate"], 44100);
}

TEST_F(ApiTest, SearchFindsTracksAlbumsArtistsAndChannels) {
  Library();
  Build();
  // The first channel plays a track of the library. The second names a track that does not exist,
  // to stand for one that has left the index.
  chans_ = [] {
    auto s = std::make_shared<channels::Set>();
    s->Add(std::make_shared<channels::Channel>(
        "ch_live", "Live Jazz", "Évening sessions", "schedule", false,
        std::vector<channels::Item>{{ids::make("tr_", "B/t1.mp3"), 1000}}, 0, 0));
    s->Add(std::make_shared<channels::Channel>("ch_rock", "Rock", "", "schedule", false,
                                               std::vector<channels::Item>{{"tr_gone", 1000}}, 0,
                                               0));
    return s;
  }();
  Start();
  json all = Body("/lan/v1/search?q=live");
  // No title contains "live": the five tracks are found through the name of their album.
  EXPECT_EQ(all["tracks"].size(), 5u);
  EXPECT_EQ(all["albums"].size(), 1u);
  EXPECT_EQ(all["artists"].size(), 0u);
  ASSERT_EQ(all["channels"].size(), 1u);
  EXPECT_EQ(all["channels"][0]["now"]["title"], "t1");
  // Case and accents are folded and a query word need only begin a word, so "EVEN" finds "Évening"
  // in the description while "live" is found in the name.
  json even = Body("/lan/v1/search?q=EVEN%20live&types=channel");
  EXPECT_EQ(even["channels"].size(), 1u);
  EXPECT_EQ(even["tracks"].size(), 0u);
  // Each word occurs in a different channel, and one channel has to match them all.
  EXPECT_EQ(Body("/lan/v1/search?q=evening%20rock&types=channel")["channels"].size(), 0u);
  json tracksOnly = Body("/lan/v1/search?q=t1&types=track,track");
  // The JSON library sorts object keys when it dumps, which puts albums, artists and channels next
  // to each other whatever order the server wrote them in. Kinds that were not asked for are
  // present as empty arrays.
  EXPECT_EQ(
      tracksOnly.dump().find("\"albums\":[],\"artists\":[],\"channels\":[]") != std::string::npos,
      true);
  // The query is "!!?", which is not empty but holds no word to look for. That is no error, unlike
  // "q=" with nothing after it.
  EXPECT_EQ(BodyOf(Get("/lan/v1/search?q=%21%21%3F")),
            R"({"tracks":[],"albums":[],"artists":[],"channels":[]})");
  // A channel whose track left the index has no "now"; its now endpoint is 404.
  json list = Body("/lan/v1/channels");
  ASSERT_EQ(list["channels"].size(), 2u);
  EXPECT_FALSE(list["channels"][1].contains("now"));
  EXPECT_EQ(BodyOf(Get("/lan/v1/channels/ch_rock/now")), kNotFound);
  json now = Body("/lan/v1/channels/ch_live/now");
  EXPECT_EQ(now["channelId"], "ch_live");
  EXPECT_EQ(now["serverTimeMs"], 1'800'000'000'000);
  // The channel has a single track, yet five entries follow: the schedule goes round and repeats
  // it.
  EXPECT_EQ(now["next"].size(), 5u);
}

// Brute force on a generated library whose rows rank differently: each
// kind of a search answers the best `limit` rows of FTS5's bm25 (ties by row
// number), in that order, as one statement over all matching rows gives them.
TEST_F(ApiTest, SearchOrderIsTheRankOfAllMatchingRows) {
  // Words that begin alike (lo, love, lovely), common short words and an accented one give the
  // ranking something to tell apart.
  const char* vocab[] = {"love", "lovely", "blue", "night", "of", "the", "rock", "lo", "élan"};
  music_.Add("src.mp3");
  uint32_t seed = 11;
  // A small generator with a fixed seed, so each run builds the same library. The unsigned
  // arithmetic wraps by definition, and the upper 16 bits are the ones used.
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int i = 0; i < 600; ++i) {
    std::string rel = fmt::format("G{}/{}.mp3", i % 12, i);
    fs::create_directories(music_.Root() / fmt::format("G{}", i % 12));
    // 600 names share the bytes of one file, which spares writing the same content again and
    // again. The folder has to exist before the link is made.
    fs::create_hard_link(music_.Root() / "src.mp3", music_.Root() / rel);
    std::string title = "song";
    for (uint32_t w = 0, n = next() % 6; w < n; ++w) title += std::string(" ") + vocab[next() % 9];
    // Artists repeat after 9 * 23 = 207 songs and an album holds up to seven, so the three kinds
    // have different numbers of rows and different texts.
    songs_.push_back(Song(rel,
                          {"Title", title, "Artist", fmt::format("{} {}", vocab[i % 9], i % 23),
                           "Album", fmt::format("{} night {}", vocab[i / 7 % 9], i / 7)},
                          1000, "44100:16:2"));
  }
  Build();
  Start();
  std::optional<index::Lease> lease = store_->Acquire();
  ASSERT_TRUE(lease);
  auto conn = lease->Pool().Get(base::Context::Background());
  ASSERT_THAT(conn, ::sonavel::testing::IsOk());
  // The identifiers of one kind, best first, by one statement.
  auto want = [&](std::string_view table, std::string_view join, const std::string& q, int limit) {
    // The table names are formatted into the statement because SQL cannot bind them, while the
    // query and the limit are bound. Sorting by rowid after the rank makes the order of equal
    // ranks definite.
    auto st =
        (*conn)->Prepare(fmt::format("SELECT x.id FROM {0} f JOIN {1} WHERE {0} MATCH ? "
                                     "ORDER BY bm25({0}), f.rowid LIMIT ?",
                                     table, join));
    EXPECT_THAT(st, ::sonavel::testing::IsOk());
    EXPECT_THAT(st->BindText(1, index::MatchQuery(q, false)), ::sonavel::testing::IsOk());
    EXPECT_THAT(st->BindInt64(2, limit), ::sonavel::testing::IsOk());
    std::vector<std::string> ids;
    while (*st->Step()) ids.push_back(st->ColumnText(0));
    return ids;
  };
  auto got = [](const json& items) {
    std::vector<std::string> ids;
    for (const json& it : items) ids.push_back(it["id"]);
    return ids;
  };
  int seen = 0;
  for (std::string q : {"song", "lo", "love night", "ROCK the", "elan", "night", "love 7"}) {
    for (int limit : {1, 7, 100}) {
      SCOPED_TRACE(q + " " + std::to_string(limit));
      std::string escaped = q;
      // Each pass replaces one space and adds none, so the loop ends when no space is left.
      for (size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "%20");
      json r = Body("/lan/v1/search?q=" + escaped + "&limit=" + std::to_string(limit));
      auto tracks = want("track_fts", "track x ON x.rowid = f.rowid", q, limit);
      EXPECT_EQ(got(r["tracks"]), tracks);
      EXPECT_EQ(got(r["albums"]), want("album_fts", "album x ON x.id = f.id", q, limit));
      EXPECT_EQ(got(r["artists"]), want("artist_fts", "artist x ON x.id = f.id", q, limit));
      seen += static_cast<int>(tracks.size());
    }
  }
  // Two empty lists would compare as equal, so this makes sure that rows were really found. "song"
  // is in every title and alone gives 1 + 7 + 100 = 108.
  EXPECT_GT(seen, 500);
}

TEST_F(ApiTest, AThirdSearchWaitsThenGets429) {
  Library();
  Build();
  // One thread only, so a single waiting job is enough to stop every query behind it.
  hs::BlockingPool pool("test.pool", 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  Start({.Pool = &pool});
  pool.Post([go] { go.wait(); });  // holds the pool: two searches hold their slots
  auto s1 = std::async(std::launch::async, [&] { return Get("/lan/v1/search?q=t1"); });
  auto s2 = std::async(std::launch::async, [&] { return Get("/lan/v1/search?q=t2"); });
  // The third is refused once both others hold a slot. An attempt that comes
  // before them takes a slot itself and waits for the pool: its client gives
  // up after a while, and the next attempt finds the slots taken.
  std::string third;
  // An attempt that times out leaves too little output for a status, which reads as 0, and the
  // loop tries again.
  for (int i = 0; i < 30 && Status(third) != 429; ++i) {
    third = Get("/lan/v1/search?q=t3", {"--max-time", "2"});
  }
  // Must come before the results of the first two are fetched, since they cannot finish while the
  // pool is held.
  release.set_value();
  EXPECT_EQ(Status(third), 429);
  EXPECT_EQ(HeaderOf(third, "Retry-After"), "1");
  EXPECT_EQ(
      BodyOf(third),
      R"({"error":{"code":"rate_limited","message":"too many searches at once; try again later"}})");
  // The first two were answered (one may have been refused in the third's
  // place, while the third's first attempt held its slot).
  for (auto* s : {&s1, &s2}) EXPECT_THAT(Status(s->get()), ::testing::AnyOf(200, 429));
}

TEST_F(ApiTest, AudioHonoursRangesTagsAndIfRange) {
  std::string bytes(4096, '\0');
  // The bytes follow a pattern, so a range served from a wrong offset would generally show. The
  // first 834 are then overwritten by two frames of 417 bytes each, which leaves the size at 4096.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  bytes.replace(0, 417, build::Mp3Frame());
  bytes.replace(417, 417, build::Mp3Frame());
  Add("A/tone.mp3", {}, bytes);
  // Same bytes, another name: the type is expected to follow the extension, in capitals too, and
  // not the content.
  Add("A/upper.OGA", {}, bytes);
  Build();
  Start();
  const std::string url = "/lan/v1/tracks/" + ids::make("tr_", "A/tone.mp3") + "/audio";
  std::string whole = Get(url);
  EXPECT_EQ(Status(whole), 200);
  EXPECT_EQ(BodyOf(whole), bytes);
  EXPECT_EQ(HeaderOf(whole, "Accept-Ranges"), "bytes");
  EXPECT_EQ(HeaderOf(whole, "Content-Type"), "audio/mpeg");
  EXPECT_EQ(HeaderOf(whole, "Cache-Control"), "private, max-age=0");
  const std::string tag = HeaderOf(whole, "ETag");
  EXPECT_THAT(tag, StartsWith("\"1000-"));
  std::string part = Get(url, {"-H", "Range: bytes=10-19"});
  EXPECT_EQ(Status(part), 206);
  EXPECT_EQ(HeaderOf(part, "Content-Range"), "bytes 10-19/4096");
  EXPECT_EQ(BodyOf(part), bytes.substr(10, 10));
  std::string from0 = Get(url, {"-H", "Range: bytes=0-"});
  EXPECT_EQ(HeaderOf(from0, "Content-Range"), "bytes 0-4095/4096");
  // The last byte is number 4095, so a range that starts at 4096 lies wholly outside the file.
  std::string beyond = Get(url, {"-H", "Range: bytes=4096-"});
  EXPECT_EQ(Status(beyond), 416);
  EXPECT_EQ(HeaderOf(beyond, "Content-Range"), "bytes */4096");
  EXPECT_EQ(BodyOf(beyond),
            R"({"error":{"code":"range_not_satisfiable","message":"range outside the file"}})");
  // A request for several ranges is answered with the whole file, not with a multipart body.
  EXPECT_EQ(Status(Get(url, {"-H", "Range: bytes=0-1,5-6"})), 200);
  // If-Range makes the range conditional: with an outdated tag the client must get the whole file,
  // or it would join pieces of two versions.
  EXPECT_EQ(Status(Get(url, {"-H", "Range: bytes=10-19", "-H", "If-Range: \"old\""})), 200);
  EXPECT_EQ(Status(Get(url, {"-H", "Range: bytes=10-19", "-H", "If-Range: " + tag})), 206);
  // If-None-Match compares weakly, so the W/ form of the same tag matches, and a star matches
  // whatever exists.
  for (const std::string& inm : {"W/" + tag, std::string("*")}) {
    std::string r = Get(url, {"-H", "If-None-Match: " + inm});
    EXPECT_EQ(Status(r), 304) << inm;
    EXPECT_EQ(BodyOf(r), "");
  }
  std::string head = Get(url, {"-I"});
  EXPECT_EQ(HeaderOf(head, "Content-Length"), "4096");
  EXPECT_EQ(HeaderOf(head, "ETag"), tag);
  EXPECT_EQ(
      HeaderOf(Get("/lan/v1/tracks/" + ids::make("tr_", "A/upper.OGA") + "/audio"), "Content-Type"),
      "audio/ogg");
  // Takes effect on the running server, because Start handed it a callback and not the guard
  // itself.
  guard_ = nullptr;  // no guard: nothing can be opened
  EXPECT_EQ(BodyOf(Get(url)), kNotFound);
}

TEST_F(ApiTest, CoversComeFromTheFileOrTheFolder) {
  const std::string pic =
      build::Id3(3, build::Frame(3, "APIC", build::Apic(3, "image/jpeg", build::kJPEG)));
  // One album spread over two folders, of which only D has a cover. The album finds that one,
  // although its first track lies in C.
  Add("C/1.mp3", {"Album", "Cov", "AlbumArtist", "Z", "Track", "1"});
  Add("D/2.mp3", {"Album", "Cov", "AlbumArtist", "Z", "Track", "2"});
  music_.Add("D/cover.png", build::kPNG);
  Add("E/emb.mp3", {}, pic + index::testlib::Mp3Bytes());
  music_.Add("E/folder.jpg", build::kJPEG);
  Build();
  Start();
  std::string album =
      Get("/lan/v1/albums/" + ids::make("al_", std::string("Z") + '\0' + "Cov") + "/cover");
  EXPECT_EQ(Status(album), 200);
  EXPECT_EQ(HeaderOf(album, "Content-Type"), "image/png");
  EXPECT_EQ(BodyOf(album), build::kPNG);
  const std::string emb = "/lan/v1/tracks/" + ids::make("tr_", "E/emb.mp3") + "/cover";
  std::string embedded = Get(emb);
  EXPECT_EQ(BodyOf(embedded), build::kJPEG);
  EXPECT_EQ(Status(Get(emb, {"-H", "If-None-Match: " + HeaderOf(embedded, "ETag")})), 304);
  // A picture the scanner cannot read any more: the folder's cover stands in.
  std::string broken = pic;
  // Three bytes replace three, so the sizes recorded in the tag stay right and only the start of
  // the JPEG is spoiled.
  broken.replace(broken.find("\xFF\xD8\xFF"), 3, "xxx");
  // The file changes after the index was built and there is no rebuild, so the request meets an
  // entry that no longer fits the file.
  music_.Add("E/emb.mp3", broken + index::testlib::Mp3Bytes());
  EXPECT_EQ(BodyOf(Get(emb)), build::kJPEG);
  // The album has a cover, but a track looks only in its own file and folder, and C has none.
  EXPECT_EQ(BodyOf(Get("/lan/v1/tracks/" + ids::make("tr_", "C/1.mp3") + "/cover")), kNotFound);
}

TEST_F(ApiTest, StreamsHonourModeMetadataAndTheListenerLimit) {
  for (int i = 0; i < 3; ++i) Add("R/" + std::to_string(i) + ".mp3", {"Title", "r"});
  Build();
  chans_ = [] {
    auto s = std::make_shared<channels::Set>();
    std::vector<channels::Item> items = {{ids::make("tr_", "R/0.mp3"), 60000}};
    s->Add(std::make_shared<channels::Channel>("ch_icy", "Icy", "", "icy", false, items, 44100, 2));
    s->Add(std::make_shared<channels::Channel>("ch_other", "Other", "", "icy", false, items, 44100,
                                               2));
    s->Add(std::make_shared<channels::Channel>("ch_sched", "Sched", "", "schedule", false, items, 0,
                                               0));
    return s;
  }();
  auto [stop, stopAll] = base::WithCancel(base::Context::Background());
  // Two listeners are allowed for each channel, not for the server, which is why a second stream
  // channel is set up.
  Start({.StreamStop = stop, .MaxListeners = 2});
  EXPECT_EQ(
      BodyOf(Get("/lan/v1/channels/ch_sched/stream")),
      R"({"error":{"code":"not_icy_channel","message":"this channel has a schedule, not a stream"}})");
  // Plain sockets rather than curl, because a stream has no end of its own and the test must hold
  // several open at once.
  hs::testutil::Client a(srv_->port), b(srv_->port), c(srv_->port), d(srv_->port);
  // Only the value 1 asks for metadata; the second client sends 2 and must get a stream without
  // it.
  a.Send("GET /lan/v1/channels/ch_icy/stream HTTP/1.1\r\nHost: x\r\nIcy-MetaData: 1\r\n\r\n");
  b.Send("GET /lan/v1/channels/ch_icy/stream HTTP/1.1\r\nHost: x\r\nIcy-MetaData: 2\r\n\r\n");
  // A listener is counted before its headers are sent. Once both sets of headers have arrived,
  // both places are surely taken and the third client must be refused.
  std::string ha = a.ReadUntil("\r\n\r\n"), hb = b.ReadUntil("\r\n\r\n");
  EXPECT_THAT(ha, HasSubstr("Icy-Metaint: 16000\r\n"));
  EXPECT_THAT(ha, HasSubstr("Content-Type: audio/mpeg\r\n"));
  EXPECT_THAT(ha, HasSubstr("Icy-Name: Icy\r\n"));
  EXPECT_THAT(hb, ::testing::Not(HasSubstr("Icy-Metaint")));
  c.Send("GET /lan/v1/channels/ch_icy/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string hc = c.ReadUntil("the most listeners it allows\"}}");
  EXPECT_THAT(hc, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(hc, HasSubstr("Retry-After: 30\r\n"));
  d.Send("GET /lan/v1/channels/ch_other/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(d.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  // Stopping ends every stream, without a line in the log.
  stopAll();
  for (auto* cl : {&a, &b, &d}) {
    // The chunk of length zero closes a chunked body, so finding it shows that the stream was
    // finished properly and not cut off.
    std::string rest = cl->ReadUntil("0\r\n\r\n");
    EXPECT_THAT(rest, ::testing::EndsWith("0\r\n\r\n")) << (cl == &a   ? "a"
                                                            : cl == &b ? "b"
                                                                       : "d")
                                                        << rest.size();
  }
  EXPECT_TRUE(log_->With("lan api: stream ended").empty());
}

TEST_F(ApiTest, AFailedQueryIsLoggedWithItsRoute) {
  Library();
  Build();
  // An index revision whose album table is gone.
  const int64_t rev = store_->Info().Revision;
  // The store is closed and dropped so that the test can alter the database file itself. Start
  // then finds no store and opens the changed one.
  store_->Close();
  store_.reset();
  {
    auto db =
        base::sqlite::Database::Open((dir_ / "idx" / fmt::format("index-{}.db", rev)).string());
    ASSERT_THAT(db->Exec("DROP TABLE album"), ::sonavel::testing::IsOk());
  }
  Start();
  std::string r = Get("/lan/v1/albums");
  EXPECT_EQ(Status(r), 500);
  // The client learns only that something failed, while the log names the route. The match on
  // attrs is exact, so the line carries no other attribute.
  EXPECT_EQ(BodyOf(r), R"({"error":{"code":"internal","message":"internal error"}})");
  std::vector<base::log::Record> lines = log_->With("lan api: query failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].attrs, ElementsAre(base::log::Str("route", "GET /lan/v1/albums")));
}

TEST_F(ApiTest, AClientThatLeavesDuringItsQueryGetsNoAnswerAndNoLogLine) {
  Library();
  Build();
  hs::BlockingPool pool("test.pool", 1);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  Start({.Pool = &pool});
  // Keeps the query from starting until the client has closed its connection at the end of the
  // next block.
  pool.Post([go] { go.wait(); });
  {
    hs::testutil::Client c(srv_->port);
    c.Send("GET /lan/v1/artists HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // gone before the query could run
  release.set_value();
  // The next request on the one pool thread runs after the abandoned one.
  EXPECT_EQ(Status(Get("/lan/v1/artists")), 200);
  EXPECT_TRUE(log_->Records().empty());
}

}  // namespace
}  // namespace sonavel::lanserver::api
