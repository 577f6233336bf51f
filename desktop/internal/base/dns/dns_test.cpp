/*
 * Runs the resolver against small UDP servers on the loopback address, so that each answer, delay
 * and silence is under the test's control. A fake server parses the question on its own thread,
 * logs it as "name/type", and replies from records that the test added earlier. The log serves two
 * purposes: tests wait on it to cancel a lookup that is truly in flight, and read it afterwards to
 * see which queries were sent. A mutex guards the log and the records, since both threads use
 * them. Options built for a fake server make one long try, so a short wait ends by deadline or
 * cancellation.
 */
#include "base/dns/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testing/matchers.h"

namespace sonavel::base::dns {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Record type codes as they go on the wire; the log shows the same numbers, so "/1" is an IPv4
// question and "/28" an IPv6 one.
constexpr uint16_t kA = 1, kCNAME = 5, kAAAA = 28, kSRV = 33;

// DNS integers travel high byte first: 8443 is 0x20FB, so 0x20 is appended and then 0xFB.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Turns dotted text into wire form, a length byte before each label and a zero at the end:
// "box.home.test" becomes 3 box 4 home 4 test 0. Nothing checks label lengths, so callers must
// keep them within the 63 bytes DNS allows.
std::vector<uint8_t> EncodeName(std::string_view name) {
  std::vector<uint8_t> out;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// A UDP DNS server on 127.0.0.1 for one test: it answers from its records,
// or, when silent, only counts the queries it receives.
class FakeDnsServer {
 public:
  // Binds with port 0, so the kernel picks a free port and parallel test runs don't collide;
  // getsockname then reads the choice back. On failure it returns early with port_ still 0 and no
  // thread running, which Started() reports.
  explicit FakeDnsServer(bool silent = false) : silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Started last: Serve() uses both descriptors at once, and the mutex, map and log are already
    // constructed by the time the constructor's body runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // Wakes the thread through the eventfd, joins it, and only then closes the descriptors. Closing
  // first could leave Serve() polling a number that has been closed or reused.
  ~FakeDnsServer() {
    // False when the constructor gave up early; there is then nobody to wake.
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(write(stop_, &one, sizeof one), 8);
      thread_.join();
    }
    if (stop_ >= 0) close(stop_);
    if (fd_ >= 0) close(fd_);
  }

  bool Started() const { return port_ != 0; }
  netaddr::AddrPort Address() const { return {*netaddr::Addr::Parse("127.0.0.1"), port_}; }

  // Names are given without a trailing dot, in lower case.
  void Add(const std::string& name, uint16_t type, std::vector<uint8_t> rdata) {
    // The server thread is already running when tests add records, so even the setup needs the
    // lock.
    std::scoped_lock lock(mu_);
    // Records of one name keep the order of insertion, which is also their order in the reply; the
    // answer-order tests depend on this.
    records_[name].push_back({type, std::move(rdata)});
  }
  void AddA(const std::string& name, std::string_view ip) {
    const auto b = netaddr::Addr::Parse(ip)->As4();
    Add(name, kA, {b.begin(), b.end()});
  }
  void AddAAAA(const std::string& name, std::string_view ip) {
    const auto b = netaddr::Addr::Parse(ip)->As16();
    Add(name, kAAAA, {b.begin(), b.end()});
  }
  // The arguments follow the wire order (priority, weight, port, target), not the field order of
  // SRV. Adding 10, 5, 8443, "box.home.test" is therefore expected back as SRV{"box.home.test.",
  // 8443, 10, 5}.
  void AddSRV(const std::string& name, uint16_t prio, uint16_t weight, uint16_t port,
              std::string_view target) {
    std::vector<uint8_t> rd;
    Put16(rd, prio);
    Put16(rd, weight);
    Put16(rd, port);
    const auto t = EncodeName(target);
    rd.insert(rd.end(), t.begin(), t.end());
    Add(name, kSRV, std::move(rd));
  }
  void AddCNAME(const std::string& name, std::string_view target) {
    Add(name, kCNAME, EncodeName(target));
  }

  // Names asked so far, "name/type".
  std::vector<std::string> Asked() {
    std::scoped_lock lock(mu_);
    // Returns a copy, so the caller can inspect it after the lock is released while queries still
    // arrive.
    return asked_;
  }
  // Blocks until the server has received at least one query.
  void WaitForQuery() {
    std::unique_lock lock(mu_);
    // The predicate covers a query that arrived before the wait began; without it that
    // notification would be missed and the wait could hang.
    cv_.wait(lock, [&] { return !asked_.empty(); });
  }

 private:
  struct Record {
    uint16_t type;
    std::vector<uint8_t> rdata;
  };

  void Serve() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Waits without a timeout, so the stop descriptor is what ends the loop in normal use. It is
      // checked before the socket is read, so a query still queued at shutdown is dropped.
      if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes; this drops shorter packets and also a failed receive, where n is
      // -1.
      if (n < 12) continue;
      std::vector<uint8_t> reply = Answer(std::vector<uint8_t>(buf, buf + n));
      if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }

