// The LAN library's track records and error mapping, and its answers from a
// scripted server.
#include "shell/lan/lanlibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "base/io/io.h"
#include "lanclient/srv.h"
#include "metadata/text/text.h"
#include "netgate/netgate.h"
#include "playback/types.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using TResponse = ::sonavel::testing::Response;
using namespace std::chrono_literals;

// The scripted server matches requests by path, so these ids are joined into the paths that the
// tests below register.
const std::string kAlbum = "al_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kTrack = "tr_AAAAAAAAAAAAAAAAAAAAAA";

// One record is changed step by step and converted again for each check, so every expectation
// depends on the fields set above it.
TEST(LANLibrary, TrackRecords) {
  lanclient::Track t;
  t.id = kTrack;
  t.fileName = "song.flac";
  // A negative length has to come out as zero, not as a negative duration.
  t.durationMs = -5;
  t.playable = false;
  // The escape ends before the r, which is no hexadecimal digit, so a control byte sits inside the
  // name. The expected value is computed with Clean, which pins that lanTrack cleans the text, not
  // how it does so.
  t.artist = "A\x01rtist";
  // No title has been set, so the file name stands in for it; once that is cleared too, the title
  // is empty and nothing else replaces it.
  EXPECT_EQ(lanTrack(t).Title, "song.flac");
  EXPECT_EQ(lanTrack(t).Duration, base::Duration(0));
  // An unplayable track that gives no reason gets the general word "format".
  EXPECT_EQ(lanTrack(t).Unsupported, "format");
  EXPECT_EQ(lanTrack(t).Artist, metadata::text::Clean("A\x01rtist"));
  t.fileName.clear();
  EXPECT_EQ(lanTrack(t).Title, "");
  t.playable = true;
  t.unsupportedReason = "codec";
  // The reason counts only for an unplayable track: "codec" is set here, yet a playable track
  // reports nothing.
  EXPECT_EQ(lanTrack(t).Unsupported, "");
  t.playable = false;
  EXPECT_EQ(lanTrack(t).Unsupported, "codec");
  t.durationMs = 1500;
  t.replayGain = lanclient::ReplayGain{.trackGainDb = -3, .trackPeak = 0.9};
  playback::TrackInfo info = lanTrack(t);
  EXPECT_EQ(info.Duration, std::chrono::milliseconds(1500));
  ASSERT_TRUE(info.Gain);
  EXPECT_EQ(info.Gain->TrackGainDB, -3);
  EXPECT_EQ(lanTracks({t, t}).size(), 2u);
}

// Gives null when the error holds no SourceError. Callers keep the error in a local while they use
// the pointer, or finish with it inside one expression.
const playback::SourceError* Source(const base::Error& e) {
  return base::As<playback::SourceError>(e);
}

// Each row gives a cause and the SourceError that lanError must make of it. The wrapped rows pass
// only if the cause is found beneath the outer text.
TEST(LANLibrary, ErrorTable) {
  auto api = [](int status, std::chrono::nanoseconds ra = {}) {
    return base::Error::Of(lanclient::APIError{.Status = status, .RetryAfter = ra});
  };
  auto wrapped = [](const base::Error& e) { return base::Errorf("outer: {}", e); };
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
    bool retry;
    // Zero in the rows whose cause carries no HTTP status.
    int status;
  } cases[] = {
      {"401", api(401), "authenticationRequired", false, 401},
      {"403", api(403), "accessDenied", false, 403},
      {"404", api(404), "stationRemoved", false, 404},
      {"429", api(429), "serverError", true, 429},
      {"500", api(500), "serverError", true, 500},
      {"503", api(503), "serverError", true, 503},
      {"400", api(400), "invalidInput", false, 400},
      {"offline", wrapped(netgate::ErrOffline), "offlineMode", false, 0},
      {"changed", lanclient::ErrAudioChanged, "connectionFailed", true, 0},
      {"pin", wrapped(lanclient::ErrFingerprintMismatch), "accessDenied", false, 0},
      {"range", lanclient::ErrRangeIgnored, "serverError", true, 0},
      {"response", lanclient::ErrInvalidResponse, "serverError", true, 0},
      {"id", lanclient::ErrInvalidID, "invalidInput", false, 0},
      {"bad request", lanclient::ErrBadRequest, "invalidInput", false, 0},
      {"plain", lanclient::ErrPlainHTTP, "invalidInput", false, 0},
      {"address", lanclient::ErrInvalidAddress, "invalidInput", false, 0},
      {"redirect", wrapped(lanclient::ErrRedirect), "invalidInput", false, 0},
      {"deadline", wrapped(base::ErrDeadlineExceeded), "connectionTimeout", true, 0},
      {"other", base::Error::New("boom"), "connectionFailed", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = lanError(c.err);
    const playback::SourceError* s = Source(e);
    // The lines after this read through s, so a null ends the whole test here and the later rows
    // are not tried.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.code);
    EXPECT_EQ(s->Retry, c.retry);
    EXPECT_EQ(s->Status, c.status);
  }
  // No error stays no error; lanError does not make one up.
  EXPECT_FALSE(lanError({}));
  // A cancelled call is not a failure of the source: the error comes back with its text unchanged
  // and without a SourceError inside.
  base::Error canceled = wrapped(base::ErrCanceled);
  EXPECT_EQ(lanError(canceled).Text(), canceled.Text());
  EXPECT_EQ(Source(lanError(canceled)), nullptr);
  EXPECT_EQ(Source(lanError(api(429, 7s)))->RetryAfter, base::Duration(7s));
}

