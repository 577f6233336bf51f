// The account section of the settings window: the sign-in pages (offer
// card, e-mail entry, PIN entry), the problem texts and the blocks the
// account pages share. The pages read `AccountState` once per frame and
// answer only through the account commands of the settings command object.
//
//   ui::problemText(s, m.Account);   // "" when there is nothing to tell
//
// Thread safety: UI thread only; problemText is pure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/account_state.h"
#include "ui/focus_handover.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

// What the account pages keep across frames (field `acct` of Settings).
struct accountView {
  std::string email, pin, newEmail, link;
  bool confirmSignOut = false;
  int stage = 0;  // the last reset key
  int step = 0;   // the last Step seen
  int page = 0;   // the account-sync page: 0 none, 1 synced data, 2 this device only
  std::string focusKey;
  bool focus = false;  // the next field drawn takes the keyboard focus
  std::string announced;
  std::string stepNote;
  int linkTab = 0;
  std::string linkShown;
};

// The text of the state's problem; empty for none or a code without text.
std::string problemText(const strs& s, const AccountState& a);
// The key whose change resets the typed texts and the open confirmations.
int accountResetKey(const AccountState& a);
// Applies the step-change, reset-key and link-field rules of one frame.
void accountFrameRules(accountView& v, const AccountState& a);
// What the section shows, for the focus hand-over (focus_handover.h): each
// page with the element that takes the focus as it opens (its field or
// its safe button), the pages at rest with none (the focus goes back to
// where it was when they were left).
focusHandOver::View accountFocusView(const AccountState& a, const accountView& v);

// The sync status line's text; empty while sync is not active.
std::string syncStatusText(const AccountSync& y, const strs& s);
// The template of the language with every "{n}" replaced by n.
std::string syncCountText(std::string_view en, std::string_view ru, const strs& s, int64_t n);

// Shared blocks of the account pages.
framework::ui::El accountCardBox(framework::ui::Ctx& c, std::string_view key, const Palette& pal);
bool accountButton(framework::ui::Ctx& c, std::string_view key, std::string_view label,
                   bool primary, bool disabled, const Palette& pal);
void accountProblemLine(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                        const Palette& pal);

// The small controls the account pages share; each returns whether it was
// clicked in this frame and is enabled.
bool accountDangerButton(framework::ui::Ctx& c, std::string_view key, std::string_view label,
                         bool disabled, const Palette& pal);
bool accountBusyButton(framework::ui::Ctx& c, std::string_view key, std::string_view label,
                       bool busy, bool disabled, const Palette& pal);
bool accountButtonNamed(framework::ui::Ctx& c, std::string_view key, std::string_view label,
                        std::string_view name, bool disabled, const Palette& pal);
// The label colour on the danger fill: white or near-black, whichever
// contrasts more (white on a tie).
Color onDanger(const Palette& pal);
void accountCode(framework::ui::Ctx& c, std::string_view code, std::string_view caption, float k,
                 const Palette& pal);
void accountNoticeLine(framework::ui::Ctx& c, const strs& s, float k, const AccountState& a,
                       const Palette& pal);
// ---- the device-link stepper ----

enum stepState : int { stepUpcoming = 0, stepCurrent = 1, stepFinished = 2, stepStopped = 3 };

const std::vector<i18n>& linkHostSteps();
const std::vector<i18n>& linkClaimSteps();
// Before the current step: finished; after it (or no current step):
// upcoming; the current one: stopped, finished when last, else current.
stepState stepStateOf(int i, int current, int count, bool stopped);
std::string stepStateText(const strs& s, stepState st);
// "Step {n} of {total}: {name}, {state}", filled in one pass.
std::string stepLabel(const strs& s, int n, int total, std::string_view name, stepState st);
void stepMarker(framework::ui::Ctx& c, int n, stepState st, float k, const Palette& pal);
void accountStepper(framework::ui::Ctx& c, std::string_view key, const std::vector<i18n>& steps,
                    int current, bool stopped, const strs& s, float k, const Palette& pal);
void accountStepperVertical(framework::ui::Ctx& c, std::string_view key,
                            const std::vector<i18n>& steps, int current, bool stopped,
                            const strs& s, float k, const Palette& pal);
// Whole seconds left until the expiry (rounded up; 0 when none) and one
// redraw request for when the shown number next drops.
int64_t linkCountdown(framework::ui::Ctx& c, std::chrono::system_clock::time_point expiry,
                      std::chrono::system_clock::time_point now);
// Hours and minutes of the local time (09:05).
std::string accountClockTime(std::chrono::system_clock::time_point t);
// The block shown after the link was copied.
void accountLinkCopied(framework::ui::Ctx& c, const strs& s, float k, const AccountLink& link,
                       std::chrono::system_clock::time_point now, const Palette& pal);

// The sharing side's stepper step: Stage when set, else 3 in phase 3, 4
// in phase 4, 1 otherwise.
int linkHostStep(const AccountLink& l);
bool linkEnded(int phase);    // 5, 6, 7
bool linkRunning(int phase);  // 1, 2, 3

// A device's last activity as a local date (2025-03-07); empty for the zero time.
std::string accountDeviceDate(std::chrono::system_clock::time_point t);

}  // namespace sonavel::ui
