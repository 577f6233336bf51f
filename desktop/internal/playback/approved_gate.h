// A local-network gate for tools and tests: the stations the user approved
// before are allowed, and nothing new is ever confirmed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "playback/session.h"

namespace sonavel::playback {

class ApprovedStations final : public LocalNetworkGate {
 public:
  explicit ApprovedStations(std::vector<std::string> ids) : ids_(ids.begin(), ids.end()) {}
  explicit ApprovedStations(std::string id) : ids_{std::move(id)} {}
  bool Approved(const std::string& id, const std::string&) override { return ids_.contains(id); }
  bool Confirm(const base::Context&, const LocalNetworkRequest&) override { return false; }

 private:
  std::set<std::string> ids_;
};

}  // namespace sonavel::playback
