/*
 * Runs one table of addresses through a single test object before and after the gate goes offline,
 * which also shows that the answer follows the gate's present state.
 */
#include "app/offline_check.h"

#include <gtest/gtest.h>

namespace sonavel::app {
namespace {

TEST(GateOfflineCheck, RefusesWhatTheGateRefuses) {
  std::shared_ptr<netgate::Gate> gate = netgate::Gate::New();
  OfflineCheck refuses = GateOfflineCheck(*gate);
  struct Case {
    std::string_view address;
    bool online, offline;
  } cases[] = {
      {"http://radio.example/live", false, true},
      {"https://lan.example/x", false, true},
      {"http://lan.example:8000/live", false, false},  // the library server
      {"https://lan.example:443/x", false, true},
      {"not a url", false, true},
      {"http:///nohost", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refuses(std::string(c.address)), c.online) << c.address;
  }
  // Lists port 8000 alone, so the https address on port 443 of the same host stays refused.
  gate->SetLibrary({"lan.example:8000"});
  gate->SetOffline(true);
  for (const Case& c : cases) {
    EXPECT_EQ(refuses(std::string(c.address)), c.offline) << c.address;
  }
  // The addresses below name no port; 443 and 80 come from the scheme.
  gate->SetLibrary({"lan.example:443", "radio.example:80"});
  EXPECT_FALSE(refuses("https://lan.example/x"));
  EXPECT_FALSE(refuses("http://radio.example/live"));
}

}  // namespace
}  // namespace sonavel::app
