#include "base/url/url.h"

#include <fmt/format.h>

#include "base/url/internal.h"

namespace sonavel::base::url {
namespace {

using internal::Mode;

struct HostAndPort {
  std::string_view host, port;
};

// Splits at the last ":" when only digits follow it; strips the brackets of
// an IPv6 literal.
HostAndPort SplitHost(std::string_view hp) {
  HostAndPort out{hp, {}};
  if (const size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = hp.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      out.host = hp.substr(0, colon);
      out.port = digits;
    }
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// The RFC 3986 components of a reference, escaped, for resolution.
struct Parts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// The host as written: a zone may hold a bracket (read from "%5B" or
// "%5D"), which written as it is would end the IPv6 literal early, so in the
// zone it stays escaped.
std::string HostText(const std::string& host) {
  std::string out = internal::Escape(host, Mode::kHost);
  if (!host.starts_with('[')) return out;
  const size_t zone = out.find("%25"), close = out.rfind(']');
  if (zone == std::string::npos || close == std::string::npos || close < zone) return out;
  std::string z;
  for (char ch : std::string_view(out).substr(zone + 3, close - zone - 3)) {
    if (ch == '[') {
      z += "%5B";
    } else if (ch == ']') {
      z += "%5D";
    } else {
      z += ch;
    }
  }
  return out.substr(0, zone + 3) + z + out.substr(close);
}

Parts PartsOf(const URL& u) {
  Parts p;
  p.scheme = u.scheme;
  p.hasAuthority = u.authority || !u.host.empty() || u.user.has_value();
  if (p.hasAuthority) {
    if (u.user) p.authority = u.user->String() + "@";
    p.authority += HostText(u.host);
  }
  p.path = u.opaque.empty() ? u.EscapedPath() : u.opaque;
  p.hasQuery = u.forceQuery || !u.rawQuery.empty();
  p.query = u.rawQuery;
  p.hasFragment = !u.fragment.empty();
  p.fragment = u.EscapedFragment();
  return p;
}

// RFC 3986 section 5.2.4, the output appended to `out`. Run on a path that
// this made, up to one of its slashes, the steps copy it unchanged (it holds
// no dot segment), so `out` may hold such a prefix and `in` the rest.
void RemoveDotSegmentsInto(std::string_view in, std::string& out) {
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  RemoveDotSegmentsInto(in, out);
  return out;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Parts& base, std::string_view refPath) {
  if (base.hasAuthority && base.path.empty()) return fmt::format("/{}", refPath);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  return base.path.substr(0, slash + 1) + std::string(refPath);
}

// RFC 3986 section 5.3, with the guards that keep the text parsing as meant.
std::string Compose(const Parts& t) {
  std::string out;
  if (!t.scheme.empty()) out += t.scheme + ":";
  if (t.hasAuthority) {
    out += "//" + t.authority;
    if (!t.path.empty() && t.path[0] != '/') out += '/';
  } else if (t.path.starts_with("//")) {
    out += "/.";
  } else if (t.scheme.empty() &&
             t.path.substr(0, t.path.find('/')).find(':') != std::string::npos) {
    out += "./";
  }
  out += t.path;
  if (t.hasQuery) out += "?" + t.query;
  if (t.hasFragment) out += "#" + t.fragment;
  return out;
}

// The length of Compose(t), without building it.
size_t ComposedSize(const Parts& t) {
  size_t n = 0;
  if (!t.scheme.empty()) n += t.scheme.size() + 1;
  if (t.hasAuthority) {
    n += 2 + t.authority.size();
    if (!t.path.empty() && t.path[0] != '/') ++n;
  } else if (t.path.starts_with("//")) {
    n += 2;
  } else if (t.scheme.empty() &&
             t.path.substr(0, t.path.find('/')).find(':') != std::string::npos) {
    n += 2;
  }
  n += t.path.size();
  if (t.hasQuery) n += 1 + t.query.size();
  if (t.hasFragment) n += 1 + t.fragment.size();
  return n;
}

}  // namespace

struct BaseChain::State {
  bool has = false;
  Parts base;
  // base.path is what RemoveDotSegments makes of a path, so a merge may keep
  // its directory as it stands.
  bool normal = false;
  Parts next;  // the step being made; its buffers are kept between steps