  // Builds the reply to one query by copying its header and question, patching the header, and
  // appending the records found. An empty result tells Serve() to send nothing: the question was
  // cut short, or the server is silent.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& q) {
    // The question: labels, type, class.
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      const size_t len = q[pos];
      if (!name.empty()) name += '.';
      for (size_t i = 1; i <= len && pos + i < q.size(); ++i) {
        // Lower-casing here lets a question for "RADIO.sonavel.test" find the record stored as
        // "radio.sonavel.test".
        name += static_cast<char>(std::tolower(q[pos + i]));
      }
      // Steps over the length byte and the label: "home" moves pos by 5, to the next length byte
      // or the final zero.
      pos += len + 1;
    }
    pos += 1;
    // Type and class take two bytes each and must both be present before they are read.
    if (pos + 4 > q.size()) return {};
    const uint16_t qtype = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
    // pos now marks the end of the question; the reply reuses the query's bytes up to here.
    pos += 4;
    std::scoped_lock lock(mu_);
    asked_.push_back(name + "/" + std::to_string(qtype));
    cv_.notify_all();
    // Comes after the logging and the notification, so a silent server still wakes WaitForQuery()
    // and fills Asked().
    if (silent_) return {};

    std::vector<uint8_t> answers;
    uint16_t count = 0;
    // Appends one resource record: owner, type, class, a 32-bit TTL written as two halves (0 and
    // 60), data length, data. It also keeps the count that goes into the header.
    auto emit = [&](const std::vector<uint8_t>& owner, const Record& r) {
      answers.insert(answers.end(), owner.begin(), owner.end());
      Put16(answers, r.type);
      Put16(answers, 1);  // IN
      Put16(answers, 0);
      Put16(answers, 60);  // TTL
      Put16(answers, static_cast<uint16_t>(r.rdata.size()));
      answers.insert(answers.end(), r.rdata.begin(), r.rdata.end());
      ++count;
    };
    // The two top bits mark a pointer and the rest is an offset: 0xc00c points to byte 12, where
    // the question's name begins right after the header.
    const std::vector<uint8_t> questionName = {0xc0, 0x0c};  // compressed: the question's name
    std::string current = name;
    std::vector<uint8_t> owner = questionName;
    // Taken from the name asked, before aliases are followed. A name that has records, but none of
    // the asked type, thus gets a success code with no answers, as for the IPv6 address of
    // "v4only.sonavel.test".
    bool known = records_.count(name) != 0;
    // Follows aliases and emits each one on the way. The limit of four hops ends a loop: with a
    // pointing to b and b to a, four CNAMEs are emitted and the search stops.
    for (int hops = 0; hops < 4 && records_.count(current); ++hops) {
      auto cname = std::find_if(records_[current].begin(), records_[current].end(),
                                [](const Record& r) { return r.type == kCNAME; });
      // A question for the CNAME itself is not followed; the loop further down emits that record
      // as the answer.
      if (cname == records_[current].end() || qtype == kCNAME) break;
      emit(owner, *cname);
      // The CNAME's target, written out in full from its wire form.
      std::string target;
      // Walks label by label: for 3 box 4 home, i goes from 0 to 4, each time landing on a length
      // byte.
      for (size_t i = 0; i < cname->rdata.size() && cname->rdata[i] != 0;
           i += cname->rdata[i] + 1) {
        if (!target.empty()) target += '.';
        target.append(cname->rdata.begin() + static_cast<ptrdiff_t>(i) + 1,
                      cname->rdata.begin() + static_cast<ptrdiff_t>(i) + 1 + cname->rdata[i]);
      }
      current = target;
      // Later records belong to the alias's target, so they carry its full name instead of the
      // pointer to the question. LookupSRV's cname is checked against this owner.
      owner = cname->rdata;
    }
    for (const Record& r : records_[current]) {
      if (r.type == qtype) emit(owner, r);
    }
    // Keeps the query's ID, by which the resolver matches the reply, and leaves out whatever
    // followed the question.
    std::vector<uint8_t> out(q.begin(), q.begin() + static_cast<ptrdiff_t>(pos));
    out[2] = 0x81;                 // response, recursion desired
    out[3] = known ? 0x80 : 0x83;  // recursion available; NXDOMAIN for unknown names
    // Bytes 6 and 7 are the answer count. The authority and additional counts after them are
    // zeroed because the reply has no such sections, even if the query carried an additional
    // record.
    out[6] = static_cast<uint8_t>(count >> 8);
    out[7] = static_cast<uint8_t>(count);
    out[8] = out[9] = out[10] = out[11] = 0;
    out.insert(out.end(), answers.begin(), answers.end());
    return out;
  }

  const bool silent_;
  int fd_ = -1;
  int stop_ = -1;
  // Written before the thread starts and constant from then on, so it is read without the lock; 0
  // means the server did not start.
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Record>> records_;  // guarded by mu_
  std::vector<std::string> asked_;                      // guarded by mu_
};

