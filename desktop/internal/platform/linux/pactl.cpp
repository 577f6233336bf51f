/*
 * Asks pactl for the default sound output and listens for changes to it. DefaultSink finds the
 * program with PactlPath, runs two JSON queries through RunPactl and lets ParseDefaultSink join
 * them by sink name. NewSinkListener keeps a "pactl subscribe" child running; a task thread reads
 * its lines in Read and queues a SinkChange for those SubscribeSignals accepts. That thread and
 * Close share ended_ under mu_, and Close must see it set before the child is reaped and the
 * listener goes away.
 */
#include "platform/linux/pactl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/task.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace sonavel::platform::linux {
namespace {

namespace json = base::json;
namespace process = base::process;
using base::Error;

// Applies to one query; DefaultSink makes two in a row, so it can take about twice as long.
constexpr std::chrono::milliseconds kQueryLimit{2000};
constexpr size_t kMaxOutput = 1 << 20;
constexpr size_t kMaxLine = 64 << 10;

// The program's environment with "LC_ALL=C" in place of any LC_ALL of its
// own. A second entry would not do: the C library's getenv, which pactl's
// locale set-up reads, takes the first of two.
std::vector<std::string> PactlEnv() {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// stat follows links, so a link to the program counts. The regular-file test is needed because
// X_OK on a directory only means that it may be searched.
bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> RunPactl(const std::string& path, std::vector<std::string> args) {
  // Used in error texts only, which then read "linux: pactl [--format=json info]: ...".
  std::string shown = fmt::format("[{}]", fmt::join(args, " "));
  // Run gives the query the parent-death signal: a program killed outright
  // mid-query takes that pactl with it.
  process::Options o{.env = PactlEnv(),
                     .out = process::Stdio::kPipe,
                     .err = process::Stdio::kNull,
                     .newProcessGroup = true};
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto out = process::Run(o, {.timeout = kQueryLimit, .maxOutput = kMaxOutput});
  if (!out) return base::Errorf("linux: pactl {}: {}", shown, out.error());
  // Tested before the exit status, so that a timeout is reported with ErrDeadlineExceeded and not
  // as a plain failed exit.
  if (out->timedOut) {
    return base::Errorf("linux: pactl {}: {}", shown,
                        Error::Wrapping("signal: killed", {base::ErrDeadlineExceeded}));
  }
  if (!out->status.Success()) {
    return base::Errorf("linux: pactl {}: {}", shown, Error::New(out->status.Text()));
  }
  // Cut-off JSON would fail later as a syntax error; stopping here names the real cause.
  if (out->outTruncated) {
    return base::Errorf("linux: pactl {}: {}", shown, Error::New("output longer than 1 MiB"));
  }
  return std::move(out->out);
}

// pactl prints many more fields than are read here, and a null, such as the active_port of a sink
// without ports, must count as missing rather than as a wrong type.
constexpr json::ReadOptions kLenient{.unknown = json::Unknown::kIgnore,
                                     .nulls = json::Nulls::kAsAbsent};

struct Port {
  std::string name, type;
};

// The parts of one entry of "list sinks" that are used. hasActivePort tells a missing port from
// one with an empty name.
struct Sink {
  std::string name, description, activePort;
  bool hasActivePort = false;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<Port> ports;
};

// Errors gather in the reader r and come out at Finish, so s must not be used before that check.
// path, such as "[0]", places the sink in the error text.
base::Result<Sink> ReadSink(json::Value v, const std::string& path) {
  Sink s;
  json::ObjectReader r(v, kLenient, path);
  r.Optional("name", s.name).Optional("description", s.description);
  std::optional<std::string> active;
  r.Optional("active_port", active);
  s.hasActivePort = active.has_value();
  s.activePort = active.value_or("");
  // Missing properties, or properties that are not an object, are passed over without an error; a
  // member that is not text fails the sink.
  if (auto p = v.Find("properties"); p && p->IsObject()) {
    for (json::Member m : p->Members()) {
      if (!m.Val.IsString()) {
        r.Fail("properties",
               base::Errorf("{}: property {} is not text", json::ErrWrongType, base::Q(m.Name())));
        break;
      }
      s.properties.emplace_back(m.Name(), m.Val.String());
    }
  }
  r.OptionalArray("ports", [&](json::Value e, const std::string& at) -> base::Result<void> {
    Port port;
    json::ObjectReader pr(e, kLenient, at);
    pr.Optional("name", port.name).Optional("type", port.type);
    SONAVEL_RETURN_IF_ERROR(pr.Finish());
    s.ports.push_back(std::move(port));
    return base::Ok();
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return s;
}

// The first entry with the key wins; a missing key gives "", the same as an empty value.
std::string Property(const Sink& s, std::string_view key) {
  for (const auto& [k, v] : s.properties) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

// Searches PATH in order. With PATH "/opt/bin:/usr/bin" it tries "/opt/bin/pactl", then
// "/usr/bin/pactl". An unset PATH acts as one empty entry, so only "./pactl" is tried.
base::Result<std::string> PactlPath() {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the working folder.
    std::string candidate = fmt::format("{}/pactl", dir.empty() ? "." : dir);
    if (Executable(candidate)) {
      // A hit in a relative folder ends the search with an error, even if a later entry holds
      // pactl too; otherwise the program run would depend on the working folder.
      if (!candidate.starts_with('/')) {
        return base::Errorf("{}: relative path {}", ErrPactlMissing, base::Q(candidate));
      }
      return candidate;
    }
    // The end is told by the missing colon, not by an empty rest: "/bin:" has an empty last entry
    // that still has to be tried.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Errorf("{}: exec: \"pactl\": executable file not found in $PATH", ErrPactlMissing);
}

// Takes the output of both queries as text and runs nothing itself, so it can be called with fixed
// input.
base::Result<SinkInfo> ParseDefaultSink(std::string_view info, std::string_view sinks) {
  std::string defaultName;
  {
    auto doc = json::Parse(info, {.maxBytes = kMaxOutput, .duplicates = json::Duplicates::kAllow});
    if (!doc) return base::Errorf("linux: pactl info: {}", doc.error());
    json::ObjectReader r(doc->Root(), kLenient);
    r.Optional("default_sink_name", defaultName);
    if (auto f = r.Finish(); !f) return base::Errorf("linux: pactl info: {}", f.error());
  }
  // An absent, null or empty name all end here.
  if (defaultName.empty()) return Error::New("linux: no default sink");

  auto doc = json::Parse(sinks, {.maxBytes = kMaxOutput, .duplicates = json::Duplicates::kAllow});
  if (!doc) return base::Errorf("linux: pactl list sinks: {}", doc.error());
  json::Value root = doc->Root();
  if (!root.IsArray()) {
    return base::Errorf("linux: pactl list sinks: {}: want array, got {}", json::ErrWrongType,
                        json::KindName(root.Kind()));
  }
  // Every sink is read before the search, so one malformed entry fails the call even when the
  // default sink itself is well formed.
  std::vector<Sink> all;
  for (size_t i = 0; i < root.Size(); ++i) {
    auto s = ReadSink(root.At(i), fmt::format("[{}]", i));
    if (!s) return base::Errorf("linux: pactl list sinks: {}", s.error());
    all.push_back(std::move(*s));
  }
  for (const Sink& s : all) {
    if (s.name != defaultName) continue;
    SinkInfo out{.Name = s.name,
                 .Description = s.description,
                 .Bus = Property(s, "device.bus"),
                 .API = Property(s, "device.api"),
                 .FormFactor = Property(s, "device.form_factor")};
    if (s.hasActivePort) {
      out.Port = s.activePort;
      // PortType stays empty when no listed port has the active name.
      for (const Port& p : s.ports) {
        if (p.name == s.activePort) out.PortType = p.type;
      }
    }
    return out;
  }
  return base::Errorf("linux: default sink {} is not in the sink list", base::Q(defaultName));
}

// The queries run one after the other. If the default sink disappears in between, ParseDefaultSink
// reports that it is not in the list.
base::Result<SinkInfo> DefaultSink() {
  SONAVEL_ASSIGN_OR_RETURN(std::string path, PactlPath());
  SONAVEL_ASSIGN_OR_RETURN(std::string info, RunPactl(path, {"--format=json", "info"}));
  SONAVEL_ASSIGN_OR_RETURN(std::string sinks, RunPactl(path, {"--format=json", "list", "sinks"}));
  return ParseDefaultSink(info, sinks);
}

// Tells whether a line of "pactl subscribe" may mean a different default sink or port. "Event
// 'change' on sink #1" leaves "sink #1" and counts; "Event 'new' on sink-input #7" does not, since
// the blank and "#" must follow "sink" directly.
bool SubscribeSignals(std::string_view line) {
  if (!line.starts_with("Event '")) return false;
  size_t on = line.find("' on ");
  if (on == std::string_view::npos) return false;
  // 5 is the length of "' on ".
  std::string_view what = line.substr(on + 5);
  if (what.starts_with("sink #") || what.starts_with("card #")) return true;
  if (what == "server") return true;
  // pactl prints every event with an index, the server's too (its index is
  // the invalid one, 4294967295): a default-sink change reads
  // "Event 'change' on server #4294967295".
  if (!what.starts_with("server #") || what.size() == 8) return false;
  for (char c : what.substr(8)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns only after the task has reported the start, so a listener handed out has its child_ set.
base::Result<std::unique_ptr<SinkListener>> NewSinkListener() {
  SONAVEL_ASSIGN_OR_RETURN(std::string path, PactlPath());
  std::unique_ptr<SinkListener> l(new SinkListener());
  SinkListener* raw = l.get();
  // Shared, because the task may still be inside set_value when this function has its result and
  // returns.
  auto started = std::make_shared<std::promise<base::Result<void>>>();
  std::future<base::Result<void>> result = started->get_future();
  // The kernel sends the parent-death signal when the thread that started
  // the child ends, so the thread that reads pactl to its end starts it:
  // a program killed outright takes its pactl with it.
  base::StartTask("pactl.subscribe", [raw, path, started] {
    auto child = process::Child::Start({.argv = {path, "subscribe"},
                                        .env = PactlEnv(),
                                        .out = process::Stdio::kPipe,
                                        .err = process::Stdio::kNull,
                                        .newProcessGroup = true,
                                        .parentDeathSignal = SIGKILL});
    if (!child) {
      {
        std::scoped_lock lock(raw->mu_);
        // Must precede set_value: the failure makes the caller destroy the listener, and its Close
        // would wait forever for ended_.
        raw->ended_ = true;
      }
      started->set_value(std::unexpected(child.error()));
      return;  // the listener is being dropped: no more use of raw
    }
    // Written without mu_. The promise set next orders this write before anything the caller does
    // with the listener, so Close can read child_.
    raw->child_.emplace(std::move(*child));
    started->set_value(base::Ok());
    raw->Read();
  });
  if (auto r = result.get(); !r) return base::Errorf("linux: pactl subscribe: {}", r.error());
  return l;
}

SinkListener::~SinkListener() { base::Ignore(Close()); }

// The order matters: the kill closes pactl's end of the pipe, Read then sees the end and sets
// ended_, and only then is the child reaped, when Read no longer uses it. call_once makes later
// calls do nothing and concurrent ones wait for the first. It must not be called on the reading
// thread, which would wait for itself.
base::Result<void> SinkListener::Close() {
  std::call_once(once_, [this] {
    if (child_) base::Ignore(child_->Kill(SIGKILL));
    base::Ignore(WaitEnded(base::Context::Background()));
    if (child_) base::Ignore(child_->Wait());
  });
  return base::Ok();
}

// Returns at once if reading has already ended. It does not stop pactl; without Close it waits for
// pactl to finish by itself or for ctx.
base::Result<void> SinkListener::WaitEnded(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  return endedCv_.Wait(ctx, lock, [this] { return ended_; });
}

// Runs on the task thread until pactl closes its output, a read fails or a line grows too long. A
// line may arrive in pieces: "Event 'change' on si" stays in pending until "nk #1" and its newline
// follow.
void SinkListener::Read() {
  int fd = child_->Stdout().Get();
  std::string pending;
  char buf[4096];
  bool ok = true;
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // The queued value holds nothing from the line, so a receiver learns that something changed
      // but not what.
      if (SubscribeSignals(line)) base::Ignore(changes_.TryPush(SinkChange{}));
    }
    // Only after the loop, since line points into pending; what stays is the unfinished last line.
    pending.erase(0, start);
    // A line this long is not pactl's; stop listening.
    ok = pending.size() <= kMaxLine;
  }
  // The notification is sent with the lock held, so a waiting Close cannot go on and let the
  // listener be destroyed while endedCv_ is still in use.
  std::scoped_lock lock(mu_);
  ended_ = true;
  endedCv_.NotifyAll();
}

}  // namespace sonavel::platform::linux
