// A small Secret Service for tests, on a private bus: sessions (plain and
// dh-ietf1024-sha256-aes128-cbc-pkcs7), collections with aliases, items
// with attributes, locking, and prompts that complete, are dismissed or
// never end. Faults a real service would not make can be switched on.
//
// Threads: the service answers on its own bus thread; the test thread
// configures it before use and reads what it saw afterwards (both under
// its lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/secret.h"

namespace sonavel::platform::linux::testing {

class FakeSecretService {
 public:
  enum class PromptEnd { kComplete, kDismiss, kNever };
  enum class BadPublic { kNone, kOne, kPrimeMinusOne };
  enum class BadSecret { kNone, kShortValue, kShortIV, kPadZero, kPadSeventeen };

  struct Options {
    bool refuseDH = false;
    bool hasDefault = true;
    BadPublic badPublic = BadPublic::kNone;
    BadSecret badSecret = BadSecret::kNone;
    PromptEnd promptEnd = PromptEnd::kComplete;
    // A completed prompt sends its list of paths as texts ("as") rather
    // than object paths.
    bool promptResultAsTexts = false;
    // Runs on the service's bus thread when a client calls Prompt.
    std::function<void(const std::string& prompt)> onPrompt;
  };

  struct Item {
    std::string path;
    std::string collection;
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;    // in the clear, as the service keeps it
    std::string received;  // the value bytes as they crossed the bus last
    bool locked = false;
  };

  // Takes "org.freedesktop.secrets" on the bus at `address`.
  static base::Result<std::unique_ptr<FakeSecretService>> Start(const std::string& address,
                                                                Options opts);
  ~FakeSecretService();

  // Adds an item to the default collection ("login").
  void AddItem(std::map<std::string, std::string> attributes, std::string secret, bool locked);

  std::vector<Item> Items();
  // Method names in call order ("OpenSession", "SearchItems", "Prompt" …).
  std::vector<std::string> Calls();
  int SessionsOpened();
  int SessionsClosed();
  // The label and alias a CreateCollection asked for.
  std::string CreatedCollection();

 private:
  struct State;
  explicit FakeSecretService(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sonavel::platform::linux::testing
