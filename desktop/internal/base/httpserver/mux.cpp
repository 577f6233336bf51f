// Header fields, the router and the request's small accessors.
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/httpserver/httpserver.h"

namespace sonavel::base::httpserver {
namespace {

// Folds case byte by byte; lengths are compared first, so the loop can index both views with one
// counter.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char gives for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Cuts a path at its slashes without decoding it: "/a/b" gives "a", "b"; "/a/" gives "a" and an
// empty segment; "/" gives one empty segment. The first character is skipped unread, so `path`
// must begin with "/". The views point into the caller's string, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;  // after the leading "/"
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A segment decoded; an undecodable one is kept as sent, which never
// matches a fixed segment that needed decoding and fails every identifier
// form.
std::string DecodeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  Result<std::string> d = url::PathUnescape(s);
  return d ? *d : std::string(s);
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualNoCase(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualNoCase(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualNoCase(f.first, name)) return true;
  }
  return false;
}

// Rebuilds the list in one pass: with A:1, B:2, a:3, setting "a" to 9 leaves a:9, B:2. `placed`
// ensures that `value` is moved from only once.
void Header::Set(std::string_view name, std::string value) {
  bool placed = false;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : fields_) {
    if (!EqualNoCase(f.first, name)) {
      out.push_back(std::move(f));
    } else if (!placed) {
      out.emplace_back(std::string(name), std::move(value));
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::string(name), std::move(value));
  fields_ = std::move(out);
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualNoCase(f.first, name); });
}

const url::Values& Request::Query() const {
  // The first call parses and caches, so a later change to RawQuery has no effect. The cache is
  // filled without a lock.
  if (!query_) {
    url::Values v;
    std::string_view rest = RawQuery;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
      size_t eq = piece.find('=');
      // Without "=", substr(0, npos) takes the whole piece as the key and the value is empty;
      // "a=b=c" splits at the first "=" into "a" and "b=c".
      Result<std::string> k = url::QueryUnescape(piece.substr(0, eq));
      Result<std::string> val = url::QueryUnescape(
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      if (k && val) v.Add(std::move(*k), std::move(*val));
    }
    query_ = std::move(v);
  }
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return "";
}

std::string Mux::CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : std::string("/").append(path);
  std::string clean = files::Clean(p);
  // Puts back the slash that cleaning drops: "/a//b/" becomes "/a/b/". The root is exempt, or it
  // would become "//".
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void Mux::Handle(std::string_view pattern, Handler h) {
  Route r;
  size_t space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  r.pattern = std::string(pattern);
  for (std::string_view seg : Split(path)) r.segments.emplace_back(seg);
  r.h = std::move(h);
  // Routes are tried in the order added, so of two that fit a request the earlier one wins.
  routes_->push_back(std::move(r));
}

Handler Mux::AsHandler() const {
  // The routes are shared with the Mux, but the not-found handler is copied here, so NotFound must
  // be called before AsHandler. The coroutine reads both captures through the lambda object, so
  // the Handler must live until its task ends.
  return [routes = routes_, notFound = notFound_](ResponseWriter& w, Request& req) -> Task<void> {
    if (req.Method != "CONNECT") {
      std::string clean = CleanPath(req.RawPath);
      if (clean != req.RawPath) {
        std::string to = clean + (req.RawQuery.empty() ? "" : "?" + req.RawQuery);
        w.Headers().Set("Location", to);
        w.Headers().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        if (req.Method == "GET") {
          (void)co_await w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", to));
        }
        co_return;
      }
    }
    std::vector<std::string> segments;
    // Splitting comes before decoding, so an escaped slash stays inside its segment.
    for (std::string_view s : Split(req.RawPath)) segments.push_back(DecodeSegment(s));
    std::vector<std::string> allowed;
    for (const Route& r : *routes) {
      // Equal counts make the indexing below valid, and keep "/a" (one segment) apart from "/a/"
      // (two).
      if (r.segments.size() != segments.size()) continue;
      std::vector<std::pair<std::string, std::string>> values;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        const std::string& want = r.segments[i];
        // A bare "{}" is too short to be a parameter and is compared literally.
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
          // A parameter stands for exactly one non-empty segment.
          if (segments[i].empty()) match = false;
          values.emplace_back(want.substr(1, want.size() - 2), segments[i]);
        } else if (want != segments[i]) {
          match = false;
        }
      }
      if (!match) continue;
      bool methodOK =
          r.method.empty() || r.method == req.Method || (r.method == "GET" && req.Method == "HEAD");
      // The path fits but the method doesn't; the scan goes on because a later route may serve
      // this method.
      if (!methodOK) {
        allowed.push_back(r.method);
        if (r.method == "GET") allowed.push_back("HEAD");
        continue;
      }
      req.SetRoute(r.pattern, std::move(values));
      // The handler runs from inside the shared vector, so adding a route while it is suspended
      // could move it.
      co_await r.h(w, req);
      co_return;
    }
    if (!allowed.empty()) {
      // std::unique removes only adjacent duplicates, hence the sort. Routes for PUT and GET yield
      // "GET, HEAD, PUT".
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.Headers().Set("Allow", allow);
      co_await PlainError(w, 405, "Method Not Allowed");
      co_return;
    }
    if (notFound) {
      co_await notFound(w, req);
    } else {
      co_await PlainError(w, 404, "404 page not found");
    }
  };
}

Task<void> PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // The body is a local of the coroutine, so it stays alive while Write is suspended. The newline
  // counts towards Content-Length: "404 page not found" gives 19.
  std::string body = std::string(text) + "\n";
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)co_await w.Write(body);
}

}  // namespace sonavel::base::httpserver
