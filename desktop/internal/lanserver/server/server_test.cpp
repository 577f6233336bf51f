// The LAN music server end to end: a real music daemon's database, the
// server serving it over TLS and plain HTTP, and curl, openssl, ffmpeg and
// mpv as its clients.
#include "lanserver/server/server.h"

#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/httpserver/test_util.h"
#include "lanserver/ids/ids.h"
#include "lanserver/paths/paths.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/held.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::server {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using hs::testutil::BodyOf;
using hs::testutil::Client;
using hs::testutil::HeaderOf;
using nlohmann::json;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kMangledKino = "\xC3\x8A\xC3\xA8\xC3\xAD\xC3\xAE";  // "Кино" read as Latin-1

base::Result<void> Mp3(const fs::path& out, int seconds, int hz, std::vector<std::string> meta) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> argv = {
      "ffmpeg",     "-nostdin", "-loglevel",
      "error",      "-y",       "-f",
      "lavfi",      "-i",       fmt::format("sine=f={}:d={}:r=44100", hz, seconds),
      "-ac",        "2",        "-c:a",
      "libmp3lame", "-b:a",     "128k"};
  for (const std::string& m : meta) {
    argv.push_back("-metadata");
    argv.push_back(m);
  }
  argv.push_back(out.string());
  SONAVEL_RETURN_IF_ERROR(testmusic::Run(std::move(argv)));
  return base::Ok();
}

// A library, a daemon over it and its database, shared by the tests.
struct World {
  testing::TempDir dir;
  std::vector<testmusic::Track> lib;
  std::optional<testmusic::Mpd> mpd;
  std::string skip;

  fs::path Music() const { return dir / "music"; }

