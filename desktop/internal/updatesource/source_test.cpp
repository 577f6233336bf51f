// The update source end to end: against the fake service's signed release
// files and version API, and against a release the test builds and serves
// altered on the loopback test server; with a self-updater played by the
// test.
#include "updatesource/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json/scan.h"
#include "base/queue.h"
#include "contracts/release/release.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/test_server.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/releases.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::updatesource {
namespace {

namespace release = contracts::release;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::tools::fakeservice::FakeService;
using ::sonavel::tools::fakeservice::Fault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using TestResponse = ::sonavel::testing::Response;
using Counts = std::map<std::string, uint64_t>;

// Reads a stream to its end, at most `limit` bytes; the first error other
// than the end is returned with what came before it in `got`.
base::Result<std::string> ReadAll(base::io::ReadCloser& s, size_t limit,
                                  std::string* got = nullptr) {
  std::string out;
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    base::io::ReadResult r = s.Read(buf);
    // Bytes are taken before the error is looked at, because one read may return both; what
    // arrived with a failure then still shows up in `got`.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (got) *got = out;
    if (base::io::IsEOF(r.err)) break;
    // On an error the stream is left open for the caller, who still owns it and may read it again
    // to see how it behaves after the failure.
    if (r.err) return r.err;
    if (out.size() > limit) return base::Error::New("test: stream over its limit");
  }
  (void)s.Close();
  return out;
}

// Plays the framework's self-updater: at most 1 MiB of manifest, whose
// "version", "url" and "signature" must be there; an offer only for a
// version newer than the running one; the archive read to its end through
// Open, and installed only when the manifest's signature verifies over it
// with the updater's own key.
class TestUpdater {
 public:
  struct Offer {
    std::string version, url, signature;
  };
  // `src` is held by reference and must outlive the updater. The update key is passed only here;
  // the source's Config carries the checksum key instead.
  TestUpdater(framework::updater::UpdateSource& src, std::string running,
              std::vector<uint8_t> updateKey)
      : src_(src), running_(std::move(running)), key_(std::move(updateKey)) {}

  // A version that is not newer, or does not parse, gives an empty offer and not an error; a
  // missing or non-string member is an error.
  base::Result<std::optional<Offer>> Check(const base::Context& ctx) {
    SONAVEL_ASSIGN_OR_RETURN(framework::updater::Stream s, src_.Manifest(ctx, false));
    SONAVEL_ASSIGN_OR_RETURN(std::string text, ReadAll(*s, 1 << 20));
    SONAVEL_ASSIGN_OR_RETURN(base::json::Document doc, base::json::Parse(text));
    Offer o;
    // Each name is paired with the address of the field it fills, so one loop both requires the
    // member and stores it.
    for (auto [name, out] : {std::pair{"version", &o.version}, std::pair{"url", &o.url},
                             std::pair{"signature", &o.signature}}) {
      auto v = doc.Root().Find(name);
      if (!v || !v->IsString()) return base::Error::New(std::string("test: no ") + name);
      *out = v->String();
    }
    auto offered = versioncheck::ParseVersion(o.version);
    auto running = versioncheck::ParseVersion(running_);
    if (!offered || !running || !running->Less(*offered)) return std::optional<Offer>();
    return std::optional<Offer>(o);
  }

  // Reading to the end matters, as the source's verdict on size and digest comes only with the
  // last read. The manifest's signature is then checked over the whole archive with key_,
  // independently of the source's checksum list.
  base::Result<std::string> Install(const base::Context& ctx, const Offer& o) {
    SONAVEL_ASSIGN_OR_RETURN(framework::updater::Stream s, src_.Open(ctx, o.url));
    SONAVEL_ASSIGN_OR_RETURN(std::string archive, ReadAll(*s, 1 << 30));
    SONAVEL_ASSIGN_OR_RETURN(auto sig, base::Base64Decode(o.signature));
    SONAVEL_RETURN_IF_ERROR(base::crypto::Ed25519Verify(key_, base::AsBytes(archive), sig));
    return archive;
  }

 private:
  framework::updater::UpdateSource& src_;
  std::string running_;
  std::vector<uint8_t> key_;
};

