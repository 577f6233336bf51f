#include "pluginsupervisor/hostproc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace sonavel::pluginsupervisor {

namespace {

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileID&) const = default;
};

struct Pin {
  FileID id;
  bool failed = false;
};

std::mutex pinMu;
std::map<std::string, Pin>& Pins() {
  static auto* pins = new std::map<std::string, Pin>;  // guarded by pinMu
  return *pins;
}

// Opens the file (following links) and reads the status of what was opened.
base::Result<FileID> Identify(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Error::New(fmt::format("stat {}: {}", path, std::strerror(err)));
  if (S_ISDIR(st.st_mode)) return base::Error::New("not a file");
  return FileID{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The working folders of the hosts still running. A program that ends by
// exit() without unwinding (Xlib ends it when its display goes away) takes
// its hosts with it by their parent-death signal, and removes these on the
// way out; only the process that made them does (a forked child that calls
// exit() must not).
std::mutex folderMu;
pid_t folderOwner = 0;  // guarded by folderMu
std::set<std::string>& LiveFolders() {
  static auto* folders = new std::set<std::string>;  // guarded by folderMu
  return *folders;
}

void removeLiveFolders() {
  std::scoped_lock lock(folderMu);
  if (folderOwner != ::getpid()) return;
  for (const std::string& dir : LiveFolders()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  LiveFolders().clear();
}

void keepFolder(const std::string& dir) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(removeLiveFolders); });
  std::scoped_lock lock(folderMu);
  folderOwner = ::getpid();
  LiveFolders().insert(dir);
}

void dropFolder(const std::string& dir) {
  std::scoped_lock lock(folderMu);
  LiveFolders().erase(dir);
}

}  // namespace

base::Result<void> pinWith(const std::string& path) {
  base::Result<FileID> id = Identify(path);
  std::scoped_lock lock(pinMu);
  if (!id) {
    Pins()[path] = Pin{.failed = true};
    return base::Errorf("pluginsupervisor: cannot pin the helper: {}", id.error());
  }
  Pins()[path] = Pin{.id = *id};
  return base::Ok();
}

base::Result<void> checkWith(const std::string& path) {
  Pin pin;
  {
    std::scoped_lock lock(pinMu);
    auto it = Pins().find(path);
    if (it == Pins().end()) return base::Ok();
    pin = it->second;
  }
  if (pin.failed) return base::Errorf("{} (the pin failed at start)", ErrHelperChanged);
  base::Result<FileID> now = Identify(path);
  if (!now || *now != pin.id) return ErrHelperChanged;
  return base::Ok();
}

void SweepStaleFolders(const std::filesystem::path& tmp) {
  std::error_code ec;
  const uid_t me = ::getuid();
  for (auto it = std::filesystem::directory_iterator(tmp, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "sonavel-plugin-<pid>-XXXXXX"
    constexpr std::string_view kPrefix = "sonavel-plugin-";
    if (!name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
    pid_t pid = 0;
    bool digits = dash <= 9;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0) continue;
    // Only our own real folders, and only those whose process is gone.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rmErr;
    std::filesystem::remove_all(it->path(), rmErr);
  }
}

base::Result<std::shared_ptr<OSProc>> OSProc::Spawn(const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    std::string_view memLimit,
                                                    base::TaskGroup& tasks) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A program killed outright never removes its hosts' folders; the next
  // one clears them once.
  static std::once_flag swept;
  std::call_once(swept, [&] { SweepStaleFolders(tmp); });
  // The folder names its owner, so that a later program can tell a folder
  // left behind from one still in use.
  std::string tmpl = (tmp / fmt::format("sonavel-plugin-{}-XXXXXX", ::getpid())).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Error::New(
        fmt::format("pluginsupervisor: make a working folder: {}", std::strerror(errno)));
  }
  std::string dir = tmpl;
  ::chmod(dir.c_str(), 0700);
  keepFolder(dir);

  base::process::Options o;
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{"PLUGIN_HOST_MEMLIMIT=" + std::string(memLimit)};
  o.dir = dir;
  o.in = base::process::Stdio::kPipe;
  o.out = base::process::Stdio::kPipe;
  o.err = base::process::Stdio::kNull;
  o.newProcessGroup = true;
  o.parentDeathSignal = SIGKILL;
  base::Result<base::process::Child> child = base::process::Child::Start(o);
  if (!child) {
    std::filesystem::remove_all(dir, ec);
    dropFolder(dir);
    return child.error();
  }
  std::shared_ptr<OSProc> p(new OSProc(std::move(*child)));
  p->dir_ = std::move(dir);
  p->in_ = std::move(p->child_.Stdin());
  p->out_ = std::move(p->child_.Stdout());
  auto [exited, close] = base::WithCancel(base::Context::Background());
  p->exited_ = exited;
  p->closeExited_ = close;
  tasks.Start("plugin.reaper", [p] { p->Reap(); });
  return p;
}

OSProc::~OSProc() = default;

void OSProc::Reap() {
  // AwaitExit leaves the child uncollected, so Kill (under the same lock as
  // the collection in Wait) can never signal a recycled process id.
  base::Ignore(child_.AwaitExit());
  base::Result<base::process::ExitStatus> st = child_.Wait();
  {
    std::scoped_lock lock(mu_);
    if (st) status_ = *st;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dropFolder(dir_);
  closeExited_();
}

void OSProc::Kill() { base::Ignore(child_.KillUnlessReaped(SIGKILL)); }

std::optional<base::process::ExitStatus> OSProc::Status() const {
  std::scoped_lock lock(mu_);
  return status_;
}

}  // namespace sonavel::pluginsupervisor
