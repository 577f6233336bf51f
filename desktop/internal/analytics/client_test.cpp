// The client and its send loop against the fake service's analytics
// endpoint, on a fake clock: the loop tells the test each wait it starts,
// and the test moves the clock.
#include "analytics/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/test_support.h"
#include "analytics/validate.h"
#include "base/queue.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::analytics {
namespace {

using json = nlohmann::json;
using ::sonavel::testing::IsOk;
using ::sonavel::tools::fakeservice::FakeService;
using ::sonavel::tools::fakeservice::Fault;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kCode[] = "K7M2Q9AV";  // a public code with its check symbol

// Tests and the send loop meet at waits_: popping a wait shows that the loop has finished the work
// before it. Request counts, queue length and reports are therefore checked after NextWait, not
// straight after moving the clock.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    svc_->Analytics().SetAPIKey(kKey);
    transport_ = svc_->Transport();
  }
  // Close comes before the bodies are read, so the client has already been told to stop. Tests
  // that closed the client themselves reach this a second time, so Close has to accept repeated
  // calls.
  void TearDown() override {
    if (client_) client_->Close();
    // Every body sent, whatever it was answered, passes the program's own check.
    for (const auto& x : svc_->Requests("analytics")) {
      EXPECT_THAT(ValidateRequest(x.request.body), IsOk());
    }
  }

  // Builds a fresh configuration on each call, so a test can change one field before passing it to
  // Open. The Emit and OnWait hooks capture the fixture and push into its queues.
  Config Cfg() {
    return {.APIKey = base::Secret(std::string_view(kKey)),
            .Enabled = true,
            .Dir = dir_ / "analytics",
            .Version = "v0.1.0+g1",
            .HostOS = "linux",
            .OSVersion = "6.8.0-45-generic",
            .Language = [] { return std::string("en_US.UTF-8"); },
            .HTTPClient = HTTPClientConfig{transport_, 30s},
            .Endpoint = svc_->Url("/2/httpapi"),
            .Clock = &clock_,
            .Emit = [this](diag::Event e) { (void)reports_.TryPush(std::move(e)); },
            .OnWait = [this](base::Duration d) { (void)waits_.TryPush(d); }};
  }
  // A client with consent given; its loop is not started yet.
  Client& Open(Config cfg) {
    // Replaces the client of an earlier Open. By the time Open returns, consent has produced an
    // install ID and any usable stored events are loaded, which lets tests check both without
    // running the loop.
    client_ = Client::New(std::move(cfg));
    client_->SetConsent(true);
    return *client_;
  }
  Client& Open() { return Open(Cfg()); }
  // Starts the loop and takes its first wait.
  void Run() {
    // The first wait is 60 s even when ten or more events are already queued. A test that queues
    // them before Run needs one more NextWait before it looks at the batches.
    client_->Start();
    EXPECT_EQ(NextWait(), 60s);
  }
  void Events(int n) {
    for (int i = 0; i < n; ++i) client_->AppOpened();
  }

  // The next wait the loop starts; fails the test after 30 s of real time.
  base::Duration NextWait() {
    // The limit runs on the system clock because the fake one moves only when the test moves it.
    // With clock_ here, a loop that stopped waiting would hang the test instead of failing it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    auto d = waits_.Pop(ctx);
    cancel();
    if (!d) {
      ADD_FAILURE() << "the send loop started no wait";
      // No test expects a negative wait, so the caller's comparison fails as well.
      return -1s;
    }
    return *d;
  }
  // The reports so far, as "code:kind:status:retryable".
  std::vector<std::string> Reports() {
    // Reading drains the queue, so each call returns just the reports made since the previous
    // call. The back-off test relies on this to see one report per attempt.
    std::vector<std::string> out;
    while (auto e = reports_.TryPop()) {
      // A missing attribute becomes empty text, which keeps the colons in place: a failure without
      // kind or status reads "connectionFailed:::true".
      auto attr = [&](const char* k) -> std::string {
        auto v = e->Attr(k);
        if (!v) return "";
        if (auto* s = std::get_if<std::string>(&*v)) return *s;
        if (auto* i = std::get_if<int64_t>(&*v)) return std::to_string(*i);
        if (auto* b = std::get_if<bool>(&*v)) return *b ? "true" : "false";
        return "?";
      };
      EXPECT_EQ(attr("component"), "analytics");
      out.push_back(e->Code + ":" + attr("kind") + ":" + attr("httpStatus") + ":" +
                    attr("retryable"));
    }
    return out;
  }
  // Events per request body, in arrival order.
  std::vector<size_t> Batches() {
    // Refused and failed requests count too, so a batch that is sent again appears again. One
    // event that fails once and then succeeds gives 1, 1.
    std::vector<size_t> out;
    for (const auto& x : svc_->Requests("analytics")) {
      out.push_back(json::parse(x.request.body)["events"].size());
    }
    return out;
  }
  json Body(size_t i) { return json::parse(svc_->Requests("analytics").at(i).request.body); }
  std::vector<json> QueueFile() {
    return json::parse(dir_.Read("analytics/analytics-queue.json")).get<std::vector<json>>();
  }

  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<base::http::Transport> transport_;
  base::Queue<base::Duration> waits_{base::Queue<base::Duration>::kUnbounded};
  base::Queue<diag::Event> reports_{base::Queue<diag::Event>::kUnbounded};
  // Declared last and so destroyed first: this reference goes while the clock and the queues used
  // by its hooks still exist.
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, NineEventsWaitForTheTimerTheTenthSendsAtOnce) {
  Open();
  Run();
  Events(9);
  // One second short of the timer. The tenth event then has to wake the loop by itself, since the
  // clock does not move again before the send.
  clock_.Advance(59s);
  EXPECT_THAT(Batches(), ::testing::IsEmpty());
  Events(1);
  EXPECT_EQ(NextWait(), 60s);  // sent, and waiting again
  EXPECT_THAT(Batches(), ElementsAre(10));
  Events(3);
  // The wait began anew after the send at 59 s, so the three later events need a full 60 s of
  // their own.
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(10, 3));
  EXPECT_EQ(client_->QueueLen(), 0u);

  auto x = svc_->Requests("analytics").at(0);
  EXPECT_EQ(x.request.method, "POST");
  // The configured "v0.1.0+g1" loses its leading v and its build suffix, both here and in
  // app_version.
  EXPECT_EQ(x.request.Get("User-Agent"), "Sonavel/0.1.0");
  EXPECT_EQ(x.request.Get("Content-Type"), "application/json");
  const json first = Body(0);
  for (const json& e : first["events"]) {
    EXPECT_EQ(e["app_version"], "0.1.0");
    EXPECT_EQ(e["device_id"], client_->InstallID());
  }
  EXPECT_EQ(Body(0)["api_key"], kKey);
  EXPECT_THAT(Reports(), ::testing::IsEmpty());
}

