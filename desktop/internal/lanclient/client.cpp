/*
 * Turns typed calls into GET requests against the server's /lan/v1 API and turns the answers into
 * records, covers, streams or matchable errors. New validates the address and pin, decides whether
 * the token is sent, and builds one or two transports behind a single round tripper. A call checks
 * its arguments, builds its request with NewRequest and passes it to Do, which sends it and sorts
 * answers by status. JSON bodies then go through getJSON: byte cap, array item cap, decoding, in
 * that order. Streams are handed over with the body still open.
 */
#include "lanclient/client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/timeutil/timeutil.h"
#include "base/utf8.h"
#include "lanclient/audio.h"
#include "lanclient/records.h"
#include "lanclient/srv.h"
#include "netgate/netgate.h"

namespace sonavel::lanclient {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

constexpr size_t kMiB = 1 << 20;

// The cast to unsigned char is required: std::isalnum has undefined behaviour for negative values,
// which plain char can hold for bytes above 127.
bool IDChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}
// True for an empty string as well, so callers test the length themselves.
bool AllID(std::string_view s) { return std::all_of(s.begin(), s.end(), IDChar); }

// The cause inside base/http's request error (`Get "url": cause`).
Error UnwrapURL(const Error& err) {
  if (err.Causes().size() == 1 && err.Text().find(" \"") != std::string::npos &&
      err.Text().find(err.Causes()[0].Text()) != std::string::npos) {
    return err.Causes()[0];
  }
  return err;
}

// Keeps both errors in the chain on a pin mismatch, so a caller can match this package's
// ErrFingerprintMismatch while the cause from base/http stays reachable.
Error Transport(Error cause) {
  if (base::Is(cause, http::ErrPinMismatch)) {
    cause = Error::Wrapping(std::string(ErrFingerprintMismatch.Text()),
                            {ErrFingerprintMismatch, cause});
  }
  return Error::Of(TransportError{std::move(cause)});
}

std::string PageLimitText(int limit) { return limit == 0 ? "" : std::to_string(limit); }

// The item cap for a page's arrays. With Limit 50 an answer holding 51 items in one array fails,
// and with no limit given 100 items are accepted. Call it after PageValues, which has rejected
// negative limits that the cast would turn into huge caps.
size_t PageCap(const PageRequest& p) { return p.Limit == 0 ? 100 : static_cast<size_t>(p.Limit); }

// The query of a page request; `prefix` tells whether the endpoint takes one.
Result<base::url::Values> PageValues(const PageRequest& p, bool prefix) {
  // All checks run before the first Add, so a bad request fails without any connection. Fields
  // left at zero or empty are omitted from the query, which leaves the choice to the server.
  base::url::Values v;
  if (p.Limit != 0 && (p.Limit < 1 || p.Limit > 200)) {
    return base::Errorf("{}: limit", ErrBadRequest);
  }
  if (!p.Cursor.empty() && !checkID("cursor", p.Cursor)) {
    return base::Errorf("{}: cursor", ErrBadRequest);
  }
  // A prefix given to an endpoint that takes none is an error, not silently dropped. Validity is
  // tested before counting, and the limit is in code points, so eight multi-byte letters pass.
  if (!p.Prefix.empty() &&
      (!prefix || !base::utf8::Valid(p.Prefix) || base::utf8::RuneCount(p.Prefix) > 8)) {
    return base::Errorf("{}: prefix", ErrBadRequest);
  }
  if (p.Limit != 0) v.Add("limit", PageLimitText(p.Limit));
  if (!p.Cursor.empty()) v.Add("cursor", p.Cursor);
  if (!p.Prefix.empty()) v.Add("prefix", p.Prefix);
  return v;
}

}  // namespace

// ---- Errors ----

std::string APIError::Text() const {
  return fmt::format("lanclient: server answered {} {}", Status, Code);
}

