/*
 * Checks address, prefix and host:port parsing by running tables of text through the parsers and
 * comparing the printed form, the error kind or the parts that come back. A() turns literals into
 * addresses for the expectations, and Classes() gathers the predicates that hold for one address
 * so that a table row can compare the whole set. Blocked() combines the same predicates with the
 * functions that extract embedded IPv4 addresses, to show that together they can express a real
 * filter. The tests share no state, so they can run in any order.
 */
#include "base/netaddr/netaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/matchers.h"

namespace sonavel::base::netaddr {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;

// A literal that does not parse records a failure and yields an invalid Addr, so the calling
// expression can go on without reading an empty result. EXPECT is needed here because the ASSERT
// macros return without a value, which a function returning Addr cannot do.
Addr A(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(Addr());
}

TEST(AddrTest, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longer run
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},         // one zero group stays
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::127.0.0.1", "64:ff9b::7f00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::A%wlan0.5", "fe80::a%wlan0.5"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    // ASSERT ends the test at a row that fails to parse, because the lines below dereference the
    // result.
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_THAT(Addr::Parse(c.want), IsOkAndHolds(*a)) << c.want;
  }
}

TEST(AddrTest, ParseRefusals) {
  const char* bad[] = {
      "1.2.3",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "1.2.3.4%eth0",
      " 1.2.3.4",
      "1.2.3.4 ",
      "0x1.2.3.4",
      "1.2.3.-4",
      "",
      "::1%",
      "fe80::1%eth 0",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "12345::",
      "1:::2",
      "1::2::3",
      ":1",
      "1:",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1.2.3.4::",
      "[::1]",
      "g::1",
      "%eth0",
      "localhost",
      "::1.2.3.4:5",
  };
  for (const char* s : bad) EXPECT_THAT(Addr::Parse(s), ErrorIs(ErrBadAddr)) << s;
  // The error kind is the same for every refusal, so the text is what tells a reader which rule
  // was broken.
  EXPECT_THAT(Addr::Parse("01.2.3.4"), ErrorHasText(HasSubstr("leading zero")));
  EXPECT_THAT(Addr::Parse("1.2.3"), ErrorHasText(HasSubstr("too short")));
  EXPECT_THAT(Addr::Parse("1.2.3.256"), ErrorHasText(HasSubstr(">255")));
}

TEST(AddrTest, BytesZonesAndOrder) {
  // Five bytes fit neither address family, and the answer is nullopt rather than an invalid Addr.
  EXPECT_EQ(Addr::FromBytes(std::array<uint8_t, 5>{}), std::nullopt);
  EXPECT_EQ(Addr::FromBytes(std::array<uint8_t, 4>{192, 168, 1, 2}), A("192.168.1.2"));
  // Ten zero bytes, two of 0xff and then the IPv4 octets make a mapped address. It stays IPv6 and
  // differs from the plain IPv4 address until Unmap is called, so code that compares addresses
  // must unmap first.
  const std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2};
  const Addr m = *Addr::FromBytes(mapped);
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  EXPECT_NE(m, A("192.168.1.2"));
  EXPECT_EQ(m.Unmap(), A("192.168.1.2"));
  EXPECT_TRUE(m.Unmap().Is4());
  EXPECT_EQ(A("::ffff:1.2.3.4%eth0").Unmap(), A("1.2.3.4"));  // the zone goes with the mapping

  const Addr z = A("fe80::1%eth0");
  EXPECT_EQ(z.Zone(), "eth0");
  EXPECT_NE(z, A("fe80::1"));  // so ff02::fb%eth0 is not the group ff02::fb
  EXPECT_EQ(z.WithZone(""), A("fe80::1"));
  // An IPv4 address carries no zone, so the request leaves the zone empty.
  EXPECT_EQ(A("1.2.3.4").WithZone("eth0").Zone(), "");
  // Family is compared before the bytes, so the highest IPv4 address still sorts below the lowest
  // IPv6 one. With equal bytes the zone decides, and the empty zone comes first.
  EXPECT_LT(A("255.255.255.255"), A("::"));
  EXPECT_LT(A("fe80::1"), A("fe80::1%a"));
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// Every predicate by name, so each row states exactly which classes hold.
std::set<std::string> Classes(const Addr& a) {
  // A predicate missing from this list is invisible to the classification table. The names are the
  // keys its rows use, so renaming one here means changing the rows too.
  const std::pair<const char*, bool> all[] = {
      {"Unspecified", a.IsUnspecified()},
      {"Loopback", a.IsLoopback()},
      {"Private", a.IsPrivate()},
      {"LinkLocalUnicast", a.IsLinkLocalUnicast()},
      {"Multicast", a.IsMulticast()},
      {"LinkLocalMulticast", a.IsLinkLocalMulticast()},
      {"InterfaceLocalMulticast", a.IsInterfaceLocalMulticast()},
      {"Global", a.IsGlobalUnicast()},
      {"ThisNetwork", a.IsThisNetwork()},
      {"Shared", a.IsSharedAddressSpace()},
      {"IETF", a.IsIETFProtocolAssignment()},
      {"Benchmarking", a.IsBenchmarking()},
      {"Documentation", a.IsDocumentation()},
      {"Reserved", a.IsReserved()},
      {"Broadcast", a.IsBroadcast()},
      {"IPv4Compatible", a.IsIPv4Compatible()},
      {"DiscardOnly", a.IsDiscardOnly()},
      {"SiteLocal", a.IsSiteLocal()},
      {"NAT64", a.IsNAT64()},
      {"LocalNAT64", a.IsLocalNAT64()},
      {"6to4", a.Is6to4()},
      {"Teredo", a.IsTeredo()},
  };
  std::set<std::string> out;
  for (const auto& [name, on] : all) {
    if (on) out.insert(name);
  }
  return out;
}

