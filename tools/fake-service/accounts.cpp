/*
 * Answers the account endpoints from memory: sign-in by PIN, token refresh, devices, device links,
 * change of address and deletion. Handle takes the lock, expires old links, and then picks the
 * branch by endpoint name; the branches work on one State through the helpers above it. Sign-in,
 * refresh and a completed link all end in Issue, which stores new tokens that later requests
 * present as bearers. Revoking and deleting only set flags, and the token checks look at those
 * flags. Setters and lookups outside Handle let a caller steer and inspect the same state.
 */
#include "tools/fake-service/accounts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/decode.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

namespace {

using internal::CodeError;
using internal::Json;
using testing::Request;
using testing::Response;

// A symbol's position is its value, so the order matters: A is 10 and Z is 31. I, L, O and U are
// left out, which makes exactly 32 symbols.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kMaxWrongPins = 5;
constexpr size_t kMaxBody = 64 * 1024;

// The account service's own reading of an address: what the client sends
// after its normalisation, nothing else.
bool NormalizedEmail(std::string_view e) {
  if (e.size() < 3 || e.size() > 254) return false;
  for (char c : e) {
    auto u = static_cast<unsigned char>(c);
    // Spaces, control bytes, non-ASCII bytes and capitals are refused rather than converted, so an
    // address has one spelling as a map key.
    if (u < 0x21 || u > 0x7e || (c >= 'A' && c <= 'Z')) return false;
  }
  size_t at = e.find('@');
  // Exactly one @ is allowed. The shortest address that passes is of the form "a@b", as the domain
  // needs no dot.
  if (at == std::string_view::npos || e.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = e.substr(0, at), domain = e.substr(at + 1);
  return !local.empty() && local.size() <= 64 && !domain.empty() && domain.front() != '.' &&
         domain.back() != '.';
}

bool SixDigits(std::string_view pin) {
  return pin.size() == 6 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes a public code of seven random symbols and a check symbol, written as four, a hyphen and
// four. Two decimal digits give one symbol: "47" is 47, 47 % 32 is 15, and position 15 is F. The
// check is computed without the hyphen.
std::string NewCode() {
  std::string digits = internal::RandomDigits(14);
  std::string seven;
  for (size_t i = 0; i < 7; ++i) {
    int v = (digits[2 * i] - '0') * 10 + (digits[2 * i + 1] - '0');
    seven += kCodeAlphabet[v % 32];
  }
  return seven.substr(0, 4) + "-" + seven.substr(4) + PublicCodeCheck(seven);
}

// A request body of the account service: a JSON object whose members are
// all among `allowed`. Unknown members are refused: the client sends
// exactly these.
struct Body {
  // Set only together with ok. Str and the direct lookups dereference it, so ok has to be tested
  // first.
  std::optional<base::json::Document> doc;
  bool ok = false;
};

Body ReadBody(const Request& req, std::initializer_list<std::string_view> allowed) {
  Body b;
  if (req.body.size() > kMaxBody) return b;
  auto doc = internal::ParseBody(req.body, kMaxBody);
  // Each refusal returns the untouched Body, whose ok is still false, so callers cannot tell an
  // oversized body from a malformed one.
  if (!doc || !doc->Root().IsObject()) return b;
  for (const base::json::Member& m : doc->Root().Members()) {
    if (std::find(allowed.begin(), allowed.end(), m.Name()) == allowed.end()) return b;
  }
  b.doc = std::move(*doc);
  b.ok = true;
  return b;
}

// A string member, or nullopt when absent or not a string.
std::optional<std::string> Str(const Body& b, std::string_view name) {
  // Needs a Body whose ok is true, since the document is dereferenced without a test.
  auto v = b.doc->Root().Find(name);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->String());
}

bool JsonContent(const Request& req) {
  std::string t = req.Get("Content-Type");
  // The semicolon lets parameters through, as in "application/json; charset=utf-8", while
  // "application/jsonp" is still refused. The comparison is case-sensitive.
  return t == "application/json" || t.starts_with("application/json;");
}

}  // namespace

bool PublicCodeValid(std::string_view code) {
  // Expects the eight symbols without the hyphen that NewCode puts in; the nine-character form
  // fails here.
  if (code.size() != 8) return false;
  for (char c : code) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return PublicCodeCheck(code.substr(0, 7)) == code[7];
}

// Computes the check symbol from right to left with the factors 2, 1, 2 and so on, adding the two
// base-32 digits of each product. For "000000Z" the Z gives 31 * 2 = 62, which is 1 * 32 + 30 and
// adds 31; 32 - 31 is 1, so the check symbol is 1.
char PublicCodeCheck(std::string_view seven) {
  int sum = 0;
  int factor = 2;
  for (size_t i = seven.size(); i-- > 0;) {
    size_t idx = kCodeAlphabet.find(seven[i]);
    // A symbol outside the alphabet yields a zero character, which is never a valid check symbol.
    if (idx == std::string_view::npos) return '\0';
    int p = static_cast<int>(idx) * factor;
    sum += p / 32 + p % 32;
    factor = factor == 2 ? 1 : 2;
  }
  // The outer remainder handles a sum that is a multiple of 32: 32 - 0 would index past the
  // alphabet, and becomes 0 instead.
  return kCodeAlphabet[(32 - sum % 32) % 32];
}

// Everything the service remembers. Records refer to each other by id, not by pointer, and the
// methods of Accounts reach them with mu_ held.
struct Accounts::State {
  struct PinEntry {
    std::string pin;
    std::string accountID;  // an e-mail change: the account asking
    base::WallTime issuedAt;
    base::WallTime expiresAt;
    // Wrong attempts against this PIN. A newly issued PIN replaces the whole entry and so starts
    // again at 0.
    int wrong = 0;
  };
  struct Account {
    std::string id, email, code;
    bool deleted = false;
  };
  struct DeviceRec {
    std::string accountID;
    Device d;
  };
  // What a token stands for. Access and refresh tokens share this shape but live in separate maps,
  // so one cannot be used in place of the other.
  struct Grant {
    std::string accountID, deviceID;
    base::WallTime expiresAt;  // access tokens only
    bool used = false;         // refresh tokens only
  };
  // A device link. Its status runs from pending through claimed and approved to consumed, and may
  // end early as rejected or expired.
  struct LinkRec {
    Link link;
    // Empty until the link is redeemed; the polling endpoints rely on that.
    std::string pollSecret;
    std::string claimAttributes;
  };

