/*
 * Drives a real Server through its Unix socket in a temporary folder and compares the answer lines
 * with what the wire format demands. Servers made by the fixture share one FakeCommands object, so
 * a station set by one request shows in a later status. Request lines travel through socat, whose
 * run ends when the server closes the connection, or through Client, which holds one connection
 * open over several exchanges. Tests of deadlines pass in a FakeClock and wait until the server's
 * timers are armed before they move it.
 */
#include "control/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files/files.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::control {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers from fixed state; "missing" is not found, "boom" throws, a search
// for "slow" waits for its context.
class FakeCommands final : public Commands {
 public:
  // Cuts the list to the limit: 2 gives st_1 and st_2, while 3 or more gives all three. The limit
  // must not be negative, as it is turned into a size.
  std::vector<wire::Station> Favorites(int limit) override {
    std::vector<wire::Station> all = {{"st_1", "One"}, {"st_2", "Two"}, {"st_3", "Three"}};
    if (limit < int(all.size())) all.resize(size_t(limit));
    return all;
  }
  base::Error Next() override { return {}; }
  base::Error Pause() override { return base::Error::New("player: refused"); }
  base::Error Play(const std::string& id) override {
    // ErrNotFound is wrapped, not returned bare, so a not_found answer shows that the server looks
    // inside the error it gets.
    if (id == "missing") return base::Errorf("app: {}", ErrNotFound);
    if (id == "boom") throw std::runtime_error("boom");
    // Connection tasks may call Play and Status at the same moment, so both lock around station_.
    std::scoped_lock lock(mu_);
    station_ = id;
    return {};
  }
  base::Error Prev() override { return {}; }
  base::Error Resume() override { return {}; }
  base::Result<std::vector<wire::Station>> Search(const base::Context& ctx,
                                                  const std::string& query, int) override {
    // Blocks the calling task until the context ends, then hands back the context's error, which
    // is answered busy and not not_found. Under a FakeClock that takes an Advance by the test.
    if (query == "slow") {
      ctx.Wait();
      return ctx.Err();
    }
    if (query == "none") return ErrNotFound;
    return std::vector<wire::Station>{{"st_9", query}};
  }
  wire::Status Status() override {
    std::scoped_lock lock(mu_);
    return {.State = "playing", .StationID = station_, .Volume = 0.5, .Generation = 3};
  }
  base::Error Toggle() override { return {}; }
  base::Error Volume(double) override { return {}; }

 private:
  std::mutex mu_;
  std::string station_ = "st_1";
};

// Nothing is escaped: id and command must be free of quotes and backslashes, and args must be a
// complete JSON object. Req("a", "status") gives {"schemaVersion":1,"id":"a","command":"status"}
// and a line feed.
std::string Req(std::string_view id, std::string_view command, std::string_view args = "") {
  std::string s = R"({"schemaVersion":1,"id":")" + std::string(id) + R"(","command":")" +
                  std::string(command) + "\"";
  if (!args.empty()) s += R"(,"args":)" + std::string(args);
  return s + "}\n";
}

// What socat prints for `input` sent to the socket; it ends when the server
// closes the connection after the client's end of input.
std::string Socat(const std::filesystem::path& path, const std::string& input,
                  std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  // Once its own input has ended, socat waits for the other side only as long as -t says; its
  // short default could cut off an answer that is merely slow.
  for (const char* a : {"socat", "-t", "30", "-"}) argv.emplace_back(a);
  argv.push_back("UNIX-CONNECT:" + path.string());
  auto r = ::sonavel::testing::RunProgram({.argv = argv, .input = input});
  EXPECT_THAT(r, IsOk());
  if (!r) return "";
  // socat connected and saw the server's end of input.
  EXPECT_EQ(r->exitCode, 0) << r->err;
  return r->out;
}

