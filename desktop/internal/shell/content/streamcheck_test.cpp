#include "shell/content/streamcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "streamio/stream.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
namespace media = streamio::media;

// Counts the live copies of a probe function, so a test can wait until the
// probe task has let go of its copy (that is, has ended).
struct liveCopies {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void waitFor(int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n == want; });
  }
};
struct copyToken {
  std::shared_ptr<liveCopies> c;
  explicit copyToken(std::shared_ptr<liveCopies> lc) : c(std::move(lc)) { bump(1); }
  copyToken(const copyToken& o) : c(o.c) { bump(1); }
  copyToken& operator=(const copyToken&) = delete;
  ~copyToken() { bump(-1); }
  void bump(int d) const {
    std::lock_guard l(c->mu);
    c->n += d;
    c->cv.notify_all();
  }
};

// The check with a fake clock and a scripted probe.
struct fixture {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  std::vector<std::string> probed;
  std::function<base::Result<probeInfo>(const base::Context&)> answer = [](const base::Context&) {
    return base::Result<probeInfo>(probeInfo{.Format = "mp3", .Name = "Jazz FM", .Bitrate = 128});
  };
  std::shared_ptr<liveCopies> copies = std::make_shared<liveCopies>();
  std::unique_ptr<streamCheck> check;
  std::string locale = "en_US";

  fixture() {
    copyToken token(copies);
    check = std::make_unique<streamCheck>(streamCheckConfig{
        .probe = [this, token](const base::Context& ctx,
                               const std::string& url) -> base::Result<probeInfo> {
          {
            std::lock_guard l(mu);
            probed.push_back(url);
            cv.notify_all();
          }
          return answer(ctx);
        },
        .locale = [this] { return locale; },
        .changed =
            [this] {
              std::lock_guard l(mu);
              ++changes;
              cv.notify_all();
            },
        .clock = &clock});
  }
  // The copies held outside any running probe task (the fixture's config
  // copy inside the check).
  int idleCopies() {
    std::lock_guard l(copies->mu);
    return copies->n;
  }
  void waitState(ui::AddState st) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return check->AddCheck().State == st; });
  }
};

TEST(StreamCheck, TypingProbesOnceAfterThePause) {
  fixture f;
  const std::string addr = "http://radio.example:8000/live";
  for (size_t i = 1; i <= addr.size(); ++i) {
    f.check->CheckStreamURL(addr.substr(0, i));
    f.clock.Advance(100ms);
  }
  EXPECT_EQ(f.check->AddCheck().State, ui::addChecking);
  EXPECT_EQ(f.check->AddCheck().URL, addr);
  EXPECT_LE(f.clock.PendingTimers(), 1u);
  f.clock.Advance(499ms);
  {
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.probed.empty());
  }
  f.clock.Advance(1ms);
  f.waitState(ui::addPassed);
  ui::AddCheck got = f.check->AddCheck();
  EXPECT_EQ(got.URL, addr);
  EXPECT_EQ(got.Detail, "MP3 · 128 kbps");
  EXPECT_EQ(got.Name, "Jazz FM");
  std::lock_guard l(f.mu);
  EXPECT_THAT(f.probed, ::testing::ElementsAre(addr));
}

TEST(StreamCheck, UncheckableTextClearsAtOnce) {
  const std::vector<std::string> cases = {
      "http://radio.example/a b",
      "ftp://radio.example/live",
      "http://radio.example/" + std::string(2049 - 21, 'a'),
      "http:///live",
      "",
  };
  ASSERT_EQ(cases[2].size(), 2049u);
  for (const std::string& text : cases) {
    fixture f;
    f.check->CheckStreamURL("http://radio.example/live");
    ASSERT_EQ(f.check->AddCheck().State, ui::addChecking);
    f.check->CheckStreamURL(text);
    EXPECT_EQ(f.check->AddCheck().State, ui::addNone) << text;
    EXPECT_EQ(f.check->AddCheck().URL, "") << text;
    f.clock.Advance(1s);
    std::lock_guard l(f.mu);
    EXPECT_TRUE(f.probed.empty()) << text;
  }
}

