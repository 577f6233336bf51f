// One running program per user: a lock file in the user's runtime folder
// (flock) and a Unix socket beside it. A second start hands its command line
// to the running instance over the socket and ends; arguments that are links
// of the program's URL scheme, on the first start too, become open-link
// events.
//
//   auto inst = instance::Instance::Acquire({.args = args, .post = post});
//   if (!inst) return Fatal(inst.error());
//   if (!*inst) return 0;                              // handed over: exit 0
//   (*inst)->OnSecondInstance([&](instance::SecondStart s) { shell.Show(); });
//   (*inst)->OnOpenLink([&](std::string link) { shell.OpenLink(link); });
//
// Files: "<dir>/<name>.lock" (0600, held with flock for the life of the
// Instance) and "<dir>/<name>.sock" (0600). The folder is $XDG_RUNTIME_DIR,
// else "/tmp/<name>-<uid>" made private (0700) and refused when another user
// owns it.
//
// Trust: only a peer running as the same user (SO_PEERCRED) is heard; its
// message is read within fixed caps (256 arguments, 16 KiB each, 256 KiB in
// all, 2 s) and anything else is dropped unread. A later start hands its
// command line only to a listener of its own user, and the running instance
// answers "OK" only once the events are queued (or, without `post`, handled),
// so a later start that ended with status 0 was heard.
//
// Threads: Acquire on any thread (start-up's). Events are delivered through
// `Options::post` (the UI thread's Post) or, without it, on the listener task
// "instance.listen". Events that arrive before their handler is set wait for
// it and are delivered, in order, when it is set. The handler setters may be
// called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::framework::instance {

// The lock is held but the running instance did not take the command line
// within the time-out.
inline const base::ErrorId ErrHandover{"instance: the running instance did not answer"};
// The runtime folder is unusable (not ours, not a folder, path too long).
inline const base::ErrorId ErrRuntimeDir{"instance: unusable runtime folder"};

// Runs a function on the thread that should see events (the UI thread).
using PostFn = std::function<void(std::function<void()>)>;

struct Options {
  std::string name = "sonavel";
  // Empty: $XDG_RUNTIME_DIR, else /tmp/<name>-<uid>.
  std::filesystem::path dir;
  // The command line without the program name.
  std::vector<std::string> args;
  // Empty: the current folder.
  std::string workDir;
  // Arguments beginning with this scheme and ":" (letter case ignored) are links.
  std::string scheme = "sonavel";
  // How long a second start keeps trying to reach the running instance.
  std::chrono::milliseconds handoverTimeout{5000};
  PostFn post;
};

// The command line of a later start.
struct SecondStart {
  std::vector<std::string> args;
  std::string workDir;
};

// True when `arg` begins with `scheme` and ":" (letter case ignored).
bool IsLink(std::string_view arg, std::string_view scheme);

class Instance {
 public:
  // Takes the lock and starts listening: the primary instance. When another
  // process holds the lock, hands it `o.args` and returns null (the caller
  // ends with status 0). Links among `o.args` of the primary become its
  // first open-link events. A command line beyond the caps of `wire` hands
  // over only its links that fit. Errors: ErrHandover, ErrRuntimeDir,
  // PathError (base::files) of the lock file or socket.
  static base::Result<std::unique_ptr<Instance>> Acquire(Options o);

  // Stops listening, removes the socket and releases the lock. Waits for the
  // listener task; must not be called from a handler.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Every later start, with its arguments and working folder. Any thread.
  void OnSecondInstance(std::function<void(SecondStart)> fn);
  // Every link among the arguments of this start and of later ones, in order.
  void OnOpenLink(std::function<void(std::string)> fn);

  const std::filesystem::path& SocketPath() const;

 private:
  struct State;
  explicit Instance(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

namespace wire {
// The hand-over message: "SNVI1\n", then a little-endian u32 count and, per
// item, a u32 length and the bytes; the first item is the working folder.
std::string Encode(const SecondStart& s);
// Errors: "instance: bad message" for anything out of shape or over the caps.
base::Result<SecondStart> Decode(std::string_view bytes);
// Caps of a message.
inline constexpr size_t kMaxArgs = 256;
inline constexpr size_t kMaxArgBytes = 16 * 1024;
inline constexpr size_t kMaxMessageBytes = 256 * 1024;
}  // namespace wire

}  // namespace sonavel::framework::instance
