// Server mode at work, over the music daemon's library of the LAN tests.
//
// BM_ServerModeRequests: requests per second of /lan/v1/info over TLS on one
// kept-alive connection, through server mode (with its traffic counter) and
// through the same server made without the counter, in alternating rounds
// of the same run (medians). Goal: "ratio" (server mode / without) at least
// 0.95.
//
// BM_StopWith100Streams: 100 clients stream the live channel; the time of
// switching server mode off until every listener and stream is closed
// ("stop_s"), against the 0.8 s the stop allows ("ratio_vs_0.8s").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/http/transport.h"
#include "lanserver/server/server.h"
#include "lanserver/tlscert/tlscert.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanserver.h"
#include "shell/lan/lansettings.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::e2e {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
using SteadyClock = std::chrono::steady_clock;
using namespace testfakes;

// Server mode switched on over the shared music, on loopback.
struct Running {
  testing::TempDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<LANController> c;
  // Set by StartServerMode and empty when the constructor gave up before that, so the destructor
  // tests it.
  std::function<void()> stop;
  // The constructor reports failure through `err`; the address, token and fingerprint are meant
  // for use only while it is empty.
  std::string err, addr, token, fp;

  Running() {
    const Music& m = Music::Get();
    if (!m.skip.empty()) {
      err = m.skip;
      return;
    }
    c = NewLANController({.Store = store, .Secrets = &secrets, .App = app});
    c->Load();
    stop = c->StartServerMode(
        {.Dir = (dir / "lan-server").string(), .Secrets = &secrets, .Available = true});
    app::LANServerConfig cfg;
    cfg.MusicRoots = {m.Root().string()};
    cfg.MPDDatabase = m.mpd->DatabaseFile().string();
    // Port 0 lets the system choose, so the real address is taken from the published status
    // further down.
    cfg.Listen = "127.0.0.1:0";
    cfg.Channels = {{.ID = "ch_live", .Name = "Live", .Mode = "icy", .Folder = "Long"}};
    if (auto r = c->SetLANServerConfig(cfg); !r) err = r.error().Text();
    if (auto r = c->SetLANServerEnabled(true); !r) err = r.error().Text();
    if (!err.empty()) return;
    // The shared library holds four tracks, three songs and the long one, so this count shows that
    // the index is complete. The predicate runs under the fake's lock and therefore reads `last`
    // directly.
    app->WaitFor([](FakeApp& a) { return a.last.Server.Status.TrackCount == 4; });
    app::LANServerSettings s = app->Last().Server;
    if (s.Status.State != "running") err = "server mode: " + s.Status.Error;
    addr = s.Status.ListenAddr;
    fp = s.Fingerprint;
    // The map is read directly here, so the lock that the fake's own methods take must be held by
    // hand.
    std::scoped_lock lock(secrets.mu);
    token = secrets.vals[FakeSecrets::key(kLANServerService, "access-token")];
  }
  ~Running() {
    // Runs before any member is destroyed, so the store, the secrets and the app are still there
    // while server mode stops.
    if (stop) stop();
  }
};

// Makes a client that pins the server's certificate by fingerprint: the hex text is decoded to raw
// bytes, 64 digits to 32 bytes. Without HTTP/2 a connection carries one request at a time, and
// `idle` is how many finished connections are kept: 1 for reuse from request to request, 0 for
// none.
std::shared_ptr<base::http::Transport> PinnedClient(const std::string& fp, int idle) {
  base::http::TransportOptions to;
  to.http2 = false;
  to.proxy = nullptr;
  to.maxIdleConns = idle;
  to.tls.pinSha256 = base::AsString(base::HexDecode(fp).value_or(std::vector<uint8_t>{}));
  return base::http::Transport::New(std::move(to));
}