// Maps the status to the sentinels that base::Is can match. A status without a case here gives an
// empty error, so the caller can still find the APIError itself but no sentinel.
Error APIError::Unwrap() const {
  std::vector<Error> ids;
  switch (Status) {
    case 400: {
      std::string m(Message);
      // If the message is all white space, find_first_not_of gives npos and the whole string is
      // erased; the next line then computes npos + 1, which is 0, and erases nothing more.
      m.erase(0, m.find_first_not_of(" \t\r\n\v\f"));
      m.erase(m.find_last_not_of(" \t\r\n\v\f") + 1);
      std::transform(m.begin(), m.end(), m.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // This status can match two sentinels: the specific one is put first and ErrBadRequest is
      // added in either case, so code that tests only for ErrBadRequest keeps working.
      if (Code == "bad_request" && m == "host not allowed") ids.emplace_back(ErrHostNotAllowed);
      ids.emplace_back(ErrBadRequest);
      break;
    }
    case 401:
      ids.emplace_back(ErrUnauthorized);
      break;
    case 404:
      ids.emplace_back(ErrNotFound);
      break;
    case 429:
      ids.emplace_back(ErrRateLimited);
      break;
    case 503:
      ids.emplace_back(ErrIndexNotReady);
      break;
    case 416:
      ids.emplace_back(ErrRangeNotSatisfiable);
      break;
    default:
      return {};
  }
  // Two entries arise only in the host case above, which is why the size alone selects the text.
  std::string text = ids.size() > 1 ? std::string(ErrHostNotAllowed.Text()) : ids[0].Text();
  return Error::Wrapping(std::move(text), std::move(ids));
}

std::string TransportError::Text() const {
  // The order sets which kind is reported when several match: a fingerprint mismatch wins over a
  // cancellation or timeout. Each branch returns a fixed text, so addresses or details in the
  // cause do not reach the message.
  if (base::Is(Err, ErrFingerprintMismatch)) return std::string(ErrFingerprintMismatch.Text());
  if (base::Is(Err, ErrRedirect)) return std::string(ErrRedirect.Text());
  if (base::Is(Err, base::ErrCanceled)) return "lanclient: request canceled";
  if (base::Is(Err, base::ErrDeadlineExceeded) || base::Is(Err, http::ErrTimeout)) {
    return "lanclient: request timed out";
  }
  if (base::Is(Err, http::ErrCertUntrusted)) return "lanclient: server certificate not trusted";
  return std::string(ErrUnreachable.Text());
}

Error TransportError::Unwrap() const {
  // ErrUnreachable is in the chain of every TransportError, even for a cancelled call. Callers
  // that treat cancellation or a mismatch differently must test for those before ErrUnreachable.
  return Error::Wrapping(std::string(ErrUnreachable.Text()), {Err, ErrUnreachable});
}

// Accepts both header forms, a count of seconds or an HTTP date. "120" gives two minutes; a date
// already past gives a negative difference, clamped to 0; text that is neither leaves 0.
nanoseconds retryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  std::string_view t = header;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  nanoseconds d{0};
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any count past an hour is the cap; long digit strings must not overflow.
    d = t.size() > 5 ? nanoseconds(1h)
                     : nanoseconds(std::chrono::seconds(std::stoll(std::string(t))));
  } else if (auto when = base::timeutil::ParseHTTPDate(header)) {
    d = *when - std::chrono::time_point_cast<nanoseconds>(now);
  }
  return std::clamp<nanoseconds>(d, 0ns, 1h);
}

