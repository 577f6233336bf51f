// Stream addresses of custom stations and the logins that go with them.
//
//   if (!checkableURL(text)) ...                       // the add form's address test
//   auto clean = cleanStationURL(" http://dj:pw@Radio.example:8000/live ");
//   clean->url  == "http://Radio.example:8000/live"   clean->host == "Radio.example"
//   stationOrigin("HTTP://Radio.Example.:80/x")        // "http://radio.example"
//   stationLogins logins(&secretStore);                // the shell's login flags
//   logins.saveLogin(id, clean->url, login);           // {"origin","user","pass"} in the store
//   auto creds = stationCredentials(&secretStore);     // handed to the playback Coordinator
//
// A login typed into a stream address never reaches the library: the
// address is stored without it and the login goes to the desktop's secret
// store under the service "app.sonavel.Sonavel.station" and the station's
// identifier, bound to the address's origin (scheme, ASCII host, port
// unless it is the scheme's default). It is handed out only for a stream at
// that same origin, so moving a station to another server never sends the
// old password there.
//
// Login bytes live only in base::Secret buffers: the record is encoded into
// and decoded from one without any JSON tree, and the texts the URL parser
// made are wiped after use. Stream input's Credentials (plain strings) are
// the only copies handed out, and only to the playback connect task.
//
// Thread safety: the free functions are pure. stationLogins guards its
// flags with its own mutex (never held during a secret-store call);
// stationCredentials keeps no state. Failures of the secret store become
// the fault "station.secret" and never fail the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "platform/secrets/secrets.h"
#include "playback/session.h"

namespace sonavel::shell {

inline constexpr std::string_view kStationSecretService = "app.sonavel.Sonavel.station";
// The longest stream address the forms and the check accept, in bytes.
inline constexpr size_t kMaxStationURL = 2048;

// True for 1 to 2048 bytes without space, tab, carriage return or line
// feed that parse as a URL with the scheme http or https (any letter case)
// and a host.
bool checkableURL(std::string_view text);

struct cleanedURL {
  std::string url;   // the address without user information
  std::string host;  // host name without port or IPv6 brackets: the default name
};
// The trimmed address when checkable, without its user information; none
// otherwise.
std::optional<cleanedURL> cleanStationURL(std::string_view address);

// A login typed into an address; `has` when the user name or the password
// is not empty.
struct stationLoginParts {
  base::Secret user;
  base::Secret pass;
  bool has = false;
};
// The user information of the trimmed address (none when it does not parse
// or has none).
stationLoginParts stationLogin(std::string_view address);

// Both parse: the texts with lower-case hosts compared exactly (scheme,
// port, path, query and fragment must match); else the texts as given.
bool sameAddress(std::string_view a, std::string_view b);

// The lower-case ASCII form of a host: ASCII hosts are only lower-cased;
// others go through IDNA (lookup rules) and must convert back to exactly
// the given text. None for an empty host or one without such a form.
std::optional<std::string> asciiHost(std::string_view host);

// "scheme://host[:port]" of an http or https address (see above; an IPv6
// host in brackets, trailing dots removed); none otherwise.
std::optional<std::string> stationOrigin(std::string_view address);

// The stored record {"origin","user","pass"}.
struct stationSecret {
  std::string origin;
  base::Secret user;
  base::Secret pass;
};
// Encodes straight into a Secret buffer.
base::Secret encodeStationSecret(std::string_view origin, const base::Secret& user,
                                 const base::Secret& pass);
// One JSON object with string members (others are refused; unknown members
// are skipped); none for anything else.
std::optional<stationSecret> decodeStationSecret(const base::Secret& bytes);

// The login flags of the custom stations and the secret-store side of the
// add and edit forms. The store may be null (no logins at all).
class stationLogins {
 public:
  explicit stationLogins(platform::secrets::Store* store) : store_(store) {}

  bool hasStore() const { return store_ != nullptr; }
  // Only with `login.has` and a store: stores the login bound to the
  // address's origin (nothing without one). The flag follows the outcome.
  void saveLogin(const std::string& id, std::string_view address, const stationLoginParts& login);
  // Deletes the item ("not found" counts as success): the flag becomes
  // false; another failure leaves it as it was.
  void deleteLogin(const std::string& id);
  // A stored login whose origin matches the address; a stale or unreadable
  // record is deleted. A failing Get answers false and touches nothing.
  bool hasLogin(const std::string& id, std::string_view address);
  // hasLogin's answer as each station's flag, asking the store once which
  // stations hold anything, so that only those are read.
  void refreshLogins(const std::vector<std::pair<std::string, std::string>>& idAddresses);

  void setLogin(const std::string& id, bool on);
  bool flag(const std::string& id) const;
  // A count that moves with every setLogin that changes a flag as shown (a
  // station without one shows false): what was made of the flags is made
  // again only when it moved.
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  // Runs fn with the flags held under the lock (for the model's custom data).
  template <class F>
  auto withFlags(F&& fn) {
    std::scoped_lock lock(mu_);
    return fn(logins_);
  }

 private:
  platform::secrets::Store* const store_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bool> logins_;  // guarded by mu_
  std::atomic<uint64_t> gen_{0};
};

// The playback credential source over the secret store (may be null).
class stationCredentials final : public playback::CredentialSource {
 public:
  explicit stationCredentials(platform::secrets::Store* store) : store_(store) {}
  // Only for a "cs" identifier whose record decodes, carries a non-empty
  // origin equal to the address's and a non-empty user or password.
  std::optional<playback::Credentials> StationCredentials(const std::string& stationID,
                                                          const std::string& url) override;

 private:
  platform::secrets::Store* const store_;
};

// The library's map of station identifiers moved by a migration.
class StationIDMapSource {
 public:
  virtual ~StationIDMapSource() = default;
  virtual base::Result<std::map<std::string, std::string>> StationIDMap() = 0;
  virtual base::Result<void> ClearStationIDMap() = 0;
};

// Moves every login from an old identifier to its new one. Each pair is
// tried; with no failure the map is cleared, otherwise it stays for the next
// start and the error is "shell: N station logins did not move to the new
// station IDs". Either argument null: nothing to do.
base::Result<void> MigrateStationSecrets(StationIDMapSource* source,
                                         platform::secrets::Store* store);

}  // namespace sonavel::shell
