// The account section's record with 50 devices, a link and sync status,
// built from the controller's view (goal: under 20 µs).
#include <benchmark/benchmark.h>

#include "shell/settings/account_section.h"
#include "shell/account/accountsync_host.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;

// Stands in for the controller with a fixed view: the sign-in calls do nothing, and View returns v
// by value, so copying 50 devices is part of what the loop measures.
struct viewPort final : AccountPort {
  account::View v;
  void Back() override {}
  void Cancel() override {}
  void CheckAvailability() override {}
  void RequestPIN(std::string_view) override {}
  void ResendPIN() override {}
  void SignOut() override {}
  void StartSignIn() override {}
  void Verify(std::string_view) override {}
  account::View View() override { return v; }
};

// Implements the reset interface as well, so syncSnapshot has a statistics state to read, and
// reports a problem text that has to be turned into a code.
struct syncPort final : AccountSyncPort, AccountStatsResetPort {
  bool Offered() override { return true; }
  accountsync::Status Status() override {
    return {.State = accountsync::StateRetrying, .Problem = "network", .Pending = 4};
  }
  accountsync::ResetState StatsReset() override { return accountsync::ResetDone; }
  void ResetStatistics() override {}
};

void BM_AccountSnapshot(benchmark::State& state) {
  viewPort p;
  p.v.Offered = true;
  p.v.Step = account::StepSignedIn;
  p.v.Code = "K7QX-42PA";
  p.v.DevicesLoaded = true;
  const base::WallTime now = base::WallTime{} + 1'800'000'000s;
  // Built before the timed loop. Device 0 is the current one, and device i was last seen i hours
  // before now, so device 49 was seen 49 hours ago.
  for (int i = 0; i < 50; ++i)
    p.v.Devices.push_back({.ID = "dev_" + std::to_string(i),
                           .Label = "Device number " + std::to_string(i),
                           .Method = "pin",
                           .CreatedAt = now,
                           .LastSeenAt = now - std::chrono::hours(i),
                           .Current = i == 0});
  p.v.Link = {.Phase = account::LinkShown,
              .ExpiresAt = now + 60s,
              .Stage = account::StageCopied,
              .URL = account::LinkText("https://link.example/l#AAAAAAAAAAAAAAAAAAAAAA")};
  syncPort sync;
  // Each pass does one whole snapshot, view first and sync second; DoNotOptimize keeps the
  // compiler from dropping the unused result.
  for (auto _ : state) {
    ui::AccountState s = accountStateOf(p.View(), true);
    s.Sync = syncSnapshot(sync);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AccountSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::shell
