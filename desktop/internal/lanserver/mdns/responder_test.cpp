/*
 * Runs the responder against an in-memory socket, a fake clock and an interface list the test can
 * change, then decodes the bytes it sent. ResponderTest::Start hands all three over through
 * Config. Queries go in through Deliver and replies pile up in one list that WaitSent copies, so
 * tests tell new messages apart by their position in it. Time moves by clock_.Advance, and a test
 * has to wait for the announcer's timer before it advances. The label and refusal tests use
 * neither the fixture nor the socket.
 */
#include "lanserver/mdns/responder.h"

#include <condition_variable>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::lanserver::mdns {
namespace {

namespace netaddr = base::netaddr;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }
netaddr::AddrPort AP(std::string_view s) { return *netaddr::AddrPort::Parse(s); }

// What the responder sent.
struct Sent {
  std::string msg;
  netaddr::AddrPort to;
  std::string iface;
};

// An in-memory socket. The responder's tasks and the test thread meet here, so every method holds
// mu_. One condition variable serves both the blocked reader and the waiting test, which is why
// notify_all is used.
class FakeConn final : public Conn {
 public:
  base::Result<void> Close() override {
    std::scoped_lock l(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Result<void> Join(const Iface& i) override {
    std::scoped_lock l(mu_);
    // Recorded before the refusal is decided, so joins_ lists failed joins too.
    joins_.push_back(i.Name);
    if (failJoin_.contains(i.Name)) return base::Error::New("join refused");
    return base::Ok();
  }
  base::Result<Datagram> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock l(mu_);
    // Counted on entry, before blocking: when the count goes up again, the reader has come back
    // from the previous datagram. WaitReads and Ask rest on that.
    ++reads_;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !in_.empty(); });
    // Close wins over queued datagrams: whatever is still in in_ is never read, and the reader
    // gets an error.
    if (closed_) return base::Error::New("closed");
    auto [bytes, from] = std::move(in_.front());
    in_.pop_front();
    std::memcpy(buf.data(), bytes.data(), std::min(bytes.size(), buf.size()));
    // Reports the full length even when buf was smaller and took only a part, as UdpConn does with
    // MSG_TRUNC.
    return Datagram{bytes.size(), from};
  }
  base::Result<void> WriteTo(std::span<const uint8_t> msg, const netaddr::AddrPort& to,
                             const Iface& i) override {
    std::scoped_lock l(mu_);
    sent_.push_back(
        {std::string(reinterpret_cast<const char*>(msg.data()), msg.size()), to, i.Name});
    cv_.notify_all();
    return base::Ok();
  }

  void Deliver(std::string bytes, netaddr::AddrPort from) {
    std::scoped_lock l(mu_);
    in_.emplace_back(std::move(bytes), from);
    cv_.notify_all();
  }
  // Waits (30 s at most) until `n` messages were sent; a copy of them.
  std::vector<Sent> WaitSent(size_t n) {
    std::unique_lock l(mu_);
    // A timeout is not reported; the copy then just holds fewer than n messages. With n = 0 the
    // wait ends at once.
    cv_.wait_for(l, 30s, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // Reads begun so far: one more than the datagrams handled, once the
  // reader waits again.
  size_t Reads() {
    std::scoped_lock l(mu_);
    return reads_;
  }
  void WaitReads(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return reads_ >= n; });
  }
  size_t SentCount() {
    std::scoped_lock l(mu_);
    return sent_.size();
  }
  std::set<std::string> failJoin_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::pair<std::string, netaddr::AddrPort>> in_;
  std::vector<Sent> sent_;
  std::vector<std::string> joins_;
  size_t reads_ = 0;
};

