/*
 * Ties an application object to listener lists for language, activation and quitting, and can
 * start the program again. Application callbacks and the public methods end in one pattern: copy a
 * listener list under the shared mutex, then call the copies unlocked. Language changes,
 * activation and quitting are moved to the UI thread by posting. The shown language is worked out
 * on demand from the user's choice, else the environment's locale, matched against the offered
 * languages. A relaunch is first stored, then carried out by a separate call.
 */
#include "framework/lifecycle/lifecycle.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "framework/app/application.h"

extern char** environ;

namespace sonavel::framework::lifecycle {

namespace {

std::string LowerDash(std::string_view s) {
  std::string out;
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  for (char c : s) out += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Base(std::string_view lowered) {
  return std::string(lowered.substr(0, lowered.find('-')));
}

// Callbacks kept in order of registration, since ids only grow and the map sorts by id. The mutex
// is shared with the owner, so no method here may be called while the owner holds it.
template <class Fn>
class Listeners {
 public:
  explicit Listeners(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)) {}
  Remove Add(Fn fn) {
    std::scoped_lock lock(*mu_);
    uint64_t id = ++next_;
    fns_->emplace(id, std::move(fn));
    std::weak_ptr<std::map<uint64_t, Fn>> weak = fns_;
    auto mu = mu_;
    // Holds the map weakly but the mutex strongly, so it may still run, to no effect, after the
    // list is gone. A repeated call erases nothing.
    return [weak, mu, id] {
      std::scoped_lock lock(*mu);
      if (auto f = weak.lock()) f->erase(id);
    };
  }
  // Callers run the copies without the lock, so a listener may add or remove listeners. One
  // removed during a run is still called if it was in the copy.
  std::vector<Fn> Copy() const {
    std::scoped_lock lock(*mu_);
    std::vector<Fn> out;
    for (auto& [id, fn] : *fns_) out.push_back(fn);
    return out;
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  uint64_t next_ = 0;
  std::shared_ptr<std::map<uint64_t, Fn>> fns_ = std::make_shared<std::map<uint64_t, Fn>>();
};

using Plain = std::function<void()>;

class AppLifecycle final : public Lifecycle {
 public:
  AppLifecycle(app::Application& a, Options o) : a_(a), o_(std::move(o)) {
    system_ = LocaleFromEnvironment();
    a_.onActiveChanged = [this](bool active) {
      if (!active) Run(resign_);
    };
    a_.onAllWindowsClosed = [this] { Run(closed_); };
    std::string shown = ShownLocale();
    a_.Post([this, shown] { a_.SetLanguage(shown); });
  }
  ~AppLifecycle() override {
    // The application may outlive us: nothing of ours may be called then.
    base::Ignore(a_.PostAndWait([this] {
      a_.onActiveChanged = nullptr;
      a_.onAllWindowsClosed = nullptr;
    }));
  }

  const std::string& Name() const override { return o_.name; }
  std::vector<std::string> Languages() const override { return o_.languages; }

  // Compares what is shown, not what was chosen: with "en" and "de" offered and "de" shown,
  // "de_AT.UTF-8" is stored as "de-AT" but still shows "de", so nobody is told. An empty tag or
  // "C" returns to the system locale.
  void SetLocale(std::string_view tag) override {
    std::string before, after;
    {
      std::scoped_lock lock(*mu_);
      before = ShownLocked();
      chosen_ = NormalizeLocale(tag);
      after = ShownLocked();
    }
    if (before == after) return;
    a_.Post([this, after] {
      a_.SetLanguage(after);
      for (auto& fn : locale_.Copy()) fn();
    });
  }
  std::string ChosenLocale() const override {
    std::scoped_lock lock(*mu_);
    return chosen_;
  }
  std::string SystemLocale() const override { return system_; }
  std::string ShownLocale() const override {
    std::scoped_lock lock(*mu_);
    return ShownLocked();
  }
  Remove OnLocaleChanged(Plain fn) override { return locale_.Add(std::move(fn)); }

  void Activate() override {
    a_.Post([this] {
      // Read once before the loop, so a listener that opens a window does not change what later
      // ones are told.
      bool visible = a_.HasVisibleWindows();
      for (auto& fn : activate_.Copy()) fn(visible);
    });
  }
  Remove OnActivate(std::function<void(bool)> fn) override { return activate_.Add(std::move(fn)); }
  Remove OnResignActive(Plain fn) override { return resign_.Add(std::move(fn)); }
  Remove OnAllWindowsClosed(Plain fn) override { return closed_.Add(std::move(fn)); }

  void Quit() override {
    if (!a_.OnUiThread()) {
      a_.Post([this] { Quit(); });
      return;
    }
    {
      // The flag makes a repeated Quit, even from a quit listener, do nothing. The lock must end
      // before Run, which takes the same mutex.
      std::scoped_lock lock(*mu_);
      if (quitting_) return;
      quitting_ = true;
    }
    Run(beforeQuit_);
    Run(willQuit_);
    a_.Quit();
  }
  Remove OnBeforeQuit(Plain fn) override { return beforeQuit_.Add(std::move(fn)); }
  Remove OnWillQuit(Plain fn) override { return willQuit_.Add(std::move(fn)); }

  void RelaunchAfterExit(std::vector<std::string> args) override {
    std::scoped_lock lock(*mu_);
    relaunch_ = std::move(args);
  }

  base::Result<bool> RelaunchNow() override;

 private:
  // The caller must hold mu_, which is not recursive.
  std::string ShownLocked() const {
    return MatchLanguage(chosen_.empty() ? system_ : chosen_, o_.languages);
  }
  void Run(const Listeners<Plain>& l) {
    for (auto& fn : l.Copy()) fn();
  }

  app::Application& a_;
  const Options o_;
  std::string system_;  // immutable after construction
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::string chosen_;                                // guarded by mu_
  bool quitting_ = false;                             // guarded by mu_
  // Unset means no relaunch; an empty list is a relaunch without arguments.
  std::optional<std::vector<std::string>> relaunch_;  // guarded by mu_
  // Must stay declared after mu_, which they copy on construction.
  Listeners<Plain> locale_{mu_}, resign_{mu_}, closed_{mu_}, beforeQuit_{mu_}, willQuit_{mu_};
  Listeners<std::function<void(bool)>> activate_{mu_};
};

base::Result<bool> AppLifecycle::RelaunchNow() {
  std::vector<std::string> args;
  {
    std::scoped_lock lock(*mu_);
    // The request is consumed before the spawn, so a second call returns false even if the first
    // failed.
    if (!relaunch_) return false;
    args = std::move(*relaunch_);
    relaunch_.reset();
  }
  std::string program = o_.program;
  if (program.empty()) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return base::Errorf("lifecycle: cannot find this program: {}", ec.message());
  }
  // These pointers reach into program and args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the new instance outlives this one and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Errorf("lifecycle: relaunch {}: {}", program, std::strerror(rc));
  return true;
}

}  // namespace

// "de_DE.UTF-8" gives "de-DE"; "C.UTF-8" is cut to "C" and gives "", meaning no preference.
std::string NormalizeLocale(std::string_view posix) {
  std::string_view s = posix.substr(0, posix.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return "";
  std::string out;
  for (char c : s) out += c == '_' ? '-' : c;
  return out;
}

std::string LocaleFromEnvironment() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first non-empty variable decides, even when it normalizes to "": LC_ALL=C hides
    // LANG=de_DE.
    if (v && *v) return NormalizeLocale(v);
  }
  return "";
}

std::string MatchLanguage(std::string_view tag, const std::vector<std::string>& offered) {
  if (offered.empty()) return "";
  std::string want = LowerDash(tag);
  if (want.empty()) return offered.front();
  // Exact matches get a full pass first: with "pt-PT" and "pt-BR" offered, "pt_BR" finds "pt-BR",
  // while "pt-AO" falls to the next loop and takes "pt-PT".
  for (const std::string& o : offered) {
    if (LowerDash(o) == want) return o;
  }
  for (const std::string& o : offered) {
    if (Base(LowerDash(o)) == Base(want)) return o;
  }
  return offered.front();
}

std::unique_ptr<Lifecycle> NewAppLifecycle(app::Application& a, Options o) {
  return std::make_unique<AppLifecycle>(a, std::move(o));
}

}  // namespace sonavel::framework::lifecycle