// Points a resolver at one fake server and switches off what would let the machine affect the
// result: its hosts file and its address sorting.
Options Against(const FakeDnsServer& s) {
  Options o;
  o.servers = {s.Address()};
  o.hostsFile = false;
  o.sortAddresses = false;
  // Long enough that only our deadline or cancellation can end a wait.
  o.tryTimeout = 20s;
  o.tries = 1;
  return o;
}

// A limit counted from now, with no cancellation descriptor. A negative duration gives a deadline
// already passed, which one test uses on purpose.
Cancel Within(std::chrono::milliseconds d) {
  return Cancel{-1, std::chrono::steady_clock::now() + d};
}

std::vector<std::string> Texts(const std::vector<netaddr::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test's body, so the tests can rely on a running server_.
    if (!server_.Started()) GTEST_SKIP() << "cannot bind a UDP socket on 127.0.0.1";
    // .20 goes in before .10, and ::20 before ::10, so a resolver that sorted numerically would be
    // noticed.
    server_.AddA("radio.sonavel.test", "192.0.2.20");
    server_.AddA("radio.sonavel.test", "192.0.2.10");
    server_.AddAAAA("radio.sonavel.test", "2001:db8::20");
    server_.AddAAAA("radio.sonavel.test", "2001:db8::10");
    server_.AddA("v4only.sonavel.test", "198.51.100.1");
    server_.AddSRV("_sonavel-lan._tcp.home.test", 10, 5, 8443, "box.home.test");
    server_.AddSRV("_sonavel-lan._tcp.home.test", 20, 0, 443, "backup.home.test");
    server_.AddCNAME("_sonavel-lan._tcp.alias.test", "_sonavel-lan._tcp.home.test");
    server_.AddSRV("_none._tcp.home.test", 0, 0, 0, "");
  }
  FakeDnsServer server_;
};

TEST_F(DnsTest, HostAddressesInAnswerOrder) {
  const Resolver r(Against(server_));
  auto v4 = r.LookupHost("radio.sonavel.test", Family::kIPv4, Within(10s));
  ASSERT_TRUE(v4.has_value()) << v4.error().Text();
  EXPECT_THAT(Texts(*v4), ElementsAre("192.0.2.20", "192.0.2.10"));
  auto v6 = r.LookupHost("RADIO.sonavel.test", Family::kIPv6, Within(10s));
  ASSERT_TRUE(v6.has_value()) << v6.error().Text();
  EXPECT_THAT(Texts(*v6), ElementsAre("2001:db8::20", "2001:db8::10"));
  // Each single-family lookup sent exactly one query of its own type. This must be checked before
  // the kAny lookup below adds more entries.
  EXPECT_THAT(server_.Asked(), ElementsAre("radio.sonavel.test/1", "radio.sonavel.test/28"));

  Options sorted = Against(server_);
  sorted.sortAddresses = true;
  auto any = Resolver(sorted).LookupHost("radio.sonavel.test", Family::kAny, Within(10s));
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  // With sorting on, the order depends on the machine's own addresses and routes, so only the set
  // is compared.
  EXPECT_THAT(Texts(*any),
              UnorderedElementsAre("192.0.2.20", "192.0.2.10", "2001:db8::20", "2001:db8::10"));
}

