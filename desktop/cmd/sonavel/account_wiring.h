// Start-up's account side: the account API client, the session manager
// over the secrets store, the device label and attributes a sign-in sends,
// and the two small file stores of the controller (the session flag and the
// device-link step).
//
//   auto acct = startup::newAccountController({.Secrets = &secrets, .ConfigDir = cfg,
//                                              .Changed = ..., .StartTask = ...});
//   if (acct) shell->Account = std::make_shared<shell::controllerAccount>(acct->Controller());
//
// Files: <config>/Sonavel/account-session (its existence is the flag) and
// <config>/Sonavel/account-link-step (one JSON object); neither exists
// without a configuration folder. Their errors are swallowed: a flag that
// cannot be written reads as absent, a damaged link step as not found.
//
// Threads: built on the start-up thread; the stores take no locks (the
// controller serialises its use of them).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/controller.h"
#include "account/manager.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "platform/secrets/secrets.h"
#include "shell/core/shell.h"

namespace sonavel::startup {

// A boolean kept as the existence of a file.
class fileFlag final : public account::SessionFlag {
 public:
  explicit fileFlag(std::filesystem::path path) : path_(std::move(path)) {}
  bool Has() override;
  // On: the folder made 0700, the file created 0600 (an existing one keeps
  // its content). Off: the file removed.
  void Set(bool on) override;

 private:
  const std::filesystem::path path_;
};

// The persisted step of a device-link flow: {"stage", "savedAt", "expiresAt"}.
class fileLinkSteps final : public account::LinkStepStore {
 public:
  explicit fileLinkSteps(std::filesystem::path path) : path_(std::move(path)) {}
  void Clear() override;
  // Found only when the file decodes and its saved time is not the zero time.
  std::optional<account::LinkStepRecord> Load() override;
  // Written through "<path>.tmp" renamed into place.
  void Save(const account::LinkStepRecord& record) override;

 private:
  const std::filesystem::path path_;
};

// "Sonavel on Linux", "… on macOS", "… on Windows", else "Sonavel".
std::string deviceLabel(std::string_view os);

// The local address the system would use toward the public internet (no
// packet is sent); empty when the network gate refuses or on an error.
std::string localIP();
std::string hostname();

// The device attributes of a sign-in as one compact JSON object; none when
// encoding fails.
std::optional<std::string> collectDesktopAttrs(std::string_view os);

struct accountWiring {
  platform::secrets::Store* Secrets = nullptr;  // required
  // Null: a copy of the process's default transport (gated).
  std::shared_ptr<base::http::RoundTripper> Transport;
  std::filesystem::path ConfigDir;  // empty: unknown (no flag, no link steps)
  std::string Origin;               // empty: the build's service origin
  std::string OS = "linux";
  std::function<void()> Changed;
  std::function<void(std::function<void()>)> StartTask;  // empty: tasks named "account"
  std::function<void(const account::Features&)> OnFeatures;
};

// The controller with what it borrows; destroy it after the last use of
// the controller.
class accountSide {
 public:
  account::Controller* Controller() const { return ctl_.get(); }
  account::Manager* Manager() const { return mgr_.get(); }

 private:
  friend base::Result<std::unique_ptr<accountSide>> newAccountController(accountWiring w);
  std::unique_ptr<account::Client> client_;
  std::unique_ptr<account::Manager> mgr_;
  std::unique_ptr<fileFlag> flag_;
  std::unique_ptr<fileLinkSteps> steps_;
  std::unique_ptr<account::Controller> ctl_;
};

// Errors: the client's (an origin it cannot use).
base::Result<std::unique_ptr<accountSide>> newAccountController(accountWiring w);

// Session events reach the shell's telemetry (AccountEvent) through the
// controller's session listener, beside the observer the sync host takes;
// `features` stays the feature listener.
void wireAccountTelemetry(account::Controller* ctl, shell::Shell& s,
                          std::function<void(const account::Features&)> features);

}  // namespace sonavel::startup