// A decoded response.
struct Msg {
  uint16_t id = 0, flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, additional;
};
// Walks the header, the questions, then the answer and additional records. It checks no bounds and
// dereferences readName's result unchecked, so it is for well-formed messages. The count at byte 8
// is skipped because encodeMessage writes 0 there.
Msg Decode(const std::string& m) {
  auto b = base::AsBytes(m);
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(b[o] << 8 | b[o + 1]); };
  Msg out{u16(0), u16(2), {}, {}, {}};
  size_t off = 12;
  for (int i = 0; i < u16(4); ++i) {
    auto n = readName(b, off);
    out.questions.push_back({n->first, u16(n->second), u16(n->second + 2)});
    off = n->second + 4;
  }
  for (int sec = 0; sec < 2; ++sec) {
    int count = sec == 0 ? u16(6) : u16(10);
    for (int i = 0; i < count; ++i) {
      auto n = readName(b, off);
      off = n->second;
      // After the name come type, class, a 32-bit TTL and the data length, 10 bytes in all, so the
      // data starts at off + 10.
      Record r{n->first, u16(off), u16(off + 2),
               static_cast<uint32_t>(u16(off + 4) << 16 | u16(off + 6)), ""};
      uint16_t len = u16(off + 8);
      r.data = m.substr(off + 10, len);
      off += 10 + len;
      (sec == 0 ? out.answers : out.additional).push_back(r);
    }
  }
  return out;
}
// "TYPE name class ttl" of each record, for compact comparisons.
std::vector<std::string> Lines(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const Record& r : rs) {
    std::string name;
    for (const std::string& l : r.name) name += l + ".";
    std::string type = r.type == kTypeA     ? "A"
                       : r.type == kTypePTR ? "PTR"
                       : r.type == kTypeSRV ? "SRV"
                                            : "TXT";
    std::string extra;
    if (r.type == kTypeA) {
      extra = " " + netaddr::Addr::From4({uint8_t(r.data[0]), uint8_t(r.data[1]),
                                          uint8_t(r.data[2]), uint8_t(r.data[3])})
                        .String();
    }
    // The class is printed in hex so that the cache-flush bit shows: 0x8001 is IN with the bit,
    // 0x1 is IN without it.
    out.push_back(fmt::format("{} {} {:#x} {}{}", type, name, r.klass, r.ttl, extra));
  }
  return out;
}
// A query with one question: a 12-byte header with zero flags and a question count of 1, then the
// name, type and class.
std::string Query1(const Name& n, uint16_t type, uint16_t klass = kClassIN, uint16_t id = 0) {
  std::string h = {char(id >> 8), char(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(putQuestion(h, n, type, klass));
  return h;
}

// Names as they go on the wire. The first labels of kInst and kHost are what the sanitizers make
// of the fixture's "Living room. Music" and "Box.example": the dot in one becomes "-", the other
// is cut at its dot and lower-cased.
const Name kType = {"_sonavel-lan", "_tcp", "local"};
const Name kInst = {"Living room- Music", "_sonavel-lan", "_tcp", "local"};
const Name kHost = {"box", "local"};

class ResponderTest : public ::testing::Test {
 protected:
  void Start(std::vector<Iface> ifaces, std::string bind = "0.0.0.0") {
    ifaces_ = std::move(ifaces);
    auto conn = std::make_unique<FakeConn>();
    // Ownership passes to the responder through Open below; conn_ stays a plain pointer for the
    // test and is good only while the connection lives.
    conn_ = conn.get();
    // Written without the lock, which works because no responder task exists yet.
    conn_->failJoin_ = failJoin_;
    Config c;
    c.Instance = "Living room. Music";
    c.Host = "Box.example";
    c.Port = 8443;
    c.Bind = *netaddr::Addr::Parse(bind);
    // Good for one call during Start: it captures a local by reference and leaves it empty.
    c.Open = [&conn]() -> base::Result<std::unique_ptr<Conn>> {
      return std::unique_ptr<Conn>(std::move(conn));
    };
    c.Interfaces = [this]() -> base::Result<std::vector<Iface>> {
      // The responder also asks for the list at each re-check, from its own task, so a test that
      // changes ifaces_ later has to take mu_.
      std::scoped_lock l(mu_);
      return ifaces_;
    };
    c.Now = &clock_;
    c.Pause = 1s;
    c.Refresh = 30s;
    auto r = mdns::Start(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    r_ = std::move(*r);
  }
  // Both announcements on every interface.
  void PastAnnouncements(size_t ifaces) {
    conn_->WaitSent(ifaces);
    // The pause timer must be armed before time moves, or the step would pass with no timer to
    // fire and the second round would not come.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    clock_.Advance(1s);
    conn_->WaitSent(2 * ifaces);
  }
  // Sends a query and waits until it was handled; the messages it caused.
  std::vector<Sent> Ask(const std::string& q, std::string from) {
    conn_->WaitReads(1);
    size_t before = conn_->SentCount();
    size_t reads = conn_->Reads();
    conn_->Deliver(q, AP(from));
    // The next read begins only after the responder has finished with this datagram, so a query
    // that gets no reply is seen as handled without waiting for a timeout.
    conn_->WaitReads(reads + 1);
    std::vector<Sent> all = conn_->WaitSent(0);
    return std::vector<Sent>(all.begin() + before, all.end());
  }

  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<Iface> ifaces_;
  std::set<std::string> failJoin_;
  FakeConn* conn_ = nullptr;
  // Declared last so that it is destroyed first, while the clock_, mu_ and ifaces_ it was given
  // still exist.
  std::unique_ptr<Responder> r_;
};

TEST(Labels, InstanceAndHostLabels) {
  EXPECT_EQ(SanitizeInstance("Living room. Music"), "Living room- Music");
  EXPECT_EQ(SanitizeInstance("\x01\x02\x1F"), "Sonavel");
  // A zero-width space, a direction mark and a byte that is not valid UTF-8 all go.
  EXPECT_EQ(SanitizeInstance("a\u200Bb\u2066c\xFF"), "abc");
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "\xD0\xB6";
  // Seventy two-byte characters make 140 bytes. The label must stay under 64 without splitting a
  // character, so 31 of them fit, which is 62 bytes.
  EXPECT_EQ(SanitizeInstance(seventy).size(), 62u);
  EXPECT_EQ(SanitizeHost("My_Laptop.example"), "my-laptop");
  EXPECT_EQ(SanitizeHost("-_-__"), "sonavel");
  EXPECT_EQ(SanitizeHost("ab  cd"), "ab-cd");
  EXPECT_EQ(SanitizeHost(std::string(70, 'a')).size(), 63u);
}

TEST(Start, RefusesLoopbackAndNothingUsable) {
  Config c;
  c.Bind = *netaddr::Addr::Parse("127.0.0.1");
  EXPECT_THAT(mdns::Start(c), ErrorIs(ErrLoopbackOnly));
  // The IPv4-mapped form of the same address has to be recognised as loopback as well.
  c.Bind = *netaddr::Addr::Parse("::ffff:127.0.0.1");
  EXPECT_THAT(mdns::Start(c), ErrorIs(ErrLoopbackOnly));
  c.Bind = *netaddr::Addr::Parse("0.0.0.0");
  c.Interfaces = [] { return base::Result<std::vector<Iface>>(std::vector<Iface>{}); };
  EXPECT_THAT(mdns::Start(c), ErrorIs(ErrNoInterface));
  // An IPv6 bind address equals none of the IPv4 prefixes, so no interface is left.
  c.Bind = *netaddr::Addr::Parse("2001:db8::1");
  c.Interfaces = [] {
    return base::Result<std::vector<Iface>>(
        std::vector<Iface>{{"eth0", 2, {P("192.168.1.20/24")}}});
  };
  EXPECT_THAT(mdns::Start(c), ErrorIs(ErrNoInterface));
}

TEST_F(ResponderTest, AnnouncesTwiceOnlyTheBoundAddress) {
  Start({{"eth0", 2, {P("192.168.1.20/24"), P("10.0.0.5/8")}}}, "192.168.1.20");
  std::vector<Sent> first = conn_->WaitSent(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].to, AP("224.0.0.251:5353"));
  Msg m = Decode(first[0].msg);
  // The response bit 0x8000 plus the authoritative bit 0x0400.
  EXPECT_EQ(m.flags, 0x8400);
  EXPECT_THAT(Lines(m.answers),
              ElementsAre("PTR _sonavel-lan._tcp.local. 0x1 4500",
                          "SRV Living room- Music._sonavel-lan._tcp.local. 0x8001 120",
                          "TXT Living room- Music._sonavel-lan._tcp.local. 0x8001 4500",
                          "A box.local. 0x1 120 192.168.1.20"));
  // Each string carries its length in front: 1 + 3 and 1 + 5 bytes make 10.
  EXPECT_EQ(m.answers[2].data, std::string("\x03v=1\x05tls=1", 10));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  // The timer is armed but time has not moved, so the second announcement must not be out yet.
  EXPECT_EQ(conn_->SentCount(), 1u);
  clock_.Advance(1s);
  EXPECT_EQ(conn_->WaitSent(2).size(), 2u);
}

TEST_F(ResponderTest, MulticastRepliesArePacedPerKind) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}});
  PastAnnouncements(1);
  // The clock has not moved since the second announcement, so this reply also shows that
  // announcing does not use up the pacing of replies.
  std::vector<Sent> r = Ask(Query1(kType, kTypePTR), "192.168.1.30:5353");
  ASSERT_EQ(r.size(), 1u);
  Msg m = Decode(r[0].msg);
  EXPECT_THAT(Lines(m.answers), ElementsAre("PTR _sonavel-lan._tcp.local. 0x1 4500"));
  EXPECT_THAT(Lines(m.additional),
              ElementsAre("SRV Living room- Music._sonavel-lan._tcp.local. 0x8001 120",
                          "TXT Living room- Music._sonavel-lan._tcp.local. 0x8001 4500",
                          "A box.local. 0x1 120 192.168.1.20"));
  // The same kind within the same second gets nothing; one second later another querier is
  // answered again.
  EXPECT_TRUE(Ask(Query1(kType, kTypePTR), "192.168.1.30:5353").empty());
  clock_.Advance(1s);
  EXPECT_EQ(Ask(Query1(kType, kTypePTR), "192.168.1.31:5353").size(), 1u);
  // ANY for the instance: SRV and TXT, the A record as additional.
  clock_.Advance(1s);
  std::vector<Sent> any = Ask(Query1(kInst, kTypeANY, kClassIN | 0x8000), "192.168.1.30:5353");
  ASSERT_EQ(any.size(), 1u);
  Msg a = Decode(any[0].msg);
  EXPECT_THAT(Lines(a.answers),
              ElementsAre("SRV Living room- Music._sonavel-lan._tcp.local. 0x8001 120",
                          "TXT Living room- Music._sonavel-lan._tcp.local. 0x8001 4500"));
  EXPECT_THAT(Lines(a.additional), ElementsAre("A box.local. 0x1 120 192.168.1.20"));
}