// Consumes and closes the body, so the response has nothing left to read afterwards. A body that
// cannot be read or decoded still produces an APIError with its status; Code and Message just stay
// empty.
Error apiError(const base::Context&, http::Response& resp) {
  APIError e{.Status = resp.status};
  std::string body;
  char buf[4096];
  size_t got = 0;
  // One Read may return fewer bytes than asked for, so the loop goes on until the buffer is full,
  // the data ends or a read fails. What arrived before a failure is still decoded.
  while (got < sizeof buf) {
    auto n = resp.body.Read(std::span<char>(buf + got, sizeof buf - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  body.assign(buf, got);
  if (auto b = records::DecodeErrorBody(body)) {
    e.Code = b->code;
    e.Message = std::string(base::utf8::CutRunes(b->message, 200));
  }
  if (resp.status == 429) {
    e.RetryAfter = retryAfter(resp.headers.Get("Retry-After"), std::chrono::system_clock::now());
  }
  resp.body.Close();
  return Error::Of(std::move(e));
}

Error transportErr(const Error& err) {
  if (base::As<TransportError>(err) != nullptr || base::Is(err, base::io::ErrUnexpectedEOF)) {
    return err;
  }
  return Transport(UnwrapURL(err));
}

// Scans the raw text once, without building values, so that an oversized array is refused before
// decoding. The cap applies to each array on its own, not to their sum, and object members are not
// counted. With cap 2, "[1,2,3]" counts 1, 2, then 3 and fails at the third value. Malformed JSON
// is not judged here.
Result<void> checkArrayItems(std::string_view doc, size_t cap) {
  // One frame per open container: whether it is an array, its element count,
  // and whether a value may start next.
  struct Frame {
    bool array;
    size_t count;
    bool expect;
  };
  std::vector<Frame> stack;
  // Counts a value only when the innermost container is an array waiting for one. Clearing
  // `expect` makes each element count once; the next comma sets it again.
  auto valueStarts = [&]() -> bool {
    if (stack.empty() || !stack.back().array || !stack.back().expect) return true;
    stack.back().expect = false;
    return ++stack.back().count <= cap;
  };
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        break;
      case ',':
        if (!stack.empty() && stack.back().array) stack.back().expect = true;
        break;
      case '[':
      case '{':
        // The new container is counted as an element of its parent before its own frame is pushed.
        // Pushed first, it would be counted against itself.
        if (!valueStarts()) return base::Errorf("{}: too many items", ErrInvalidResponse);
        // An array starts out expecting a value, because its first element has no comma before it.
        // An empty array closes with a count of 0.
        stack.push_back({c == '[', 0, c == '['});
        break;
      case ']':
      case '}':
        if (stack.empty()) return base::Ok();  // broken: decoding reports it
        stack.pop_back();
        break;
      case '"': {
        if (!valueStarts()) return base::Errorf("{}: too many items", ErrInvalidResponse);
        // Skips to the closing quote so that commas and brackets inside a string are not taken for
        // structure. A backslash skips the next byte too, so an escaped quote does not end the
        // string.
        for (++i; i < doc.size() && doc[i] != '"'; ++i) {
          if (doc[i] == '\\') ++i;
        }
        break;
      }
      default:
        if (!valueStarts()) return base::Errorf("{}: too many items", ErrInvalidResponse);
        // Runs to the last byte of a number or literal and stops before the delimiter, which the
        // outer loop must still see: a swallowed comma would leave the next element uncounted.
        while (i + 1 < doc.size() &&
               std::string_view(",]} \t\r\n:").find(doc[i + 1]) == std::string_view::npos) {
          ++i;
        }
    }
  }
  return base::Ok();
}

// Callers put the identifier straight into a path, so this check is what keeps slashes, dots,
// percent signs and question marks out of it. An unknown kind matches no branch and fails with
// ErrInvalidID.
Result<void> checkID(std::string_view kind, std::string_view id) {
  bool ok = false;
  auto typed = [&](std::string_view prefix) {
    // 25 characters are the three of the prefix and 22 of letters, digits, '_' or '-'.
    return id.size() == 25 && id.substr(0, 3) == prefix && AllID(id.substr(3));
  };
  if (kind == "track")
    ok = typed("tr_");
  else if (kind == "album")
    ok = typed("al_");
  else if (kind == "artist")
    ok = typed("ar_");
  else if (kind == "folder")
    ok = typed("fo_");
  else if (kind == "channel") {
    // One to 32 characters follow "ch_", and they are narrower than in the other kinds: no upper
    // case and no underscore.
    ok = id.size() >= 4 && id.size() <= 35 && id.substr(0, 3) == "ch_" &&
         std::all_of(id.begin() + 3, id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
  } else if (kind == "cursor") {
    ok = !id.empty() && id.size() <= 128 && AllID(id);
  }
  if (!ok) return ErrInvalidID;
  return base::Ok();
}

// ---- Addresses ----

bool ValidFingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ValidToken(std::string_view text) {
  return text.size() >= 32 && text.size() <= 128 && AllID(text);
}

Result<std::string> ParseAddress(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  auto u = base::url::Parse(text);
  if (!u) return ErrInvalidAddress;
  // The search for '#' in the raw text also catches an address ending in a bare '#', whose parsed
  // fragment is empty. forceQuery does the same for a bare '?'.
  if ((u->scheme != "https" && u->scheme != "http") || u->user || !u->opaque.empty() ||
      (!u->path.empty() && u->path != "/") || u->forceQuery || !u->rawQuery.empty() ||
      !u->fragment.empty() || text.find('#') != std::string_view::npos) {
    return ErrInvalidAddress;
  }
  std::string host = u->Hostname();
  if (host.empty()) return ErrInvalidAddress;
  // An IP literal may not carry a zone. Anything that does not parse as an IP must look like a
  // host name: at most 253 characters of letters, digits, dots and hyphens.
  if (auto ip = base::netaddr::Addr::Parse(host)) {
    if (!ip->Zone().empty()) return ErrInvalidAddress;
  } else {
    if (host.size() > 253 || host.find('%') != std::string::npos) return ErrInvalidAddress;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
        return ErrInvalidAddress;
      }
    }
  }
  std::string_view hp = u->host;
  std::string_view port;
  bool hasPort = false;
  // In a bracketed IPv6 host the colons inside the brackets belong to the address, so a port is
  // looked for only after ']'. In "[::1]:8443" the port is "8443".
  if (hp.starts_with('[')) {
    size_t e = hp.find(']');
    if (e == std::string_view::npos) return ErrInvalidAddress;
    if (e + 1 < hp.size()) {
      if (hp[e + 1] != ':') return ErrInvalidAddress;
      hasPort = true;
      port = hp.substr(e + 2);
    }
  } else if (size_t k = hp.rfind(':'); k != std::string_view::npos) {
    hasPort = true;
    port = hp.substr(k + 1);
  }
  if (hasPort) {
    // The length and digit checks come first because std::stoi throws on text without digits and
    // on values too large for int. "host:" is refused because its port is empty; 0 and 65536 fail
    // the range test.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return ErrInvalidAddress;
    }
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return ErrInvalidAddress;
  }
  // The host as written (case kept), without the path.
  return u->scheme + "://" + u->host;
}

