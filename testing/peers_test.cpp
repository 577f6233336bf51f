/*
 * Checks the process, port and readiness helpers of testing/peers.h by running real programs and
 * sockets. The tests move from single calls to long-lived children: first port waits and program
 * lookup, then one-shot runs, then peers that must report ready before a test goes on. Failures
 * are compared by their error text, so rewording a message in the helpers breaks tests here.
 * Cleanup is checked from outside, through /proc, the environment and the file system.
 */
#include "testing/peers.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Gone, or a zombie nobody reaps (the container's first process may not).
bool Dead(pid_t pid) {
  // The line reads "PID (NAME) STATE ...". NAME may itself hold spaces or brackets, so the state
  // is found from the last ')': in "42 (a) b) Z 1" it is the character two places after it, Z. A
  // process that is gone has no such file, and getline fails.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

TEST(PeersTest, PortsAndPrograms) {
  EXPECT_NE(FreePort(), 0);
  // A port bound here but not listening: refused, and no other process can
  // take it meanwhile.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&sa), len), 0);
  // Port 0 let the kernel choose; this reads its choice back into sa.
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  uint16_t closed = ntohs(sa.sin_port);
  EXPECT_THAT(
      WaitForPort(closed, 100ms),
      ErrorHasText(fmt::format("testing: nothing accepted on 127.0.0.1:{} within 100 ms", closed)));
  close(held);
  TestServer srv;
  EXPECT_THAT(WaitForPort(srv.Port(), 60s), IsOk());
  // The test makes no other connection, so the one counted here is the probe of WaitForPort.
  EXPECT_THAT(srv.WaitForConnections(1, 60s), IsOk());
  EXPECT_THAT(WaitForUnixSocket("/nonexistent/sock", 50ms),
              ErrorHasText(HasSubstr("nothing accepted")));

  EXPECT_THAT(RequireProgram("sh"), IsOkAndHolds(::testing::Truly([](const fs::path& p) {
                return p.filename() == "sh" && p.is_absolute();
              })));
  EXPECT_THAT(RequireProgram("/bin/sh"), IsOk());
  EXPECT_THAT(RequireProgram("sonavel-no-such-program"),
              ErrorHasText("testing: program sonavel-no-such-program is not installed "
                           "(scripts/install-deps installs it)"));
  // The file exists but is not executable, so existence alone must not be enough.
  EXPECT_THAT(RequireProgram("/etc/passwd"), ErrorHasText(HasSubstr("not installed")));
}

TEST(PeersTest, RunProgramGivesInputEnvFolderAndCollectsOutput) {
  TempDir wd;
  // cat ends only when its input is closed, so the later commands also prove that the input
  // reaches its end. The parts then appear in order: "in", the variable with its space kept, the
  // folder. A non-zero exit such as 7 is a result, not an error.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ProgramResult r,
      RunProgram({.argv = {"sh", "-c", "cat; echo \"$PEER_X\"; pwd; echo oops >&2; exit 7"},
                  .env = {{"PEER_X", "x y"}},
                  .workDir = wd.Path(),
                  .input = "in\n"}));
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, fmt::format("in\nx y\n{}\n", wd.Path().string()));
  EXPECT_EQ(r.err, "oops\n");

  EXPECT_THAT(RunProgram({.argv = {"sleep", "30"}}, 200ms),
              ErrorHasText("testing: sleep still running after 200 ms"));
  // Unlike an exit status, a program that cannot be started is an error.
  EXPECT_THAT(RunProgram({.argv = {"sonavel-no-such-program"}}),
              ErrorHasText(HasSubstr("testing: start sonavel-no-such-program:")));
  EXPECT_THAT(RunProgram({}), ErrorHasText("testing: start: empty command"));
}

