// The real external host with one installed test package, for tests that
// run it in the real plugin host program (SONAVEL_PLUGIN_HOST) over a real
// library partition and read what its plugin publishes.
//
//   testutil::hostRig rig(testutil::windowPackage("org.example.radio"));
//   ASSERT_TRUE(rig.awaitEvents(""));                  // it started and published
//   rig.host->PostWindow(rig.pkg, true);
//   ASSERT_TRUE(rig.awaitEvents("open"));
//
// Threads: the waits from any one thread; the host's own threads only push
// change notices.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "shell/exthost/host.h"
#include "shell/extui/ext_ui.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell::testutil {

struct hostRig {
  explicit hostRig(const PackageBuilder& b) : pkg(b.Manifest["id"].get<std::string>()) {
    auto made =
        NewExternalHost(*env.pm, {.HelperPath = SONAVEL_PLUGIN_HOST, .UIData = newExtUIData});
    EXPECT_THAT(made, ::sonavel::testing::IsOk());
    if (!made) return;
    host = *made;
    host->SetPorts([this] { base::Ignore(changes.TryPush(1)); }, {});
    env.Install(b);
  }
  ~hostRig() {
    if (host) host->stopAsync()->wait();
  }
  hostRig(const hostRig&) = delete;
  hostRig& operator=(const hostRig&) = delete;

  // The value the plugin published last under `id`.
  std::optional<std::string> value(const std::string& id) {
    auto v = host->Values().value_or(pluginhost::ValueMap{});
    auto it = v.find("ext." + pkg + "." + id);
    if (it == v.end()) return std::nullopt;
    return it->second.String;
  }
  // The string "events" split at its commas; nullopt before it is published.
  std::optional<std::vector<std::string>> log() {
    std::optional<std::string> v = value("events");
    if (!v) return std::nullopt;
    std::vector<std::string> out;
    std::string_view s = *v;
    while (!s.empty()) {
      size_t comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
    return out;
  }
  // Waits on published values until `done` holds; the 60 s guard only
  // turns a hang into a failure.
  bool waitFor(const std::function<bool()>& done) {
    while (!done()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                             std::chrono::seconds(60));
      auto got = changes.Pop(ctx);
      cancel();
      if (!got) return false;
    }
    return true;
  }
  // Until the string "events" reads `want`.
  bool awaitEvents(const std::string& want) {
    return waitFor([&] { return value("events") == want; });
  }
  // Until `done` holds over the log.
  bool until(const std::function<bool(const std::vector<std::string>&)>& done) {
    return waitFor([&] {
      auto l = log();
      return l && done(*l);
    });
  }

  const std::string pkg;
  Env env;
  base::Queue<int> changes{1 << 16};
  std::shared_ptr<ExternalHost> host;
};

}  // namespace sonavel::shell::testutil
