#include "account_wiring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/task.h"
#include "base/timeutil/timeutil.h"
#include "buildinfo/buildinfo.h"
#include "netgate/netgate.h"
#include "platform/linux/osrelease.h"
#include "system_facts.h"
#include "version_gate.h"

namespace sonavel::startup {

namespace fs = std::filesystem;

namespace {

// A resolver every network answers for; the socket is only connected, never
// used, to learn which local address routes there.
constexpr const char* kProbeHost = "8.8.8.8";
constexpr uint16_t kProbePort = 53;

bool makeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

bool fileFlag::Has() {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

void fileFlag::Set(bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(path_, ec);
    return;
  }
  if (!makeFolder(path_.parent_path())) return;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void fileLinkSteps::Clear() {
  std::error_code ec;
  fs::remove(path_, ec);
}

std::optional<account::LinkStepRecord> fileLinkSteps::Load() {
  std::ifstream in(path_);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = base::json::Parse(ss.str());
  if (!doc) return std::nullopt;
  int64_t stage = 0;
  std::string saved, expires;
  base::json::ObjectReader r(doc->Root(), {.unknown = base::json::Unknown::kIgnore});
  r.Required("stage", stage).Required("savedAt", saved).Required("expiresAt", expires);
  if (!r.Finish()) return std::nullopt;
  auto savedAt = base::timeutil::ParseRFC3339(saved);
  auto expiresAt = base::timeutil::ParseRFC3339(expires);
  if (!savedAt || !expiresAt || *savedAt == base::WallTime{}) return std::nullopt;
  return account::LinkStepRecord{
      .Stage = static_cast<account::LinkStage>(stage),
      .SavedAt = std::chrono::time_point_cast<base::WallTime::duration>(*savedAt),
      .ExpiresAt = std::chrono::time_point_cast<base::WallTime::duration>(*expiresAt)};
}

void fileLinkSteps::Save(const account::LinkStepRecord& rec) {
  using base::timeutil::Fraction;
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject()
      .Member("stage", int64_t{rec.Stage})
      .Member("savedAt", base::timeutil::FormatRFC3339(rec.SavedAt, Fraction::kNanos))
      .Member("expiresAt", base::timeutil::FormatRFC3339(rec.ExpiresAt, Fraction::kNanos))
      .EndObject();
  auto text = w.Finish();
  if (!text || !makeFolder(path_.parent_path())) return;
  const fs::path tmp = path_.string() + ".tmp";
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string deviceLabel(std::string_view os) {
  if (os == "linux") return "Sonavel on Linux";
  if (os == "darwin") return "Sonavel on macOS";
  if (os == "windows") return "Sonavel on Windows";
  return "Sonavel";
}

std::string localIP() {
  const std::string target = std::string(kProbeHost) + ":" + std::to_string(kProbePort);
  if (!netgate::Check("udp", target)) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeHost, &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t n = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
        local.sin_family == AF_INET && ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

std::string hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

namespace {

std::string userName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
  return found->pw_name ? found->pw_name : "";
}

std::string timeZoneName() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "Local";
  std::string_view z = tz;
  if (z.starts_with(':')) z.remove_prefix(1);
  return z.empty() ? "UTC" : std::string(z);
}

}  // namespace

std::optional<std::string> collectDesktopAttrs(std::string_view os) {
  const std::string kernel = osVersion();
  const diag::SystemInfo sys = systemFacts("");
  const char* lang = std::getenv("LANG");
  base::json::Writer w(base::json::Escaping::kStandard);
  auto optional = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Member(key, v);
  };
  w.BeginObject().Member("os", std::string(os)).Member("osVersion", kernel);
  optional("osBuild", kernel);
  optional("distro", platform::linux::ReadOSRelease().ID);
  w.Member("arch", std::string("amd64"))
      .Member("cpus", int64_t{sys.CPUCount})
      .Member("totalMemory", totalMemory())
      .Member("runtimeVersion", sys.RuntimeVersion)
      .Member("timezone", timeZoneName());
  optional("lang", lang ? lang : "");
  optional("hostname", hostname());
  optional("username", userName());
  optional("ipAddress", localIP());
  w.EndObject();
  auto text = w.Finish();
  if (!text) return std::nullopt;
  return *text;
}

base::Result<std::unique_ptr<accountSide>> newAccountController(accountWiring w) {
  std::shared_ptr<base::http::RoundTripper> transport =
      w.Transport ? w.Transport : base::http::DefaultTransport();
  std::string origin = w.Origin.empty() ? std::string(buildinfo::kServiceOrigin) : w.Origin;
  SONAVEL_ASSIGN_OR_RETURN(auto client, account::NewClient(origin, transport, serviceUserAgent()));
  auto side = std::unique_ptr<accountSide>(new accountSide());
  side->client_ = std::move(client);
  side->mgr_ = std::make_unique<account::Manager>(*side->client_, *w.Secrets);
  if (!w.ConfigDir.empty()) {
    const fs::path prog = w.ConfigDir / "Sonavel";
    side->flag_ = std::make_unique<fileFlag>(prog / "account-session");
    side->steps_ = std::make_unique<fileLinkSteps>(prog / "account-link-step");
  }
  auto start = w.StartTask;
  if (!start) {
    start = [](std::function<void()> fn) { base::StartTask("account", std::move(fn)); };
  }
  side->ctl_ = account::NewController({
      .Service = side->client_.get(),
      .Manage = side->client_.get(),
      .Manager = side->mgr_.get(),
      .Flag = side->flag_.get(),
      .DeviceLabel = deviceLabel(w.OS),
      .DeviceAttributes = collectDesktopAttrs(w.OS).value_or(""),
      .Changed = std::move(w.Changed),
      .StartTask = std::move(start),
      .LinkSteps = side->steps_.get(),
      .OnFeatures = std::move(w.OnFeatures),
  });
  return side;
}

void wireAccountTelemetry(account::Controller* ctl, shell::Shell& s,
                          std::function<void(const account::Features&)> features) {
  if (ctl == nullptr) return;
  ctl->SetListeners(
      [&s](const account::SessionEvent& e) {
        s.AccountEvent(int(e.Kind), e.AccountID, e.AccountCode, e.Restored);
      },
      std::move(features));
}

}  // namespace sonavel::startup
