/*
 * Puts checks in front of the API handler, each a wrapper that passes the request on or refuses it
 * through WriteError; a body that breaks off ends in AbortHandler instead. Set-up work such as
 * hashing the token and normalising the allowed hosts runs once, when a wrapper is built, and
 * requests only read the shared result. The limiter differs: its client table changes with every
 * request, under a mutex, and each stream admitted by take must be matched by one done.
 */
#include "lanserver/access/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "base/json/write.h"
#include "base/netaddr/netaddr.h"
#include "base/unicode/props.h"

namespace sonavel::lanserver::access {
namespace {

namespace netaddr = base::netaddr;
using hs::Handler;
using hs::Request;
using hs::ResponseWriter;
using hs::Task;

constexpr int64_t kMaxBody = 65536;
constexpr size_t kMaxTokenFile = 4096;
// Serves both as the least time between two sweeps and as the idle time after which a client is
// dropped.
const std::chrono::seconds kSweep(60);

// A refused request whose body is still unread must not keep the
// connection.
void CloseIfBody(ResponseWriter& w, const Request& r) {
  // A negative length counts as a body too, and a chunked body is caught by its header whatever
  // the length field says.
  if (r.ContentLength != 0 || r.Headers.Has("Transfer-Encoding")) {
    w.Headers().Set("Connection", "close");
  }
}

bool TokenChars(std::string_view s) {
  if (s.size() < 32 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters of b as a has. The casts
  // are needed since tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ErrorBody(std::string_view code, std::string_view message) {
  base::json::Writer jw(base::json::Escaping::kStandard);
  jw.BeginObject().Key("error").BeginObject().Member("code", code).Member("message", message);
  jw.EndObject().EndObject();
  return *jw.Finish();
}

Task<void> WriteError(ResponseWriter& w, int status, std::string_view code,
                      std::string_view message) {
  // The body lives in the coroutine frame, so it stays valid while Write is suspended.
  std::string body = ErrorBody(code, message);
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

base::Result<base::Secret> LoadToken(const std::filesystem::path& path) {
  auto fail = [](const base::Error& cause) {
    return base::Errorf("access_token_file: {}", base::files::WithoutPath(cause));
  };
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the file type
  // is only checked afterwards.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(base::files::SysErrno(errno));
  base::files::Fd f(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks and the reads concern the same file even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(base::files::SysErrno(errno));
  if (!S_ISREG(st.st_mode)) return base::Error::New("access_token_file: not a regular file");
  // Any permission bit for group or others refuses the file, not just the read bits: 0640 & 077
  // leaves 040, while 0600 and 0700 leave 0.
  if ((st.st_mode & 077) != 0) {
    return base::Error::New("access_token_file: readable by group or others; set mode 0600");
  }
  std::string buf(kMaxTokenFile, '\0');
  size_t got = 0;
  // One read may return less than asked, so it repeats until end of file or a full buffer; bytes
  // past kMaxTokenFile are not looked at.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::SecureWipe(buf);
      return fail(base::files::SysErrno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view text = base::unicode::TrimWhiteSpace(std::string_view(buf.data(), got));
  if (!TokenChars(text)) {
    base::SecureWipe(buf);
    return base::Error::New(
        "access_token_file: the token needs 32 to 128 characters of A-Z, a-z, 0-9, _ and -");
  }
  // text points into buf, so the Secret has to be built before the wipe.
  base::Secret token(text);
  base::SecureWipe(buf);
  return token;
}

hs::Middleware Token(const base::Secret& token) {
  // Shared by every handler made from this middleware and never modified, so concurrent requests
  // need no lock.
  auto digest =
      std::make_shared<const base::crypto::Sha256Digest>(base::crypto::Sha256(token.RevealBytes()));
  return [digest](Handler next) -> Handler {
    return [digest, next](ResponseWriter& w, Request& r) -> Task<void> {
      std::string value = r.Headers.Get("Authorization");
      // Splits at the first space and trims the rest, so "Bearer   abc" gives "Bearer" and "abc".
      // Without a space the whole value is the scheme and the token part is empty.
      size_t space = value.find(' ');
      std::string_view scheme = std::string_view(value).substr(0, space);
      std::string_view rest =
          space == std::string::npos
              ? std::string_view()
              : base::unicode::TrimWhiteSpace(std::string_view(value).substr(space + 1));
      // Hashing first gives both sides the same length, whatever the client sent.
      base::crypto::Sha256Digest got = base::crypto::Sha256(rest);
      bool same = base::ConstantTimeEquals(std::span<const uint8_t>(got),
                                           std::span<const uint8_t>(*digest));
      // scheme is a view into value, so this comparison must come before the wipe.
      const bool bearer = EqualNoCase(scheme, "Bearer");
      base::SecureWipe(value);
      if (bearer && same) {
        co_await next(w, r);
        co_return;
      }
      w.Headers().Set("WWW-Authenticate", "Bearer");
      CloseIfBody(w, r);
      co_await WriteError(w, 401, "unauthorized", "access token missing or wrong");
    };
  };
}

std::string clientKey(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (base::Result<netaddr::HostPort> hp = netaddr::SplitHostPort(remoteAddr)) host = hp->host;
  // Cuts an IPv6 zone before parsing: "fe80::1%eth0" becomes "fe80::1". Without a "%" the host
  // stays whole.
  host = host.substr(0, host.find('%'));
  base::Result<netaddr::Addr> a = netaddr::Addr::Parse(host);
  if (!a) return std::string(host);
  netaddr::Addr u = a->Unmap();
  if (u.Is4()) return u.String();
  // One IPv6 network usually hands a host a whole /64, so counting single addresses would give one
  // client many budgets.
  base::Result<netaddr::Prefix> p = netaddr::Prefix::Make(u, 64);
  return p ? p->Masked().String() : u.String();
}

bool isStream(std::string_view path) {
  return (path.starts_with("/lan/v1/tracks/") && path.ends_with("/audio")) ||
         (path.starts_with("/lan/v1/channels/") && path.ends_with("/stream"));
}

// A token bucket per client: it holds at most one second's worth of requests and refills
// continuously. A refusal takes no token, so retrying early does not lengthen the wait.
std::pair<int64_t, bool> Limiter::take(const std::string& key, bool stream) {
  std::scoped_lock l(mu_);
  const base::WallTime now = clock_.Now();
  if (now - lastSweep_ >= kSweep) {
    // A client with a running stream stays, or its audio count would be lost. Dropping an idle one
    // costs it nothing, since a new entry starts with a full bucket.
    std::erase_if(clients_, [&](const auto& kv) {
      return kv.second.audio == 0 && now - kv.second.last >= kSweep;
    });
    lastSweep_ = now;
  }
  const double rate = static_cast<double>(l_.RequestsPerSecond);
  auto [it, fresh] = clients_.try_emplace(key);
  Client& c = it->second;
  if (fresh) {
    c.tokens = rate;
    c.last = now;
  }
  double elapsed = std::chrono::duration<double>(now - c.last).count();
  // The max keeps a clock that steps back from taking tokens away. At rate 2, 0 tokens and 0.5 s
  // elapsed give 1, enough for one request.
  c.tokens = std::min(rate, c.tokens + std::max(0.0, elapsed) * rate);
  c.last = now;
  if (c.tokens < 1) {
    // Time until one whole token is there, rounded up to full seconds: 0.1 tokens at rate 1 need
    // 0.9 s, told as 1.
    double wait = std::ceil((1 - c.tokens) / rate);
    return {static_cast<int64_t>(std::clamp(wait, 1.0, 60.0)), false};
  }
  // Checked before the token is spent, so a stream refused for its slot leaves the request budget
  // as it was.
  if (stream && c.audio >= l_.ParallelAudio) return {1, false};
  c.tokens -= 1;
  if (stream) ++c.audio;
  return {0, true};
}

void Limiter::done(const std::string& key) {
  std::scoped_lock l(mu_);
  auto it = clients_.find(key);
  // Calls for an unknown key or without a running stream change nothing, so the count cannot fall
  // below zero.
  if (it == clients_.end() || it->second.audio <= 0) return;
  --it->second.audio;
  it->second.last = clock_.Now();
}

size_t Limiter::size() const {
  std::scoped_lock l(mu_);
  return clients_.size();
}

hs::Middleware Limiter::Middleware() {
  // The handlers keep a bare pointer to the limiter, which therefore has to outlive them.
  return [this](Handler next) -> Handler {
    return [this, next](ResponseWriter& w, Request& r) -> Task<void> {
      const std::string key = clientKey(r.RemoteAddr);
      const bool stream = isStream(r.Path);
      auto [wait, ok] = take(key, stream);
      if (!ok) {
        w.Headers().Set("Retry-After", std::to_string(wait));
        CloseIfBody(w, r);
        co_await WriteError(w, 429, "rate_limited", "per-client limit reached; try again later");
        co_return;
      }
      if (!stream) {
        co_await next(w, r);
        co_return;
      }
      // The stream's slot is given back however the handler ends.
      struct Done {
        // key may be a reference because done is declared after it and so destroyed first, also
        // when the handler throws.
        Limiter* l;
        const std::string& key;
        ~Done() { l->done(key); }
      } done{this, key};
      co_await next(w, r);
    };
  };
}

std::string normalizeHost(std::string_view host) {
  std::string_view h = host;
  // Where no port can be split off, the text is used whole; the brackets of "[::1]" then go in the
  // loops below.
  if (base::Result<netaddr::HostPort> hp = netaddr::SplitHostPort(host)) h = hp->host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return "";
  std::string out;
  for (char c : h) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == ':';
    // One foreign character voids the whole name, so "bad_name" yields "".
    if (!ok) return "";
    out.push_back(l);
  }
  return out;
}

hs::Middleware HostCheck(std::string_view first, const std::vector<std::string>& more) {
  auto allowed = std::make_shared<std::set<std::string>>();
  // Configured names go through the same function as request hosts, so "Music.LAN" and
  // "music.lan.:80" meet as "music.lan". Names that normalise to "" are left out.
  if (std::string n = normalizeHost(first); !n.empty()) allowed->insert(n);
  for (const std::string& h : more) {
    if (std::string n = normalizeHost(h); !n.empty()) allowed->insert(n);
  }
  return [allowed](Handler next) -> Handler {
    return [allowed, next](ResponseWriter& w, Request& r) -> Task<void> {
      std::string n = normalizeHost(r.Host);
      // Address literals pass because DNS rebinding works through a name, which the browser then
      // sends as Host.
      bool ok = !n.empty() && (netaddr::Addr::Parse(n).has_value() || allowed->contains(n));
      if (ok) {
        co_await next(w, r);
        co_return;
      }
      CloseIfBody(w, r);
      co_await WriteError(w, 400, "bad_request", "host not allowed");
    };
  };
}

Handler BodyLimit(Handler next) {
  return [next](ResponseWriter& w, Request& r) -> Task<void> {
    // Refuses a larger declared length before reading anything. A declared length of exactly 65536
    // goes on to the loop and is refused after it.
    if (r.ContentLength > kMaxBody) {
      co_await WriteError(w, 400, "bad_request", "request body too large");
      co_return;
    }
    int64_t read = 0;
    while (!r.BodyDone() && read < kMaxBody) {
      // Asks only for what is left up to the limit; chunked bodies, which declare no length, are
      // bounded by this count alone.
      base::Result<std::string> piece = co_await r.ReadBody(static_cast<size_t>(kMaxBody - read));
      if (!piece) throw hs::AbortHandler();  // the connection broke while the body came
      if (piece->empty()) break;
      read += static_cast<int64_t>(piece->size());
    }
    if (read >= kMaxBody) {
      co_await WriteError(w, 400, "bad_request", "request body too large");
      co_return;
    }
    // The body has been consumed by now, so the next handler cannot read it.
    co_await next(w, r);
  };
}

}  // namespace sonavel::lanserver::access