// A plain client socket.
class Client {
 public:
  // A fatal assertion cannot stand in a constructor, so the outcome of connect is kept for the
  // test to check through Connected().
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the initialiser as the
    // terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The close is what tells the server that this client has left; the test of the ninth client
  // frees a place this way.
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion; without it
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // The next line, or "" at end of input. The 30 s bound only keeps a broken
  // server from hanging the test.
  std::string Line() {
    for (;;) {
      // One read may bring several lines or part of one, so the buffer is searched first and what
      // follows the line feed stays for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // Differs from the "" of end of input, so a silent server cannot pass for one that closed
      // the connection.
      if (::poll(&p, 1, 30000) != 1) return "<no answer>";
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  // Nothing arrived and the server has not closed the connection.
  bool Quiet() {
    pollfd p{fd_, POLLIN, 0};
    // A closed connection also makes the socket readable, so 0 from a poll that does not wait
    // rules out both data and end of input.
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("socat"); }
  // The fixture does not create the folder "run", so a first Open has to make it.
  std::filesystem::path Path() const { return dir_ / "run" / "control.sock"; }
  std::unique_ptr<Server> New(base::Clock& clock = base::SystemClock()) {
    auto s = std::make_unique<Server>(Path().string(), cmds_, clock);
    s->Log = [this](std::string_view t) {
      // The server logs from its own tasks while the test may be reading the list.
      std::scoped_lock lock(mu_);
      logged_.emplace_back(t);
    };
    return s;
  }
  std::vector<std::string> Logged() {
    std::scoped_lock lock(mu_);
    return logged_;
  }

  TempDir dir_;
  std::shared_ptr<FakeCommands> cmds_ = std::make_shared<FakeCommands>();
  std::mutex mu_;
  std::vector<std::string> logged_;
};

// The first answer still names st_1 and the second st_7, which shows that the requests ran one
// after the other and that the second line was not lost with the first read.
TEST_F(ServerTest, TwoRequestsInOneWriteGetTwoAnswersInOrder) {
  auto srv = New();
  ASSERT_THAT(srv->Open(), IsOk());
  std::string out = Socat(Path(), Req("a", "status") + Req("b", "play", R"({"stationId":"st_7"})"));
  EXPECT_EQ(out, R"({"schemaVersion":1,"id":"a","ok":true,"result":{"state":"playing",)"
                 R"("stationId":"st_1","stationName":"","trackTitle":"","artist":"","volume":0.5,)"
                 R"("generation":3}})"
                 "\n"
                 R"({"schemaVersion":1,"id":"b","ok":true,"result":{"state":"playing",)"
                 R"("stationId":"st_7","stationName":"","trackTitle":"","artist":"","volume":0.5,)"
                 R"("generation":3}})"
                 "\n");
}

TEST_F(ServerTest, CommandAnswersAndErrors) {
  auto srv = New();
  ASSERT_THAT(srv->Open(), IsOk());
  std::string out = Socat(
      Path(), Req("n", "play", R"({"stationId":"missing"})") + Req("p", "pause") +
                  Req("s", "search", R"({"query":"none"})") +
                  Req("f", "favorites", R"({"limit":2})") + "not json\n" +
                  Req("x", "play", R"({"stationId":"boom"})") + Req("t", "status") + "unanswered");
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  // Seven line feeds went in; the trailing "unanswered" has none, so it is no request and gets no
  // answer.
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_THAT(lines[0], HasSubstr(R"("id":"n","ok":false,"error":{"code":"not_found")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("id":"p","ok":false,"error":{"code":"busy")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("id":"s","ok":false,"error":{"code":"not_found")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("stations":[{"stationId":"st_1","stationName":"One"},)"
                                  R"({"stationId":"st_2","stationName":"Two"}])"));
  EXPECT_THAT(lines[4], HasSubstr(R"("id":"","ok":false,"error":{"code":"bad_request")"));
  // A command that throws: busy with no id, reported, the connection usable.
  EXPECT_THAT(lines[5], HasSubstr(R"("id":"","ok":false,"error":{"code":"busy")"));
  EXPECT_THAT(lines[6], HasSubstr(R"("id":"t","ok":true)"));
  // Only the command that threw is logged; the refused pause and the malformed line are answered
  // without a report.
  EXPECT_THAT(Logged(), ::testing::ElementsAre("panic"));
}

TEST_F(ServerTest, LineOf4096BytesIsAnsweredALongerOneDropsTheConnection) {
  auto srv = New();
  ASSERT_THAT(srv->Open(), IsOk());
  std::string base = R"({"schemaVersion":1,"id":"big","command":"status"})";
  // The request takes 49 bytes, so 4046 spaces and the line feed bring it to exactly 4096.
  std::string fits = base + std::string(4096 - base.size() - 1, ' ') + "\n";
  ASSERT_EQ(fits.size(), 4096u);
  EXPECT_THAT(Socat(Path(), fits), StartsWith(R"({"schemaVersion":1,"id":"big","ok":true)"));
  // One space more makes 4097 bytes. The empty output also shows that the valid request behind the
  // long line is not served.
  std::string over = base + std::string(4097 - base.size() - 1, ' ') + "\n";
  EXPECT_EQ(Socat(Path(), over + Req("after", "status")), "");
}

TEST_F(ServerTest, TheNinthClientReadsBusy) {
  auto srv = New();
  ASSERT_THAT(srv->Open(), IsOk());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(Path()));
    ASSERT_TRUE(held.back()->Connected());
  }
  // Every held client answered once: all eight are counted by now.
  for (auto& c : held) {
    c->Send(Req("h", "status"));
    EXPECT_THAT(c->Line(), HasSubstr(R"("id":"h","ok":true)"));
  }
  // The ninth only listens: the server answers it at once and closes, so a
  // request it wrote could meet a closed socket.
  auto ninth = ::sonavel::testing::RunProgram(
      {.argv = {"socat", "-u", "UNIX-CONNECT:" + Path().string(), "-"}});
  ASSERT_THAT(ninth, IsOk());
  EXPECT_EQ(ninth->exitCode, 0) << ninth->err;
  EXPECT_EQ(ninth->out, R"({"schemaVersion":1,"id":"","ok":false,"error":{"code":"busy",)"
                        R"("message":"The command did not run. Try again."}})"
                        "\n");
  // Turning the ninth away must not disturb the eight connections already held.
  for (auto& c : held) {
    c->Send(Req("again", "status"));
    EXPECT_THAT(c->Line(), HasSubstr(R"("id":"again","ok":true)"));
  }
  // One leaves: a new client is served once the server has seen it go,
  // which nothing announces; a minute bounds the tries.
  held.pop_back();
  std::string out;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  // A try made too early reads the busy line, which has "ok":false, so the loop connects again.
  while (out.find("\"ok\":true") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    out = Socat(Path(), Req("new", "status"));
  }
  EXPECT_THAT(out, HasSubstr(R"("id":"new","ok":true)"));
}

