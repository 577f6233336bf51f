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

// The build's key and switch, <config>/Sonavel/analytics, the kernel
// release and `language` as the UI locale.
std::shared_ptr<analytics::Client> newAnalytics(const std::filesystem::path& configDir,
                                                std::string_view version,
                                                std::function<std::string()> language);

}  // namespace sonavel::startup