// ---- Client ----

Client::~Client() = default;

// Settles everything that calls later read without a lock: address, pin, token and round tripper
// are fixed before the client is shared. Checks run first, so a failing configuration creates no
// transport.
Result<std::shared_ptr<Client>> Client::New(Config c) {
  SONAVEL_ASSIGN_OR_RETURN(std::string base, ParseAddress(c.Address));
  const bool plain = base.starts_with("http://");
  if (plain && !c.AllowHTTP) return ErrPlainHTTP;
  std::string pin;
  if (!c.TLSFingerprint.empty()) {
    // Must precede the loop, which relies on 64 hex digits: std::stoi would throw on others.
    if (!ValidFingerprint(c.TLSFingerprint)) return ErrInvalidFingerprint;
    for (size_t i = 0; i < 64; i += 2) {
      // Packs two hex digits into one raw byte, so "0a" becomes the byte 10 and the pin is 32
      // bytes long. An empty pin means that none was given.
      pin.push_back(static_cast<char>(std::stoi(c.TLSFingerprint.substr(i, 2), nullptr, 16)));
    }
  }
  std::shared_ptr<Client> cl(new Client());
  cl->base_ = std::move(base);
  cl->ua_ = c.UserAgent;
  cl->timeout_ = c.Timeout > nanoseconds(0) ? c.Timeout : nanoseconds(15s);
  cl->clock_ = c.Clock ? c.Clock : &base::SystemClock();

  DialHooks dial = c.DialContext;
  // Wrapped before any transport is built, so that both sides of an SRV client dial through it.
  if (c.FromSRV) dial = SRVOfflineDial(dial, c.PeerLocal, c.LookupIP);
  // Called once or twice below. Each call makes a transport with its own connections and registers
  // it with the network gate; the pin is copied, not moved, because a second call needs it as
  // well.
  auto transport = [&](DialHooks d) {
    http::TransportOptions o;
    o.schemes = http::Schemes::kHttpAndHttps;
    o.proxy = {};
    o.dialer = netgate::Dial(d.dialer);
    o.resolve = d.resolve;
    o.dialTimeout = 10s;
    o.headerTimeout = 15s;
    o.maxIdleConns = 4;
    o.idleTimeout = 90s;
    o.http2 = true;
    o.tls.caPem = c.RootCAs;
    o.tls.pinSha256 = pin;
    o.clock = cl->clock_;
    auto t = http::Transport::New(std::move(o));
    netgate::Track(t);
    return t;
  };

  cl->token_ = c.Token;
  // For a server found through mDNS the token is dropped if the connection is plain HTTP, or if
  // there is neither a pin nor a choice by the user (`Picked`). SendsToken then reports false and
  // requests carry no Authorization header.
  if (c.FromMDNS && (plain || (pin.empty() && !c.Picked))) cl->token_ = Token();
  auto plainSide = transport(dial);
  // An SRV server without a pin gets two transports: one whose dialer is restricted by
  // localPeerDial, and the ordinary one. The SRV round tripper works across both. With a pin, or
  // with no token to protect, one transport is enough.
  if (c.FromSRV && pin.empty() && !cl->token_.IsZero()) {
    auto localSide = transport({localPeerDial(dial.dialer, c.PeerLocal), dial.resolve});
    cl->pools_ = {plainSide, localSide};
    cl->rt_ = NewSRVRoundTripper(localSide, plainSide);
  } else {
    cl->pools_ = {plainSide};
    cl->rt_ = plainSide;
  }
  // Applied last, around whichever round tripper was chosen, so both SRV arrangements go through
  // it.
  if (c.FromSRV) cl->rt_ = srvOfflineDialErrors(cl->rt_);
  return cl;
}