  void Make() {
    for (const char* p : {"mpd", "ffmpeg", "ffprobe", "metaflac", "curl", testmusic::kPython}) {
      if (auto r = testing::RequireProgram(p); !r) {
        skip = r.error().Text();
        return;
      }
    }
    auto lib = testmusic::MakeLibrary(Music(), dir / "outside");
    if (!lib) {
      skip = "the library could not be made: " + lib.error().Text();
      return;
    }
    this->lib = std::move(*lib);
    // A folder of 3 folders and 5 tracks; two radio tracks; a long track
    // for a gap; a Cyrillic tag written in Windows-1251.
    std::vector<std::pair<std::string, std::vector<std::string>>> extra = {
        {"Browse/a/1.mp3", {"title=a1"}},
        {"Browse/b/1.mp3", {"title=b1"}},
        {"Browse/c/1.mp3", {"title=c1"}}};
    for (int i = 1; i <= 5; ++i)
      extra.push_back({fmt::format("Browse/t{}.mp3", i), {fmt::format("title=t{}", i)}});
    for (const auto& [rel, meta] : extra) {
      if (auto r = Mp3(Music() / rel, 1, 440, meta); !r) {
        skip = r.error().Text();
        return;
      }
    }
    for (auto [rel, title] :
         {std::pair{"Radio/1.mp3", "Song One"}, std::pair{"Radio/2.mp3", "Song Two"}}) {
      if (auto r =
              Mp3(Music() / rel, 6, 500, {"artist=Radio Artist", std::string("title=") + title});
          !r) {
        skip = r.error().Text();
        return;
      }
    }
    if (auto r = Mp3(Music() / "Gap/long.mp3", 40, 300, {"title=Gap"}); !r) {
      skip = r.error().Text();
      return;
    }
    if (auto r = Mp3(Music() / "Legacy/old.mp3", 1, 440, {}); !r) {
      skip = r.error().Text();
      return;
    }
    auto tagged = testmusic::Run(
        {testmusic::kPython, "-c",
         "import sys\nfrom mutagen.id3 import ID3, TPE1\nt = ID3(sys.argv[1])\n"
         "t.add(TPE1(encoding=0, text='Кино'.encode('cp1251').decode('latin-1')))\nt.save()\n",
         (Music() / "Legacy/old.mp3").string()});
    if (!tagged) {
      skip = tagged.error().Text();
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
World* world = nullptr;

class LanServer : public ::testing::Test {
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
  void TearDown() override { Stop(); }

  config::Config Config() {
    config::Config c;
    c.ServerName = "Test/Server";
    c.MusicRoot = {world->Music().string()};
    c.AllowOutsideSymlinks = {(world->dir / "outside").string()};
    c.MPDDatabase = world->mpd->DatabaseFile().string();
    c.MPDPlaylists = world->mpd->PlaylistDir().string();
    c.Listen = "music.lan:8443";
    c.ListenHTTP = "127.0.0.1:0";
    c.AllowedHosts = {"other.lan"};
    c.LegacyTagCharset = "windows-1251";
    c.Channels = {{.ID = "ch_radio",
                   .Name = "Radio",
                   .Description = "Two songs",
                   .Mode = "icy",
                   .Folder = "Radio"},
                  {.ID = "ch_browse", .Name = "Browse", .Mode = "schedule", .Folder = "Browse"},
                  {.ID = "ch_gap", .Name = "Gap", .Mode = "icy", .Folder = "Gap"}};
    return c;
  }
  // A server over the daemon's database, started and built, listening on
  // TLS and plain loopback ports.
  void Run(config::Config c, ServerOptions extra = {}) {
    ASSERT_NO_FATAL_FAILURE(Make(std::move(c), std::move(extra)));
    ASSERT_THAT(built_.Pop(base::Context::Background()), IsOk());
    SONAVEL_ASSERT_OK_AND_ASSIGN(hs::Listener tls, hs::Listener::Listen("127.0.0.1:0"));
    SONAVEL_ASSERT_OK_AND_ASSIGN(hs::Listener plain, hs::Listener::Listen("127.0.0.1:0"));
    tlsPort_ = tls.Addr()->port;
    plainPort_ = plain.Addr()->port;
    serving_.push_back(
        std::async(std::launch::async, [this, l = std::make_shared<hs::Listener>(std::move(tls))] {
          return srv_->ServeTLS(std::move(*l));
        }));
    serving_.push_back(std::async(std::launch::async,
                                  [this, l = std::make_shared<hs::Listener>(std::move(plain))] {
                                    return srv_->Serve(std::move(*l));
                                  }));
  }
  // A server over the daemon's database, started (its first build under
  // way); the test's OnBuilt replaces the one that tells built_.
  void Make(config::Config c, ServerOptions extra = {}) {
    extra.Config = std::move(c);
    extra.IndexDir = (state_ / "index").string();
    extra.CertDir = (state_ / "tls").string();
    extra.Log = log::Logger(log_);
    extra.Indexer.Ticks = &ticks_;
    if (!extra.Indexer.OnBuilt) {
      extra.Indexer.OnBuilt = [this](const base::Context&) { base::Ignore(built_.TryPush(1)); };
    }
    SONAVEL_ASSERT_OK_AND_ASSIGN(srv_, Server::New(std::move(extra)));
    srv_->Start(base::Context::Background());
  }
  void Stop() {
    if (!srv_) return;
    EXPECT_THAT(srv_->Shutdown(base::Context::Background()), IsOk());
    for (auto& f : serving_) EXPECT_THAT(f.get(), ErrorIs(hs::ErrServerClosed));
    serving_.clear();
    srv_.reset();
  }
  std::string Https(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-k", "-i", "-g"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://127.0.0.1:{}{}", tlsPort_, path));
    return hs::testutil::Curl(args).out;
  }
  std::string Http(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-i", "-g"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("http://127.0.0.1:{}{}", plainPort_, path));
    return hs::testutil::Curl(args).out;
  }
  json Json(const std::string& path) {
    std::string r = Https(path);
    json j = json::parse(BodyOf(r), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r;
    return j;
  }
  static int Status(const std::string& r) {
    return r.size() < 12 ? 0 : std::atoi(r.substr(9, 3).c_str());
  }

  testing::TempDir state_;
  std::shared_ptr<log::Memory> log_ = std::make_shared<log::Memory>();
  base::Queue<base::WallTime> ticks_{4};
  base::Queue<int> built_{16};
  std::unique_ptr<Server> srv_;
  uint16_t tlsPort_ = 0, plainPort_ = 0;
  std::vector<std::future<base::Result<void>>> serving_;
};

// New gives up before it has a store or streams: the half-made server is
// dropped without a crash.
TEST(LanServerNew, ATooWideMusicRootIsRefused) {
  testing::TempDir dir;
  config::Config c;
  c.MusicRoot = {"/"};
  c.MPDDatabase = (dir / "db").string();
  c.Listen = "127.0.0.1:0";
  EXPECT_THAT(Server::New({.Config = c, .IndexDir = (dir / "index").string()}),
              ErrorIs(paths::ErrTooWide));
}

// A loopback port nothing listens on now.
uint16_t freePort() {
  base::Result<hs::Listener> l = hs::Listener::Listen("127.0.0.1:0");
  return l ? l->Addr()->port : 0;
}

// The configured addresses are served until the call's context ends; its
// listeners and its serve tasks end before it returns, so the server may
// go at once.
TEST_F(LanServer, ListenAndServeEndsItsServingBeforeItReturns) {
  config::Config c = Config();
  tlsPort_ = freePort();
  plainPort_ = freePort();
  ASSERT_NE(tlsPort_, 0);
  ASSERT_NE(plainPort_, 0);
  c.Listen = fmt::format("127.0.0.1:{}", tlsPort_);
  c.ListenHTTP = fmt::format("127.0.0.1:{}", plainPort_);
  ASSERT_NO_FATAL_FAILURE(Make(c));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto served = std::async(std::launch::async, [&, c = ctx] { return srv_->ListenAndServe(c); });
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !answered && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    answered = Status(Https("/lan/v1/info")) != 0 && Status(Http("/lan/v1/info")) != 0;
  }
  ASSERT_TRUE(answered) << "both addresses answer while the call runs";
  cancel();
  EXPECT_THAT(served.get(), IsOk());
  EXPECT_EQ(Status(Https("/lan/v1/info")), 0) << "the TLS address is closed once it returned";
  EXPECT_EQ(Status(Http("/lan/v1/info")), 0) << "so is the plain one";
}

// The indexer's task reaches the indexer and the store: a server whose
// Shutdown gave up waiting for it (its context ended) and that goes while
// the task is slowed returns only after the task ended.
TEST_F(LanServer, GoingAfterAnEndedShutdownWaitsForTheIndexer) {
  auto step = std::make_shared<::sonavel::testing::HeldStep>("build told");
  ServerOptions extra;
  extra.Indexer.OnBuilt = [step](const base::Context&) { step->Hold(); };
  ASSERT_NO_FATAL_FAILURE(Make(Config(), std::move(extra)));
  EXPECT_THAT(step->OrderWhenGoing(
                  [&] {
                    auto [ended, cancel] = base::WithCancel(base::Context::Background());
                    cancel();
                    EXPECT_THAT(srv_->Shutdown(ended), ErrorIs(base::ErrCanceled));
                    srv_.reset();
                  },
                  "server gone"),
              ElementsAre("build told", "server gone"));
}

TEST_F(LanServer, ServesTheDaemonsLibraryOverTls) {
  Run(Config());
  index::Info info = srv_->IndexInfo();
  EXPECT_EQ(info.State, "ready");
  EXPECT_GT(info.TrackCount, 20);
  EXPECT_TRUE(srv_->LastBuild().ok);
  json i = Json("/lan/v1/info");
  EXPECT_EQ(i["tls"], true);
  EXPECT_EQ(i["auth"], "none");
  EXPECT_EQ(i["serverVersion"], "0.0.0-dev");
  EXPECT_EQ(i["indexRevision"], info.Revision);

  // Pages walked to the end are the whole ordered list.
  json all = Json("/lan/v1/artists?limit=200");
  std::vector<std::string> whole, walked;
  for (const json& a : all["items"]) whole.push_back(a["id"]);
  std::string cursor;
  for (int n = 0; n < 100; ++n) {
    json page = Json("/lan/v1/artists?limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const json& a : page["items"]) walked.push_back(a["id"]);
    cursor = page.value("nextCursor", "");
    if (cursor.empty()) break;
  }
  EXPECT_GE(whole.size(), 3u);
  EXPECT_EQ(walked, whole);

  // A folder of 3 folders and 5 tracks, at limits 3 and 4.
  const std::string browse = ids::make("fo_", "Browse");
  for (auto [limit, want] :
       {std::pair{3, std::vector<int>{3, 3, 2}}, std::pair{4, std::vector<int>{4, 4}}}) {
    std::vector<int> sizes;
    cursor.clear();
    for (int n = 0; n < 10; ++n) {
      json page = Json(fmt::format("/lan/v1/browse?folder={}&limit={}{}", browse, limit,
                                   cursor.empty() ? "" : "&cursor=" + cursor));
      sizes.push_back(static_cast<int>(page["folders"].size() + page["tracks"].size()));
      cursor = page.value("nextCursor", "");
      if (cursor.empty()) break;
    }
    EXPECT_EQ(sizes, want) << limit;
  }
  EXPECT_EQ(Json("/lan/v1/browse")["folder"]["name"], "Test Server");

  // Details, search, the repaired tag, covers and audio.
  const std::string kino = "Кино";
  json found = Json("/lan/v1/search?q=%D0%9A%D0%B8%D0%BD%D0%BE&types=artist");
  ASSERT_EQ(found["artists"].size(), 1u);
  EXPECT_EQ(found["artists"][0]["name"], kino);
  EXPECT_EQ(found["artists"][0]["trackCount"], 3);  // two from the album, one repaired
  json artist = Json("/lan/v1/artists/" + found["artists"][0]["id"].get<std::string>());
  ASSERT_EQ(artist["albums"].size(), 1u);
  json album = Json("/lan/v1/albums/" + artist["albums"][0]["id"].get<std::string>());
  EXPECT_EQ(album["tracks"].size(), 1u);
  for (const testmusic::Track& t : world->lib) {
    if (t.outside || t.picture.empty()) continue;
    const std::string id = ids::make("tr_", t.rel);
    std::string cover = Https("/lan/v1/tracks/" + id + "/cover");
    EXPECT_EQ(HeaderOf(cover, "Content-Type"), t.mime) << t.rel;
    EXPECT_EQ(BodyOf(cover), t.picture) << t.rel;
  }
  std::ifstream in(world->Music() / "Radio/1.mp3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string audio = "/lan/v1/tracks/" + ids::make("tr_", "Radio/1.mp3") + "/audio";
  EXPECT_EQ(BodyOf(Https(audio)), bytes);
  std::string range = Https(audio, {"-H", "Range: bytes=-100"});
  EXPECT_EQ(Status(range), 206);
  EXPECT_EQ(BodyOf(range), bytes.substr(bytes.size() - 100));
  for (const std::string& line : log_->Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(world->dir.Path().string())));
  }
}

TEST_F(LanServer, ANewDatabaseServesANewRevisionAndOldCursorsEnd) {
  Run(Config());
  json first = Json("/lan/v1/artists?limit=1");
  const std::string old = first["nextCursor"];
  const int64_t rev = srv_->IndexInfo().Revision;
  ASSERT_THAT(Mp3(world->Music() / "Added/new.mp3", 1, 600, {"artist=Newcomer"}), IsOk());
  ASSERT_THAT(world->mpd->Update(), IsOk());
  ASSERT_THAT(ticks_.Push(base::Context::Background(), base::WallTime{}), IsOk());
  ASSERT_THAT(built_.Pop(base::Context::Background()), IsOk());
  EXPECT_GT(srv_->IndexInfo().Revision, rev);
  EXPECT_EQ(Json("/lan/v1/search?q=newcomer&types=artist")["artists"].size(), 1u);
  std::string stale = Https("/lan/v1/artists?cursor=" + old);
  EXPECT_EQ(Status(stale), 400);
  EXPECT_THAT(BodyOf(stale), HasSubstr("cursor not valid for this list or index revision"));
  fs::remove_all(world->Music() / "Added");
  ASSERT_THAT(world->mpd->Update(), IsOk());
}

TEST_F(LanServer, TheCertificateIsTheOneOpensslSeesAndOldTlsIsRefused) {
  SONAVEL_SKIP_UNLESS_PROGRAM("openssl");
  Run(Config());
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult x509,
      testing::RunProgram({.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                    (state_ / "tls/server.crt").string()}}));
  std::string hex;
  for (char c : x509.out.substr(x509.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, srv_->Fingerprint());
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult old,
      testing::RunProgram(
          {.argv = {"openssl", "s_client", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                    fmt::format("127.0.0.1:{}", tlsPort_)},
           .input = "Q\n"}));
  EXPECT_NE(old.exitCode, 0);
  EXPECT_THAT(old.out, HasSubstr("Cipher is (NONE)"));
  EXPECT_THAT(old.err, HasSubstr("alert protocol version"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult modern,
      testing::RunProgram({.argv = {"openssl", "s_client", "-tls1_2", "-connect",
                                    fmt::format("127.0.0.1:{}", tlsPort_)},
                           .input = "Q\n"}));
  EXPECT_THAT(modern.out, HasSubstr("TLSv1.2"));
}

