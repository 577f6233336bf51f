#include "testing/private_net.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/peers.h"

namespace sonavel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kCerts = "/etc/ssl/certs";
constexpr const char* kNetns = "/run/netns";
constexpr const char* kLocal = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";

base::Error Failed(std::string_view what) {
  return base::Error::New(
      fmt::format("testing: private network: {}: {}", what, std::strerror(errno)));
}

// Written in place: the mount holds the file itself, so a renamed
// replacement would never be seen.
base::Result<void> WriteInPlace(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return base::Error::New(fmt::format("testing: private network: write {}", p.string()));
  return base::Ok();
}

size_t Threads() {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

base::Result<PrivateNet*> PrivateNet::Enter() {
  static base::Result<PrivateNet*> entered = []() -> base::Result<PrivateNet*> {
    static PrivateNet net;  // lives as long as the process
    SONAVEL_RETURN_IF_ERROR(net.setUp());
    return &net;
  }();
  return entered;
}

base::Result<void> PrivateNet::setUp() {
  if (size_t n = Threads(); n != 1) {
    return base::Error::New(fmt::format(
        "testing: private network: the process runs {} threads; enter before any starts", n));
  }
  if (!fs::is_directory(kCerts)) {
    return base::Error::New(fmt::format("testing: private network: no {}", kCerts));
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return Failed("unshare (needs root)");
  // Nothing mounted from here on travels back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("make / private");
  }
  SONAVEL_ASSIGN_OR_RETURN(ProgramResult lo,
                           RunProgram({.argv = {"ip", "link", "set", "lo", "up"}}));
  if (lo.exitCode != 0) {
    return base::Error::New("testing: private network: ip link set lo up: " + lo.err);
  }
  const fs::path hosts = dir_ / "hosts";
  const fs::path certs = dir_ / "certs";
  fs::create_directories(certs);
  // Read by every process of the test, whatever user it runs as.
  ::chmod(dir_.Path().c_str(), 0755);
  SONAVEL_RETURN_IF_ERROR(WriteInPlace(hosts, kLocal));
  SONAVEL_RETURN_IF_ERROR(WriteInPlace(certs / "ca-certificates.crt", ""));
  // Named network namespaces (`ip netns add`) live here: a private folder
  // keeps even their names from outliving the process.
  fs::create_directories(kNetns);
  if (::mount("tmpfs", kNetns, "tmpfs", 0, "mode=0755") != 0) return Failed(kNetns);
  if (::mount(hosts.c_str(), kHosts, nullptr, MS_BIND, nullptr) != 0) return Failed(kHosts);
  if (::mount(certs.c_str(), kCerts, nullptr, MS_BIND, nullptr) != 0) return Failed(kCerts);
  return base::Ok();
}

base::Result<void> PrivateNet::SetHosts(
    const std::vector<std::pair<std::string, std::string>>& names) {
  std::string table = kLocal;
  for (const auto& [name, address] : names) table += address + " " + name + "\n";
  return WriteInPlace(dir_ / "hosts", table);
}

base::Result<void> PrivateNet::SetRoots(const std::string& pem) {
  return WriteInPlace(dir_ / "certs" / "ca-certificates.crt", pem);
}

}  // namespace sonavel::testing
