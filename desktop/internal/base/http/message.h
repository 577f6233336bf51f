// HTTP messages of the program's one HTTP client: requests, responses, the
// streamed response body, and the errors of an exchange.
//
//   http::Request req{.url = "https://example.com/feed.xml"};
//   req.headers.Set("User-Agent", "Sonavel/1");
//   SONAVEL_ASSIGN_OR_RETURN(http::Response resp, transport->RoundTrip(ctx, std::move(req)));
//   if (resp.status != 200) return ...;                 // redirects come back as they are
//   SONAVEL_ASSIGN_OR_RETURN(std::string doc, resp.body.ReadAll(1 << 20));   // cap + 1 read
//
// Error texts. A failed exchange reads as the method (first letter upper
// case), the quoted address and the cause:
//   Get "http://radio.lan:8000/live": dial tcp radio.lan:8000: connect: connection refused
//   Get "http://nosuch.lan/": dial tcp: lookup nosuch.lan: no such host
//   Post "https://api.example/x": context deadline exceeded
// These are the three shapes the diagnostic scrubber recognises, so a host
// name never appears anywhere else in a client error: curl's own messages,
// which name hosts freely, are not passed on. The cause stays reachable by
// `Is` (the sentinels below, the context's errors, a hook's own error such as
// the network gate's refusal, dns errors). Body read errors carry no address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::base::http {

// ---- Sentinels ----
// The request's URL is not an absolute http or https URL with a host, or
// curl reads it differently from the program's URL parser.
inline const ErrorId ErrBadURL{"http: invalid request URL"};
// The scheme is not one the transport allows (an http URL on an https-only
// transport).
inline const ErrorId ErrSchemeNotAllowed{"http: scheme not allowed"};
// A method, header name or header value that cannot be sent (control
// characters, CR or LF, an empty name).
inline const ErrorId ErrBadRequest{"http: invalid request"};
// A proxy URL that is not http, https, socks4(a) or socks5(h) with a host.
inline const ErrorId ErrBadProxy{"http: invalid proxy URL"};
// Any network time-out: a connect, a name lookup or the response headers.
inline const ErrorId ErrTimeout{"http: timeout"};
// The response headers did not arrive within the transport's header timeout
// (also ErrTimeout).
inline const ErrorId ErrHeaderTimeout{"http: timeout awaiting response headers"};
// Name resolution failed (the dns error, when there is one, is wrapped too).
inline const ErrorId ErrLookup{"http: name lookup failed"};
// No connection could be made (refused, unreachable, timed out, or every
// address refused by a dialer's Control).
inline const ErrorId ErrDial{"http: connection failed"};
// The TLS handshake or the server's certificate failed.
inline const ErrorId ErrTLS{"http: TLS failure"};
// The server's certificate failed the chain or host-name check (also
// ErrTLS).
inline const ErrorId ErrCertUntrusted{"http: server certificate not trusted"};
// The server's leaf certificate does not have the pinned digest (also
// ErrTLS); see TlsConfig::pinSha256.
inline const ErrorId ErrPinMismatch{"http: server certificate does not match the pin"};
// The proxy refused or broke the tunnel.
inline const ErrorId ErrProxy{"http: proxy failure"};
// The server's answer is not HTTP (a malformed status line or headers).
inline const ErrorId ErrProtocol{"http: malformed HTTP response"};
// The server answered with a Shoutcast "ICY" status line instead of HTTP.
// Only such an answer gives this error; any other non-HTTP answer is
// ErrProtocol.
inline const ErrorId ErrICYStatusLine{"http: ICY status line"};
// The response head exceeded the transport's header limit.
inline const ErrorId ErrHeadersTooLarge{"http: response headers too large"};
// The body is longer than the cap asked for.
inline const ErrorId ErrBodyTooLarge{"http: body too large"};
// The connection ended before the body (or the response) was complete.
inline const ErrorId ErrUnexpectedEOF{"http: unexpected EOF"};
// The connection failed while sending or receiving (reset, broken pipe).
inline const ErrorId ErrConnectionLost{"http: connection lost"};
// The connection was closed on purpose (`Conn::Close`, e.g. by the network
// gate) while the exchange still used it.
inline const ErrorId ErrConnClosed{"http: use of closed network connection"};
// A read after `Body::Close`.
inline const ErrorId ErrBodyClosed{"http: read on closed response body"};

// The operating system's error number behind a failed connect or a lost
// connection, kept as a structured cause so that callers can tell an
// unreachable network (ENETUNREACH, EHOSTUNREACH, ENETDOWN) from a refusal
// without reading texts: `base::As<http::SysErrno>(err)`. Its text is the
// system's message.
struct SysErrno {
  int Errno = 0;
  std::string Text() const;
};

