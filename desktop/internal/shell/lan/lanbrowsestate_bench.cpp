// The panel's two reads of the LAN browse state: View while another thread
// keeps publishing, and Cover of a loaded image. Both are read on every
// frame and must stay well under a microsecond.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "shell/lan/lanbrowsestate.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

void BM_ViewWhilePublishing(benchmark::State& state) {
  auto b = NewLANBrowseState({});
  std::atomic<bool> stop{false};
  std::vector<lanclient::Channel> chans(50);
  for (size_t i = 0; i < chans.size(); ++i) chans[i].id = "ch_" + std::to_string(i);
  // The writer republishes a 50-channel view without pause, so each View below competes with a
  // pointer being replaced instead of reading a settled one.
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) b->SetChannels(chans);
  });
  size_t seen = 0;
  for (auto _ : state) {
    auto v = b->View();
    seen += v->Channels.size();
    benchmark::DoNotOptimize(v);
  }
  // The lambda holds `stop` and `chans` by reference, so the thread has to be joined before either
  // goes out of scope.
  stop = true;
  writer.join();
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ViewWhilePublishing)->UseRealTime();

void BM_CoverHit(benchmark::State& state) {
  testing::TestServer srv;
  srv.HandlePrefix("GET", "/lan/v1/albums/", [](const testing::Request&) {
    return testing::Response::Data(200, "image/jpeg", std::string(30000, 'x'));
  });
  auto c = lanclient::Client::New(
      {.Address = "http://127.0.0.1:" + std::to_string(srv.Port()), .AllowHTTP = true});
  if (!c) {
    state.SkipWithError("no client");
    return;
  }
  std::shared_ptr<const lanclient::Client> client = *c;
  std::atomic<int> redraws{0};
  auto covers = std::make_shared<LANCovers>([client] { return client; }, [&] { ++redraws; },
                                            base::SystemClock());
  const std::string server = "sv_AAAAAAAAAAAAAAAAAAAAAA";
  covers->setServer(server);
  // The part before the slash has to equal the key given to setServer, as keys of another server
  // are not loaded. The first get misses and starts the load, and the redraw hook tells when that
  // load has ended. A failed load redraws too, so the get after the wait is what separates a hit
  // from a failure, and the timed loop then measures hits.
  const std::string key = server + "/al_AAAAAAAAAAAAAAAAAAAAAA";
  (void)covers->get(key);
  while (redraws.load() == 0) std::this_thread::yield();
  if (!covers->get(key)) {
    state.SkipWithError("cover did not load");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(covers->get(key));
}
BENCHMARK(BM_CoverHit);

}  // namespace
}  // namespace sonavel::shell