TEST(AddrTest, ClassificationTable) {
  struct Case {
    const char* addr;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1", {"Loopback"}},
      {"127.255.0.9", {"Loopback"}},
      {"::1", {"Loopback", "IPv4Compatible"}},
      {"::ffff:127.0.0.1", {"Loopback"}},
      {"0.0.0.0", {"Unspecified", "ThisNetwork"}},
      {"::ffff:0.0.0.0", {"Unspecified", "ThisNetwork"}},
      {"::", {"Unspecified", "IPv4Compatible"}},
      {"0.1.2.3", {"ThisNetwork", "Global"}},
      {"10.1.2.3", {"Private", "Global"}},
      {"172.16.0.1", {"Private", "Global"}},
      {"172.31.255.255", {"Private", "Global"}},
      {"172.32.0.1", {"Global"}},
      {"192.168.1.1", {"Private", "Global"}},
      {"::ffff:192.168.1.1", {"Private", "Global"}},
      {"fc00::1", {"Private", "Global"}},
      {"fdff:ffff::1", {"Private", "Global"}},
      {"169.254.1.1", {"LinkLocalUnicast"}},
      {"fe80::1%eth0", {"LinkLocalUnicast"}},
      {"febf::1", {"LinkLocalUnicast"}},
      {"fec0::1", {"SiteLocal", "Global"}},
      {"224.0.0.251", {"Multicast", "LinkLocalMulticast"}},
      {"::ffff:224.0.0.1", {"Multicast", "LinkLocalMulticast"}},
      {"239.1.1.1", {"Multicast"}},
      {"ff02::fb", {"Multicast", "LinkLocalMulticast"}},
      {"ff32::1", {"Multicast", "LinkLocalMulticast"}},  // any flag nibble
      {"ff01::1", {"Multicast", "InterfaceLocalMulticast"}},
      {"ff05::1", {"Multicast"}},
      {"255.255.255.255", {"Broadcast", "Reserved"}},
      {"240.0.0.1", {"Reserved", "Global"}},
      {"100.64.0.1", {"Shared", "Global"}},
      {"100.127.255.255", {"Shared", "Global"}},
      {"100.128.0.1", {"Global"}},
      {"192.0.0.8", {"IETF", "Global"}},
      {"198.18.0.1", {"Benchmarking", "Global"}},
      {"198.19.255.255", {"Benchmarking", "Global"}},
      {"198.20.0.1", {"Global"}},
      {"2001:2::1", {"Benchmarking", "Global"}},
      {"192.0.2.10", {"Documentation", "Global"}},
      {"198.51.100.1", {"Documentation", "Global"}},
      {"203.0.113.7", {"Documentation", "Global"}},
      {"2001:db8::1", {"Documentation", "Global"}},
      {"3fff:fff::1", {"Documentation", "Global"}},
      {"::1.2.3.4", {"IPv4Compatible", "Global"}},
      {"100::1", {"DiscardOnly", "Global"}},
      {"100:0:0:1::1", {"Global"}},
      {"64:ff9b::7f00:1", {"NAT64", "Global"}},
      {"64:ff9b:1::1", {"LocalNAT64", "Global"}},
      {"2002:7f00:1::", {"6to4", "Global"}},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", {"Teredo", "Global"}},
      {"2001:1::1", {"Global"}},
      {"8.8.8.8", {"Global"}},
      {"2606:4700::1111", {"Global"}},
  };
  // Whole sets are compared, so a row fails on an extra class as well as on a missing one.
  for (const auto& c : cases) EXPECT_EQ(Classes(A(c.addr)), c.want) << c.addr;
  // An invalid address is in no class, not even Unspecified. A filter made of predicates alone
  // would let it through, so IsValid has to be tested separately.
  EXPECT_EQ(Classes(Addr()), std::set<std::string>{});
}