TEST_F(ClientTest, BatchesHoldTenEventsOfOneInstallAndUser) {
  Open();
  // Queued before the loop starts, so a single wake has to send everything, including the last
  // batch of five that would not cause a wake alone.
  Events(25);
  Run();
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(10, 10, 5));

  client_->SetAccount(kCode);
  // Five events are too few for a wake and would fit one batch. The change of user between them
  // splits them into 3 and 2.
  Events(3);
  client_->SetAccount("");
  Events(2);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(10, 10, 5, 3, 2));
  const json signedIn = Body(3), signedOut = Body(4);
  for (const json& e : signedIn["events"]) EXPECT_EQ(e["user_id"], kCode);
  for (const json& e : signedOut["events"]) EXPECT_FALSE(e.contains("user_id"));
}

TEST_F(ClientTest, TooLargeHalvesTheBatchesUntilTheQueueEmpties) {
  // One refusal is enough: the batch of 10 is refused, the limit falls to 5, and the 20 events
  // still queued go out as four batches of 5.
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(413)), IsOk());
  Open();
  Events(20);
  Run();
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(10, 5, 5, 5, 5));
  Events(10);  // the queue emptied: full batches again
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(10, 5, 5, 5, 5, 10));

  // A single event the service finds too large is dropped without a word.
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(413)), IsOk());
  Events(1);
  clock_.Advance(60s);
  // The ordinary 60 s shows that dropping the event counts as progress and starts no back-off,
  // which would have been 30 s.
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_EQ(client_->QueueLen(), 0u);
  EXPECT_THAT(Batches(), ElementsAre(10, 5, 5, 5, 5, 10, 1));
  EXPECT_THAT(Reports(), ::testing::IsEmpty());
}