  Features features;
  std::chrono::seconds accessLifetime{3600}, pinLifetime{600}, resendAfter{30}, reauthAge{3600},
      linkLifetime{600};
  int linkQuota = 3;
  std::string webHost = "sonavel.test";

  std::map<std::string, Account> accounts;
  // Holds live accounts only: deletion removes the address here but keeps the record in accounts.
  // The transparent comparator allows lookups by string_view, which accounts does not have, so
  // lookups there build a string.
  std::map<std::string, std::string, std::less<>> byEmail;
  std::map<std::string, PinEntry, std::less<>> signinPins;  // by e-mail
  std::map<std::string, PinEntry, std::less<>> changePins;  // by the new e-mail
  std::vector<DeviceRec> devices;                           // creation order
  std::map<std::string, Grant, std::less<>> access;
  std::map<std::string, Grant, std::less<>> refresh;
  std::vector<LinkRec> links;  // creation order

  // The pointer leads into a vector and is good only until the next device is added.
  DeviceRec* FindDevice(std::string_view id) {
    for (auto& d : devices) {
      if (d.d.id == id) return &d;
    }
    return nullptr;
  }
  LinkRec* FindLink(std::string_view id) {
    for (auto& l : links) {
      if (l.link.id == id) return &l;
    }
    return nullptr;
  }
};

namespace {

// Links move to "expired" when their time is up, unless already final.
void Age(Accounts::State& s, base::WallTime now) {
  for (auto& l : s.links) {
    const std::string& st = l.link.status;
    if ((st == "pending" || st == "claimed" || st == "approved") && now >= l.link.expiresAt) {
      l.link.status = "expired";
    }
  }
}

}  // namespace

Accounts::Accounts(base::Clock& clock, internal::IdMaker& ids)
    : clock_(clock), ids_(ids), s_(std::make_unique<State>()) {}
// Defined here because State is complete only in this file, and the unique_ptr needs the complete
// type to destroy it.
Accounts::~Accounts() = default;

void Accounts::SetFeatures(const Features& f) {
  std::scoped_lock l(mu_);
  s_->features = f;
}
Features Accounts::GetFeatures() const {
  std::scoped_lock l(mu_);
  return s_->features;
}
void Accounts::SetAccessLifetime(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  // Applies to tokens issued from now on; those already issued keep the expiry stored with them.
  s_->accessLifetime = d;
}
void Accounts::SetPinLifetime(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  s_->pinLifetime = d;
}
void Accounts::SetResendAfter(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  // Compared with the issue time at each request, so it also changes the wait for PINs that are
  // already out.
  s_->resendAfter = d;
}
void Accounts::SetReauthAge(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  // Read at each check, so it takes effect at once for devices that are already signed in.
  s_->reauthAge = d;
}
void Accounts::SetLinkLifetime(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  s_->linkLifetime = d;
}
void Accounts::SetLinkQuota(int n) {
  std::scoped_lock l(mu_);
  s_->linkQuota = n;
}
void Accounts::SetWebHost(std::string host) {
  std::scoped_lock l(mu_);
  s_->webHost = std::move(host);
}
void Accounts::SetOnDeleted(std::function<void(const std::string&)> fn) {
  onDeleted_ = std::move(fn);
}

std::optional<std::string> Accounts::Pin(std::string_view email) const {
  std::scoped_lock l(mu_);
  const auto now = clock_.Now();
  // A sign-in PIN wins if the address has both kinds. An expired PIN counts as none, even though
  // its entry may still be in the map.
  for (const auto* pins : {&s_->signinPins, &s_->changePins}) {
    auto it = pins->find(email);
    if (it != pins->end() && now < it->second.expiresAt) return it->second.pin;
  }
  return std::nullopt;
}

std::optional<std::string> Accounts::AccountOf(std::string_view email) const {
  std::scoped_lock l(mu_);
  auto it = s_->byEmail.find(email);
  if (it == s_->byEmail.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Accounts::CodeOf(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(std::string(accountID));
  if (it == s_->accounts.end()) return std::nullopt;
  // Still answers for a deleted account, because its record is kept.
  return it->second.code;
}

std::optional<std::string> Accounts::EmailOf(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(std::string(accountID));
  if (it == s_->accounts.end()) return std::nullopt;
  return it->second.email;
}

std::vector<Device> Accounts::Devices(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  std::vector<Device> out;
  // Includes revoked devices, unlike the device list that the endpoint returns, so the flag can be
  // inspected.
  for (const auto& d : s_->devices) {
    if (d.accountID == accountID) out.push_back(d.d);
  }
  return out;
}

std::vector<Link> Accounts::Links(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  // Without this, a link whose time ran out since the last request would still show its old
  // status.
  Age(*s_, clock_.Now());
  std::vector<Link> out;
  for (const auto& lr : s_->links) {
    if (lr.link.accountID == accountID) out.push_back(lr.link);
  }
  return out;
}

bool Accounts::Deleted(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(std::string(accountID));
  // An unknown id gives false, the same as an account that exists and is not deleted.
  return it != s_->accounts.end() && it->second.deleted;
}

// Resolves an access token by the same conditions as the caller lambda in Handle, but leaves
// lastSeenAt alone. A token fails as soon as its device is revoked or its account deleted,
// whatever its own expiry says.
std::optional<Bearer> Accounts::Authenticate(std::string_view accessToken) const {
  std::scoped_lock l(mu_);
  auto it = s_->access.find(accessToken);
  if (it == s_->access.end() || clock_.Now() >= it->second.expiresAt) return std::nullopt;
  const auto* dev = s_->FindDevice(it->second.deviceID);
  auto acc = s_->accounts.find(it->second.accountID);
  if (!dev || dev->d.revoked || acc == s_->accounts.end() || acc->second.deleted) {
    return std::nullopt;
  }
  return Bearer{it->second.accountID, it->second.deviceID};
}

void Accounts::AgeSignIn(std::string_view deviceID, std::chrono::seconds age) {
  std::scoped_lock l(mu_);
  // Moves the last sign-in into the past. With the default reauthAge of 3600 seconds, an age of
  // 3601 makes the device need a new PIN for guarded actions. An unknown device is ignored.
  if (auto* d = s_->FindDevice(deviceID)) d->d.authTime = clock_.Now() - age;
}

namespace {

// New tokens for a device (access and refresh), written as the service's
// token answer.
struct Issued {
  Tokens tokens;
  std::string json;
};

// The caller holds the lock, and the account must exist, since at() throws otherwise.
Issued Issue(Accounts::State& s, base::Clock& clock, const std::string& accountID,
             const std::string& deviceID) {
  const auto now = clock.Now();
  Tokens t;
  t.accessToken = internal::RandomToken(32);
  t.refreshToken = internal::RandomToken(32);
  t.accountID = accountID;
  t.deviceID = deviceID;
  t.accountCode = s.accounts.at(accountID).code;
  t.accessExpiresIn = s.accessLifetime.count();
  if (auto* d = s.FindDevice(deviceID)) {
    // The sign-in time is copied, not renewed, so refreshing tokens does not count as a recent
    // sign-in.
    t.authTime = d->d.authTime;
    d->d.lastSeenAt = now;
  }
  s.access[t.accessToken] = {accountID, deviceID, now + s.accessLifetime, false};
  // No expiry is set for a refresh token; it ends by being used, or through its device or account.
  s.refresh[t.refreshToken] = {accountID, deviceID, {}, false};
  auto w = internal::NewWriter();
  w.BeginObject()
      .Member("accessToken", t.accessToken)
      .Member("accessExpiresIn", t.accessExpiresIn)
      .Member("refreshToken", t.refreshToken)
      .Member("deviceID", t.deviceID)
      .Member("accountID", t.accountID)
      .Member("authTime", internal::Rfc3339(t.authTime))
      .Member("accountCode", t.accountCode)
      .EndObject();
  return {t, internal::Done(w)};
}

// Adds a device and returns its id. Growing the vector may move the records, so pointers from
// FindDevice must be looked up again afterwards.
std::string NewDevice(Accounts::State& s, internal::IdMaker& ids, base::WallTime now,
                      const std::string& accountID, std::string label, std::string method,
                      std::string attributes) {
  Accounts::State::DeviceRec rec;
  rec.accountID = accountID;
  rec.d.id = ids.New("dev");
  rec.d.label = std::move(label);
  rec.d.method = std::move(method);
  rec.d.attributes = std::move(attributes);
  // The new device counts as freshly authenticated, whether it came by PIN or by link.
  rec.d.createdAt = rec.d.lastSeenAt = rec.d.authTime = now;
  s.devices.push_back(rec);
  return rec.d.id;
}

// The account of an address, made on its first sign-in.
std::string AccountFor(Accounts::State& s, internal::IdMaker& ids, const std::string& email) {
  // Deletion takes the address out of byEmail, so signing in again with it makes a new account
  // with a new id and code.
  auto it = s.byEmail.find(email);
  if (it != s.byEmail.end()) return it->second;
  Accounts::State::Account a;
  a.id = ids.New("acc");
  a.email = email;
  a.code = NewCode();
  s.accounts[a.id] = a;
  s.byEmail[email] = a.id;
  return a.id;
}

std::string PinAnswer(const Accounts::State& s) {
  auto w = internal::NewWriter();
  w.BeginObject()
      .Member("expiresIn", static_cast<int64_t>(s.pinLifetime.count()))
      .Member("resendAfter", static_cast<int64_t>(s.resendAfter.count()))
      .EndObject();
  return internal::Done(w);
}

// Issues a PIN into `pins` unless one was issued less than the resend time
// ago; the refusal is the answer, else nothing.
std::optional<Response> IssuePin(
    Accounts::State& s, base::WallTime now,
    std::map<std::string, Accounts::State::PinEntry, std::less<>>& pins, const std::string& email,
    const std::string& accountID) {
  auto it = pins.find(email);
  if (it != pins.end() && now < it->second.issuedAt + s.resendAfter) {
    // Rounded up so that the caller is not told to come back too early: with 30 seconds to wait
    // and 12.4 gone, 17.6 remain and the answer says 18.
    auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.issuedAt + s.resendAfter - now);
    return CodeError(429, "rate_limited", std::max<int64_t>(1, wait.count()));
  }
  // Replaces any earlier PIN for the address, so only the latest one works.
  pins[email] = {internal::RandomDigits(6), accountID, now, now + s.pinLifetime, 0};
  return std::nullopt;
}

// Checks a PIN; a wrong one counts, the fifth ends it; a right one is used up.
bool TakePin(std::map<std::string, Accounts::State::PinEntry, std::less<>>& pins,
             const std::string& email, const std::string& pin, base::WallTime now,
             const std::string& accountID = "") {
  auto it = pins.find(email);
  // The account must match the one stored at issue, which is empty for sign-in PINs. A PIN for a
  // change of address thus works only for the account that asked, and a mismatch is not counted as
  // a wrong attempt.
  if (it == pins.end() || now >= it->second.expiresAt || it->second.accountID != accountID) {
    return false;
  }
  if (it->second.pin != pin) {
    // The count goes up before the comparison, so the fifth wrong PIN erases the entry and even
    // the right one fails after that.
    if (++it->second.wrong >= kMaxWrongPins) pins.erase(it);
    return false;
  }
  pins.erase(it);
  return true;
}

}  // namespace

// Signs a device in directly, without a PIN, and makes the account if the address is new. The
// result has the same effect on the state as a successful sign-in through the endpoint.
base::Result<Tokens> Accounts::SignIn(std::string_view email, std::string_view deviceLabel) {
  std::string e(email);
  if (!NormalizedEmail(e))
    return base::Errorf("fakeservice: {} is not an address the service takes", base::Q(e));
  std::scoped_lock l(mu_);
  const auto now = clock_.Now();
  std::string account = AccountFor(*s_, ids_, e);
  std::string device = NewDevice(*s_, ids_, now, account, std::string(deviceLabel), "pin", "");
  return Issue(*s_, clock_, account, device).tokens;
}

Response Accounts::Handle(std::string_view endpoint, const Request& req) {
  // Filled under the lock and read after it is released.
  std::vector<std::string> deleted;
  // The lambda bounds the lock's lifetime: each return inside it releases mu_ before the deletion
  // callbacks run below.
  Response r = [&]() -> Response {
    std::scoped_lock l(mu_);
    State& s = *s_;
    const auto now = clock_.Now();
    // Done before any branch, so status tests further down need not look at expiresAt.
    Age(s, now);

    if (endpoint == "status") {
      auto w = internal::NewWriter();
      w.BeginObject().Key("features").BeginObject();
      w.Member("account", s.features.account)
          .Member("accountSync", s.features.accountSync)
          .Member("podcasts", s.features.podcasts)
          .Member("podcastSync", s.features.podcastSync)
          .Member("sourceCategories", s.features.sourceCategories);
      w.EndObject().EndObject();
      return Json(200, internal::Done(w));
    }

    if (!req.body.empty() && !JsonContent(req)) return CodeError(415, "unsupported_media_type");

    // The caller's grant, for the endpoints that take a bearer access token.
    auto caller = [&]() -> std::optional<Bearer> {
      auto it = s.access.find(internal::BearerOf(req));
      if (it == s.access.end() || now >= it->second.expiresAt) return std::nullopt;
      auto* dev = s.FindDevice(it->second.deviceID);
      auto acc = s.accounts.find(it->second.accountID);
      if (!dev || dev->d.revoked || acc == s.accounts.end() || acc->second.deleted) {
        return std::nullopt;
      }
      // Every request that passes this check moves the device's lastSeenAt, even if the endpoint
      // then refuses it.
      dev->d.lastSeenAt = now;
      return Bearer{it->second.accountID, it->second.deviceID};
    };
    auto recent = [&](const Bearer& b) {
      const auto* dev = s.FindDevice(b.deviceID);
      // The limit is inclusive: with 3600 seconds, a sign-in exactly 3600 seconds old still counts
      // and one of 3601 does not.
      return dev && now - dev->d.authTime <= s.reauthAge;
    };

    if (endpoint == "account.pin") {
      Body b = ReadBody(req, {"email", "purpose"});
      if (!b.ok) return CodeError(400, "bad_request");
      auto email = Str(b, "email");
      auto purpose = Str(b, "purpose");
      if (!email || !NormalizedEmail(*email) || purpose != "signin")
        return CodeError(400, "bad_request");
      // The answer does not depend on whether the address has an account; one is made only when
      // the PIN is verified.
      if (auto refused = IssuePin(s, now, s.signinPins, *email, "")) return *refused;
      return Json(202, PinAnswer(s));
    }

    if (endpoint == "account.verify") {
      // A bearer token decides the meaning of the request: with one, the device confirms its
      // existing sign-in; without one, a new device is signed in.
      std::string bearer = internal::BearerOf(req);
      if (!bearer.empty()) {
        // Re-authentication of a signed-in device: no tokens in the answer.
        auto who = caller();
        if (!who) return CodeError(401, "unauthorized");
        Body b = ReadBody(req, {"email", "pin", "purpose"});
        if (!b.ok) return CodeError(400, "bad_request");
        auto email = Str(b, "email");
        auto pin = Str(b, "pin");
        if (!email || !pin || Str(b, "purpose") != "signin" || !SixDigits(*pin)) {
          return CodeError(400, "bad_request");
        }
        // The address is compared first, so a request naming another account's address neither
        // uses up that PIN nor counts against it.
        if (s.accounts.at(who->accountID).email != *email ||
            !TakePin(s.signinPins, *email, *pin, now)) {
          return CodeError(401, "unauthorized");
        }
        auto* dev = s.FindDevice(who->deviceID);
        // The device is certain to exist: caller() found it under the same lock.
        dev->d.authTime = now;
        auto w = internal::NewWriter();
        w.BeginObject()
            .Member("authTime", internal::Rfc3339(now))
            .Member("deviceID", who->deviceID)
            .Member("accountID", who->accountID)
            .EndObject();
        return Json(200, internal::Done(w));
      }
      Body b = ReadBody(req, {"email", "purpose", "pin", "deviceLabel", "attributes"});
      if (!b.ok) return CodeError(400, "bad_request");
      auto email = Str(b, "email");
      auto pin = Str(b, "pin");
      if (!email || !pin || Str(b, "purpose") != "signin" || !NormalizedEmail(*email) ||
          !SixDigits(*pin)) {
        return CodeError(400, "bad_request");
      }
      auto labelV = b.doc->Root().Find("deviceLabel");
      // The label may be absent, but if present it must be a string of at most 64 bytes, not
      // characters.
      if (labelV && (!labelV->IsString() || labelV->String().size() > 64)) {
        return CodeError(400, "bad_request");
      }
      auto attrs = b.doc->Root().Find("attributes");
      // Comes after all checks of the body, so a malformed request does not cost an attempt.
      if (!TakePin(s.signinPins, *email, *pin, now)) return CodeError(401, "unauthorized");
      std::string account = AccountFor(s, ids_, *email);
      std::string device =
          NewDevice(s, ids_, now, account, labelV ? std::string(labelV->String()) : "", "pin",
                    attrs ? std::string(attrs->Raw()) : "");
      return Json(200, Issue(s, clock_, account, device).json);
    }

    if (endpoint == "account.refresh") {
      Body b = ReadBody(req, {"refreshToken"});
      auto token = b.ok ? Str(b, "refreshToken") : std::nullopt;
      if (!token) return CodeError(400, "bad_request");
      auto it = s.refresh.find(*token);
      // A refresh token works once. The spent grant stays in the map, marked as used.
      if (it == s.refresh.end() || it->second.used) return CodeError(401, "unauthorized");
      auto* dev = s.FindDevice(it->second.deviceID);
      auto acc = s.accounts.find(it->second.accountID);
      if (!dev || dev->d.revoked || acc == s.accounts.end() || acc->second.deleted) {
        return CodeError(401, "unauthorized");
      }
      it->second.used = true;
      // The ids are passed by reference from the grant while Issue inserts into the same map; that
      // is sound because std::map insertions leave existing elements in place.
      return Json(200, Issue(s, clock_, it->second.accountID, it->second.deviceID).json);
    }

    if (endpoint == "account.devices") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      auto w = internal::NewWriter();
      w.BeginObject().Key("devices").BeginArray();
      for (const auto& d : s.devices) {
        if (d.accountID != who->accountID || d.d.revoked) continue;
        w.BeginObject()
            .Member("id", d.d.id)
            .Member("label", d.d.label)
            .Member("method", d.d.method)
            .Member("createdAt", internal::Rfc3339(d.d.createdAt))
            .Member("lastSeenAt", internal::Rfc3339(d.d.lastSeenAt))
            .Member("current", d.d.id == who->deviceID)
            .EndObject();
      }
      w.EndArray().EndObject();
      return Json(200, internal::Done(w));
    }

    if (endpoint == "account.revoke") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      auto seg = internal::Segments(req.path, "/v1/account/devices/");
      auto* dev = seg.size() == 1 ? s.FindDevice(seg[0]) : nullptr;
      // A device of another account gets the same answer as an unknown one, and so does one that
      // is already revoked.
      if (!dev || dev->accountID != who->accountID || dev->d.revoked) {
        return CodeError(404, "not_found");
      }
      // The flag alone cuts the device off, since access and refresh both test it; its grants stay
      // in the maps. A device may revoke itself.
      dev->d.revoked = true;
      return internal::NoContent();
    }

    if (endpoint == "account.links.create") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      // Only links that can still lead to a new device count. With the default quota of 3, a
      // fourth is refused until one is consumed, rejected or expired.
      int open = 0;
      for (const auto& lr : s.links) {
        const std::string& st = lr.link.status;
        if (lr.link.accountID == who->accountID &&
            (st == "pending" || st == "claimed" || st == "approved")) {
          ++open;
        }
      }
      if (open >= s.linkQuota) return CodeError(409, "link_quota");
      State::LinkRec lr;
      lr.link.id = ids_.New("lnk");
      lr.link.accountID = who->accountID;
      lr.link.hostDeviceID = who->deviceID;
      lr.link.token = internal::RandomToken(16);
      lr.link.url = fmt::format("https://{}/link#{}", s.webHost, lr.link.token);
      lr.link.status = "pending";
      // Rounded down to a whole second: created at 12:00:00.7 with 600 seconds, the link expires
      // at 12:10:00.
      lr.link.expiresAt = std::chrono::floor<std::chrono::seconds>(now) + s.linkLifetime;
      s.links.push_back(lr);
      auto w = internal::NewWriter();
      w.BeginObject()
          .Member("id", lr.link.id)
          .Member("token", lr.link.token)
          .Member("url", lr.link.url)
          .Member("expiresAt", internal::Rfc3339(lr.link.expiresAt))
          .EndObject();
      return Json(201, internal::Done(w));
    }

