// Against a real Icecast server fed by ffmpeg: the audio and in-band titles
// arrive as sent, including a title in the mount's Windows-1251 charset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/http/transport.h"
#include "base/unicode/codepage.h"
#include "base/url/url.h"
#include "streamio/stream.h"
#include "streamio/stream_test_util.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::IsOk;
namespace http = base::http;
using namespace std::chrono_literals;

constexpr std::string_view kCyrillic = "Группа - Песня";

class Icecast : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    port_ = testing::FreePort();
    ASSERT_NE(port_, 0);
    // Icecast drops root for nobody, who must reach the configuration and logs.
    ::chmod(dir_.Path().c_str(), 0755);
    std::filesystem::path logs = dir_.MakeDir("log");
    ::chmod(logs.c_str(), 0777);
    std::string cfg = fmt::format(R"(<icecast>
  <authentication><source-password>S</source-password><admin-user>admin</admin-user><admin-password>A</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <mount><mount-name>/tone.mp3</mount-name><charset>CP1251</charset></mount>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
)",
                                  port_, logs.string());
    std::filesystem::path file = dir_.Write("icecast.xml", cfg);
    ::chmod(file.c_str(), 0644);
    auto ice =
        testing::ChildPeer::Start({.argv = {"icecast2", "-c", file.string()}}, {.port = port_});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_.emplace(*std::move(ice));
    auto feed = testing::ChildPeer::Start(
        {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                  "sine=frequency=440:duration=120", "-c:a", "libmp3lame", "-b:a", "128k",
                  "-content_type", "audio/mpeg", "-f", "mp3",
                  fmt::format("icecast://source:S@127.0.0.1:{}/tone.mp3", port_)}});
    ASSERT_THAT(feed, IsOk());
    feed_.emplace(*std::move(feed));
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Sets the mount's title through Icecast's admin interface.
  void SetTitle(std::string_view title) {
    auto t = http::Transport::New({.proxy = http::ProxyFunc()});
    std::string u = fmt::format(
        "http://admin:A@127.0.0.1:{}/admin/metadata?mount=/"
        "tone.mp3&mode=updinfo&charset=UTF-8&song={}",
        port_, base::url::QueryEscape(title));
    auto r = t->RoundTrip(base::Context::Background(), {.url = u});
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->status, 200);
  }

  // Opens the mount once ffmpeg feeds it (a few seconds at most).
  std::unique_ptr<Stream> OpenMount(const Options& o) {
    for (int i = 0; i < 100; ++i) {
      auto s = testutil::OpenWith(Url("/tone.mp3"), o);
      if (s) return *std::move(s);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the mount never opened: " << icecast_->Stderr() << feed_->Stderr();
    return nullptr;
  }

  testing::TempDir dir_;
  uint16_t port_ = 0;
  std::optional<testing::ChildPeer> icecast_;
  std::optional<testing::ChildPeer> feed_;
};

TEST_F(Icecast, AudioAndTitles) {
  std::mutex mu;
  std::vector<Metadata> metas;
  Options o;
  o.OnMeta = [&](const Metadata& m) {
    std::scoped_lock lock(mu);
    metas.push_back(m);
  };
  std::unique_ptr<Stream> s = OpenMount(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Format, Format::kMP3);
  EXPECT_TRUE(s->Info().icy);

  auto waitFor = [&](std::string_view title) -> std::optional<Metadata> {
    // Icecast sends the title with the next metadata block: within a few
    // seconds of audio at this bitrate.
    std::vector<std::byte> buf(16 << 10);
    for (int i = 0; i < 400; ++i) {
      base::io::ReadResult r = s->Read(buf);
      EXPECT_FALSE(r.err) << r.err.Text();
      if (r.err) return std::nullopt;
      // Only audio reaches the reader, never a metadata block.
      std::string_view bytes(reinterpret_cast<const char*>(buf.data()), r.n);
      EXPECT_EQ(bytes.find("StreamTitle"), std::string_view::npos);
      std::scoped_lock lock(mu);
      for (const Metadata& m : metas) {
        if (m.Title == title) return m;
      }
    }
    return std::nullopt;
  };
  SetTitle("Artist - Title");
  auto ascii = waitFor("Artist - Title");
  ASSERT_TRUE(ascii.has_value());
  SetTitle(kCyrillic);
  auto cyr = waitFor(kCyrillic);
  ASSERT_TRUE(cyr.has_value()) << "no Windows-1251 title arrived";
  EXPECT_EQ(cyr->Charset, "windows-1251");
  EXPECT_EQ(cyr->Confidence, media::kConfidenceGuessed);

  // The bytes on the wire are Windows-1251, as the mount's charset says.
  auto t = http::Transport::New({.proxy = http::ProxyFunc()});
  http::Request req{.url = Url("/tone.mp3")};
  req.headers.Set("Icy-MetaData", "1");
  auto resp = t->RoundTrip(base::Context::Background(), req);
  ASSERT_THAT(resp, IsOk());
  int64_t metaint = std::stoll(resp->headers.Get("icy-metaint"));
  std::string want =
      *base::unicode::EncodeCodepage(base::unicode::Codepage::kWindows1251, kCyrillic);
  bool seen = false;
  for (int block = 0; block < 5 && !seen; ++block) {
    std::string skip(metaint, '\0');
    size_t got = 0;
    while (got < skip.size()) {
      auto n = resp->body.Read(std::span<char>(skip).subspan(got));
      ASSERT_THAT(n, IsOk());
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    char len = 0;
    ASSERT_THAT(resp->body.Read(std::span<char>(&len, 1)), IsOk());
    std::string meta(size_t(static_cast<unsigned char>(len)) * 16, '\0');
    got = 0;
    while (got < meta.size()) {
      auto n = resp->body.Read(std::span<char>(meta).subspan(got));
      ASSERT_THAT(n, IsOk());
      got += *n;
    }
    seen = meta.find(want) != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the title's Windows-1251 bytes";
}

}  // namespace
}  // namespace sonavel::streamio