TEST_F(ClientTest, ServerErrorsBackOffDoublingToAnHourAndASuccessResets) {
  // Nine failures cover the whole curve: 30 s doubles up to 1920 s, the next step of 3840 s is
  // capped at 3600 s, and a ninth wait shows that the cap holds.
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(500), 9), IsOk());
  Open();
  Run();
  Events(1);
  clock_.Advance(60s);
  for (auto wait : {30s, 60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}) {
    EXPECT_EQ(NextWait(), wait);
    EXPECT_THAT(Reports(), ElementsAre("serverError::500:true"));
    // The event stays queued through each failure; only an accepted request removes it here.
    EXPECT_EQ(client_->QueueLen(), 1u);
    clock_.Advance(wait);
  }
  EXPECT_EQ(NextWait(), 60s);  // the tenth attempt went through
  EXPECT_EQ(client_->QueueLen(), 0u);
  EXPECT_EQ(Batches().size(), 10u);

  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(503)), IsOk());
  Events(1);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 30s);  // from the start again
  EXPECT_THAT(Reports(), ElementsAre("serverError::503:true"));
}

TEST_F(ClientTest, TooManyRequestsWaitsThirtySecondsAndResetsTheBackoff) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(500)), IsOk());
  // The faults are answered in the order they were added. If the 429 counted as one more failure,
  // the second wait would be 60 s and the third 120 s.
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(429)), IsOk());
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(500)), IsOk());
  Open();
  Run();
  Events(1);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 30s);  // 500
  clock_.Advance(30s);
  EXPECT_EQ(NextWait(), 30s);  // 429
  clock_.Advance(30s);
  EXPECT_EQ(NextWait(), 30s);  // 500, doubling from the start
  // Two reports for three refusals: the 429 is retried without being reported.
  EXPECT_THAT(Reports(), ElementsAre("serverError::500:true", "serverError::500:true"));
  clock_.Advance(30s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_EQ(client_->QueueLen(), 0u);
}

TEST_F(ClientTest, ARedirectDropsTheBatchAndIsNotFollowed) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Redirect(302)), IsOk());
  Open();
  Run();
  Events(2);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_EQ(client_->QueueLen(), 0u);
  // Following the redirect or retrying the batch would both risk a second request here. The batch
  // is given up after one, with a report marked as not retryable.
  EXPECT_EQ(svc_->Requests("analytics").size(), 1u);
  EXPECT_THAT(Reports(), ElementsAre("invalidInput::302:false"));
}

TEST_F(ClientTest, AWakeDuringABackoffSendsNothing) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(502)), IsOk());
  Open();
  Run();
  Events(1);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 30s);
  clock_.Advance(10s);
  // One kept event plus nine makes ten, which would normally send at once. During a back-off the
  // wake only makes the loop wait again for what is left, 30 s less the 10 s passed.
  Events(9);                   // ten waiting: a wake
  EXPECT_EQ(NextWait(), 20s);  // the rest of the back-off
  EXPECT_EQ(svc_->Requests("analytics").size(), 1u);
  clock_.Advance(20s);
  EXPECT_EQ(NextWait(), 60s);
  // The kept event and the nine new ones leave together once the back-off ends.
  EXPECT_THAT(Batches(), ElementsAre(1, 10));
}

TEST_F(ClientTest, OfflineModeIsARequestWithoutAnAnswer) {
  auto gate = netgate::Gate::New();
  gate->SetOffline(true);
  Config cfg = Cfg();
  // The gate sits between the client and the real transport, so an offline request fails before it
  // reaches the service. The client treats that as a lost connection: it reports it, keeps the
  // event and backs off.
  cfg.HTTPClient = HTTPClientConfig{gate->RoundTripper(transport_), 30s};
  Open(std::move(cfg));
  Run();
  Events(1);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 30s);
  EXPECT_THAT(Reports(), ElementsAre("connectionFailed:::true"));
  EXPECT_TRUE(svc_->Requests("analytics").empty());
  EXPECT_EQ(client_->QueueLen(), 1u);
}

