// The controller's state and steps, shared by its files: life, shared steps,
// session and devices (controller.cpp), availability, restore and PIN
// sign-in (signin.cpp), device links (link.cpp), e-mail change, deletion and
// re-authentication (actions.cpp).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/controller.h"

namespace sonavel::account {

// The signed-in action waiting for a fresh PIN.
enum action : int {
  actionApproveLink = 1,
  actionEmailChange = 2,
  actionDelete = 3,
};

struct reauthState {
  action act = actionApproveLink;
  std::string linkID;  // the hosted link waiting for approval
  std::string email;   // the new address waiting to be requested
};

// The link this device created.
struct hostedLink {
  std::string id;
  base::Secret token;  // emptied once a device claimed the link
  LinkText url;        // emptied once a device claimed the link
  base::WallTime expires{};
};

// The link this device redeemed.
struct claimedLink {
  std::string id;
  base::Secret pollSecret;
  base::WallTime expires{};
};

// The signed-in area and the link flows; reset as a whole at sign-out and
// session end (linkGen and actGen then advance by one).
struct manageState {
  Mode mode = ModeNone;
  std::string deviceID;  // this device in the active session
  std::vector<Device> devices;
  bool devicesLoaded = false;
  LinkView link;  // URL and Stage are filled by View
  std::optional<hostedLink> host;
  std::optional<claimedLink> claim;
  uint64_t linkGen = 0;
  StopFunc stopPoll, stopExpiry;
  EmailPhase emailPhase = EmailEnterAddress;
  std::string newEmail;
  std::optional<reauthState> reauth;
  bool parked = false;
  LinkStage stage = StageNone;
  Notice notice = NoticeNone;
  uint64_t actGen = 0;
};

struct Controller::Core : std::enable_shared_from_this<Controller::Core> {
  explicit Core(Config c);

  // ---- configuration; immutable after construction ----
  Config cfg;  // Changed, OnSession and OnFeatures are read under mu (SetListeners)
  base::Clock* clock = nullptr;
  account::Manager& manager;
  FeatureService* features = nullptr;  // cfg.Service when it implements FeatureService
  base::Context root;                  // ends when the controller closes
  base::CancelFunc cancelRoot;

  // ---- life: tasks and timer callbacks under way ----
  std::mutex lifeMu;
  bool closed = false;  // guarded by lifeMu
  int running = 0;      // guarded by lifeMu
  std::condition_variable idle;

  // ---- state ----
  mutable std::mutex mu;
  std::function<void(const SessionEvent&)> observer;  // guarded by mu
  int devLoading = 0;                                 // guarded by mu
  bool offered = false;                               // guarded by mu
  bool syncOffer = false;                             // guarded by mu
  std::optional<base::WallTime> checkedAt;            // guarded by mu
  bool restored = false;                              // guarded by mu
  Step step = StepIdle;                               // guarded by mu
  bool busy = false;                                  // guarded by mu
  account::Problem problem = ProblemNone;             // guarded by mu
  base::Duration wait{0};                             // guarded by mu
  std::string email;                                  // guarded by mu
  base::WallTime resendAt{};                          // guarded by mu
  bool signedIn = false;                              // guarded by mu
  std::string accountID;                              // guarded by mu
  std::string code;                                   // guarded by mu
  bool persisted = true;                              // guarded by mu
  uint64_t flow = 0;                                  // guarded by mu
  StopFunc stopTimer;                                 // guarded by mu
  uint64_t stepSeq = 0;                               // guarded by mu (taken with it held)
  manageState mx;                                     // guarded by mu
  // The account of the session that ended last, for a deletion learnt after
  // the service had already ended the session.
  std::string endedAccountID;  // guarded by mu

  std::mutex stepMu;      // orders link-step writes; never held with mu
  uint64_t stepDone = 0;  // guarded by stepMu

