/*
 * Plays logind, the screensaver and the portal on two private buses, with separate connections for
 * the services and for in-process clients. Start exports the handlers through Serve; they then run
 * on bus threads, change the state guarded by mu_ and record a line for the calls a test wants to
 * see. Each recorded call is announced twice: through cv_ for WaitCalls, and through the eventfd
 * wake_ for WaitHeld, which must also watch descriptors and so sleeps in poll. An inhibitor counts
 * as held until the caller's end of its socket pair closes, a screensaver cookie until UnInhibit
 * names it.
 */
#include "testing/desktop/desktop_services.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace sonavel::testing {

namespace dbus = base::dbus;
using dbus::Value;

namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRequests[] = "/org/freedesktop/portal/desktop/request";

// Whether a descriptor's other end is gone (reads give end of file).
bool hungUp(int fd) {
  // The zero time-out makes this a look, not a wait. A socket whose peer has closed polls as
  // readable (end of file) or hung up; while the peer is open and silent, poll returns 0.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// wake_ is non-blocking, so neither a handler that writes it nor WaitHeld when it reads it can get
// stuck, and close-on-exec, so programs the test starts do not inherit it.
DesktopServices::DesktopServices(DbusSession session, DbusSession system,
                                 dbus::Connection sessionClient, dbus::Connection systemClient,
                                 dbus::Connection sessionServer, dbus::Connection systemServer)
    : session_(std::move(session)),
      system_(std::move(system)),
      sessionClient_(std::move(sessionClient)),
      systemClient_(std::move(systemClient)),
      sessionServer_(std::move(sessionServer)),
      systemServer_(std::move(systemServer)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The handlers hold a plain pointer to this object, and members are destroyed in reverse order of
// declaration: wake_, the maps and mu_ would go before the server connections if these were not
// closed here first.
DesktopServices::~DesktopServices() {
  // The services stop answering before their state goes.
  objects_.clear();
  sessionServer_.Close();
  systemServer_.Close();
}

base::Result<std::unique_ptr<DesktopServices>> DesktopServices::Start(Options o) {
  SONAVEL_ASSIGN_OR_RETURN(DbusSession session, DbusSession::Start());
  SONAVEL_ASSIGN_OR_RETURN(DbusSession system, DbusSession::StartSystem());
  SONAVEL_ASSIGN_OR_RETURN(auto sessionClient, dbus::Connection::OpenAddress(session.Address()));
  SONAVEL_ASSIGN_OR_RETURN(auto systemClient, dbus::Connection::OpenAddress(system.Address()));
  SONAVEL_ASSIGN_OR_RETURN(auto sessionServer, dbus::Connection::OpenAddress(session.Address()));
  SONAVEL_ASSIGN_OR_RETURN(auto systemServer, dbus::Connection::OpenAddress(system.Address()));
  // The constructor is private, so make_unique cannot call it. The heap object also keeps one
  // address, which the handlers below capture.
  std::unique_ptr<DesktopServices> ds(new DesktopServices(
      std::move(session), std::move(system), std::move(sessionClient), std::move(systemClient),
      std::move(sessionServer), std::move(systemServer)));
  // Set before the portal is served, because from then on Portal may read the settings on a bus
  // thread. That is why no lock is needed here.
  ds->settings_ = std::move(o.settings);
  DesktopServices* d = ds.get();
  if (o.login) {
    SONAVEL_RETURN_IF_ERROR(d->Serve(d->systemServer_, kLogin, kLoginPath,
                                     [d](const dbus::Message& m) { return d->Login(m); }));
  }
  if (o.screenSaver) {
    SONAVEL_RETURN_IF_ERROR(d->Serve(d->sessionServer_, kScreenSaver,
                                     "/org/freedesktop/ScreenSaver",
                                     [d](const dbus::Message& m) { return d->ScreenSaver(m); }));
  }
  if (o.portal) {
    // One handler serves both the portal object and, as a fallback, the paths below kRequests, so
    // a Close sent to a request path that Portal handed out arrives here too.
    auto h = [d](const dbus::Message& m) { return d->Portal(m); };
    SONAVEL_RETURN_IF_ERROR(d->Serve(d->sessionServer_, kPortal, kPortalPath, h));
    SONAVEL_RETURN_IF_ERROR(d->Serve(d->sessionServer_, kPortal, kRequests, h, true));
  }
  return ds;
}

base::Result<void> DesktopServices::Serve(const dbus::Connection& c, const char* name,
                                          std::string path, dbus::ObjectHandler h, bool subtree) {
  SONAVEL_ASSIGN_OR_RETURN(auto obj, subtree ? c.AddFallback(std::move(path), std::move(h))
                                             : c.AddObject(std::move(path), std::move(h)));
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object already there.
  objects_.push_back(std::move(obj));
  // In D-Bus's RequestName, flag 4 means do not queue. Reply 1 means the name is now ours and 4
  // that this connection already had it, which is what the portal's second Serve call gets.
  SONAVEL_ASSIGN_OR_RETURN(uint32_t got, c.RequestName(name, 4));
  if (got != 1 && got != 4) return base::Errorf("testing: the name {} is taken", name);
  return base::Ok();
}

// Takes mu_ itself, so a caller must not hold it: the mutex is not recursive.
void DesktopServices::Record(std::string line) {
  {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(line));
  }
  cv_.notify_all();
  Wake();
}

// The eventfd adds up its writes, so several wakes before one read merge into one. That is enough,
// since WaitHeld counts everything again after each wake.
void DesktopServices::Wake() {
  uint64_t one = 1;
  base::Ignore(::write(wake_.Get(), &one, sizeof one));
}

dbus::Reply DesktopServices::Login(const dbus::Message& m) {
  // The signature check guarantees the four string arguments read below.
  if (m.member != "Inhibit" || m.signature != "ssss") return dbus::Reply::Unhandled();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return dbus::Reply::Fail(dbus::kErrorFailed, "socketpair");
  }
  {
    // The inhibitor and its line are added under one lock, so a test that sees the call in Calls()
    // can count the inhibitor as well.
    std::scoped_lock lock(mu_);
    inhibitors_.emplace_back(sv[0]);
    calls_.push_back("inhibit " + m.args[0].AsString() + " " + m.args[1].AsString() + " " +
                     m.args[2].AsString() + " " + m.args[3].AsString());
  }
  cv_.notify_all();
  Wake();
  // The reply takes the caller's end; ours stays open until the caller
  // closes its copy, which ends the inhibitor.
  return dbus::Reply::Return({Value::UnixFd(base::files::Fd(sv[1]))});
}

