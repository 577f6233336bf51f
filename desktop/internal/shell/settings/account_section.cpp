#include "shell/settings/account_section.h"

#include <algorithm>
#include <utility>

#include "shell/account/accountsync_host.h"
#include "shell/settings/settings_windows.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

namespace {

int inRange(int v, int lo, int hi) { return v >= lo && v <= hi ? v : 0; }

int syncState(int engine) {
  switch (engine) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      return 0;
  }
}

int syncProblem(std::string_view p) {
  if (p == "quota_exceeded") return 1;
  if (p == "upgrade_required") return 2;
  if (p == "resync_required" || p == "operation_id_reused") return 3;
  if (p == "network" || p == "unavailable") return 4;
  if (p == "local_storage") return 5;
  return 0;
}

}  // namespace

ui::AccountState accountStateOf(const account::View& v, bool windowActive) {
  ui::AccountState s;
  s.Offered = v.Offered;
  s.Step = inRange(static_cast<int>(v.Step), 1, 6);
  s.Busy = v.Busy;
  s.Problem = inRange(static_cast<int>(v.Problem), 1, 23);
  s.WaitSeconds = std::chrono::duration_cast<std::chrono::seconds>(v.Wait).count();
  s.Email = v.Email;
  s.ResendAt = v.ResendAt;
  s.Code = v.Code;
  s.Persisted = v.Persisted;
  s.WindowActive = windowActive;
  s.Mode = inRange(static_cast<int>(v.Mode), 1, 3);
  s.LinkParked = v.LinkParked;
  s.Reauth = v.Reauth;
  s.Devices.reserve(v.Devices.size());
  for (const account::Device& d : v.Devices)
    s.Devices.push_back(
        {.ID = d.ID, .Label = d.Label, .LastSeen = d.LastSeenAt, .Current = d.Current});
  s.DevicesLoaded = v.DevicesLoaded;
  s.DevicesLoading = v.DevicesLoading;
  s.Link.Phase = inRange(static_cast<int>(v.Link.Phase), 1, 9);
  s.Link.Code = v.Link.Code;
  s.Link.Label = v.Link.Label;
  s.Link.ExpiresAt = v.Link.ExpiresAt;
  s.Link.Stage = static_cast<int>(v.Link.Stage);
  s.Link.URL = ui::AccountLinkText(v.Link.URL.Reveal());
  s.Link.Restarted = v.Link.Restarted;
  s.EmailPhase = v.EmailPhase == account::EmailConfirmPIN ? 1 : 0;
  s.NewEmail = v.NewEmail;
  s.Notice = inRange(static_cast<int>(v.Notice), 1, 3);
  return s;
}

ui::AccountSync syncSnapshot(AccountSyncPort& port) {
  accountsync::Status st = port.Status();
  ui::AccountSync s;
  s.Offered = port.Offered();
  s.Active = static_cast<int>(st.State) != 0;
  s.State = syncState(static_cast<int>(st.State));
  s.Problem = syncProblem(st.Problem);
  s.Pending = st.Pending;
  if (auto* r = dynamic_cast<AccountStatsResetPort*>(&port))
    s.StatsReset = inRange(static_cast<int>(r->StatsReset()), 1, 3);
  return s;
}

// ---- the shell ----

ui::AccountState Shell::accountSnapshot() {
  std::shared_ptr<AccountPort> acct = Account;
  if (!acct) return {};
  ui::AccountState s = accountStateOf(acct->View(), settingsFocused.load());
  if (std::shared_ptr<AccountSyncPort> sync = AccountSync) s.Sync = syncSnapshot(*sync);
  return s;
}

void Shell::checkAccount() {
  std::shared_ptr<AccountPort> acct = Account;
  if (!acct) return;
  acct->CheckAvailability();
  if (auto* m = dynamic_cast<AccountManagePort*>(acct.get())) m->RefreshDevices();
}

// ---- the link clipboard ----

linkClipboard::~linkClipboard() {
  StopFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
  }
  if (stop) stop();
}

