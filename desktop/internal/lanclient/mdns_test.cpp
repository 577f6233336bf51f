/*
 * Checks the mDNS browser in two ways. The first tests encode replies with the LAN server's wire
 * code and feed them straight to parseMDNS, whose instance and host tables then go through
 * collectServices and filterByNets, with no socket involved. The last two run a whole Browse
 * against a loopback Responder thread, which takes one query and sends back prepared messages. The
 * sender is passed as text in the direct tests, so replies from several machines can be played in
 * one process.
 */
#include "lanclient/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "lanserver/mdns/wire.h"
#include "testing/matchers.h"

namespace sonavel::lanclient {
namespace {

namespace wire = lanserver::mdns;
using base::netaddr::Addr;
using base::netaddr::Prefix;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

Addr IP(const char* s) { return Addr::Parse(s).value(); }
Prefix Net(const char* s) { return Prefix::Parse(s).value(); }

// Splits at each dot into labels. A trailing dot adds no empty label, so "a.b" and "a.b." give the
// same two, and an instance name used here must not contain a dot of its own.
wire::Name N(std::string_view dotted) {
  wire::Name n;
  while (!dotted.empty()) {
    size_t d = dotted.find('.');
    n.emplace_back(dotted.substr(0, d));
    dotted = d == std::string_view::npos ? "" : dotted.substr(d + 1);
  }
  return n;
}

// The PTR's data is the same full name that owns the SRV and TXT records below; that shared name
// is what ties the three together, as the SRV's host name ties in the A record.
wire::Record PTR(std::string_view instance) {
  return {N("_sonavel-lan._tcp.local"), wire::kTypePTR, 1, 120,
          wire::ptrData(N(std::string(instance) + "._sonavel-lan._tcp.local"))};
}
wire::Record SRVRec(std::string_view instance, std::string_view host, uint16_t port) {
  return {N(std::string(instance) + "._sonavel-lan._tcp.local"), wire::kTypeSRV, 1, 120,
          wire::srvData(port, N(host))};
}
wire::Record TXT(std::string_view instance, std::vector<std::string> strings) {
  return {N(std::string(instance) + "._sonavel-lan._tcp.local"), wire::kTypeTXT, 1, 120,
          wire::txtData(strings)};
}
wire::Record A(std::string_view host, std::array<uint8_t, 4> ip) {
  return {N(host), wire::kTypeA, 1, 120, wire::aData(ip)};
}
// The default flags mark a response; passing 0 clears the response bit and makes the message look
// like a query.
std::string Reply(const std::vector<wire::Record>& answers,
                  const std::vector<wire::Record>& additional = {},
                  uint16_t flags = wire::kResponseFlags) {
  return wire::encodeMessage(0, flags, {}, answers, additional).value();
}

// One service's whole announcement from `sender`.
void Announce(Instances& in, Hosts& hosts, const std::string& sender, std::string_view inst,
              std::string_view host, std::array<uint8_t, 4> ip, std::vector<std::string> txt) {
  // Only the PTR is an answer; SRV, TXT and A travel as additional records, so the parser has to
  // read both sections to complete a service.
  parseMDNS(Reply({PTR(inst)}, {SRVRec(inst, host, 8443), TXT(inst, std::move(txt)), A(host, ip)}),
            sender, in, hosts);
}

TEST(MdnsTest, TheQueryAsksForThePTRWithUnicastResponse) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string q, mdnsQuery());
  auto parsed = wire::parse(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()));
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->id, 0);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_TRUE(wire::equal(parsed->questions[0].name, N("_sonavel-lan._tcp.local")));
  EXPECT_EQ(parsed->questions[0].type, wire::kTypePTR);
  // Class 1 (IN) with the top bit set, which in an mDNS question asks for a unicast reply.
  EXPECT_EQ(parsed->questions[0].klass, 0x8001);
  // A 12-byte header, the name, then 4 bytes of type and class. The name takes 13 + 5 + 6 bytes
  // for its length-prefixed labels and 1 for the root, 25 in all, so the query is 41 bytes.
  EXPECT_EQ(q.size(), 12 + 25u + 4);
}

