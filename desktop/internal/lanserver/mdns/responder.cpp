/*
 * Announces one service over multicast DNS and answers queries for it. Start checks the settings,
 * joins the group on the usable interfaces and launches two tasks that share one Impl: Run
 * announces and keeps the interface list current, while ReadLoop receives datagrams and passes
 * them to Handle. The mutex covers the interface list, the rate limits and the stopped flag, and
 * it is held during every send. That is what lets Stop make the goodbye the last message: it ends
 * Run, says goodbye and sets the flag under one lock, then closes the connection and waits for the
 * reader.
 */
#include "lanserver/mdns/responder.h"

#include <future>
#include <unordered_map>

#include "base/encoding.h"
#include "base/task.h"
#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::lanserver::mdns {
namespace {

namespace netaddr = base::netaddr;
using namespace std::chrono_literals;

// Powers of two, so that a set of records fits in one int.
constexpr int kServicePTR = 1, kSRV = 2, kTXT = 4, kA = 8, kEnumPTR = 16;
constexpr int kOrder[] = {kServicePTR, kEnumPTR, kSRV, kTXT, kA};
constexpr size_t kMaxA = 8;
// Limits for one window of a second: replies to a single source and to all sources together.
constexpr int kLegacyPerSource = 5, kLegacyTotal = 100;
constexpr size_t kMaxSources = 1024;
// Counts failures in a row. With the 50 ms pause after each, the reader gives up after about five
// seconds.
constexpr int kMaxReadErrors = 100;

const netaddr::AddrPort kGroup{netaddr::Addr::From4({224, 0, 0, 251}), 5353};
const Name kServiceType = {"_sonavel-lan", "_tcp", "local"};
const Name kEnumeration = {"_services", "_dns-sd", "_udp", "local"};

// Goodbye sends TTL 0, which tells receivers to drop the record; legacy caps the TTL at 10 and
// leaves out the cache-flush bit, which plain DNS clients do not know.
enum class Mode { kNormal, kLegacy, kGoodbye };

// Besides control characters this covers zero-width ones and the marks that change text direction,
// which could make two different names look alike.
bool Invisible(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         r == 0x2060 || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF || r == base::utf8::kRuneError;
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

// The addresses are part of the key, so an interface whose address changes counts as a new one and
// is announced again.
std::string Iface::key() const {
  std::string k = Name;
  for (const netaddr::Prefix& p : Prefixes) k.append("|").append(p.String());
  return k;
}

// Makes a single DNS label, which may hold 63 bytes. Whole runes are cut from the end, so UTF-8 is
// never split: 62 letters and a three-byte rune make 65 bytes and come out as the 62 letters. The
// cut can expose a space, hence the second trim.
std::string SanitizeInstance(std::string_view text) {
  std::string out;
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (Invisible(r)) continue;
    base::utf8::AppendRune(out, r == U'.' ? U'-' : r);
  }
  std::string s(base::unicode::TrimWhiteSpace(out));
  while (s.size() >= 64) s.resize(s.size() - base::utf8::DecodeLastRune(s).width);
  s = std::string(base::unicode::TrimWhiteSpace(s));
  return s.empty() ? "Sonavel" : s;
}

// Keeps the part before the first dot as a lowercase label: "My PC_1.lan" becomes "my-pc-1".
// Characters other than ASCII letters, digits and the three separators are dropped.
std::string SanitizeHost(std::string_view text) {
  text = text.substr(0, text.find('.'));
  std::string out;
  for (char ch : text) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if ((c == ' ' || c == '-' || c == '_') && !out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  std::string s(TrimDashes(out));
  // Cutting at 63 can leave a dash at the end, so the result is trimmed once more.
  if (s.size() >= 64) s = std::string(TrimDashes(std::string_view(s).substr(0, 63)));
  return s.empty() ? "sonavel" : s;
}

// Reduces each interface to the IPv4 addresses that may be announced and drops those left with
// none. As keys are later built from this result, a change of an IPv6 address alone does not look
// like a new interface.
std::vector<Iface> usable(const std::vector<Iface>& ifaces, const netaddr::Addr& bind) {
  std::vector<Iface> out;
  const netaddr::Addr b = bind.Unmap();
  for (const Iface& i : ifaces) {
    Iface keep{i.Name, i.Index, {}};
    for (const netaddr::Prefix& p : i.Prefixes) {
      netaddr::Addr a = p.addr().Unmap();
      if (!a.Is4() || a.IsUnspecified() || a.IsMulticast()) continue;
      if (!b.IsUnspecified() && a != b) continue;
      keep.Prefixes.push_back(p);
    }
    if (!keep.Prefixes.empty()) out.push_back(std::move(keep));
  }
  return out;
}

// Owned jointly by the Responder and both tasks. The fields above the mutex are set before the
// tasks start, and the tasks read them without locking.
struct Responder::Impl : std::enable_shared_from_this<Impl> {
  Config cfg;
  base::Clock* clock = nullptr;
  std::unique_ptr<Conn> conn;
  Name inst, host;
  std::string txt;
  base::Context quit;
  base::CancelFunc quitCancel;
  std::promise<void> runDone, loopDone;
  std::once_flag once;

  std::mutex mu;
  // Holds just the interfaces whose group membership is in place.
  std::vector<Iface> ifaces;                           // guarded by mu
  std::set<std::string> joined;                        // guarded by mu
  // Time of the last multicast answer, by interface index and record bit.
  std::map<std::pair<int, int>, base::WallTime> last;  // guarded by mu
  base::WallTime ucStart{};                            // guarded by mu
  int ucCount = 0;                                     // guarded by mu
  std::unordered_map<std::string, int> ucSrc;          // guarded by mu
  bool stopped = false;                                // guarded by mu

  // Records of `bits`, in their fixed order, for `iface`.
  std::vector<Record> Records(int bits, const Iface& iface, Mode mode) const {
    std::vector<Record> out;
    auto add = [&](Name n, uint16_t type, uint16_t klass, uint32_t ttl, std::string data) {
      if (mode == Mode::kLegacy) {
        klass = kClassIN;
        ttl = 10;
      } else if (mode == Mode::kGoodbye) {
        ttl = 0;
      }
      out.push_back({std::move(n), type, klass, ttl, std::move(data)});
    };
    for (int bit : kOrder) {
      if ((bits & bit) == 0) continue;
      switch (bit) {
        case kServicePTR:
          add(kServiceType, kTypePTR, kClassIN, 4500, ptrData(inst));
          break;
        case kEnumPTR:
          add(kEnumeration, kTypePTR, kClassIN, 4500, ptrData(kServiceType));
          break;
        case kSRV:
          // The cache-flush bit makes receivers replace what they hold under this name instead of
          // adding to it.
          add(inst, kTypeSRV, kClassIN | kCacheFlush, 120, srvData(cfg.Port, host));
          break;
        case kTXT:
          add(inst, kTypeTXT, kClassIN | kCacheFlush, 4500, txt);
          break;
        case kA:
          // Lists the addresses of the interface the message leaves by. They go without the
          // cache-flush bit, so a receiver keeps other addresses it knows for the host.
          for (size_t k = 0; k < iface.Prefixes.size() && k < kMaxA; ++k) {
            add(host, kTypeA, kClassIN, 120, aData(iface.Prefixes[k].addr().Unmap().As4()));
          }
          break;
      }
    }
    return out;
  }

  // Picks what a client would ask for next, minus what is already in the answer. For the PTR and
  // SRV bits, 1 and 2, it gives 14 & ~3 = 12, which is TXT and A.
  static int Additional(int answered) {
    if (answered & kServicePTR) return (kSRV | kTXT | kA) & ~answered;
    if (answered & kSRV) return kA & ~answered;
    return 0;
  }

  void Send(const std::string& msg, const netaddr::AddrPort& to, const Iface& i) {
    base::Ignore(conn->WriteTo(base::AsBytes(msg), to, i));  // send errors are ignored
  }

  // Under mu.
  void Announce(const std::vector<Iface>& list, bool goodbye) {
    for (const Iface& i : list) {
      // The goodbye withdraws the service but not the host's address, which expires by its own
      // TTL.
      int bits = goodbye ? (kServicePTR | kSRV | kTXT) : (kServicePTR | kSRV | kTXT | kA);
      base::Result<std::string> msg = encodeMessage(
          0, kResponseFlags, {}, Records(bits, i, goodbye ? Mode::kGoodbye : Mode::kNormal), {});
      if (msg) Send(*msg, kGroup, i);
    }
  }

  // Sends the announcement twice because multicast can be lost. The lock is released for the pause
  // so that queries are still answered, and the flag has to be read again afterwards.
  bool AnnounceTwice(const std::vector<Iface>& list) {
    {
      std::scoped_lock l(mu);
      if (stopped) return false;
      Announce(list, false);
    }
    if (!base::Sleep(quit, *clock, cfg.Pause)) return false;
    std::scoped_lock l(mu);
    if (stopped) return false;
    Announce(list, false);
    return true;
  }

  // Under mu.
  void Join(const std::vector<Iface>& wanted) {
    std::set<std::string> keys;
    for (const Iface& w : wanted) keys.insert(w.key());
    // Forgetting vanished interfaces first means one that returns later must really join again.
    std::erase_if(joined, [&](const std::string& k) { return !keys.contains(k); });
    std::vector<Iface> kept;
    for (const Iface& w : wanted) {
      std::string k = w.key();
      // Joining is tried on every refresh. A failure does no harm to an interface joined earlier,
      // since a repeated join may be refused while the membership stands.
      if (conn->Join(w) || joined.contains(k)) {
        joined.insert(k);
        kept.push_back(w);
      }
    }
    ifaces = std::move(kept);
  }

  void Refresh() {
    base::Result<std::vector<Iface>> listed = cfg.Interfaces();
    // A failed listing leaves the current interfaces in use until the next refresh.
    if (!listed) return;
    std::vector<Iface> u = usable(*listed, cfg.Bind);
    std::vector<Iface> fresh;
    {
      std::scoped_lock l(mu);
      if (stopped) return;
      // Has to be collected before Join replaces the list. An interface that fails to join stays
      // out of it, so it is a candidate again next time.
      std::set<std::string> current;
      for (const Iface& i : ifaces) current.insert(i.key());
      std::vector<Iface> candidates;
      for (const Iface& i : u) {
        if (!current.contains(i.key())) candidates.push_back(i);
      }
      Join(u);
      for (const Iface& c : candidates) {
        if (joined.contains(c.key())) fresh.push_back(c);
      }
    }
    // Called after the lock is released, because AnnounceTwice takes the same mutex.
    if (!fresh.empty()) AnnounceTwice(fresh);
  }

  void Run() {
    std::vector<Iface> all;
    {
      std::scoped_lock l(mu);
      all = ifaces;
    }
    if (AnnounceTwice(all)) {
      while (base::Sleep(quit, *clock, cfg.Refresh)) Refresh();
    }
    runDone.set_value();
  }

  // The bits a query asks for, and its first question that asked for any.
  int Wanted(const Query& q, const Question** first) const {
    int bits = 0;
    for (const Question& qu : q.questions) {
      // The top bit of a question's class asks for a unicast reply. It is masked off, so 0x8001
      // counts as class 1, and otherwise ignored.
      const uint16_t klass = qu.klass & 0x7FFF;
      if (klass != kClassIN && klass != kClassANY) continue;
      int b = 0;
      const bool any = qu.type == kTypeANY;
      if (equal(qu.name, kServiceType) && (qu.type == kTypePTR || any)) b |= kServicePTR;
      if (equal(qu.name, kEnumeration) && (qu.type == kTypePTR || any)) b |= kEnumPTR;
      if (equal(qu.name, inst)) {
        if (qu.type == kTypeTXT) b |= kTXT;
        if (qu.type == kTypeSRV) b |= kSRV;
        if (any) b |= kSRV | kTXT;
      }
      if (equal(qu.name, host) && (qu.type == kTypeA || any)) b |= kA;
      // Points into the query, which must outlive it; the legacy reply repeats this question.
      if (b != 0 && *first == nullptr) *first = &qu;
      bits |= b;
    }
    return bits;
  }

  void Handle(std::span<const uint8_t> data, const netaddr::AddrPort& from) {
    base::Result<Query> q = parse(data);
    if (!q) return;
    const Question* first = nullptr;
    const int bits = Wanted(*q, &first);
    if (bits == 0) return;
    std::scoped_lock l(mu);
    if (stopped) return;
    const netaddr::Addr src = from.addr.Unmap();
    // The interface is found by the sender's address, and senders outside every listed network get
    // no answer. The pointer is valid only under the lock, as Join replaces the list.
    const Iface* in = nullptr;
    for (const Iface& i : ifaces) {
      for (const netaddr::Prefix& p : i.Prefixes) {
        if (!in && src.Is4() && p.Contains(src)) in = &i;
      }
    }
    if (!in) return;
    const base::WallTime now = clock->Now();
    if (from.port == 5353) {
      int due = 0;
      for (int bit : kOrder) {
        if ((bits & bit) == 0) continue;
        auto key = std::make_pair(in->Index, bit);
        auto it = last.find(key);
        // Each record is multicast at most once a second per interface: asked at 10.0, 10.4 and
        // 11.0 s, it is answered the first and third time. The last test covers a clock that was
        // set back, which would otherwise silence the record.
        if (it == last.end() || now - it->second >= 1s || now < it->second) {
          due |= bit;
          last[key] = now;
        }
      }
      if (due == 0) return;
      base::Result<std::string> msg =
          encodeMessage(0, kResponseFlags, {}, Records(due, *in, Mode::kNormal),
                        Records(Additional(due), *in, Mode::kNormal));
      if (msg) Send(*msg, kGroup, *in);
      return;
    }
    // A legacy querier (RFC 6762 section 6.7), within its budgets.
    if (now - ucStart >= 1s || now < ucStart) {
      ucStart = now;
      ucCount = 0;
      ucSrc.clear();
    }
    const std::string source = src.String();
    // Keeps the map bounded by dropping some entry. That source's count starts over, but the total
    // limit still applies.
    if (!ucSrc.contains(source) && ucSrc.size() >= kMaxSources) ucSrc.erase(ucSrc.begin());
    int& n = ucSrc[source];
    // Returns before the total is touched, so repeated queries from one source do not use up the
    // budget of the others.
    if (n >= kLegacyPerSource) return;
    ++n;
    if (++ucCount > kLegacyTotal) return;
    base::Result<std::string> msg =
        encodeMessage(q->id, kResponseFlags, {*first}, Records(bits, *in, Mode::kLegacy),
                      Records(Additional(bits), *in, Mode::kLegacy));
    if (msg) Send(*msg, from, *in);
  }

  void ReadLoop() {
    // The extra byte reveals a datagram that is too long: it reads as more than kMaxMessage and is
    // dropped instead of being parsed cut short.
    std::vector<uint8_t> buf(kMaxMessage + 1);
    int errors = 0;
    for (;;) {
      base::Result<Conn::Datagram> d = conn->ReadFrom(buf);
      if (!d) {
        {
          std::scoped_lock l(mu);
          // Once Stop has set the flag and closed the connection, the failing read ends the loop
          // here.
          if (stopped || ++errors > kMaxReadErrors) break;
        }
        base::Ignore(base::Sleep(base::Context::Background(), *clock, 50ms));
        continue;
      }
      errors = 0;
      if (d->n > kMaxMessage) continue;
      Handle(std::span<const uint8_t>(buf.data(), d->n), d->from);
    }
    // Also reached after too many errors, so Stop does not wait forever on a reader that gave up.
    loopDone.set_value();
  }
};

base::Result<std::unique_ptr<Responder>> Start(Config c) {
  if (!c.Open) c.Open = openUDP;
  if (!c.Interfaces) c.Interfaces = SystemInterfaces;
  if (c.Pause <= base::Duration::zero()) c.Pause = 1s;
  if (c.Refresh <= base::Duration::zero()) c.Refresh = 30s;
  c.Bind = c.Bind.Unmap();
  if (c.Bind.IsLoopback()) return ErrLoopbackOnly;
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Iface> listed, c.Interfaces());
  std::vector<Iface> u = usable(listed, c.Bind);
  if (u.empty()) return ErrNoInterface;
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, c.Open());
  auto impl = std::make_shared<Responder::Impl>();
  impl->clock = c.Now ? c.Now : &base::SystemClock();
  impl->inst = {SanitizeInstance(c.Instance), "_sonavel-lan", "_tcp", "local"};
  impl->host = {SanitizeHost(c.Host), "local"};
  impl->txt = txtData({"v=1", "tls=1"});
  // Moved only now, because the lines above still read from c.
  impl->cfg = std::move(c);
  impl->conn = std::move(conn);
  {
    std::scoped_lock l(impl->mu);
    impl->Join(u);
    // No task is running yet, so closing the connection is all the cleanup needed.
    if (impl->ifaces.empty()) {
      base::Ignore(impl->conn->Close());
      return ErrNoInterface;
    }
  }
  auto [quit, cancel] = base::WithCancel(base::Context::Background());
  impl->quit = quit;
  impl->quitCancel = cancel;
  // The lambdas hold the shared pointer, which keeps Impl alive until both tasks have returned.
  base::StartTask("lan-mdns-read", [impl] { impl->ReadLoop(); });
  base::StartTask("lan-mdns-announce", [impl] { impl->Run(); });
  std::unique_ptr<Responder> r(new Responder());
  r->impl_ = std::move(impl);
  return r;
}

Responder::~Responder() { Stop(); }

void Responder::Stop() {
  Impl& s = *impl_;
  std::call_once(s.once, [&] {
    s.quitCancel();
    // Cancelling cuts Run's sleeps short. Its end is awaited first so that no announcement can
    // follow the goodbye.
    s.runDone.get_future().wait();
    {
      std::scoped_lock l(s.mu);
      // Goodbye and flag share one lock; an answer sent between them would bring the service back
      // into receivers' caches.
      s.Announce(s.ifaces, true);
      s.stopped = true;
    }
    // The wait below relies on Close making a blocked ReadFrom return.
    base::Ignore(s.conn->Close());
    s.loopDone.get_future().wait();
  });
}

}  // namespace sonavel::lanserver::mdns
