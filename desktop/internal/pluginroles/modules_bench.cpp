// What turns cost against a real plugin host, and how the role modules' real
// work compares with their deadlines: a turn's round trip (an empty guest,
// dedicated and pooled), the title normaliser on a 1024-byte title (400 ms),
// the artwork module taking a 131072-byte answer (half of the 250 ms turn
// deadline), the discover module publishing ten stations, a visualizer
// drawing 64 shapes (a 50 ms frame), and loading the largest shipped module
// and one of 8 MiB (12 s). Times are real; p50 and p99 are reported as
// counters in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "base/queue.h"
#include "pluginmodules/modules.h"
#include "pluginruntime/visual.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/supervisor.h"

namespace sonavel::pluginroles {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An unreadable or absent file yields an empty vector, not an error; the failure then shows up
// when the host is built or started. The name comes without its extension here, while Shipped
// takes it with one.
std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_ROLES_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Shipped(const std::string& name) {
  auto m = pluginmodules::Load(name);
  return m ? std::vector<uint8_t>(m->begin(), m->end()) : std::vector<uint8_t>{};
}

// A module padded with a custom section to exactly `size` bytes.
std::vector<uint8_t> Padded(std::vector<uint8_t> m, size_t size) {
  // Unsigned LEB128, the form WebAssembly uses for lengths: seven bits a byte, low bits first, the
  // top bit set on all but the last. 300 becomes AC 02. The do loop makes zero one byte rather
  // than none.
  auto leb = [](size_t v) {
    std::vector<uint8_t> out;
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
    return out;
  };
  const std::string name = "pad";
  // section id, its length, the name's length and the name, then filler.
  size_t fixed = m.size() + 1 + 1 + name.size();
  // The filler's size depends on how many bytes the section length takes, and that length depends
  // on the filler, so each width is tried until the encoded length has the assumed width. A
  // 1000-byte module padded to 8388608 settles at four: the body is 8388608 - 1005 - 4 = 8387599
  // and the length 8387603. The subtraction is unsigned, so size must exceed the module by at
  // least the header.
  for (size_t lenBytes = 1; lenBytes <= 5; ++lenBytes) {
    size_t body = size - fixed - lenBytes;
    std::vector<uint8_t> len = leb(1 + name.size() + body);
    if (len.size() != lenBytes) continue;
    // Section id 0 marks a custom section, which a WebAssembly engine skips when it gives the
    // module its meaning, so the padded module behaves as before.
    m.push_back(0);
    m.insert(m.end(), len.begin(), len.end());
    m.push_back(static_cast<uint8_t>(name.size()));
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), body, 0);
    return m;
  }
  return m;
}

// One supervised host for a benchmark. If the supervisor can't be made, sup stays null and error
// holds the reason, so Ready must return true before Turn or sup is used.
struct Host {
  std::unique_ptr<pluginsupervisor::Supervisor> sup;
  base::Queue<pluginsupervisor::State> states{64};
  std::string error;

  Host(std::vector<uint8_t> module, std::map<std::string, int> services,
       std::shared_ptr<pluginsupervisor::Pool> pool = nullptr) {
    // OnState keeps this Host's address, so the Host has to stay where it was constructed. A null
    // Pool is what makes the dedicated case.
    auto s = pluginsupervisor::Supervisor::New(
        {.HelperPath = SONAVEL_PLUGIN_HOST,
         .Module = std::move(module),
         .Services = std::move(services),
         .Emit = [](diag::Event) {},
         .OnState = [this](pluginsupervisor::State st) { base::Ignore(states.TryPush(st)); },
         .Pool = std::move(pool)});
    if (!s) {
      error = s.error().Text();
      return;
    }
    sup = std::move(*s);
  }
  // Starts the host and reads its states in order until one decides: kReady succeeds, kStarting is
  // passed over, and any other state counts as a failed start. If 60 seconds pass first it returns
  // false and leaves error empty.
  bool Ready() {
    if (!sup) return false;
    sup->Start();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 60s);
    for (;;) {
      auto s = states.Pop(ctx);
      if (!s) return false;
      if (*s == pluginsupervisor::State::kReady) return true;
      if (*s != pluginsupervisor::State::kStarting) {
        error = "the host failed to start";
        return false;
      }
    }
  }
  base::Result<pluginruntime::Frame> Turn(std::string_view event) {
    return sup->Turn(base::Context::Background(), event);
  }
};