TEST(PeersTest, ChildPeerWaitsUntilReadyAndStopsItsWholeGroup) {
  TempDir dir;
  fs::path flag = dir / "ready", pidFile = dir / "grandchild";
  // The shell writes the grandchild's pid before it touches the flag, so once Start returns the
  // pid file is complete. Its wait keeps the shell alive until Stop.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ChildPeer peer,
      ChildPeer::Start({.argv = {"sh", "-c",
                                 fmt::format("sleep 30 & echo $! > {}; touch {}; wait",
                                             pidFile.string(), flag.string())}},
                       {.file = flag}));
  EXPECT_TRUE(peer.Running());
  pid_t grandchild = std::stoi(dir.Read("grandchild"));
  pid_t pid = peer.Pid();

  // A death by signal is reported the way a shell does: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(peer.Stop(), 128 + SIGTERM);
  EXPECT_FALSE(peer.Running());
  EXPECT_TRUE(Dead(pid));
  // Signalling the shell alone would leave this sleep running for up to 30 seconds.
  EXPECT_TRUE(Dead(grandchild));
  EXPECT_EQ(peer.Stop(), 128 + SIGTERM);  // a second stop only reports
}

TEST(PeersTest, ChildPeerReadyByPortOrOutput) {
  // The child binds port 0 and prints what it got, so no other process can
  // take the port between choosing and binding it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ChildPeer server,
      ChildPeer::Start({.argv = {"python3", "-c",
                                 "import socket,sys,time\n"
                                 "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                                 "print('listening on', s.getsockname()[1], flush=True)\n"
                                 "time.sleep(30)\n"}},
                       {.portAfter = "listening on ", .output = "listening"}));
  // Python buffers output to a pipe, so without flush=True the line would not arrive before the
  // sleep ends. The number after "listening on " becomes Port(), which the checks below depend on.
  ASSERT_NE(server.Port(), 0);
  EXPECT_THAT(WaitForPort(server.Port(), 1s), IsOk());
  // Looking for the port and the text must not consume the output: the whole line is still there.
  EXPECT_EQ(server.Stdout(), fmt::format("listening on {}\n", server.Port()));

  // A fixed port: the one the server above holds.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ChildPeer waiter,
      ChildPeer::Start({.argv = {"sleep", "30"}}, {.port = server.Port(), .timeout = 5s}));
  // sleep opens no port, so readiness comes from the other server and Port() just repeats the
  // number given.
  EXPECT_EQ(waiter.Port(), server.Port());
}

TEST(PeersTest, ChildPeerReportsWhyItNeverBecameReady) {
  TempDir dir;
  EXPECT_THAT(
      ChildPeer::Start({.argv = {"sh", "-c", "echo boom >&2; exit 3"}}, {.file = dir / "never"}),
      ErrorHasText("testing: sh exited with status 3 before it was ready: boom\n"));
  // Here the child stays alive, so the limit ends the wait rather than an exit; both errors carry
  // what the child wrote to stderr.
  EXPECT_THAT(ChildPeer::Start({.argv = {"sh", "-c", "echo waiting >&2; exec sleep 30"}},
                               {.file = dir / "never", .timeout = 300ms}),
              ErrorHasText("testing: sh not ready within 300 ms: waiting\n"));
}

TEST(PeersTest, DbusSessionAnswersAndRestoresTheEnvironment) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-send");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/before", 1);
  // Declared outside the block so that the daemon and its socket can be looked for after bus is
  // destroyed.
  pid_t pid;
  std::string address;
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
    address = bus.Address();
    pid = bus.Daemon().Pid();
    EXPECT_THAT(address, AllOf(::testing::StartsWith("unix:path=/"), HasSubstr("/bus")));
    bus.SetEnv();
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), address.c_str());

    SONAVEL_ASSERT_OK_AND_ASSIGN(
        ProgramResult r,
        RunProgram({.argv = {"dbus-send", "--bus=" + address, "--print-reply",
                             "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.ListNames"}},
                   10s));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("string \"org.freedesktop.DBus\""));
  }
  EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/before");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(Dead(pid));
  // Dropping the "unix:path=" prefix leaves the socket's path, which must be gone with the
  // session.
  EXPECT_FALSE(fs::exists(address.substr(std::string("unix:path=").size())));
}

}  // namespace
}  // namespace sonavel::testing
