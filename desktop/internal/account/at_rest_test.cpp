// After sign-in, device linking, refreshes, re-authentication, an e-mail
// change and sign-out, no file below the user's folders and no diagnostic
// event holds an access, refresh or link token: the session lives only in
// the (encrypting) keyring and in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <set>

#include "account/keyring_util.h"
#include "account/program_util.h"
#include "base/timeutil/timeutil.h"
#include "diag/log.h"
#include "platform/linux/secret_service.h"

namespace sonavel::account {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using testutil::Program;
using testutil::ProgramOptions;
using namespace std::chrono_literals;

constexpr char kEmail[] = "listener@example.org";

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the JSON callers see as text that does not parse.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Stamp(base::WallTime t) {
  return base::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// The session flag and the link-step record as start-up keeps them: files
// in the product folder of the configuration folder.
class FileFlag : public SessionFlag {
 public:
  explicit FileFlag(fs::path path) : path_(std::move(path)) {}
  bool Has() override { return fs::exists(path_); }
  void Set(bool on) override {
    // The error code overloads keep a failing file operation from throwing out of a method that
    // returns nothing.
    std::error_code ec;
    if (!on) {
      fs::remove(path_, ec);
      return;
    }
    fs::create_directories(path_.parent_path(), ec);
    ::chmod(path_.parent_path().c_str(), 0700);
    // Append mode creates the file if it is missing and leaves an existing one as it is. Only its
    // existence matters to Has(), so nothing is written.
    std::ofstream(path_, std::ios::app).close();
    ::chmod(path_.c_str(), 0600);
  }

 private:
  fs::path path_;
};

// Keeps a single record as a small JSON object with the stage and two times. The link itself is
// not part of it, which the test checks by counting the members.
class FileLinkSteps : public LinkStepStore {
 public:
  explicit FileLinkSteps(fs::path path) : path_(std::move(path)) {}
  void Clear() override {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::optional<LinkStepRecord> Load() override {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return std::nullopt;
    // With exceptions turned off, broken text yields a discarded value, which the is_object() test
    // on the next line rejects.
    auto j = nlohmann::json::parse(ReadAll(path_), nullptr, false);
    // The object test has to come first, as looking up a name in an array would throw. A missing
    // savedAt turns into null here and so fails the string test.
    if (!j.is_object() || !j["savedAt"].is_string()) return std::nullopt;
    auto saved = base::timeutil::ParseRFC3339(j["savedAt"].get<std::string>());
    if (!saved) return std::nullopt;
    return LinkStepRecord{
        .Stage = static_cast<LinkStage>(j.value("stage", 0)),
        .SavedAt = std::chrono::time_point_cast<base::WallTime::duration>(*saved)};
  }
  void Save(const LinkStepRecord& r) override {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    nlohmann::json j = {{"stage", static_cast<int>(r.Stage)},
                        {"savedAt", Stamp(r.SavedAt)},
                        {"expiresAt", Stamp(r.ExpiresAt)}};
    // The record is written beside its target and then renamed over it, so a reader finds the old
    // record or the new one, not half of one. A failed rename removes the temporary file.
    fs::path tmp = path_.string() + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << j.dump();
    ::chmod(tmp.c_str(), 0600);
    fs::rename(tmp, path_, ec);
    if (ec) fs::remove(tmp, ec);
  }

 private:
  fs::path path_;
};

// Sets an environment variable for the test's lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // A variable that was unset before is unset again and not left as an empty string, which
    // programs may treat differently.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every token the client sent to the fake: bearers and the secrets in bodies.
void CollectSent(const fake::FakeService& svc, std::set<std::string>& out) {
  for (const fake::Exchange& x : svc.Requests()) {
    std::string auth = x.request.Get("Authorization");
    // The seven characters of "Bearer " are cut off, since a leaked token would most likely stand
    // in a file without them.
    if (auth.starts_with("Bearer ")) out.insert(auth.substr(7));
    auto j = nlohmann::json::parse(x.request.body, nullptr, false);
    // Requests without a JSON object as body, such as a GET, have nothing more to collect.
    if (!j.is_object()) continue;
    for (const char* key : {"refreshToken", "token"}) {
      if (j.contains(key) && j[key].is_string()) out.insert(j[key].get<std::string>());
    }
  }
}

// The files below `root` that hold one of `secrets`, and how many files there are.
std::pair<std::vector<std::string>, size_t> FilesHolding(const fs::path& root,
                                                         const std::set<std::string>& secrets) {
  std::vector<std::string> holding;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The count lets the caller rule out a hollow success: finding no secret means nothing if no
    // file was searched.
    ++files;
    std::string content = ReadAll(e.path());
    for (const std::string& s : secrets) {
      // A path is listed once for each secret found in it, so it can repeat. The callers check
      // only that the list is empty.
      if (content.find(s) != std::string::npos) holding.push_back(e.path().string());
    }
  }
  return {holding, files};
}

// Sees only the tokens current at the moment of the call, so it has to run after each step that
// may replace them. Earlier tokens stay in the set.
void CollectHeld(Program& p, std::set<std::string>& out) {
  if (auto s = p.M().Current()) out.insert(std::string(s->RefreshToken.Reveal()));
  if (auto t = p.M().AccessToken(base::Context::Background())) {
    out.insert(std::string(t->Reveal()));
  }
}

TEST(AtRestTest, NoSecretInFilesOrDiagnostics) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  TempDir home;
  // The variables are set before the keyring, the log and the programs start, so that whatever
  // looks up the user's folders lands below the temporary home.
  EnvVar envHome("HOME", home.Path().string());
  EnvVar envConfig("XDG_CONFIG_HOME", (home / "config").string());
  EnvVar envData("XDG_DATA_HOME", (home / "data").string());
  EnvVar envState("XDG_STATE_HOME", (home / "state").string());
  EnvVar envCache("XDG_CACHE_HOME", (home / "cache").string());

  auto keyring = testutil::Keyring::Start(home.Path());
  ASSERT_THAT(keyring, IsOk());
  platform::linux::SecretService store;
  store.BusAddress = keyring->Address();

  std::shared_ptr<diag::Log> log = diag::Log::Open(home / "state" / "sonavel" / "logs", "");
  diag::SetDefault(log);

  base::FakeClock clock;
  auto svc = testutil::StartFake(clock);
  ASSERT_TRUE(svc);
  fs::path product = home / "config" / "Sonavel";
  FileFlag flag(product / "account-session");
  FileLinkSteps steps(product / "account-link-step");
  std::set<std::string> secrets;
  {
    // The inner block destroys both programs before the final scan, so whatever they write while
    // closing is searched too.
    Program host(*svc, clock,
                 ProgramOptions{.secretStore = &store, .sessionFlag = &flag, .linkSteps = &steps});
    host.SignIn(kEmail);
    // The session must really have been stored, or the search would say nothing about the keyring.
    ASSERT_TRUE(host.V().Persisted);
    EXPECT_TRUE(fs::exists(product / "account-session"));
    CollectHeld(host, secrets);

    // A device link, copied, claimed and approved.
    Program fresh(*svc, clock, ProgramOptions{.label = "Tablet"});
    fresh.C().CheckAvailability();
    fresh.Idle();
    host.C().StartLinkHost();
    host.Idle();
    auto copy = host.C().LinkForCopy();
    ASSERT_TRUE(copy);
    // The bare token is taken out of the URL, so it is found even where the rest of the link is
    // absent.
    secrets.insert(*ParseLinkInput(copy->URL.Reveal()));
    host.C().MarkLinkCopied();
    host.Idle();
    auto record = nlohmann::json::parse(ReadAll(product / "account-link-step"));
    EXPECT_EQ(record["stage"], StageCopied);
    // Save() writes exactly three members, stage, savedAt and expiresAt; a further one could carry
    // the link.
    EXPECT_EQ(record.size(), 3u);
    // Signed in, with a link shown: the keyring, the flag, the link step.
    auto [holding, files] = FilesHolding(home.Path(), secrets);
    EXPECT_THAT(holding, ::testing::IsEmpty());
    EXPECT_GE(files, 4u);
    fresh.C().StartLinkClaim();
    fresh.C().SubmitLink(std::string(copy->URL.Reveal()));
    fresh.Idle();
    clock.Advance(3s);
    host.Idle();
    fresh.Idle();
    host.C().ApproveLink();
    host.Idle();
    clock.Advance(3s);
    fresh.Idle();
    ASSERT_EQ(fresh.V().Step, StepSignedIn);
    CollectHeld(fresh, secrets);
    host.C().ParkLinkHost();  // the finished link's area closes
    ASSERT_EQ(host.V().Mode, ModeNone);

    // Refreshes that rotate the stored session.
    for (int i = 0; i < 2; ++i) {
      clock.Advance(1h);
      host.C().RefreshDevices();
      host.Idle();
      // Collected inside the loop because the next round replaces these tokens, and a replaced
      // token must not lie in a file either.
      CollectHeld(host, secrets);
    }
    ASSERT_EQ(host.V().Step, StepSignedIn);

    // An e-mail change behind a fresh PIN.
    svc->Accounts().SetReauthAge(5min);
    clock.Advance(6min);
    host.C().StartEmailChange();
    host.C().SubmitNewEmail("new@example.org");
    host.Idle();
    ASSERT_TRUE(host.V().Reauth);
    host.C().RequestPIN(kEmail);
    host.Idle();
    host.C().Verify(*svc->Accounts().Pin(kEmail));
    host.Idle();
    ASSERT_EQ(host.V().EmailPhase, EmailConfirmPIN);
    host.C().ConfirmNewEmail(*svc->Accounts().Pin("new@example.org"));
    host.Idle();
    ASSERT_EQ(host.V().Notice, NoticeEmailChanged);
    CollectHeld(host, secrets);

    host.C().SignOut();
    host.Idle();
    EXPECT_FALSE(fs::exists(product / "account-session"));
  }
  // Adds the tokens that were sent but replaced before CollectHeld could see them.
  CollectSent(*svc, secrets);
  ASSERT_GE(secrets.size(), 10u);
  // 22 characters is the length of a link token, the shortest secret here. An empty or very short
  // entry would match in ordinary files and make the search meaningless.
  for (const std::string& s : secrets) ASSERT_GE(s.size(), 22u) << s;

  // The log is flushed, copied and closed before the scan, so its files are complete by then.
  // Afterwards the default is cleared, so that nothing writes to the closed log.
  log->Flush();
  std::vector<diag::Event> events = log->Snapshot();
  ASSERT_THAT(log->Close(), IsOk());
  diag::SetDefault(nullptr);

  // Every file below HOME: the keyring's, the log's, the product folder's.
  auto [holding, files] = FilesHolding(home.Path(), secrets);
  EXPECT_THAT(holding, ::testing::IsEmpty());
  // The keyring file below the temporary home proves that the daemon wrote where the scan looks.
  EXPECT_TRUE(fs::exists(home / "data" / "keyrings" / "login.keyring"));
  EXPECT_GE(files, 1u);
  // Events are searched in their JSON form as well as in the files, so one that is held only in
  // memory is covered too.
  for (const diag::Event& e : events) {
    std::string line;
    ASSERT_THAT(e.appendJSON(line), IsOk());
    for (const std::string& s : secrets) {
      EXPECT_EQ(line.find(s), std::string::npos) << "event " << e.Ev << " holds a secret";
    }
  }
}

}  // namespace
}  // namespace sonavel::account
