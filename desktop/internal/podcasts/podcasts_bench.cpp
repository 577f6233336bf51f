// Podcast benchmarks, each run as a child process so that wall time and
// peak memory (the child's maximum resident set) are measured the same way
// for the program and for its peer:
//
//   BM_FeedAgainstGPodder  the fake service's 5,000-item feed fetched, parsed
//                          and stored into a fresh database, next to gPodder
//                          ("gpo subscribe", limited to 2000 episodes as
//                          ours) on the same address in the same run.
//                          Goal: at most 0.25 of gPodder's time, less memory.
//   BM_Updates1M           an update signal of 1,000,000 entries read and
//                          checked. Goal: at most 2 s and 256 MiB.
//
// gPodder comes from the bench target's dependency step (scripts/
// install-deps-bench, run by `make bench`); without it the comparison is
// skipped with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sqlite/sqlite.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

extern char** environ;

namespace {

using namespace sonavel;
namespace fs = std::filesystem;

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double maxRssMiB = 0;
  std::string out, err;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv (looked up in PATH) with the variables `env` ("NAME=value"), to its end.
ChildRun Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildRun r;
  testing::TempDir dir;
  const std::string out = (dir.Path() / "out").string(), err = (dir.Path() / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // `env` replaces variables of the same name (the first one found wins).
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view have(*e);
    bool replaced = false;
    for (const auto& mine : env) {
      replaced =
          replaced || have.substr(0, have.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = fmt::format("cannot start {}: {}", argv[0], std::strerror(rc));
    return r;
  }
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The episodes a finished run left in its database.
int64_t StoredEpisodes(const std::string& path) {
  auto db = base::sqlite::Database::Open(path);
  if (!db) return -1;
  auto st = db->Prepare("SELECT count(*) FROM episode");
  if (!st || !st->Step().value_or(false)) return -1;
  return st->ColumnInt64(0);
}

bool Installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void BM_FeedAgainstGPodder(benchmark::State& state) {
  auto svc = tools::fakeservice::FakeService::Start();
  if (!svc) {
    state.SkipWithError(svc.error().Text().c_str());
    return;
  }
  const std::string url = (*svc)->Podcasts().FeedURL("big");
  const std::string ca = (*svc)->CaFile().string();
  const bool gpodder = Installed("gpo");
  double ours = 0, theirs = 0, oursRss = 0, theirsRss = 0;
  int n = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string dbPath = (dir.Path() / "podcasts.db").string();
    ChildRun mine = Run({SONAVEL_PODCASTS_BENCHTOOL, "fetch", url, ca, dbPath});
    if (!mine.ok) {
      state.SkipWithError(("fetch failed: " + mine.out + mine.err).c_str());
      return;
    }
    if (int64_t stored = StoredEpisodes(dbPath); stored != 2000) {
      state.SkipWithError(fmt::format("{} episodes stored, not 2000", stored).c_str());
      return;
    }
    state.SetIterationTime(mine.seconds);
    ours += mine.seconds;
    oursRss = std::max(oursRss, mine.maxRssMiB);
    ++n;
    if (!gpodder) continue;
    const std::vector<std::string> env = {"GPODDER_HOME=" + (dir.Path() / "gpodder").string(),
                                          "REQUESTS_CA_BUNDLE=" + ca};
    ChildRun limit = Run({"gpo", "set", "limit.episodes", "2000"}, env);
    ChildRun sub = Run({"gpo", "subscribe", url}, env);
    if (!limit.ok || !sub.ok) {
      state.SkipWithError(("gpodder failed: " + sub.out + sub.err).c_str());
      return;
    }
    theirs += sub.seconds;
    theirsRss = std::max(theirsRss, sub.maxRssMiB);
  }
  state.counters["ours_s"] = ours / n;
  state.counters["ours_peak_MiB"] = oursRss;
  if (!gpodder) {
    std::printf("gPodder (gpo) is not installed: `make bench` installs it; compared nothing\n");
    return;
  }
  state.counters["gpodder_s"] = theirs / n;
  state.counters["gpodder_peak_MiB"] = theirsRss;
  state.counters["time_ratio"] = ours / theirs;
  std::printf(
      "feed of 5000 items: ours %.3f s, %.1f MiB peak; gPodder %.3f s, %.1f MiB peak; "
      "time ratio %.3f (goal <= 0.25)\n",
      ours / n, oursRss, theirs / n, theirsRss, ours / theirs);
}
BENCHMARK(BM_FeedAgainstGPodder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// An update answer of `count` entries from `since` over 30 days.
std::string UpdatesBody(int64_t since, size_t count) {
  const int64_t hours = 30 * 24;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string body = fmt::format(R"({{"schemaVersion":1,"from":{},"to":{},"entries":[)", since,
                                 since + hours * 3600);
  body.reserve(count * 34 + 100);
  for (size_t i = 0; i < count; ++i) {
    char k[12] = {};
    uint64_t v = i * 2654435761u;
    for (int j = 0; j < 11; ++j, v >>= 6) k[j] = kAlphabet[v & 63];
    body += fmt::format(R"({}{{"k":"{}","h":{}}})", i ? "," : "", k,
                        since + static_cast<int64_t>(i % hours) * 3600);
  }
  return body + "]}";
}

void BM_Updates1M(benchmark::State& state) {
  constexpr int64_t kSince = 1767225600;  // 2026-01-01T00:00:00Z
  const std::string body = UpdatesBody(kSince, 1000000);
  testing::TestServer srv({.tls = true});
  srv.Handle("GET", "/v1/podcasts/updates", [&body](const testing::Request&) {
    return testing::Response::Data(200, "application/json", body);
  });
  double total = 0, rss = 0;
  int n = 0;
  for (auto _ : state) {
    ChildRun r = Run({SONAVEL_PODCASTS_BENCHTOOL, "updates", srv.Origin(), srv.CaFile().string(),
                      std::to_string(kSince)});
    if (!r.ok || r.out.find("1000000 entries") == std::string::npos) {
      state.SkipWithError(("updates failed: " + r.out + r.err).c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
    rss = std::max(rss, r.maxRssMiB);
    ++n;
  }
  state.counters["seconds"] = total / n;
  state.counters["peak_MiB"] = rss;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  std::printf(
      "updates of 1000000 entries (%.1f MiB): %.3f s, %.1f MiB peak (goal <= 2 s, "
      "<= 256 MiB)\n",
      static_cast<double>(body.size()) / (1 << 20), total / n, rss);
}
BENCHMARK(BM_Updates1M)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
