// The account controller: the state machine behind the account screens.
// It offers the account when the service says so, brings back the stored
// session at start, signs the user in with an e-mail PIN or a device link,
// lists and revokes devices, links new devices, changes the e-mail address,
// deletes the account, asks for a fresh PIN when the service demands one,
// and ends the signed-in state when the service declares the session dead.
//
//   auto c = account::NewController({
//       .Service = client.get(), .Manage = client.get(), .Manager = &manager,
//       .Flag = &sessionFlag, .DeviceLabel = "Sonavel on Linux",
//       .DeviceAttributes = attributesJSON,
//       .Changed = [&] { shell.Changed(); },
//       .StartTask = [](std::function<void()> fn) { diag::StartTask("account", std::move(fn)); },
//       .LinkSteps = &linkSteps});
//   c->SetListeners(queueForAccountSync, featureHandler);
//   c->CheckAvailability();
//   ... every frame: account::View v = c->View();
//   ... one screen command, one method: c->StartSignIn(); c->RequestPIN(typed); c->Verify(pin);
//
// Commands return at once and never fail: a command whose condition does
// not hold does nothing (and does not call Changed); service calls run in
// tasks started with `StartTask`, each under a 45 s deadline, and their
// results come back into finishing steps that first check that they still
// belong to the current flow (the sign-in flow, the link flow, the signed-in
// action, the Manager's session epoch) and are dropped silently otherwise.
// Service errors never move a flow: it stays where it was with a `Problem`
// (and a `Wait` where the service named one) until the user repeats the
// command; the problem is cleared when the next request of the flow starts.
//
// What the screens see is the `View` snapshot; every change they can see is
// followed by `Changed`. Session changes are reported as `SessionEvent`s to
// the session listener and then to the observer, in order, on the task that
// caused them.
//
// Secrets: link addresses, link tokens and poll secrets stay in memory; the
// flag and the link-step records hold none. `LinkText` prints redacted.
//
// Threads: every method may be called from any thread (the shell calls the
// commands from the UI thread). One private mutex guards the state; it is
// never held across a service call, a Manager call or a listener call, so
// the Manager may call back at any time. It is held while timers are armed
// or stopped and while link-step writes are handed to `StartTask`, so
// `AfterFunc` and `StartTask` must return without running what they are
// given. `Changed` is called from the UI thread and from tasks. The
// destructor stops the timers, cancels the calls under way and waits for the
// controller's tasks and timer callbacks to end; no listener is called once
// it has begun. The Manager, the services, the flag and the link-step store
// must outlive the Controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/client.h"
#include "account/manager.h"
#include "base/clock.h"