void BM_ServerModeRequests(benchmark::State& state) {
  Running mode;
  if (!mode.err.empty()) {
    state.SkipWithError(mode.err.c_str());
    return;
  }
  // The same server without the counter.
  const Music& m = Music::Get();
  testing::TempDir plainDir;
  // Repeats the music, database and channel settings of Running, since a difference in the work
  // done would show up in the ratio.
  lanserver::config::Config cfg;
  cfg.MusicRoot = {m.Root().string()};
  cfg.MPDDatabase = m.mpd->DatabaseFile().string();
  cfg.Listen = "127.0.0.1:0";
  cfg.Channels = {{.ID = "ch_live", .Name = "Live", .Mode = "icy", .Folder = "Long"}};
  auto gen = lanserver::tlscert::Generate(base::SystemClock().Now());
  base::Queue<int> built(4);
  lanserver::server::ServerOptions so;
  so.Config = cfg;
  so.IndexDir = (plainDir / "index").string();
  so.CertPEM = gen->CertPEM;
  so.KeyPEM = gen->KeyPEM;
  // Both servers share a token, so that `one` can send the same header to either.
  so.Token = base::Secret(std::string_view(mode.token));
  so.Indexer.OnBuilt = [&built](const base::Context&) { base::Ignore(built.TryPush(1)); };
  auto plain = lanserver::server::Server::New(std::move(so));
  if (!plain) {
    state.SkipWithError(plain.error().Text().c_str());
    return;
  }
  (*plain)->Start(base::Context::Background());
  // Waits for the index, so that building it does not compete with the timed requests.
  base::Ignore(built.Pop(base::Context::Background()));
  auto l = hs::Listener::Listen("127.0.0.1:0");
  const std::string plainAddr = l->Addr()->String();
  auto serving =
      std::async(std::launch::async, [&, h = std::make_shared<hs::Listener>(std::move(*l))] {
        return (*plain)->ServeTLS(std::move(*h));
      });

  auto modeClient = PinnedClient(mode.fp, 1);
  auto plainClient = PinnedClient(lanserver::tlscert::Fingerprint(gen->CertPEM).value_or(""), 1);
  // One request, its time in seconds; negative when it failed.
  auto one = [&](base::http::Transport& t, const std::string& addr) {
    base::http::Request req;
    req.url = "https://" + addr + "/lan/v1/info";
    req.headers.Set("Authorization", "Bearer " + mode.token);
    auto t0 = SteadyClock::now();
    auto r = t.RoundTrip(base::Context::Background(), std::move(req));
    if (!r || r->status != 200) return -1.0;
    // The body is read to its end within the timed span; an HTTP/1.1 connection cannot carry the
    // next request before that.
    base::Ignore(r->body.ReadAll(1 << 20));
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  };
  // The two servers take turns request by request, so that a busy machine
  // weighs on both sides alike; each round's ratio is kept, and the median
  // reported.
  constexpr int kPerRound = 200;
  std::vector<double> modeRps, plainRps, ratios;
  // Opens both connections ahead of the rounds, which keeps the TLS handshakes out of the times.
  for (int i = 0; i < 20; ++i) {  // warm both connections
    one(*modeClient, mode.addr);
    one(*plainClient, plainAddr);
  }
  for (auto _ : state) {
    double a = 0, b = 0;
    for (int i = 0; i < kPerRound; ++i) {
      // Which goes first changes every request.
      double x = 0, y = 0;
      if (i % 2 == 0) {
        x = one(*modeClient, mode.addr);
        y = one(*plainClient, plainAddr);
      } else {
        y = one(*plainClient, plainAddr);
        x = one(*modeClient, mode.addr);
      }
      // A failure is reported as -1 and must be caught before the sums, where it would shorten the
      // total.
      if (x < 0 || y < 0) {
        state.SkipWithError("a request failed");
        return;
      }
      a += x;
      b += y;
    }
    modeRps.push_back(kPerRound / a);
    plainRps.push_back(kPerRound / b);
    // Both sides made the same number of requests, so the ratio of rates is the inverse ratio of
    // times. With a = 0.050 s and b = 0.048 s the rates are 4000 and about 4167 a second, and the
    // ratio is 0.96.
    ratios.push_back(b / a);
  }
  // Takes its vector by value, so sorting leaves the caller's order alone. With the 21 rounds
  // registered below, index 10 is the exact middle.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  if (!ratios.empty()) {
    state.counters["rps_server_mode"] = median(modeRps);
    state.counters["rps_without_counter"] = median(plainRps);
    state.counters["ratio"] = median(ratios);
  }
  // Shutdown has to come before get(), which waits for ServeTLS to return. The serving thread
  // refers to locals of this function, so it must end before they do.
  base::Ignore((*plain)->Shutdown(base::Context::Background()));
  base::Ignore(serving.get());
}
BENCHMARK(BM_ServerModeRequests)->Iterations(21)->Unit(benchmark::kMillisecond);

// Each run starts server mode afresh, brings up all the streams with the benchmark's timer paused,
// and then times a single switch-off with its own clock.
void BM_StopWith100Streams(benchmark::State& state) {
  constexpr int kStreams = 100;
  double worst = 0, total = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Running mode;
    if (!mode.err.empty()) {
      state.SkipWithError(mode.err.c_str());
      return;
    }
    auto client = PinnedClient(mode.fp, 0);
    std::atomic<int> streaming{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
      readers.emplace_back([&] {
        base::http::Request req;
        req.url = "https://" + mode.addr + "/lan/v1/channels/ch_live/stream";
        req.headers.Set("Authorization", "Bearer " + mode.token);
        auto r = client->RoundTrip(base::Context::Background(), std::move(req));
        if (!r || r->status != 200) {
          // A reader that failed counts as well, or the wait for all of them would never end.
          streaming.fetch_add(1);
          streaming.notify_all();
          return;
        }
        std::vector<char> buf(16384);
        bool counted = false;
        for (;;) {
          auto n = r->body.Read(buf);
          // Counted once the first read returns, so a stream is not taken as running on the
          // response header alone.
          if (!counted) {
            counted = true;
            streaming.fetch_add(1);
            streaming.notify_all();
          }
          // The reader has no stop flag: it ends when the server closes the stream, seen as an
          // error or an empty read.
          if (!n || *n == 0) break;
        }
      });
    }
    // wait(s) returns only once the value differs from `s`, and the loop loads it again each time,
    // so a count that rises between the load and the wait is not missed.
    for (int s = streaming.load(); s < kStreams; s = streaming.load()) streaming.wait(s);
    // The clients may have their data before the controller publishes the count, so the server's
    // own figure is awaited too.
    mode.app->WaitFor([](FakeApp& a) { return a.last.Server.Status.Streams == kStreams; });
    state.ResumeTiming();
    auto t0 = SteadyClock::now();
    base::Ignore(mode.c->SetLANServerEnabled(false));
    double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.PauseTiming();
    // The readers hold references to `client`, `mode` and `streaming`, so they are joined before
    // this iteration's locals go away.
    for (auto& t : readers) t.join();
    worst = std::max(worst, secs);
    total += secs;
    ++runs;
    state.ResumeTiming();
  }
  if (runs > 0) {
    state.counters["stop_s"] = total / runs;
    state.counters["stop_worst_s"] = worst;
    // Judged by the slowest stop, not the mean: runs of 0.3, 0.4 and 0.5 s give stop_s 0.4 and a
    // ratio of 0.5 / 0.8 = 0.625.
    state.counters["ratio_vs_0.8s"] = worst / 0.8;
  }
}
BENCHMARK(BM_StopWith100Streams)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::shell::e2e
