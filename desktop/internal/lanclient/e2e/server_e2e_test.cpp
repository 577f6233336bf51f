// The client against the real LAN music server on loopback: a music daemon's
// library served over TLS (pinned by the server's own fingerprint, with an
// access token) and over plain HTTP.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/queue.h"
#include "lanclient/audio.h"
#include "lanclient/client.h"
#include "lanclient/pager.h"
#include "lanserver/ids/ids.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanclient {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
namespace server = lanserver::server;
namespace testmusic = lanserver::testmusic;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Run gives this token to the server and Tls sends it by default, so the two match unless a test
// passes another.
const std::string kToken = "e2e_" + std::string(40, 'Z');

base::Context Bg() { return base::Context::Background(); }

// Makes a stereo 440 Hz tone of the given length, creating parent folders as needed. Each entry of
// meta is one "key=value" tag, and an existing file is replaced (-y).
base::Result<void> Mp3(const fs::path& out, int seconds, std::vector<std::string> meta) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> argv = {
      "ffmpeg",     "-nostdin", "-loglevel",
      "error",      "-y",       "-f",
      "lavfi",      "-i",       fmt::format("sine=f=440:d={}:r=44100", seconds),
      "-ac",        "2",        "-c:a",
      "libmp3lame", "-b:a",     "64k"};
  for (const std::string& m : meta) {
    argv.push_back("-metadata");
    argv.push_back(m);
  }
  // ffmpeg applies options to the next file named, so the output path has to come after the last
  // tag.
  argv.push_back(out.string());
  SONAVEL_RETURN_IF_ERROR(testmusic::Run(std::move(argv)));
  return base::Ok();
}

// Seven artists, three albums, folders; one longer track for the audio
// reader. Shared by the tests of this file, with the daemon over it.
struct World {
  // Declared before mpd so that the daemon is gone before its directory is removed.
  testing::TempDir dir;
  std::optional<testmusic::Mpd> mpd;
  // Why the tests can't run; empty when the world is ready. SetUp turns it into a skip.
  std::string skip;
  fs::path Music() const { return dir / "music"; }

  // Stops at the first problem and records it in skip instead of failing, so a machine without the
  // programs skips the whole suite.
  void Make() {
    for (const char* p : {"mpd", "ffmpeg"}) {
      if (auto r = testing::RequireProgram(p); !r) {
        skip = r.error().Text();
        return;
      }
    }
    // Seven artists with three songs each give 21 tracks. The album number is a % 3, so artists 0,
    // 3 and 6 share the title "Album 0". With the long track below, the library has 22 tracks, 8
    // artists and 8 top folders, numbers the tests rely on.
    for (int a = 0; a < 7; ++a) {
      for (int t = 0; t < 3; ++t) {
        auto r = Mp3(Music() / fmt::format("Artist{}/Album{}/{}.mp3", a, a % 3, t), 1,
                     {fmt::format("artist=Artist {}", a), fmt::format("album=Album {}", a % 3),
                      fmt::format("title=Song {} {}", a, t)});
        if (!r) {
          skip = r.error().Text();
          return;
        }
      }
    }
    // 20 s at 64 kbit/s is about 160000 bytes, enough for the audio reader test to seek past what
    // is already buffered.
    if (auto r = Mp3(Music() / "Long/long.mp3", 20, {"artist=Long", "title=Long"}); !r) {
      skip = r.error().Text();
      return;
    }
    auto m = testmusic::Mpd::Start(Music(), dir / "mpd", {});
    if (!m) {
      skip = "mpd did not start: " + m.error().Text();
      return;
    }
    mpd.emplace(std::move(*m));
  }
};
// Built once for the suite because encoding the files is slow. A test that changes the library
// must put it back, since the others count its tracks and artists.
World* world = nullptr;

class ServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    world->Make();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
  }
  void TearDown() override {
    // No server exists when the test was skipped or Run stopped before making one.
    if (!srv_) return;
    EXPECT_THAT(srv_->Shutdown(Bg()), IsOk());
    // Each get() waits for its serving call to return, so Shutdown has to come first.
    for (auto& f : serving_) base::Ignore(f.get());
  }

  // Starts a server over the shared library; a test calls it before Tls or either port. With token
  // false the server asks for no token and checks the Host name instead.
  void Run(bool token) {
    lanserver::config::Config c;
    c.ServerName = "E2E";
    c.MusicRoot = {world->Music().string()};
    c.MPDDatabase = world->mpd->DatabaseFile().string();
    c.MPDPlaylists = world->mpd->PlaylistDir().string();
    // These names feed the host check. The sockets are the listeners opened below, on ports the
    // system picks.
    c.Listen = "music.lan:8443";
    c.ListenHTTP = "127.0.0.1:0";
    c.AllowedHosts = {"other.lan"};
    c.Channels = {{.ID = "ch_all", .Name = "All", .Mode = "schedule", .Folder = "Artist0"},
                  {.ID = "ch_live", .Name = "Live", .Mode = "icy", .Folder = "Long"}};
    server::ServerOptions o;
    o.Config = std::move(c);
    // state_ is new for each test, so index and certificate are never carried over.
    o.IndexDir = (state_ / "index").string();
    o.CertDir = (state_ / "tls").string();
    if (token) o.Token = base::Secret(kToken);
    // With ticks from a queue, a test decides when the indexer looks for changes and needn't wait
    // for a timer.
    o.Indexer.Ticks = &ticks_;
    o.Indexer.OnBuilt = [this](const base::Context&) { base::Ignore(built_.TryPush(1)); };
    // Counts the audio requests the server sees.
    o.Middleware = {[this](hs::Handler next) -> hs::Handler {
      return [this, next](hs::ResponseWriter& w, hs::Request& r) -> hs::Task<void> {
        // Counted before the handler runs, so refused audio requests count as well. The counter is
        // atomic because the server's threads raise it while the test reads it.
        if (r.Path.ends_with("/audio")) ++audioRequests_;
        co_await next(w, r);
      };
    }};
    SONAVEL_ASSERT_OK_AND_ASSIGN(srv_, server::Server::New(std::move(o)));
    srv_->Start(Bg());
    // Takes the first build's signal, which leaves the queue empty for a test that waits for a
    // later build.
    ASSERT_THAT(built_.Pop(Bg()), IsOk());
    SONAVEL_ASSERT_OK_AND_ASSIGN(hs::Listener tls, hs::Listener::Listen("127.0.0.1:0"));
    SONAVEL_ASSERT_OK_AND_ASSIGN(hs::Listener plain, hs::Listener::Listen("127.0.0.1:0"));
    // Both ports are read here because the listeners move into the serving tasks next.
    tlsPort_ = tls.Addr()->port;
    plainPort_ = plain.Addr()->port;
    // A serving call holds its thread until Shutdown, so each listener gets a task of its own.
    serving_.push_back(
        std::async(std::launch::async, [this, l = std::make_shared<hs::Listener>(std::move(tls))] {
          return srv_->ServeTLS(std::move(*l));
        }));
    serving_.push_back(std::async(std::launch::async,
                                  [this, l = std::make_shared<hs::Listener>(std::move(plain))] {
                                    return srv_->Serve(std::move(*l));
                                  }));
  }

  // Passing Token() makes a client without a token. A failed New is reported with EXPECT, as
  // ASSERT can't be used in a function that returns a value.
  std::shared_ptr<Client> Tls(Token token = Token(kToken)) {
    auto c = Client::New({.Address = fmt::format("https://127.0.0.1:{}", tlsPort_),
                          .TLSFingerprint = srv_->Fingerprint(),
                          .Token = std::move(token)});
    EXPECT_THAT(c, IsOk());
    return c ? *c : nullptr;
  }

  // Reads a pager to its end and returns the items in order. Limited to pagers whose failures
  // should fail the test.
  template <class T>
  static std::vector<T> Walk(Pager<T>& p) {
    std::vector<T> all;
    while (!p.Done()) {
      auto page = p.Next(Bg());
      EXPECT_FALSE(page.err) << page.err.Text();
      // Leaving on an error keeps a pager that never gets done from looping forever.
      if (page.err) break;
      // A restarted page begins the list again, so the items gathered so far would otherwise
      // appear twice.
      if (page.restarted) all.clear();
      all.insert(all.end(), page.items.begin(), page.items.end());
    }
    return all;
  }

  testing::TempDir state_;
  // Declared before srv_, like built_, because the server uses both queues until it is destroyed.
  base::Queue<base::WallTime> ticks_{4};
  base::Queue<int> built_{16};
  std::unique_ptr<server::Server> srv_;
  uint16_t tlsPort_ = 0, plainPort_ = 0;
  std::vector<std::future<base::Result<void>>> serving_;
  std::atomic<int> audioRequests_{0};
};