TEST(StreamCheck, ClearingMidProbeCancelsAndShowsNothing) {
  fixture f;
  std::promise<base::Error> ended;
  f.answer = [&](const base::Context& ctx) -> base::Result<probeInfo> {
    ctx.Wait();
    ended.set_value(ctx.Err());
    return probeInfo{.Format = "mp3"};  // a late success must not show
  };
  const int idle = f.idleCopies();
  f.check->CheckStreamURL("http://radio.example/live");
  f.clock.Advance(600ms);
  {
    std::unique_lock l(f.mu);
    f.cv.wait(l, [&] { return !f.probed.empty(); });
  }
  f.check->CheckStreamURL("");
  EXPECT_TRUE(base::Is(ended.get_future().get(), base::ErrCanceled));
  f.copies->waitFor(idle);  // the probe task is over
  EXPECT_EQ(f.check->AddCheck().State, ui::addNone);
}

// The probe task reaches the clock, the probe and `changed`, which the
// check's owner may free once the check is gone: destroying the check
// mid-probe returns only after the task ended.
TEST(StreamCheck, DestroyedMidProbeReturnsAfterTheProbeTaskEnded) {
  fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false, released = false;
  std::vector<std::string> order;
  f.answer = [&](const base::Context& ctx) -> base::Result<probeInfo> {
    ctx.Wait();
    std::unique_lock l(mu);
    canceled = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });  // a slow close of the stream
    order.push_back("probe ended");
    return probeInfo{.Format = "mp3"};
  };
  f.check->CheckStreamURL("http://radio.example/live");
  f.clock.Advance(600ms);
  {
    std::unique_lock l(f.mu);
    f.cv.wait(l, [&] { return !f.probed.empty(); });
  }
  std::thread owner([&] {
    f.check.reset();
    std::lock_guard l(mu);
    order.push_back("check gone");
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return canceled; });
    // A check that leaves its probe running is gone well within this; one
    // that waits for it cannot be.
    cv.wait_for(l, 300ms, [&] { return !order.empty(); });
    released = true;
    cv.notify_all();
  }
  owner.join();
  EXPECT_THAT(order, ::testing::ElementsAre("probe ended", "check gone"));
  EXPECT_EQ(f.idleCopies(), 0);  // nothing of the probe is held any more
}

TEST(StreamCheck, CredentialsAreStrippedAndTheTypedTextShown) {
  fixture f;
  const std::string typed = "  http://dj:secret@radio.example:8000/live ";
  f.check->CheckStreamURL(typed);
  f.clock.Advance(600ms);
  f.waitState(ui::addPassed);
  EXPECT_EQ(f.check->AddCheck().URL, "http://dj:secret@radio.example:8000/live");
  std::lock_guard l(f.mu);
  EXPECT_THAT(f.probed, ::testing::ElementsAre("http://radio.example:8000/live"));
}

TEST(StreamCheck, FailureTextInTheShownLanguageAndTwelveSecondLimit) {
  fixture f;
  f.locale = "ru_RU.UTF-8";
  f.answer = [&](const base::Context& ctx) -> base::Result<probeInfo> {
    ctx.Wait();
    return ctx.Err();
  };
  f.check->CheckStreamURL("http://radio.example/live");
  f.clock.Advance(600ms);
  {
    std::unique_lock l(f.mu);
    f.cv.wait(l, [&] { return !f.probed.empty(); });
  }
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  f.clock.Advance(12s);
  f.waitState(ui::addFailed);
  EXPECT_EQ(f.check->AddCheck().Detail, "Сервер не отвечает");
}

