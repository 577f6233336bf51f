// What the account pages of the settings window read every frame, and the
// command interfaces they look for on the settings command object. The
// shell fills `AccountState` from the account controller's view and the
// account-sync status; the pages never change it.
//
// Thread safety: plain values; the link text keeps its address out of logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secret.h"

namespace sonavel::ui {

// A device-link address; only `Reveal` gives the text. Prints as
// "ui.AccountLinkText(redacted)"; no JSON form.
class AccountLinkText {
 public:
  AccountLinkText() = default;
  explicit AccountLinkText(std::string_view text) : text_(text) {}
  std::string_view Reveal() const noexcept { return text_.Reveal(); }
  bool Empty() const noexcept { return text_.Empty(); }
  friend bool operator==(const AccountLinkText&, const AccountLinkText&) = default;

 private:
  base::Secret text_;
};

inline std::ostream& operator<<(std::ostream& os, const AccountLinkText&) {
  return os << "ui.AccountLinkText(redacted)";
}

// One device of the account; `LastSeen` is the zero time when the service
// never saw it.
struct AccountDevice {
  std::string ID;
  std::string Label;
  std::chrono::system_clock::time_point LastSeen{};
  bool Current = false;
  bool operator==(const AccountDevice&) const = default;
};

// The device link of either side. Phase: 0 none, 1 creating, 2 shown,
// 3 claimed, 4 approved, 5 rejected, 6 ended, 7 failed, 8 awaiting approval,
// 9 completing. Stage: 0 none, 1 created, 2 copied, 3 claimed, 4 approved.
struct AccountLink {
  int Phase = 0;
  std::string Code;   // the comparison code
  std::string Label;  // the other device
  std::chrono::system_clock::time_point ExpiresAt{};
  int Stage = 0;
  AccountLinkText URL;
  bool Restarted = false;
  bool operator==(const AccountLink&) const = default;
};

// Account sync as the account and statistics pages show it.
// State: 0 idle, 1 running, 2 retrying, 3 stopped by a problem, 4 needs a
// resync or an update. Problem: 0 none, 1 quota, 2 upgrade, 3 resync,
// 4 network, 5 local storage. StatsReset: 0 none, 1 running, 2 done, 3 failed.
struct AccountSync {
  bool Offered = false;
  bool Active = false;
  int State = 0;
  int Problem = 0;
  int64_t Pending = 0;
  int StatsReset = 0;
  bool operator==(const AccountSync&) const = default;
};

// Step: 0 idle, 1 e-mail, 2 PIN, 3 signed in, 4 link paste, 5 link wait,
// 6 link result. Mode: 0 none, 1 link host, 2 e-mail change, 3 deletion.
// Notice: 0 none, 1 deleted, 2 session ended, 3 e-mail changed.
struct AccountState {
  bool Offered = false;  // the program has an account service
  int Step = 0;
  bool Busy = false;
  int Problem = 0;  // 1-23
  int64_t WaitSeconds = 0;
  std::string Email;
  std::chrono::system_clock::time_point ResendAt{};
  std::string Code;  // the account code; may be set while signed out
  bool Persisted = false;
  bool WindowActive = false;  // the settings window has the keyboard focus
  int Mode = 0;
  bool LinkParked = false;
  bool Reauth = false;
  std::vector<AccountDevice> Devices;
  bool DevicesLoaded = false;
  bool DevicesLoading = false;
  AccountLink Link;
  int EmailPhase = 0;
  std::string NewEmail;
  int Notice = 0;
  AccountSync Sync;
  bool operator==(const AccountState&) const = default;
};

// ---- the commands the pages look for on the settings command object ----

class accountCommands {
 public:
  virtual ~accountCommands() = default;
  virtual void StartAccountSignIn() = 0;
  virtual void CancelAccountSignIn() = 0;
  virtual void BackAccountSignIn() = 0;
  virtual void RequestAccountPIN(const std::string& email) = 0;
  virtual void ResendAccountPIN() = 0;
  virtual void VerifyAccountPIN(const std::string& pin) = 0;
  virtual void SignOutAccount() = 0;
};

class accountManageCommands {
 public:
  virtual ~accountManageCommands() = default;
  virtual void RefreshAccountDevices() = 0;
  virtual void RevokeAccountDevice(const std::string& id) = 0;
  virtual void StartAccountLinkHost() = 0;
  virtual void CopyAccountLink() = 0;
  virtual void ApproveAccountLink() = 0;
  virtual void RejectAccountLink() = 0;
  virtual void BackAccountLinkHost() = 0;
  virtual void CloseAccountAction() = 0;
  virtual void StartAccountEmailChange() = 0;
  virtual void SubmitAccountNewEmail(const std::string& email) = 0;
  virtual void BackAccountEmailChange() = 0;
  virtual void ConfirmAccountNewEmail(const std::string& pin) = 0;
  virtual void StartAccountDelete() = 0;
  virtual void ConfirmAccountDelete() = 0;
  virtual void StartAccountLinkClaim() = 0;
  virtual void SubmitAccountLink(const std::string& link) = 0;
};

class accountStatsCommands {
 public:
  virtual ~accountStatsCommands() = default;
  virtual void ResetAccountStatistics() = 0;
};

}  // namespace sonavel::ui

template <>
struct fmt::formatter<sonavel::ui::AccountLinkText> : fmt::formatter<std::string_view> {
  auto format(const sonavel::ui::AccountLinkText&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("ui.AccountLinkText(redacted)", ctx);
  }
};

// No JSON form: the address must not reach a file or a log by accident.
template <>
struct nlohmann::adl_serializer<sonavel::ui::AccountLinkText> {
  template <class Json>
  static void to_json(Json&, const sonavel::ui::AccountLinkText&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::ui::AccountLinkText&) = delete;
};
