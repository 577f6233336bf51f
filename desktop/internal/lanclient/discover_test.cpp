/*
 * Drives Discover from end to end with a fake resolver, a fake browser and recording probes, then
 * checks both the result and what was asked on the way. The ordering, parsing and address rules
 * are also tested directly. Two tests use real sockets: one counts what reaches a nameserver in
 * offline mode, the other reads records from a dnsmasq child process. The offline test switches
 * the process-wide network gate and must switch it back, since the other tests share it.
 */
#include "lanclient/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "lanclient/client.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::lanclient {
namespace {

using base::netaddr::Addr;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;

base::Context Bg() { return base::Context::Background(); }
// Throws or aborts on a bad literal, so use it with constant addresses that parse.
Addr IP(const char* s) { return Addr::Parse(s).value(); }

// Answers from a table keyed by the full record name and notes each name asked, including those it
// does not know, so a test can prove that no lookup took place.
class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<SRV>> names;
  std::vector<std::string> asked;
  base::Result<base::dns::SRVAnswer> LookupSRV(const base::Context&, std::string_view,
                                               std::string_view, std::string_view name) override {
    asked.emplace_back(name);
    auto it = names.find(std::string(name));
    // A missing name is an ordinary lookup failure, which discovery passes over before trying the
    // next name.
    if (it == names.end()) return base::dns::ErrNotFound;
    return base::dns::SRVAnswer{std::string(name) + ".", it->second};
  }
};

class FakeBrowser final : public Browser {
 public:
  std::vector<Service> services;
  int calls = 0;
  base::Result<std::vector<Service>> Browse(const base::Context&) override {
    ++calls;
    return services;
  }
};

// A probe that records the addresses and answers from a table (ok when absent).
struct Probes {
  std::vector<std::string> seen;
  std::map<std::string, base::Error> fail;
  // The function holds a pointer to this object, which must outlive each config that carries it.
  // The table is read at call time, so changing it later also affects configs already built.
  ProbeFunc Func() {
    return [this](const base::Context&, std::string_view a) -> base::Result<void> {
      seen.emplace_back(a);
      if (auto it = fail.find(std::string(a)); it != fail.end()) return it->second;
      return base::Ok();
    };
  }
};