TEST(StreamCheck, ErrorTexts) {
  struct row {
    base::Error err;
    std::string en, ru;
  };
  const std::vector<row> rows = {
      {base::Errorf("{}: HTML page", media::ErrUnsupportedFormat),
       "This is not an audio stream (text/html)", "Это не аудиопоток (text/html)"},
      {base::Errorf("{}: {}", media::ErrUnsupportedFormat,
                    media::FormatName(media::Format::kOggOpus)),
       "Format not supported (OGG-OPUS)", "Формат не поддерживается (OGG-OPUS)"},
      {base::Errorf("{}: unknown", media::ErrUnsupportedFormat), "Format not supported",
       "Формат не поддерживается"},
      {base::Errorf("{}: empty body", media::ErrUnsupportedFormat), "Format not supported",
       "Формат не поддерживается"},
      {media::Derived(media::errUnsupportedScheme), "Format not supported",
       "Формат не поддерживается"},
      {base::Errorf("{}: no playable entry", media::ErrInvalidPlaylist),
       "This is not an audio stream", "Это не аудиопоток"},
      {media::Derived(media::errLoop), "This is not an audio stream", "Это не аудиопоток"},
      {base::Errorf("{}: no host", media::ErrInvalidURL), "The address is not valid",
       "Адрес недопустим"},
      {base::Errorf("{}: https to http", media::ErrRedirectRefused), "The address is not valid",
       "Адрес недопустим"},
      {base::Error(media::ErrConnectTimeout), "Server does not respond", "Сервер не отвечает"},
      {base::Error(base::ErrDeadlineExceeded), "Server does not respond", "Сервер не отвечает"},
      {media::MakeHTTPError(404), "Server does not respond", "Сервер не отвечает"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(checkErrorText("en_GB", r.err), r.en) << r.err.Text();
    EXPECT_EQ(checkErrorText("RU", r.err), r.ru) << r.err.Text();
    EXPECT_EQ(checkErrorText("", r.err), r.en) << r.err.Text();
  }
  // Korean and Chinese come from the interface's translation tables; a
  // language without a table reads English.
  struct lrow {
    std::string locale;
    base::Error err;
    std::string want;
  };
  for (const lrow& r : std::vector<lrow>{
           {"ko_KR", rows[0].err, "오디오 스트림이 아닙니다 (text/html)"},
           {"ko", rows[1].err, "지원되지 않는 형식 (OGG-OPUS)"},
           {"ko_KR.UTF-8", rows[2].err, "지원되지 않는 형식"},
           {"ko", rows[5].err, "오디오 스트림이 아닙니다"},
           {"ko", rows[7].err, "주소가 올바르지 않습니다"},
           {"ko", rows[9].err, "서버가 응답하지 않습니다"},
           {"zh_CN", rows[0].err, "这不是音频流（text/html）"},
           {"zh-Hans", rows[1].err, "不支持的格式（OGG-OPUS）"},
           {"zh_CN", rows[3].err, "不支持的格式"},
           {"zh_CN", rows[6].err, "这不是音频流"},
           {"zh_TW", rows[8].err, "地址无效"},
           {"zh_CN", rows[10].err, "服务器没有响应"},
           {"de_DE", rows[1].err, "Format not supported (OGG-OPUS)"},
       }) {
    EXPECT_EQ(checkErrorText(r.locale, r.err), r.want) << r.locale << " " << r.err.Text();
  }
}

TEST(StreamCheck, Detail) {
  EXPECT_EQ((probeInfo{.Format = "aac", .Bitrate = 64}).detail(), "AAC · 64 kbps");
  EXPECT_EQ((probeInfo{.Format = "ogg-opus"}).detail(), "OGG-OPUS");
}

// ---- the real probe against loopback peers ----

TEST(StreamCheckPeers, NamedIcecastMountThroughTheCheck) {
  auto ice = testing::Icecast::Start({.name = "Loopback Jazz", .bitrate = 128});
  if (!ice) GTEST_SKIP() << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), testing::IsOk());
  std::mutex mu;
  std::condition_variable cv;
  streamCheck check(streamCheckConfig{.changed = [&] {
    std::lock_guard l(mu);
    cv.notify_all();
  }});
  // Stream input drops a login it was not asked to send; the check must too.
  std::string typed = (*ice)->Url("/tone.mp3");
  typed.insert(typed.find("//") + 2, "dj:secret@");
  check.CheckStreamURL(typed);
  std::unique_lock l(mu);
  cv.wait(l, [&] { return check.AddCheck().State >= ui::addPassed; });
  ui::AddCheck got = check.AddCheck();
  EXPECT_EQ(got.State, ui::addPassed) << got.Detail;
  EXPECT_EQ(got.URL, typed);
  EXPECT_EQ(got.Detail, "MP3 · 128 kbps");
  EXPECT_EQ(got.Name, "Loopback Jazz");
}

