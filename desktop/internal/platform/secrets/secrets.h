// The contract of the system secret store, the validation of its keys and
// secrets, and its errors. The desktop implementation is
// linux::SecretService; account sign-in, station logins and the LAN client
// hold a `Store` and test its errors by identity.
//
//   SONAVEL_RETURN_IF_ERROR(secrets::CheckKey(service, account));
//   auto token = store.Get("app.sonavel.Sonavel.account", userID);
//   if (!token && base::Is(token.error(), secrets::ErrNotFound)) ...   // nothing stored
//   if (!token && base::Is(token.error(), secrets::ErrUnavailable)) ... // no usable store
//
// Thread safety: the free functions are pure; a Store says its own rules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace sonavel::platform::secrets {

inline const base::ErrorId ErrNotFound{"secrets: not found"};
inline const base::ErrorId ErrInvalidInput{"secrets: invalid input"};
inline const base::ErrorId ErrUnavailable{"secrets: store unavailable"};
inline const base::ErrorId ErrUnsupported{"secrets: not supported by this store"};

// Longest service or account, in bytes.
inline constexpr size_t kMaxKeyBytes = 256;
// Longest secret, in bytes.
inline constexpr size_t kMaxSecretBytes = 2560;

// The system secret store. An item is identified by (service, account),
// both UTF-8 texts; a secret is any non-empty byte string.
class Store {
 public:
  virtual ~Store() = default;
  // Removes every secret stored under the pair. Errors: ErrNotFound,
  // ErrInvalidInput, ErrUnavailable, others of the implementation.
  virtual base::Result<void> Delete(std::string_view service, std::string_view account) = 0;
  // The secret of the pair; the caller owns it. Errors: as Delete.
  virtual base::Result<base::Secret> Get(std::string_view service, std::string_view account) = 0;
  // Stores or replaces the secret of the pair. Errors: ErrInvalidInput,
  // ErrUnavailable, others of the implementation.
  virtual base::Result<void> Set(std::string_view service, std::string_view account,
                                 const base::Secret& secret) = 0;
  // The accounts holding an item under `service`, locked ones included, in
  // no order and without their secrets: one question for a caller about to
  // look at many accounts, where most hold nothing. Errors: ErrUnsupported
  // (the default: ask Get for each), ErrInvalidInput, ErrUnavailable,
  // others of the implementation.
  virtual base::Result<std::vector<std::string>> Accounts(std::string_view service);
};

// Nothing, or an error wrapping ErrInvalidInput: "secrets: invalid input:
// service is empty", "…: service contains '/'", "…: account is longer than
// 256 bytes", "…: account is not UTF-8", "…: account contains a control
// character" (below U+0020 or U+007F; C1 controls pass). The service is
// checked before the account.
base::Result<void> CheckKey(std::string_view service, std::string_view account);

// Nothing, or an error wrapping ErrInvalidInput: "secrets: invalid input:
// empty secret", "…: secret is longer than 2560 bytes". Any byte passes.
base::Result<void> CheckSecret(std::span<const uint8_t> secret);

// ErrUnavailable itself without a cause; with one, "secrets: store
// unavailable: " + the cause's text, matching both.
base::Error Unavailable(base::Error cause = {});

}  // namespace sonavel::platform::secrets