TEST(MdnsTest, RepliesPiecedTogether) {
  Instances in;
  Hosts hosts;
  Announce(in, hosts, "192.168.1.20", "Den", "den.local", {192, 168, 1, 20}, {"tls=1"});
  // The upper-case key checks that TXT keys are matched without regard to case.
  Announce(in, hosts, "192.168.1.21", "Plain", "plain.local", {192, 168, 1, 21}, {"TLS=0"});
  // The indexes below rely on name order: the tables are sorted maps, and "den" comes before
  // "plain".
  auto services = filterByNets(collectServices(in, hosts), {Net("192.168.1.0/24")});
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].Instance, "Den");
  EXPECT_EQ(services[0].Host, "den.local.");
  EXPECT_EQ(services[0].Port, 8443);
  EXPECT_TRUE(services[0].TLS);
  EXPECT_THAT(services[0].IPs, ::testing::ElementsAre(IP("192.168.1.20")));
  EXPECT_EQ(services[0].From, IP("192.168.1.20"));
  EXPECT_FALSE(services[1].TLS);

  // A query (response bit clear) is ignored.
  Instances q;
  Hosts qh;
  parseMDNS(Reply({PTR("Q")}, {SRVRec("Q", "q.local", 8443), A("q.local", {192, 168, 1, 9})}, 0),
            "192.168.1.9", q, qh);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(qh.empty());
}

TEST(MdnsTest, LimitsAndForeignSenders) {
  Instances in;
  Hosts hosts;
  // Five A records: the first four kept.
  std::vector<wire::Record> five;
  for (uint8_t i = 1; i <= 5; ++i) five.push_back(A("many.local", {192, 168, 1, i}));
  parseMDNS(Reply(five), "192.168.1.1", in, hosts);
  EXPECT_EQ(hosts["many.local."].ips.size(), 4u);
  // Another sender adds no address to a host it did not name first.
  parseMDNS(Reply({A("many.local", {192, 168, 1, 99})}), "192.168.1.50", in, hosts);
  EXPECT_EQ(hosts["many.local."].ips.size(), 4u);
  // An SRV for an instance first named by another sender is ignored.
  parseMDNS(Reply({PTR("Mine")}), "192.168.1.1", in, hosts);
  parseMDNS(Reply({SRVRec("Mine", "evil.local", 9999)}), "192.168.1.50", in, hosts);
  // Keys are the full name in lower case with a trailing dot, although the PTR said "Mine".
  EXPECT_FALSE(in["mine._sonavel-lan._tcp.local."].srv);
  // The 33rd instance is ignored.
  Instances many;
  Hosts mh;
  // S0 to S39 arrive one message at a time, so the limit has to hold across messages. S0 to S31
  // fill the table and S32 is the first one turned away.
  for (int i = 0; i < 40; ++i) {
    parseMDNS(Reply({PTR(fmt::format("S{}", i))}), "192.168.1.1", many, mh);
  }
  EXPECT_EQ(many.size(), 32u);
  EXPECT_FALSE(many.contains("s32._sonavel-lan._tcp.local."));
}