TEST(StreamCheckPeers, PythonServedFiles) {
  SONAVEL_SKIP_UNLESS_PROGRAM("python3");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  testing::TempDir dir;
  dir.Write("page.html",
            "<!DOCTYPE html><html><head><title>Radio</title></head><body>"
            "<p>Listen live</p></body></html>\n");
  dir.Write("empty.m3u", "#EXTM3U\n# nothing to play here\n");
  auto made =
      testing::RunProgram({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                    "-i", "sine=frequency=440:duration=3", "-c:a", "libopus",
                                    "-b:a", "64k", (dir / "tone.opus").string()}});
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().Text());
  const uint16_t port = testing::FreePort();
  auto srv = testing::ChildPeer::Start(
      {.argv = {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"},
       .workDir = dir.Path()},
      {.port = port});
  if (!srv) GTEST_SKIP() << srv.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct row {
    std::string path, en;
  };
  for (const row& r : std::vector<row>{
           {"page.html", "This is not an audio stream (text/html)"},
           {"empty.m3u", "This is not an audio stream"},
           {"tone.opus", "Format not supported (OGG-OPUS)"},
       }) {
    auto got = probeStream(base::Context::Background(), base + r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(checkErrorText("en", got.error()), r.en) << got.error().Text();
  }
}

TEST(StreamCheckPeers, AnnouncedBitRate) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  testing::TempDir dir;
  auto made =
      testing::RunProgram({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                    "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame",
                                    "-b:a", "128k", (dir / "tone.mp3").string()}});
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().Text());
  const std::string mp3 = dir.Read("tone.mp3");
  testing::TestServer srv;
  srv.Handle("GET", "/live", [&](const testing::Request&) {
    return testing::Response::Data(200, "audio/mpeg", mp3)
        .Header("icy-br", "128")
        .Header("icy-name", "Server Named");
  });
  srv.Handle("GET", "/plain", [&](const testing::Request&) {
    return testing::Response::Data(200, "audio/mpeg", mp3);
  });
  auto got = probeStream(base::Context::Background(),
                         "http://127.0.0.1:" + std::to_string(srv.Port()) + "/live");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->detail(), "MP3 · 128 kbps");
  EXPECT_EQ(got->Name, "Server Named");
  // A stream that announces no bit rate shows its format alone.
  got = probeStream(base::Context::Background(),
                    "http://127.0.0.1:" + std::to_string(srv.Port()) + "/plain");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->detail(), "MP3");
  EXPECT_EQ(got->Name, "");
}

TEST(StreamCheckPeers, SilentListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Error> done;
  // The task sets the promise last: it is waited for before the test's
  // locals go (after an early return too, when the group cancels it).
  base::TaskGroup probes(ctx);
  probes.Start("test.probe", [&](const base::Context& c) {
    auto got = probeStream(c, url);
    done.set_value(got ? base::Error() : got.error());
  });
  int conn = ::accept(fd, nullptr, nullptr);  // the probe is connected and waits for an answer
  ASSERT_GE(conn, 0);
  cancel();  // what the 12 s limit does
  base::Error err = done.get_future().get();
  ASSERT_TRUE(err);
  EXPECT_EQ(checkErrorText("en", err), "Server does not respond");
  EXPECT_EQ(checkErrorText("ru", err), "Сервер не отвечает");
  base::Ignore(probes.Wait());
  ::close(conn);
  ::close(fd);
}

}  // namespace
}  // namespace sonavel::shell