// Goes through pools_ and not rt_, since rt_ may be a wrapper around two transports.
void Client::CloseIdle() const {
  for (const auto& t : pools_) t->CloseIdleConnections();
}

Result<http::Request> Client::NewRequest(const base::Context&, std::string path,
                                         const base::url::Values& query) const {
  http::Request req;
  req.method = "GET";
  req.url = base_ + path;
  if (std::string q = query.Encode(); !q.empty()) req.url += "?" + q;
  // Parses the finished URL once more, so a path or query that breaks it fails here and not while
  // sending.
  if (!base::url::Parse(req.url)) return ErrInvalidAddress;
  if (!ua_.empty()) req.headers.Set("User-Agent", ua_);
  if (!token_.IsZero()) req.headers.Set("Authorization", "Bearer " + std::string(token_.Reveal()));
  return req;
}

Result<http::Response> Client::Send(const base::Context& ctx, http::Request req) const {
  auto r = rt_->RoundTrip(ctx, std::move(req));
  if (!r) return Transport(UnwrapURL(r.error()));
  return r;
}

Error Client::StatusError(const base::Context& ctx, http::Response& resp) {
  // Redirects are not followed; they count as a failure below HTTP. This branch closes the body
  // itself, while the other statuses leave that to apiError.
  if (resp.status >= 300 && resp.status <= 399) {
    resp.body.Close();
    return Transport(ErrRedirect);
  }
  Error e = apiError(ctx, resp);
  // TokenWithheld reads the marker that Do put into the context, so `ctx` must be the context the
  // request was sent with.
  if (resp.status == 401 && TokenWithheld(ctx)) return WithheldError(e);
  return e;
}

Result<http::Response> Client::Do(const base::Context& ctx, http::Request req) const {
  // The marker is added only when a token is present. The same derived context goes to Send and to
  // StatusError; passing the caller's `ctx` to the latter would lose the record of a withheld
  // token.
  base::Context c = req.headers.Has("Authorization") ? WithWithheldMarker(ctx) : ctx;
  SONAVEL_ASSIGN_OR_RETURN(http::Response resp, Send(c, std::move(req)));
  // The body is still open on success, and closing it is up to the caller.
  if (resp.status >= 200 && resp.status <= 299) return resp;
  return StatusError(c, resp);
}

// Defined in this source file because its uses are all here. `itemCap` limits each array of the
// answer, `byteCap` the whole body.
template <class T>
Result<T> Client::getJSON(const base::Context& ctx, std::string path,
                          const base::url::Values& query, size_t byteCap, size_t itemCap,
                          Result<T> (*decode)(const std::string&)) const {
  auto [cctx, cancel] = base::WithTimeout(ctx, *clock_, timeout_);
  // Runs the cancel function on every return path, including those hidden in the macros. It fires
  // at the end of the function, so the deadline also covers reading the body.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  SONAVEL_ASSIGN_OR_RETURN(http::Request req, NewRequest(cctx, std::move(path), query));
  req.headers.Set("Accept", "application/json");
  SONAVEL_ASSIGN_OR_RETURN(http::Response resp, Do(cctx, std::move(req)));
  auto body = resp.body.ReadAll(static_cast<int64_t>(byteCap));
  resp.body.Close();
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return base::Errorf("{}: JSON too large", ErrInvalidResponse);
    }
    return Transport(body.error());
  }
  // Must come before decoding, or an oversized array would already have been built in memory. The
  // decoder's own error is replaced by a fixed one, so no server text leaks into it.
  SONAVEL_RETURN_IF_ERROR(checkArrayItems(*body, itemCap));
  auto v = decode(*body);
  if (!v) return base::Errorf("{}: JSON", ErrInvalidResponse);
  return v;
}

