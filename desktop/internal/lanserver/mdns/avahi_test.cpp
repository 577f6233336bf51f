// The responder on one host of a link and Avahi, dig and a plain listener on
// the other, in two network namespaces joined by veth pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/mdns/netns_test_util.h"
#include "lanserver/mdns/responder.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::mdns {
namespace {

namespace netaddr = base::netaddr;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Waits until `peer` has printed `text`, woken by every write to its
// output file (30 s at most, a guard against a hang).
bool WaitOutput(testing::ChildPeer& peer, std::string_view text) {
  // The watch is set before the first look at the output, so a line printed between the look and
  // the poll is still queued as an event and wakes the loop.
  int in = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(in, (peer.Dir() / "peer.stdout").c_str(), IN_MODIFY);
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool found = false;
  while (!(found = peer.Stdout().find(text) != std::string::npos) &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{in, POLLIN, 0};
    // The one-second limit brings the loop back to the deadline check when the peer prints nothing
    // more.
    if (::poll(&p, 1, 1000) == 1) {
      // Reading empties the event queue; left unread, the old event would make every later poll
      // return at once.
      char buf[4096];
      base::Ignore(::read(in, buf, sizeof buf));
    }
  }
  ::close(in);
  return found;
}

// Gives each test its own pair of namespaces in SetUp and lets it start only the peers it needs.
// The members start out empty, and TearDown copes with that, because gtest runs it after a skipped
// SetUp too.
class AvahiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"ip", "avahi-daemon", "avahi-browse", "dbus-daemon", "dig"}) {
      SONAVEL_SKIP_UNLESS_PROGRAM(p);
    }
    auto hosts = testutil::TwoHosts::Create();
    // Without the rights to make namespaces the test is skipped, not failed.
    if (!hosts) GTEST_SKIP() << "no network namespaces here: " << hosts.error().Text();
    hosts_ = std::move(*hosts);
  }
  void TearDown() override {
    // Goes backwards through the dependencies: the browser talks to Avahi and Avahi to the bus.
    // Closing the lock comes last, since it lets another process start its own Avahi.
    if (responder_) responder_->Stop();
    browse_.reset();
    avahi_.reset();
    bus_.reset();
    if (lock_ >= 0) ::close(lock_);
  }

  void StartResponder(std::string bind) {
    Config c;
    c.Instance = "Test Server";
    c.Host = "box";
    c.Port = 8443;
    c.Bind = *netaddr::Addr::Parse(bind);
    c.Pause = 1s;
    // Well below the 30 s default, so that a link added during a test is noticed inside that
    // test's listening time.
    c.Refresh = 2s;
    // A socket stays in the network namespace it was created in, so Start has to run inside A.
    auto r = hosts_->InA([&] { return Start(c); });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    responder_ = std::move(*r);
  }

  // A private system bus and Avahi in B, on B's end of the first link.
  void StartAvahi() {
    // Avahi keeps its pid file in /run/avahi-daemon: one at a time.
    lock_ = ::open("/tmp/sonavel-avahi-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Blocks while another test process holds the lock; it is held until TearDown closes the
    // descriptor.
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    // A bus of type system denies owning names and calling methods unless a policy allows it, and
    // avahi-daemon has to claim its name here.
    dir_.Write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
        "<type>system</type>\n<listen>unix:path=" +
            (dir_ / "bus").string() +
            "</listen>\n<auth>EXTERNAL</auth>\n<policy context=\"default\">\n"
            "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>\n"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>\n"
            "<allow eavesdrop=\"true\"/>\n</policy>\n</busconfig>\n");
    auto bus = testing::ChildPeer::Start(
        {.argv = {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork"}},
        {.unixSocket = dir_ / "bus"});
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    bus_.emplace(std::move(*bus));
    // Avahi is held to B's interface and to IPv4 and publishes nothing of its own, so what the
    // browser lists comes from the responder.
    dir_.Write("avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" +
                                 hosts_->FirstLink().second +
                                 "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-addresses=no\npublish-hinfo=no\n"
                                 "publish-workstation=no\npublish-domain=no\n");
    // The bus runs outside B, yet is reachable from it: a Unix socket with a file path is not tied
    // to a network namespace.
    auto avahi = testing::ChildPeer::Start(
        {.argv = {"ip", "netns", "exec", hosts_->B(), "avahi-daemon", "--no-drop-root",
                  "--no-chroot", "--no-rlimits", "-f", (dir_ / "avahi.conf").string()},
         .env = {{"DBUS_SYSTEM_BUS_ADDRESS", BusAddress()}}},
        {.output = "Server startup complete", .timeout = 30s});
    ASSERT_TRUE(avahi.has_value()) << avahi.error().Text();
    avahi_.emplace(std::move(*avahi));
  }
  // Has to name the same socket as the listen line in bus.conf; both avahi-daemon and avahi-browse
  // get it through their environment.
  std::string BusAddress() const { return "unix:path=" + (dir_ / "bus").string(); }

  testing::TempDir dir_;
  std::unique_ptr<testutil::TwoHosts> hosts_;
  std::unique_ptr<Responder> responder_;
  std::optional<testing::ChildPeer> bus_, avahi_, browse_;
  // Stays -1 in tests that never start Avahi, which tells TearDown there is nothing to close.
  int lock_ = -1;
};

// Avahi starts after the responder and may miss its announcements; the service then has to be
// found through a query and its answer.
TEST_F(AvahiPeer, AvahiResolvesTheServiceAndSeesItGo) {
  StartResponder("198.51.100.1");
  StartAvahi();
  auto browse = testing::ChildPeer::Start(
      {.argv = {"ip", "netns", "exec", hosts_->B(), "avahi-browse", "-rp", "_sonavel-lan._tcp"},
       .env = {{"DBUS_SYSTEM_BUS_ADDRESS", BusAddress()}}});
  ASSERT_TRUE(browse.has_value()) << browse.error().Text();
  browse_.emplace(std::move(*browse));
  // Address and port stand together only in a resolved line, so this waits for the full resolution
  // and not just for the name.
  ASSERT_TRUE(WaitOutput(*browse_, "198.51.100.1;8443;")) << browse_->Stdout() << browse_->Stderr();
  std::string out = browse_->Stdout();
  // The space in the name is printed as \032, its decimal code. The TXT strings are expected with
  // tls first, although Start passes v first.
  EXPECT_THAT(out, ::testing::ContainsRegex("=;[^;]+;IPv4;Test\\\\032Server;_sonavel-lan\\._tcp;"
                                            "local;box\\.local;198\\.51\\.100\\.1;8443;"
                                            "\"tls=1\" \"v=1\""));
  // Sends the goodbye before it returns. TearDown calls Stop again, which then does nothing.
  responder_->Stop();
  // Its removal after the goodbye (the name as avahi-browse escapes it).
  EXPECT_TRUE(WaitOutput(*browse_, "-;")) << browse_->Stdout();
  EXPECT_THAT(browse_->Stdout(),
              ::testing::ContainsRegex("-;[^;]+;IPv4;Test\\\\032Server;_sonavel-lan\\._tcp;local"));
}

// dig asks from an ordinary port instead of 5353, which takes the responder's legacy branch: a
// direct reply with the query's id and question.
TEST_F(AvahiPeer, DigsLegacyQueriesGetTheirIdQuestionAndShortTtl) {
  StartResponder("198.51.100.1");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram(
          {.argv = {"ip", "netns", "exec", hosts_->B(), "dig", "-p", "5353", "@198.51.100.1",
                    "_sonavel-lan._tcp.local", "PTR", "+time=2", "+tries=5"}}));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("status: NOERROR"));
  // dig prints a mismatch warning when the id or the question does not come back as sent.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("mismatch")));
  EXPECT_THAT(r.out, ::testing::ContainsRegex(";_sonavel-lan\\._tcp\\.local\\.\\s+IN\\s+PTR"));
  // The TTL is 10 here, where a multicast answer would carry 4500.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex(
                  "_sonavel-lan\\._tcp\\.local\\.\\s+10\\s+IN\\s+PTR\\s+Test\\\\032Server\\."));
  // Nobody asked for the address; it comes along as an additional record of the PTR answer.
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("box\\.local\\.\\s+10\\s+IN\\s+A\\s+198\\.51\\.100\\.1"));
}

