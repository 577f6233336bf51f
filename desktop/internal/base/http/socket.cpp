// Connections, lanes, the socket callbacks and the error wording shared by
// exchanges and raw connections.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/http/internal.h"

namespace sonavel::base::http::internal {

// ---- Connections ----

void ConnImpl::RunCallbacks(std::unique_lock<std::mutex>& lock) {
  auto fns = std::move(onClose_);
  onClose_.clear();
  lock.unlock();
  for (auto& fn : fns) fn();
}

void ConnImpl::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  onPurpose_ = true;
  // Only shut down: the descriptor stays curl's until its close callback,
  // so it can never be reused under curl's feet.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  RunCallbacks(lock);
}

void ConnImpl::CloseSocket(bool closeFd) {
  std::unique_lock lock(mu_);
  if (fd_ >= 0 && closeFd) ::close(fd_);
  fd_ = -1;
  if (closed_) return;
  closed_ = true;
  RunCallbacks(lock);
}

bool ConnImpl::Closed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

bool ConnImpl::ClosedOnPurpose() const {
  std::scoped_lock lock(mu_);
  return onPurpose_;
}

void ConnImpl::OnClose(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    fn();
    return;
  }
  onClose_.push_back(std::move(fn));
}

// ---- Lanes ----

// libcurl's global set-up (OpenSSL's engines and libssh2 with it), by the
// first lane or by OpenClientAhead: libcurl is opened then (curl_shim.cpp).
// The task that opens it may meet a program ending at that moment; OpenSSL,
// initialised before main, keeps no exit handler that could tear it down
// under that task (base/crypto/ossl.cpp).
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Lane::Lane() {
  GlobalInit();
  multi = curl_multi_init();
  easy = curl_easy_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Lane::~Lane() {
  if (easy) curl_easy_cleanup(easy);
  // Closes the cached connection through the close-socket callback, which
  // still finds `conns`.
  if (multi) curl_multi_cleanup(multi);
  // Any left were closed by curl some other way: never close a descriptor
  // twice, only tell the handles.
  for (auto& [fd, conn] : conns) conn->CloseSocket(false);
}

bool Lane::Warm(const std::string& k) const {
  if (k != key) return false;
  return std::any_of(conns.begin(), conns.end(), [](const auto& e) { return !e.second->Closed(); });
}

// ---- Dialing ----

namespace {

std::optional<netaddr::AddrPort> PeerOf(const curl_sockaddr* a) {
  if (a->family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &a->addr, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return netaddr::AddrPort{netaddr::Addr::From4(b), ntohs(in.sin_port)};
  }
  if (a->family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &a->addr, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return netaddr::AddrPort{netaddr::Addr::From16(b), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

curl_socket_t OpenSocketCb(void* lanePtr, curlsocktype purpose, curl_sockaddr* addr) {
  auto* lane = static_cast<Lane*>(lanePtr);
  if (purpose != CURLSOCKTYPE_IPCXN || !lane->current) return CURL_SOCKET_BAD;
  return lane->current->Open(*lane, addr);
}

int CloseSocketCb(void* lanePtr, curl_socket_t fd) {
  auto* lane = static_cast<Lane*>(lanePtr);
  auto it = lane->conns.find(fd);
  if (it == lane->conns.end()) return ::close(fd);
  std::shared_ptr<ConnImpl> conn = std::move(it->second);
  lane->conns.erase(it);
  conn->CloseSocket();
  return 0;
}

}  // namespace

curl_socket_t Dialing::Open(Lane& lane, const curl_sockaddr* addr) {
  std::optional<netaddr::AddrPort> peer = PeerOf(addr);
  if (!peer) return CURL_SOCKET_BAD;
  if (auto r = dialer->Control("tcp", address, *peer); !r) {
    if (!firstControlErr) firstControlErr = Errorf("dial tcp {}: {}", peer->String(), r.error());
    return CURL_SOCKET_BAD;  // curl goes on with the next address
  }
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto conn = std::make_shared<ConnImpl>(fd, address, viaProxy, *peer);
  lane.conns[fd] = conn;
  opened.push_back(std::move(conn));
  return fd;
}

Result<void> Dialing::Announce(const std::shared_ptr<ConnImpl>& conn) {
  active = conn;
  const std::weak_ptr<Dialer>& seen = conn->announcedTo;
  if (!seen.expired() && !seen.owner_before(dialer) && !dialer.owner_before(seen)) return Ok();
  conn->announcedTo = dialer;
  if (auto r = dialer->Connected(conn); !r) {
    conn->Close();
    return r.error();
  }
  return Ok();
}

bool Dialing::ClosedOnPurpose(bool failed) const {
  if (active && active->ClosedOnPurpose()) return true;
  return failed && std::any_of(opened.begin(), opened.end(),
                               [](const auto& c) { return c->ClosedOnPurpose(); });
}

std::shared_ptr<ConnImpl> ConnByLocalEnd(const Lane& lane, std::string_view ip, int port) {
  for (const auto& [fd, c] : lane.conns) {
    if (c->Closed() && !c->ClosedOnPurpose()) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = "";
    int p = 0;
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      p = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      p = ntohs(in6->sin6_port);
    }
    if (p == port && std::string_view(text) == ip) return c;
  }
  return nullptr;
}

// ---- curl setup ----

curl_slist* ResolveList(const Dialing& d) {
  if (d.addrs.empty()) return nullptr;
  std::string entry = d.host + ":" + std::to_string(d.port) + ":";
  bool first = true;
  for (const auto& a : d.addrs) {
    netaddr::Addr u = a.Unmap().WithZone("");
    if (!first) entry += ",";
    entry += u.Is6() ? fmt::format("[{}]", u.String()) : u.String();
    first = false;
  }
  return curl_slist_append(nullptr, entry.c_str());
}

void SetSocketHooks(CURL* e, Lane* lane) {
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, lane);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocketCb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, lane);
}

namespace {

// Replaces OpenSSL's chain verification: the leaf's DER digest must equal
// the lane's pin. Nothing else of the chain or the name is looked at.
int VerifyPin(X509_STORE_CTX* store, void* arg) {
  auto* lane = static_cast<Lane*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = leaf != nullptr && X509_digest(leaf, EVP_sha256(), md, &n) == 1 &&
            n == lane->pin.size() && CRYPTO_memcmp(md, lane->pin.data(), n) == 0;
  if (!ok) {
    if (lane->current) lane->current->pinMismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// curl's SSL context hook, called after curl set the context up: the verify
// mode goes back on (curl turned it off with its own checks) with the pin as
// the whole verification.
CURLcode PinContext(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyPin, arg);
  return CURLE_OK;
}

// Accepts any chain and notes the leaf's digest in the current dial.
int NoteLeaf(X509_STORE_CTX* store, void* arg) {
  auto* lane = static_cast<Lane*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), md, &n) == 1 && lane->current) {
    lane->current->leafSha256.assign(reinterpret_cast<const char*>(md), n);
  }
  return 1;
}

