// The desktop's secrets Store: items of the freedesktop Secret Service
// (GNOME Keyring, KWallet) on the session bus, found by three attributes,
// moved over an encrypted session and unlocked through the service's own
// prompts.
//
//   linux::SecretService store;                          // the session bus
//   SONAVEL_RETURN_IF_ERROR(store.Set("app.sonavel.Sonavel.lan", host, base::Secret(token)));
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret t, store.Get("app.sonavel.Sonavel.lan", host));
//
// Items carry the attributes "xdg:schema" = "app.sonavel.Sonavel.Secret",
// "service" and "account", and the label "Sonavel: " + service; new ones go
// to the collection under the alias "default" (created as "Login" when
// missing).
//
// Sessions: "dh-ietf1024-sha256-aes128-cbc-pkcs7" (Diffie-Hellman in RFC
// 2409's second Oakley group, HKDF-SHA256, AES-128-CBC with PKCS#7). A
// service that answers it with "org.freedesktop.DBus.Error.NotSupported"
// gets a "plain" session, as the Secret Service API allows: the secret then
// crosses the bus in the clear, and a fault (without secret data) is
// reported once per process.
//
// A prompt's "Completed" signal counts only from the service's own unique
// bus name, so another client on the bus cannot answer a prompt in its
// place.
//
// Errors (each operation): secrets::ErrInvalidInput (bad key or secret,
// before any bus traffic); the missing-service error (matches
// secrets::ErrUnavailable and holds a platform::ComponentMissingError for
// "Secret Service" with the install hint) when there is no session bus or no
// service; secrets::Unavailable of "linux: Secret Service: prompt dismissed",
// "… prompt timed out", "… connection closed", "… no default collection" or
// "linux: <op>: org.freedesktop.Secret.Error.IsLocked"; secrets::ErrNotFound
// when nothing is stored or the object vanished; "linux: Secret Service: bad
// DH public key", "… OpenSession: bad output", "… bad encrypted secret" for
// a service that breaks the protocol; "linux: <op>: <bus error name>" for
// any other bus error.
//
// Threads: a SecretService holds no state; operations may run at once on
// different threads, each with its own connection, session and key. Each
// operation blocks: bus calls wait up to the bus library's 25 s each, and a
// prompt up to PromptTimeout.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "platform/linux/osrelease.h"
#include "platform/secrets/secrets.h"

namespace sonavel::platform::linux {

class SecretService final : public secrets::Store {
 public:
  // Empty: the user's session bus.
  std::string BusAddress;
  // 0 or less: 120 s.
  std::chrono::nanoseconds PromptTimeout{0};

  base::Result<void> Delete(std::string_view service, std::string_view account) override;
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override;
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& secret) override;
  // One search by the schema and the service, then each found item's
  // "account" attribute (no session, no unlocking, no secret).
  base::Result<std::vector<std::string>> Accounts(std::string_view service) override;
};

// The missing-service error: secrets::Unavailable of a ComponentMissingError
// {"Secret Service", Hint("Secret Service", rel), cause}.
base::Error SecretServiceMissing(base::Error cause, const OSRelease& rel);

}  // namespace sonavel::platform::linux
