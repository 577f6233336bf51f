// View() as the account screens call it, every frame: signed in, with 50
// devices listed and a device link shown. The target is a median of at
// most 10 µs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "account/controller.h"
#include "fmt/format.h"

namespace sonavel::account {
namespace {

// An account service that answers what the signed-in view needs.
class Service50 : public Service, public ManageService {
 public:
  base::Result<bool> AccountOffered(const base::Context&) override { return true; }
  base::Result<PinAccepted> RequestPIN(const base::Context&, std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<Tokens> Verify(const base::Context&, std::string_view, std::string_view,
                              std::string_view, std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<std::vector<Device>> Devices(const base::Context&, std::string_view) override {
    std::vector<Device> out;
    base::WallTime t{std::chrono::seconds(1772323200)};
    for (int i = 0; i < 50; ++i) {
      // Index 7 yields dev_8k3j9x2q, the device ID given to the session below, and is also the one
      // marked current. The controller therefore has to move it to the front and reverse the rest,
      // from index 49 down to 0.
      out.push_back({.ID = fmt::format("dev_{}k3j9x2q", i + 1),
                     .Label = fmt::format("Sonavel on Linux ({})", i),
                     .Method = i % 2 ? "pin" : "link",
                     .CreatedAt = t,
                     .LastSeenAt = t + std::chrono::minutes(i),
                     .Current = i == 7});
    }
    return out;
  }
  // The expiry comes from the system clock because the controller is built without a `Clock`. Ten
  // minutes leaves room for the 30 s waits, so the link is still shown while `View` is timed.
  base::Result<LinkCreated> CreateLink(const base::Context&, std::string_view) override {
    std::string token(22, 'T');
    return LinkCreated{.ID = "lnk_1a2b3c",
                       .Token = base::Secret(token),
                       .URL = LinkText("https://sonavel.invalid/link#" + token),
                       .ExpiresAt = base::SystemClock().Now() + std::chrono::minutes(10)};
  }
  base::Result<std::vector<LinkPending>> PendingLinks(const base::Context&,
                                                      std::string_view) override {
    // No link is reported as pending, so the host side has no claiming device to present for
    // approval.
    return std::vector<LinkPending>{};
  }
  base::Result<Tokens> CompleteLink(const base::Context&, std::string_view,
                                    std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<void> ConfirmEmailChange(const base::Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return NewError(KindServerError);
  }
  // Not needed by the benchmark: it neither approves nor rejects the link, and destroying the
  // controller sends no decision.
  base::Result<void> DecideLink(const base::Context&, std::string_view, bool,
                                std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<void> DeleteAccount(const base::Context&, std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<account::LinkState> LinkState(const base::Context&, std::string_view,
                                             std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<account::Reauth> Reauthenticate(const base::Context&, std::string_view,
                                               std::string_view, std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<LinkClaim> RedeemLink(const base::Context&, std::string_view, std::string_view,
                                     std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<PinAccepted> RequestEmailChange(const base::Context&, std::string_view,
                                               std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<void> RevokeDevice(const base::Context&, std::string_view,
                                  std::string_view) override {
    return NewError(KindServerError);
  }
};

// The session's access token is given 3600 s of life, so the benchmark does not depend on a
// working refresh.
class NoRefresh : public API {
 public:
  base::Result<Tokens> Refresh(const base::Context&, std::string_view) override {
    return NewError(KindServerError);
  }
  base::Result<void> RevokeDevice(const base::Context&, std::string_view,
                                  std::string_view) override {
    return NewError(KindServerError);
  }
};

// Keeps nothing despite its name: `Set` reports success and drops the value, and `Get` finds
// nothing. The signed-in state can only come from the tokens handed to `Begin`.
class MemoryStore : public platform::secrets::Store {
 public:
  base::Result<void> Delete(std::string_view, std::string_view) override {
    return platform::secrets::ErrNotFound;
  }
  base::Result<base::Secret> Get(std::string_view, std::string_view) override {
    return platform::secrets::ErrNotFound;
  }
  base::Result<void> Set(std::string_view, std::string_view, const base::Secret&) override {
    return base::Ok();
  }
};

void BM_ViewSignedInWith50DevicesAndALink(benchmark::State& state) {
  // Declaration order matters here: `c` comes after the service, the Manager, the mutex and the
  // condition variable, so it is destroyed before them and its tasks end while they still exist.
  Service50 service;
  NoRefresh api;
  MemoryStore store;
  Manager manager(api, store);
  Tokens t;
  t.AccessToken = base::Secret(std::string(43, 'a'));
  t.RefreshToken = base::Secret(std::string(43, 'r'));
  t.AccessExpiresIn = 3600;
  t.DeviceID = "dev_8k3j9x2q";
  t.AccountID = "acc_1a2b3c";
  t.AccountCode = "ABCD-EFGH";
  // The result is not examined here; a session that failed to start shows up in the StepSignedIn
  // check before the timed loop.
  manager.Begin(t);

  std::mutex mu;
  std::condition_variable cv;
  auto c =
      NewController({.Service = &service, .Manage = &service, .Manager = &manager, .Changed = [&] {
                       // Taking `mu` closes the gap between testing the predicate and going to
                       // sleep, in which a notification would be lost. The predicate calls `View`
                       // while holding this mutex, which cannot deadlock because the controller
                       // calls `Changed` with its own mutex free.
                       std::scoped_lock l(mu);
                       cv.notify_all();
                     }});
  // Gives up silently after 30 s; the check of the finished view catches a timeout.
  auto waitFor = [&](auto pred) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return pred(c->View()); });
  };
  c->CheckAvailability();
  // `DevicesLoaded` turns true slightly before the load is counted as finished, so both are
  // awaited to keep that task out of the timing.
  waitFor([](const View& v) { return v.DevicesLoaded && !v.DevicesLoading; });
  c->StartLinkHost();
  waitFor([](const View& v) { return v.Link.Phase == LinkShown; });
  View v = c->View();
  // Without this check a half-built view, with fewer devices or no link, would be timed and look
  // faster than the real one.
  if (v.Devices.size() != 50 || v.Link.URL.Empty() || v.Step != StepSignedIn) {
    state.SkipWithError("the signed-in view did not come up");
    return;
  }
  for (auto _ : state) {
    // The copy is made and destroyed in each pass, so the time includes allocating and freeing the
    // 50 device records.
    View view = c->View();
    benchmark::DoNotOptimize(view);
  }
}
// Each of the five repetitions builds its own controller, and the display shows only aggregates,
// among them the median that the target refers to.
BENCHMARK(BM_ViewSignedInWith50DevicesAndALink)->Repetitions(5)->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace sonavel::account
