// The shell side of the settings window's account section: the account
// controller as ports, the per-frame `AccountState` built from its view and
// from the account-sync status, and the link clipboard, which puts a
// device-link address or a secret on the clipboard and takes it off again
// after a while when the clipboard still holds exactly that text.
//
//   sh.Account = std::make_shared<controllerAccount>(&ctl);
//   ui::AccountState st = sh.accountSnapshot();
//   auto clip = newLinkClipboard(framework::clipboard::NewX11Clipboard().value());
//   auto copySecret = newSecretClipboard(clip, std::chrono::seconds(60));
//   copySecret(password);   // gone from the clipboard in 60 s unless replaced
//
// Threads: the ports from any thread; the link clipboard serialises its own
// state and calls the clipboard outside its lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/controller.h"
#include "base/clock.h"
#include "framework/clipboard/clipboard.h"
#include "ui/account_state.h"

namespace sonavel::shell {

class AccountSyncPort;

// The account controller's sign-in side, as the shell holds it.
class AccountPort {
 public:
  virtual ~AccountPort() = default;
  virtual void Back() = 0;
  virtual void Cancel() = 0;
  virtual void CheckAvailability() = 0;
  virtual void RequestPIN(std::string_view email) = 0;
  virtual void ResendPIN() = 0;
  virtual void SignOut() = 0;
  virtual void StartSignIn() = 0;
  virtual void Verify(std::string_view pin) = 0;
  virtual account::View View() = 0;
};

// The signed-in operations; asked of the AccountPort object at run time.
class AccountManagePort {
 public:
  virtual ~AccountManagePort() = default;
  virtual void ApproveLink() = 0;
  virtual void BackEmailChange() = 0;
  virtual void CancelManage() = 0;
  virtual void ConfirmDelete() = 0;
  virtual void ConfirmNewEmail(std::string_view pin) = 0;
  virtual std::optional<account::LinkCopy> LinkForCopy() = 0;
  virtual void MarkLinkCopied() = 0;
  virtual void ParkLinkHost() = 0;
  virtual void RefreshDevices() = 0;
  virtual void RejectLink() = 0;
  virtual void RevokeDevice(std::string_view id) = 0;
  virtual void StartDelete() = 0;
  virtual void StartEmailChange() = 0;
  virtual void StartLinkClaim() = 0;
  virtual void StartLinkHost() = 0;
  virtual void SubmitLink(std::string_view text) = 0;
  virtual void SubmitNewEmail(std::string_view email) = 0;
};

// Both ports over the account controller, which must outlive this.
class controllerAccount final : public AccountPort, public AccountManagePort {
 public:
  explicit controllerAccount(account::Controller* ctl) : ctl_(ctl) {}
  void Back() override { ctl_->Back(); }
  void Cancel() override { ctl_->Cancel(); }
  void CheckAvailability() override { ctl_->CheckAvailability(); }
  void RequestPIN(std::string_view email) override { ctl_->RequestPIN(email); }
  void ResendPIN() override { ctl_->ResendPIN(); }
  void SignOut() override { ctl_->SignOut(); }
  void StartSignIn() override { ctl_->StartSignIn(); }
  void Verify(std::string_view pin) override { ctl_->Verify(pin); }
  account::View View() override { return ctl_->View(); }
  void ApproveLink() override { ctl_->ApproveLink(); }
  void BackEmailChange() override { ctl_->BackEmailChange(); }
  void CancelManage() override { ctl_->CancelManage(); }
  void ConfirmDelete() override { ctl_->ConfirmDelete(); }
  void ConfirmNewEmail(std::string_view pin) override { ctl_->ConfirmNewEmail(pin); }
  std::optional<account::LinkCopy> LinkForCopy() override { return ctl_->LinkForCopy(); }
  void MarkLinkCopied() override { ctl_->MarkLinkCopied(); }
  void ParkLinkHost() override { ctl_->ParkLinkHost(); }
  void RefreshDevices() override { ctl_->RefreshDevices(); }
  void RejectLink() override { ctl_->RejectLink(); }
  void RevokeDevice(std::string_view id) override { ctl_->RevokeDevice(id); }
  void StartDelete() override { ctl_->StartDelete(); }
  void StartEmailChange() override { ctl_->StartEmailChange(); }
  void StartLinkClaim() override { ctl_->StartLinkClaim(); }
  void StartLinkHost() override { ctl_->StartLinkHost(); }
  void SubmitLink(std::string_view text) override { ctl_->SubmitLink(text); }
  void SubmitNewEmail(std::string_view email) override { ctl_->SubmitNewEmail(email); }

 private:
  account::Controller* ctl_;
};

// The screens' record of the controller's view; out-of-range codes become 0.
ui::AccountState accountStateOf(const account::View& v, bool windowActive);
// Status, then Offered, then the statistics reset when the port has one.
ui::AccountSync syncSnapshot(AccountSyncPort& port);

// Puts a text on the clipboard until a deadline and takes it off then, or
// earlier on Clear, but only while the clipboard still holds exactly it.
class linkClipboard {
 public:
  using StopFunc = std::function<void()>;
  using AfterFunc = std::function<StopFunc(base::Duration, std::function<void()>)>;

  // The longest a text stays on the clipboard.
  static constexpr base::Duration kMaxKeep = std::chrono::minutes(5);

  linkClipboard(std::shared_ptr<framework::clipboard::Clipboard> port,
                std::function<base::WallTime()> now, AfterFunc after)
      : port_(std::move(port)), now_(std::move(now)), after_(std::move(after)) {}
  ~linkClipboard();
  linkClipboard(const linkClipboard&) = delete;
  linkClipboard& operator=(const linkClipboard&) = delete;

  // False, changing nothing, for an empty text or a past expiry, and when
  // the clipboard refused the text.
  bool Copy(const std::string& text, base::WallTime expiry);
  // Takes this clipboard's text off now.
  void Clear();
  base::WallTime now() const { return now_(); }

  // What this clipboard put there and has not taken off yet (tests).
  std::string held() const;
  bool clearPending() const;

 private:
  void clearIfOurs(const std::string& text);
  void clearIfHolds(const std::string& text, uint64_t mark);

  std::shared_ptr<framework::clipboard::Clipboard> port_;
  std::function<base::WallTime()> now_;
  AfterFunc after_;
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
  uint64_t mark_ = 0;  // the write that put value_ there; guarded by mu_
  StopFunc stop_;      // guarded by mu_
};

// A link clipboard over the clipboard, with the clock's time and timers
// (the system clock when null).
std::shared_ptr<linkClipboard> newLinkClipboard(
    std::shared_ptr<framework::clipboard::Clipboard> port, base::Clock* clock = nullptr);
// Copies a secret for `keep` (at most five minutes).
std::function<void(const std::string&)> newSecretClipboard(std::shared_ptr<linkClipboard> clip,
                                                           base::Duration keep);

}  // namespace sonavel::shell