TEST_F(AvahiPeer, ALinkAddedWhileRunningIsAnnounced) {
  StartResponder("0.0.0.0");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto link, hosts_->AddLink("192.0.2.1", "192.0.2.2"));
  (void)link;
  // A plain listener in B, on the new link, for the announcement.
  bool heard = hosts_->InB([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreqn m{};
    // The address below selects the new link for the membership; with none given, the kernel would
    // pick an interface by its routes.
    m.imr_multiaddr.s_addr = htonl(0xE00000FB);
    ::inet_pton(AF_INET, "192.0.2.2", &m.imr_address);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // The length is passed because the data begins with a zero byte: without it the string would
    // be empty and match any packet.
    const std::string want =
        std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\xC0\x00\x02\x01", 14);
    bool found = false;
    // Sixty waits of 500 ms make 30 s of silence at most; an unrelated packet uses up one round as
    // well.
    for (int i = 0; i < 60 && !found; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      char buf[9000];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(want) != std::string::npos)
        found = true;
    }
    ::close(fd);
    return found;
  });
  EXPECT_TRUE(heard) << "no announcement with A 192.0.2.1 on the new link";
}

TEST(Start, ALoopbackBindIsRefusedBeforeAnySocket) {
  Config c;
  c.Bind = *netaddr::Addr::Parse("127.0.0.1");
  // If Start opened a connection before checking the address, this error would come back instead
  // of ErrLoopbackOnly.
  c.Open = []() -> base::Result<std::unique_ptr<Conn>> {
    return base::Error::New("must not open");
  };
  EXPECT_THAT(Start(c), ::sonavel::testing::ErrorIs(ErrLoopbackOnly));
}

}  // namespace
}  // namespace sonavel::lanserver::mdns
