/*
 * Loads the policy file and decides which access token applies. ReadPolicy checks and reads the
 * file, ParsePolicy validates each value and notes every key it finds in the locked set, and
 * ResolveToken consults that set to let a policy token win over the stored one. Buffers that may
 * hold the token are wiped along the way.
 */
#include "lanclient/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/json/scan.h"
#include "base/regex/regex.h"
#include "lanclient/client.h"
#include "platform/secrets/secrets.h"
#include "updatejson/updatejson.h"

namespace sonavel::lanclient {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;

constexpr size_t kMaxPolicy = 16384;

// The word is a key name or a short reason, not the offending value, so a bad token does not end
// up in an error text.
Error Invalid(std::string_view word) { return base::Errorf("{}: {}", ErrInvalidPolicy, word); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

using base::regex::Regex;

bool Matches(const Regex& re, std::string_view s) { return re.FullMatch(s); }

// This and the patterns below are built on first use and never destroyed, so they stay usable
// while the program exits.
const Regex& ServerRE() {
  static const Regex& re = *new Regex(R"(https?://[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?/?)");
  return re;
}
const Regex& SRVRE() {
  static const Regex& re = *new Regex(R"(_sonavel-lan\._tcp\.[A-Za-z0-9.-]{1,230})");
  return re;
}
const Regex& PinRE() {
  static const Regex& re = *new Regex("[0-9a-f]{64}");
  return re;
}
const Regex& TokenRE() {
  static const Regex& re = *new Regex("[A-Za-z0-9_-]{32,128}");
  return re;
}

}  // namespace

// Neither schema_version nor the locked set is written, so this output is not a policy file:
// ParsePolicy would refuse it.
void to_json(nlohmann::json& j, const Policy& p) {
  j = nlohmann::json{{"server", p.Server},
                     {"dns_srv_name", p.DNSSRVName},
                     {"allow_http", p.AllowHTTP},
                     {"tls_fingerprint", p.TLSFingerprint},
                     {"access_token", p.AccessToken},
                     {"offline", p.Offline},
                     {"mdns_browse", p.MDNSBrowse}};
}

std::string PolicyPath() { return "/etc/sonavel/policy.json"; }

Result<Policy> ParsePolicy(std::string_view data) {
  auto doc = updatejson::Decode(data, kMaxPolicy,
                                {"schema_version", "server", "dns_srv_name", "allow_http",
                                 "tls_fingerprint", "access_token", "offline", "mdns_browse"});
  if (!doc) return Invalid("structure");
  // Wipes the decoded document on each return from here on, errors included, since it may hold the
  // token.
  struct Wipe {
    json::Document& d;
    ~Wipe() { d.Wipe(); }
  } wipe{*doc};
  json::Value root = doc->Root();
  auto sv = root.Find("schema_version");
  // The raw text is compared, so 1.0 and "1" in quotes are refused.
  if (!sv || Trim(sv->Raw()) != "1") return Invalid("schema_version");
  Policy p;
  struct Str {
    const char* name;
    const Regex& re;
    std::string* out;
  };
  std::string token;
  const Str strs[] = {{"server", ServerRE(), &p.Server},
                      {"dns_srv_name", SRVRE(), &p.DNSSRVName},
                      {"tls_fingerprint", PinRE(), &p.TLSFingerprint},
                      {"access_token", TokenRE(), &token}};
  for (const Str& s : strs) {
    auto v = root.Find(s.name);
    if (!v) continue;
    // No pattern matches an empty string, so a key that is present with "" or null is an error and
    // not the same as a missing key.
    if (!Trim(v->Raw()).starts_with('"') || !v->IsString() || !Matches(s.re, v->String())) {
      base::SecureWipe(token);
      return Invalid(s.name);
    }
    *s.out = std::string(v->String());
    // Only keys present in the file are locked, which tells a flag set to false from one left out.
    p.locked.insert(s.name);
  }
  p.AccessToken = Token(base::Secret::Take(std::move(token)));
  struct Flag {
    const char* name;
    bool* out;
  };
  const Flag flags[] = {
      {"allow_http", &p.AllowHTTP}, {"offline", &p.Offline}, {"mdns_browse", &p.MDNSBrowse}};
  for (const Flag& f : flags) {
    auto v = root.Find(f.name);
    if (!v) continue;
    std::string_view raw = Trim(v->Raw());
    if (raw != "true" && raw != "false") return Invalid(f.name);
    *f.out = raw == "true";
    p.locked.insert(f.name);
  }
  if (p.Server.starts_with("http://") && !p.AllowHTTP) return Invalid("server needs allow_http");
  return p;
}

// Only a missing file returns the untouched default result; every other failure is kInvalid with
// an error.
PolicyResult ReadPolicy(const std::string& path) {
  PolicyResult out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.State = PolicyState::kInvalid;
    out.Err = Invalid("cannot open");
    return out;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the mode checked is that of the file being read.
  if (::fstat(fd, &st) != 0) {
    out.State = PolicyState::kInvalid;
    out.Err = Invalid("cannot read");
    return out;
  }
  // Mode 0644 passes, 0664 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    out.State = PolicyState::kInvalid;
    out.Err = Invalid("writable by group or others");
    return out;
  }
  // One byte more than the limit, so that an oversized file shows up as 16385 bytes instead of
  // being cut to a size that fits.
  std::string data(kMaxPolicy + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::SecureWipe(data);
      out.State = PolicyState::kInvalid;
      out.Err = Invalid("cannot read");
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  auto p = ParsePolicy(data);
  // Wiped before the result is looked at, so success and failure are both covered.
  base::SecureWipe(data);
  if (!p) {
    out.State = PolicyState::kInvalid;
    out.Err = p.error();
    return out;
  }
  out.State = PolicyState::kRead;
  out.Policy = std::move(*p);
  return out;
}

Result<base::Secret> PlatformSecretStore::Get(std::string_view service, std::string_view account) {
  return s_.Get(service, account);
}
Result<void> PlatformSecretStore::Set(std::string_view service, std::string_view account,
                                      const base::Secret& value) {
  return s_.Set(service, account, value);
}

Token ResolveToken(SecretStore* store, const Policy& p) {
  if (p.Locked("access_token") && !p.AccessToken.IsZero()) {
    if (store) {
      auto stored = store->Get(kTokenService, kTokenAccount);
      if (!stored || !stored->Matches(p.AccessToken.Reveal())) {
        // The store is written only if its token is missing or different, and a failed write is
        // ignored because the policy's token is returned either way.
        base::Ignore(
            store->Set(kTokenService, kTokenAccount, base::Secret(p.AccessToken.Reveal())));
      }
      // The Secret wipes its bytes when it goes.
    }
    return p.AccessToken;
  }
  if (store) {
    auto stored = store->Get(kTokenService, kTokenAccount);
    if (stored && !stored->Empty()) return Token(std::move(*stored));
  }
  // With no store, a failed lookup or an empty entry, the caller gets a default Token and no
  // error.
  return Token();
}

}  // namespace sonavel::lanclient