namespace sonavel::account {

// ---- Enumerations (their values are fixed: the shell hands them on) ----

enum Step : int {
  StepIdle = 0,        // no flow open: the offer, or the signed-in view
  StepEmail = 1,       // entering the e-mail address (also the first step of a re-authentication)
  StepPIN = 2,         // entering the PIN
  StepSignedIn = 3,    // reported by View only
  StepLinkEnter = 4,   // link claim: pasting the link
  StepLinkWait = 5,    // link claim: waiting for approval
  StepLinkResult = 6,  // link claim ended
};

enum Mode : int {
  ModeNone = 0,         // nothing open
  ModeLinkHost = 1,     // linking a new device
  ModeEmailChange = 2,  // e-mail change
  ModeDelete = 3,       // account deletion
};

enum Notice : int {
  NoticeNone = 0,
  NoticeDeleted = 1,       // the account was deleted
  NoticeSessionEnded = 2,  // the service ended this session
  NoticeEmailChanged = 3,  // the e-mail address changed
};

enum LinkPhase : int {
  LinkNone = 0,
  LinkCreating = 1,          // host: the link is being created
  LinkShown = 2,             // host: the link can be copied; polling for a claim
  LinkClaimed = 3,           // host: a device claimed it; code and label shown for approval
  LinkApproved = 4,          // host: approved; the new device may sign in
  LinkRejected = 5,          // host: rejected; claim side: the other device rejected
  LinkEnded = 6,             // expired, vanished, used, or lost by a restart (Restarted)
  LinkFailed = 7,            // an error, with a Problem
  LinkAwaitingApproval = 8,  // claim side: comparison code shown, polling
  LinkCompleting = 9,        // claim side: approved, completing the sign-in
};

enum LinkStage : int {
  StageNone = 0,
  StageCreated = 1,   // the host started a link
  StageCopied = 2,    // the link went to the clipboard
  StageClaimed = 3,   // a device claimed it
  StageApproved = 4,  // the host approved it
};

enum EmailPhase : int {
  EmailEnterAddress = 0,  // the new address is being entered
  EmailConfirmPIN = 1,    // the service mailed a PIN to the new address
};

enum Problem : int {
  ProblemNone = 0,
  ProblemEmailInvalid = 1,           // the address fails NormalizeEmail
  ProblemEmailNotASCII = 2,          // NormalizeEmail fails with ErrNonASCIIEmail
  ProblemPINForm = 3,                // the PIN is not 6 digits
  ProblemPINRejected = 4,            // KindUnauthorized for a PIN request or check
  ProblemRateLimited = 5,            // KindRateLimited; Wait = its RetryAfter
  ProblemUnreachable = 6,            // KindNoAnswer outside a PIN check
  ProblemPINNoAnswer = 7,            // KindNoAnswer during a PIN check (or its answer lost)
  ProblemUnavailable = 8,            // KindNotFound, or KindUnavailable outside a PIN check
  ProblemOther = 9,                  // any other error
  ProblemSecretStore = 10,           // the stored session could not be removed
  ProblemDevicesLoad = 11,           // the device list could not be loaded
  ProblemRevokeNoAnswer = 12,        // a revoke got no usable answer; the device is still listed
  ProblemReauthStillRequired = 13,   // KindReauthRequired right after a re-authentication
  ProblemLinkQuota = 14,             // KindLinkQuota
  ProblemNotALink = 15,              // the pasted text is no device link
  ProblemLinkInvalid = 16,           // redeeming a link failed with KindUnauthorized
  ProblemLinkNoAnswer = 17,          // redeeming or completing a link got no usable answer
  ProblemEmailChangeRefused = 18,    // confirming an e-mail change failed with KindConflict
  ProblemDeleteNoAnswerExists = 19,  // a deletion's answer was lost and the account still answers
  ProblemDeleteUnknown = 20,         // a deletion's answer was lost and the check failed too
  ProblemPINBusy = 21,               // KindUnavailable during a PIN check; Wait = RetryAfter
  ProblemLinkBusy = 22,              // redeeming failed with KindUnavailable; Wait = RetryAfter
  ProblemNotSent = 23,               // KindNoAnswer with NotSent: nothing was sent
};

enum SessionEventKind : int {
  SessionSignedIn = 1,       // by PIN, by link, or restored (Restored true)
  SessionSignedOut = 2,      // the user signed out
  SessionEnded = 3,          // the service ended the session
  SessionDeleted = 4,        // the account was deleted
  SessionDeleteUnknown = 5,  // a deletion's outcome could not be found out
  SessionCodeChanged = 6,    // the account code changed
};

// ---- Records ----

struct SessionEvent {
  SessionEventKind Kind = SessionSignedIn;
  std::string AccountID;
  std::string AccountCode;  // the code shown when the event was emitted
  bool Restored = false;
  bool operator==(const SessionEvent&) const = default;
};

// The device link shown in the signed-in area or on the claim side.
struct LinkView {
  LinkPhase Phase = LinkNone;
  std::string Code;   // comparison code
  std::string Label;  // the other device's label
  base::WallTime ExpiresAt{};
  LinkStage Stage = StageNone;
  LinkText URL;  // the link to copy, while it is shown on the host
  bool Restarted = false;
};

// The persisted stage of a host link (no secret in it).
struct LinkStepRecord {
  LinkStage Stage = StageNone;
  base::WallTime SavedAt{};
  base::WallTime ExpiresAt{};  // the epoch until the service named the expiry
  bool operator==(const LinkStepRecord&) const = default;
};

// What the screens read every frame: a value copy they may keep.
struct View {
  bool Offered = false;
  account::Step Step = StepIdle;  // StepSignedIn when signed in with no re-authentication open
  bool Busy = false;
  account::Problem Problem = ProblemNone;
  base::Duration Wait{0};  // how long the service asked to wait
  std::string Email;       // the address the PIN was sent to
  base::WallTime ResendAt{};
  std::string Code;  // the account code
  bool Persisted = true;
  account::Mode Mode = ModeNone;
  bool LinkParked = false;
  bool Reauth = false;
  std::vector<Device> Devices;  // current device first, then newest seen
  bool DevicesLoaded = false;
  bool DevicesLoading = false;
  std::string CurrentDeviceID;
  LinkView Link;
  account::EmailPhase EmailPhase = EmailEnterAddress;
  std::string NewEmail;
  account::Notice Notice = NoticeNone;
};

// A link to copy: its address and expiry.
struct LinkCopy {
  LinkText URL;
  base::WallTime ExpiresAt{};
};

// ---- What the controller consumes ----

// Remembers across runs that a session was stored (a file of start-up).
class SessionFlag {
 public:
  virtual ~SessionFlag() = default;
  virtual bool Has() = 0;
  virtual void Set(bool stored) = 0;
};

// The persisted stage of a host link (a file of start-up). Failures are
// the store's own business: none is reported.
class LinkStepStore {
 public:
  virtual ~LinkStepStore() = default;
  virtual void Clear() = 0;
  // Nothing when there is no readable record.
  virtual std::optional<LinkStepRecord> Load() = 0;
  virtual void Save(const LinkStepRecord& record) = 0;
};

// Stops a timer armed with Config::AfterFunc.
using StopFunc = std::function<void()>;

struct Config {
  // Sign-in calls; unset: no availability check (the account is never offered).
  account::Service* Service = nullptr;
  // Signed-in and link calls; unset: no devices, links, e-mail change or deletion.
  ManageService* Manage = nullptr;
  // Required.
  account::Manager* Manager = nullptr;
  // Unset: the restore always looks for a stored session.
  SessionFlag* Flag = nullptr;
  // Sent with Verify and RedeemLink.
  std::string DeviceLabel;
  std::string DeviceAttributes;  // a raw JSON value, or empty
  // Told after every change the screens can see; from any thread.
  std::function<void()> Changed;
  // The clock of deadlines and, unless these are set, of Now and AfterFunc.
  // Null: the system clock.
  base::Clock* Clock = nullptr;
  std::function<base::WallTime()> Now;
  // Runs the function once, on its own task, after the delay; never inside
  // the call.
  std::function<StopFunc(base::Duration, std::function<void()>)> AfterFunc;
  // Starts a background task; must not run the function inside the call.
  // Default: base::StartTask("account", fn).
  std::function<void(std::function<void()>)> StartTask;
  // The session listener (account sync); SetListeners replaces it.
  std::function<void(const SessionEvent&)> OnSession;
  // Unset: no link step is persisted.
  LinkStepStore* LinkSteps = nullptr;
  // Told the feature switches after each successful availability check.
  std::function<void(const account::Features&)> OnFeatures;
};

class Controller {
 public:
  // See NewController.
  explicit Controller(Config cfg);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Wiring ----
  // Replaces the session and feature listeners.
  void SetListeners(std::function<void(const SessionEvent&)> onSession,
                    std::function<void(const account::Features&)> onFeatures);
  // The second session listener, told after the first.
  void SetSessionObserver(std::function<void(const SessionEvent&)> observer);
  account::Manager& Manager();