// ---- Headers ----
struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// Header fields in order; names compare without regard to ASCII case.
// A plain value: copy freely; not safe for concurrent mutation.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field `name` with one field (at the first one's place).
  void Set(std::string name, std::string value);
  // Removes every field `name`.
  void Del(std::string_view name);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<HeaderField>& Fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }
  size_t size() const noexcept { return fields_.size(); }

 private:
  std::vector<HeaderField> fields_;
};

// ---- Request ----
struct Request {
  // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS" or any token.
  std::string method = "GET";
  // An absolute http or https URL. User information in it is sent as Basic
  // authentication to that URL's own server; a fragment is not sent.
  std::string url;
  // Sent as given, in order. "Host" is taken from the URL, the body's
  // framing from `body`: given "Host", "Content-Length" and
  // "Transfer-Encoding" fields are ignored; the client adds no Accept,
  // Expect, Content-Type or User-Agent of its own, and asks for no content
  // encoding (bodies arrive as sent).
  Headers headers;
  // The request body, sent with a Content-Length (empty: none for GET and
  // HEAD, a zero length for others).
  std::string body;
  // The most body bytes accepted (0 or less: no cap). A body declared longer
  // fails the first read with ErrBodyTooLarge before anything is read; a
  // longer one delivers exactly `maxBody` bytes, then ErrBodyTooLarge, and
  // the transfer stops at the first byte past the cap.
  int64_t maxBody = 0;
};

namespace internal {
class Exchange;
}

// What a streaming consumer tells `Body::Stream` after each piece.
enum class Flow { kContinue, kPause };

// The streamed body of a response. Move-only; owned by the `Response`.
//
// Reads pull the transfer forward on the calling thread: while nobody reads,
// nothing more is received beyond a bounded buffer (256 KiB), so a slow
// consumer holds the sender back through TCP flow control. A read waits
// until bytes arrive, the body ends, or the request's context ends (its
// error is returned and the transfer stops). To end a read from another
// thread, cancel that context (a stall watchdog does exactly this).
//
// The connection goes back to the transport's pool once the body has been
// read to its end (or closed after that); closing it earlier closes the
// connection.
//
// Thread safety: one thread at a time (a reader), like a file descriptor;
// `Close` may not race a read. Destruction closes.
class Body {
 public:
  Body();
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;

  // Reads up to `out.size()` bytes; 0 at the end of the body (and for an
  // empty `out`). Errors: ErrBodyTooLarge, ErrUnexpectedEOF,
  // ErrConnectionLost, ErrConnClosed, ErrProtocol, ErrBodyClosed, the
  // request context's errors.
  Result<size_t> Read(std::span<char> out);

  // Reads the whole body, refusing more than `limit` bytes (0 or less: no
  // limit of its own; the request's `maxBody` still applies): reads at most
  // limit + 1 bytes and fails with ErrBodyTooLarge when they come; a body
  // declared longer than `limit` fails before anything is read. The errors
  // of Read.
  Result<std::string> ReadAll(int64_t limit = 0);

  // Hands the body to `fn` piece by piece as it arrives, in order. Returns
  // true at the end of the body; false when `fn` answered kPause: nothing
  // more is delivered or received (beyond the buffer) until Stream is
  // called again, which goes on where it stopped. The errors of Read.
  Result<bool> Stream(const std::function<Flow(std::string_view piece)>& fn);

  // Bytes received and not yet handed out.
  size_t Buffered() const noexcept;

  // Releases the body (see above). Later reads fail with ErrBodyClosed.
  void Close();

 private:
  friend class Transport;
  explicit Body(std::unique_ptr<internal::Exchange> x);
  std::unique_ptr<internal::Exchange> x_;
  bool closed_ = false;
};

// ---- Response ----
struct Response {
  int status = 0;              // 200; informational answers (100) never show
  std::string reason;          // "OK" as sent; empty for HTTP/2
  std::string proto;           // "HTTP/1.1", "HTTP/1.0", "HTTP/2"
  Headers headers;             // as received, in order (trailers are not kept)
  int64_t contentLength = -1;  // the declared Content-Length; -1 when none
  Body body;                   // empty for HEAD, 204 and 304 answers
};

// The request error text: the method with its first letter upper case and
// the rest lower case, the quoted `address`, a colon, a blank and the
// cause's text, wrapping `cause`.
Error RequestError(std::string_view method, std::string_view address, const Error& cause);

}  // namespace sonavel::base::http
