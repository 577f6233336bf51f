/*
 * Parses literal addresses and holds IsBlockedAddr to the verdict listed beside each one. The rows
 * pair the last address of a range with one just past it, and put IPv6 forms that carry an IPv4
 * address next to plain ones, so a verdict must follow the carried address and not the wrapper. A
 * default-constructed address is checked last, outside the table, because no text is parsed for
 * it.
 */
#include "streamio/destfilter/destfilter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sonavel::streamio::destfilter {
namespace {

namespace netaddr = base::netaddr;

TEST(IsBlockedAddr, Table) {
  struct Case {
    std::string_view addr;
    bool blocked;
  };
  const Case cases[] = {
      // IPv4 classes and special-purpose ranges.
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.5", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"192.0.0.8", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      // Documentation ranges stay allowed.
      {"192.0.2.10", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      // IPv6 classes.
      {"::", true},
      {"::1", true},
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"fe80::1%eth0", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff05::1", true},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff01::1", true},
      {"::1.2.3.4", true},  // IPv4-compatible
      {"100::1", true},
      {"100:0:0:1::1", false},
      {"fec0::1", true},
      {"64:ff9b:1::1", true},
      {"2001::1", true},  // Teredo
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"2a00:1450:4001:80b::200e", false},
      // NAT64 judged by the IPv4 address it carries.
      {"64:ff9b::a00:1", true},      // 10.0.0.1
      {"64:ff9b::7f00:1", true},     // 127.0.0.1
      {"64:ff9b::808:808", false},   // 8.8.8.8
      {"64:ff9b::c000:20a", false},  // 192.0.2.10
      // 6to4 judged by the IPv4 address after the prefix.
      {"2002:c0a8:101::1", true},  // 192.168.1.1
      {"2002:7f00:1::1", true},    // 127.0.0.1
      {"2002:808:808::1", false},  // 8.8.8.8
  };
  for (const Case& c : cases) {
    auto a = netaddr::Addr::Parse(c.addr);
    // A failed parse must end the test here, since the next line dereferences the result. A wrong
    // verdict below lets the remaining rows run.
    ASSERT_TRUE(a.has_value()) << c.addr;
    EXPECT_EQ(IsBlockedAddr(*a), c.blocked) << c.addr;
  }
  // An address that was never filled in counts as blocked, so forgetting to set one leads to a
  // refusal.
  EXPECT_TRUE(IsBlockedAddr(netaddr::Addr())) << "the zero address";
}

}  // namespace
}  // namespace sonavel::streamio::destfilter