TEST_F(DnsTest, MissingNamesAndTypes) {
  const Resolver r(Against(server_));
  EXPECT_THAT(r.LookupHost("nowhere.sonavel.test", Family::kAny, Within(10s)),
              ErrorIs(ErrNotFound));
  // The name exists here but has no IPv6 address; callers get the same error as for an unknown
  // name.
  EXPECT_THAT(r.LookupHost("v4only.sonavel.test", Family::kIPv6, Within(10s)),
              ErrorIs(ErrNotFound));
  EXPECT_THAT(r.LookupSRV("", "", "_x._tcp.nowhere.test", Within(10s)), ErrorIs(ErrNotFound));
  EXPECT_THAT(r.LookupHost("", Family::kAny, Within(10s)), ErrorIs(ErrNotFound));
  // A label of 300 bytes exceeds DNS's limits of 63 per label and 255 per name, so it is reported
  // as not found rather than as a general failure.
  EXPECT_THAT(r.LookupHost(std::string(300, 'a'), Family::kAny, Within(10s)), ErrorIs(ErrNotFound));
  EXPECT_THAT(r.LookupHost("nowhere.sonavel.test", Family::kAny, Within(10s)),
              ErrorHasText(HasSubstr("\"nowhere.sonavel.test\"")));
}

TEST_F(DnsTest, Literals) {
  // The literals must be handled without the network: a query would go unanswered and show up in
  // the log.
  FakeDnsServer silent(true);
  const Resolver r(Against(silent));
  auto zoned = r.LookupHost("fe80::1%eth0", Family::kAny, Within(10s));
  ASSERT_TRUE(zoned.has_value());
  EXPECT_THAT(Texts(*zoned), ElementsAre("fe80::1%eth0"));
  // A literal of the wrong family is an error, not an empty list.
  EXPECT_THAT(r.LookupHost("192.0.2.1", Family::kIPv6, Within(10s)), ErrorIs(ErrNotFound));
  EXPECT_TRUE(silent.Asked().empty());
}

TEST_F(DnsTest, SrvRecords) {
  const Resolver r(Against(server_));
  auto got = r.LookupSRV("sonavel-lan", "tcp", "home.test", Within(10s));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->cname, "_sonavel-lan._tcp.home.test.");
  EXPECT_THAT(got->records, ElementsAre(SRV{"box.home.test.", 8443, 10, 5},
                                        SRV{"backup.home.test.", 443, 20, 0}));

  // Through an alias: the records' owner is the canonical name.
  auto alias = r.LookupSRV("", "", "_sonavel-lan._tcp.alias.test", Within(10s));
  ASSERT_TRUE(alias.has_value()) << alias.error().Text();
  EXPECT_EQ(alias->cname, "_sonavel-lan._tcp.home.test.");
  EXPECT_EQ(alias->records.size(), 2u);

  // The root target: "no such service here".
  auto none = r.LookupSRV("none", "tcp", "home.test", Within(10s));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_THAT(none->records, ElementsAre(SRV{".", 0, 0, 0}));
}

TEST_F(DnsTest, DeadlineEndsASilentLookup) {
  FakeDnsServer silent(true);
  const Resolver r(Against(silent));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(r.LookupHost("radio.sonavel.test", Family::kAny, Within(300ms)), ErrorIs(ErrTimeout));
  EXPECT_THAT(r.LookupSRV("", "", "_x._tcp.home.test", Within(300ms)), ErrorIs(ErrTimeout));
  // Both ended by the deadline, far before the 20 s try timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Shows that the lookups really waited for an answer, and did not fail before asking.
  EXPECT_FALSE(silent.Asked().empty());
}

