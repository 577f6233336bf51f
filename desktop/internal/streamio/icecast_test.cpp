// Against a real Icecast server fed by ffmpeg: the audio and in-band titles
// arrive as sent, including a title in the mount's Windows-1251 charset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/http/transport.h"
#include "base/unicode/codepage.h"
#include "streamio/stream.h"
#include "streamio/stream_test_util.h"
#include "testing/icecast.h"
#include "testing/matchers.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::IsOk;
namespace http = base::http;
using namespace std::chrono_literals;

constexpr std::string_view kCyrillic = "Группа - Песня";

class Icecast : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ice = testing::Icecast::Start({.charset = "CP1251"});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    ice_ = std::move(*ice);
    ASSERT_THAT(ice_->Feed(), IsOk());
  }

  std::string Url(std::string_view path) const { return ice_->Url(path); }

  void SetTitle(std::string_view title) { ASSERT_THAT(ice_->SetTitle(title), IsOk()); }

  // Opens the mount once ffmpeg feeds it: a few seconds, longer on a busy
  // machine, so the wait is generous.
  std::unique_ptr<Stream> OpenMount(const Options& o) {
    for (int i = 0; i < 600; ++i) {
      auto s = testutil::OpenWith(Url("/tone.mp3"), o);
      if (s) return *std::move(s);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the mount never opened: " << ice_->Stderr();
    return nullptr;
  }

  std::unique_ptr<testing::Icecast> ice_;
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