TEST_F(ServerE2E, EveryCallOverPinnedTlsWithTheToken) {
  Run(true);
  auto c = Tls();
  SONAVEL_ASSERT_OK_AND_ASSIGN(Info info, c->Info(Bg()));
  EXPECT_EQ(info.apiVersion, 1);
  EXPECT_TRUE(info.tls);
  EXPECT_EQ(info.auth, "token");
  EXPECT_EQ(info.serverName, "E2E");
  EXPECT_EQ(info.indexRevision, srv_->IndexInfo().Revision);
  // 7 artists times 3 songs, plus the long track.
  EXPECT_EQ(info.trackCount, 22);

  SONAVEL_ASSERT_OK_AND_ASSIGN(ArtistPage artists, c->Artists(Bg(), {.Limit = 200}));
  ASSERT_EQ(artists.items.size(), 8u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(ArtistPage pre, c->Artists(Bg(), {.Prefix = "Lo"}));
  ASSERT_EQ(pre.items.size(), 1u);
  EXPECT_EQ(pre.items[0].name, "Long");
  const std::string artistID = artists.items[0].id;
  SONAVEL_ASSERT_OK_AND_ASSIGN(ArtistDetail ad, c->Artist(Bg(), artistID));
  EXPECT_EQ(ad.artist.id, artistID);
  SONAVEL_ASSERT_OK_AND_ASSIGN(TrackPage at, c->ArtistTracks(Bg(), artistID, {}));
  EXPECT_FALSE(at.items.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(AlbumPage albums, c->Albums(Bg(), {}));
  ASSERT_FALSE(albums.items.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(AlbumDetail alb, c->Album(Bg(), albums.items[0].id));
  EXPECT_FALSE(alb.tracks.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Browse root, c->Browse(Bg(), "", {}));
  // The empty id stands for the root, which holds Artist0 to Artist6 and Long.
  EXPECT_EQ(root.folders.size(), 8u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Browse sub, c->Browse(Bg(), root.folders[0].id, {}));
  EXPECT_EQ(sub.folder.id, root.folders[0].id);
  const std::string trackID = lanserver::ids::make("tr_", "Long/long.mp3");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Track t, c->Track(Bg(), trackID));
  EXPECT_EQ(t.title, "Long");
  EXPECT_TRUE(t.playable);
  EXPECT_EQ(t.codec, "mp3");
  // Limiting the types to tracks is what keeps the albums empty below.
  SONAVEL_ASSERT_OK_AND_ASSIGN(SearchResult sr, c->Search(Bg(), "long", {.Types = {"track"}}));
  ASSERT_EQ(sr.tracks.size(), 1u);
  EXPECT_EQ(sr.tracks[0].id, trackID);
  EXPECT_TRUE(sr.albums.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<Channel> chans, c->Channels(Bg()));
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[0].id, "ch_all");
  SONAVEL_ASSERT_OK_AND_ASSIGN(ChannelNow now, c->ChannelNow(Bg(), "ch_all"));
  EXPECT_EQ(now.channelId, "ch_all");
  EXPECT_FALSE(now.track.id.empty());
  // No embedded picture: a 404 by its sentinel.
  EXPECT_THAT(c->TrackCover(Bg(), trackID), ErrorIs(ErrNotFound));
  EXPECT_THAT(c->AlbumCover(Bg(), albums.items[0].id), ErrorIs(ErrNotFound));
  // The id has a track's prefix but belongs to no file in the library.
  EXPECT_THAT(c->Track(Bg(), "tr_AAAAAAAAAAAAAAAAAAAAAA"), ErrorIs(ErrNotFound));
  // ch_all runs in schedule mode and so has no stream to open.
  EXPECT_THAT(c->ChannelStream(Bg(), "ch_all", false), ErrorIs(ErrNotFound));
  // The live channel, with its metadata interval.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Stream live, c->ChannelStream(Bg(), "ch_live", true));
  EXPECT_EQ(live.ContentType, "audio/mpeg");
  EXPECT_GT(live.MetaInt, 0);
  char head[512];
  // One read is enough: a live channel has no end to read to, so the body is closed instead.
  SONAVEL_ASSERT_OK_AND_ASSIGN(size_t n, live.Body.Read(head));
  EXPECT_GT(n, 0u);
  live.Body.Close();

  // Without or with a wrong token.
  EXPECT_THAT(Tls(Token())->Info(Bg()), ErrorIs(ErrUnauthorized));
  EXPECT_THAT(Tls(Token(std::string(40, 'w')))->Artists(Bg(), {}), ErrorIs(ErrUnauthorized));
  // Another pin.
  auto other = Client::New({.Address = fmt::format("https://127.0.0.1:{}", tlsPort_),
                            .TLSFingerprint = std::string(64, '0'),
                            .Token = Token(kToken)});
  // New succeeds with a foreign pin; the mismatch shows when the first call connects.
  EXPECT_THAT((*other)->Info(Bg()), ErrorIs(ErrFingerprintMismatch));
  // The plain listener with AllowHTTP, token and all; never without AllowHTTP.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto plain, Client::New({.Address = fmt::format("http://127.0.0.1:{}", plainPort_),
                               .AllowHTTP = true,
                               .Token = Token(kToken)}));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Info pi, plain->Info(Bg()));
  // The tls field describes the connection asked over, so the same server answers true on its
  // other listener.
  EXPECT_FALSE(pi.tls);
  // Here New itself refuses, so the token is never sent over plain HTTP by accident.
  EXPECT_THAT(Client::New({.Address = fmt::format("http://127.0.0.1:{}", plainPort_),
                           .Token = Token(kToken)}),
              ErrorIs(ErrPlainHTTP));
}

