// What the LAN controller tells the LAN browse state (the library view of
// the panel), and the two hooks the browse state calls back. The browse
// state implements this; until it exists the controller runs without one.
//
// Threads: every call comes from the connection loop's or a command's task,
// never with the controller's lock held, except SetTrust, which the
// controller calls under its lock (the browse state's lock comes after the
// controller's).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lan.h"
#include "base/error.h"
#include "lanclient/client.h"

namespace sonavel::shell {

class LANBrowse {
 public:
  virtual ~LANBrowse() = default;
  // A server was adopted or probed again: its client, address, whether the
  // probe succeeded, the state word and its information (empty when the
  // probe failed).
  virtual void Update(std::shared_ptr<const lanclient::Client> client, const std::string& address,
                      bool ok, const app::LANServerState& state, const lanclient::Info& info) = 0;
  // The cleaned channels of the server in use.
  virtual void SetChannels(std::vector<lanclient::Channel> channels) = 0;
  // No server any more.
  virtual void Clear() = 0;
  // The trust offer of the certificate sheet; null when none.
  virtual void SetTrust(std::shared_ptr<const app::LANTrust> trust) = 0;
  virtual void ReloadStars() {}

  // Set once by the controller: `retry` wakes the connection loop, `accept`
  // answers the trust sheet (accept flag, address, fingerprint).
  using RetryHook = std::function<void()>;
  using AcceptHook =
      std::function<base::Result<void>(bool, const std::string&, const std::string&)>;
  virtual void SetHooks(RetryHook retry, AcceptHook accept) = 0;
};

}  // namespace sonavel::shell
