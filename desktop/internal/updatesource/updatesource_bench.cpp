// Open of a 64 MiB update archive from the fake service, read to its
// verified end, side by side with `curl -s --cacert CA URL | sha256sum` on
// the same address in the same run. "x_curl_sha256sum" is Open's time over
// curl's: the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/process/process.h"
#include "contracts/release/release.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/releases.h"
#include "updatesource/source.h"

namespace sonavel::updatesource {
namespace {

using Clock = std::chrono::steady_clock;
using tools::fakeservice::FakeService;

// The fill loop below copies 8 bytes at a time, so this size must stay a multiple of 8 or the last
// copy would run past the end of the archive.
constexpr size_t kArchiveBytes = 64 << 20;

void BM_OpenVerified64MiB(benchmark::State& state) {
  auto svc = FakeService::Start();
  if (!svc) {
    state.SkipWithError(svc.error().Text().c_str());
    return;
  }
  auto& rel = (*svc)->Releases();
  std::string archive(kArchiveBytes, '\0');
  // A xorshift generator with a fixed seed gives the same varied bytes on each run, which keeps
  // runs comparable. The seed must not be zero: shifts and xors of zero stay zero, and the archive
  // would be all zeros.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < archive.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(archive.data() + i, &x, 8);
  }
  if (auto p = rel.PublishArchive("1.5.0", std::move(archive)); !p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  rel.SetVersions("linux", {.latest = "1.5.0"});
  auto transport = (*svc)->Transport();
  auto src = Source::New(
      {.feedBase = rel.FeedBase(),
       .siteBase = rel.SiteBase(),
       .key = rel.ChecksumKey(),
       .current = [] { return std::string("1.4.0"); },
       .latest = [](const base::Context&) -> base::Result<std::string> { return "1.5.0"; },
       .transport = transport,
       .emit = [](diag::Event) {}});
  const base::Context bg = base::Context::Background();
  // The manifest is requested once before the loop, so this call stays out of the measured times.
  if (auto m = src->Manifest(bg, false); !m) {
    state.SkipWithError(m.error().Text().c_str());
    return;
  }
  const std::string url = rel.FeedBase() + contracts::release::ArchiveName("1.5.0", "linux-amd64");
  const std::string curl =
      "curl -s --cacert '" + (*svc)->CaFile().string() + "' '" + url + "' | sha256sum";
  std::vector<std::byte> buf(256 << 10);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto s = src->Open(bg, url);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    size_t total = 0;
    base::Error err;
    // Bytes are added before the error is looked at, so data delivered together with the final
    // error still counts towards the total.
    for (;;) {
      base::io::ReadResult r = (*s)->Read(buf);
      total += r.n;
      if (r.err) {
        err = r.err;
        break;
      }
    }
    (void)(*s)->Close();
    // This instant closes our interval, Close included, and opens the one for curl, so nothing
    // else may be put between the two measurements.
    const auto t1 = Clock::now();
    // End of file is the one accepted ending, and the count must also be exactly 67108864 bytes; a
    // short read or another error ends the benchmark instead of giving a misleadingly fast time.
    if (!base::io::IsEOF(err) || total != kArchiveBytes) {
      state.SkipWithError(("the archive did not verify: " + err.Text()).c_str());
      return;
    }
    auto run = base::process::Run({.argv = {"sh", "-c", curl},
                                   .out = base::process::Stdio::kPipe,
                                   .err = base::process::Stdio::kNull});
    const auto t2 = Clock::now();
    // A SHA-256 digest prints as 64 hex digits, so shorter output cannot hold one.
    if (!run || !run->status.Success() || run->out.size() < 64) {
      state.SkipWithError("curl or sha256sum failed or is not installed");
      return;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    peer += std::chrono::duration<double>(t2 - t1).count();
    // Only the time of Open, the reads and Close is reported, because the loop body also spends
    // time running curl. This needs UseManualTime in the registration below.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // The sum is in seconds, so 2.5 s over 5 iterations is shown as 500 ms.
  state.counters["curl_sha256sum_ms"] = 1000 * peer / static_cast<double>(state.iterations());
  state.counters["x_curl_sha256sum"] = ours / peer;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kArchiveBytes));
}
BENCHMARK(BM_OpenVerified64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace sonavel::updatesource
