// The Shoutcast fallback: a server that answers "ICY 200 OK" instead of an
// HTTP status line is asked again with a hand-written HTTP/1.0 request over
// the walker's own dialing (gate, destination check, pinning).
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/unicode/props.h"
#include "streamio/internal.h"

namespace sonavel::streamio::internal {

namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kChunk = 4096;

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// Header values reach the wire as written, so none may end its line early.
bool IsSafeValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0' ||
           (static_cast<unsigned char>(c) < 0x20 && c != '\t');
  });
}

// "content-type" → "Content-Type", as MIME headers are written.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

base::Error Violation(std::string_view what) {
  return base::Errorf("{}: {}", media::ErrProtocolViolation, what);
}

// Reads from `conn` into `head` until `stop` holds or the head is too long.
base::Result<void> ReadHead(http::RawConn& conn, std::string& head,
                            const std::function<bool()>& stop) {
  char buf[kChunk];
  while (!stop()) {
    if (head.size() > kMaxHead) {
      return Violation(fmt::format("response headers over {} bytes", kMaxHead));
    }
    SONAVEL_ASSIGN_OR_RETURN(size_t n, conn.Read(buf));
    if (n == 0) return base::io::ErrUnexpectedEOF;
    head.append(buf, n);
  }
  return base::Ok();
}

struct Status {
  int code = 0;
};

base::Result<Status> ParseStatusLine(std::string_view line) {
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  std::string_view code = rest.substr(0, rest.find(' '));
  int v = 0;
  bool ok = (proto == "ICY" || proto.starts_with("HTTP/1.")) && !code.empty() && code.size() <= 3;
  for (char c : code) {
    if (c < '0' || c > '9') ok = false;
    v = v * 10 + (c - '0');
  }
  if (!ok || v < 100 || v > 999) {
    return base::Errorf("{}: status line {}", media::ErrProtocolViolation, base::Q(line, 40));
  }
  return Status{v};
}

std::string_view StripCR(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

base::Result<Hop> Walker::Fallback(const base::Context& ctx, const url::URL& failed,
                                   const url::URL& first, const http::Headers& headers) {
  url::URL target = failed;
  if (!target.user && target.host == first.host) target.user = first.user;
  auto proxy = SelectProxy(target);
  if (!proxy || *proxy) {
    return base::Errorf("{}: ICY status line through a proxy", media::ErrUnsupportedFormat);
  }
  // The request is made only of the parsed, serialised address and checked
  // header fields: nothing from outside can end a line.
  std::string req =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n", target.RequestURI(), target.host);
  std::map<std::string, std::vector<std::string>> fields;
  for (const http::HeaderField& f : headers.Fields()) {
    if (!IsToken(f.name) || !IsSafeValue(f.value)) {
      return base::Errorf("{}: header {}", http::ErrBadRequest, base::Q(f.name, 32));
    }
    std::string name = Canonical(f.name);
    if (name != "Host") fields[name].push_back(f.value);
  }
  if (target.user && !fields.contains("Authorization")) {
    std::string cred = target.user->username + ":" + target.user->password;
    fields["Authorization"].push_back("Basic " + base::Base64Encode(cred));
  }
  for (const auto& [name, values] : fields) {
    for (const std::string& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";

  url::URL dialURL = target;
  dialURL.user.reset();
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<http::RawConn> conn,
                           transport_->Connect(ctx, dialURL.String()));
  SONAVEL_RETURN_IF_ERROR(conn->Write(req));

  std::string head;
  SONAVEL_RETURN_IF_ERROR(
      ReadHead(*conn, head, [&] { return head.find('\n') != std::string::npos; }));
  std::string_view statusLine = StripCR(std::string_view(head).substr(0, head.find('\n')));
  SONAVEL_ASSIGN_OR_RETURN(Status st, ParseStatusLine(statusLine));
  size_t end = std::string::npos;
  auto headEnd = [&] {
    size_t a = head.find("\r\n\r\n"), b = head.find("\n\n");
    size_t e = std::min(a == std::string::npos ? a : a + 4, b == std::string::npos ? b : b + 2);
    if (e != std::string::npos) end = e;
    return e != std::string::npos;
  };
  SONAVEL_RETURN_IF_ERROR(ReadHead(*conn, head, headEnd));
  if (end > kMaxHead) return Violation(fmt::format("response headers over {} bytes", kMaxHead));

  Hop h;
  h.status = st.code;
  std::string_view lines = std::string_view(head).substr(0, end);
  lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = StripCR(lines.substr(0, nl));
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !h.headers.empty()) {
      continue;  // a folded continuation: nothing this program reads spans lines
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Violation("malformed header line");
    h.headers.Add(Canonical(base::unicode::TrimWhiteSpace(line.substr(0, colon))),
                  std::string(base::unicode::TrimWhiteSpace(line.substr(colon + 1))));
  }
  h.body = std::make_unique<RawBody>(std::move(conn), head.substr(end));
  h.finalURL = target;
  return h;
}

}  // namespace sonavel::streamio::internal
