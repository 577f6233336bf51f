#include "framework/instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::framework::instance {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr char kChildDirVar[] = "SONAVEL_INSTANCE_CHILD_DIR";

// What the primary saw, waited for by the test.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondStart> starts;
  std::vector<std::string> links;

  void Hook(Instance& i) {
    i.OnSecondInstance([this](SecondStart s) {
      std::scoped_lock lock(mu);
      starts.push_back(std::move(s));
      cv.notify_all();
    });
    i.OnOpenLink([this](std::string l) {
      std::scoped_lock lock(mu);
      links.push_back(std::move(l));
      cv.notify_all();
    });
  }
  bool WaitStarts(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return starts.size() >= n; });
  }
  bool WaitLinks(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return links.size() >= n; });
  }
};

TEST(InstanceWire, RoundTrip) {
  SecondStart s{.args = {"sonavel://station/x", "", std::string(wire::kMaxArgBytes, 'a')},
                .workDir = "/home/u"};
  auto back = wire::Decode(wire::Encode(s));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->workDir, s.workDir);
}

TEST(InstanceWire, RefusesMalformedMessages) {
  std::string good = wire::Encode({.args = {"a"}, .workDir = "/"});
  std::string overlong = wire::Encode({.args = {std::string(wire::kMaxArgBytes + 1, 'a')}});
  std::string tooMany = wire::Encode({.args = std::vector<std::string>(wire::kMaxArgs + 1, "x")});
  std::string withNul = wire::Encode({.args = {std::string("a\0b", 3)}});
  const std::string cases[] = {
      "",
      "SNVI1\n",
      "SNVX1\n" + good.substr(6),
      good.substr(0, good.size() - 1),  // cut short
      good + "x",                       // trailing bytes
      overlong,
      tooMany,
      withNul,
      std::string("SNVI1\n\0\0\0\0", 10),  // no working folder
  };
  for (const std::string& c : cases) {
    EXPECT_THAT(wire::Decode(c), ErrorHasText("instance: bad message"))
        << ::testing::PrintToString(c);
  }
}

TEST(InstanceLinks, SchemePrefixIgnoresCase) {
  EXPECT_TRUE(IsLink("sonavel://station/a", "sonavel"));
  EXPECT_TRUE(IsLink("SONAVEL:import", "sonavel"));
  EXPECT_FALSE(IsLink("sonavel", "sonavel"));
  EXPECT_FALSE(IsLink("sonavelx://a", "sonavel"));
  EXPECT_FALSE(IsLink("https://sonavel/", "sonavel"));
  EXPECT_FALSE(IsLink("--sonavel:", "sonavel"));
}

// The second process of the hand-over tests: run by the tests below through
// this very binary with kChildDirVar set.
TEST(InstanceChild, DISABLED_HandOver) {
  const char* dir = std::getenv(kChildDirVar);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> args;
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (!a.starts_with("--gtest")) args.push_back(a);
  }
  args.erase(args.begin());  // the program
  auto inst = Instance::Acquire({.dir = dir, .args = args, .workDir = "/child/dir"});
  ASSERT_THAT(inst, IsOk());
  // Handed over: nothing to hold. Becoming the primary would be the fault.
  ASSERT_EQ(*inst, nullptr);
}

base::Result<base::process::ExitStatus> RunChild(const TempDir& dir,
                                                 std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/proc/self/exe",
                                   "--gtest_filter=InstanceChild.DISABLED_HandOver",
                                   "--gtest_also_run_disabled_tests"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  setenv(kChildDirVar, dir.Path().c_str(), 1);
  auto child = base::process::Child::Start(
      {.argv = argv, .out = base::process::Stdio::kNull, .err = base::process::Stdio::kNull});
  unsetenv(kChildDirVar);
  if (!child) return child.error();
  return child->Wait();
}

