// ContextTracks of an artist with 20,000 tracks (100 pages of 200) from the
// real LAN server over TLS, against curl fetching the same 100 pages over
// one connection in the same run. Goal: at most 1.5 times curl's time
// ("ratio_vs_curl").
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "lanclient/client.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lanlibrary.h"
#include "testing/peers.h"

namespace sonavel::shell::e2e {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kTracks = 20000;

// Times one ContextTracks call in the benchmark loop, then one curl run after it, and reports both
// as counters.
void BM_ArtistContext(benchmark::State& state) {
  // The statics outlive a single call, so the library and server are made once. They are destroyed
  // in reverse order: the server first, then its state folder, then the music.
  static std::unique_ptr<Music> music = Music::OneArtist(kTracks);
  if (!music->skip.empty()) {
    state.SkipWithError(music->skip.c_str());
    return;
  }
  static testing::TempDir stateDir;
  static auto srv =
      ServerPeer::Start({.state = stateDir.Path(), .token = false, .music = music.get()});
  if (!srv) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  const base::Context bg = base::Context::Background();
  auto c = lanclient::Client::New(
      {.Address = (*srv)->Address(), .TLSFingerprint = (*srv)->Fingerprint()});
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  auto artists = (*c)->Artists(bg, {});
  if (!artists || artists->items.empty()) {
    state.SkipWithError("no artist");
    return;
  }
  const std::string artist = artists->items[0].id;
  auto lib = NewLANLibrary(*c);
  double ours = 0;
  size_t tracks = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    auto r = lib->ContextTracks(bg, "artist", artist);
    ours = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    tracks = r->Tracks.size();
    benchmark::DoNotOptimize(r->Tracks);
  }
  // The same pages by curl on one connection.
  std::string cfg;
  std::string cursor;
  // Each page's address needs the cursor from the page before, so the pages are walked here,
  // untimed, to write curl's list. An address is added before its page is fetched, so the last
  // page, which has no next cursor, is listed too.
  for (;;) {
    cfg += fmt::format(
        "url = \"https://127.0.0.1:{}/lan/v1/artists/{}/tracks?limit=200{}\"\n"
        "output = \"/dev/null\"\n",
        (*srv)->Port(), artist, cursor.empty() ? "" : "&cursor=" + cursor);
    auto page = (*c)->ArtistTracks(bg, artist, {.Limit = 200, .Cursor = cursor});
    if (!page || page->nextCursor.empty()) break;
    cursor = page->nextCursor;
  }
  std::filesystem::path cfgFile = stateDir / "curl.cfg";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(cfgFile) << cfg;
  auto t0 = SteadyClock::now();
  auto run = testing::RunProgram(
      {.argv = {"curl", "-s", "-k", "--http1.1", "-K", cfgFile.string()}}, std::chrono::minutes(5));
  double curl = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!run || run->exitCode != 0) {
    state.SkipWithError("curl failed");
    return;
  }
  state.counters["tracks"] = static_cast<double>(tracks);
  state.counters["ours_s"] = ours;
  state.counters["curl_s"] = curl;
  // For example, 0.6 s against curl's 0.5 s gives 1.2, within the goal of 1.5.
  state.counters["ratio_vs_curl"] = ours / curl;
}
BENCHMARK(BM_ArtistContext)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::e2e