dbus::Reply DesktopServices::ScreenSaver(const dbus::Message& m) {
  if (m.member == "Inhibit" && m.signature == "ss") {
    uint32_t cookie;
    {
      std::scoped_lock lock(mu_);
      // Cookies count up from 7, so the first Inhibit gets 7 and the next 8.
      cookie = nextCookie_++;
      cookies_[cookie] = true;
      calls_.push_back("screensaver " + m.args[0].AsString() + " " + m.args[1].AsString());
    }
    cv_.notify_all();
    Wake();
    return dbus::Reply::Return({Value::Uint32(cookie)});
  }
  if (m.member == "UnInhibit" && m.signature == "u") {
    uint32_t cookie = uint32_t(m.args[0].AsUint());
    {
      std::scoped_lock lock(mu_);
      // A returned cookie stays in the map as false. An unknown or repeated one changes no count,
      // but its call is still recorded.
      if (auto it = cookies_.find(cookie); it != cookies_.end()) it->second = false;
      calls_.push_back("uninhibit " + std::to_string(cookie));
    }
    cv_.notify_all();
    Wake();
    return dbus::Reply::Return();
  }
  return dbus::Reply::Unhandled();
}

dbus::Reply DesktopServices::Portal(const dbus::Message& m) {
  if (m.interface == "org.freedesktop.portal.Settings" && m.member == "Read" &&
      m.signature == "ss") {
    // Reads are answered but not recorded, so they never add to the number WaitCalls counts.
    std::scoped_lock lock(mu_);
    auto it = settings_.find({m.args[0].AsString(), m.args[1].AsString()});
    if (it == settings_.end()) {
      return dbus::Reply::Fail("org.freedesktop.portal.Error.NotFound", "no such setting");
    }
    return dbus::Reply::Return({Value::Variant(it->second)});
  }
  if (m.interface == "org.freedesktop.portal.Inhibit" && m.member == "Inhibit" &&
      m.signature == "sua{sv}") {
    // The reason is optional. Without it the line ends in a space: flags 8 give "portal inhibit 8
    // ".
    const Value* reason = m.args[2].Find("reason");
    std::string path;
    {
      std::scoped_lock lock(mu_);
      // Request paths end in t1, t2 and so on, which lets a test match a recorded "portal close"
      // line to its request. The lock ends before Record, which takes it again.
      path = std::string(kRequests) + "/t" + std::to_string(nextRequest_++);
    }
    Record("portal inhibit " + std::to_string(m.args[1].AsUint()) + " " +
           (reason ? reason->Inner().AsString() : std::string()));
    return dbus::Reply::Return({Value::ObjectPath(path)});
  }
  if (m.interface == "org.freedesktop.portal.Request" && m.member == "Close") {
    Record("portal close " + m.path);
    return dbus::Reply::Return();
  }
  return dbus::Reply::Unhandled();
}