TEST(Instance, SecondProcessHandsOverAndExitsZero) {
  TempDir dir;
  Seen seen;
  auto first = Instance::Acquire({.dir = dir.Path(), .args = {"sonavel://station/first", "-v"}});
  ASSERT_THAT(first, IsOk());
  ASSERT_NE(*first, nullptr);
  seen.Hook(**first);

  auto st = RunChild(dir, {"sonavel://station/abc", "--flag", "Sonavel:import?url=x"});
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success()) << st->Text();
  ASSERT_TRUE(seen.WaitStarts(1));
  std::scoped_lock lock(seen.mu);
  EXPECT_THAT(seen.starts[0].args,
              ElementsAre("sonavel://station/abc", "--flag", "Sonavel:import?url=x"));
  EXPECT_EQ(seen.starts[0].workDir, "/child/dir");
  // The first start's own link comes first, then the second start's links.
  EXPECT_THAT(seen.links, ElementsAre("sonavel://station/first", "sonavel://station/abc",
                                      "Sonavel:import?url=x"));
}

TEST(Instance, StaleSocketAndReleasedLockMakeANewPrimary) {
  TempDir dir;
  dir.Write("sonavel.sock", "left by a crashed run");
  {
    auto a = Instance::Acquire({.dir = dir.Path()});
    ASSERT_THAT(a, IsOk());
    ASSERT_NE(*a, nullptr);
  }
  EXPECT_FALSE(dir.Exists("sonavel.sock"));
  auto b = Instance::Acquire({.dir = dir.Path(), .handoverTimeout = 0ms});
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(*b, nullptr);
}

// Takes the instance's lock as a running primary would; an invalid Fd when
// it cannot.
base::files::Fd HoldLock(TempDir& dir) {
  auto lockFile = dir.Write("sonavel.lock", "");
  base::files::Fd holder(open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
  if (holder.Get() < 0 || flock(holder.Get(), LOCK_EX) != 0) return {};
  return holder;
}

sockaddr_un InstanceAddr(TempDir& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (dir.Path() / "sonavel.sock").c_str());
  return a;
}

// A client connected to the primary's socket; an invalid Fd when it cannot
// connect.
base::files::Fd ConnectInstance(TempDir& dir) {
  base::files::Fd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = InstanceAddr(dir);
  if (c.Get() < 0 || connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return c;
}

// A later start with {"x"} hands over, and it is the only start and brings
// no link: nothing that came on the socket before it was taken.
void ExpectOnlyALaterStart(TempDir& dir, Seen& seen) {
  auto st = RunChild(dir, {"x"});
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success());
  ASSERT_TRUE(seen.WaitStarts(1));
  std::scoped_lock lock(seen.mu);
  ASSERT_EQ(seen.starts.size(), 1u);
  EXPECT_THAT(seen.starts[0].args, ElementsAre("x"));
  EXPECT_TRUE(seen.links.empty());
}

// A socket bound (not yet listening) where the primary's would be; an
// invalid Fd when it cannot be had.
base::files::Fd BindInstanceSocket(TempDir& dir) {
  base::files::Fd l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = InstanceAddr(dir);
  if (l.Get() < 0 || bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
  return l;
}

TEST(Instance, LockHeldButNobodyAnswersIsAnError) {
  TempDir dir;
  base::files::Fd holder = HoldLock(dir);
  ASSERT_TRUE(holder);
  auto r = Instance::Acquire({.dir = dir.Path(), .handoverTimeout = 200ms});
  EXPECT_THAT(r, ::sonavel::testing::ErrorIs(ErrHandover));
}

// A socket of another user in the instance's place (an explicit or shared
// folder) hears nothing, even when it answers as the primary would.
TEST(Instance, AListenerOfAnotherUserIsNotHandedTheCommandLine) {
  TempDir dir;
  base::files::Fd holder = HoldLock(dir);
  ASSERT_TRUE(holder);
  base::files::Fd l = BindInstanceSocket(dir);
  ASSERT_TRUE(l);
  // The listener's owner is whoever called listen(): a child as "nobody".
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        listen(l.Get(), 4) != 0) {
      _exit(2);
    }
    for (;;) {
      int c = accept(l.Get(), nullptr, nullptr);
      if (c < 0) _exit(3);
      char buf[4096];
      while (read(c, buf, sizeof(buf)) > 0) {
      }
      base::Ignore(send(c, "OK", 2, MSG_NOSIGNAL));
      close(c);
    }
  }
  l = base::files::Fd();  // the child's alone: it goes with the child
  auto r = Instance::Acquire(
      {.dir = dir.Path(), .args = {"sonavel://login?token=t"}, .handoverTimeout = 500ms});
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the foreign listener did not start";
  EXPECT_THAT(r, ::sonavel::testing::ErrorIs(ErrHandover));
}