Result<Cover> Client::getCover(const base::Context& ctx, std::string path) const {
  auto [cctx, cancel] = base::WithTimeout(ctx, *clock_, timeout_);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  SONAVEL_ASSIGN_OR_RETURN(http::Request req, NewRequest(cctx, std::move(path), {}));
  SONAVEL_ASSIGN_OR_RETURN(http::Response resp, Do(cctx, std::move(req)));
  std::string ct = resp.headers.Get("Content-Type");
  // Tested before the body is read, so an answer of another type costs no download. Compared
  // case-sensitively, as sent by the server.
  if (!ct.starts_with("image/")) {
    resp.body.Close();
    return base::Errorf("{}: content type", ErrInvalidResponse);
  }
  auto body = resp.body.ReadAll(static_cast<int64_t>(kMiB));
  resp.body.Close();
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return base::Errorf("{}: cover too large", ErrInvalidResponse);
    }
    return Transport(body.error());
  }
  return Cover{std::move(*body), std::move(ct)};
}

Result<Info> Client::Info(const base::Context& ctx) const {
  // Inside a member function, `Info` names the method, so the record needs its namespace. The same
  // holds for Browse, Track, Channel, ChannelNow and Stream below.
  return getJSON<lanclient::Info>(ctx, "/lan/v1/info", {}, kMiB, 1000, &records::DecodeInfo);
}

Result<SearchResult> Client::Search(const base::Context& ctx, std::string_view query,
                                    const SearchOptions& o) const {
  if (query.empty() || !base::utf8::Valid(query) || base::utf8::RuneCount(query) > 200) {
    return base::Errorf("{}: query", ErrBadRequest);
  }
  if (o.Limit != 0 && (o.Limit < 1 || o.Limit > 100)) {
    return base::Errorf("{}: limit", ErrBadRequest);
  }
  if (o.Types.size() > 4) return base::Errorf("{}: types", ErrBadRequest);
  std::string types;
  for (const std::string& t : o.Types) {
    if (t != "track" && t != "album" && t != "artist" && t != "channel") {
      return base::Errorf("{}: types", ErrBadRequest);
    }
    // Joins the names with commas and no trailing one: track and album become "track,album".
    // Duplicates are passed on and count towards the limit of four.
    types += (types.empty() ? "" : ",") + t;
  }
  base::url::Values v;
  v.Add("q", std::string(query));
  if (o.Limit != 0) v.Add("limit", std::to_string(o.Limit));
  if (!types.empty()) v.Add("types", types);
  return getJSON<SearchResult>(ctx, "/lan/v1/search", v, kMiB, 100, &records::DecodeSearchResult);
}

Result<ArtistPage> Client::Artists(const base::Context& ctx, const PageRequest& p) const {
  SONAVEL_ASSIGN_OR_RETURN(base::url::Values v, PageValues(p, true));
  return getJSON<ArtistPage>(ctx, "/lan/v1/artists", v, kMiB, PageCap(p),
                             &records::DecodeArtistPage);
}

Result<ArtistDetail> Client::Artist(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("artist", id));
  // More than 1000 elements in one array make the whole call fail; the list is not shortened.
  return getJSON<ArtistDetail>(ctx, "/lan/v1/artists/" + std::string(id), {}, 4 * kMiB, 1000,
                               &records::DecodeArtistDetail);
}

Result<TrackPage> Client::ArtistTracks(const base::Context& ctx, std::string_view id,
                                       const PageRequest& p) const {
  SONAVEL_RETURN_IF_ERROR(checkID("artist", id));
  SONAVEL_ASSIGN_OR_RETURN(base::url::Values v, PageValues(p, false));
  return getJSON<TrackPage>(ctx, "/lan/v1/artists/" + std::string(id) + "/tracks", v, kMiB,
                            PageCap(p), &records::DecodeTrackPage);
}