    if (endpoint == "account.links.pending") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      auto w = internal::NewWriter();
      w.BeginObject().Key("links").BeginArray();
      for (const auto& lr : s.links) {
        if (lr.link.accountID != who->accountID || lr.link.status != "claimed") continue;
        w.BeginObject()
            .Member("id", lr.link.id)
            .Member("comparisonCode", lr.link.comparisonCode)
            .Member("deviceLabel", lr.link.claimLabel)
            .Member("expiresAt", internal::Rfc3339(lr.link.expiresAt))
            .EndObject();
      }
      w.EndArray().EndObject();
      return Json(200, internal::Done(w));
    }

    if (endpoint == "account.links.redeem") {
      Body b = ReadBody(req, {"token", "deviceLabel", "attributes"});
      // No access token is asked for here, because the redeeming device has none yet; the link's
      // token takes its place.
      auto token = b.ok ? Str(b, "token") : std::nullopt;
      if (!token) return CodeError(400, "bad_request");
      auto labelV = b.doc->Root().Find("deviceLabel");
      if (labelV && (!labelV->IsString() || labelV->String().size() > 64)) {
        return CodeError(400, "bad_request");
      }
      State::LinkRec* lr = nullptr;
      for (auto& x : s.links) {
        if (x.link.token == *token) lr = &x;
      }
      // Only the first redemption succeeds, as it moves the link out of pending. Unknown, claimed
      // and expired links get the same answer.
      if (!lr || lr->link.status != "pending") return CodeError(401, "unauthorized");
      auto attrs = b.doc->Root().Find("attributes");
      lr->link.status = "claimed";
      // Goes to the redeeming device in this answer and to the account's devices in the pending
      // list, so the two can be compared before approval.
      lr->link.comparisonCode = internal::RandomDigits(4);
      lr->link.claimLabel = labelV ? std::string(labelV->String()) : "";
      lr->claimAttributes = attrs ? std::string(attrs->Raw()) : "";
      lr->pollSecret = internal::RandomToken(32);
      auto w = internal::NewWriter();
      w.BeginObject()
          .Member("id", lr->link.id)
          .Member("pollSecret", lr->pollSecret)
          .Member("comparisonCode", lr->link.comparisonCode)
          .Member("expiresAt", internal::Rfc3339(lr->link.expiresAt))
          .EndObject();
      return Json(200, internal::Done(w));
    }

    if (endpoint == "account.links.state" || endpoint == "account.links.complete") {
      auto seg = internal::Segments(req.path, "/v1/account/device-links/");
      auto* lr = seg.empty() ? nullptr : s.FindLink(seg[0]);
      if (!lr) return CodeError(404, "not_found");
      // The test for an empty secret matters: before redemption the stored secret is empty, and a
      // request without a bearer would otherwise match it.
      if (lr->pollSecret.empty() || internal::BearerOf(req) != lr->pollSecret) {
        return CodeError(401, "unauthorized");
      }
      if (endpoint == "account.links.state") {
        auto w = internal::NewWriter();
        w.BeginObject()
            .Member("status", lr->link.status)
            .Member("expiresAt", internal::Rfc3339(lr->link.expiresAt))
            .EndObject();
        return Json(200, internal::Done(w));
      }
      if (lr->link.status != "approved") return CodeError(409, "conflict");
      // Marked before the device is made, so a second completion finds the link consumed and gets
      // a conflict.
      lr->link.status = "consumed";
      // lr stays valid here because NewDevice grows the devices vector, not the links.
      std::string device = NewDevice(s, ids_, now, lr->link.accountID, lr->link.claimLabel, "link",
                                     lr->claimAttributes);
      return Json(200, Issue(s, clock_, lr->link.accountID, device).json);
    }

    if (endpoint == "account.links.decide") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      auto seg = internal::Segments(req.path, "/v1/account/device-links/");
      auto* lr = seg.size() == 2 ? s.FindLink(seg[0]) : nullptr;
      if (!lr || lr->link.accountID != who->accountID) return CodeError(404, "not_found");
      Body b = ReadBody(req, {"decision"});
      auto decision = b.ok ? Str(b, "decision") : std::nullopt;
      // An absent decision differs from both strings, so it is refused here and the dereference
      // below is sound.
      if (decision != "allow" && decision != "reject") return CodeError(400, "bad_request");
      if (*decision == "allow") {
        // Approval needs a claimed link and then a recent sign-in, in that order, so a link in the
        // wrong state gives 409 even to an old session. Rejection skips the sign-in test and also
        // works on a link nobody has claimed.
        if (lr->link.status != "claimed") return CodeError(409, "conflict");
        if (!recent(*who)) return CodeError(403, "reauth_required");
        lr->link.status = "approved";
      } else {
        if (lr->link.status != "pending" && lr->link.status != "claimed") {
          return CodeError(409, "conflict");
        }
        lr->link.status = "rejected";
      }
      return internal::NoContent();
    }

    if (endpoint == "account.email.request") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      Body b = ReadBody(req, {"email"});
      auto email = b.ok ? Str(b, "email") : std::nullopt;
      if (!email || !NormalizedEmail(*email)) return CodeError(400, "bad_request");
      if (!recent(*who)) return CodeError(403, "reauth_required");
      if (s.byEmail.contains(*email)) return CodeError(409, "conflict");
      // Stored under the new address, together with the account that asked; the account itself is
      // unchanged until the PIN is confirmed.
      if (auto refused = IssuePin(s, now, s.changePins, *email, who->accountID)) return *refused;
      return Json(202, PinAnswer(s));
    }

    if (endpoint == "account.email.confirm") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      Body b = ReadBody(req, {"email", "pin"});
      auto email = b.ok ? Str(b, "email") : std::nullopt;
      auto pin = b.ok ? Str(b, "pin") : std::nullopt;
      if (!email || !pin || !NormalizedEmail(*email) || !SixDigits(*pin)) {
        return CodeError(400, "bad_request");
      }
      // Tested again because a sign-in may have taken the address since the request. It comes
      // before TakePin, so this refusal does not use up the PIN.
      if (s.byEmail.contains(*email)) return CodeError(409, "conflict");
      if (!TakePin(s.changePins, *email, *pin, now, who->accountID)) {
        return CodeError(401, "unauthorized");
      }
      auto& acc = s.accounts.at(who->accountID);
      // The old key has to go before acc.email is overwritten; the other way round, the old
      // address would keep leading to this account.
      s.byEmail.erase(acc.email);
      acc.email = *email;
      s.byEmail[*email] = acc.id;
      return internal::NoContent();
    }

    if (endpoint == "account.delete") {
      auto who = caller();
      if (!who) return CodeError(401, "unauthorized");
      if (!recent(*who)) return CodeError(403, "reauth_required");
      auto& acc = s.accounts.at(who->accountID);
      // The record stays, flagged, so that Deleted can report it; all tokens of the account stop
      // working through the flag.
      acc.deleted = true;
      s.byEmail.erase(acc.email);
      deleted.push_back(acc.id);
      return internal::NoContent();
    }
    return CodeError(404, "not_found");
  }();
  // Called without the lock held, so the callback may itself use the methods of Accounts.
  for (const std::string& id : deleted) {
    if (onDeleted_) onDeleted_(id);
  }
  return r;
}

}  // namespace sonavel::tools::fakeservice