// The other way round: a sender of another user that reaches the socket (a
// shared or explicit folder) is closed unanswered, and its command line,
// however well formed, never reaches the running instance.
TEST(Instance, ASenderOfAnotherUserIsNotHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  TempDir dir;
  Seen seen;
  auto first = Instance::Acquire({.dir = dir.Path()});
  ASSERT_THAT(first, IsOk());
  seen.Hook(**first);
  // Only the peer check stands between the other user and the instance.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((*first)->SocketPath().c_str(), 0666), 0);
  const std::string msg = wire::Encode({.args = {"sonavel://login?token=forged"}, .workDir = "/"});
  const sockaddr_un addr = InstanceAddr(dir);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(answer[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    // A send that meets the already closed socket counts as refused too.
    base::Ignore(send(c, msg.data(), msg.size(), MSG_NOSIGNAL));
    shutdown(c, SHUT_WR);
    char buf[4];
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    base::Ignore(write(answer[1], n > 0 ? "A" : "-", 1));
    _exit(0);
  }
  close(answer[1]);
  char got = 0;
  ASSERT_EQ(read(answer[0], &got, 1), 1);
  close(answer[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the foreign sender did not run";
  EXPECT_EQ(got, '-') << "the foreign sender was answered";
  // Connections are served one after the other: once this later start has
  // arrived, a foreign one would have arrived before it.
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyALaterStart(dir, seen));
}

// A running instance that no longer accepts (its queue of connections
// full) costs a later start its time-out, not a hang.
TEST(Instance, AStuckInstanceEndsTheHandOverAtItsDeadline) {
  TempDir dir;
  base::files::Fd holder = HoldLock(dir);
  ASSERT_TRUE(holder);
  base::files::Fd l = BindInstanceSocket(dir);
  ASSERT_TRUE(l);
  ASSERT_EQ(listen(l.Get(), 0), 0);
  // Fill the queue: connects beyond it wait for an accept that never comes.
  sockaddr_un a = InstanceAddr(dir);
  std::vector<base::files::Fd> queued;
  for (;;) {
    base::files::Fd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) break;
    queued.push_back(std::move(c));
    ASSERT_LT(queued.size(), 64u);
  }
  auto r = std::async(std::launch::async, [&] {
    return Instance::Acquire({.dir = dir.Path(), .handoverTimeout = 300ms});
  });
  if (r.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the hand-over did not end at its deadline";
    shutdown(l.Get(), SHUT_RDWR);
    l = base::files::Fd();
  }
  EXPECT_THAT(r.get(), ::sonavel::testing::ErrorIs(ErrHandover));
}

// A file manager's "Open with" may pass hundreds of files: such a command
// line still starts the program, and a later one still reaches the running
// instance, with the links that fit in the hand-over.
TEST(Instance, ACommandLineBeyondTheCapsStillStartsAndHandsOverItsLinks) {
  auto files = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("/music/track " + std::to_string(i) + ".mp3");
    return v;
  };
  const std::string huge = "sonavel://station/" + std::string(wire::kMaxArgBytes, 'x');
  std::vector<std::string> manyFilesTwoLinks = files(300);
  manyFilesTwoLinks.insert(manyFilesTwoLinks.begin() + 10, "sonavel://station/a");
  manyFilesTwoLinks.push_back("Sonavel:import?url=x");
  std::vector<std::string> manyLinks, first256;
  for (size_t i = 0; i < wire::kMaxArgs + 10; ++i) {
    manyLinks.push_back("sonavel://station/s" + std::to_string(i));
  }
  first256.assign(manyLinks.begin(), manyLinks.begin() + wire::kMaxArgs);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"300 files and two links",
       manyFilesTwoLinks,
       {"sonavel://station/a", "Sonavel:import?url=x"}},
      {"a link over the size of one argument",
       {huge, "sonavel://station/b"},
       {"sonavel://station/b"}},
      {"more links than the count of arguments", manyLinks, first256},
      {"a file over the size of one argument", {std::string(wire::kMaxArgBytes + 1, 'f')}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Seen seen;
    auto primary = Instance::Acquire({.dir = dir.Path(), .args = c.args});
    ASSERT_THAT(primary, IsOk());
    ASSERT_NE(*primary, nullptr);
    seen.Hook(**primary);
    auto later = Instance::Acquire({.dir = dir.Path(), .args = c.args, .handoverTimeout = 60s});
    ASSERT_THAT(later, IsOk());
    EXPECT_EQ(*later, nullptr);
    // The primary's own links, all of them, then those handed over.
    std::vector<std::string> links;
    for (const std::string& a : c.args) {
      if (IsLink(a, "sonavel")) links.push_back(a);
    }
    links.insert(links.end(), c.want.begin(), c.want.end());
    ASSERT_TRUE(seen.WaitStarts(1));
    ASSERT_TRUE(seen.WaitLinks(links.size()));
    std::scoped_lock lock(seen.mu);
    EXPECT_EQ(seen.starts[0].args, c.want);
    EXPECT_EQ(seen.links, links);
  }
}