Result<AlbumPage> Client::Albums(const base::Context& ctx, const PageRequest& p) const {
  SONAVEL_ASSIGN_OR_RETURN(base::url::Values v, PageValues(p, true));
  return getJSON<AlbumPage>(ctx, "/lan/v1/albums", v, kMiB, PageCap(p), &records::DecodeAlbumPage);
}

Result<AlbumDetail> Client::Album(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("album", id));
  return getJSON<AlbumDetail>(ctx, "/lan/v1/albums/" + std::string(id), {}, 4 * kMiB, 1000,
                              &records::DecodeAlbumDetail);
}

Result<Browse> Client::Browse(const base::Context& ctx, std::string_view folder,
                              const PageRequest& p) const {
  // An empty folder is valid and is sent as no parameter at all, so it must skip checkID, which
  // refuses empty identifiers.
  if (!folder.empty()) SONAVEL_RETURN_IF_ERROR(checkID("folder", folder));
  SONAVEL_ASSIGN_OR_RETURN(base::url::Values v, PageValues(p, false));
  if (!folder.empty()) v.Add("folder", std::string(folder));
  return getJSON<lanclient::Browse>(ctx, "/lan/v1/browse", v, 2 * kMiB, PageCap(p),
                                    &records::DecodeBrowse);
}

Result<Track> Client::Track(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("track", id));
  return getJSON<lanclient::Track>(ctx, "/lan/v1/tracks/" + std::string(id), {}, kMiB, 1000,
                                   &records::DecodeTrack);
}

Result<std::vector<Channel>> Client::Channels(const base::Context& ctx) const {
  return getJSON<std::vector<lanclient::Channel>>(ctx, "/lan/v1/channels", {}, kMiB, 1000,
                                                  &records::DecodeChannelList);
}

Result<ChannelNow> Client::ChannelNow(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("channel", id));
  return getJSON<lanclient::ChannelNow>(ctx, "/lan/v1/channels/" + std::string(id) + "/now", {},
                                        kMiB, 1000, &records::DecodeChannelNow);
}

Result<Cover> Client::AlbumCover(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("album", id));
  return getCover(ctx, "/lan/v1/albums/" + std::string(id) + "/cover");
}

Result<Cover> Client::TrackCover(const base::Context& ctx, std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("track", id));
  return getCover(ctx, "/lan/v1/tracks/" + std::string(id) + "/cover");
}

// Uses the caller's context directly, without the client's timeout, because a deadline would cut
// off a stream that is meant to keep playing.
Result<Stream> Client::ChannelStream(const base::Context& ctx, std::string_view id,
                                     bool icy) const {
  SONAVEL_RETURN_IF_ERROR(checkID("channel", id));
  SONAVEL_ASSIGN_OR_RETURN(http::Request req,
                           NewRequest(ctx, "/lan/v1/channels/" + std::string(id) + "/stream", {}));
  if (icy) req.headers.Set("Icy-MetaData", "1");
  SONAVEL_ASSIGN_OR_RETURN(http::Response resp, Do(ctx, std::move(req)));
  lanclient::Stream s;
  s.ContentType = resp.headers.Get("Content-Type");
  std::string mi = resp.headers.Get("icy-metaint");
  // At most seven digits reach std::stoll, so it cannot overflow. "16000" is taken as it is;
  // "2000000" exceeds 1048576 and leaves MetaInt at 0, as does a missing or malformed header.
  if (!mi.empty() && mi.size() <= 7 &&
      std::all_of(mi.begin(), mi.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = std::stoll(mi);
    if (n >= 1 && n <= 1048576) s.MetaInt = n;
  }
  s.Body = std::move(resp.body);
  return s;
}

Result<std::unique_ptr<AudioReader>> Client::OpenAudio(const base::Context& ctx,
                                                       std::string_view id) const {
  SONAVEL_RETURN_IF_ERROR(checkID("track", id));
  // shared_from_this gives the reader a share in the client, which therefore outlives the caller's
  // own pointer. It needs a client owned by a shared_ptr, and New is the only way to create one.
  return AudioReader::Open(shared_from_this(), ctx, std::string(id));
}

}  // namespace sonavel::lanclient