CURLcode AnyChainContext(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &NoteLeaf, arg);
  return CURLE_OK;
}

}  // namespace

Result<void> SetTLS(CURL* e, const TlsConfig& tls, Lane* lane) {
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!tls.pinSha256.empty()) {
    if (tls.pinSha256.size() != 32) return Errorf("{}: a pin is a SHA-256 digest", ErrTLS);
    lane->pin = tls.pinSha256;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &PinContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, lane);
    return Ok();
  }
  if (tls.anyChain) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AnyChainContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, lane);
    return Ok();
  }
  if (tls.caFile.empty() && tls.caPem.empty()) return Ok();
  // Only the given roots: neither the system bundle nor its folder.
  const char* none = nullptr;
  curl_easy_setopt(e, CURLOPT_CAPATH, none);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, none);
  CURLcode rc;
  if (!tls.caPem.empty()) {
    curl_blob blob{const_cast<char*>(tls.caPem.data()), tls.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, none);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, none);
    rc = curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    rc = curl_easy_setopt(e, CURLOPT_CAINFO, tls.caFile.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, tls.caFile.c_str());
  }
  if (rc != CURLE_OK) return Errorf("{}: trusted roots: {}", ErrTLS, curl_easy_strerror(rc));
  return Ok();
}

// ---- Errors ----

namespace {

// The text of an OS error number, lower case as network errors usually
// read ("connection refused").
std::string OSError(long err) {
  char buf[128];
  std::string s = strerror_r(static_cast<int>(err), buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// curl's own messages name hosts freely; only its generic code texts and
// the OS's error texts are passed on, inside the shapes of message.h.
Error CurlError(CURL* e, CURLcode code, const Dialing& d, bool proxyPhase) {
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  std::string what = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      // Every address refused by the dialer: that refusal is the reason.
      if (d.firstControlErr) {
        return Error::Wrapping(d.firstControlErr.Text(), {d.firstControlErr, ErrDial});
      }
      return Error::Wrapping(
          fmt::format("dial tcp {}: connect: {}", d.address,
                      osErr ? OSError(osErr) : "connection failed"),
          {ErrDial, osErr ? Error::Of(SysErrno{static_cast<int>(osErr)}) : Error()});
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      // Not expected: curl is handed every address it needs.
      return Error::Wrapping(fmt::format("dial tcp: lookup {}: no such host", d.host), {ErrLookup});
    case CURLE_OPERATION_TIMEDOUT:
      if (!d.active) {
        return Error::Wrapping(fmt::format("dial tcp {}: i/o timeout", d.address),
                               {ErrDial, ErrTimeout});
      }
      return Error::Wrapping("http: i/o timeout", {ErrTimeout});
    case CURLE_GOT_NOTHING:
      return Errorf("{}: the server closed the connection without answering", ErrUnexpectedEOF);
    case CURLE_PARTIAL_FILE:
      return Errorf("{}: the body ended early", ErrUnexpectedEOF);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (proxyPhase) return Errorf("{}: {}", ErrProxy, what);
      if (osErr) {
        return Error::Wrapping(fmt::format("{}: {}", ErrConnectionLost, OSError(osErr)),
                               {ErrConnectionLost, Error::Of(SysErrno{static_cast<int>(osErr)})});
      }
      return Errorf("{}: {}", ErrConnectionLost, what);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Errorf("{}: {}", ErrProtocol, what);
    case CURLE_PROXY:
      return Errorf("{}: {}", ErrProxy, what);
    default:
      if (d.pinMismatch) {
        return Error::Wrapping(std::string(ErrPinMismatch.Text()), {ErrPinMismatch, ErrTLS});
      }
      if (code == CURLE_PEER_FAILED_VERIFICATION) {
        return Error::Wrapping(fmt::format("{}: {}", ErrCertUntrusted, what),
                               {ErrCertUntrusted, ErrTLS});
      }
      if (IsTLSCode(code)) return Errorf("{}: {}", ErrTLS, what);
      return Error::New("http: " + what);
  }
}

}  // namespace sonavel::base::http::internal
