// Real peer programs for tests: start one, wait until it answers, stop it by
// its process id when the test ends.
//
//   SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
//   SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
//   bus.SetEnv();                                  // DBUS_SESSION_BUS_ADDRESS until bus ends
//
//   uint16_t port = FreePort();
//   SONAVEL_ASSERT_OK_AND_ASSIGN(
//       ChildPeer icecast,
//       ChildPeer::Start({.argv = {"icecast2", "-c", cfg.string()}}, {.port = port}));
//   ... on failure: ADD_FAILURE() << icecast.Stderr();
//
//   // Race-free where the peer can bind port 0 and print what it got:
//   SONAVEL_ASSERT_OK_AND_ASSIGN(
//       ChildPeer srv, ChildPeer::Start({.argv = {"server", "--port=0"}},
//                                       {.portAfter = "listening on 127.0.0.1:"}));
//   Connect(srv.Port());
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(ProgramResult r, RunProgram({.argv = {"ffmpeg", …}}));
//   ASSERT_EQ(r.exitCode, 0) << r.err;
//
// Children run in a process group of their own with standard input from
// `Command::input` (or /dev/null) and standard output and error captured in
// files. Stopping sends SIGTERM to the group, then SIGKILL after a grace
// period; only groups this code started are signalled. A peer never
// outlives the test process, however that ends (testing/lifetime.h).
//
// Threads: each object is used by one thread at a time. Start, Stop, SetEnv
// and the environment restore touch the process environment and should run
// while no other thread reads it (the test's own thread, before starting
// threads of the code under test).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/matchers.h"  // IWYU pragma: export (SONAVEL_ASSERT_OK_AND_ASSIGN)
#include "testing/temp_dir.h"

