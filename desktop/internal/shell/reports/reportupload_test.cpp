/*
 * Covers the two gates in front of an upload (the locale switch and the HTTPS check), the upload
 * itself, and the on-disk list of sent reports. The upload tests share a fixture that runs a TLS
 * test server and a transport configured with that server's CA, so requests go through a real
 * client and the server's record of them can be inspected. The store tests work in a temporary
 * directory and check the file's bytes and mode as well as what Load returns.
 */
#include "shell/reports/reportupload.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/compress/compress.h"
#include "base/files/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kGoodID[] = "dr_1y2p0ij32e8e7";

// The country part decides, in either letter case and after "_" or "-". Text after "." or "@" does
// not count, so "en_US.ru" stays available, and a language that merely begins with "ru", as in
// "rus_US", is no match. A bare "RU" is refused, while an empty locale is allowed.
TEST(UploadAvailable, SwitchAndLocales) {
  struct Case {
    const char* locale;
    bool want;
  };
  const Case cases[] = {
      {"en_US.UTF-8", true}, {"ru_RU.UTF-8", false}, {"en_RU", false}, {"en-ru", false},
      {"en_US.ru", true},    {"en_US@ru", true},     {"RU", false},    {"", true},
      {"de.UTF-8@ru", true}, {"_ru", false},         {"rus_US", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UploadAvailable(c.locale, "on"), c.want) << c.locale;
    EXPECT_FALSE(UploadAvailable(c.locale, "off")) << c.locale;
    // The switch value is compared exactly: "On" leaves uploads off even for locales that pass
    // with "on".
    EXPECT_FALSE(UploadAvailable(c.locale, "On")) << c.locale;
    EXPECT_FALSE(UploadAvailable(c.locale)) << c.locale;  // this build's switch
  }
}

TEST(NewUploader, RefusesAnythingButPlainHTTPS) {
  // Besides plain http, the list holds user info with and without a password, an empty host and
  // text that is no URL. The transport can be null because nothing is sent here.
  for (const char* bad : {"http://reports.example/v1", "https://me@reports.example/v1",
                          "https:///v1", "https://me:pw@reports.example/", "not a url", ""}) {
    EXPECT_THAT(NewUploader(bad, nullptr), ErrorIs(ErrReportNotHTTPS)) << bad;
  }
  EXPECT_THAT(NewUploader("https://reports.example/v1", nullptr), IsOk());
}

// Bytes of `n` length that gzip at the default level to exactly `target`
// bytes: incompressible noise, its length adjusted until the stored blocks
// come out right.
std::string CompressingTo(size_t target) {
  // A fixed seed gives the same noise on each run, so the search below ends the same way every
  // time.
  std::mt19937 rng(7);
  std::string pool(target + 4096, '\0');
  for (char& c : pool) c = static_cast<char>(rng());
  size_t n = target;
  for (int i = 0; i < 64; ++i) {
    auto gz = base::compress::GzipCompress(std::string_view(pool).substr(0, n), 6);
    if (!gz) return "";
    if (gz->size() == target) return pool.substr(0, n);
    // Moves the length by the amount the last try missed. With a target of 1000 and a result of
    // 1023 bytes, n drops from 1000 to 977. The 4096 spare bytes in the pool leave room for n to
    // grow past the target.
    n = n + target - gz->size();
  }
  // An empty string means that no length was found in 64 tries; callers must assert that the
  // result is not empty before using it.
  return "";
}

// Pairs a TLS server with a transport that gets the server's CA certificate and no proxy. Members
// are destroyed in reverse order, so the fixture lets go of its transport before the server goes
// away.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() : srv_({.tls = true}) {
    base::http::TransportOptions o;
    o.proxy = nullptr;
    o.tls.caPem = srv_.CaPem();
    transport_ = base::http::Transport::New(std::move(o));
  }
  std::unique_ptr<Uploader> Make() {
    auto up = NewUploader(srv_.Url("/v1/reports"), transport_);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and null is returned; each test then stops on its own ASSERT_TRUE.
    EXPECT_THAT(up, IsOk());
    return up ? std::move(*up) : nullptr;
  }
  TestServer srv_;
  std::shared_ptr<base::http::Transport> transport_;
};

