/*
 * Encodes short sine tones into MP3 libraries, starts a music daemon over each, and runs the LAN
 * server over the result inside the test process. A failure while making a library is kept as text
 * in Music::skip, which ServerPeer::Start turns into its own error before it touches the daemon.
 * Start waits for the first index and only then opens its two loopback listeners, each served from
 * its own async thread. Stop shuts the server down before it collects those threads' results, and
 * the destructor calls it.
 */
#include "shell/lan/e2e/lan_server_peer.h"

#include <fmt/format.h>

#include "base/httpserver/httpserver.h"
#include "lanserver/serverid/serverid.h"
#include "testing/peers.h"

namespace sonavel::shell::e2e {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
namespace testmusic = lanserver::testmusic;

// Each entry of `meta` is one "key=value" tag. A folder that cannot be made throws from
// create_directories, while an ffmpeg failure comes back as the result.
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
  // ffmpeg applies options to the file named after them, so the output has to follow the tags.
  argv.push_back(out.string());
  SONAVEL_RETURN_IF_ERROR(testmusic::Run(std::move(argv)));
  return base::Ok();
}

// False, with the reason in `skip`, when a tool the library needs is missing.
bool haveTools(Music& m) {
  for (const char* p : {"mpd", "ffmpeg"}) {
    if (auto r = testing::RequireProgram(p); !r) {
      m.skip = r.error().Text();
      return false;
    }
  }
  return true;
}

// The daemon over the library made so far.
void startDaemon(Music& m) {
  auto d = testmusic::Mpd::Start(m.Root(), m.dir / "mpd", {});
  if (!d) {
    // `mpd` stays empty on this path, so `skip` must be tested before `mpd` is dereferenced.
    m.skip = "mpd did not start: " + d.error().Text();
    return;
  }
  m.mpd.emplace(std::move(*d));
}

// Makes four tracks: three of 2 seconds in one album and one of 20 seconds in "Long", the folder
// the live channel is configured with. The first failure ends the work with no daemon started.
void make(Music& m) {
  if (!haveTools(m)) return;
  for (int t = 0; t < 3; ++t) {
    auto r = Mp3(m.Root() / fmt::format("Artist0/Album0/{}.mp3", t), 2,
                 {"artist=Artist 0", "album=Album 0", fmt::format("title=Song {}", t)});
    if (!r) {
      m.skip = r.error().Text();
      return;
    }
  }
  if (auto r = Mp3(m.Root() / "Long/long.mp3", 20, {"artist=Long", "title=Long"}); !r) {
    m.skip = r.error().Text();
    return;
  }
  startDaemon(m);
}

}  // namespace

Music& Music::Get() {
  // The static is set up once, even when threads race to the first call, and a failed attempt is
  // kept too, so `skip` stays the same for later callers. The object is never deleted, so
  // references to it hold until the process ends.
  static Music* m = [] {
    auto* made = new Music();
    make(*made);
    return made;
  }();
  return *m;
}

std::unique_ptr<Music> Music::OneArtist(int tracks) {
  auto m = std::make_unique<Music>();
  if (!haveTools(*m)) return m;
  fs::path one = m->dir / "one.mp3";
  if (auto r = Mp3(one, 1, {"artist=Bench", "album=Bench"}); !r) {
    m->skip = r.error().Text();
    return m;
  }
  for (int i = 0; i < tracks; ++i) {
    // Track 250 becomes F002/050.mp3. The folder is made at the first track of each hundred,
    // before the link that needs it.
    fs::path f = m->Root() / fmt::format("F{:03}/{:03}.mp3", i / 100, i % 100);
    if (i % 100 == 0) fs::create_directories(f.parent_path());
    fs::create_hard_link(one, f);
  }
  startDaemon(*m);
  return m;
}

std::unique_ptr<Music> Music::Albums(const std::vector<std::string>& titles) {
  auto m = std::make_unique<Music>();
  if (!haveTools(*m)) return m;
  fs::path one = m->dir / "one.mp3";
  if (auto r = Mp3(one, 1, {}); !r) {
    m->skip = r.error().Text();
    return m;
  }
  for (size_t i = 0; i < titles.size(); ++i) {
    const fs::path out = m->Root() / fmt::format("A{:02}", i) / "1.mp3";
    fs::create_directories(out.parent_path());
    // "-c copy" takes over the encoded audio as it is and changes just the tags, so the tone is
    // encoded once however many titles there are.
    auto r = testmusic::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", one.string(),
                             "-c", "copy", "-metadata", "artist=Band", "-metadata",
                             "album=" + titles[i], "-metadata", "title=Song", out.string()});
    if (!r) {
      m->skip = r.error().Text();
      return m;
    }
  }
  startDaemon(*m);
  return m;
}

