// One copy of the program's account side (client, session manager,
// controller) talking to the loopback fake service, wired as start-up wires
// it, for the controller tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "account/account_test_util.h"
#include "account/controller.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::account::testutil {

namespace fake = tools::fakeservice;

// A Service that can only tell whether accounts are offered (no Features).
class OfferOnly : public Service {
 public:
  explicit OfferOnly(Service& inner) : inner_(inner) {}
  base::Result<bool> AccountOffered(const base::Context& ctx) override {
    ++asked;
    return inner_.AccountOffered(ctx);
  }
  base::Result<PinAccepted> RequestPIN(const base::Context& ctx, std::string_view e) override {
    return inner_.RequestPIN(ctx, e);
  }
  base::Result<Tokens> Verify(const base::Context& ctx, std::string_view e, std::string_view p,
                              std::string_view l, std::string_view a) override {
    return inner_.Verify(ctx, e, p, l, a);
  }
  std::atomic<int> asked{0};

 private:
  Service& inner_;
};

struct ProgramOptions {
  std::string label = "Test laptop";
  bool manage = true;
  bool offerOnly = false;  // a Service without Features
  // Shared across "runs" of the program; made when null.
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<MemoryFlag> flag;
  std::shared_ptr<MemoryLinkSteps> steps;
  // Used instead of the memory doubles when set (they must outlive the program).
  platform::secrets::Store* secretStore = nullptr;
  SessionFlag* sessionFlag = nullptr;
  LinkStepStore* linkSteps = nullptr;
  // The origin the session manager and the signed-in calls use (the
  // availability check always uses the fake's); empty: the fake's.
  std::string apiOrigin;
};

class Program {
 public:
  Program(fake::FakeService& svc, base::FakeClock& clock, ProgramOptions o = {})
      : svc_(svc), clock_(clock), o_(std::move(o)) {
    if (!o_.store) o_.store = std::make_shared<MemoryStore>();
    if (!o_.flag) o_.flag = std::make_shared<MemoryFlag>();
    if (!o_.steps) o_.steps = std::make_shared<MemoryLinkSteps>();
    auto c = NewClient(svc.Origin(), svc.Transport(), "Sonavel/1 (+https://sonavel.invalid)");
    EXPECT_TRUE(c.has_value());
    client_ = std::move(*c);
    API* api = client_.get();
    ManageService* manage = client_.get();
    if (!o_.apiOrigin.empty()) {
      auto other = NewClient(o_.apiOrigin, svc.Transport(), "Sonavel/1");
      EXPECT_TRUE(other.has_value());
      apiClient_ = std::move(*other);
      api = apiClient_.get();
      manage = apiClient_.get();
    }
    platform::secrets::Store* store = o_.secretStore;
    if (!store) store = o_.store.get();
    manager_ = std::make_unique<account::Manager>(*api, *store, clock_);
    Service* service = client_.get();
    if (o_.offerOnly) {
      offerOnly_ = std::make_unique<OfferOnly>(*client_);
      service = offerOnly_.get();
    }
    c_ = NewController({.Service = service,
                        .Manage = o_.manage ? manage : nullptr,
                        .Manager = manager_.get(),
                        .Flag = o_.sessionFlag ? o_.sessionFlag : o_.flag.get(),
                        .DeviceLabel = o_.label,
                        .DeviceAttributes = R"({"os":"linux"})",
                        .Changed = [this] { ++changed_; },
                        .Clock = &clock_,
                        .StartTask = tasks_.Starter(),
                        .LinkSteps = o_.linkSteps ? o_.linkSteps : o_.steps.get()});
    c_->SetSessionObserver([this](const SessionEvent& e) { events_.Record("observer", e); });
    c_->SetListeners([this](const SessionEvent& e) { events_.Record("session", e); },
                     [this](const Features& f) {
                       std::scoped_lock l(mu_);
                       features_.push_back(f);
                     });
  }
  ~Program() {
    tasks_.WaitIdle();
    c_.reset();
  }

  Controller& C() { return *c_; }
  account::View V() { return c_->View(); }
  account::Manager& M() { return *manager_; }
  Client& Api() { return *client_; }
  Events& Ev() { return events_; }
  MemoryStore& Store() { return *o_.store; }
  MemoryFlag& Flag() { return *o_.flag; }
  MemoryLinkSteps& Steps() { return *o_.steps; }
  OfferOnly* Offer() { return offerOnly_.get(); }
  void Idle() { tasks_.WaitIdle(); }
  Tasks& TaskStarter() { return tasks_; }
  int Changed() { return changed_.load(); }
  std::vector<Features> FeatureCalls() {
    std::scoped_lock l(mu_);
    return features_;
  }

  // Offers the account (the first check) and signs in with the PIN the fake
  // mailed, as a user does.
  void SignIn(const std::string& email) {
    c_->CheckAvailability();
    Idle();
    c_->StartSignIn();
    c_->RequestPIN(email);
    Idle();
    ASSERT_EQ(V().Step, StepPIN) << "problem " << V().Problem;
    auto pin = svc_.Accounts().Pin(email);
    ASSERT_TRUE(pin);
    c_->Verify(*pin);
    Idle();
    ASSERT_EQ(V().Step, StepSignedIn) << "problem " << V().Problem;
  }

 private:
  fake::FakeService& svc_;
  base::FakeClock& clock_;
  ProgramOptions o_;
  Tasks tasks_;
  Events events_;
  std::atomic<int> changed_{0};
  std::mutex mu_;
  std::vector<Features> features_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Client> apiClient_;
  std::unique_ptr<OfferOnly> offerOnly_;
  std::unique_ptr<account::Manager> manager_;
  std::unique_ptr<Controller> c_;
};

// Lets a body the fake holds (Fault::Stall) go on, once its head is out:
// a release that comes before the stall began would release nothing.
inline void ReleaseHeld(fake::FakeService& svc) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (svc.Release() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no held answer to release";
    std::this_thread::yield();
  }
}

// A fake service whose link host is the build's product web host, on the
// test's clock.
inline std::unique_ptr<fake::FakeService> StartFake(base::FakeClock& clock) {
  auto svc = fake::FakeService::Start({.clock = &clock});
  EXPECT_TRUE(svc.has_value()) << (svc ? "" : svc.error().Text());
  if (!svc) return nullptr;
  (*svc)->Accounts().SetWebHost(std::string(ProductWebHost()));
  return std::move(*svc);
}

}  // namespace sonavel::account::testutil