TEST_F(UploadTest, SendsGzippedJSONWithoutUserAgentAndReturnsTheID) {
  srv_.Handle("POST", "/v1/reports", [](const auto&) {
    return Response::Text(201, std::string(R"({"reportID":")") + kGoodID + R"("})");
  });
  auto up = Make();
  ASSERT_TRUE(up);
  const std::string report = R"({"kind":"manual","events":[]})";
  EXPECT_THAT(up->Upload(base::Context::Background(), report), IsOkAndHolds(kGoodID));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Get("Content-Encoding"), "gzip");
  // Has is checked rather than an empty value, so the header must be absent altogether.
  EXPECT_FALSE(reqs[0].Has("User-Agent"));
  EXPECT_THAT(base::compress::GzipDecompress(reqs[0].body, 1 << 20), IsOkAndHolds(report));
}

TEST_F(UploadTest, StatusesAndBadAnswers) {
  struct Case {
    const char* name;
    Response resp;
    const base::ErrorId* want;
  };
  // Only a 201 with a well-formed "dr" ID counts as success. The 200 case carries a valid ID and
  // is still refused, and the "st" ID shows that the prefix matters.
  const Case cases[] = {
      {"bad ID", Response::Text(201, R"({"reportID":"st_1y2p0ij32e8e7"})"), &ErrReportRefused},
      {"not JSON", Response::Text(201, "dr_1y2p0ij32e8e7"), &ErrReportRefused},
      {"ID not a string", Response::Text(201, R"({"reportID":5})"), &ErrReportRefused},
      {"413", Response::Status(413), &ErrReportTooLarge},
      {"429", Response::Status(429), &ErrTooManyReports},
      {"503", Response::Status(503), &ErrUploadNotAvailable},
      {"200", Response::Text(200, R"({"reportID":"dr_1y2p0ij32e8e7"})"), &ErrReportRefused},
      {"302", Response::Redirect(302, "/elsewhere"), &ErrReportRefused},
  };
  // This target would answer with a valid ID, so a client that followed the 302 would report
  // success and fail the case.
  srv_.Handle("POST", "/elsewhere", [](const auto&) {
    return Response::Text(201, R"({"reportID":"dr_1y2p0ij32e8e7"})");
  });
  auto up = Make();
  ASSERT_TRUE(up);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued for each upload, which keeps answers and cases in step.
    srv_.Enqueue("POST", "/v1/reports", c.resp);
    EXPECT_THAT(up->Upload(base::Context::Background(), "{}"), ErrorIs(*c.want));
  }
  // The redirect was not followed.
  for (const auto& r : srv_.Requests()) EXPECT_EQ(r.path, "/v1/reports");
}

