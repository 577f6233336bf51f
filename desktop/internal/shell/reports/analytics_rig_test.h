// The real analytics client sending to the loopback fake service's
// analytics endpoint on a fake clock, for the telemetry tests that follow
// events all the way to the service.
//
//   AnalyticsRig rig;
//   ASSERT_NO_FATAL_FAILURE(rig.Start(dir.Path()));
//   ... play; rig.clock.Advance(60s); EXPECT_EQ(rig.NextWait(), 60s);
//   std::vector<json> events = rig.Events();   // every body passed the request check
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/client.h"
#include "analytics/validate.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "testing/matchers.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::shell::testsupport {

struct AnalyticsRig {
  static constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

  base::FakeClock clock{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) +
                        std::chrono::hours(9)};
  std::unique_ptr<tools::fakeservice::FakeService> svc;
  base::Queue<base::Duration> waits{base::Queue<base::Duration>::kUnbounded};
  std::shared_ptr<analytics::Client> client;

  // Starts the fake service and the client with consent, its queue under
  // `dir`; returns once the client waits its first minute.
  void Start(const std::filesystem::path& dir) {
    auto s = tools::fakeservice::FakeService::Start({.clock = &clock});
    ASSERT_THAT(s, ::sonavel::testing::IsOk());
    svc = std::move(*s);
    svc->Analytics().SetAPIKey(kKey);
    client = analytics::Client::New(
        {.APIKey = base::Secret(std::string_view(kKey)),
         .Enabled = true,
         .Dir = dir / "analytics",
         .Version = "v1.4.2",
         .HostOS = "linux",
         .OSVersion = "6.8.0",
         .Language = [] { return std::string("en_US.UTF-8"); },
         .HTTPClient = analytics::HTTPClientConfig{svc->Transport(), std::chrono::seconds(30)},
         .Endpoint = svc->Url("/2/httpapi"),
         .Clock = &clock,
         .Emit =
             [](diag::Event e) { ADD_FAILURE() << "analytics report: " << e.Ev << " " << e.Code; },
         .OnWait = [this](base::Duration d) { (void)waits.TryPush(d); }});
    client->SetConsent(true);
    client->Start();
    ASSERT_EQ(NextWait(), std::chrono::seconds(60));
  }

  // The client's next wait; -1 when none comes within 30 s.
  base::Duration NextWait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(30));
    auto d = waits.Pop(ctx);
    cancel();
    return d ? *d : base::Duration{-1};
  }

  // Every event the service received, in order; each body must pass the
  // program's own request check.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    for (const auto& x : svc->Requests("analytics")) {
      EXPECT_THAT(analytics::ValidateRequest(x.request.body), ::sonavel::testing::IsOk());
      const nlohmann::json body = nlohmann::json::parse(x.request.body);
      for (const nlohmann::json& e : body["events"]) events.push_back(e);
    }
    return events;
  }
};

}  // namespace sonavel::shell::testsupport