TEST(Instance, GarbageOnTheSocketIsDroppedAndLaterStartsStillArrive) {
  TempDir dir;
  Seen seen;
  auto first = Instance::Acquire({.dir = dir.Path()});
  ASSERT_THAT(first, IsOk());
  seen.Hook(**first);
  {
    base::files::Fd c = ConnectInstance(dir);
    ASSERT_GE(c.Get(), 0);
    ASSERT_EQ(send(c.Get(), "GET / HTTP/1.0\r\n\r\n", 18, 0), 18);
    shutdown(c.Get(), SHUT_WR);
    char buf[4];
    EXPECT_EQ(recv(c.Get(), buf, sizeof(buf), 0), 0);  // closed without "OK"
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyALaterStart(dir, seen));
}

// A sender that never stops is cut off once it passes the message cap,
// instead of being read into memory until the read deadline.
TEST(Instance, ASenderPastTheMessageCapIsCutOff) {
  TempDir dir;
  Seen seen;
  auto first = Instance::Acquire({.dir = dir.Path()});
  ASSERT_THAT(first, IsOk());
  seen.Hook(**first);
  {
    base::files::Fd c = ConnectInstance(dir);
    ASSERT_GE(c.Get(), 0);
    // Four times the cap: more than the cap and both socket buffers hold.
    const std::string chunk(64 * 1024, 'a');
    size_t sent = 0;
    bool cut = false;
    while (sent < 4 * wire::kMaxMessageBytes) {
      ssize_t n = send(c.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        cut = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      sent += size_t(n);
    }
    EXPECT_TRUE(cut) << "sent " << sent << " bytes without being cut off";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyALaterStart(dir, seen));
}

TEST(Instance, EventsBeforeTheHandlerWaitForItAndGoThroughPost) {
  TempDir dir;
  std::vector<std::function<void()>> posted;
  std::mutex mu;
  auto first = Instance::Acquire(
      {.dir = dir.Path(), .args = {"sonavel://a"}, .post = [&](std::function<void()> fn) {
         std::scoped_lock lock(mu);
         posted.push_back(std::move(fn));
       }});
  ASSERT_THAT(first, IsOk());
  auto st = RunChild(dir, {"sonavel://b"});
  ASSERT_THAT(st, IsOk());
  ASSERT_TRUE(st->Success());
  std::vector<std::string> links;
  (*first)->OnOpenLink([&](std::string l) { links.push_back(std::move(l)); });
  std::vector<std::function<void()>> run;
  {
    std::scoped_lock lock(mu);
    run.swap(posted);
  }
  EXPECT_TRUE(links.empty());  // nothing runs outside the posted functions
  for (auto& fn : run) fn();
  EXPECT_THAT(links, ElementsAre("sonavel://a", "sonavel://b"));
}

}  // namespace
}  // namespace sonavel::framework::instance