// p50 and p99 of the measured turns, in microseconds.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Wall time of one call in microseconds, on a clock that never goes back. It includes the wait for
// the host, which is the larger part of what a caller sees.
template <class F>
double Timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Both variants share this body, so their numbers differ by the pool alone. Each iteration sends
// the same timer event to the idle guest.
void RoundTrip(benchmark::State& state, bool pooled) {
  auto pool = pooled ? pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST) : nullptr;
  Host h(Fixture("idle"), {}, pool);
  if (!h.Ready()) {
    state.SkipWithError(("no host: " + h.error).c_str());
    return;
  }
  const std::string ev = R"({"kind":"timer.fired","timerID":"t"})";
  std::vector<double> us;
  for (auto _ : state) {
    // Declared outside the lambda so that the answer can be checked after the clock has stopped.
    // The sample is stored before that check, so a failed turn's time is in the list too.
    base::Result<pluginruntime::Frame> f;
    us.push_back(Timed([&] { f = h.Turn(ev); }));
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      break;
    }
  }
  Report(state, us);
  // The supervisor goes before the pool that it runs on.
  h.sup->Close();
  if (pool) pool->Close();
}
void BM_TurnRoundTripDedicated(benchmark::State& state) { RoundTrip(state, false); }
void BM_TurnRoundTripPooled(benchmark::State& state) { RoundTrip(state, true); }
// The benchmark thread mostly waits for the host, so its own CPU time would say little about a
// turn; real time decides how many iterations run.
BENCHMARK(BM_TurnRoundTripDedicated)->UseRealTime();
BENCHMARK(BM_TurnRoundTripPooled)->UseRealTime();

void BM_TitleNormalizer1024ByteTitle(benchmark::State& state) {
  Host h(Shipped("title-normalizer.wasm"), {});
  if (!h.Ready()) {
    state.SkipWithError(("no host: " + h.error).c_str());
    return;
  }
  std::string raw;
  while (raw.size() < 1000) raw += "Some Long Artist Name - A Rather Long Title ";
  // The 44-byte piece is added 23 times, which gives 1012 bytes, and twelve letters fill it up to
  // 1024. That is the longest raw title the Normalizer sends to the module. The text has no quotes
  // or backslashes, so it can go into the JSON below unescaped.
  raw.resize(1024, 'x');
  std::vector<double> us;
  uint64_t id = 0;
  for (auto _ : state) {
    std::string ev =
        R"({"kind":"provider.invoke","invocationID":")" + std::to_string(++id) +
        R"(","configRevision":"1","role":"title-normalizer","request":{"op":"normalize","raw":")" +
        raw + R"(","station":""}})";
    base::Result<pluginruntime::Frame> f;
    us.push_back(Timed([&] { f = h.Turn(ev); }));
    // A turn can succeed without a provider answer; without this check such a turn would count as
    // a very fast normalisation.
    if (!f || !f->Provider) {
      state.SkipWithError("no answer");
      break;
    }
  }
  Report(state, us);
}
BENCHMARK(BM_TitleNormalizer1024ByteTitle)->UseRealTime();