bool linkClipboard::Copy(const std::string& text, base::WallTime expiry) {
  base::Duration remaining = expiry - now_();
  if (text.empty() || remaining <= base::Duration::zero()) return false;
  std::string replaced;
  uint64_t replacedMark = 0;
  {
    std::lock_guard lock(mu_);
    if (stop_) std::exchange(stop_, nullptr)();
    replaced = std::exchange(value_, text);
    replacedMark = std::exchange(mark_, 0);
    stop_ = after_(std::min(remaining, kMaxKeep), [this, text] { clearIfOurs(text); });
  }
  base::Result<uint64_t> mark = port_->WriteText(text);
  if (mark) {
    std::lock_guard lock(mu_);
    if (value_ == text) mark_ = *mark;
    return true;
  }
  // Nothing new is on the clipboard: forget the text and its clear so the
  // page does not claim a copy that never happened, and take off the text
  // this copy was to replace, whose own clear is gone now.
  {
    std::lock_guard lock(mu_);
    if (value_ == text) {
      value_.clear();
      if (stop_) std::exchange(stop_, nullptr)();
    }
  }
  clearIfHolds(replaced, replacedMark);
  return false;
}

void linkClipboard::Clear() {
  std::string taken;
  uint64_t mark = 0;
  StopFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(stop_, nullptr);
    taken = std::exchange(value_, {});
    mark = std::exchange(mark_, 0);
  }
  if (stop) stop();
  clearIfHolds(taken, mark);
}

void linkClipboard::clearIfOurs(const std::string& text) {
  uint64_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (value_ != text) return;  // a later copy replaced it
    value_.clear();
    stop_ = nullptr;
    mark = std::exchange(mark_, 0);
  }
  clearIfHolds(text, mark);
}

void linkClipboard::clearIfHolds(const std::string& text, uint64_t mark) {
  if (text.empty()) return;
  base::Result<std::string> now = port_->ReadText();
  if (!now || *now != text) return;  // the user copied something since
  (void)port_->ClearIfUnchanged(mark);
}

std::string linkClipboard::held() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool linkClipboard::clearPending() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(stop_);
}

std::shared_ptr<linkClipboard> newLinkClipboard(
    std::shared_ptr<framework::clipboard::Clipboard> port, base::Clock* clock) {
  base::Clock* c = clock != nullptr ? clock : &base::SystemClock();
  return std::make_shared<linkClipboard>(
      std::move(port), [c] { return c->Now(); },
      [c](base::Duration d, std::function<void()> fn) -> linkClipboard::StopFunc {
        base::Timer t = c->AfterFunc(d, std::move(fn));
        return [t]() mutable { t.Stop(); };
      });
}

std::function<void(const std::string&)> newSecretClipboard(std::shared_ptr<linkClipboard> clip,
                                                           base::Duration keep) {
  return [clip = std::move(clip), keep](const std::string& text) {
    if (clip) clip->Copy(text, clip->now() + keep);
  };
}

// ---- the account commands of the settings window ----

namespace {
AccountManagePort* managePort(const std::shared_ptr<AccountPort>& p) {
  return dynamic_cast<AccountManagePort*>(p.get());
}
}  // namespace

void settingsWindowCmds::clearLinkClipboard() {
  if (std::shared_ptr<linkClipboard> clip = sh_.LinkClipboard) clip->Clear();
}

void settingsWindowCmds::StartAccountSignIn() {
  if (auto a = sh_.Account) a->StartSignIn();
}
void settingsWindowCmds::CancelAccountSignIn() {
  if (auto a = sh_.Account) a->Cancel();
}
void settingsWindowCmds::BackAccountSignIn() {
  if (auto a = sh_.Account) a->Back();
}
void settingsWindowCmds::RequestAccountPIN(const std::string& email) {
  if (auto a = sh_.Account) a->RequestPIN(email);
}
void settingsWindowCmds::ResendAccountPIN() {
  if (auto a = sh_.Account) a->ResendPIN();
}
void settingsWindowCmds::VerifyAccountPIN(const std::string& pin) {
  if (auto a = sh_.Account) a->Verify(pin);
}
void settingsWindowCmds::SignOutAccount() {
  clearLinkClipboard();
  if (auto a = sh_.Account) a->SignOut();
}