  // RFC 3986 section 5.2.2 from `base` into `next`, as ResolveReference
  // does, a merge continuing the dot-segment removal on the base's own
  // directory. Returns whether next.path is normal.
  bool Step(const URL& ref) {
    Parts r = PartsOf(ref);
    if (!has) {
      next = std::move(r);
      return RemoveDotSegments(next.path) == next.path;
    }
    next = base;
    bool norm = true;
    if (!r.scheme.empty()) {
      next = std::move(r);
      next.path = RemoveDotSegments(next.path);
      if (!ref.opaque.empty()) {
        next.path = ref.opaque;
        norm = RemoveDotSegments(next.path) == next.path;
      }
      return norm;
    }
    if (r.hasAuthority) {
      next.hasAuthority = true;
      next.authority = std::move(r.authority);
      next.path = RemoveDotSegments(r.path);
      next.hasQuery = r.hasQuery;
      next.query = std::move(r.query);
    } else if (r.path.empty()) {
      norm = normal;
      if (r.hasQuery) {
        next.hasQuery = true;
        next.query = std::move(r.query);
      }
    } else {
      if (r.path.starts_with("/")) {
        next.path = RemoveDotSegments(r.path);
      } else if (!normal) {
        next.path = RemoveDotSegments(Merge(base, r.path));
      } else if (next.hasAuthority && next.path.empty()) {
        next.path = RemoveDotSegments("/" + r.path);
      } else if (const size_t slash = next.path.rfind('/'); slash == std::string::npos) {
        next.path = RemoveDotSegments(r.path);
      } else {
        next.path.resize(slash);
        RemoveDotSegmentsInto("/" + r.path, next.path);
      }
      next.hasQuery = r.hasQuery;
      next.query = std::move(r.query);
    }
    next.hasFragment = r.hasFragment;
    next.fragment = std::move(r.fragment);
    return norm;
  }
};

BaseChain::BaseChain(const URL* base) : s_(std::make_unique<State>()) {
  if (base == nullptr) return;
  s_->has = true;
  s_->base = PartsOf(*base);
  s_->normal = RemoveDotSegments(s_->base.path) == s_->base.path;
}

BaseChain::~BaseChain() = default;

std::optional<std::string> BaseChain::Resolve(const URL& ref, size_t maxLen) {
  s_->Step(ref);
  if (ComposedSize(s_->next) > maxLen) return std::nullopt;
  auto u = Parse(Compose(s_->next));
  if (!u) return std::nullopt;
  std::string out = u->String();
  if (out.size() > maxLen || !Parse(out)) return std::nullopt;
  return out;
}

bool BaseChain::Rebase(const URL& ref, size_t maxLen) {
  const bool norm = s_->Step(ref);
  if (ComposedSize(s_->next) > maxLen) return false;
  // Components of parsed URLs always compose to a text that parses (see
  // ResolveReference), so the new base is taken as it stands.
  std::swap(s_->base, s_->next);
  s_->has = true;
  s_->normal = norm;
  return true;
}

std::string URL::Hostname() const { return std::string(SplitHost(host).host); }
std::string URL::Port() const { return std::string(SplitHost(host).port); }

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && internal::ValidEncoded(rawPath, Mode::kPath)) {
    auto p = internal::Unescape(rawPath, Mode::kPath);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return internal::Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && internal::ValidEncoded(rawFragment, Mode::kFragment)) {
    auto f = internal::Unescape(rawFragment, Mode::kFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return internal::Escape(fragment, Mode::kFragment);
}

std::string URL::String() const { return Compose(PartsOf(*this)); }

std::string URL::Redacted() const {
  if (!user || !user->passwordSet) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out.push_back('/');
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<URL> URL::ResolveReference(const URL& ref) const {
  const Parts b = PartsOf(*this);
  const Parts r = PartsOf(ref);
  Parts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.hasAuthority) {
      t = r;
      t.path = RemoveDotSegments(r.path);
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery ? true : b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        t.path = RemoveDotSegments(r.path.starts_with("/") ? r.path : Merge(b, r.path));
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }
  // An opaque reference keeps its opaque part untouched.
  if (!ref.opaque.empty() && !ref.scheme.empty()) t.path = ref.opaque;
  return Parse(Compose(t));
}

Result<URL> URL::Resolve(std::string_view ref) const {
  SONAVEL_ASSIGN_OR_RETURN(const URL r, Parse(ref));
  return ResolveReference(r);
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  std::string joined = std::string(base) + "/" + std::string(elem);
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string_view seg(joined.data() + i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

}  // namespace sonavel::base::url