TEST_F(ServerE2E, WalksEqualTheServersWholeLists) {
  Run(true);
  auto c = Tls();
  // A limit of 200 is far above the 8 artists, so one page is the whole list to compare with.
  SONAVEL_ASSERT_OK_AND_ASSIGN(ArtistPage allArtists, c->Artists(Bg(), {.Limit = 200}));
  auto ap = NewPager<Artist>(c, ArtistPager(c, {.Limit = 2}));
  auto walked = Walk(ap);
  ASSERT_EQ(walked.size(), allArtists.items.size());
  for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i].id, allArtists.items[i].id);
  // 8 artists at 2 a page make 4 pages. The last one is full, so the count also shows that no
  // fifth, empty page is fetched.
  EXPECT_EQ(ap.Pages(), 4);

  SONAVEL_ASSERT_OK_AND_ASSIGN(AlbumPage allAlbums, c->Albums(Bg(), {.Limit = 200}));
  // One item a page puts a page boundary between all neighbouring albums.
  auto alp = NewPager<Album>(c, AlbumPager(c, {.Limit = 1}));
  auto albums = Walk(alp);
  ASSERT_EQ(albums.size(), allAlbums.items.size());
  for (size_t i = 0; i < albums.size(); ++i) EXPECT_EQ(albums[i].id, allAlbums.items[i].id);

  const std::string a0 = lanserver::ids::make("ar_", "artist 0");
  SONAVEL_ASSERT_OK_AND_ASSIGN(TrackPage allTracks,
                               c->ArtistTracks(Bg(), allArtists.items[0].id, {.Limit = 200}));
  auto tp = NewPager<Track>(c, ArtistTrackPager(c, allArtists.items[0].id, {.Limit = 2}));
  auto tracks = Walk(tp);
  ASSERT_EQ(tracks.size(), allTracks.items.size());
  for (size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i].id, allTracks.items[i].id);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Browse whole, c->Browse(Bg(), "", {.Limit = 200}));
  auto bp = NewPager<Browse>(c, BrowsePager(c, "", {.Limit = 3}));
  std::vector<std::string> folders;
  // Each item of this pager is a whole Browse page, so the folders are collected from inside the
  // pages.
  for (const Browse& b : Walk(bp)) {
    for (const Folder& f : b.folders) folders.push_back(f.id);
  }
  ASSERT_EQ(folders.size(), whole.folders.size());
  for (size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(folders[i], whole.folders[i].id);
}

TEST_F(ServerE2E, AnUpdateBetweenPagesRestartsTheWalk) {
  Run(true);
  auto c = Tls();
  auto p = NewPager<Artist>(c, ArtistPager(c, {.Limit = 2}));
  // This page comes from the old index, which is what the later restart is measured against.
  auto first = p.Next(Bg());
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_THAT(Mp3(world->Music() / "Added/new.mp3", 1, {"artist=Newcomer"}), IsOk());
  ASSERT_THAT(world->mpd->Update(), IsOk());
  // The daemon's database must hold the new file before the tick, or the indexer would find
  // nothing new to build.
  ASSERT_THAT(ticks_.Push(Bg(), base::WallTime{}), IsOk());
  // Without waiting for the rebuild, the next page could still come from the old index and no
  // restart would be seen.
  ASSERT_THAT(built_.Pop(Bg()), IsOk());
  auto second = p.Next(Bg());
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_TRUE(second.restarted);
  EXPECT_EQ(p.Restarts(), 1);
  // Starts from the second page alone, since the restart makes the first page's items stale.
  std::vector<Artist> all = second.items;
  while (!p.Done()) {
    auto n = p.Next(Bg());
    ASSERT_FALSE(n.err);
    all.insert(all.end(), n.items.begin(), n.items.end());
  }
  // The 8 artists plus Newcomer. Keeping the first page's 2 items would have given 11.
  EXPECT_EQ(all.size(), 9u);
  // The library is shared, so the added file and its database entry are removed for the tests that
  // expect 22 tracks.
  fs::remove_all(world->Music() / "Added");
  ASSERT_THAT(world->mpd->Update(), IsOk());
}