TEST(MdnsTest, OnlyAddressesOnTheSendersNetwork) {
  auto one = [](const char* from, std::vector<const char*> ips) {
    Service s{.Instance = "x", .Port = 8443, .From = IP(from)};
    for (const char* ip : ips) s.IPs.push_back(IP(ip));
    return std::vector<Service>{s};
  };
  // The broadcast address of a /24 is dropped; on a /31 both addresses count.
  EXPECT_TRUE(
      filterByNets(one("192.168.1.20", {"192.168.1.255"}), {Net("192.168.1.0/24")}).empty());
  // The network address is refused like the broadcast address, and a service left with no address
  // disappears altogether.
  EXPECT_TRUE(filterByNets(one("192.168.1.20", {"192.168.1.0"}), {Net("192.168.1.0/24")}).empty());
  auto p31 = filterByNets(one("10.9.9.0", {"10.9.9.0", "10.9.9.1"}), {Net("10.9.9.0/31")});
  ASSERT_EQ(p31.size(), 1u);
  EXPECT_EQ(p31[0].IPs.size(), 2u);
  // A sender on no local network.
  EXPECT_TRUE(filterByNets(one("10.0.0.9", {"10.0.0.9"}), {Net("192.168.1.0/24")}).empty());
  // Addresses outside the sender's network are dropped, the rest kept.
  auto mixed = filterByNets(one("192.168.1.20", {"10.0.0.1", "192.168.1.20"}),
                            {Net("192.168.1.0/24"), Net("10.0.0.0/8")});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_THAT(mixed[0].IPs, ::testing::ElementsAre(IP("192.168.1.20")));
  EXPECT_FALSE(networkOrBroadcast(Net("10.9.9.0/31"), IP("10.9.9.1")));
  EXPECT_TRUE(networkOrBroadcast(Net("10.0.0.0/8"), IP("10.255.255.255")));
}

// A responder on loopback that answers the browser's query with `replies`.
class Responder {
 public:
  // The port is left at 0 for the kernel to choose and read back with getsockname. Socket and port
  // are set before the thread starts, so Dest and the thread both see them finished.
  explicit Responder(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      char buf[9000];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // The query is published before any reply goes out, so a test waiting on the future knows
      // the browser has sent it.
      if (n > 0) query_.set_value(std::string(buf, static_cast<size_t>(n)));
      for (const std::string& r : replies_) {
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    // The thread uses fd_ until it ends, so the join has to come before the close.
    thread_.join();
    ::close(fd_);
  }
  base::netaddr::AddrPort Dest() const { return {IP("127.0.0.1"), port_}; }
  // Call it at most once per Responder: a promise hands out its future a single time and throws on
  // a second request.
  std::future<std::string> Query() { return query_.get_future(); }

 private:
  std::vector<std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::promise<std::string> query_;
  std::thread thread_;
};

TEST(MdnsTest, ABrowseOverLoopback) {
  std::vector<std::string> replies = {
      Reply({PTR("Loop")}, {SRVRec("Loop", "loop.local", 8443), TXT("Loop", {"tls=1"}),
                            A("loop.local", {127, 0, 0, 1})}),
      Reply({PTR("Far")}, {SRVRec("Far", "far.local", 8443), A("far.local", {10, 1, 1, 1})})};
  Responder r(replies);
  auto query = r.Query();
  MDNSBrowser b;
  b.Dest = r.Dest();
  b.Wait = 3s;
  b.Nets = [] { return std::vector<Prefix>{Net("127.0.0.0/8")}; };
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<Service> found, b.Browse(base::Context::Background()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Instance, "Loop");
  EXPECT_THAT(found[0].IPs, ::testing::ElementsAre(IP("127.0.0.1")));
  EXPECT_EQ(query.get(), mdnsQuery().value());
}

TEST(MdnsTest, NoResponderAndCancellation) {
  // Nobody answers: nothing and no error once the default wait is over.
  Responder silent({});
  MDNSBrowser quiet;
  quiet.Dest = silent.Dest();
  auto found = quiet.Browse(base::Context::Background());
  ASSERT_THAT(found, IsOk());
  EXPECT_TRUE(found->empty());

  // A cancelled context ends a long wait at once.
  Responder other({});
  auto asked = other.Query();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  MDNSBrowser longWait;
  longWait.Dest = other.Dest();
  longWait.Wait = std::chrono::hours(1);
  // The browse runs on another thread with its own copy of the context, leaving this one free to
  // cancel.
  auto running = std::async(std::launch::async, [&, c = ctx] { return longWait.Browse(c); });
  // Waits until the query has arrived, so the cancel falls into the hour-long wait and not before
  // the send.
  asked.get();
  cancel();
  auto r = running.get();
  // Cancelling is no error: the result is a plain empty list.
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace sonavel::lanclient