TEST_F(LanServer, PlainRequestsMustNameAnAllowedHostUnlessATokenIsSet) {
  Run(Config());
  for (auto [host, ok] : {std::pair{"music.lan", true}, std::pair{"other.lan:80", true},
                          std::pair{"127.0.0.1", true}, std::pair{"evil.example", false}}) {
    std::string r = Http("/lan/v1/info", {"-H", std::string("Host: ") + host});
    EXPECT_EQ(Status(r), ok ? 200 : 400) << host;
    if (!ok) {
      EXPECT_EQ(BodyOf(r), R"({"error":{"code":"bad_request","message":"host not allowed"}})");
    }
  }
  EXPECT_EQ(Status(Https("/lan/v1/info", {"-H", "Host: evil.example"})), 200);
  Stop();
  const std::string token = "tok_ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  config::Config c = Config();
  c.ClientLimits = config::ClientLimits{100, 2};
  Run(c, {.Token = base::Secret(token)});
  EXPECT_EQ(Status(Http("/lan/v1/info", {"-H", "Host: evil.example"})), 401);
  std::string ok =
      Http("/lan/v1/info", {"-H", "Host: evil.example", "-H", "Authorization: Bearer " + token});
  EXPECT_EQ(Status(ok), 200);
  EXPECT_THAT(BodyOf(ok), HasSubstr(R"("auth":"token","clientLimits":true)"));
}

