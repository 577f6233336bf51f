// Start-up's LAN wiring: builds the LAN controller from the program's
// parts, gives the App its LAN hooks (change notice, offline test of stream
// addresses), loads the saved LAN settings and starts the connection loop
// and server mode in the background task "lan-start", so that start-up
// never waits for them.
//
//   auto [lan, stopLAN] = wireLAN({.App = app.get(), .Store = deviceStore, ...});
//   shell.LAN = lan;
//   ...
//   stopLAN();   // at quit: waits at most 300 ms for the start task
//
// Threads: wireLAN on the start-up thread; the stop function from any
// thread, once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "base/clock.h"
#include "framework/clipboard/clipboard.h"
#include "framework/dialogs/dialogs.h"
#include "lanclient/policy.h"
#include "netgate/netgate.h"
#include "platform/secrets/secrets.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/landevice.h"
#include "shell/lan/lansettings.h"

namespace sonavel::startup {

struct lanWiring {
  app::App* App = nullptr;                      // required; outlives the controller
  std::shared_ptr<shell::SettingsStore> Store;  // the LAN device store
  platform::secrets::Store* Secrets = nullptr;  // may be null
  std::shared_ptr<netgate::Gate> Gate;          // null: the process-wide gate
  lanclient::PolicyResult Policy;
  std::string CfgDir;
  bool Available = true;
  std::string Version;
  std::function<void()> Changed;
  // Starts a named background task; empty: diag::StartTask (tests hold the
  // task back to stop before it runs).
  std::function<void(std::string, std::function<void()>)> StartTask;
  // The App port of the controller; null: the App itself (tests record).
  std::shared_ptr<shell::LANApp> AppPort;
  // Where LAN stars are kept (the library store); null: no stars.
  std::shared_ptr<shell::LANStarStore> Stars;
  // The interface language for the LAN labels; empty: English.
  std::function<std::string()> Locale;
  // The framework's clipboard for server mode: the certificate fingerprint
  // goes on it as it is, the server's token through a link clipboard that
  // takes it off again after 60 s. Null: nothing is copied.
  std::shared_ptr<framework::clipboard::Clipboard> Clipboard;
  base::Clock* ClipboardClock = nullptr;  // the link clipboard's; null: the system's
  // The framework's dialogs for the LAN page's path pickers (folders and
  // files to open, a connection file to save); empty, or null when called:
  // nothing is picked.
  std::function<std::shared_ptr<framework::dialogs::Dialogs>()> Dialogs;
  // Changes server mode's options before it starts (tests: ticks, clock).
  std::function<void(shell::LANServerOptions&)> ServerTune;
};

// The controller and the stop function: it cancels the start task, waits
// until that task finished or 300 ms passed, then stops the connection loop
// and server mode; one the start task registers later is stopped as soon as
// it started.
std::pair<std::shared_ptr<shell::LANController>, std::function<void()>> wireLAN(lanWiring w);

// Whether the gate would refuse a connection to the stream address now.
app::OfflineCheck offlineCheckFor(netgate::Gate& gate);

// Whether the App's system check found the AAC decoder missing (for the
// LAN browse state's track rows). The App must outlive the function.
std::function<bool()> aacMissing(app::App& a);

}  // namespace sonavel::startup