void BM_ArtworkTakesA128KiBAnswer(benchmark::State& state) {
  Host h(Shipped("artwork.wasm"), {{"sonavel.network", 1}});
  if (!h.Ready()) {
    state.SkipWithError(("no host: " + h.error).c_str());
    return;
  }
  // An iTunes answer of exactly 131072 bytes, the matching result first.
  const std::string song =
      R"({"trackId":123,"artistName":"Daft Punk","trackName":"One More Time","collectionName":"Discovery","artworkUrl100":"https://is1-ssl.mzstatic.com/a/100x100bb.jpg","trackViewUrl":"https://music.apple.com/a?i=123"})";
  std::string body = R"({"results":[)" + song + ",";
  const std::string other =
      R"({"trackId":9,"artistName":"Other Artist","trackName":"Other Song","collectionName":"Other","artworkUrl100":"https://is1-ssl.mzstatic.com/b/100x100bb.jpg","trackViewUrl":"https://music.apple.com/b"},)";
  while (body.size() + other.size() + 2 < 131072) body += other;
  // The loop stops while there is still room for the closing brackets, so the gap left here is
  // never negative. Spaces before the final two characters fill it, and JSON allows them there, so
  // the size is exact and the document stays valid.
  body.pop_back();  // the last comma
  body += "]}";
  body.insert(body.size() - 2, std::string(131072 - body.size(), ' '));
  // Base64 makes four characters of every three bytes, so the event that the module reads is about
  // a third larger than the 131072-byte answer.
  const std::string body64 = base::Base64Encode(body);
  std::vector<double> us;
  uint64_t id = 0, request = 0;
  for (auto _ : state) {
    // An invocation takes two turns: the first makes the module ask for the network, the second
    // hands it the answer. The first turn and the building of the large event are kept out of the
    // timing.
    state.PauseTiming();
    auto invoke = h.Turn(
        R"({"kind":"provider.invoke","invocationID":")" + std::to_string(++id) +
        R"(","configRevision":"1","role":"artwork","request":{"op":"itunes.search","artist":"Daft Punk","title":"One More Time"}})");
    if (!invoke || invoke->Effects.size() != 1) {
      state.SkipWithError("no request");
      break;
    }
    // The completion has to name the request that this very invocation made, so the id is read
    // from the effect each time round.
    request = invoke->Effects[0].RequestID;
    std::string done =
        R"({"kind":"request.completed","requestID":")" + std::to_string(request) +
        R"(","result":{"kind":"network.request","status":200,"headers":{},"body":")" + body64 +
        "\"}}";
    state.ResumeTiming();
    base::Result<pluginruntime::Frame> f;
    us.push_back(Timed([&] { f = h.Turn(done); }));
    // Only a found cover proves that the module parsed the body and matched the song; a quick
    // refusal would otherwise look like a good time.
    if (!f || !f->Provider || f->Provider->Result->Get("status")->String()->compare("found") != 0) {
      state.SkipWithError(f ? "no cover found" : f.error().Text().c_str());
      break;
    }
  }
  Report(state, us);
}
BENCHMARK(BM_ArtworkTakesA128KiBAnswer)->UseRealTime();

void BM_DiscoverPublishesTenStations(benchmark::State& state) {
  Host h(Shipped("discover.wasm"), {{"sonavel.catalog", 1},
                                    {"sonavel.geo", 1},
                                    {"sonavel.locale", 1},
                                    {"sonavel.timer", 1},
                                    {"sonavel.ui", 1}});
  // The module must have handled its started event before the loop, because the first iteration
  // answers the request which that event caused.
  if (!h.Ready() || !h.Turn(R"({"kind":"started","configRevision":"1"})")) {
    state.SkipWithError(("no host: " + h.error).c_str());
    return;
  }
  // Twenty catalogue rows, st_1 to st_20, with a parallel list that gives each the tier 2.
  std::string rows = "[", tiers = "[";
  for (int i = 1; i <= 20; ++i) {
    rows += std::string(i > 1 ? "," : "") + R"({"origin":"sonavel.catalog","id":"st_)" +
            std::to_string(i) + "\"}";
    tiers += std::string(i > 1 ? "," : "") + "2";
  }
  rows += "]";
  tiers += "]";
  auto completed = [](uint64_t id, const std::string& result) {
    return R"({"kind":"request.completed","requestID":")" + std::to_string(id) + R"(","result":)" +
           result + "}";
  };
  // The first configuration's effects: locale.get.
  uint64_t next = 1;
  // Matches the configRevision of the started event; each later settings.changed carries the next
  // number.
  uint64_t rev = 1;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration goes once round the module's cycle: locale answer, pending block, catalogue
    // answer, final block, new configuration. The last step yields the locale request for the next
    // iteration, so no step can be left out or moved.
    uint64_t locale = next;
    auto a = h.Turn(completed(
        locale,
        R"({"kind":"locale.get","country":"DE","language":"de","source":"system","languageSource":"system","zoneCountries":["DE"]})"));
    if (!a || a->Effects.size() != 2) {
      state.SkipWithError("no popular request");
      break;
    }
    // The order of the two effects matters: first the publication of the pending block, then the
    // catalogue query.
    uint64_t pending = a->Effects[0].RequestID, popular = a->Effects[1].RequestID;
    base::Ignore(h.Turn(completed(pending, R"({"kind":"ui.publish"})")));
    std::string answer = R"({"kind":"catalog.popular","catalogRevision":"r1","rows":)" + rows +
                         R"(,"tiers":)" + tiers + "}";
    state.ResumeTiming();
    base::Result<pluginruntime::Frame> f;
    // The event text is put together inside the timed call, so that copying counts along with the
    // turn.
    us.push_back(Timed([&] { f = h.Turn(completed(popular, answer)); }));
    state.PauseTiming();
    if (!f || f->Effects.size() != 1) {
      state.SkipWithError("no block");
      break;
    }
    base::Ignore(h.Turn(completed(f->Effects[0].RequestID, R"({"kind":"ui.publish"})")));
    // The next configuration.
    auto b =
        h.Turn(R"({"kind":"settings.changed","configRevision":")" + std::to_string(++rev) + "\"}");
    if (!b || b->Effects.size() != 1) {
      state.SkipWithError("no locale request");
      break;
    }
    next = b->Effects[0].RequestID;
    state.ResumeTiming();
  }
  Report(state, us);
}
BENCHMARK(BM_DiscoverPublishesTenStations)->UseRealTime();