// What a refusal event says, as "code:kind:retryable".
std::string Describe(const diag::Event& e) {
  auto text = [&](const char* k) {
    auto v = e.Attr(k);
    return v ? std::get<std::string>(*v) : std::string();
  };
  auto retry = e.Attr("retryable");
  // These expectations run for each event described, so a test that calls Events also checks that
  // its events carry neither error text nor an HTTP status. A missing "retryable" reads as
  // "final".
  EXPECT_EQ(text("component"), "update.source");
  EXPECT_FALSE(e.Attr("err").has_value());
  EXPECT_FALSE(e.Attr("httpStatus").has_value());
  return e.Code + ":" + text("kind") + ":" +
         (retry && std::get<bool>(*retry) ? "retryable" : "final");
}

// The fake service and the source share clock_, which moves only when a test advances it, so a
// retry wait or a deadline never passes by itself. Tests that need time to pass run Manifest on
// another thread and advance the clock from their own.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    transport_ = svc_->Transport();
  }

  // Settings that pass the constructor's checks, for tests to break or replace one at a time.
  // Target, platform and timeouts are left out and take their defaults: linux-amd64 and 120 s for
  // a check. The callbacks capture `this`, so a source made from them must not be used after the
  // fixture is gone.
  Config Cfg() {
    auto& rel = svc_->Releases();
    return {.feedBase = rel.FeedBase(),
            .siteBase = rel.SiteBase(),
            .key = rel.ChecksumKey(),
            .current = [this] { return running_; },
            // The version client's own 5 s limit runs on real time, so the
            // only timers on the test's clock are the source's.
            .latest = latestFromClient(
                versioncheck::NewClient(transport_, "framework-updater",
                                        svc_->Url(std::string(versioncheck::kPath)), "linux"),
                {1s, 3s}, clock_),
            .transport = transport_,
            .emit = [this](diag::Event e) { (void)events_.TryPush(std::move(e)); },
            .clock = &clock_,
            .onRetryWait = [this](base::Duration d) { (void)waits_.TryPush(d); }};
  }
  std::shared_ptr<Source> New() { return Source::New(Cfg()); }

  // Empties the queue, so each call sees only the events since the last one; loops over cases rely
  // on that to compare one case at a time.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = events_.TryPop()) out.push_back(Describe(*e));
    return out;
  }
  // Lets a fetch retry through its wait (the check's deadline is the other timer).
  void Wait(base::Duration want) {
    // The limit runs on the system clock, since one on clock_ would never pass: a retry that does
    // not come fails the test after 30 s instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    auto d = waits_.Pop(ctx);
    cancel();
    ASSERT_TRUE(d) << "no retry wait";
    EXPECT_EQ(*d, want);
    // Both timers must be set before the clock moves. Advancing earlier would let the wait start
    // after the jump, and then nothing would end it.
    ASSERT_TRUE(clock_.BlockUntilTimers(2));
    clock_.Advance(*d);
  }
  std::string ArchiveURL(std::string_view version = "1.4.0") {
    return svc_->Releases().FeedBase() + release::ArchiveName(version, "linux-amd64");
  }

  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<base::http::Transport> transport_;
  // Read through the callback in Cfg at each check, so setting it changes what later checks
  // compare with.
  std::string running_ = "1.3.0";
  // Filled from whichever thread runs the source and drained by the test; being unbounded, it does
  // not turn an event away for lack of room.
  base::Queue<diag::Event> events_{base::Queue<diag::Event>::kUnbounded};
  base::Queue<base::Duration> waits_{base::Queue<base::Duration>::kUnbounded};
  base::Context bg_ = base::Context::Background();
};