TEST_F(ResponderTest, QueriesItDoesNotServeGetNothing) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}});
  PastAnnouncements(1);
  EXPECT_TRUE(Ask(Query1(kHost, 28 /* AAAA */), "192.168.1.30:5353").empty());
  EXPECT_TRUE(Ask(Query1(kType, kTypePTR, 3 /* CH */), "192.168.1.30:5353").empty());
  EXPECT_TRUE(Ask(Query1(kType, kTypePTR), "10.9.9.9:5353").empty());  // outside every network
  // Seven bytes are fewer than the 12-byte header, so parse refuses them.
  EXPECT_TRUE(Ask("garbage", "192.168.1.30:5353").empty());
}

TEST_F(ResponderTest, LegacyQueriesGetUnicastRepliesWithinBudgets) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}});
  PastAnnouncements(1);
  clock_.Advance(5s);
  std::vector<Sent> r = Ask(Query1(kType, kTypePTR, kClassIN, 0x4242), "192.168.1.30:40000");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].to, AP("192.168.1.30:40000"));
  Msg m = Decode(r[0].msg);
  EXPECT_EQ(m.id, 0x4242);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_TRUE(equal(m.questions[0].name, kType));
  for (const Record& rec : m.answers) EXPECT_EQ(rec.ttl, 10u);
  for (const Record& rec : m.additional) {
    EXPECT_EQ(rec.ttl, 10u);
    // The cache-flush bit must be off here, unlike in the multicast SRV and TXT records, because a
    // legacy querier is a plain DNS client that does not know it.
    EXPECT_EQ(rec.klass, kClassIN);
  }
  // Four more from that source pass, the sixth does not.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Ask(Query1(kType, kTypePTR), "192.168.1.30:40000").size(), 1u);
  // The fake clock has stood still since the first query, so all six fall in one window.
  EXPECT_TRUE(Ask(Query1(kType, kTypePTR), "192.168.1.30:40000").empty());
}

