/*
 * Asks the version service once and turns the answer into a decision to start or to show the gate.
 * Failures are sorted in order: network errors first, then the HTTP status, and whatever remains
 * shows the gate.
 */
#include "version_gate.h"

#include <utility>

#include "base/context.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::startup {

std::string serviceUserAgent() {
  return "Sonavel/1 (+" + std::string(buildinfo::kProductURL) + ")";
}

versioncheck::Client newVersionCheckClient(std::string origin) {
  if (origin.empty()) origin = std::string(buildinfo::kServiceOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return versioncheck::NewClient(nullptr, serviceUserAgent(),
                                 origin + std::string(versioncheck::kPath), "linux");
}

versionOutcome checkVersion(const versioncheck::Client& client, std::string_view version) {
  versionOutcome o;
  o.result = client.Check(base::Context::Background(), version);
  if (!o.result.Error) {
    o.showGate = !o.result.Supported;
    return o;
  }
  if (versioncheck::IsNetworkError(o.result.Error)) return o;
  // A server failure says nothing about this version: while the service is
  // down everyone starts, as without a network.
  int status = versioncheck::HTTPStatus(o.result.Error);
  if (status >= 500 && status <= 599) return o;
  o.showGate = true;
  return o;
}

std::string defaultDownloadURL(std::string_view locale) {
  // Without a '-' find gives npos and the whole locale is taken: "ru-RU" and "ru" both give "ru",
  // while "rus" stays "rus".
  std::string_view lang = locale.substr(0, locale.find('-'));
  return "https://" + std::string(buildinfo::kWebHost) +
         (lang == "ru" ? "/ru/download" : "/en/download");
}

}  // namespace sonavel::startup