TEST_F(ServerTest, StaleSocketRegularFileAndSecondInstance) {
  // A socket left by a crashed instance is replaced.
  std::filesystem::create_directories(Path().parent_path());
  {
    // Closing a bound Unix socket does not remove its file, so the path is left with a socket that
    // nobody serves.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, Path().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listening: stale
  }
  auto first = New();
  ASSERT_THAT(first->Open(), IsOk());
  EXPECT_THAT(Socat(Path(), Req("a", "status")), HasSubstr(R"("id":"a","ok":true)"));

  // A second server on the same path finds it in use; the first serves on.
  auto second = New();
  EXPECT_THAT(second->Open(), ErrorIs(ErrInUse));
  EXPECT_EQ(base::Error(ErrInUse).Text(), "control: socket in use");
  EXPECT_THAT(Socat(Path(), Req("b", "status")), HasSubstr(R"("id":"b","ok":true)"));
  // Close removes the socket file, which frees the path for the regular file written next.
  ASSERT_THAT(first->Close(), IsOk());

  // A regular file is refused and left in place.
  dir_.Write("run/control.sock", "keep me");
  auto third = New();
  EXPECT_THAT(third->Open(), ErrorIs(ErrNotSocket));
  EXPECT_EQ(dir_.Read("run/control.sock"), "keep me");
}

// A second thread keeps creating folders while the server opens and closes 20 times. The mask
// belongs to the whole process: with 022, mkdir with 0777 gives 0755, so a mask changed by Open
// even for a moment could show up as another mode.
TEST_F(ServerTest, ModesWithoutTouchingTheFileCreationMask) {
  ::umask(022);
  std::atomic<bool> stop = false;
  // Filled by the other thread alone and read only after join, so it needs no lock.
  std::vector<mode_t> seen;
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      auto p = dir_ / ("other" + std::to_string(i));
      if (::mkdir(p.c_str(), 0777) != 0) continue;
      struct stat st {};
      ::stat(p.c_str(), &st);
      seen.push_back(st.st_mode & 0777);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Without the folder each Open has to create it again, so its mode is tested in every round.
    std::filesystem::remove_all(Path().parent_path());
    auto srv = New();
    ASSERT_THAT(srv->Open(), IsOk());
    struct stat st {};
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_THAT(srv->Close(), IsOk());
  }
  stop = true;
  other.join();
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(seen.empty());
  for (mode_t m : seen) EXPECT_EQ(m, 0755u);
  // An existing folder keeps its mode.
  std::filesystem::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0750);
  Server srv((dir_ / "open" / "c.sock").string(), cmds_);
  ASSERT_THAT(srv.Open(), IsOk());
  struct stat st {};
  ::stat((dir_ / "open").c_str(), &st);
  // 0750 differs from the 0700 the server gives a folder it creates, so a change made by Open
  // would be seen.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(ServerTest, CloseDisablesDropsClientsRemovesTheFileAndOpensAgain) {
  auto srv = New();
  ASSERT_THAT(srv->Open(), IsOk());
  ASSERT_THAT(srv->Open(), IsOk());  // already listening: nothing to do
  Client c(Path());
  ASSERT_TRUE(c.Connected());
  c.Send(Req("a", "status"));
  // The answer proves that the server has accepted this client, so the Close below has a live
  // connection to drop.
  EXPECT_THAT(c.Line(), HasSubstr(R"("ok":true)"));

  ASSERT_THAT(srv->Close(), IsOk());
  EXPECT_EQ(c.Line(), "");  // end of input
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path())));
  // Handle needs no connection, so the disabled answer can be read although the socket is gone.
  EXPECT_THAT(srv->Handle(Req("h", "status")),
              HasSubstr(R"("id":"h","ok":false,"error":{"code":"disabled",)"
                        R"("message":"Local control is off in Settings."})"));
  ASSERT_THAT(srv->Close(), IsOk());  // closed: nothing to do

  ASSERT_THAT(srv->Open(), IsOk());
  EXPECT_THAT(Socat(Path(), Req("again", "status")), HasSubstr(R"("id":"again","ok":true)"));
  EXPECT_THAT(srv->Handle(Req("h", "status")), HasSubstr(R"("id":"h","ok":true)"));
}