TEST_F(ResponderTest, AtMostAHundredLegacyRepliesAWindow) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}});
  PastAnnouncements(1);
  clock_.Advance(5s);
  size_t before = conn_->SentCount();
  size_t reads = conn_->Reads();
  for (int i = 0; i < 105; ++i) {
    // i / 5 runs from 0 to 20, so 21 sources send five queries each. None goes over its own budget
    // of 5, so the five missing replies can only come from the total of 100.
    conn_->Deliver(Query1(kType, kTypePTR), AP(fmt::format("192.168.1.{}:40000", 100 + i / 5)));
  }
  conn_->WaitReads(reads + 105);
  EXPECT_EQ(conn_->SentCount() - before, 100u);
}

TEST_F(ResponderTest, ANewInterfaceIsAnnouncedWithinARefresh) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}});
  PastAnnouncements(1);
  {
    std::scoped_lock l(mu_);
    ifaces_.push_back({"veth1", 7, {P("198.51.100.1/24")}});
  }
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(30s);
  // eth0 sent the first two messages, so index 2 is the new interface's first announcement; the
  // re-check must not announce eth0 again.
  std::vector<Sent> s = conn_->WaitSent(3);
  EXPECT_EQ(s[2].iface, "veth1");
  EXPECT_THAT(Lines(Decode(s[2].msg).answers).back(), "A box.local. 0x1 120 198.51.100.1");
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(1s);
  EXPECT_EQ(conn_->WaitSent(4)[3].iface, "veth1");
}

TEST_F(ResponderTest, StopSaysGoodbyeOnEveryInterfaceOnce) {
  Start({{"eth0", 2, {P("192.168.1.20/24")}}, {"eth1", 3, {P("192.0.2.7/24")}}});
  PastAnnouncements(2);
  // Two interfaces announced twice give 4 messages, so the goodbyes are at index 4 and 5.
  size_t before = conn_->SentCount();
  r_->Stop();
  std::vector<Sent> all = conn_->WaitSent(before + 2);
  ASSERT_EQ(all.size(), before + 2);
  for (size_t i = before; i < all.size(); ++i) {
    // TTL 0 tells caches to drop the records. The A record is not part of a goodbye.
    EXPECT_THAT(Lines(Decode(all[i].msg).answers),
                ElementsAre("PTR _sonavel-lan._tcp.local. 0x1 0",
                            "SRV Living room- Music._sonavel-lan._tcp.local. 0x8001 0",
                            "TXT Living room- Music._sonavel-lan._tcp.local. 0x8001 0"));
  }
  r_->Stop();
  EXPECT_EQ(conn_->SentCount(), before + 2);
}

}  // namespace
}  // namespace sonavel::lanserver::mdns
