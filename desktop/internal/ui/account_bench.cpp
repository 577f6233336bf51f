// The account section's heaviest page: signed in, 50 devices and a parked
// link, one settings frame built, laid out and painted at 720 × 520
// (goal: under 4 ms at 1×, 8 ms at 2×).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "framework/testkit/harness.h"
#include "ui/settings.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using namespace std::chrono_literals;

// Times full settings frames with the account section open, using commands that do nothing, so the
// cost measured is that of building and rendering. The benchmark fills one SettingsModel, hands it
// to Settings through a callback and runs the same frame function first as warm-up and then in the
// timed loop. The account interfaces are implemented next to SettingsCommands because views look
// for such capabilities on the command object with dynamic_cast.
struct cmds : SettingsCommands, accountCommands, accountManageCommands, accountStatsCommands {
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
  void StartAccountSignIn() override {}
  void CancelAccountSignIn() override {}
  void BackAccountSignIn() override {}
  void RequestAccountPIN(const std::string&) override {}
  void ResendAccountPIN() override {}
  void VerifyAccountPIN(const std::string&) override {}
  void SignOutAccount() override {}
  void RefreshAccountDevices() override {}
  void RevokeAccountDevice(const std::string&) override {}
  void StartAccountLinkHost() override {}
  void CopyAccountLink() override {}
  void ApproveAccountLink() override {}
  void RejectAccountLink() override {}
  void BackAccountLinkHost() override {}
  void CloseAccountAction() override {}
  void StartAccountEmailChange() override {}
  void SubmitAccountNewEmail(const std::string&) override {}
  void BackAccountEmailChange() override {}
  void ConfirmAccountNewEmail(const std::string&) override {}
  void StartAccountDelete() override {}
  void ConfirmAccountDelete() override {}
  void StartAccountLinkClaim() override {}
  void SubmitAccountLink(const std::string&) override {}
  void ResetAccountStatistics() override {}
};

void BM_AccountSignedInFrame(benchmark::State& state) {
  // range(0) is the "scale" argument registered below, 1 or 2.
  testkit::Harness h({.size = {720, 520}, .scale = float(state.range(0))});
  cmds c;
  SettingsModel m;
  m.Platform = "linux";
  AccountState& a = m.Account;
  a.Offered = true;
  a.Step = 3;
  a.Code = "K7QX-42PA";
  a.Persisted = true;
  a.WindowActive = true;
  a.Mode = 1;
  a.LinkParked = true;
  // For the sharing side, Phase 2 with Stage 2 is a link that was already copied.
  a.Link = {.Phase = 2, .Stage = 2};
  a.DevicesLoaded = true;
  a.Sync = {.Offered = true, .Active = true, .Pending = 2};
  const auto now = std::chrono::system_clock::now();
  // Device i was last seen i hours ago, so the rows differ in label and time; dev_0 alone is the
  // current device.
  for (int i = 0; i < 50; ++i)
    a.Devices.push_back({.ID = "dev_" + std::to_string(i),
                         .Label = "Device number " + std::to_string(i),
                         .LastSeen = now - std::chrono::hours(i),
                         .Current = i == 0});
  // The lambda returns the model by value, so a call copies the 50 devices too.
  Settings s([&] { return m; }, &c);
  s.Open("account");
  auto frame = [&] {
    // Moves the harness clock on by about one frame at 60 Hz.
    h.Advance(16ms);
    h.Build([&](framework::ui::Ctx& ctx) { s.View(ctx); });
    benchmark::DoNotOptimize(h.Render());
  };
  // These frames run before the timed loop, which keeps first-use work out of the result.
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
}
BENCHMARK(BM_AccountSignedInFrame)
    ->ArgNames({"scale"})
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