// Gives each test its own server and a library that talks to it. Members are destroyed in reverse
// order, so lib_ is let go before srv_ ends.
class LANLibraryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server speaks plain HTTP, which the client has to be told to accept. A failure in SetUp
    // keeps the test body from running with an empty lib_.
    auto c = lanclient::Client::New(
        {.Address = "http://127.0.0.1:" + std::to_string(srv_.Port()), .AllowHTTP = true});
    ASSERT_THAT(c, IsOk());
    lib_ = NewLANLibrary(*c);
  }
  testing::TestServer srv_;
  std::shared_ptr<app::LANLibrary> lib_;
};

TEST_F(LANLibraryServer, StatusAnswers) {
  const base::Context bg = base::Context::Background();
  srv_.Enqueue("GET", "/lan/v1/albums/" + kAlbum, TResponse::Status(500));
  const playback::SourceError* s = nullptr;
  auto r = lib_->ContextTracks(bg, "album", kAlbum);
  ASSERT_FALSE(r);
  s = Source(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "serverError");
  EXPECT_EQ(s->Status, 500);
  EXPECT_TRUE(s->Retry);

  srv_.Enqueue("GET", "/lan/v1/albums/" + kAlbum,
               TResponse::Status(503).Header("Retry-After", "30"));
  // Assigning to r replaces the error that s points into, so s is fetched again below before it is
  // read.
  r = lib_->ContextTracks(bg, "album", kAlbum);
  ASSERT_FALSE(r);
  s = Source(r.error());
  EXPECT_EQ(s->Code, "serverError");
  EXPECT_EQ(s->Status, 503);
  EXPECT_TRUE(s->Retry);

  // No request for a kind the library does not know.
  size_t asked = srv_.Requests().size();
  r = lib_->ContextTracks(bg, "playlist", kAlbum);
  ASSERT_FALSE(r);
  EXPECT_EQ(Source(r.error())->Code, "invalidInput");
  EXPECT_FALSE(Source(r.error())->Retry);
  EXPECT_EQ(srv_.Requests().size(), asked);
}

