// The offline test start-up hands to App::SetOfflineCheck, built on the
// network gate: whether offline mode forbids playing a stream address.
//
//   app->SetOfflineCheck(app::GateOfflineCheck(netgate::ProcessGate()));
//
// An address that does not parse or has no host name answers the gate's
// offline state; otherwise the answer is whether the gate refuses a TCP
// connection to its host and port (its own port, else 443 for "https" and
// 80 for anything else).
//
// Threads: the returned test may run on any thread; the gate must outlive it.
#pragma once

#include "app/app.h"
#include "netgate/netgate.h"

namespace sonavel::app {

OfflineCheck GateOfflineCheck(netgate::Gate& gate);

}  // namespace sonavel::app