TEST(DiscoverTest, AnExplicitAddressAnswersAlone) {
  auto resolver = std::make_shared<FakeResolver>();
  auto browser = std::make_shared<FakeBrowser>();
  Probes probes;
  // A working resolver and browser are set up here so that leaving them unused is a real result
  // and not a lack of options.
  DiscoverConfig base{.MDNSBrowse = true,
                      .Probe = probes.Func(),
                      .SearchDomains = [] { return std::vector<std::string>{"home.test"}; },
                      .Resolver = resolver,
                      .Browser = browser};
  auto policy = ParsePolicy(R"({"schema_version":1,"server":"https://policy.lan:8443"})").value();

  DiscoverConfig both = base;
  // The spaces and the final slash show that the result is the parsed form of the address, not the
  // text as typed.
  both.Address = " https://user.lan:8443/ ";
  both.Policy = policy;
  Discovery d = Discover(Bg(), both);
  EXPECT_EQ(d.Source, Source::kSettings);
  EXPECT_EQ(d.Address, "https://user.lan:8443");
  EXPECT_FALSE(d.Err);

  DiscoverConfig onlyPolicy = base;
  onlyPolicy.Policy = policy;
  // With no address in the settings, the policy's server is next in line.
  d = Discover(Bg(), onlyPolicy);
  EXPECT_EQ(d.Source, Source::kPolicy);
  EXPECT_EQ(d.Address, "https://policy.lan:8443");

  // A probe that fails: the source, the address and both errors; nothing else tried.
  probes.fail["https://user.lan:8443"] = ErrUnauthorized;
  d = Discover(Bg(), both);
  EXPECT_EQ(d.Source, Source::kSettings);
  EXPECT_EQ(d.Address, "https://user.lan:8443");
  // The one error matches both identities, so a caller can tell a missing token from a dead
  // server.
  EXPECT_THAT(d.Err, ErrorIs(ErrNoAnswer));
  EXPECT_THAT(d.Err, ErrorIs(ErrUnauthorized));
  EXPECT_THAT(d.Err, ErrorHasText("lanclient: server does not answer: lanclient: access token "
                                  "required or wrong"));
  // Covers all three calls so far, the failed probe among them: an explicit address never leads to
  // a lookup or a browse.
  EXPECT_TRUE(resolver->asked.empty());
  EXPECT_EQ(browser->calls, 0);

  // Plain HTTP: the user allows it, the policy fixes it off.
  DiscoverConfig plain = base;
  plain.Address = "http://10.0.0.2:8080";
  plain.AllowHTTP = true;
  plain.Policy = ParsePolicy(R"({"schema_version":1,"allow_http":false})").value();
  // The policy names allow_http and so locks it, and its false overrides the user's true.
  EXPECT_THAT(Discover(Bg(), plain).Err, ErrorIs(ErrPlainHTTP));
  // An empty policy locks nothing, so the user's own choice counts again.
  plain.Policy = {};
  EXPECT_FALSE(Discover(Bg(), plain).Err);
  DiscoverConfig bad = base;
  // An address with a path is refused while parsing, before a probe runs.
  bad.Address = "https://a/b";
  EXPECT_THAT(Discover(Bg(), bad).Err, ErrorIs(ErrInvalidAddress));
  EXPECT_THAT(Discover(Bg(), {}).Err, ErrorHasText("lanclient: no probe"));
}

TEST(DiscoverTest, SRVNamesPortsAndOrder) {
  auto resolver = std::make_shared<FakeResolver>();
  // The fields are target, port, priority and weight. Each record is there for one rule: a refused
  // port, a "." target, or the order between and within priorities.
  resolver->names["_sonavel-lan._tcp.home.test"] = {
      {"web.home.test.", 80, 10, 0},  {"alt.home.test.", 8080, 10, 100},
      {"none.", 8443, 5, 0},          {".", 8443, 1, 0},
      {"tls.home.test.", 443, 20, 0}, {"lan1.home.test.", 8443, 20, 5}};
  resolver->names["_sonavel-lan._tcp.other.test"] = {{"x.other.test.", 8443, 1, 0}};
  Probes probes;
  // These three fail so that the walk goes on to the last record and the whole order can be seen.
  for (const char* a :
       {"https://none:8443", "https://alt.home.test:8080", "https://lan1.home.test:8443"}) {
    probes.fail[a] = ErrUnreachable;
  }
  auto browser = std::make_shared<FakeBrowser>();
  // The search domain ends in a dot, which must be gone from the name asked. The draw returns its
  // highest value, which picks the weighted record first: at priority 20 the weights 0 and 5 give
  // draw(6) = 5, so lan1 comes before tls.
  DiscoverConfig c{.Probe = probes.Func(),
                   .SearchDomains = [] { return std::vector<std::string>{"home.test."}; },
                   .Resolver = resolver,
                   .Browser = browser,
                   .IntN = [](int64_t n) { return n - 1; }};
  Discovery d = Discover(Bg(), c);
  EXPECT_EQ(d.Source, Source::kDNS);
  EXPECT_EQ(d.Address, "https://tls.home.test:443");
  // Port 80 never probed; "." dropped; priority 5 before 10 before 20.
  EXPECT_THAT(probes.seen, ElementsAre("https://none:8443", "https://alt.home.test:8080",
                                       "https://lan1.home.test:8443", "https://tls.home.test:443"));
  // Only the search domain was asked; the records under other.test wait for the configured name
  // below.
  EXPECT_THAT(resolver->asked, ElementsAre("_sonavel-lan._tcp.home.test"));

  // A settings SRV name is looked up alone; one of another service type not at all.
  resolver->asked.clear();
  c.SRVName = "_sonavel-lan._tcp.other.test";
  EXPECT_EQ(Discover(Bg(), c).Address, "https://x.other.test:8443");
  EXPECT_THAT(resolver->asked, ElementsAre("_sonavel-lan._tcp.other.test"));
  resolver->asked.clear();
  // The name fails the pattern, so nothing is looked up, and as browsing is off there is no
  // further source.
  c.SRVName = "_http._tcp.home.test";
  EXPECT_THAT(Discover(Bg(), c).Err, ErrorIs(ErrNoServer));
  EXPECT_TRUE(resolver->asked.empty());

  // Offline with no SRV name: no lookup at all, on to mDNS.
  c.SRVName.clear();
  c.Offline = true;
  c.MDNSBrowse = true;
  browser->services = {
      {.Instance = "Den", .Port = 8443, .IPs = {IP("192.168.1.20")}, .From = IP("192.168.1.20")}};
  d = Discover(Bg(), c);
  EXPECT_TRUE(resolver->asked.empty());
  EXPECT_EQ(d.Source, Source::kMDNS);
  // No ProbeMDNS is set, so the candidate is offered without being contacted.
  EXPECT_THAT(d.Candidates, ElementsAre(Candidate{"Den", "https://192.168.1.20:8443"}));
}

TEST(DiscoverTest, OrderSRVDrawsByWeightWithinPriority) {
  // The record with the empty target has the best priority, yet it must vanish: three of the four
  // remain.
  std::vector<SRV> in = {{"b.", 1, 20, 0}, {"a.", 1, 10, 0}, {"c.", 1, 10, 100}, {"", 1, 1, 1}};
  // Draw 0 takes the weight-0 record first; any other draw the weight-100 one.
  auto zero = OrderSRV(in, [](int64_t) { return int64_t{0}; });
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(zero[0].target, "a.");
  EXPECT_EQ(zero[1].target, "c.");
  EXPECT_EQ(zero[2].target, "b.");
  // The weights at priority 10 sum to 100, so the draw is 100. The running sum is 0 after "a." and
  // 100 after "c.", which is where it stops.
  auto high = OrderSRV(in, [](int64_t n) { return n - 1; });
  EXPECT_EQ(high[0].target, "c.");
  EXPECT_EQ(high[1].target, "a.");
  EXPECT_EQ(high[2].target, "b.");
}

TEST(DiscoverTest, ResolvConfSearchDomains) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The cases show in turn that search beats domain, that domain serves alone, that six entries
  // are kept, that invalid and repeated names are dropped, that the last search line wins, and
  // that a bare keyword gives nothing.
  const Case cases[] = {
      {"domain corp.test\nsearch home.test lab.test.\n", {"home.test", "lab.test"}},
      {"# comment\nnameserver 10.0.0.1\ndomain corp.test\n", {"corp.test"}},
      {"search a.test b.test c.test d.test e.test f.test g.test h.test\n",
       {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"}},
      {"search under_score.test ok.test ok.test\n", {"ok.test"}},
      {"search one.test\nsearch two.test\n", {"two.test"}},
      {"search\n", {}},
  };
  for (const Case& c : cases) {
    // Names the input text in a failure, since the cases share one assertion.
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    EXPECT_EQ(parseResolvConf(in), c.want);
  }
  EXPECT_TRUE(ValidSRVName("_sonavel-lan._tcp.home-1.test"));
  EXPECT_FALSE(ValidSRVName("_sonavel-lan._tcp.home_1.test"));
  EXPECT_FALSE(ValidSRVName("_other._tcp.home.test"));
  // The prefix is 18 bytes, so 236 more make 254, one past the longest length allowed; 236 also
  // exceeds the 230 the pattern takes.
  EXPECT_FALSE(ValidSRVName("_sonavel-lan._tcp." + std::string(236, 'a')));
}

TEST(DiscoverTest, MDNSCandidates) {
  auto browser = std::make_shared<FakeBrowser>();
  Probes probes;
  // Empty search domains keep DNS out of the way, so each call here goes straight on to the mDNS
  // stage.
  DiscoverConfig c{.MDNSBrowse = true,
                   .Probe = probes.Func(),
                   .SearchDomains = [] { return std::vector<std::string>{}; },
                   .Resolver = std::make_shared<FakeResolver>(),
                   .Browser = browser};
  // Two services at one address: one candidate; a ProbeMDNS answering 401 still yields it.
  browser->services = {
      {.Instance = "A", .Port = 8443, .IPs = {IP("192.168.1.5")}, .From = IP("192.168.1.5")},
      {.Instance = "B", .Port = 8443, .IPs = {IP("192.168.1.5")}, .From = IP("192.168.1.5")},
      {.Instance = "low port", .Port = 80, .IPs = {IP("192.168.1.6")}, .From = IP("192.168.1.6")},
      {.Instance = "public", .Port = 8443, .IPs = {IP("8.8.8.8")}, .From = IP("8.8.8.8")}};
  // A table of its own keeps the mDNS probe's failures apart from those of the general probe.
  Probes mp;
  mp.fail["https://192.168.1.5:8443"] = ErrUnauthorized;
  c.ProbeMDNS = mp.Func();
  Discovery d = Discover(Bg(), c);
  EXPECT_EQ(d.Source, Source::kMDNS);
  EXPECT_EQ(d.Address, "https://192.168.1.5:8443");
  EXPECT_THAT(d.Candidates, ElementsAre(Candidate{"A", "https://192.168.1.5:8443"}));
  // The config already holds this probe; the new entry takes effect because the table is read on
  // each call. Unlike a 401, an unreachable lone candidate means no server.
  mp.fail["https://192.168.1.5:8443"] = ErrUnreachable;
  EXPECT_THAT(Discover(Bg(), c).Err, ErrorIs(ErrNoServer));

  // Several candidates: no address, the user picks; "tls=0" is http only when allowed.
  c.ProbeMDNS = nullptr;
  browser->services = {
      {.Instance = "A", .Port = 8443, .IPs = {IP("192.168.1.5")}, .From = IP("192.168.1.5")},
      {.Instance = "Plain",
       .Port = 8080,
       .IPs = {IP("10.0.0.9")},
       .TLS = false,
       .From = IP("10.0.0.9")}};
  d = Discover(Bg(), c);
  // Two candidates leave the address empty, even though both are usable.
  EXPECT_EQ(d.Address, "");
  EXPECT_THAT(d.Candidates, ElementsAre(Candidate{"A", "https://192.168.1.5:8443"},
                                        Candidate{"Plain", "https://10.0.0.9:8080"}));
  // The same service without TLS was listed as https above; permission alone changes its scheme.
  c.AllowHTTP = true;
  EXPECT_EQ(Discover(Bg(), c).Candidates[1].Address, "http://10.0.0.9:8080");
  // mDNS not allowed: no browse.
  c.MDNSBrowse = false;
  browser->calls = 0;
  EXPECT_THAT(Discover(Bg(), c).Err, ErrorIs(ErrNoServer));
  EXPECT_EQ(browser->calls, 0);
}

TEST(DiscoverTest, MDNSAddressRules) {
  // Stands for an unknown sender, with which private and link-local addresses pass but loopback
  // does not.
  std::optional<Addr> none;
  EXPECT_TRUE(MDNSIPAllowed(IP("192.168.1.5"), none));
  EXPECT_TRUE(MDNSIPAllowed(IP("169.254.10.1"), none));
  EXPECT_TRUE(MDNSIPAllowed(IP("::ffff:10.1.2.3"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("169.254.169.254"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("8.8.8.8"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("224.0.0.251"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("0.0.0.0"), none));
  // A private IPv6 address is still refused, because only IPv4 is accepted.
  EXPECT_FALSE(MDNSIPAllowed(IP("fd00::1"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("127.0.0.1"), none));
  EXPECT_FALSE(MDNSIPAllowed(IP("127.0.0.1"), IP("192.168.1.5")));
  EXPECT_TRUE(MDNSIPAllowed(IP("127.0.0.1"), IP("127.0.0.1")));
  EXPECT_TRUE(SRVPortAllowed(443));
  EXPECT_TRUE(SRVPortAllowed(1024));
  EXPECT_FALSE(SRVPortAllowed(1023));
  EXPECT_FALSE(MDNSPortAllowed(80));
  // The public address comes first and is skipped; the second is accepted and returned in its
  // 4-byte form, as the comparison below needs.
  Service s{.IPs = {IP("8.8.8.8"), IP("::ffff:192.168.1.9")}, .From = IP("192.168.1.9")};
  EXPECT_EQ(MDNSHostIP(s), IP("192.168.1.9"));
}

TEST(DiscoverTest, OfflineASRVNameAsksNoPublicNameserver) {
  // A UDP socket standing for a nameserver the gate does not allow offline
  // (not port 53): whatever reaches it is counted.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is left at 0 so the system picks a free one; getsockname then reads it back for the
  // resolver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  base::netaddr::AddrPort ns{IP("127.0.0.1"), ntohs(sa.sin_port)};
  // This flag belongs to the whole process. No assertion that returns early may stand between here
  // and the reset, or later tests would run offline.
  netgate::ProcessGate().SetOffline(true);
  auto browser = std::make_shared<FakeBrowser>();
  browser->services = {
      {.Instance = "Den", .Port = 8443, .IPs = {IP("192.168.1.20")}, .From = IP("192.168.1.20")}};
  Probes probes;
  // The SRV name is set explicitly because offline mode skips the search domains; without it no
  // lookup would be attempted and the test would prove nothing.
  DiscoverConfig c{.MDNSBrowse = true,
                   .Probe = probes.Func(),
                   .SRVName = "_sonavel-lan._tcp.home.test",
                   .Resolver = SystemSRVResolver({ns}),
                   .Browser = browser};
  Discovery d = Discover(Bg(), c);
  netgate::ProcessGate().SetOffline(false);
  char buf[512];
  // The socket does not block, so recv returns -1 at once when nothing is queued.
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);  // nothing arrived
  ::close(fd);
  EXPECT_EQ(d.Source, Source::kMDNS);
  // The refused lookup counts as a plain failure, and discovery goes on to browse.
  EXPECT_EQ(browser->calls, 1);
  EXPECT_TRUE(LocalNameserver("udp", {IP("192.168.1.1"), 53}));
  EXPECT_TRUE(LocalNameserver("udp", {IP("8.8.8.8"), 53}));  // not offline: all pass
}

// Real SRV records from dnsmasq on loopback, through the c-ares resolver.
class Dnsmasq final : public Resolver {
 public:
  // Unlike the system resolver above, this one sets no allowServer, and it asks just the given
  // loopback port.
  explicit Dnsmasq(uint16_t port)
      : r_({.servers = {{Addr::From4({127, 0, 0, 1}), port}}, .hostsFile = false}) {}
  base::Result<base::dns::SRVAnswer> LookupSRV(const base::Context& ctx, std::string_view s,
                                               std::string_view p, std::string_view n) override {
    return r_.LookupSRV(s, p, n, ctx);
  }

 private:
  base::dns::Resolver r_;
};

TEST(DiscoverTest, DnsmasqRecordsInPriorityAndWeightOrder) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dnsmasq");
  uint16_t port = testing::FreePort();
  // Each use below appends target, port, priority and weight, in that order.
  const std::string srv = "--srv-host=_sonavel-lan._tcp.home.test,";
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ChildPeer dns,
      testing::ChildPeer::Start(
          {.argv = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                    "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                    "--bind-interfaces", srv + "web.home.test,80,10,0",
                    srv + "alt.home.test,8080,10,100", srv + "lan1.home.test,8443,5,0",
                    srv + "tls.home.test,443,20,0"}},
          {.port = port}));
  Probes probes;
  // The two records ahead of the last one fail, so the walk must pass through every allowed port.
  probes.fail["https://lan1.home.test:8443"] = ErrUnreachable;
  probes.fail["https://alt.home.test:8080"] = ErrUnreachable;
  DiscoverConfig c{.Probe = probes.Func(),
                   .SearchDomains = [] { return std::vector<std::string>{"home.test"}; },
                   .Resolver = std::make_shared<Dnsmasq>(port),
                   .IntN = [](int64_t n) { return n - 1; }};
  Discovery d = Discover(Bg(), c);
  EXPECT_FALSE(d.Err) << d.Err.Text();
  EXPECT_EQ(d.Source, Source::kDNS);
  EXPECT_EQ(d.Address, "https://tls.home.test:443");
  // The record on port 80 shares priority 10 with alt but is never probed. Priority 5 comes first
  // although dnsmasq was given it third.
  EXPECT_THAT(probes.seen, ElementsAre("https://lan1.home.test:8443", "https://alt.home.test:8080",
                                       "https://tls.home.test:443"));
}

}  // namespace
}  // namespace sonavel::lanclient
