// The program's first sound beside mpv's: started with a station's link,
// the link handed to it running, a tray click, each with where its time
// went, the players' shares and the server's apart. Only in the build
// around the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "shell/desktop_bench_rig.h"

namespace sonavel::shell::bench {
namespace {

// A loopback hop in front of a stream's server that notes, for each
// connection a player opens through it, when it was opened, when the
// server's answer began and when the answer's body held `fill` bytes: what
// the first-sound row needs to tell the players' own shares of a reading
// from the server's. The hop forwards every byte unchanged as it comes.
class stageRelay {
 public:
  struct marks {
    Clock::time_point opened;
    std::optional<Clock::time_point> answered, filled;
  };

  stageRelay(uint16_t upstream, size_t fill) : upstream_(upstream), fill_(fill) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::jthread([this] { acceptLoop(); });
  }
  ~stageRelay() {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    std::list<std::unique_ptr<hop>> all;
    {
      std::scoped_lock lock(mu_);
      all = std::move(hops_);
    }
    all.clear();  // each ends its connection and joins its threads
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  // The marks of the last connection opened at or after `since`.
  std::optional<marks> last(Clock::time_point since) const {
    std::scoped_lock lock(mu_);
    for (auto it = hops_.rbegin(); it != hops_.rend(); ++it) {
      std::scoped_lock inner((*it)->mu);
      if ((*it)->m.opened >= since) return (*it)->m;
    }
    return std::nullopt;
  }

 private:
  struct hop {
    int player = -1, server = -1;
    std::mutex mu;
    marks m;
    std::atomic<int> running{2};
    std::jthread toServer, toPlayer;
    void cut() const {
      ::shutdown(player, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    ~hop() {
      cut();
      if (toServer.joinable()) toServer.join();
      if (toPlayer.joinable()) toPlayer.join();
      ::close(player);
      if (server >= 0) ::close(server);
    }
  };

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      auto h = std::make_unique<hop>();
      h->m.opened = Clock::now();
      h->player = fd;
      h->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{.sin_family = AF_INET,
                    .sin_port = htons(upstream_),
                    .sin_addr = {htonl(INADDR_LOOPBACK)}};
      if (h->server < 0 || ::connect(h->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        continue;  // the player sees its connection closed
      }
      const int one = 1;
      for (int s : {h->player, h->server}) {
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      hop* raw = h.get();
      h->toServer = std::jthread([raw] { copy(*raw, raw->player, raw->server, nullptr); });
      h->toPlayer = std::jthread([this, raw] { copy(*raw, raw->server, raw->player, this); });
      std::scoped_lock lock(mu_);
      std::erase_if(hops_, [](const auto& x) { return x->running.load() == 0; });
      hops_.push_back(std::move(h));
    }
  }

  // Bytes from `from` to `to` until either side ends; with `answer`, the
  // marks of the server's answer.
  static void copy(hop& h, int from, int to, const stageRelay* answer) {
    char buf[65536];
    std::string tail;  // the headers' last bytes read so far
    bool inBody = false;
    size_t body = 0;
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (answer) {
        const auto now = Clock::now();
        std::scoped_lock lock(h.mu);
        if (!h.m.answered) h.m.answered = now;
        size_t bodyAt = 0;
        if (!inBody) {
          tail.append(buf, static_cast<size_t>(n));
          if (size_t end = tail.find("\r\n\r\n"); end != std::string::npos) {
            inBody = true;
            bodyAt = static_cast<size_t>(n) - (tail.size() - end - 4);
          } else {
            tail.erase(0, tail.size() > 3 ? tail.size() - 3 : 0);
          }
        }
        if (inBody && !h.m.filled) {
          body += static_cast<size_t>(n) - bodyAt;
          if (body >= answer->fill_) h.m.filled = now;
        }
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
    }
    h.cut();  // the other direction ends with this one
    --h.running;
  }

  uint16_t upstream_;
  size_t fill_;
  int listen_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<hop>> hops_;
  std::jthread accepting_;
};

// The program's first sound at the sink beside mpv's, one loopback Icecast
// mount, in pairs (the program's run, then mpv's; a ratio per pair):
//   cold   the program started with the station's link, exec to sound,
//          against mpv started with the stream's address;
//   link   the link handed to the program running (the second start's
//          exec to sound), against "loadfile" sent to an mpv that idles;
//   click  the station clicked in the running program's tray menu, against
//          the same "loadfile".
// A started player's reading begins at its spawn, once the harness has made
// the files it is given (its streams' files, its environment).
// Every run of the program is in a fresh copy of one HOME that it has
// started in once (its caches made, as on any start but the first), with
// the station a favourite approved for the local network.
// Each reading carries a term neither player controls: Icecast hands a new
// listener its headers and then its burst only as its source completes
// blocks of 1400 bytes (87.5 ms apart at 128 kbit/s), so every reading is
// later by a uniform share of a block. That share is uniform only when the
// action falls at a random point of the block: the sequence alone does not
// give that, as mpv's "loadfile" comes a fixed time after the program's
// first sound, which lies at a fixed point of a block. So every action waits
// a random time first, over four blocks, which leaves the point uniform even
// when the source's pace is not exactly its nominal one. The share still
// spreads each reading over a block; 21 pairs keep the median's share of it
// small.
constexpr int kSoundPairs = 21;
constexpr std::chrono::microseconds kOffBeatSpan{4 * 87'500};
// Where each reading's time goes, as the relay in front of the mount sees
// it: from the action to the player's connection ("connect"), from there to
// the first byte of the server's answer ("answer", the server's), from there
// to the answer's body holding kStartBufferBytes ("buffer", the server's:
// Icecast's burst), and from there to the sound ("heard": decoding, the
// sound server and the decoder's leading silence).
constexpr std::array<const char*, 4> kStages{"connect", "answer", "buffer", "heard"};
// 1.5 s of the mount's 128 kbit/s, what the program's start buffer holds
// decoded. The burst brings it in one piece, so mpv has its first bytes no
// sooner.
constexpr size_t kStartBufferBytes = 24'000;

void BM_FirstSound(benchmark::State& state) {
  playRig r({"mpv", "pulseaudio", "icecast2", "ffmpeg", "xdotool"}, true);
  if (!r.ready(state)) return;
  const peers& p = r.p;
  auto& pulse = *r.pulse;
  // Both players reach the mount through one relay, which notes each
  // reading's stages.
  stageRelay relay(r.ice->Port(), kStartBufferBytes);
  if (!relay.ok()) return state.SkipWithError("the relay did not start");
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/tone.mp3";
  TempDir made;
  const std::string id = seedStation(made.Path(), url);
  if (id.empty()) return state.SkipWithError("the station could not be seeded");
  const std::string link = "sonavel://station/" + id;
  {
    auto first = ChildPeer::Start(shellCommand(p, made.Path(), false), {.output = "painted"});
    if (!first) return state.SkipWithError(first.error().Text().c_str());
    std::this_thread::sleep_for(2s);  // what the first start writes on its own
    first->Stop();
  }
  // The seeded HOME, copied for one run.
  auto fresh = [&made](TempDir& home) {
    std::error_code ec;
    for (const char* d : {"config", "cache", "data", "state"}) {
      if (std::filesystem::exists(made.Path() / d)) {
        std::filesystem::copy(made.Path() / d, home.Path() / d,
                              std::filesystem::copy_options::recursive, ec);
      }
    }
    return !ec;
  };
  TempDir mpvHome;
  const std::filesystem::path sock = mpvHome.Path() / "mpv.sock";
  auto idle =
      ChildPeer::Start({.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal", "--vo=null",
                                 "--ao=pulse", "--input-ipc-server=" + sock.string()},
                        .env = p.env(mpvHome.Path())},
                       {.unixSocket = sock});
  if (!idle) return state.SkipWithError(idle.error().Text().c_str());
  auto loadfile = [&] { return sendLine(sock, R"({"command":["loadfile",")" + url + "\"]}\n"); };
  auto mpvStop = [&] {
    (void)sendLine(sock, R"({"command":["stop"]})"
                         "\n");
  };
  const char* forms[] = {"cold", "link", "click"};
  std::map<std::string, std::vector<double>> ours, theirs, ratios;
  // Per form and player ("cold program", "cold mpv", …), each stage's
  // readings in the order of kStages.
  std::map<std::string, std::array<std::vector<double>, kStages.size()>> stages;
  auto noteStages = [&](const std::string& who, Clock::time_point t0, double heard) {
    const auto m = relay.last(t0);
    if (!m || !m->answered || !m->filled) return;
    auto& v = stages[who];
    v[0].push_back(ms(m->opened - t0));
    v[1].push_back(ms(*m->answered - m->opened));
    v[2].push_back(ms(*m->filled - *m->answered));
    v[3].push_back(heard - ms(*m->filled - t0));
  };
  std::mt19937 draws(20'261'231);
  std::uniform_int_distribution<long> share(0, kOffBeatSpan.count() - 1);
  auto offBeat = [&] { std::this_thread::sleep_for(std::chrono::microseconds(share(draws))); };
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kSoundPairs && why.empty(); ++i) {
      for (const char* f : forms) {
        const std::string form = f;
        TempDir home;
        if (!fresh(home)) {
          why = "the HOME could not be copied";
          break;
        }
        std::optional<ChildPeer> prog, second;
        std::optional<double> t;
        Clock::time_point t0, m0;
        if (form == "cold") {
          offBeat();
          t = toAudio(pulse, &t0, [&] {
            Command c = shellCommand(p, home.Path(), false);
            c.argv.push_back(link);
            c.beforeSpawn = [&t0] { t0 = Clock::now(); };
            auto s = ChildPeer::Start(std::move(c));
            if (s) prog.emplace(std::move(*s));
            return prog.has_value();
          });
        } else {
          const size_t items = r.host->count();
          auto s = ChildPeer::Start(shellCommand(p, home.Path(), false), {.output = "painted"});
          if (!s) {
            why = s.error().Text();
            break;
          }
          prog.emplace(std::move(*s));
          const std::string item = r.host->waitItem(items + 1);
          std::this_thread::sleep_for(1s);  // settled, as a running program is
          std::optional<dbus::Value> tone;
          if (form == "click") tone = r.host->itemIn(item, "Favorites", "Tone");
          offBeat();
          t = toAudio(pulse, &t0, [&] {
            if (form == "click") return tone && r.host->click(item, *tone);
            Command c = shellCommand(p, home.Path(), false);
            c.argv.push_back(link);
            c.beforeSpawn = [&t0] { t0 = Clock::now(); };
            auto h = ChildPeer::Start(std::move(c));
            if (h) second.emplace(std::move(*h));
            return second.has_value();
          });
        }
        if (second) (void)second->Wait(10s);
        if (prog) prog->Stop();
        if (!t) {
          why = form + ": no sound from the program";
          break;
        }
        ours[form].push_back(*t);
        noteStages(form + " program", t0, *t);
        std::this_thread::sleep_for(300ms);  // the sink falls silent
        std::optional<double> m;
        std::optional<ChildPeer> cold;
        if (form == "cold") {
          offBeat();
          m = toAudio(pulse, &m0, [&] {
            auto s = ChildPeer::Start(
                {.argv = {"mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", url},
                 .env = p.env(mpvHome.Path()),
                 .beforeSpawn = [&m0] { m0 = Clock::now(); }});
            if (s) cold.emplace(std::move(*s));
            return cold.has_value();
          });
          if (cold) cold->Stop();
        } else {
          offBeat();
          m = toAudio(pulse, &m0, loadfile);
          mpvStop();
        }
        if (!m) {
          why = form + ": no sound from mpv";
          break;
        }
        theirs[form].push_back(*m);
        noteStages(form + " mpv", m0, *m);
        ratios[form].push_back(*t / *m);
        std::this_thread::sleep_for(300ms);
      }
    }
  }
  if (!why.empty()) return state.SkipWithError(why.c_str());
  std::fprintf(stderr, "first sound (medians of %d pairs; the ratio's spread min..max):\n",
               kSoundPairs);
  for (const char* f : forms) {
    const std::string form = f;
    const auto& q = ratios[form];
    std::fprintf(stderr, "  %-5s program %7.1f ms  mpv %7.1f ms  ratio %.2f (%.2f..%.2f)\n",
                 form.c_str(), median(ours[form]), median(theirs[form]), median(q),
                 *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
    state.counters[form + "_ms"] = median(ours[form]);
    state.counters[form + "_mpv_ms"] = median(theirs[form]);
    state.counters[form + "_ratio_mpv"] = median(q);
    state.counters[form + "_ratio_mpv_min"] = *std::min_element(q.begin(), q.end());
    state.counters[form + "_ratio_mpv_max"] = *std::max_element(q.begin(), q.end());
  }
  std::fprintf(stderr, "  where the time goes (medians, ms):   connect  answer  buffer   heard\n");
  for (const char* f : forms) {
    for (const char* who : {"program", "mpv"}) {
      const std::string key = std::string(f) + " " + who;
      const auto& v = stages[key];
      if (v[0].empty()) continue;
      std::fprintf(stderr, "    %-32s", key.c_str());
      for (size_t i = 0; i < kStages.size(); ++i) {
        std::fprintf(stderr, " %7.1f", median(v[i]));
        state.counters[std::string(f) + "_" + who + "_" + kStages[i] + "_ms"] = median(v[i]);
      }
      std::fprintf(stderr, "\n");
    }
  }
  state.counters["goal_cold_ratio_mpv"] = 0.9;
  state.counters["goal_link_ratio_mpv"] = 1.0;
  state.counters["goal_click_ratio_mpv"] = 1.0;
}
BENCHMARK(BM_FirstSound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