std::unique_ptr<Music> Music::OneAlbum(const std::vector<std::pair<std::string, int>>& tracks) {
  auto m = std::make_unique<Music>();
  if (!haveTools(*m)) return m;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& [title, seconds] = tracks[i];
    auto r = Mp3(m->Root() / "Road" / fmt::format("{:02}.mp3", i + 1), seconds,
                 {"artist=Band", "album=Road", "title=" + title, fmt::format("track={}", i + 1)});
    if (!r) {
      m->skip = r.error().Text();
      return m;
    }
  }
  startDaemon(*m);
  return m;
}

base::Result<std::unique_ptr<ServerPeer>> ServerPeer::Start(ServerPeerOptions o) {
  const Music& m = o.music ? *o.music : Music::Get();
  if (!m.skip.empty()) return base::Error::New(m.skip);
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ServerPeer> p(new ServerPeer());
  p->state_ = o.state;
  lanserver::config::Config c;
  c.ServerName = "Home Music";
  c.MusicRoot = {m.Root().string()};
  c.MPDDatabase = m.mpd->DatabaseFile().string();
  c.MPDPlaylists = m.mpd->PlaylistDir().string();
  c.Listen = "music.lan:8443";
  c.ListenHTTP = "127.0.0.1:0";
  c.AllowedHosts = {"localhost"};
  if (o.requestsPerSecond > 0) {
    c.ClientLimits = lanserver::config::ClientLimits{.RequestsPerSecond = o.requestsPerSecond,
                                                     .ParallelAudio = 4};
  }
  c.Channels = {{.ID = "ch_live", .Name = "Live", .Mode = "icy", .Folder = "Long"}};
  lanserver::server::ServerOptions so;
  so.Config = std::move(c);
  so.IndexDir = (o.state / "index").string();
  if (o.certPEM.empty()) {
    so.CertDir = (o.state / "tls").string();
  } else {
    so.CertPEM = o.certPEM;
    so.KeyPEM = base::Secret(std::string_view(o.keyPEM));
  }
  if (o.token) so.Token = base::Secret(std::string_view(kToken));
  // Only the first build is waited for, so a signal that finds the queue full can be dropped. The
  // pointer leads into the peer, where srv_ is declared after built_ and so is destroyed before
  // it.
  so.Indexer.OnBuilt = [q = &p->built_](const base::Context&) { base::Ignore(q->TryPush(1)); };
  so.Middleware = {[n = p->requests_](hs::Handler next) -> hs::Handler {
    return [n, next](hs::ResponseWriter& w, hs::Request& r) -> hs::Task<void> {
      // Counted before the handler runs, so a request still being answered is included.
      ++*n;
      co_await next(w, r);
    };
  }};
  SONAVEL_ASSIGN_OR_RETURN(p->srv_, lanserver::server::Server::New(std::move(so)));
  p->srv_->Start(base::Context::Background());
  // Blocks until the index is built, so that a test's first request finds the tracks.
  SONAVEL_RETURN_IF_ERROR(p->built_.Pop(base::Context::Background()));
  SONAVEL_ASSIGN_OR_RETURN(hs::Listener tls,
                           hs::Listener::Listen(fmt::format("127.0.0.1:{}", o.tlsPort)));
  SONAVEL_ASSIGN_OR_RETURN(hs::Listener plain, hs::Listener::Listen("127.0.0.1:0"));
  // The ports are read here because the listeners are moved away below.
  p->tlsPort_ = tls.Addr()->port;
  p->plainPort_ = plain.Addr()->port;
  auto* raw = p.get();
  p->serving_.push_back(
      std::async(std::launch::async, [raw, l = std::make_shared<hs::Listener>(std::move(tls))] {
        return raw->srv_->ServeTLS(std::move(*l));
      }));
  p->serving_.push_back(
      std::async(std::launch::async, [raw, l = std::make_shared<hs::Listener>(std::move(plain))] {
        return raw->srv_->Serve(std::move(*l));
      }));
  return p;
}

std::string ServerPeer::ServerID() const {
  // Goes by the state folder and not by srv_, so it also works after Stop. An error gives an empty
  // string.
  auto id = lanserver::serverid::LoadOrCreate(state_);
  return id.value_or("");
}

void ServerPeer::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!srv_) return;
  base::Ignore(srv_->Shutdown(base::Context::Background()));
  // get() blocks until a serving call returns, which is why Shutdown comes first. The threads use
  // srv_, so it is reset only after both have ended.
  for (auto& f : serving_) base::Ignore(f.get());
  serving_.clear();
  srv_.reset();
}

ServerPeer::~ServerPeer() { Stop(); }

}  // namespace sonavel::shell::e2e