TEST_F(ServerE2E, TheTokenlessPlainListenerChecksTheHostName) {
  Run(false);
  // "localhost" is neither the listen host nor an allowed one.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto byName,
      Client::New({.Address = fmt::format("http://localhost:{}", plainPort_), .AllowHTTP = true}));
  auto r = byName->Info(Bg());
  EXPECT_THAT(r, ErrorIs(ErrHostNotAllowed));
  // The one error matches both sentinels, so callers can test for the special case or for bad
  // requests in general.
  EXPECT_THAT(r, ErrorIs(ErrBadRequest));
  // The same listener accepts its IP address as the host, which shows that the name alone caused
  // the refusal.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto byIP,
      Client::New({.Address = fmt::format("http://127.0.0.1:{}", plainPort_), .AllowHTTP = true}));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Info info, byIP->Info(Bg()));
  EXPECT_EQ(info.auth, "none");
}

TEST_F(ServerE2E, TheAudioReaderOverRealRanges) {
  Run(true);
  auto c = Tls();
  const std::string id = lanserver::ids::make("tr_", "Long/long.mp3");
  std::ifstream in(world->Music() / "Long/long.mp3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The file must be larger than what the reader buffers, or the request counts below would prove
  // nothing.
  ASSERT_GT(bytes.size(), 100000u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, c->OpenAudio(Bg(), id));
  EXPECT_EQ(r->Size(), static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(r->ETag().empty());
  // Opening costs one request, which already supplies the size and the ETag.
  EXPECT_EQ(audioRequests_.load(), 1);
  std::vector<std::byte> buf(4096);
  auto got = r->Read(std::span(buf).first(100));
  ASSERT_EQ(got.n, 100u);
  // Within the buffered bytes: no request.
  ASSERT_THAT(r->Seek(1000, base::io::Whence::kCurrent), IsOk());
  got = r->Read(std::span(buf).first(100));
  ASSERT_EQ(got.n, 100u);
  // 100 bytes read plus 1000 skipped put the reader at offset 1100.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 100), bytes.substr(1100, 100));
  EXPECT_EQ(audioRequests_.load(), 1);
  // The whole file from a far seek.
  ASSERT_THAT(r->Seek(0, base::io::Whence::kStart), IsOk());
  std::string all;
  for (;;) {
    auto g = r->Read(buf);
    // Bytes are appended before the error is looked at, because a read may return its last bytes
    // together with EOF.
    all.append(reinterpret_cast<const char*>(buf.data()), g.n);
    if (g.err) {
      EXPECT_TRUE(base::io::IsEOF(g.err)) << g.err.Text();
      break;
    }
  }
  EXPECT_EQ(all, bytes);
  // Going back to the start and reading to the end takes just one further request.
  EXPECT_EQ(audioRequests_.load(), 2);

  // The file touched on the server between ranges.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r2, c->OpenAudio(Bg(), id));
  ASSERT_EQ(r2->Read(std::span(buf).first(10)).n, 10u);
  fs::path file = world->Music() / "Long/long.mp3";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Moving the modification time by 100 s makes the server see a changed file although its bytes
  // stay the same.
  struct utimbuf times {
    st.st_atime, st.st_mtime + 100
  };
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
  // The last byte lies beyond the buffered part, so reading it needs a new request, and that is
  // where the change is noticed.
  ASSERT_THAT(r2->Seek(-1, 2), IsOk());
  got = r2->Read(buf);
  // No bytes come with the error, so data from two states of the file is never mixed.
  EXPECT_EQ(got.n, 0u);
  EXPECT_THAT(got.err, ErrorIs(ErrAudioChanged));
  // The old time goes back because the other tests share this file.
  times.modtime = st.st_mtime;
  ::utime(file.c_str(), &times);
}

}  // namespace
}  // namespace sonavel::lanclient