  // ---- Reading ----
  account::View View() const;
  // The service offers accounts and account sync (last successful check).
  bool AccountSyncOffered() const;
  // The account signed in on this device, as this controller saw it begin
  // or restored it; nullopt when signed out. It never waits for the
  // session's secret store (a keyring's password prompt may hold a sign-in
  // there for minutes), so the UI thread may ask.
  std::optional<std::string> SignedInAccount() const;

  // ---- Sign-in ----
  // At most one check per 10 minutes (failed ones included); the first
  // positive one restores the stored session.
  void CheckAvailability();
  void StartSignIn();
  // Closes a re-authentication, or a sign-in or link-claim flow.
  void Cancel();
  void Back();
  void RequestPIN(std::string_view address);
  void ResendPIN();
  void Verify(std::string_view pin);
  void SignOut();

  // ---- Signed in ----
  void RefreshDevices();
  // This device's ID signs out instead; a malformed ID is ignored.
  void RevokeDevice(std::string_view deviceID);
  // Closes the signed-in action (rejecting a shown or claimed link at the service).
  void CancelManage();

  // ---- Device links, host side ----
  void StartLinkHost();
  std::optional<LinkCopy> LinkForCopy() const;
  void MarkLinkCopied();
  void ApproveLink();
  void RejectLink();
  void ParkLinkHost();

  // ---- Device links, claim side ----
  void StartLinkClaim();
  void SubmitLink(std::string_view pasted);

  // ---- E-mail change and deletion ----
  void StartDelete();
  void ConfirmDelete();
  void StartEmailChange();
  void SubmitNewEmail(std::string_view address);
  void BackEmailChange();
  void ConfirmNewEmail(std::string_view pin);

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // immutable pointer; shared with tasks and timers
};

// ---- Errors as problems ----

struct ProblemWait {
  account::Problem Problem = ProblemNone;
  base::Duration Wait{0};
  bool operator==(const ProblemWait&) const = default;
};
// The sign-in flow's reading of an error; `verifying` during a PIN check.
// KindUnauthorized: ProblemPINRejected; KindNotFound: ProblemUnavailable;
// KindRateLimited: ProblemRateLimited with its wait; KindUnavailable:
// ProblemPINBusy when verifying, else ProblemUnavailable, with its wait;
// KindNoAnswer: ProblemNotSent when nothing was sent, else ProblemPINNoAnswer
// when verifying, else ProblemUnreachable; anything else ProblemOther.
ProblemWait problemOf(const base::Error& err, bool verifying);
// The signed-in actions' reading (they retried KindUnauthorized already):
// KindNotFound: ProblemUnavailable; KindRateLimited, KindUnavailable: as
// above with the wait; KindNoAnswer: ProblemUnreachable; KindLinkQuota:
// ProblemLinkQuota; anything else ProblemOther.
ProblemWait actionProblem(const base::Error& err);

// Builds the controller: fills the defaults of Clock, Now, AfterFunc and
// StartTask, and registers itself as the Manager's session-ended and
// account-code callbacks. `cfg.Manager` must be set.
std::unique_ptr<Controller> NewController(Config cfg);

}  // namespace sonavel::account