TEST_F(ClientTest, TheThousandAndFirstEventPushesOutTheOldest) {
  Open();
  // The bound is inclusive, so this makes 1001 events, q0 to q1000. The loop is not started, so
  // nothing is sent and only the limit of 1000 can remove q0.
  for (int i = 0; i <= 1000; ++i) client_->SearchPerformed(fmt::format("q{}", i), i);
  EXPECT_EQ(client_->QueueLen(), 1000u);
  client_->Close();
  std::vector<json> q = QueueFile();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.front()["event_properties"]["search_text"], "q1");
  EXPECT_EQ(q.back()["event_properties"]["search_text"], "q1000");
}

TEST_F(ClientTest, WithdrawingConsentDuringARequestForgetsEverything) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Stall(0)), IsOk());
  Open();
  const std::string first = client_->InstallID();
  ASSERT_TRUE(dir_.Exists("analytics/analytics.json"));
  Run();
  Events(10);
  // Consent must be withdrawn while a request is open, so the test first waits until the service
  // has received it.
  ASSERT_THAT(svc_->WaitForRequests("analytics", 1, 30s), IsOk());
  // Leftovers of interrupted writes, in both naming forms, have to go along with the two real
  // files. The unrelated notes.txt shows that the folder is not simply emptied.
  for (const char* stray : {".analytics.json.tmp-1a2b3c", "analytics.json.tmp",
                            ".analytics-queue.json.tmp-x", "analytics-queue.json.tmp"}) {
    dir_.Write(std::string("analytics/") + stray, "{}");
  }
  dir_.Write("analytics/notes.txt", "kept");
  client_->SetConsent(false);
  EXPECT_EQ(NextWait(), 60s);  // the cancelled flush came back
  // A request cancelled by the withdrawal is not a failure and leaves no report.
  EXPECT_THAT(Reports(), ::testing::IsEmpty());
  EXPECT_EQ(client_->QueueLen(), 0u);
  EXPECT_EQ(client_->InstallID(), "");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "analytics")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ElementsAre("notes.txt"));

  client_->SetConsent(true);
  EXPECT_NE(client_->InstallID(), "");
  // A new consent must not be linked to the earlier one, so the old install ID may not return.
  EXPECT_NE(client_->InstallID(), first);
  EXPECT_EQ(client_->QueueLen(), 0u);
  EXPECT_EQ(json::parse(dir_.Read("analytics/analytics.json")),
            json({{"installId", client_->InstallID()}}));
  svc_->Release();
}

TEST_F(ClientTest, CloseDuringARequestKeepsTheBatchInTheQueueFile) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Stall(0)), IsOk());
  Open();
  Run();
  Events(10);
  ASSERT_THAT(svc_->WaitForRequests("analytics", 1, 30s), IsOk());
  client_->Close();
  // A batch stays in the queue until it is answered, so closing in the middle of the request saves
  // all ten events.
  EXPECT_EQ(QueueFile().size(), 10u);
  EXPECT_EQ(client_->QueueLen(), 10u);
  EXPECT_THAT(Reports(), ::testing::IsEmpty());
  client_->SetConsent(false);  // does nothing after Close
  // The previous test shows that withdrawing consent deletes this file. After Close the call is
  // ignored, so the file remains.
  EXPECT_TRUE(dir_.Exists("analytics/analytics-queue.json"));
  svc_->Release();
}