TEST_F(UploadTest, CompressedSizeLimitAndUnreachableServer) {
  srv_.Handle("POST", "/v1/reports", [](const auto&) {
    return Response::Text(201, std::string(R"({"reportID":")") + kGoodID + R"("})");
  });
  auto up = Make();
  ASSERT_TRUE(up);
  const std::string atLimit = CompressingTo(kMaxCompressedReport);
  const std::string overLimit = CompressingTo(kMaxCompressedReport + 1);
  ASSERT_FALSE(atLimit.empty());
  ASSERT_FALSE(overLimit.empty());
  // The limit applies to the compressed size and includes its end: kMaxCompressedReport bytes
  // pass, one more is refused. The oversized report goes first so that a request count of zero
  // proves it was turned down before anything was sent.
  EXPECT_THAT(up->Upload(base::Context::Background(), overLimit), ErrorIs(ErrReportTooLarge));
  EXPECT_EQ(srv_.RequestCount(), 0u);
  EXPECT_THAT(up->Upload(base::Context::Background(), atLimit), IsOkAndHolds(kGoodID));
  EXPECT_EQ(srv_.RequestCount(), 1u);

  srv_.Stop();
  EXPECT_THAT(up->Upload(base::Context::Background(), "{}"), ErrorIs(ErrReportUnreachable));
}

// Seconds count from the Unix epoch, so 1700000020 is 2023-11-14T22:13:40Z.
SentReport At(std::string id, int64_t secs) {
  return {std::move(id), base::timeutil::Time{} + std::chrono::seconds(secs)};
}

// The letter repeats after 26 values, and the number at the end keeps the IDs apart: 0 gives
// dr_1a0 and 26 gives dr_1a26.
std::string ID(int i) {
  // Distinct valid "dr" IDs.
  return "dr_1" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

TEST(FileSentStore, KeepsTheNewestTwentyNewestFirstOwnerOnly) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "Sonavel" / "sent-reports.json";
  FileSentStore store(path);
  // Neither the file nor its "Sonavel" directory exists yet; loading must yield an empty list, and
  // the first Add must create both.
  EXPECT_THAT(store.Load(), IsEmpty());
  // With 21 reports and room for 20, ID(0) is the one that falls out, leaving ID(20) first and
  // ID(1) last.
  for (int i = 0; i < 21; ++i) ASSERT_THAT(store.Add(At(ID(i), 1700000000 + i)), IsOk());
  std::vector<SentReport> got = store.Load();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), At(ID(20), 1700000020));
  EXPECT_EQ(got.back(), At(ID(1), 1700000001));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::files::ReadFile(path, 1 << 20);
  ASSERT_THAT(text, IsOk());
  EXPECT_TRUE(text->starts_with(R"([{"at":"2023-11-14T22:13:40Z","id":"dr_1u20"})")) << *text;
}

TEST(FileSentStore, DamagedFileReadsEmptyAndForeignIDsAreDropped) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "sent-reports.json";
  FileSentStore store(path);
  // The JSON breaks off in the middle of a value. The Add that follows must still succeed and
  // replace the damaged content.
  ASSERT_THAT(base::files::WriteAtomic(path, "[{\"id\":"), IsOk());
  EXPECT_THAT(store.Load(), IsEmpty());
  ASSERT_THAT(store.Add(At(kGoodID, 10)), IsOk());
  EXPECT_THAT(store.Load(), ElementsAre(At(kGoodID, 10)));

  // Both entries are well formed, so only the "st" prefix can be the reason the first one is
  // dropped; the rest of the list survives.
  ASSERT_THAT(base::files::WriteAtomic(path, R"([{"id":"st_1a","at":"2024-01-01T00:00:00Z"},)"
                                             R"({"id":"dr_1b","at":"2024-01-01T00:00:00Z"}])"),
              IsOk());
  ASSERT_EQ(store.Load().size(), 1u);
  EXPECT_EQ(store.Load()[0].ID, "dr_1b");
}

TEST(FileSentStore, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "sent-reports.json";
  ASSERT_THAT(FileSentStore(path).Add(At(kGoodID, 10)), IsOk());
  base::files::Ops ops;
  // Fails the last step of an atomic write, after the new content has been written beside the old
  // file.
  ops.renameat = [](int, const char*, int, const char*) {
    errno = EIO;
    return -1;
  };
  FileSentStore failing(path, &ops);
  EXPECT_FALSE(failing.Add(At("dr_1c", 20)).has_value());
  // A new store reads what is on disk, not anything the failing store may hold in memory.
  EXPECT_THAT(FileSentStore(path).Load(), ElementsAre(At(kGoodID, 10)));
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sent-")) << e.path();
  }
}

}  // namespace
}  // namespace sonavel::shell