// The whole path: a manifest newer than 1.3.0 is vetted and offered, and its archive is read
// through Open and checked with the update key. Nothing may be counted or reported on the way.
TEST_F(SourceTest, ANewerReleaseIsVettedAndItsArchiveStreamsVerified) {
  auto src = New();
  TestUpdater up(*src, running_, svc_->Releases().UpdateKey());
  auto offer = up.Check(bg_);
  ASSERT_THAT(offer, IsOk());
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.4.0");
  EXPECT_EQ((*offer)->url, ArchiveURL());
  auto installed = up.Install(bg_, **offer);
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(*installed, svc_->Releases().Archive("linux-amd64"));
  // The manifest is handed out exactly as fetched, and Open may be repeated.
  auto m = src->Manifest(bg_, true);
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(ReadAll(**m, 1 << 20),
              ::sonavel::testing::IsOkAndHolds(svc_->Releases().Manifest("linux-amd64")));
  auto again = src->Open(bg_, ArchiveURL());
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(ReadAll(**again, 1 << 30), IsOk());
  EXPECT_THAT(src->Refusals(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
  auto x = svc_->Requests("updates.archive").at(0);
  // The archive fetch and the version request are made by different clients, but must go out under
  // the same User-Agent.
  EXPECT_EQ(x.request.Get("User-Agent"), "framework-updater");
  EXPECT_EQ(svc_->Requests("versions").at(0).request.Get("User-Agent"), "framework-updater");
}

TEST_F(SourceTest, AReleaseNotNewerIsShownButNeverOpened) {
  // One running version equals the manifest's 1.4.0 and one is above it. Both fail the strict
  // comparison, so the manifest is still returned but no archive is stored.
  for (std::string running : {"1.4.0", "1.5.0"}) {
    SCOPED_TRACE(running);
    running_ = running;
    svc_->ClearRequests();
    auto src = New();
    TestUpdater up(*src, running_, svc_->Releases().UpdateKey());
    auto offer = up.Check(bg_);
    ASSERT_THAT(offer, IsOk());
    EXPECT_FALSE(offer->has_value());
    // An updater that ignored the version still gets no archive.
    EXPECT_THAT(src->Open(bg_, ArchiveURL()), ErrorIs(ErrNotVetted));
    EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x5.url", 1)));
    EXPECT_THAT(Events(), ElementsAre("invalidInput:x5.url:final"));
    // The address is the real one and the service would answer it, so the refusal has to come
    // before a request is made.
    EXPECT_TRUE(svc_->Requests("updates.archive").empty());
  }
}

TEST_F(SourceTest, TheManifestMustBeTheLatestPublishedVersion) {
  struct Case {
    std::string latest;
    const base::ErrorId* err;
    std::string code;
  };
  // The manifest says 1.4.0. A latest version of 1.3.9 puts it above, 1.4.1 puts it below, and
  // "1.4" does not parse as a version.
  const Case cases[] = {
      {"1.3.9", &ErrAboveLatest, "x2.above-latest"},
      {"1.4.1", &ErrBelowLatest, "x2.below-latest"},
      {"1.4", &ErrLatestInvalid, "x2.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    svc_->Releases().SetVersions("linux", {.latest = c.latest});
    auto src = New();
    EXPECT_THAT(src->Manifest(bg_, false), ErrorIs(*c.err));
    EXPECT_THAT(src->Open(bg_, ArchiveURL()), ErrorIs(ErrNotVetted));
    // Two refusals per row: the check's own, and "x5.url" because the failed check left no archive
    // to open. The counts have no order, so the events below show which came first.
    EXPECT_THAT(src->Refusals(), UnorderedElementsAre(Pair(c.code, 1), Pair("x5.url", 1)));
    EXPECT_THAT(Events(),
                ElementsAre("invalidInput:" + c.code + ":final", "invalidInput:x5.url:final"));
  }
  // With the published version equal to the manifest's, the same service passes, so the failures
  // above came from the comparison alone.
  svc_->Releases().SetVersions("linux", {.latest = "1.4.0"});
  auto src = New();
  auto err = src->Manifest(bg_, false);
  ASSERT_THAT(err, IsOk());
}

TEST_F(SourceTest, AFailedCheckForgetsTheVettedArchive) {
  auto src = New();
  // The first check stores the archive; the second fails at the list, after the old entry was
  // dropped. If the entry were kept until a new one replaced it, Open would still serve the
  // address from the first check.
  ASSERT_THAT(src->Manifest(bg_, false), IsOk());
  ASSERT_THAT(svc_->Fail("updates.list", Fault::Status(404)), IsOk());
  EXPECT_THAT(src->Manifest(bg_, false), ::testing::Not(IsOk()));
  EXPECT_THAT(src->Open(bg_, ArchiveURL()), ErrorIs(ErrNotVetted));
}

TEST_F(SourceTest, FetchFailuresAreCountedByStep) {
  struct Case {
    std::string endpoint;
    Fault fault;
    std::string code;
    std::string event;
  };
  // The step in a code says which fetch failed; list and signature share "x3". An altered list and
  // an altered signature break the same verification, so both give "UL1". The statuses are 404 and
  // not 503, because nothing here advances the clock and a retried status would wait for ever.
  const Case cases[] = {
      {"updates.manifest", Fault::Status(404), "x1.status",
       "networkUnavailable:x1.status:retryable"},
      {"updates.list", Fault::Status(404), "x3.status", "networkUnavailable:x3.status:retryable"},
      {"updates.signature", Fault::Status(404), "x3.status",
       "networkUnavailable:x3.status:retryable"},
      {"updates.list", Fault::Oversize(), "x3.too-large", "invalidInput:x3.too-large:final"},
      {"updates.signature", Fault::Oversize(), "x3.too-large", "invalidInput:x3.too-large:final"},
      {"updates.manifest", Fault::Redirect(302), "x1.redirect", "invalidInput:x1.redirect:final"},
      {"updates.signature", Fault::WrongSignature(), "UL1", "invalidInput:UL1:final"},
      {"updates.list", Fault::WrongSignature(), "UL1", "invalidInput:UL1:final"},
      {"updates.manifest", Fault::Malformed(), "UM1", "invalidInput:UM1:final"},
      {"versions", Fault::Status(404), "x2.api", "networkUnavailable:x2.api:retryable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.code);
    ASSERT_THAT(svc_->Fail(c.endpoint, c.fault), IsOk());
    auto src = New();
    auto m = src->Manifest(bg_, false);
    ASSERT_FALSE(m);
    EXPECT_THAT(src->Refusals(), ElementsAre(Pair(c.code, 1)));
    EXPECT_THAT(Events(), ElementsAre(c.event));
    // Shows that the fault was used up, so the failure came from it and nothing is left over for
    // the next row.
    EXPECT_EQ(svc_->PendingFaults(), 0u);
  }
}

TEST_F(SourceTest, AWrongSignatureIsTheChecksumListsRule) {
  ASSERT_THAT(svc_->Fail("updates.signature", Fault::WrongSignature()), IsOk());
  auto src = New();
  auto m = src->Manifest(bg_, false);
  ASSERT_FALSE(m);
  // check returns the contract's error as it is, without a step mark, so both its type and its
  // exact text must come through.
  const release::Error* e = base::As<release::Error>(m.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Rule, "UL1");
  EXPECT_EQ(m.error().Text(),
            "signature UL1: UPDATE-SHA256SUMS.sig does not verify with the checksum key");
}

TEST_F(SourceTest, AManifestFailingThreeTimesCountsOnce) {
  // Three faults match the three attempts that the default waits of 1 s and 3 s allow. They make
  // one refusal, because the source gets only the final error from the fetcher.
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(503), 3), IsOk());
  auto src = New();
  // Manifest blocks during its waits, so it needs a thread of its own while this one moves the
  // clock.
  auto m = std::async(std::launch::async, [&] { return src->Manifest(bg_, false); });
  Wait(1s);
  Wait(3s);
  auto r = m.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<statusError>(r.error())->Code, 503);
  EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x1.status", 1)));
  EXPECT_THAT(Events(), ElementsAre("networkUnavailable:x1.status:retryable"));
  EXPECT_EQ(svc_->Requests("updates.manifest").size(), 3u);
}

TEST_F(SourceTest, TheVersionAPIIsAskedAgainAfterOneAndThreeSeconds) {
  ASSERT_THAT(svc_->Fail("versions", Fault::Status(503), 2), IsOk());
  auto src = New();
  auto m = std::async(std::launch::async, [&] { return src->Manifest(bg_, false); });
  // onRetryWait tells only of fetch retries, so the version API's waits are seen through the
  // clock: after request n the nearest timer must be the wait, the check's deadline being further
  // off. After the two failures the third request is answered.
  for (auto [n, wait] : {std::pair{1u, 1s}, std::pair{2u, 3s}}) {
    ASSERT_THAT(svc_->WaitForRequests("versions", n, 30s), IsOk());
    ASSERT_TRUE(clock_.BlockUntilTimers(2));  // the check's deadline and the wait
    EXPECT_EQ(*clock_.NextTimer() - clock_.Monotonic(), wait);
    clock_.Advance(wait);
  }
  EXPECT_THAT(m.get(), IsOk());
  EXPECT_EQ(svc_->Requests("versions").size(), 3u);
  EXPECT_THAT(src->Refusals(), IsEmpty());
}

TEST_F(SourceTest, TheWholeCheckHasTwoMinutes) {
  Config cfg = Cfg();
  base::Queue<int> asked(base::Queue<int>::kUnbounded);
  // Holds the check inside the version request until its context ends. It signals first, so the
  // clock is advanced only when the deadline's timer is already set.
  cfg.latest = [&](const base::Context& ctx) -> base::Result<std::string> {
    (void)asked.TryPush(1);
    ctx.Wait();
    return ctx.Err();
  };
  auto src = Source::New(std::move(cfg));
  auto m = std::async(std::launch::async, [&] { return src->Manifest(bg_, false); });
  auto [ctx, cancel] = base::WithTimeout(bg_, base::SystemClock(), 30s);
  ASSERT_TRUE(asked.Pop(ctx));
  cancel();
  // Exactly the default total, which the error text below shows as "2m0s".
  clock_.Advance(120s);
  auto r = m.get();
  EXPECT_THAT(r, ErrorIs(ErrCheckTimeout));
  EXPECT_THAT(r, ErrorHasText("updatesource: the check took longer than its total deadline "
                              "(2m0s): updatesource: the version list of the API is not "
                              "available: context deadline exceeded"));
  EXPECT_FALSE(base::Is(r.error(), ErrAPIUnavailable));  // kept as text only
  EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x6.check-timeout", 1)));
  EXPECT_THAT(Events(), ElementsAre("networkUnavailable:x6.check-timeout:retryable"));
}

TEST_F(SourceTest, ACancelledCheckCountsNothing) {
  Config cfg = Cfg();
  auto [ctx, cancel] = base::WithCancel(bg_);
  // Cancels the caller's context in the middle of the check. checkLatest wraps the error in
  // ErrAPIUnavailable, so this also shows that a cancellation outranks the code "x2.api".
  cfg.latest = [&, c = cancel](const base::Context& inner) -> base::Result<std::string> {
    c();
    return inner.Err();
  };
  auto src = Source::New(std::move(cfg));
  EXPECT_THAT(src->Manifest(ctx, false), ErrorIs(base::ErrCanceled));
  EXPECT_THAT(src->Refusals(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SourceTest, BadSettingsFailEveryCall) {
  auto site = svc_->Releases().SiteBase();
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string text;
  };
  // Each change breaks one setting of a good Config, and the exact text shows which check caught
  // it. The target rows run with the default platform: "windows-amd64" is a known target that does
  // not fit it, while "linux-riscv64" is not known at all.
  const Case cases[] = {
      {"http feed", [](Config& c) { c.feedBase = "http://127.0.0.1/updates/"; },
       "updatesource: bad configuration: feed: updatesource: the URL is not HTTPS"},
      {"no trailing slash", [](Config& c) { c.feedBase.pop_back(); },
       "updatesource: bad configuration: feed: the base does not end with a slash"},
      {"site with a query", [&](Config& c) { c.siteBase = site + "?x"; },
       "updatesource: bad configuration: site: updatesource: the URL has a query, a fragment, "
       "or user info"},
      {"31-byte key", [](Config& c) { c.key.pop_back(); },
       "updatesource: bad configuration: the checksum key is not an Ed25519 public key"},
      {"no transport", [](Config& c) { c.transport = nullptr; },
       "updatesource: bad configuration: no transport"},
      {"no latest", [](Config& c) { c.latest = nullptr; },
       "updatesource: bad configuration: no version source"},
      {"windows on linux", [](Config& c) { c.target = "windows-amd64"; },
       "updatesource: bad configuration: target \"windows-amd64\" does not match linux-amd64"},
      {"an unknown target", [](Config& c) { c.target = "linux-riscv64"; },
       "updatesource: bad configuration: unknown update target \"linux-riscv64\""},
      {"universal off darwin", [](Config& c) { c.target = "darwin-universal"; },
       "updatesource: bad configuration: target \"darwin-universal\" does not run on linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Cfg();
    c.change(cfg);
    auto src = Source::New(std::move(cfg));
    EXPECT_THAT(src->Manifest(bg_, false), ErrorHasText(c.text));
    EXPECT_THAT(src->Open(bg_, ArchiveURL()), ErrorIs(ErrBadConfig));
    EXPECT_THAT(src->Manifest(bg_, false), ErrorIs(ErrBadConfig));
    // A bad setting is counted at each call, not once at construction: two Manifest calls and one
    // Open make three.
    EXPECT_THAT(src->Refusals(), ElementsAre(Pair("config", 3)));
    EXPECT_THAT(Events(), ElementsAre("invalidInput:config:final", "invalidInput:config:final",
                                      "invalidInput:config:final"));
  }
  // With a configuration error no fetcher is made, so the service must have seen no request from
  // the rows above.
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(SourceTest, RefusalsAreACopy) {
  auto src = New();
  EXPECT_THAT(src->Refusals(), IsEmpty());
  EXPECT_THAT(src->Open(bg_, ArchiveURL()), ErrorIs(ErrNotVetted));
  Counts c = src->Refusals();
  // Changes to the returned map must not reach the source, which still answers with its own single
  // refusal.
  c["x5.url"] = 99;
  c["other"] = 1;
  EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x5.url", 1)));
}

TEST_F(SourceTest, TheProductionSourceIsSoundAndGoesThroughItsTransport) {
  // Offline, nothing leaves: the manifest fetch is refused at once.
  auto gate = netgate::Gate::New();
  gate->SetOffline(true);
  auto src = Production([] { return std::string("0.1.0"); }, gate->RoundTripper(transport_));
  auto m = src->Manifest(bg_, false);
  // The gate's error must still be found through the "x1" mark. classify has no code of its own
  // for it, which gives "x1.network".
  EXPECT_THAT(m, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(src->Refusals().count("x1.network"), 1u);
  // Even without a transport a source is made, and it fails when it is used. The version source is
  // missing then too, but the transport is the one named.
  auto without = Production([] { return std::string("0.1.0"); }, nullptr);
  EXPECT_THAT(without->Manifest(bg_, false),
              ErrorHasText("updatesource: bad configuration: no transport"));
}

// A release the test signs itself and serves on the loopback test server,
// so its archive can be served altered.
class AlteredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = base::crypto::Ed25519Generate();
    ASSERT_THAT(k, IsOk());
    key_ = std::move(*k);
    archive_ = std::string(300000, '\0');
    // Each step adds 131 modulo 251, so neighbouring bytes differ, and the content is the same in
    // each run.
    for (size_t i = 0; i < archive_.size(); ++i) archive_[i] = static_cast<char>(i * 131 % 251);
    // Has to follow the key and the archive, as Publish hashes the one and signs with the other.
    Publish(srv_.Url("/updates/" + release::ArchiveName("1.5.0", "linux-amd64")));
    srv_.HandlePrefix("GET", "/updates/", [this](const ::sonavel::testing::Request& req) {
      if (req.path.ends_with(".json"))
        return TestResponse::Data(200, "application/json", manifest_);
      // The handler may run on a thread of the server while a test replaces the answer through
      // Serve, hence the lock.
      std::scoped_lock l(mu_);
      return archiveAnswer_;
    });
    srv_.Handle("GET", "/releases/1.5.0/UPDATE-SHA256SUMS",
                [this](const auto&) { return TestResponse::Data(200, "text/plain", list_); });
    srv_.Handle("GET", "/releases/1.5.0/UPDATE-SHA256SUMS.sig",
                [this](const auto&) { return TestResponse::Data(200, "", sig_); });
    base::http::TransportOptions o;
    o.proxy = nullptr;
    o.tls.caFile = srv_.CaFile().string();
    transport_ = base::http::Transport::New(std::move(o));
    Serve(TestResponse::Data(200, "application/gzip", archive_));
  }

  // Signs a manifest naming `url` and the list over it and the archive.
  void Publish(std::string url) {
    // The list holds the manifest's hash and the signature covers the list, so a new url means
    // rebuilding all three, in this order. The archive's hash comes from archive_ and not from the
    // answer set by Serve, which is what lets an altered answer be noticed.
    manifest_ = R"({"version":"1.5.0","url":")" + url + R"(","size":)" +
                std::to_string(archive_.size()) + R"(,"signature":"c2ln"})";
    list_ = base::crypto::Sha256Hex(archive_) + "  " +
            release::ArchiveName("1.5.0", "linux-amd64") + "\n" +
            base::crypto::Sha256Hex(manifest_) + "  " + release::ManifestName("linux-amd64") + "\n";
    auto sig = base::crypto::Ed25519Sign(key_.seed.RevealBytes(), base::AsBytes(list_));
    ASSERT_THAT(sig, IsOk());
    sig_.assign(reinterpret_cast<const char*>(sig->data()), sig->size());
  }
  void Serve(TestResponse r) {
    std::scoped_lock l(mu_);
    archiveAnswer_ = std::move(r);
  }
  std::shared_ptr<Source> New() {
    return Source::New({.feedBase = srv_.Url("/updates/"),
                        .siteBase = srv_.Url("/releases/"),
                        .key = {key_.publicKey.begin(), key_.publicKey.end()},
                        .current = [] { return std::string("1.4.0"); },
                        .latest = [](const base::Context&) -> base::Result<std::string> {
                          return std::string("1.5.0");
                        },
                        .transport = transport_,
                        .emit = [this](diag::Event e) { (void)events_.TryPush(std::move(e)); },
                        .clock = &clock_});
  }
  std::string URL() { return srv_.Url("/updates/" + release::ArchiveName("1.5.0", "linux-amd64")); }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = events_.TryPop()) out.push_back(Describe(*e));
    return out;
  }

  base::FakeClock clock_;
  ::sonavel::testing::TestServer srv_{{.tls = true}};
  std::shared_ptr<base::http::Transport> transport_;
  base::crypto::Ed25519KeyPair key_;
  std::string archive_, manifest_, list_, sig_;
  std::mutex mu_;
  TestResponse archiveAnswer_;  // guarded by mu_
  base::Queue<diag::Event> events_{base::Queue<diag::Event>::kUnbounded};
  base::Context bg_ = base::Context::Background();
};

TEST_F(AlteredTest, TheUnalteredArchivePasses) {
  auto src = New();
  ASSERT_THAT(src->Manifest(bg_, false), IsOk());
  auto s = src->Open(bg_, URL());
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(ReadAll(**s, 1 << 30), ::sonavel::testing::IsOkAndHolds(archive_));
  EXPECT_THAT(src->Refusals(), IsEmpty());
}

TEST_F(AlteredTest, AnAnnouncedLengthOtherThanTheSizeIsRefusedAtOpen) {
  // Here the body's real length is announced: 300001 and then 299999, against a manifest size of
  // 300000. Open refuses both from the length alone, before there is a stream to read.
  for (std::string body : {archive_ + "x", archive_.substr(1)}) {
    Serve(TestResponse::Data(200, "application/gzip", body));
    auto src = New();
    ASSERT_THAT(src->Manifest(bg_, false), IsOk());
    auto s = src->Open(bg_, URL());
    EXPECT_THAT(s, ErrorIs(ErrWrongSize));
    EXPECT_THAT(
        s, ErrorHasText(::testing::HasSubstr(", manifest " + std::to_string(archive_.size()))));
    EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x5.size", 1)));
    EXPECT_THAT(Events(), ElementsAre("invalidInput:x5.size:final"));
  }
}

TEST_F(AlteredTest, UnannouncedArchivesAreCheckedByteForByte) {
  std::string changed = archive_;
  // Flips one bit and keeps the length, so only the digest can tell.
  changed[123456] ^= 0x01;
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    const base::ErrorId* err;  // null: a release rule
    std::string code;
  };
  // A chunked answer announces no length, so Open lets it through and the stream has to notice.
  // 300001 bytes fail at the surplus byte and 299999 at the early end. The changed byte fails only
  // at the end, when the digest is complete, whether or not the length was announced.
  const Case cases[] = {
      {"one byte more", archive_ + "x", true, &ErrWrongSize, "x5.size"},
      {"one byte less", archive_.substr(0, archive_.size() - 1), true, &ErrWrongSize, "x5.size"},
      {"one byte changed", changed, true, nullptr, "UM6"},
      {"one byte changed, announced", changed, false, nullptr, "UM6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse r = TestResponse::Data(200, "application/gzip", c.body);
    if (c.chunked) r.Chunked();
    Serve(std::move(r));
    auto src = New();
    ASSERT_THAT(src->Manifest(bg_, false), IsOk());
    auto s = src->Open(bg_, URL());
    ASSERT_THAT(s, IsOk());
    std::string got;
    // `got` keeps what came before the failure: 299999 bytes for the short body and 300000 for the
    // other three.
    auto all = ReadAll(**s, 1 << 30, &got);
    ASSERT_FALSE(all);
    if (c.err) {
      EXPECT_THAT(all, ErrorIs(*c.err));
    } else {
      const release::Error* e = base::As<release::Error>(all.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Rule, "UM6");
    }
    // Never more than the manifest's size is passed on.
    EXPECT_EQ(got.size(), std::min(c.body.size(), archive_.size()));
    // Later reads keep failing, and the failure counts once.
    std::vector<std::byte> buf(16);
    EXPECT_FALSE(base::io::IsEOF((*s)->Read(buf).err));
    (void)(*s)->Close();
    EXPECT_THAT(src->Refusals(), ElementsAre(Pair(c.code, 1)));
    EXPECT_THAT(Events(), ElementsAre("invalidInput:" + c.code + ":final"));
  }
}

TEST_F(AlteredTest, AStallingArchiveCountsStalled) {
  // The server sends 1000 bytes and holds the rest until Release, so the reader waits on a body
  // that stays open.
  Serve(TestResponse::Data(200, "application/gzip", archive_.substr(0, 1000))
            .Stall()
            .Then(0ms, archive_.substr(1000)));
  auto src = New();
  ASSERT_THAT(src->Manifest(bg_, false), IsOk());
  auto s = src->Open(bg_, URL());
  ASSERT_THAT(s, IsOk());
  auto all = std::async(std::launch::async, [&] { return ReadAll(**s, 1 << 30); });
  // Four quarters of the stall time; the speed window (120 s) is never reached.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clock_.AdvanceToNextTimer());
  // 60 s have passed, so the timer still pending, 60 s ahead, is the end of the speed window. The
  // stall limit must therefore be what ended the download.
  EXPECT_EQ(clock_.NextTimer(), clock_.Monotonic() + 60s);
  EXPECT_THAT(all.get(), ErrorIs(ErrStalled));
  EXPECT_THAT(src->Refusals(), ElementsAre(Pair("x5.stalled", 1)));
  EXPECT_THAT(Events(), ElementsAre("networkUnavailable:x5.stalled:retryable"));
  srv_.Release();
}

TEST_F(AlteredTest, ACancelledDownloadCountsNothing) {
  Serve(TestResponse::Data(200, "application/gzip", archive_.substr(0, 1000))
            .Stall()
            .Then(0ms, archive_.substr(1000)));
  auto src = New();
  ASSERT_THAT(src->Manifest(bg_, false), IsOk());
  auto [ctx, cancel] = base::WithCancel(bg_);
  auto s = src->Open(ctx, URL());
  ASSERT_THAT(s, IsOk());
  auto all = std::async(std::launch::async, [&] { return ReadAll(**s, 1 << 30); });
  // Manifest, list, signature and archive make four requests; the latest version comes from a
  // lambda and asks the server nothing.
  ASSERT_THAT(srv_.WaitForRequests(4, 30s), IsOk());
  cancel();
  // verifyBody reports a cancelled read like other failures; it is the classification that leaves
  // it uncounted.
  EXPECT_THAT(all.get(), ErrorIs(base::ErrCanceled));
  EXPECT_THAT(src->Refusals(), IsEmpty());
  EXPECT_THAT(Events(), IsEmpty());
  srv_.Release();
}

TEST_F(AlteredTest, ClosingEarlyGivesNoVerdict) {
  auto src = New();
  ASSERT_THAT(src->Manifest(bg_, false), IsOk());
  auto s = src->Open(bg_, URL());
  ASSERT_THAT(s, IsOk());
  std::vector<std::byte> buf(100);
  // 100 of 300000 bytes are read. Size and digest are judged only at the end or at a surplus byte,
  // so closing here reaches neither finish nor fail.
  EXPECT_EQ((*s)->Read(buf).n, 100u);
  (void)(*s)->Close();
  EXPECT_THAT(src->Refusals(), IsEmpty());
}

TEST_F(AlteredTest, AnArchiveOnAnotherHostBreaksTheReleaseContract) {
  // The manifest is published again with a foreign address and the list signed anew, so hashes and
  // signature agree and only the rule on the address can fail.
  Publish("https://elsewhere.example/updates/" + release::ArchiveName("1.5.0", "linux-amd64"));
  auto src = New();
  auto m = src->Manifest(bg_, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(base::As<release::Error>(m.error())->Rule, "UM4");
  EXPECT_THAT(src->Refusals(), ElementsAre(Pair("UM4", 1)));
  // An address that was not vetted is refused without a request.
  const size_t before = srv_.RequestCount();
  // The server does hold the archive at this address, yet the failed check has stored nothing to
  // match it.
  EXPECT_THAT(src->Open(bg_, URL()), ErrorIs(ErrNotVetted));
  EXPECT_EQ(srv_.RequestCount(), before);
}

}  // namespace
}  // namespace sonavel::updatesource
