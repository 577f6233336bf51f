#include "analytics_wiring.h"

#include <utility>

#include "buildinfo/analytics_key.h"
#include "buildinfo/buildinfo.h"
#include "catalog/folder.h"
#include "system_facts.h"

namespace sonavel::startup {

namespace fs = std::filesystem;

analytics::Config analyticsConfig(const base::Secret& key, std::string_view switchText,
                                  const fs::path& configDir, std::string_view version,
                                  std::string_view os) {
  analytics::Config c;
  c.APIKey = key;
  c.Enabled = switchText == "on" && !key.Empty();
  // Joined to an empty folder, this would be the relative path Sonavel/analytics, under whatever
  // the working directory is.
  if (!configDir.empty()) c.Dir = configDir / "Sonavel" / "analytics";
  c.Version = std::string(version);
  c.HostOS = std::string(os);
  c.OSVersion = osVersion();
  return c;
}

std::shared_ptr<analytics::Client> newAnalyticsClient(const fs::path& catalogDir,
                                                      analytics::Config cfg) {
  auto client = analytics::Client::New(std::move(cfg));
  if (!catalogDir.empty()) {
    client->SetKillSwitch(catalog::NewStore(catalogDir).AnalyticsDisabled());
  }
  return client;
}

std::shared_ptr<analytics::Client> newAnalytics(const fs::path& configDir, std::string_view version,
                                                std::function<std::string()> language,
                                                const analyticsStandIn* standIn) {
  analytics::Config cfg =
      standIn != nullptr
          ? analyticsConfig(standIn->key, "on", configDir, version, "linux")
          : analyticsConfig(buildinfo::AnalyticsAPIKey(), buildinfo::kAnalyticsOn ? "on" : "off",
                            configDir, version, "linux");
  if (standIn != nullptr) cfg.Endpoint = standIn->endpoint;
  // Handed over uncalled, so whatever the callable captures must live as long as the client may
  // call it.
  cfg.Language = std::move(language);
  // An empty folder stays empty here, since newAnalyticsClient skips the catalog only for an empty
  // path.
  return newAnalyticsClient(configDir.empty() ? fs::path() : configDir / "Sonavel" / "catalog",
                            std::move(cfg));
}

}  // namespace sonavel::startup