TEST_F(DnsTest, DescriptorCancelsAWaitingLookup) {
  FakeDnsServer silent(true);
  const Resolver r(Against(silent));
  const int efd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  // Cancel once the server has the query in hand, so the lookup is waiting.
  std::thread canceller([&] {
    silent.WaitForQuery();
    const uint64_t one = 1;
    EXPECT_EQ(write(efd, &one, sizeof one), 8);
  });
  // Only the descriptor is set, so the deadline stays at its maximum and cannot end the wait.
  EXPECT_THAT(r.LookupHost("radio.sonavel.test", Family::kIPv4, Cancel{efd}),
              ErrorIs(ErrCancelled));
  canceller.join();
  // Still readable: an already cancelled descriptor stops the next call too.
  EXPECT_THAT(r.LookupSRV("", "", "_x._tcp.home.test", Cancel{efd}), ErrorIs(ErrCancelled));
  // Closed only after the second lookup, which needs the descriptor open and still readable.
  close(efd);
}

TEST_F(DnsTest, ContextCancelsAWaitingLookup) {
  FakeDnsServer silent(true);
  const Resolver r(Against(silent));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancel once the server has the query in hand, so the lookup is waiting.
  std::thread canceller([&, cancel = cancel] {
    silent.WaitForQuery();
    cancel();
  });
  auto host = r.LookupHost("radio.sonavel.test", Family::kIPv4, ctx);
  canceller.join();
  EXPECT_THAT(host, ErrorIs(ErrCancelled));
  // One error matches two identifiers that differ by a letter: ErrCancelled belongs to this
  // module, ErrCanceled to the context. Callers may test for either.
  EXPECT_THAT(host, ErrorIs(ErrCanceled));
  EXPECT_THAT(host, ErrorHasText("dns: lookup cancelled: lookup \"radio.sonavel.test\""));
  // An ended context stops the next call before it asks. (The cancelled
  // lookup's own resends may still reach the server late: only the new name
  // tells the calls apart.)
  auto srv = r.LookupSRV("", "", "_x._tcp.home.test", ctx);
  EXPECT_THAT(srv, ErrorIs(ErrCancelled));
  EXPECT_THAT(srv, ErrorIs(ErrCanceled));
  EXPECT_THAT(silent.Asked(), ::testing::Each(::testing::Not(::testing::HasSubstr("_x._tcp"))));
}

// A lookup that is over before it begins (an ended context, a readable
// descriptor, a passed deadline) sends nothing. The answered lookup after
// them shows what reached the server: UDP keeps the order of the queries.
TEST_F(DnsTest, AnEndedLookupAsksNothing) {
  const Resolver r(Against(server_));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(r.LookupHost("radio.sonavel.test", Family::kIPv4, ctx), ErrorIs(ErrCanceled));
  EXPECT_THAT(r.LookupSRV("", "", "_sonavel-lan._tcp.home.test", ctx), ErrorIs(ErrCanceled));
  // An initial count of 1 makes the eventfd readable from the start, with no write needed.
  const int efd = eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  EXPECT_THAT(r.LookupHost("radio.sonavel.test", Family::kIPv4, Cancel{efd}),
              ErrorIs(ErrCancelled));
  close(efd);
  EXPECT_THAT(r.LookupSRV("", "", "_sonavel-lan._tcp.home.test", Within(-1s)), ErrorIs(ErrTimeout));
  ASSERT_THAT(r.LookupHost("v4only.sonavel.test", Family::kIPv4, Within(10s)), IsOk());
  // The server logs a query before replying to it, so once the last lookup has its answer the log
  // is up to date and no extra wait is needed.
  EXPECT_THAT(server_.Asked(), ElementsAre("v4only.sonavel.test/1"));
}

