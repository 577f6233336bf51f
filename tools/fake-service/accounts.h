// The fake's account service: e-mail sign-in with a 6-digit PIN, tokens,
// devices, device links, re-authentication, e-mail change, deletion and the
// service's feature switches.
//
//   Accounts& acc = svc->Accounts();
//   acc.SetAccessLifetime(30s);                 // tokens the client must refresh soon
//   acc.SetReauthAge(5min);                     // older sign-ins get 403 "reauth_required"
//   ... the client asks for a PIN ...
//   std::optional<std::string> pin = acc.Pin("a@b.example");
//   ... the client verifies, refreshes ...
//   EXPECT_EQ(acc.Devices(accountID).size(), 2u);
//
// Forms (what the client checks): access and refresh tokens and link poll
// secrets are 43 URL-safe base64 characters; link tokens 22; account,
// device and link IDs are Flake IDs ("acc_", "dev_", "lnk_"); account codes
// "XXXX-XXXX" in Crockford base 32 whose eighth character is the Luhn mod 32
// check of the first seven (PublicCodeValid). Times are RFC 3339, whole
// seconds, "Z".
//
// The model's rules where the service is ours to design:
//   - a PIN lives 10 minutes (settable) and may be asked again after 30 s
//     (settable; earlier asks get 429 with Retry-After); five wrong PINs
//     end it; a used PIN is gone. A wrong or dead PIN is 401.
//   - verify creates the account on first sign-in and a new device each
//     time; refresh rotates the refresh token, and the old one then gets 401
//     (so does a token of a revoked device or a deleted account).
//   - approving a link, asking for an e-mail change and deleting the account
//     need a PIN sign-in (or re-authentication) of the calling device no
//     older than the re-authentication age: otherwise 403 "reauth_required".
//   - at most `linkQuota` links per account may be open (pending, claimed or
//     approved and not expired): the next gets 409 "link_quota". Links end
//     at their expiry (10 minutes, settable) unless rejected or consumed; a
//     link URL is "https://<web host>/link#<token>".
//   - redeeming an unknown, used or expired link token is 401; completing a
//     link that is not approved is 409; a poll secret that does not match is
//     401.
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

namespace internal {
class IdMaker;
}

// Whether `code` is a well-formed account public code without its hyphen:
// 8 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", the last the Luhn mod
// 32 check character of the first seven.
bool PublicCodeValid(std::string_view code);
// The check character of seven characters of that alphabet ('\0' when one is
// not in it).
char PublicCodeCheck(std::string_view seven);

// The switches of "/v1/status". All on by default. `podcastSync` also
// decides whether the sync model takes podcast records ("kind_disabled").
struct Features {
  bool account = true;
  bool accountSync = true;
  bool podcasts = true;
  bool podcastSync = true;
  bool sourceCategories = true;
};

// What a sign-in, refresh or completed link hands out.
struct Tokens {
  std::string accessToken;
  std::string refreshToken;
  std::string deviceID;
  std::string accountID;
  std::string accountCode;  // "XXXX-XXXX"
  int64_t accessExpiresIn = 0;
  base::WallTime authTime;
};

struct Device {
  std::string id;
  std::string label;
  std::string method;      // "pin" or "link"
  std::string attributes;  // the raw JSON the device sent, "" when none
  base::WallTime createdAt;
  base::WallTime lastSeenAt;
  base::WallTime authTime;  // its last PIN sign-in or re-authentication
  bool revoked = false;
};

struct Link {
  std::string id;
  std::string accountID;
  std::string hostDeviceID;
  std::string token;           // the 22-character link token
  std::string url;             // "https://<web host>/link#<token>"
  std::string status;          // pending, claimed, approved, rejected, consumed, expired
  std::string comparisonCode;  // 4 digits, once claimed
  std::string claimLabel;      // the claiming device's label
  base::WallTime expiresAt;
};

// Who a bearer token belongs to.
struct Bearer {
  std::string accountID;
  std::string deviceID;
};

class Accounts {
 public:
  Accounts(base::Clock& clock, internal::IdMaker& ids);
  ~Accounts();

  // ---- settings ----
  void SetFeatures(const Features& f);
  Features GetFeatures() const;
  void SetAccessLifetime(std::chrono::seconds d);  // default 3600 s
  void SetPinLifetime(std::chrono::seconds d);     // default 600 s
  void SetResendAfter(std::chrono::seconds d);     // default 30 s
  void SetReauthAge(std::chrono::seconds d);       // default 3600 s
  void SetLinkLifetime(std::chrono::seconds d);    // default 600 s
  void SetLinkQuota(int n);                        // default 3
  void SetWebHost(std::string host);               // default "sonavel.test"

  // ---- reading ----
  // The PIN waiting for `email` (sign-in, or an e-mail change to it), while
  // it lives.
  std::optional<std::string> Pin(std::string_view email) const;
  // The account of an e-mail address.
  std::optional<std::string> AccountOf(std::string_view email) const;
  std::optional<std::string> CodeOf(std::string_view accountID) const;
  std::optional<std::string> EmailOf(std::string_view accountID) const;
  // Devices, revoked ones included, in creation order.
  std::vector<Device> Devices(std::string_view accountID) const;
  std::vector<Link> Links(std::string_view accountID) const;
  // The owner of a live access token (not expired, device not revoked).
  std::optional<Bearer> Authenticate(std::string_view accessToken) const;
  bool Deleted(std::string_view accountID) const;

  // ---- acting as the service would ----
  // A PIN sign-in without HTTP: the account is made when new, the device is
  // new. Errors: "fakeservice: …" for an address the service refuses.
  base::Result<Tokens> SignIn(std::string_view email, std::string_view deviceLabel = "Test device");
  // Moves the device's sign-in back in time (as if it were `age` old), so
  // the next sensitive request needs re-authentication.
  void AgeSignIn(std::string_view deviceID, std::chrono::seconds age);

  // Told the account ID after an account is deleted (the sync model drops
  // its data). Set once by the service, before serving.
  void SetOnDeleted(std::function<void(const std::string&)> fn);

  // Answers one request of an "account.*" or "status" endpoint.
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);

  struct State;  // the model itself (accounts.cpp)

 private:
  base::Clock& clock_;
  internal::IdMaker& ids_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;                           // guarded by mu_
  std::function<void(const std::string&)> onDeleted_;  // set before serving
};

}  // namespace sonavel::tools::fakeservice