TEST_F(ServerTest, APeerOfAnotherUserIsClosedUnanswered) {
  SONAVEL_SKIP_UNLESS_PROGRAM("setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a client as another user";
  // A folder and a socket the other user may reach, so only the peer check
  // stands between it and the commands.
  ::chmod(dir_.Path().c_str(), 0755);
  auto pub = dir_ / "pub";
  std::filesystem::create_directories(pub);
  ::chmod(pub.c_str(), 0777);
  Server srv((pub / "c.sock").string(), cmds_);
  ASSERT_THAT(srv.Open(), IsOk());
  ::chmod((pub / "c.sock").c_str(), 0666);
  // It connects and is closed: its request either went out before the close
  // or met the closed socket; either way nothing answers it.
  auto other = ::sonavel::testing::RunProgram(
      {.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-t", "30",
                "-", "UNIX-CONNECT:" + (pub / "c.sock").string()},
       .input = Req("x", "status")});
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->out, "");
  EXPECT_TRUE(other->exitCode == 0 || other->err.find("Broken pipe") != std::string::npos ||
              other->err.find("reset by peer") != std::string::npos)
      << other->err;
  // A failed connect would give empty output as well; ruling it out leaves the server as the
  // reason for the silence.
  EXPECT_EQ(other->err.find("connect("), std::string::npos) << other->err;
  // The same socket still serves this process's own user, so it was the peer's user that made the
  // difference.
  EXPECT_THAT(Socat(pub / "c.sock", Req("y", "status")), HasSubstr(R"("id":"y","ok":true)"));
}

TEST_F(ServerTest, PathTooLongIsReported) {
  // 104 bytes with the slash, which is more than the server takes for a socket path.
  std::string path = "/" + std::string(103, 'p');
  Server srv(path, cmds_);
  std::vector<std::string> logged;
  srv.Log = [&](std::string_view t) { logged.emplace_back(t); };
  EXPECT_THAT(srv.Open(), ErrorIs(wire::ErrSocketPathTooLong));
  EXPECT_THAT(logged, ::testing::ElementsAre("socket_path_too_long"));
}

// ---- deadlines on the test's clock ----

TEST_F(ServerTest, AnIdleClientIsDroppedAfter30SecondsABusyOneStays) {
  base::FakeClock clock;
  auto srv = New(clock);
  ASSERT_THAT(srv->Open(), IsOk());

  Client busy(Path());
  ASSERT_TRUE(clock.BlockUntilTimers(1));  // its read deadline is armed
  // Reaches 60 s, twice the read timeout, in steps of 20 s. The client stays only because the wait
  // for each new request line gets its own 30 s.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(20s);
    std::string id = "k";
    id += std::to_string(i);
    busy.Send(Req(id, "status"));
    EXPECT_THAT(busy.Line(), HasSubstr(R"("ok":true)")) << "after " << (i + 1) * 20 << " s";
  }

  Client idle(Path());
  // The idle client connected at 60 s, so its deadline lies at 90 s. The first step below ends at
  // 89 s, just short of it, and the second at 120 s, well past it.
  ASSERT_TRUE(clock.BlockUntilTimers(2));
  clock.Advance(29s);
  EXPECT_TRUE(idle.Quiet());
  clock.Advance(31s);
  EXPECT_EQ(idle.Line(), "");
}

TEST_F(ServerTest, ASearchPastItsDeadlineIsBusy) {
  base::FakeClock clock;
  auto srv = New(clock);
  ASSERT_THAT(srv->Open(), IsOk());
  Client c(Path());
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  c.Send(Req("s", "search", R"({"query":"slow"})"));
  // If the clock moved before this timer existed, the deadline would be set from the later time
  // and the slow search would never end, as nothing else moves the clock.
  ASSERT_TRUE(clock.BlockUntilTimers(2));  // the search's 2 s
  clock.Advance(2s);
  EXPECT_THAT(c.Line(), HasSubstr(R"("id":"s","ok":false,"error":{"code":"busy")"));
  // The search that ran out of time must leave the connection usable.
  c.Send(Req("q", "search", R"({"query":"jazz"})"));
  EXPECT_THAT(c.Line(), HasSubstr(R"({"stationId":"st_9","stationName":"jazz"})"));
}

}  // namespace
}  // namespace sonavel::control