TEST_F(DnsTest, ContextDeadlineEndsASilentLookup) {
  {
    // On the system clock: the deadline bounds the wait.
    FakeDnsServer silent(true);
    // No other thread acts here: the 300 ms run out in real time while the lookup waits.
    auto [ctx, cancel] = WithTimeout(Context::Background(), SystemClock(), 300ms);
    auto host = Resolver(Against(silent)).LookupHost("radio.sonavel.test", Family::kAny, ctx);
    EXPECT_THAT(host, ErrorIs(ErrTimeout));
    EXPECT_THAT(host, ErrorIs(ErrDeadlineExceeded));
    cancel();
  }
  {
    // On a test clock: the lookup ends when the clock reaches the deadline,
    // through the context's descriptor.
    FakeDnsServer silent(true);
    FakeClock clock;
    // An hour on the fake clock, which moves only when advanced, so real time passing cannot bring
    // on this deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 1h);
    std::thread mover([&, &clock = clock] {
      silent.WaitForQuery();
      // Reaches the deadline exactly, and only after the query has arrived, so the lookup is
      // caught while waiting.
      clock.Advance(1h);
    });
    auto srv = Resolver(Against(silent)).LookupSRV("", "", "_x._tcp.home.test", ctx);
    mover.join();
    EXPECT_THAT(srv, ErrorIs(ErrTimeout));
    EXPECT_THAT(srv, ErrorIs(ErrDeadlineExceeded));
    cancel();
  }
}

TEST(DnsHostsTest, LocalhostFromHostsFile) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line)) {
    // A rough check that some line not starting with "#" mentions localhost; without one the
    // lookup could not succeed and the test is skipped.
    if (line.find("localhost") != std::string::npos && !line.starts_with("#")) listed = true;
  }
  if (!listed) GTEST_SKIP() << "/etc/hosts does not list localhost";
  // A silent server: the answer can only come from /etc/hosts.
  FakeDnsServer silent(true);
  if (!silent.Started()) GTEST_SKIP() << "cannot bind a UDP socket on 127.0.0.1";
  Options o = Against(silent);
  // Against() turns the hosts file off, so it has to be turned on again here.
  o.hostsFile = true;
  auto got = Resolver(o).LookupHost("localhost", Family::kAny, Within(10s));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_FALSE(got->empty());
  // Accepts whichever loopback addresses the machine lists, IPv4 or IPv6.
  for (const auto& a : *got) EXPECT_TRUE(a.IsLoopback()) << a.String();
}

}  // namespace
}  // namespace sonavel::base::dns

namespace sonavel::base::dns {
namespace {

TEST(DnsServerCheckTest, ARefusedServerGetsNoPacket) {
  FakeDnsServer refused;
  FakeDnsServer allowed;
  if (!refused.Started() || !allowed.Started()) GTEST_SKIP() << "cannot bind UDP on 127.0.0.1";
  allowed.AddSRV("_sonavel-lan._tcp.home.test", 10, 5, 8443, "box.home.test");
  // Holds different data for the same name, so an answer taken from this server would show up as
  // port 9999.
  refused.AddSRV("_sonavel-lan._tcp.home.test", 1, 1, 9999, "evil.home.test");
  Options o = Against(refused);
  // The refused server stays first in the list, so the lookup has to pass over it to get an
  // answer.
  o.servers.push_back(Against(allowed).servers.at(0));
  std::vector<std::string> seen;
  const uint16_t refusedPort = o.servers[0].port;
  o.allowServer = [&](std::string_view network, const netaddr::AddrPort& s) {
    // No lock is needed for seen: the callback runs on the lookup's thread, which is this one.
    seen.push_back(std::string(network) + " " + s.String());
    return s.port != refusedPort;
  };
  auto got = Resolver(o).LookupSRV("", "", "_sonavel-lan._tcp.home.test", Within(10s));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->records, ElementsAre(SRV{"box.home.test.", 8443, 10, 5}));
  EXPECT_TRUE(refused.Asked().empty());
  EXPECT_FALSE(seen.empty());
  // The refused server was offered to the callback first, over UDP; its empty log above shows that
  // the refusal came before any packet.
  EXPECT_EQ(seen.front(), "udp " + o.servers[0].String());

  // Every server refused: a failed lookup, nothing sent.
  o.allowServer = [](std::string_view, const netaddr::AddrPort&) { return false; };
  EXPECT_FALSE(Resolver(o).LookupSRV("", "", "_sonavel-lan._tcp.home.test", Within(10s)));
  // The log is still empty after both lookups, so refusing every server did not make the resolver
  // fall back to contacting this one.
  EXPECT_TRUE(refused.Asked().empty());
}

}  // namespace
}  // namespace sonavel::base::dns