void BM_VisualizerDraws64Shapes(benchmark::State& state) {
  Host h(Fixture("painter"), {{"sonavel.analysis", 1}});
  if (!h.Ready()) {
    state.SkipWithError(("no host: " + h.error).c_str());
    return;
  }
  pluginruntime::VisualFrame frame;
  frame.Aspect = 1778;
  frame.Rate = 30;
  for (int i = 0; i < 64; ++i) frame.Spectrum[static_cast<size_t>(i)] = i * 10;
  std::vector<double> us;
  uint64_t seq = 0;
  for (auto _ : state) {
    // One counter serves as both frame number and invocation id, so neither repeats. Encoding the
    // frame happens outside Timed and is missing from p50 and p99, though the library's own time
    // includes it.
    frame.Seq = ++seq;
    auto req = pluginruntime::EncodeVisualFrame(frame);
    std::string ev = R"({"kind":"provider.invoke","invocationID":")" + std::to_string(seq) +
                     R"(","configRevision":"1","role":"visualizer","request":)" + *req + "}";
    base::Result<pluginruntime::Frame> f;
    us.push_back(Timed([&] { f = h.Turn(ev); }));
    // All 64 shapes must come back, or the run would be measuring a smaller drawing.
    if (!f || !f->Draw || f->Draw->Shapes.size() != 64) {
      state.SkipWithError(f ? "no draw list" : f.error().Text().c_str());
      break;
    }
  }
  Report(state, us);
}
BENCHMARK(BM_VisualizerDraws64Shapes)->UseRealTime();

// Each iteration builds a new Host from a copy of the same bytes and waits until it is ready.
// Closing is not timed. There is no Report here, so the result is the library's real time beside
// the module's size.
void Load(benchmark::State& state, std::vector<uint8_t> module) {
  state.counters["bytes"] = static_cast<double>(module.size());
  for (auto _ : state) {
    Host h(module, {});
    if (!h.Ready()) {
      state.SkipWithError(("no host: " + h.error).c_str());
      break;
    }
    state.PauseTiming();
    h.sup->Close();
    state.ResumeTiming();
  }
}
void BM_LoadTheLargestShippedModule(benchmark::State& state) {
  // The size is compared at run time, so the choice follows the modules as they change. One that
  // can't be loaded comes back empty and is never chosen.
  std::vector<uint8_t> largest;
  for (const char* name : {"discover.wasm", "artwork.wasm", "title-normalizer.wasm"}) {
    auto m = Shipped(name);
    if (m.size() > largest.size()) largest = m;
  }
  Load(state, largest);
}
void BM_LoadAn8MiBModule(benchmark::State& state) { Load(state, Padded(Fixture("idle"), 8388608)); }
// The iteration counts are fixed because the library would otherwise repeat these slow loads until
// its minimum time is reached.
BENCHMARK(BM_LoadTheLargestShippedModule)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LoadAn8MiBModule)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace sonavel::pluginroles