#define SONAVEL_MANAGE(call)                           \
  do {                                                 \
    std::shared_ptr<AccountPort> a = sh_.Account;      \
    if (AccountManagePort* m = managePort(a)) m->call; \
  } while (0)

void settingsWindowCmds::RefreshAccountDevices() { SONAVEL_MANAGE(RefreshDevices()); }
void settingsWindowCmds::RevokeAccountDevice(const std::string& id) {
  SONAVEL_MANAGE(RevokeDevice(id));
}
void settingsWindowCmds::StartAccountLinkHost() { SONAVEL_MANAGE(StartLinkHost()); }
void settingsWindowCmds::ApproveAccountLink() {
  clearLinkClipboard();
  SONAVEL_MANAGE(ApproveLink());
}
void settingsWindowCmds::RejectAccountLink() {
  clearLinkClipboard();
  SONAVEL_MANAGE(RejectLink());
}
void settingsWindowCmds::BackAccountLinkHost() { SONAVEL_MANAGE(ParkLinkHost()); }
void settingsWindowCmds::CloseAccountAction() {
  clearLinkClipboard();
  SONAVEL_MANAGE(CancelManage());
}
void settingsWindowCmds::StartAccountEmailChange() { SONAVEL_MANAGE(StartEmailChange()); }
void settingsWindowCmds::SubmitAccountNewEmail(const std::string& email) {
  SONAVEL_MANAGE(SubmitNewEmail(email));
}
void settingsWindowCmds::BackAccountEmailChange() { SONAVEL_MANAGE(BackEmailChange()); }
void settingsWindowCmds::ConfirmAccountNewEmail(const std::string& pin) {
  SONAVEL_MANAGE(ConfirmNewEmail(pin));
}
void settingsWindowCmds::StartAccountDelete() { SONAVEL_MANAGE(StartDelete()); }
void settingsWindowCmds::ConfirmAccountDelete() {
  clearLinkClipboard();
  SONAVEL_MANAGE(ConfirmDelete());
}
void settingsWindowCmds::StartAccountLinkClaim() { SONAVEL_MANAGE(StartLinkClaim()); }
void settingsWindowCmds::SubmitAccountLink(const std::string& link) {
  SONAVEL_MANAGE(SubmitLink(link));
}

#undef SONAVEL_MANAGE

void settingsWindowCmds::CopyAccountLink() {
  std::shared_ptr<AccountPort> a = sh_.Account;
  AccountManagePort* m = managePort(a);
  if (m == nullptr) return;
  std::optional<account::LinkCopy> link = m->LinkForCopy();
  if (!link) return;
  if (!sh_.LinkClipboard) {
    if (!w_.clipboard) return;
    sh_.LinkClipboard = newLinkClipboard(w_.clipboard);
  }
  if (sh_.LinkClipboard->Copy(std::string(link->URL.Reveal()), link->ExpiresAt))
    m->MarkLinkCopied();
}

void settingsWindowCmds::ResetAccountStatistics() {
  std::shared_ptr<AccountSyncPort> sync = sh_.AccountSync;
  if (auto* r = dynamic_cast<AccountStatsResetPort*>(sync.get())) r->ResetStatistics();
}

// ---- the settings window's focus ----

void settingsWindows::trackSettingsFocus() {
  if (win_ == nullptr || focusHooked_) return;
  focusHooked_ = true;
  auto moved = [this](bool on) {
    sh_.settingsFocused.store(on);
    sh_.Changed();
  };
  win_->onFocus = [moved] { moved(true); };
  win_->onBlur = [moved] { moved(false); };
}

}  // namespace sonavel::shell