// The handler sends the whole body with status 200 whatever the request asks for. That suits a
// read from the start, but not one from the middle.
TEST_F(LANLibraryServer, IgnoredRangeAndEndOfStream) {
  const std::string data(1000, 'x');
  srv_.Handle("GET", "/lan/v1/tracks/" + kTrack + "/audio",
              [data](const testing::Request&) { return TResponse::Data(200, "audio/mpeg", data); });
  auto in = lib_->OpenTrack(base::Context::Background(), kTrack);
  ASSERT_THAT(in, IsOk());
  EXPECT_EQ(in->Size, 1000);
  std::vector<std::byte> buf(4096);
  size_t total = 0;
  base::Error end;
  // The bytes are added before the error is looked at, so a read that returns both is counted in
  // full. Any error ends the loop; the check after it tells the end of the stream from a failure.
  while (!end) {
    auto rr = in->In->Read(buf);
    total += rr.n;
    end = rr.err;
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_TRUE(base::io::IsEOF(end)) << end.Text();
  // Seek itself succeeds; the trouble shows only at the next read. The expected code and retry
  // flag are those of the "range" row in ErrorTable.
  ASSERT_THAT(in->In->Seek(10, base::io::Whence::kStart), IsOk());
  auto rr = in->In->Read(buf);
  const playback::SourceError* s = Source(rr.err);
  ASSERT_NE(s, nullptr) << rr.err.Text();
  EXPECT_EQ(s->Code, "serverError");
  EXPECT_TRUE(s->Retry);
  EXPECT_FALSE(in->In->Close());
}

// Query value `name` of a request ("" when absent).
std::string QueryValue(const testing::Request& r, const std::string& name) {
  // With <= an empty query still gets one pass. For "folder=a&cursor=p1" the parts start at 0 and
  // 9; start then becomes 19, past the size of 18, and the loop ends.
  for (size_t start = 0; start <= r.query.size();) {
    size_t end = r.query.find('&', start);
    if (end == std::string::npos) end = r.query.size();
    std::string_view kv(r.query.data() + start, end - start);
    // The equals sign is part of the comparison, so a longer name that begins with `name` does not
    // match. The value is returned as sent, with no percent decoding.
    if (kv.starts_with(name + "=")) return std::string(kv.substr(name.size() + 1));
    start = end + 1;
  }
  return "";
}

std::string TrackJSON(int n) {
  // Doubled braces are literal ones in a fmt string. The number is padded to 22 digits, so n = 3
  // gives an id of 21 zeros and a 3, with the title T3.
  return fmt::format(R"({{"id":"tr_{:022d}","title":"T{}","playable":true}})", n, n);
}

// An artist of `total` tracks served 200 to a page.
void ServeArtist(testing::TestServer& srv, const std::string& id, int total,
                 std::shared_ptr<std::atomic<int>> pages) {
  srv.Handle("GET", "/lan/v1/info", [](const testing::Request&) {
    return TResponse::Data(200, "application/json", R"({"apiVersion":1,"indexRevision":1})");
  });
  srv.Handle("GET", "/lan/v1/artists/" + id, [id](const testing::Request&) {
    return TResponse::Data(200, "application/json",
                           R"({"artist":{"id":")" + id + R"(","name":"Big"},"albums":[]})");
  });
  // The handler outlives this function, so it shares ownership of the counter and copies the
  // total.
  srv.Handle("GET", "/lan/v1/artists/" + id + "/tracks", [total, pages](const testing::Request& r) {
    ++*pages;
    std::string c = QueryValue(r, "cursor");
    // An empty cursor is page 0; "p2" loses its letter and becomes page 2.
    int page = c.empty() ? 0 : std::stoi(c.substr(1));
    std::string items;
    for (int i = page * 200; i < std::min(total, (page + 1) * 200); ++i) {
      if (!items.empty()) items += ",";
      items += TrackJSON(i);
    }
    // For 450 tracks, page 1 covers 200 to 399 and points to "p2"; page 2 holds the last 50 and
    // sends an empty cursor, which ends the listing.
    std::string next = (page + 1) * 200 < total ? fmt::format("p{}", page + 1) : "";
    return TResponse::Data(200, "application/json",
                           fmt::format(R"({{"items":[{}],"nextCursor":"{}"}})", items, next));
  });
}

// All 30000 tracks would take 150 pages. The count of 100 shows that the library stops asking at
// the limit, not merely that it cuts a longer list.
TEST_F(LANLibraryServer, ArtistContextStopsAt20000Tracks) {
  const std::string big = "ar_BBBBBBBBBBBBBBBBBBBBBB", small = "ar_SSSSSSSSSSSSSSSSSSSSSS";
  auto pages = std::make_shared<std::atomic<int>>(0);
  ServeArtist(srv_, big, 30000, pages);
  SONAVEL_ASSERT_OK_AND_ASSIGN(app::LANContextTracks all,
                               lib_->ContextTracks(base::Context::Background(), "artist", big));
  EXPECT_EQ(all.Title, "Big");
  EXPECT_EQ(all.Tracks.size(), 20000u);
  EXPECT_EQ(pages->load(), 100);
  EXPECT_EQ(all.Tracks.back().Title, "T19999");
  // A second counter keeps the small artist's pages out of the first count. This artist is under
  // the limit, so all 450 tracks must arrive.
  auto few = std::make_shared<std::atomic<int>>(0);
  ServeArtist(srv_, small, 450, few);
  SONAVEL_ASSERT_OK_AND_ASSIGN(app::LANContextTracks some,
                               lib_->ContextTracks(base::Context::Background(), "artist", small));
  EXPECT_EQ(some.Tracks.size(), 450u);
}

// The subfolder is listed on both pages, so the library sees its id and must still not ask for its
// content.
TEST_F(LANLibraryServer, FolderContextHasOnlyItsOwnTracks) {
  const std::string folder = "fo_FFFFFFFFFFFFFFFFFFFFFF", sub = "fo_SUBSUBSUBSUBSUBSUBSUBS";
  srv_.Handle("GET", "/lan/v1/info", [](const testing::Request&) {
    return TResponse::Data(200, "application/json", R"({"apiVersion":1,"indexRevision":1})");
  });
  srv_.Handle("GET", "/lan/v1/browse", [folder, sub](const testing::Request& r) {
    if (QueryValue(r, "folder") != folder) return TResponse::Status(404);
    // The first page has tracks 1 and 2 and points to "p1"; the second has track 3 and an empty
    // cursor.
    bool second = QueryValue(r, "cursor") == "p1";
    std::string tracks = second ? TrackJSON(3) : TrackJSON(1) + "," + TrackJSON(2);
    return TResponse::Data(
        200, "application/json",
        fmt::format(
            R"({{"folder":{{"id":"{}","name":"Rock"}},"folders":[{{"id":"{}","name":"Sub"}}],)"
            R"("tracks":[{}],"nextCursor":"{}"}})",
            folder, sub, tracks, second ? "" : "p1"));
  });
  SONAVEL_ASSERT_OK_AND_ASSIGN(app::LANContextTracks got,
                               lib_->ContextTracks(base::Context::Background(), "folder", folder));
  EXPECT_EQ(got.Title, "Rock");
  ASSERT_EQ(got.Tracks.size(), 3u);
  EXPECT_EQ(got.Tracks[2].Title, "T3");
  // Requests without a folder value, such as the one for info, read as an empty string and pass.
  for (const auto& r : srv_.Requests())
    EXPECT_EQ(QueryValue(r, "folder").find(sub), std::string::npos);
}

}  // namespace
}  // namespace sonavel::shell
