// Probes of a LAN server, the fingerprint reader, the connection test and
// the acceptance of a fingerprint as the pin.
#include <algorithm>

#include "base/clock.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/message.h"
#include "base/http/transport.h"
#include "base/url/url.h"
#include "diag/task.h"
#include "lanclient/srv.h"
#include "metadata/text/text.h"
#include "shell/lan/lanconn.h"

namespace sonavel::shell {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 5s;
// Used twice in fetchFingerprint: as the deadline of the whole connect and as the limit of the
// transport's dial.
constexpr auto kFingerprintTimeout = 5s;

// The two words of connectError that put the blame on the server's certificate. After either of
// them fetch goes on to read the fingerprint, and certFault reports a fault.
bool certWord(const std::string& w) { return w == "certificate" || w == "pin-mismatch"; }

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, a byte above 127 still gives an index from 0 to 15: 0xAF is split into 10
  // and 15 and written as "af".
  for (unsigned char b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

}  // namespace

// Reduces an error to one word for the page; the first match wins. A cause with no branch here
// becomes "unreachable", ErrUnauthorized among them, which is why resultToTestPin looks for that
// one before it calls this.
app::LANConnectError connectError(const base::Error& err) {
  if (base::Is(err, lanclient::ErrFingerprintMismatch)) return "pin-mismatch";
  if (base::Is(err, lanclient::ErrTokenWithheld) || base::Is(err, http::ErrCertUntrusted)) {
    return "certificate";
  }
  if (base::Is(err, lanclient::ErrHostNotAllowed)) return "host-not-allowed";
  if (base::Is(err, lanclient::ErrPlainHTTP)) return "http-not-allowed";
  if (base::Is(err, lanclient::ErrInvalidAddress)) return "invalid-address";
  if (base::Is(err, netgate::ErrOffline)) return "offline-block";
  return "unreachable";
}

// Decides whether an address announced over mDNS may be contacted. Only a literal IP address can
// pass: a host name fails at Addr::Parse and is never looked up.
bool mdnsHostAllowed(std::string_view address) {
  auto norm = lanclient::ParseAddress(address);
  if (!norm) return false;
  auto u = base::url::Parse(*norm);
  if (!u) return false;
  auto ip = base::netaddr::Addr::Parse(u->Hostname());
  if (!ip) return false;
  base::netaddr::Addr a = ip->Unmap();
  int port = 0;
  if (std::string p = u->Port(); !p.empty()) {
    port = std::stoi(p);
  } else {
    port = u->scheme == "https" ? 443 : 80;
  }
  if (port != 443 && port < 1024) return false;
  if (a.Is4()) {
    auto b = a.As4();
    return netgate::LocalIP(b);
  }
  auto b = a.As16();
  return netgate::LocalIP(b);
}

// ---- inputs ----

lanInputs LANController::inputs() {
  if (configured()) ensureSecrets();
  // One lock covers all the reads below, so the copy is consistent and a probe can use it without
  // holding mu_.
  std::scoped_lock lock(mu_);
  lanInputs in;
  const lanclient::Policy& p = cfg_.Policy.Policy;
  // A locked setting hides the user's stored value; the address then comes from the policy, and
  // only if the policy is valid.
  in.userServer = lockedKey("server") ? std::string() : storedLocked("lan.server");
  if (policyValid()) in.policy = p;
  in.address = !in.userServer.empty() ? in.userServer : in.policy.Server;
  in.allowHTTP = lockedKey("allow_http") ? p.AllowHTTP : storedBool("lan.allowHTTP");
  in.mdns = lockedKey("mdns_browse") ? p.MDNSBrowse : storedBool("lan.mdns");
  in.srvName = lockedKey("dns_srv_name") ? p.DNSSRVName : storedLocked("lan.srvName");
  in.pin = effPinLocked();
  in.token = tok_;
  in.offline = offlineNow_;
  return in;
}

// Takes mu_ itself. runTest reaches it through resultToTest, before it locks mu_ to store the
// result.
std::string LANController::inputsPin() {
  std::scoped_lock lock(mu_);
  return effPinLocked();
}

// ---- probes ----

lanConn::lanConn(LANController* ctl, LANConnOptions o)
    : c(ctl), opt([&] {
        // Zero or a negative interval means not set and becomes 30 seconds.
        if (o.Poll <= std::chrono::nanoseconds(0)) o.Poll = 30s;
        return o;
      }()) {}

lanclient::Config lanConn::probeConfig(const lanInputs& in, const std::string& target,
                                       bool fromMDNS, bool picked, bool fromSRV) const {
  lanclient::Config cfg;
  cfg.Address = target;
  cfg.AllowHTTP = in.allowHTTP;
  cfg.TLSFingerprint = in.pin;
  cfg.RootCAs = opt.RootCAs;
  cfg.Token = in.token;
  cfg.FromMDNS = fromMDNS;
  cfg.Picked = picked;
  cfg.FromSRV = fromSRV;
  cfg.PeerLocal = opt.PeerLocal;
  cfg.LookupIP = opt.LookupIP;
  cfg.Timeout = kProbeTimeout;
  cfg.UserAgent = opt.UserAgent;
  cfg.DialContext = opt.DialContext;
  return cfg;
}

// Asks the server for its info and, where that is useful, opens a second connection to read its
// certificate. The address and the two mDNS flags in cfg are overwritten by the arguments; FromSRV
// is taken from cfg as it came.
probeResult lanConn::fetch(const base::Context& ctx, const std::string& address, bool fromMDNS,
                           bool picked, lanclient::Config cfg) {
  probeResult r;
  cfg.Address = address;
  cfg.FromMDNS = fromMDNS;
  cfg.Picked = picked;
  auto cl = lanclient::Client::New(cfg);
  if (!cl) {
    r.err = cl.error();
    return r;
  }
  auto info = (*cl)->Info(ctx);
  (*cl)->CloseIdle();
  if (info)
    r.info = *info;
  else
    r.err = info.error();
  bool read = false;
  if (r.err) {
    read = certWord(connectError(r.err)) || base::Is(r.err, lanclient::ErrTokenWithheld);
  } else if (cfg.TLSFingerprint.empty()) {
    // Success without a pin: the fingerprint is read so that the result can show it. For a plain
    // HTTP address fetchFingerprint refuses and it stays empty.
    read = true;
  } else {
    // Success with a pin means that the certificate matched it, so no second connection is needed.
    r.fp = cfg.TLSFingerprint;
  }
  if (read) {
    lanclient::DialHooks dial = cfg.DialContext;
    if (cfg.FromSRV) dial = lanclient::SRVOfflineDial(dial, cfg.PeerLocal, cfg.LookupIP);
    // A failed read is dropped: r.err keeps the outcome of the info request and the fingerprint
    // stays empty.
    if (auto fp = fetchFingerprint(ctx, address, dial)) r.fp = *fp;
  }
  return r;
}

probeResult lanConn::guardedFetch(const base::Context& ctx, const std::string& address, bool mdns,
                                  bool picked, lanclient::Config cfg) {
  // Refused before the host is allowed at the gate and before anything is dialled.
  if (mdns && !mdnsHostAllowed(address)) return {.err = ErrMDNSHostNotPrivate};
  auto release = c->allowHost(address, cfg.FromSRV);
  probeResult r = fetch(ctx, address, mdns, picked, std::move(cfg));
  // The permission is taken back only after a failure; after a success the host stays allowed.
  if (r.err) release();
  return r;
}

base::Result<std::string> lanConn::fetchFingerprint(const base::Context& ctx,
                                                    const std::string& address,
                                                    const lanclient::DialHooks& dial) {
  SONAVEL_ASSIGN_OR_RETURN(std::string norm, lanclient::ParseAddress(address));
  if (!norm.starts_with("https://")) return ErrNotHTTPS;
  auto [tctx, cancel] = base::WithTimeout(ctx, base::SystemClock(), kFingerprintTimeout);
  http::TransportOptions o;
  o.schemes = http::Schemes::kHttpsOnly;
  o.proxy = {};
  o.dialer = c->gate_->Dial(dial.dialer);
  o.resolve = dial.resolve;
  o.dialTimeout = kFingerprintTimeout;
  o.maxIdleConns = 0;
  o.http2 = false;
  // The certificate wanted here is often one that failed the usual check. Checking the chain again
  // would end the handshake before the certificate could be read.
  o.tls.anyChain = true;
  auto t = http::Transport::New(std::move(o));
  auto conn = t->Connect(tctx, norm);
  cancel();
  if (!conn) return conn.error();
  std::string leaf = (*conn)->LeafSha256();
  (*conn)->Close();
  // The SHA-256 digest has 32 bytes, so the text returned has 64 digits. An empty digest means
  // that no certificate was presented.
  if (leaf.empty()) return ErrNoCertificate;
  return hex(leaf);
}

app::LANConnectionTest lanConn::resultToTest(const std::string& address, const probeResult& r) {
  return resultToTestPin(address, r, c->inputsPin());
}

app::LANConnectionTest resultToTestPin(const std::string& address, const probeResult& r,
                                       const std::string& pin) {
  app::LANConnectionTest t;
  t.Encrypted = address.size() > 5 && address.starts_with("https");
  t.Fingerprint = r.fp;
  if (!r.err) {
    t.Reachable = true;
    t.Trusted = t.Encrypted;
    t.AuthRequired = r.info.auth == "token";
    t.ServerName = metadata::text::Clean(r.info.serverName);
    t.TrackCount = static_cast<int>(r.info.trackCount);
    t.IndexState = r.info.indexState;
    // The separate read can fail after a good answer; the pin in force then fills the gap.
    if (t.Fingerprint.empty()) t.Fingerprint = pin;
  } else if (base::Is(r.err, lanclient::ErrTokenWithheld)) {
    // Tested before connectError, which gives the same word but would leave the server shown as
    // unreachable and its need for a token unsaid.
    t.Reachable = true;
    t.AuthRequired = true;
    t.Error = "certificate";
  } else if (base::Is(r.err, lanclient::ErrUnauthorized)) {
    t.Reachable = true;
    t.AuthRequired = true;
    t.Error = "unauthorized";
  } else {
    t.Error = connectError(r.err);
  }
  return t;
}

app::LANConnectionTest lanConn::nextTest(app::LANConnectionTest t) {
  std::scoped_lock lock(mu);
  // Each finished test gets a higher number, so a repeated result with the same content can still
  // be told from the last one.
  t.Seq = ++seq;
  return t;
}

std::pair<std::string, std::string> lanConn::pendingProbe() {
  std::scoped_lock lock(mu);
  for (const auto& [addr, r] : probing) {  // std::map: ascending address order
    // Only a certificate without trust whose fingerprint was read can be offered for acceptance. A
    // pin mismatch has another word and is passed over.
    if (!r.fp.empty() && r.err && connectError(r.err) == "certificate") return {addr, r.fp};
  }
  return {};
}

std::optional<std::string> lanConn::mismatchProbe() {
  std::scoped_lock lock(mu);
  for (const auto& [addr, r] : probing) {
    // The optional tells the cases apart: no value means no mismatch, an empty string a mismatch
    // whose new fingerprint could not be read.
    if (r.err && base::Is(r.err, lanclient::ErrFingerprintMismatch)) return r.fp;
  }
  return std::nullopt;
}

bool lanConn::certFault() {
  std::scoped_lock lock(mu);
  return std::any_of(probing.begin(), probing.end(), [](const auto& e) {
    return e.second.err && certWord(connectError(e.second.err));
  });
}

// ---- the test command ----

void LANController::TestLANConnection() {
  std::shared_ptr<lanConn> cn;
  {
    std::scoped_lock lock(mu_);
    cn = conn_;
  }
  if (!cn) return;
  // The connection object refers to its controller by plain pointer, so the task also holds the
  // controller itself until the test ends.
  diag::StartTask("lan-test", [cn, keep = self_.lock()] { cn->runTest(); });
}

void lanConn::runTest() {
  base::Context lctx = loopContext();
  lanInputs in = c->inputs();
  {
    std::scoped_lock lock(c->mu_);
    // The old number is kept while the test runs. It rises only with the result, so someone
    // waiting for a higher one does not take the running record for it.
    uint64_t s = c->client_.test.Seq;
    c->client_.test = {};
    c->client_.test.Seq = s;
    c->client_.test.Running = true;
    c->publishLocked();
  }
  std::string target = in.address;
  bool mdnsTarget = false, picked = false;
  {
    std::scoped_lock lock(mu);
    if (target.empty()) target = sticky.address;
    // The address of an mDNS find keeps the mDNS rules even when it was also typed in as the
    // server, so it goes through guardedFetch and its host check.
    if (!target.empty() && target == sticky.address && sticky.src == lanclient::Source::kMDNS) {
      mdnsTarget = true;
      picked = sticky.picked;
    }
  }
  app::LANConnectionTest t;
  std::string pendingFp;
  bool ok = false;
  probeResult r;
  if (target.empty()) {
    t.Error = "no-address";
  } else if (auto norm = lanclient::ParseAddress(target); !norm) {
    t.Error = "invalid-address";
  } else if (norm->starts_with("http://") && !in.allowHTTP) {
    t.Error = "http-not-allowed";
  } else {
    lanclient::Config cfg = probeConfig(in, target, mdnsTarget, picked, false);
    if (mdnsTarget) {
      r = guardedFetch(lctx, target, true, picked, cfg);
    } else {
      auto release = c->allowHost(target, false);
      r = fetch(lctx, target, false, false, cfg);
      if (r.err) release();
    }
    t = resultToTest(target, r);
    // Only an untrusted certificate leaves something to accept. After any other outcome, a pin
    // mismatch included, the assignments below clear an earlier offer.
    if (t.Error == "certificate") pendingFp = t.Fingerprint;
    ok = !r.err;
  }
  // nextTest takes mu while the controller's mu_ is held. Code that holds mu must therefore not go
  // on to lock mu_, or two threads could wait for each other.
  std::scoped_lock lock(c->mu_);
  if (ok) c->checkImportLocked(target, r.info.serverId);
  c->client_.test = nextTest(t);
  c->client_.pending = pendingFp;
  c->client_.pendingAddr = pendingFp.empty() ? std::string() : target;
  c->publishLocked();
}

// ---- accepting a fingerprint ----

base::Result<void> LANController::AcceptLANFingerprint(const std::string& fingerprint) {
  return acceptFingerprint(fingerprint, "");
}

// Accepts only the fingerprint that the last test offered. An empty address skips the comparison
// of addresses; with one given, a mismatch is reported as a changed fingerprint.
base::Result<void> LANController::acceptFingerprint(const std::string& fingerprint,
                                                    const std::string& address) {
  if (lockedKey("tls_fingerprint")) return app::ErrLANSettingLocked;
  std::function<void()> onInput;
  {
    std::scoped_lock lock(mu_);
    if (!lanclient::ValidFingerprint(fingerprint) || client_.pending.empty()) {
      return app::ErrNoFingerprintToAccept;
    }
    if (fingerprint != client_.pending || (!address.empty() && address != client_.pendingAddr)) {
      if (!address.empty()) return app::ErrFingerprintChanged;
      return app::ErrNoFingerprintToAccept;
    }
    // Saved before the offer is cleared, so after a failed save the same fingerprint can be
    // accepted again.
    SONAVEL_RETURN_IF_ERROR(save("lan.pin", fingerprint));
    client_.pending.clear();
    client_.pendingAddr.clear();
    publishLocked();
    onInput = onInput_;
  }
  // Called after mu_ is released, so the callback may use methods that lock it.
  if (onInput) onInput();
  return base::Ok();
}

}  // namespace sonavel::shell
