/*
 * Brings up a private accessibility stack and drives a Python client against it. Start's steps
 * depend on each other: probe the installed tools, open the session bus, run the launcher on it,
 * wait for the launcher's bus name, then ask it for the accessibility bus address. Each later
 * client run is a new python3 process given Env(), whose results come back as JSON on its standard
 * output. Events, EventsSoFar and FindIn need no stack, only a listener or a parsed tree.
 */
#include "testing/atspi.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace sonavel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kPython[] = "/usr/bin/python3";

fs::path ClientScript() { return fs::path(SONAVEL_TESTING_DIR) / "atspi_client.py"; }

}  // namespace

base::Result<AtspiStack> AtspiStack::Start() {
  if (!fs::exists(kLauncher))
    return base::Errorf("{}: {} is missing (at-spi2-core)", ErrNoAtspi, kLauncher);
  // The launcher's presence says nothing about the Python bindings, so a real import is tried.
  // Only a non-zero exit becomes ErrNoAtspi; an error from RunProgram is passed on unchanged.
  SONAVEL_ASSIGN_OR_RETURN(ProgramResult probe,
                           RunProgram({.argv = {kPython, "-c", "import pyatspi"}}, 30s));
  if (probe.exitCode != 0) {
    return base::Errorf("{}: python3 cannot import pyatspi (python3-pyatspi): {}", ErrNoAtspi,
                        probe.err);
  }
  SONAVEL_ASSIGN_OR_RETURN(DbusSession session, DbusSession::Start());
  TempDir runtime;
  ::chmod(runtime.Path().c_str(), 0700);
  // The bus and folder now belong to s, so the environment below reads them from s and not from
  // the moved-from locals.
  AtspiStack s(std::move(session), std::move(runtime));
  std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", s.SessionAddress()},
      {"XDG_RUNTIME_DIR", s.runtime_.Path().string()}};
  SONAVEL_ASSIGN_OR_RETURN(
      ChildPeer launcher,
      ChildPeer::Start({.argv = {kLauncher, "--launch-immediately"}, .env = env}));
  // launcher_ is declared after session_ and runtime_, so it is destroyed before the bus and
  // folder it uses.
  s.launcher_.emplace(std::move(launcher));
  // The launcher owns org.a11y.Bus once the accessibility bus runs.
  SONAVEL_ASSIGN_OR_RETURN(
      ProgramResult waited,
      RunProgram(
          {.argv = {"gdbus", "wait", "--session", "--timeout", "20", "org.a11y.Bus"}, .env = env},
          30s));
  // gdbus gives up after 20 s, inside the 30 s limit of RunProgram, so a launcher that never takes
  // its name shows up here with its own error output.
  if (waited.exitCode != 0) {
    return base::Errorf("testing: at-spi: the bus launcher did not come up: {} {}", waited.err,
                        s.launcher_->Stderr());
  }
  SONAVEL_ASSIGN_OR_RETURN(
      ProgramResult addr,
      RunProgram({.argv = {"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                           "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                  .env = env},
                 30s));
  // gdbus prints the reply as a tuple: for ('unix:path=/x',) a is 1 and b is 14, and the 12
  // characters between them are the address. A single quote gives a == b and is refused.
  size_t a = addr.out.find('\''), b = addr.out.rfind('\'');
  if (addr.exitCode != 0 || a == std::string::npos || b <= a) {
    return base::Errorf("testing: at-spi: no accessibility bus address: {}{}", addr.out, addr.err);
  }
  s.bus_ = addr.out.substr(a + 1, b - a - 1);
  return s;
}

std::vector<std::pair<std::string, std::string>> AtspiStack::Env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", SessionAddress()},
          {"XDG_RUNTIME_DIR", runtime_.Path().string()},
          {"AT_SPI_BUS_ADDRESS", bus_}};
}

std::vector<std::string> AtspiStack::EnvStrings() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Env()) out.push_back(k + "=" + v);
  return out;
}

base::Result<nlohmann::json> AtspiStack::Client(std::vector<std::string> args,
                                                std::chrono::milliseconds timeout) const {
  args.insert(args.begin(), {kPython, ClientScript().string()});
  SONAVEL_ASSIGN_OR_RETURN(ProgramResult r,
                           RunProgram({.argv = std::move(args), .env = Env()}, timeout));
  // With exceptions off, bad or empty output gives a discarded value, so it shares the error path
  // of a failed exit.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (r.exitCode != 0 || j.is_discarded()) {
    return base::Errorf("testing: at-spi client: status {}: {}{}", r.exitCode, r.out, r.err);
  }
  return j;
}

base::Result<ChildPeer> AtspiStack::Listen(std::vector<std::string> args) const {
  args.insert(args.begin(), "listen");
  return Watch(std::move(args));
}

base::Result<ChildPeer> AtspiStack::Watch(std::vector<std::string> args) const {
  args.insert(args.begin(), {kPython, ClientScript().string()});
  return ChildPeer::Start({.argv = std::move(args), .env = Env()},
                          {.output = "ready\n", .timeout = 30s});
}

std::vector<nlohmann::json> AtspiStack::Events(ChildPeer& listener,
                                               std::chrono::milliseconds timeout) {
  // A listener that has not ended in time is no error here: the events it did print are still
  // returned.
  base::Ignore(listener.Wait(timeout));
  return EventsSoFar(listener);
}

std::vector<nlohmann::json> AtspiStack::EventsSoFar(const ChildPeer& listener) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(listener.Stdout());
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // Skips lines that are no JSON object, such as "ready" or a last line only half printed.
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The result points into `tree`, so it lasts only as long as that tree stays alive and unchanged.
// A parent is tried before its children, so an outer match hides those inside it.
const nlohmann::json* FindIn(const nlohmann::json& tree,
                             const std::function<bool(const nlohmann::json&)>& pred) {
  if (!tree.is_object()) return nullptr;
  if (pred(tree)) return &tree;
  auto kids = tree.find("children");
  if (kids == tree.end()) return nullptr;
  for (const nlohmann::json& c : *kids)
    if (const nlohmann::json* hit = FindIn(c, pred)) return hit;
  return nullptr;
}

}  // namespace sonavel::testing