TEST_F(LanServer, AFaultInAHandlerIsA500AndTheServerGoesOn) {
  hs::Middleware boom = [](hs::Handler next) -> hs::Handler {
    return [next](hs::ResponseWriter& w, hs::Request& r) -> hs::Task<void> {
      if (r.Path == "/lan/v1/boom") throw std::runtime_error("handler bug");
      co_await next(w, r);
    };
  };
  Run(Config(), {.Middleware = {boom}});
  std::string r = Https("/lan/v1/boom");
  EXPECT_EQ(Status(r), 500);
  EXPECT_EQ(BodyOf(r), R"({"error":{"code":"internal","message":"internal error"}})");
  EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Status(Https("/lan/v1/info")), 200);
  EXPECT_EQ(log_->With("lan api: panic in handler").size(), 1u);
}

TEST_F(LanServer, AtTheConnectionCapANewClientWaits) {
  config::Config c = Config();
  c.MaxConnections = 2;
  Run(c);
  auto a = std::make_unique<Client>(plainPort_);
  Client b(plainPort_);
  const std::string get = "GET /lan/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  a->Send(get);
  b.Send(get);
  a->ReadUntil("\"clientLimits\":false}");
  b.ReadUntil("\"clientLimits\":false}");
  Client third(plainPort_);
  third.Send("GET /lan/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  pollfd p{third.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  a.reset();
  EXPECT_THAT(third.ReadAll(), HasSubstr("\"apiVersion\":1"));
}

TEST_F(LanServer, ALoopbackListenerIsNotAnnounced) {
  config::Config c = Config();
  c.MDNSAnnounce = true;
  Run(c);
  EXPECT_EQ(Json("/lan/v1/info")["tls"], true);  // ServeTLS is serving: it tried to announce
  EXPECT_EQ(log_->With("lan mdns: the listener is loopback only; announce is off").size(), 1u);
  EXPECT_TRUE(log_->With("lan mdns: announcing _sonavel-lan._tcp").empty());
}

TEST_F(LanServer, MpvHearsTheChannelsTitle) {
  SONAVEL_SKIP_UNLESS_PROGRAM("mpv");
  Run(Config());
  json list = Json("/lan/v1/channels");
  ASSERT_EQ(list["channels"].size(), 3u);
  EXPECT_EQ(list["channels"][0]["mode"], "icy");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram(
          {.argv = {"mpv", "--no-config", "--no-video", "--ao=null", "--length=2",
                    fmt::format("http://127.0.0.1:{}/lan/v1/channels/ch_radio/stream",
                                plainPort_)}},
          60s));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("icy-title: Radio Artist - Song (One|Two)"));
}

