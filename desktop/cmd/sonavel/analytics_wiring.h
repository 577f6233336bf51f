// Start-up's usage-analytics client: its configuration from the build's key
// and switch, and the client with the catalog's kill switch applied.
//
//   auto client = startup::newAnalytics(configDir, version, [&] { return locale(); });
//   shell->Telemetry = shell::AnalyticsTelemetry(client);
//   client->Start();  ...  client->Close();
//
// An empty key or a switch other than exactly "on" leaves analytics off; the
// client still exists and accepts calls.
//
// Threads: the start-up thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/client.h"
#include "base/secret.h"

namespace sonavel::startup {

// `configDir` is the user configuration folder (empty: unknown, no files).
analytics::Config analyticsConfig(const base::Secret& key, std::string_view switchText,
                                  const std::filesystem::path& configDir, std::string_view version,
                                  std::string_view os);

// The client over `cfg`; with a catalog folder, its stored kill switch is
// applied before anything is sent.
std::shared_ptr<analytics::Client> newAnalyticsClient(const std::filesystem::path& catalogDir,
                                                      analytics::Config cfg);

// What a test build stands for the outside analytics service (a build
// carries no key of its own): a test key and the test service's batch
// endpoint.
struct analyticsStandIn {
  base::Secret key;
  std::string endpoint;
};

// The build's key and switch (or, with `standIn`, its key, on, and its
// endpoint), <config>/Sonavel/analytics, the kernel release and `language`
// as the UI locale.
std::shared_ptr<analytics::Client> newAnalytics(const std::filesystem::path& configDir,
                                                std::string_view version,
                                                std::function<std::string()> language,
                                                const analyticsStandIn* standIn = nullptr);

}  // namespace sonavel::startup