TEST(AddrTest, EmbeddedIPv4) {
  // The IPv4 address is the last 32 bits: 7f00 and 0001 give 127.0.0.1.
  EXPECT_EQ(NAT64IPv4(A("64:ff9b::7f00:1")), A("127.0.0.1"));
  EXPECT_EQ(NAT64IPv4(A("64:ff9b::808:808")), A("8.8.8.8"));
  // The tail is the same as above, but the third group puts the address under the local NAT64
  // prefix, which this function does not decode.
  EXPECT_EQ(NAT64IPv4(A("64:ff9b:1::7f00:1")), std::nullopt);
  EXPECT_EQ(SixToFourIPv4(A("2002:7f00:1::")), A("127.0.0.1"));
  EXPECT_EQ(SixToFourIPv4(A("2002:c0a8:101::1")), A("192.168.1.1"));
  EXPECT_EQ(SixToFourIPv4(A("2003::1")), std::nullopt);
  EXPECT_EQ(IPv4CompatibleIPv4(A("::10.0.0.1")), A("10.0.0.1"));
  EXPECT_EQ(IPv4CompatibleIPv4(A("::ffff:10.0.0.1")), std::nullopt);
  // The worked example of RFC 4380 (Teredo).
  auto t = TeredoOf(A("2001:0:4136:e378:8000:63bf:3fff:fdd2"));
  ASSERT_TRUE(t.has_value());
  // The server is stored plainly in groups three and four: 41 36 e3 78 in hex is 65.54.227.120.
  EXPECT_EQ(t->server, A("65.54.227.120"));
  EXPECT_EQ(t->client, A("192.0.2.45"));
  EXPECT_EQ(t->port, 40000);
  EXPECT_EQ(TeredoOf(A("2001:db8::1")), std::nullopt);
}

// A destination filter built from the predicates: the unusual ranges of the
// table, and the two translation forms judged by the IPv4 address they carry.
bool Blocked(const Addr& in) {
  // Unmapping comes first so that a mapped address is judged as IPv4 by everything below,
  // including the Is4 test.
  const Addr a = in.Unmap().WithZone("");
  if (!a.IsValid()) return true;
  if (auto v4 = NAT64IPv4(a)) return Blocked(*v4);
  if (auto v4 = SixToFourIPv4(a)) return Blocked(*v4);
  return a.IsUnspecified() || a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast() ||
         a.IsMulticast() || a.IsThisNetwork() || a.IsSharedAddressSpace() ||
         a.IsIETFProtocolAssignment() || (a.Is4() && a.IsBenchmarking()) || a.IsReserved() ||
         a.IsIPv4Compatible() || a.IsDiscardOnly() || a.IsSiteLocal() || a.IsLocalNAT64() ||
         a.IsTeredo();
}

TEST(AddrTest, ExpressesADestinationFilter) {
  for (const char* s : {"127.0.0.1", "::1", "::ffff:192.168.1.1", "fe80::1%eth0", "100.64.0.1",
                        "198.19.255.255", "255.255.255.255", "ff05::1", "2001::1", "64:ff9b::a00:1",
                        "2002:c0a8:101::1", "::", "0.0.0.0", "192.0.0.1"}) {
    EXPECT_TRUE(Blocked(A(s))) << s;
  }
  for (const char* s : {"8.8.8.8", "2606:4700::1111", "64:ff9b::808:808", "192.0.2.10",
                        "2001:db8::1", "2002:808:808::1"}) {
    EXPECT_FALSE(Blocked(A(s))) << s;
  }
  EXPECT_TRUE(Blocked(Addr()));
}

