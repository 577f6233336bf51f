// The desktop's accessibility stack for tests, and a screen reader's view of
// an application through it.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(AtspiStack a11y, AtspiStack::Start());  // or skip: see below
//   // Start the application with a11y.Env() (its session bus), then:
//   SONAVEL_ASSERT_OK_AND_ASSIGN(nlohmann::json tree, a11y.Client({"tree", "--app",
//   "sonavel-uidemo"})); a11y.Client({"do", "--app", "sonavel-uidemo", "--name", "Save", "--role",
//   "push button"}); SONAVEL_ASSERT_OK_AND_ASSIGN(ChildPeer focus,
//       a11y.Listen({"--app", "sonavel-uidemo", "--events", "focus:", "--count", "2"}));
//   ... press Tab twice ...
//   std::vector<nlohmann::json> seen = AtspiStack::Events(focus, 20s);
//
// The stack: a private session bus (DbusSession), and on it the
// accessibility bus launcher of at-spi2-core, which runs the accessibility
// bus; the registry daemon is started on that bus when first asked. The
// client is testing/atspi_client.py on the system's python3 with pyatspi
// (its commands and output are described there).
//
// Skipping: Start fails with ErrNoAtspi when at-spi2-core or
// python3-pyatspi is not installed; tests skip then, with its text.
//
// Threads: one test thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {

inline const base::ErrorId ErrNoAtspi{"testing: the accessibility stack is not installed"};

class AtspiStack {
 public:
  // Errors: ErrNoAtspi; those of DbusSession::Start and ChildPeer::Start;
  // "testing: at-spi: …" when the accessibility bus does not come up.
  static base::Result<AtspiStack> Start();

  AtspiStack(AtspiStack&&) noexcept = default;
  AtspiStack& operator=(AtspiStack&&) = delete;
  ~AtspiStack() = default;

  // The private session bus; the accessibility bus.
  const std::string& SessionAddress() const { return session_.Address(); }
  const std::string& BusAddress() const { return bus_; }
  // The environment of a program that should find this stack: its session
  // bus and runtime folder, and the accessibility bus.
  std::vector<std::pair<std::string, std::string>> Env() const;
  std::vector<std::string> EnvStrings() const;  // "NAME=value"

  // Runs the client to its end and reads its JSON output.
  // Errors: "testing: at-spi client: …" with its error or output.
  base::Result<nlohmann::json> Client(
      std::vector<std::string> args,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Starts `listen` with these arguments and returns once it listens.
  base::Result<ChildPeer> Listen(std::vector<std::string> args) const;
  // Starts the client's command `args[0]` (one that says when it listens:
  // listen, shown) and returns once it listens.
  base::Result<ChildPeer> Watch(std::vector<std::string> args) const;
  // The events a listener printed (waiting at most `timeout` for it to end).
  static std::vector<nlohmann::json> Events(ChildPeer& listener, std::chrono::milliseconds timeout);
  // The events a listener that still runs has printed so far.
  static std::vector<nlohmann::json> EventsSoFar(const ChildPeer& listener);

 private:
  AtspiStack(DbusSession s, TempDir runtime)
      : session_(std::move(s)), runtime_(std::move(runtime)) {}
  DbusSession session_;
  TempDir runtime_;  // XDG_RUNTIME_DIR of the launcher (the bus's socket is there)
  std::optional<ChildPeer> launcher_;
  std::string bus_;
};

// The first element of a `tree` the client printed (depth first, through
// "children") that `pred` accepts; null when none does.
const nlohmann::json* FindIn(const nlohmann::json& tree,
                             const std::function<bool(const nlohmann::json&)>& pred);

}  // namespace sonavel::testing