  // ---- running things ----
  // Starts `fn` as a task of the controller (nothing once closed).
  void go(std::function<void()> fn);
  // Arms a timer whose callback runs only while the controller lives.
  StopFunc after(base::Duration d, std::function<void(Core&)> fn);
  bool enter();
  void leave();
  bool isClosed();
  void close();
  base::WallTime now() const { return cfg.Now(); }
  // A context of the controller with the 45 s deadline of a service call.
  std::pair<base::Context, base::CancelFunc> callContext();

  // ---- shared steps ----
  void changed();
  void emitEvent(SessionEvent ev);
  void resetFlowLocked();
  void resetManageLocked();
  void stopLinkTimersLocked();
  bool handleDead(const base::Error& err, Notice notice, bool local);
  void endSession(Notice notice, bool local);
  void loadDevices();
  void runLoadDevices();
  base::Error bearerCall(
      const std::function<base::Error(const base::Context&, std::string_view)>& call);
  base::Error pinCall(
      const std::function<base::Error(const base::Context&, std::string_view)>& call);
  bool actionGuardLocked() const;

  // ---- sign-in ----
  void checkAvailability();
  void runCheck();
  void restore();
  void startPINRequestLocked(std::string address);
  void armResendLocked(base::Duration d);
  void runVerify(uint64_t flowAt, std::string address, std::string pin);
  void finishSignIn(const Tokens& tokens);
  void managerEnded(const std::string& accountID);
  void managerCode(const std::string& accountID, const std::string& newCode);
  void revokeDevice(std::string deviceID);
  void cancelManage();
  void signOut();

  // ---- device links (link.cpp) ----
  void startLinkHost();
  void finishCreate(uint64_t gen, uint64_t epoch, const base::Error& err,
                    std::optional<LinkCreated> created);
  void armPollLocked(uint64_t gen, void (Core::*step)(uint64_t));
  void pollHost(uint64_t gen);
  void finishPoll(uint64_t gen, uint64_t epoch, const base::Error& err,
                  const std::vector<LinkPending>& pending);
  void decideLink(bool approve, bool afterReauth);
  void finishDecide(uint64_t gen, uint64_t epoch, bool approve, bool afterReauth,
                    const std::string& linkID, const base::Error& err);
  void endHostLocked();
  void closeLinkLocked();
  void submitLink(std::string_view pasted);
  void finishRedeem(uint64_t gen, base::Result<LinkClaim> claim);
  void pollClaim(uint64_t gen);
  void finishClaimPoll(uint64_t gen, base::Result<account::LinkState> state);
  void claimResultLocked(LinkPhase phase, account::Problem p);
  void finishComplete(uint64_t gen, base::Result<Tokens> tokens);
  void saveStepLocked();
  void clearStepLocked();
  void queueStepLocked(std::optional<LinkStepRecord> record);
  std::optional<LinkStepRecord> loadStep();
  void dropStep();
  void restoreStepLocked(const std::optional<LinkStepRecord>& record);

  // ---- e-mail change, deletion, re-authentication (actions.cpp) ----
  void deleteAccount(bool afterReauth);
  void finishDelete(uint64_t gen, uint64_t epoch, bool afterReauth, const base::Error& err);
  void rereadAfterDelete(uint64_t gen, uint64_t epoch);
  void requestEmail(std::string address, bool afterReauth);
  void finishEmailRequest(uint64_t gen, uint64_t epoch, const std::string& address,
                          bool afterReauth, const base::Error& err);
  void confirmNewEmail(std::string_view pin);
  void finishEmailConfirm(uint64_t gen, uint64_t epoch, const base::Error& err);
  void runReauth(uint64_t flowAt, std::string address, std::string pin);
  void finishReauth(uint64_t flowAt, uint64_t epoch, const base::Error& err, bool tokenError,
                    const std::optional<Reauth>& reauth);
  void resume(const reauthState& st);
};

// True when KindOf(err) is one of `kinds`.
bool isKind(const base::Error& err, std::initializer_list<Kind> kinds);

}  // namespace sonavel::account