base::Result<void> DesktopServices::PrepareForSleep(bool start) {
  return systemServer_.Emit({.path = kLoginPath,
                             .interface = "org.freedesktop.login1.Manager",
                             .member = "PrepareForSleep",
                             .args = {Value::Bool(start)}});
}

// The value is stored before the signal goes out, so a listener that answers SettingChanged with a
// Read gets the new value. It stays stored even when sending the signal fails.
base::Result<void> DesktopServices::SetSetting(const std::string& ns, const std::string& key,
                                               Value value) {
  {
    std::scoped_lock lock(mu_);
    settings_[{ns, key}] = value;
  }
  return sessionServer_.Emit(
      {.path = kPortalPath,
       .interface = "org.freedesktop.portal.Settings",
       .member = "SettingChanged",
       .args = {Value::String(ns), Value::String(key), Value::Variant(std::move(value))}});
}

std::vector<std::string> DesktopServices::Calls() {
  std::scoped_lock lock(mu_);
  return calls_;
}

// `n` is a total since the start, as the list is never cleared: after two calls, WaitCalls(3)
// waits for one more.
bool DesktopServices::WaitCalls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

int DesktopServices::HeldInhibitors() {
  std::scoped_lock lock(mu_);
  // Counting also drops the inhibitors whose caller has gone, so it changes the list.
  std::erase_if(inhibitors_, [](const base::files::Fd& fd) { return hungUp(fd.Get()); });
  return int(inhibitors_.size());
}

bool DesktopServices::WaitHeld(int inhibitors, int screenSavers, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Built anew in each round, because handlers add inhibitors and the pruning below removes
    // them. wake_ stays at index 0, where the check after poll expects it.
    std::vector<pollfd> fds{{.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
    {
      std::scoped_lock lock(mu_);
      std::erase_if(inhibitors_, [](const base::files::Fd& fd) { return hungUp(fd.Get()); });
      int cookies = int(std::ranges::count_if(cookies_, [](const auto& c) { return c.second; }));
      // Both counts must match exactly; having more than asked for keeps waiting too.
      if (int(inhibitors_.size()) == inhibitors && cookies == screenSavers) return true;
      // Polling our ends is what notices a released inhibitor, since closing a descriptor makes no
      // bus call. The poll runs without mu_, so handlers can go on recording.
      for (const auto& fd : inhibitors_) fds.push_back({.fd = fd.Get(), .events = POLLIN});
    }
    // Recomputed in each round, so many wakes cannot stretch the limit. Less than a whole
    // millisecond left rounds to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Our ends stay ours while we wait: only this call and HeldInhibitors
    // close them, and a test calls those from one thread.
    if (::poll(fds.data(), fds.size(), int(left.count())) > 0 && (fds[0].revents & POLLIN)) {
      // Reading sets the eventfd back to 0; left unread, it would make every later poll return at
      // once. A call recorded between the count above and the poll is not missed, because the
      // eventfd is then still readable.
      uint64_t v;
      base::Ignore(::read(wake_.Get(), &v, sizeof v));
    }
  }
}

int DesktopServices::HeldScreenSavers() {
  std::scoped_lock lock(mu_);
  // Counts the true entries and not the map's size, as returned cookies remain in it.
  return int(std::ranges::count_if(cookies_, [](const auto& c) { return c.second; }));
}

}  // namespace sonavel::testing
