// One installed external plugin executing in the plugin host program: its
// authority, network broker, supervisor and router, and a private work
// queue served by one loop task ("shell.externalLoop"). Supervisor state
// reports, demands and begins run there one at a time.
//
// Threads: queries read atomics from any thread; stop may be called from
// several places at once (the second caller waits for the first). The run
// must be stopped before it is destroyed (the destructor stops it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pluginauthority/authority.h"
#include "pluginbroker/broker.h"
#include "pluginrouter/router.h"
#include "pluginsupervisor/supervisor.h"
#include "shell/exthost/host.h"
#include "shell/extui/window_requests.h"
#include "shell/wasmdiscover/ports.h"
#include "shell/wasmdiscover/queue.h"

namespace sonavel::shell {

// The ports handed to every external run's router.
struct extPorts {
  std::unique_ptr<wasmLocale> loc;
  std::unique_ptr<wasmGeo> geo;
  std::unique_ptr<wasmUI> stationUI;  // the catalog's tier table
  std::unique_ptr<wasmCatalog> cat;
  std::shared_ptr<extUIData> ui;  // may be null
  void close() {
    if (geo) geo->close();
  }
};

// Builds the ports; `changed` runs whenever plugin data or views change.
std::shared_ptr<extPorts> newExtPorts(
    std::function<void()> changed, std::function<void(diag::Event)> emit,
    const ExternalPortSources& src,
    const std::function<std::shared_ptr<extUIData>(std::function<void()>)>& uiData);

// The started event bodies.
inline constexpr std::string_view kStartedBody = R"({"kind":"started"})";
inline constexpr std::string_view kStopBody = R"({"kind":"stop"})";
std::string startedWithProvider(std::string_view provider);

class extRun {
 public:
  extRun(ExternalHost& host, Principal p, const extPlan& plan);
  ~extRun();
  extRun(const extRun&) = delete;
  extRun& operator=(const extRun&) = delete;

  // Builds the authority, broker, supervisor and router and starts the
  // loop. Errors: the supervisor's, the UI data's declaration.
  base::Result<void> init(const extPlan& plan, std::shared_ptr<extPorts> ports);

  void demand();
  // The supervisor's start command (not lazy: right after the run is stored).
  void startProcess();
  void setStyle(std::string_view provider);
  void quarantine();
  void retryHelper();
  bool isStopped();
  void stop();
  std::string startedBody();

  bool quarantined() const { return quarantinedFlag_.load(); }
  bool isLive() const { return live_.load(); }
  int supervisorState() const;
  pluginrouter::Router* router() { return rt_.get(); }
  // Posts a body to the router; its error is the router's.
  base::Result<void> post(std::string_view body);

  ExternalHost& host;
  const Principal p;
  const runKey key;
  const bool visual;
  const std::vector<std::string> providers;
  const bool window;
  const ExtWindow win;
  // Whether the window is open, told to the plugin in order with the run
  // becoming live.
  extRunWindow winState;

 private:
  class visualSinkFor;
  void onState(pluginsupervisor::State s);
  void begin();
  bool busy();
  void loop();

  std::unique_ptr<pluginauthority::Authority> auth_;
  std::unique_ptr<pluginbroker::Broker> br_;
  std::unique_ptr<pluginsupervisor::Supervisor> sup_;
  std::unique_ptr<pluginrouter::Router> rt_;
  std::atomic<pluginrouter::Router*> rtReady_{nullptr};
  std::unique_ptr<visualSinkFor> vsink_;
  std::shared_ptr<extUIData> ui_;
  wasmQueue q_;
  doneSignal done_;
  bool loopStarted_ = false;  // set once by init

  std::atomic<bool> quarantinedFlag_{false};
  std::atomic<bool> live_{false};
  std::atomic<bool> demanded_{false};

  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::string style_;     // guarded by mu_
};

}  // namespace sonavel::shell