namespace sonavel::testing {

// A free TCP port on 127.0.0.1 now (another process may take it before the
// caller binds it: prefer ReadyWhen::portAfter where the peer can bind port
// 0). 0 if none could be had.
uint16_t FreePort();

// Waits until something accepts TCP connections on host:port.
// Errors: "testing: nothing accepted on HOST:PORT within N ms".
base::Result<void> WaitForPort(uint16_t port, std::chrono::milliseconds timeout,
                               std::string_view host = "127.0.0.1");
// Waits until something accepts connections on the unix socket `path`.
// Errors: "testing: nothing accepted on PATH within N ms".
base::Result<void> WaitForUnixSocket(const std::filesystem::path& path,
                                     std::chrono::milliseconds timeout);

// Waits until `done` holds, testing it at once and again after every change
// inotify reports in `dir` (a file made, written, closed or moved in): for
// what a peer writes into a folder. False when `limit` passed first.
bool WaitInFolder(const std::filesystem::path& dir, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// SIGKILL to every process of the group `group`, then a wait until none of
// them runs: for a group a program under test made outside the peer's own,
// such as a relaunch that leads a session of its own. False when one still
// ran after `limit`.
bool KillGroup(pid_t group, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether a shared object whose file name holds `name` is mapped into the
// process `pid` (0: this one): for libraries a program opens on first use.
bool Mapped(std::string_view name, pid_t pid = 0);

// How many mappings of the file now at `file` (by device and inode) the
// process `pid` (0: this one) holds; -1 when the file is not there.
int Mappings(const std::filesystem::path& file, pid_t pid = 0);
// The KiB of those mappings resident in that process; -1 as above.
int64_t ResidentKiB(const std::filesystem::path& file, pid_t pid = 0);

// The program's path when `name` (or a path) can be run, searching $PATH,
// then /usr/sbin and /sbin.
// Errors: "testing: program NAME is not installed (scripts/install-deps installs it)".
base::Result<std::filesystem::path> RequireProgram(std::string_view name);

// Skips the current test (GTEST_SKIP) with RequireProgram's message when the
// program cannot be run. For test bodies and SetUp.
#define SONAVEL_SKIP_UNLESS_PROGRAM(name)                                 \
  do {                                                                    \
    if (auto sonavel_program_ = ::sonavel::testing::RequireProgram(name); \
        !sonavel_program_.has_value()) {                                  \
      GTEST_SKIP() << sonavel_program_.error().Text();                    \
    }                                                                     \
  } while (0)

// A program to run.
struct Command {
  std::vector<std::string> argv;                         // argv[0] is looked up like RequireProgram
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  std::filesystem::path workDir;                         // empty: ours
  std::string input;                                     // its standard input
  // Called right before the child is made, once everything it is given is
  // ready: where a benchmark's clock for the child's own time starts.
  std::function<void()> beforeSpawn;
};

// When a started peer counts as ready; every given condition must hold.
struct ReadyWhen {
  std::optional<uint16_t> port;  // accepts TCP on 127.0.0.1:port
  // Its stdout or stderr holds this text followed by a port number and a
  // line end, and it accepts TCP on 127.0.0.1 at that port: for a peer that
  // binds port 0 and prints the port it got. ChildPeer::Port tells it.
  std::string portAfter;
  std::filesystem::path unixSocket;  // accepts on this unix socket
  std::filesystem::path file;        // this file exists
  std::string output;                // its stdout or stderr holds this text
  // Only a broken peer takes this long; a loaded machine may take seconds.
  std::chrono::milliseconds timeout{60'000};
};

class ChildPeer {
 public:
  // Starts `cmd` and waits until `ready` holds.
  // Errors: "testing: start NAME: …" (not found, spawn failed), "testing:
  // NAME exited with status N before it was ready: STDERR", "testing: NAME
  // not ready within N ms: STDERR". The child is stopped on error.
  static base::Result<ChildPeer> Start(Command cmd, ReadyWhen ready = {});

  ChildPeer(ChildPeer&& other) noexcept;
  ChildPeer& operator=(ChildPeer&& other) noexcept;
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  // Stops it (as Stop with the default grace).
  ~ChildPeer();

  pid_t Pid() const { return pid_; }
  // The port it became ready on: ReadyWhen::portAfter's or ReadyWhen::port;
  // 0 when readiness named none.
  uint16_t Port() const { return port_; }
  // Still running (not yet exited and reaped)?
  bool Running();
  // What it wrote to standard output / error so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // A folder private to this peer for its configuration, logs, sockets.
  const TempDir& Dir() const { return dir_; }

  // SIGTERM to its group, SIGKILL after `grace`; returns how it ended as
  // Wait does. Once it has ended, only stragglers left in its group (from a
  // program that forks into the background) are signalled.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for it to end by itself: its exit code, or 128 + the signal that
  // ended it. Errors: "testing: NAME still running after N ms".
  base::Result<int> Wait(std::chrono::milliseconds timeout);

 private:
  ChildPeer() = default;
  // Collects its exit status if it has ended (waiting for it if `block`);
  // true once collected.
  bool Reap(bool block);
  bool GroupAlive();
  base::Result<void> WaitReady(const ReadyWhen& ready);

  std::string name_;
  pid_t pid_ = -1;        // also its process group; -1 when moved from
  bool reaped_ = false;   // its exit status is in status_
  bool stopped_ = false;  // Stop ran (nothing left to signal)
  int status_ = -1;       // exit code or 128 + signal, once reaped
  uint16_t port_ = 0;     // see Port
  TempDir dir_;           // holds peer.stdin, peer.stdout, peer.stderr
};

// What RunProgram saw.
struct ProgramResult {
  int exitCode = -1;  // or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs `cmd` to its end.
// Errors: "testing: start NAME: …", "testing: NAME still running after N ms"
// (it is killed).
base::Result<ProgramResult> RunProgram(
    Command cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A private D-Bus session bus (dbus-daemon) on a unix socket in a
// temporary folder, with the session bus's open policy and no service
// activation: a test starts every peer it wants itself. StartSystem makes
// a bus of the system type with the same open policy, standing in for the
// machine's system bus (logind, NetworkManager), which a test never uses.
class DbusSession {
 public:
  // Errors: as ChildPeer::Start.
  static base::Result<DbusSession> Start(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000));
  static base::Result<DbusSession> StartSystem(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(60'000));

  DbusSession(DbusSession&&) noexcept;
  DbusSession& operator=(DbusSession&&) = delete;
  // Restores the variable SetEnv changed, then stops the daemon.
  ~DbusSession();

  // "unix:path=/tmp/sonavel-XXXXXX/bus".
  const std::string& Address() const { return address_; }
  // Points DBUS_SESSION_BUS_ADDRESS (a system bus: DBUS_SYSTEM_BUS_ADDRESS)
  // at this bus until destruction.
  void SetEnv();
  ChildPeer& Daemon() { return daemon_; }
  // The environment variable that names this kind of bus.
  const char* EnvName() const { return envName_; }

 private:
  DbusSession(TempDir dir, ChildPeer daemon, std::string address, const char* envName);
  static base::Result<DbusSession> StartType(const char* type, const char* envName,
                                             std::chrono::milliseconds timeout);

  TempDir dir_;  // holds the socket; outlives the daemon
  ChildPeer daemon_;
  std::string address_;
  const char* envName_;
  bool envSet_ = false;
  std::optional<std::string> oldEnv_;  // the value before SetEnv; nullopt = unset
};

}  // namespace sonavel::testing
