// The administrator policy file (/etc/sonavel/policy.json), which fixes LAN
// client settings for every user of the machine, and the choice of the
// access token the client uses.
//
//   lanclient::PolicyResult p = lanclient::ReadPolicy(lanclient::PolicyPath());
//   if (p.State == lanclient::PolicyState::kInvalid) log(p.Err);
//   if (p.Policy.Locked("offline")) ...                     // the user cannot change it
//   lanclient::Token t = lanclient::ResolveToken(&store, p.Policy);
//
// Parse errors: ErrInvalidPolicy as "lanclient: policy file not valid:
// <word>" ("structure", "schema_version", a member's name, "server needs
// allow_http"); reading adds "cannot open", "cannot read" and "writable by
// group or others" (a file any local user could change must not choose the
// server, pin and token for everyone).
//
// ReadPolicy, ParsePolicy and Locked are pure; ResolveToken calls the store,
// which may block.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "lanclient/token.h"

namespace sonavel::platform::secrets {
class Store;
}

namespace sonavel::lanclient {

inline const base::ErrorId ErrInvalidPolicy{"lanclient: policy file not valid"};

using PolicyKey = std::string;

struct Policy {
  std::string Server;
  std::string DNSSRVName;
  bool AllowHTTP = false;
  std::string TLSFingerprint;
  Token AccessToken;
  bool Offline = false;
  bool MDNSBrowse = false;
  std::set<PolicyKey> locked;  // the members the file holds
  bool Locked(std::string_view key) const { return locked.contains(std::string(key)); }
};

// Encoding a policy writes its token as "[redacted]".
void to_json(nlohmann::json& j, const Policy& p);

enum class PolicyState { kNone = 0, kRead = 1, kInvalid = 2 };

struct PolicyResult {
  PolicyState State = PolicyState::kNone;
  lanclient::Policy Policy;  // state kRead only
  base::Error Err;           // state kInvalid only
};

// "/etc/sonavel/policy.json".
std::string PolicyPath();
PolicyResult ReadPolicy(const std::string& path);
base::Result<Policy> ParsePolicy(std::string_view data);

// The secret store as the client needs it; the desktop's secrets::Store
// serves through PlatformSecretStore.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual base::Result<base::Secret> Get(std::string_view service, std::string_view account) = 0;
  virtual base::Result<void> Set(std::string_view service, std::string_view account,
                                 const base::Secret& value) = 0;
};

class PlatformSecretStore final : public SecretStore {
 public:
  explicit PlatformSecretStore(platform::secrets::Store& s) : s_(s) {}
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override;
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& value) override;

 private:
  platform::secrets::Store& s_;
};

// The secret-store item of the client's access token.
inline constexpr std::string_view kTokenService = "app.sonavel.Sonavel.lan";
inline constexpr std::string_view kTokenAccount = "access-token";

// The policy's token when it fixes one (written into the store when the
// stored one differs), else the stored token, else none. `store` may be
// null; store failures fall back silently.
Token ResolveToken(SecretStore* store, const Policy& p);

}  // namespace sonavel::lanclient
