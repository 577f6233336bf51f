/*
 * Stream addresses are split here into a storable URL and a login, and the login is kept in the
 * secret store as a small JSON record. The record carries the origin of the address it was saved
 * for, and both readers, hasLogin and StationCredentials, recompute the origin from the address
 * given to them and compare. stationOrigin is therefore the one place that decides which addresses
 * share a login. The flags are an in-memory view of the store, updated after the store has
 * answered. A migration moves records between station identifiers and can be repeated after a
 * partial failure.
 */
#include "shell/content/station_logins.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/unicode/case.h"
#include "base/unicode/idna.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "contracts/flakeid/flakeid.h"
#include "shell/core/fault.h"

namespace sonavel::shell {

namespace secrets = platform::secrets;

namespace {

std::string_view trim(std::string_view s) { return base::unicode::TrimWhiteSpace(s); }

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// The parser decodes the user information into plain strings; wipe them
// before the URL goes away.
void wipeUser(base::url::URL& u) {
  if (!u.user) return;
  base::SecureWipe(u.user->username);
  base::SecureWipe(u.user->password);
  u.user.reset();
}

// ---- the record's JSON, byte by byte ----

void put(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

void putString(std::vector<uint8_t>& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = (unsigned char)ch;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c < 0x20) {
      put(out, "\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A cursor over text it does not own, so the viewed buffer must outlive it. It knows punctuation
// and strings only; a number, a nested object or a literal as a value makes str fail.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Skips white space in either case but consumes c only on a match, so a caller can try one
  // character and then another.
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool end() {
    ws();
    return i_ == s_.size();
  }
  // A JSON string into `out`; false on any fault.
  bool str(std::vector<uint8_t>& out) {
    // Appends to out as it goes, so a failure can leave part of a value there; the caller has to
    // wipe it when it is secret.
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      auto c = (unsigned char)s_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low half on its own is no character and has no valid UTF-8 form.
            return false;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

 private:
  // Shifts four digits into v, which the caller must have set to 0. The cursor may have moved on
  // failure, which is fine because str gives up then.
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // One to four bytes by range: 0xE9 falls in the second and becomes 0xC3 0xA9.
  static void utf8(std::vector<uint8_t>& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(uint8_t(cp));
    } else if (cp < 0x800) {
      out.push_back(uint8_t(0xC0 | (cp >> 6)));
      out.push_back(uint8_t(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(uint8_t(0xE0 | (cp >> 12)));
      out.push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(uint8_t(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(uint8_t(0xF0 | (cp >> 18)));
      out.push_back(uint8_t(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(uint8_t(0x80 | (cp & 0x3F)));
    }
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool checkableURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxStationURL) return false;
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  auto u = base::url::Parse(text);
  if (!u) return false;
  bool ok = (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
  wipeUser(*u);
  return ok;
}

std::optional<cleanedURL> cleanStationURL(std::string_view address) {
  std::string_view t = trim(address);
  if (!checkableURL(t)) return std::nullopt;
  auto u = base::url::Parse(t);
  if (!u) return std::nullopt;
  // String() must come after this, since dropping the user information is what keeps the login out
  // of the returned URL.
  wipeUser(*u);
  return cleanedURL{u->String(), u->Hostname()};
}

stationLoginParts stationLogin(std::string_view address) {
  stationLoginParts out;
  auto u = base::url::Parse(trim(address));
  if (!u || !u->user) return out;
  out.user = base::Secret::Take(std::move(u->user->username));
  out.pass = base::Secret::Take(std::move(u->user->password));
  u->user.reset();
  // An address may have a user part with both texts empty; that does not count as a login.
  out.has = !out.user.Empty() || !out.pass.Empty();
  return out;
}

bool sameAddress(std::string_view a, std::string_view b) {
  auto ua = base::url::Parse(a);
  auto ub = base::url::Parse(b);
  if (!ua || !ub) return a == b;
  // Hosts in any script: "РАДИО.РФ" is the station already saved as
  // "радио.рф".
  ua->host = base::unicode::SimpleLower(ua->host);
  ub->host = base::unicode::SimpleLower(ub->host);
  bool same = ua->String() == ub->String();
  wipeUser(*ua);
  wipeUser(*ub);
  return same;
}

std::optional<std::string> asciiHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (isASCII(host)) return lower(std::string(host));
  auto ascii = base::unicode::ToASCII(host);
  if (!ascii || ascii->empty()) return std::nullopt;
  auto back = base::unicode::ToUnicode(*ascii);
  // A host that the conversion maps to some other text is refused, so a login is not bound to a
  // name that differs from the one given.
  if (!back || *back != host) return std::nullopt;
  if (!isASCII(*ascii)) return std::nullopt;
  return lower(std::move(*ascii));
}

std::optional<std::string> stationOrigin(std::string_view address) {
  auto u = base::url::Parse(trim(address));
  if (!u) return std::nullopt;
  wipeUser(*u);
  std::string scheme = lower(u->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = u->Hostname();
  while (!host.empty() && host.back() == '.') host.pop_back();
  auto h = asciiHost(host);
  if (!h) return std::nullopt;
  std::string port = u->Port();
  // Only the scheme's own default is dropped: http on port 443 keeps ":443" and so is a different
  // origin from http without a port.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string out = scheme + "://";
  out += h->find(':') != std::string::npos ? "[" + *h + "]" : *h;
  if (!port.empty()) out += ":" + port;
  return out;
}

base::Secret encodeStationSecret(std::string_view origin, const base::Secret& user,
                                 const base::Secret& pass) {
  std::vector<uint8_t> out;
  out.reserve(origin.size() + user.Size() * 6 + pass.Size() * 6 + 40);
  put(out, "{\"origin\":");
  putString(out, origin);
  put(out, ",\"user\":");
  putString(out, user.Reveal());
  put(out, ",\"pass\":");
  putString(out, pass.Reveal());
  out.push_back('}');
  // Moving hands the buffer over; no copy stays behind.
  return base::Secret(std::move(out));
}

std::optional<stationSecret> decodeStationSecret(const base::Secret& bytes) {
  reader r(bytes.Reveal());
  stationSecret out;
  bool seen[3] = {false, false, false};
  if (!r.eat('{')) return std::nullopt;
  bool first = true;
  // The closing brace is tried first in each round, so "{}" decodes to an empty record, which the
  // readers refuse for its empty origin. A comma before the brace fails, as a key must follow it.
  while (!r.eat('}')) {
    if (!first && !r.eat(',')) return std::nullopt;
    first = false;
    std::vector<uint8_t> key;
    if (!r.str(key) || !r.eat(':')) return std::nullopt;
    std::vector<uint8_t> val;
    if (!r.str(val)) {
      base::SecureWipe(val);
      return std::nullopt;
    }
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    int slot = k == "origin" ? 0 : k == "user" ? 1 : k == "pass" ? 2 : -1;
    // A repeated member is refused rather than letting the first or the last one win.
    if (slot >= 0 && seen[slot]) {
      base::SecureWipe(val);
      return std::nullopt;
    }
    if (slot == 0) out.origin.assign(val.begin(), val.end());
    if (slot == 1) out.user = base::Secret(std::move(val));
    if (slot == 2) out.pass = base::Secret(std::move(val));
    if (slot < 0) base::SecureWipe(val);
    if (slot >= 0) seen[slot] = true;
  }
  if (!r.end()) return std::nullopt;
  return out;
}

// ---- the flags and the secret store ----

void stationLogins::setLogin(const std::string& id, bool on) {
  std::scoped_lock lock(mu_);
  auto [it, fresh] = logins_.try_emplace(id, on);
  // A station with no flag shows none, as with false: what was made of the
  // flags stays right unless a shown flag moved (a long library's start
  // sets one for each of its custom stations).
  const bool moved = fresh ? on : it->second != on;
  it->second = on;
  // Counted while the lock is held and after the flag is written, so whoever sees the new count
  // and then takes the lock finds the new flag.
  if (moved) gen_.fetch_add(1, std::memory_order_acq_rel);
}

bool stationLogins::flag(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = logins_.find(id);
  return it != logins_.end() && it->second;
}

void stationLogins::saveLogin(const std::string& id, std::string_view address,
                              const stationLoginParts& login) {
  if (!login.has || store_ == nullptr) return;
  auto origin = stationOrigin(address);
  // An address without an origin stores nothing and leaves the flag as it was.
  if (!origin) return;
  base::Secret rec = encodeStationSecret(*origin, login.user, login.pass);
  auto r = store_->Set(kStationSecretService, id, rec);
  rec.Wipe();
  if (!r) fault("station.secret", "internal", r.error());
  setLogin(id, r.has_value());
}

void stationLogins::deleteLogin(const std::string& id) {
  if (store_ == nullptr) return;
  auto r = store_->Delete(kStationSecretService, id);
  if (!r && !base::Is(r.error(), secrets::ErrNotFound)) {
    fault("station.secret", "internal", r.error());
    return;
  }
  setLogin(id, false);
}

bool stationLogins::hasLogin(const std::string& id, std::string_view address) {
  if (store_ == nullptr) return false;
  auto got = store_->Get(kStationSecretService, id);
  if (!got) return false;
  auto rec = decodeStationSecret(*got);
  got->Wipe();
  auto origin = stationOrigin(address);
  if (rec && origin && !rec->origin.empty() && rec->origin == *origin) return true;
  auto r = store_->Delete(kStationSecretService, id);
  if (!r && !base::Is(r.error(), secrets::ErrNotFound)) {
    fault("station.secret", "internal", r.error());
  }
  return false;
}

void stationLogins::refreshLogins(
    const std::vector<std::pair<std::string, std::string>>& idAddresses) {
  if (store_ == nullptr) return;
  auto held = store_->Accounts(kStationSecretService);
  // A store that cannot list may still answer Get, so each station is asked in turn.
  if (!held && base::Is(held.error(), secrets::ErrUnsupported)) {
    for (const auto& [id, url] : idAddresses) setLogin(id, hasLogin(id, url));
    return;
  }
  // A store that cannot even list would fail each Get as well: then no
  // station has a login, as hasLogin answers for a failing Get.
  std::unordered_set<std::string> has;
  if (held) has.insert(held->begin(), held->end());
  // The listing is tested first, so a station with no item costs no read. Flags of stations
  // outside idAddresses are not touched.
  for (const auto& [id, url] : idAddresses) setLogin(id, has.contains(id) && hasLogin(id, url));
}

std::optional<playback::Credentials> stationCredentials::StationCredentials(
    const std::string& stationID, const std::string& url) {
  if (store_ == nullptr || !contracts::flakeid::Valid("cs", stationID)) return std::nullopt;
  auto origin = stationOrigin(url);
  if (!origin) return std::nullopt;
  auto got = store_->Get(kStationSecretService, stationID);
  if (!got) return std::nullopt;
  auto rec = decodeStationSecret(*got);
  got->Wipe();
  // A mismatch only withholds the login; unlike hasLogin, this path leaves the record in the
  // store.
  if (!rec || rec->origin.empty() || rec->origin != *origin) return std::nullopt;
  if (rec->user.Empty() && rec->pass.Empty()) return std::nullopt;
  return playback::Credentials{std::string(rec->user.Reveal()), std::string(rec->pass.Reveal())};
}

base::Result<void> MigrateStationSecrets(StationIDMapSource* source, secrets::Store* store) {
  if (source == nullptr || store == nullptr) return {};
  auto m = source->StationIDMap();
  if (!m) return std::unexpected(m.error());
  if (m->empty()) return {};
  int failed = 0;
  for (const auto& [oldID, newID] : *m) {
    auto got = store->Get(kStationSecretService, oldID);
    if (!got) {
      // Nothing under the old identifier means there was no login or an earlier run already moved
      // it, so a repeated run does not count it as a failure.
      if (!base::Is(got.error(), secrets::ErrNotFound)) ++failed;
      continue;
    }
    // Written under the new identifier before the old item is deleted, so a failure in between
    // leaves the login in at least one place. When Set fails, the old item stays as the source for
    // the next try.
    auto set = store->Set(kStationSecretService, newID, *got);
    got->Wipe();
    if (!set) {
      ++failed;
      continue;
    }
    auto del = store->Delete(kStationSecretService, oldID);
    // A failed delete keeps the map, so the next run copies the same record again and retries the
    // delete.
    if (!del && !base::Is(del.error(), secrets::ErrNotFound)) ++failed;
  }
  // Clearing is the last step, and its own error goes to the caller. One failed pair keeps the
  // whole map, including pairs that did move.
  if (failed == 0) return source->ClearStationIDMap();
  return std::unexpected(
      base::Errorf("shell: {} station logins did not move to the new station IDs", failed));
}

}  // namespace sonavel::shell