TEST(PrefixTest, ParseContainsMask) {
  auto p = Prefix::Parse("100.64.0.0/10");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Contains(A("100.64.0.1")));
  EXPECT_TRUE(p->Contains(A("100.127.255.255")));
  EXPECT_FALSE(p->Contains(A("100.128.0.0")));
  EXPECT_FALSE(p->Contains(A("::ffff:100.64.0.1")));  // unmap first
  EXPECT_TRUE(p->Contains(A("::ffff:100.64.0.1").Unmap()));
  EXPECT_FALSE(p->Contains(Addr()));

  // Ten bits cover fe80 to febf. The tenth bit is 0 in fe80 and 1 in fec0, which puts fec0::1
  // outside.
  auto ll = Prefix::Parse("fe80::/10");
  ASSERT_TRUE(ll.has_value());
  EXPECT_TRUE(ll->Contains(A("fe80::1%eth0")));  // the zone does not matter
  EXPECT_TRUE(ll->Contains(A("febf:ffff::1")));
  EXPECT_FALSE(ll->Contains(A("fec0::1")));
  EXPECT_FALSE(ll->Contains(A("169.254.0.1")));

  // A length of zero matches every address of its own family, but never crosses to the other.
  auto all = Prefix::Parse("0.0.0.0/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Contains(A("255.1.2.3")));
  EXPECT_FALSE(all->Contains(A("::1")));
  auto host = Prefix::Parse("2001:db8::1/128");
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(host->Contains(A("2001:db8::1")));
  EXPECT_FALSE(host->Contains(A("2001:db8::2")));

  // Parse keeps the bits beyond the length, so the text prints back as written; Masked is what
  // clears them.
  auto loose = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->String(), "10.1.2.3/8");
  EXPECT_EQ(loose->Masked().String(), "10.0.0.0/8");
  // The first two groups use 32 of the 33 bits, so only the top bit of ffff survives, giving 8000.
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::/33")->Masked().String(), "2001:db8:8000::/33");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/",
                          "fe80::%eth0/10", "10.0.0/8", "10.0.0.0/-1", "/8"}) {
    // A bad address part is reported as ErrBadPrefix too, not as ErrBadAddr.
    EXPECT_THAT(Prefix::Parse(bad), ErrorIs(ErrBadPrefix)) << bad;
  }
}

TEST(HostPortTest, SplitJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // text the error holds, or null
  };
  // Splitting looks only at the punctuation. Host and port may each be empty, and a port such as
  // http is returned as it stands, so callers must check both parts themselves.
  const Case cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"1.2.3.4:http", "1.2.3.4", "http", nullptr},
      {"[::1]", "", "", "missing port in address"},
      {"host", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[host:80", "", "", "missing ']' in address"},
      {"ho[st:80", "", "", "unexpected '[' in address"},
      {"host]:80", "", "", "unexpected ']' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err) {
      EXPECT_THAT(got, ErrorIs(ErrBadHostPort)) << c.in;
      EXPECT_THAT(got, ErrorHasText(HasSubstr(c.err))) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    // The host comes back without its brackets, so joining must restore them: ::1 and 80 become
    // [::1]:80 again.
    EXPECT_EQ(JoinHostPort(got->host, got->port), c.in);
  }
}

TEST(HostPortTest, PortsAndAddrPorts) {
  EXPECT_THAT(ParsePort("0"), IsOkAndHolds(0));
  // Leading zeros are accepted in a port, unlike in an IPv4 octet or a prefix length.
  EXPECT_THAT(ParsePort("080"), IsOkAndHolds(80));
  EXPECT_THAT(ParsePort("65535"), IsOkAndHolds(65535));
  // 65536 is one past the range, and the last entry does not fit in 32 bits, so a parser that let
  // the value wrap could accept it.
  for (const char* bad : {"65536", "99999", "+1", "", "8a", " 80", "1000000000000"}) {
    EXPECT_THAT(ParsePort(bad), ErrorIs(ErrBadHostPort)) << bad;
  }
  for (const char* good : {"1.2.3.4:80", "[::1]:8080", "[fe80::1%eth0]:0", "[::ffff:1.2.3.4]:1"}) {
    auto ap = AddrPort::Parse(good);
    ASSERT_TRUE(ap.has_value()) << good;
    EXPECT_EQ(ap->String(), good);
  }
  EXPECT_EQ(AddrPort::Parse("[::1]:443")->port, 443);
  // Brackets are refused around IPv4 and required around IPv6. An empty port, which SplitHostPort
  // lets through, is an error here because a number is needed.
  for (const char* bad : {"[1.2.3.4]:80", "::1:80", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4"}) {
    EXPECT_THAT(AddrPort::Parse(bad), ErrorIs(ErrBadHostPort)) << bad;
  }
  // The text splits well and the port is valid, so the error is that of the address. A caller can
  // thus tell a host name from a malformed host:port pair.
  EXPECT_THAT(AddrPort::Parse("example.com:80"), ErrorIs(ErrBadAddr));
}

}  // namespace
}  // namespace sonavel::base::netaddr