TEST_F(LanServer, ShutdownEndsStreamsQuietlyAndKeepsTheIndex) {
  Run(Config());
  Client c(plainPort_);
  c.Send("GET /lan/v1/channels/ch_radio/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  const int64_t rev = srv_->IndexInfo().Revision;
  Stop();
  c.ReadAll();  // the stream ends and the connection closes
  EXPECT_TRUE(log_->With("lan api: stream ended").empty());
  EXPECT_TRUE(fs::exists(state_ / "index" / fmt::format("index-{}.db", rev)));
}

TEST_F(LanServer, ARawListenerGetsMetadataEverySixteenThousandBytes) {
  Run(Config());
  Client c(plainPort_);
  c.Send(
      "GET /lan/v1/channels/ch_radio/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData: "
      "1\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  ASSERT_THAT(head, HasSubstr("Icy-Metaint: 16000\r\n"));
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  // Undo the chunked framing while reading ~12 s of audio: more than one
  // 6-second track.
  std::string stream;
  while (stream.size() < 200'000) {
    size_t crlf;
    while ((crlf = body.find("\r\n")) == std::string::npos) {
      std::string more = c.ReadSome();
      ASSERT_FALSE(more.empty()) << "the stream ended";
      body += more;
    }
    size_t n = std::stoul(body.substr(0, crlf), nullptr, 16);
    while (body.size() < crlf + 2 + n + 2) {
      std::string more = c.ReadSome();
      ASSERT_FALSE(more.empty()) << "the stream ended";
      body += more;
    }
    stream += body.substr(crlf + 2, n);
    body.erase(0, crlf + 2 + n + 2);
  }
  std::string audio;
  std::vector<std::string> titles;
  std::string_view rest = stream;
  while (rest.size() > 16000) {
    audio.append(rest.substr(0, 16000));
    rest.remove_prefix(16000);
    size_t len = static_cast<unsigned char>(rest[0]) * 16;
    if (rest.size() < 1 + len) break;
    std::string text(rest.substr(1, len));
    text.erase(text.find_last_not_of('\0') + 1);
    if (!text.empty()) titles.push_back(text);
    rest.remove_prefix(1 + len);
  }
  ASSERT_GE(titles.size(), 2u);
  EXPECT_THAT(titles[0], ::testing::MatchesRegex("StreamTitle='Radio Artist - Song (One|Two)';"));
  EXPECT_NE(titles[0], titles[1]);
  // Nothing but whole frames: no tag bytes, no metadata in the audio.
  size_t p = 0, frames = 0;
  while (p + 4 <= audio.size()) {
    auto b = reinterpret_cast<const uint8_t*>(audio.data() + p);
    ASSERT_EQ(b[0], 0xFF) << "at " << p;
    ASSERT_EQ(b[1] & 0xE0, 0xE0) << "at " << p;
    static const int kBitrates[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                    112, 128, 160, 192, 224, 256, 320};
    int br = kBitrates[b[2] >> 4], pad = (b[2] >> 1) & 1;
    p += static_cast<size_t>(144 * br * 1000 / 44100 + pad);
    ++frames;
  }
  EXPECT_GT(frames, 400u);
  EXPECT_EQ(audio.find("ID3"), std::string::npos);
}

// The Gap channel's only file is gone after the index was built: its slot
// passes in silent frames.
class GapChannel : public LanServer {
 protected:
  void SetUp() override {
    LanServer::SetUp();
    if (IsSkipped()) return;
    Run(Config());
    fs::rename(world->Music() / "Gap/long.mp3", world->dir / "long.mp3.away");
  }
  void TearDown() override {
    Stop();
    if (fs::exists(world->dir / "long.mp3.away")) {
      fs::rename(world->dir / "long.mp3.away", world->Music() / "Gap/long.mp3");
    }
  }
  std::string Url() const {
    return fmt::format("http://127.0.0.1:{}/lan/v1/channels/ch_gap/stream", plainPort_);
  }
};

TEST_F(GapChannel, AMissingFileIsHeardAsSilence) {
  const fs::path out = state_ / "gap.mp3";
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"curl", "-sS", "--max-time", "5", "-o", out.string(), Url()}}));
  EXPECT_GT(fs::file_size(out), 20'000u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult probe,
      testing::RunProgram({.argv = {"ffmpeg", "-nostdin", "-i", out.string(), "-af",
                                    "silencedetect=n=-90dB:d=2", "-f", "null", "-"}}));
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  // One silence from the first sample to the last.
  EXPECT_THAT(probe.err, HasSubstr("silence_start: 0\n"));
  const std::string duration = "silence_duration: ", start = "silence_start: ";
  const size_t at = probe.err.find(duration);
  ASSERT_NE(at, std::string::npos) << probe.err;
  EXPECT_GT(std::stod(probe.err.substr(at + duration.size())), 5.0);
  for (size_t s = probe.err.find(start); s != std::string::npos; s = probe.err.find(start, s + 1)) {
    const char first = probe.err[s + start.size()];
    EXPECT_FALSE(first >= '1' && first <= '9') << probe.err.substr(s);
  }
}

TEST_F(GapChannel, MpvStaysThroughASilentSlot) {
  SONAVEL_SKIP_UNLESS_PROGRAM("mpv");
  const auto start = std::chrono::steady_clock::now();
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"mpv", "--no-config", "--no-video", "--ao=null",
                                    "--network-timeout=10", "--length=32", Url()}},
                          120s));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Exiting... (End of file)"));
  // 32 s of a stream that runs in real time with a 3 s head start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 28s);
}

}  // namespace
}  // namespace sonavel::lanserver::server