TEST_F(ClientTest, TheQueueFileLoadsOnlyValidEventsOfTheCurrentInstall) {
  dir_.Write("analytics/analytics.json", R"({"installId":"ins_1a"})");
  Json mine = ValidEvent("ins_1a", "evt_1");
  Json other = ValidEvent("ins_2b", "evt_2");
  Json bad = ValidEvent("ins_1a", "evt_3");
  // This makes the event fail validation although its install ID is right. Together with the other
  // install's event, the number and the string, four of the six entries are skipped, leaving evt_1
  // and evt_4.
  bad["os_name"] = "android";
  Json late = ValidEvent("ins_1a", "evt_4");
  dir_.Write("analytics/analytics-queue.json", fmt::format("[{},{},{},5,\"x\",{}]", mine.dump(),
                                                           other.dump(), bad.dump(), late.dump()));
  Open();
  EXPECT_EQ(client_->InstallID(), "ins_1a");
  EXPECT_EQ(client_->QueueLen(), 2u);
  Run();
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  ASSERT_THAT(Batches(), ElementsAre(2));
  // Sent exactly as they were stored.
  const std::string body = svc_->Requests("analytics").at(0).request.body;
  // Searching for the whole serialized text also catches a change of member order or escaping,
  // which a comparison of parsed values would miss.
  EXPECT_NE(body.find(mine.dump()), std::string::npos);
  EXPECT_NE(body.find(late.dump()), std::string::npos);
}

TEST_F(ClientTest, BrokenFilesLoadNothingAndGetANewInstallID) {
  // Each pair is the ID file, then the queue file. The ID cases are cut-off JSON, an ID with
  // another prefix, and an array instead of an object; the queue cases are an empty list, an
  // object and plain text.
  const std::pair<std::string, std::string> files[] = {
      {"{", "[]"}, {R"({"installId":"evt_1a"})", "{}"}, {"[]", "not json"}};
  for (const auto& [id, queue] : files) {
    dir_.Write("analytics/analytics.json", id);
    dir_.Write("analytics/analytics-queue.json", queue);
    Open();
    EXPECT_TRUE(client_->InstallID().starts_with("ins_")) << id;
    EXPECT_EQ(client_->QueueLen(), 0u) << queue;
    // Closed before the next round writes its files, so that this client's own saving cannot
    // replace them.
    client_->Close();
  }
  EXPECT_THAT(Reports(), ::testing::IsEmpty());
}

TEST_F(ClientTest, ConsentWithoutAKeyKeepsAnInstallIDAndNothingElse) {
  Config cfg = Cfg();
  cfg.APIKey = base::Secret();
  Open(std::move(cfg));
  EXPECT_TRUE(client_->InstallID().starts_with("ins_"));
  EXPECT_EQ(json::parse(dir_.Read("analytics/analytics.json")),
            json({{"installId", client_->InstallID()}}));
  Run();
  // Twelve events would be enough for a wake, but without a key none of them enters the queue. The
  // loop still runs and keeps its 60 s rhythm.
  Events(12);
  EXPECT_EQ(client_->QueueLen(), 0u);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  client_->Close();
  EXPECT_TRUE(svc_->Requests("analytics").empty());
  EXPECT_FALSE(dir_.Exists("analytics/analytics-queue.json"));
}

TEST_F(ClientTest, AccountUserIDs) {
  Open();
  // The code is ignored rather than sent, so the first queued event has no user_id.
  client_->SetAccount("K7M2Q9AA");  // a wrong check symbol
  client_->AppOpened();
  client_->SetAccount(kCode);
  client_->AppOpened();
  const std::string id = client_->InstallID();
  // The event queued under the account stays, with its old install ID; only later events carry the
  // new one.
  client_->ClearAccount();  // signed out: a new install ID
  const std::string next = client_->InstallID();
  EXPECT_NE(next, id);
  EXPECT_EQ(json::parse(dir_.Read("analytics/analytics.json"))["installId"], next);
  client_->ClearAccount();  // no account: nothing changes
  EXPECT_EQ(client_->InstallID(), next);
  client_->AppOpened();
  client_->Close();
  std::vector<json> q = QueueFile();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_FALSE(q[0].contains("user_id"));
  EXPECT_EQ(q[1]["user_id"], kCode);
  EXPECT_EQ(q[1]["device_id"], id);  // queued events keep their install ID
  EXPECT_FALSE(q[2].contains("user_id"));
  EXPECT_EQ(q[2]["device_id"], next);
}

TEST_F(ClientTest, SigningOutUnderTheKillSwitchDropsTheSignedInEvents) {
  Open();
  client_->SetAccount(kCode);
  Events(2);
  client_->SetAccount("");
  Events(1);
  // Signed in again because ClearAccount does nothing without an account.
  client_->SetAccount(kCode);
  client_->SetKillSwitch(true);
  client_->ClearAccount();
  // The two signed-in events go and the signed-out one stays. Without the kill switch, signing out
  // leaves queued events alone, as the test above shows.
  EXPECT_EQ(client_->QueueLen(), 1u);
}

TEST_F(ClientTest, TheKillSwitchHoldsTheQueueAndReleasingItResumes) {
  Open();
  Events(3);
  Run();
  client_->SetKillSwitch(true);
  Events(20);
  // Events made under the kill switch are discarded, not held back: 3 remain, not 23.
  EXPECT_EQ(client_->QueueLen(), 3u);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_TRUE(svc_->Requests("analytics").empty());
  client_->SetKillSwitch(false);
  // Releasing the switch sends nothing by itself here. Three events are below the wake count, so
  // they leave on the next timer.
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);
  EXPECT_THAT(Batches(), ElementsAre(3));
}

TEST_F(ClientTest, PrivateFolderAndFiles) {
  auto dir = dir_.MakeDir("analytics");
  // The folder starts out readable by others, so the 0700 below proves that the client tightens an
  // existing folder too.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  Open();
  Events(1);
  client_->Close();
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask removes the file type bits and keeps the permissions with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "analytics.json"), 0600u);
  EXPECT_EQ(mode(dir / "analytics-queue.json"), 0600u);
}

TEST_F(ClientTest, AFolderThatCannotBeWrittenIsReportedAndStateStaysInMemory) {
  // A regular file as the parent makes creating the folder fail for any user, whereas permission
  // bits would not stop root.
  dir_.Write("file", "x");
  Config cfg = Cfg();
  cfg.Dir = dir_ / "file" / "analytics";
  Open(std::move(cfg));
  EXPECT_THAT(Reports(), ElementsAre("internal:installID::false"));
  EXPECT_TRUE(client_->InstallID().starts_with("ins_"));
  Events(2);
  EXPECT_EQ(client_->QueueLen(), 2u);
  client_->Close();
  EXPECT_THAT(Reports(), ElementsAre("internal:queue::false"));
  EXPECT_EQ(client_->QueueLen(), 2u);
}

// The key leaves the client only inside request bodies: not in headers,
// addresses, files, or reports.
TEST_F(ClientTest, TheKeyOccursOnlyInRequestBodies) {
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(500)), IsOk());
  ASSERT_THAT(svc_->Fail("analytics", Fault::Status(400)), IsOk());
  std::vector<diag::Event> seen;
  Config cfg = Cfg();
  cfg.Emit = [&](diag::Event e) {
    // Reports() drains its queue and keeps only a summary, so whole events are copied here to be
    // serialized and searched at the end.
    seen.push_back(e);
    (void)reports_.TryPush(std::move(e));
  };
  Open(std::move(cfg));
  client_->SetAccount(kCode);
  Run();
  Events(10);
  EXPECT_EQ(NextWait(), 30s);  // 500
  clock_.Advance(30s);
  EXPECT_EQ(NextWait(), 60s);  // 400: dropped
  Events(2);
  clock_.Advance(60s);
  EXPECT_EQ(NextWait(), 60s);  // sent
  // Three unsent events make Close write a queue file, so the folder scan below has stored events
  // to look at.
  Events(3);
  client_->Close();
  EXPECT_THAT(Reports(), ElementsAre("serverError::500:true", "invalidInput::400:false"));

  const std::string key = kKey;
  std::vector<tools::fakeservice::Exchange> xs = svc_->Requests("analytics");
  ASSERT_EQ(xs.size(), 3u);
  for (const auto& x : xs) {
    EXPECT_NE(x.request.body.find(key), std::string::npos);
    EXPECT_EQ(x.request.target.find(key), std::string::npos);
    for (const auto& h : x.request.headers) {
      EXPECT_EQ(h.value.find(key), std::string::npos) << h.name;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "analytics")) {
    EXPECT_EQ(dir_.Read("analytics/" + e.path().filename().string()).find(key), std::string::npos)
        << e.path();
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const diag::Event& e : seen) {
    std::string line;
    ASSERT_THAT(e.appendJSON(line), IsOk());
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sonavel::analytics
