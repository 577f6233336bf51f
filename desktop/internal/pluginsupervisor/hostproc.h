// The process layer of the host-process supervisor: the pinned identity of
// the plugin host program file, and the host processes themselves.
//
//   // once, at program start:
//   if (auto r = pluginsupervisor::pinWith(helperPath); !r) log(r.error());
//   // before every start:
//   SONAVEL_RETURN_IF_ERROR(pluginsupervisor::checkWith(helperPath));
//   SONAVEL_ASSIGN_OR_RETURN(auto host, pluginsupervisor::OSProc::Spawn(
//       helperPath, {}, pluginsupervisor::kDedicatedMemLimit, tasks));
//   ... write frames to host->In(), read them from host->Out() ...
//   host->Kill();                      // never reaches a process id handed on
//   host->Exited().Wait();             // reaped, its working folder removed
//
// A host process gets exactly one environment variable
// (PLUGIN_HOST_MEMLIMIT), a fresh working folder of mode 0700 named after
// this process ("sonavel-plugin-<pid>-XXXXXX") that is removed after its end, standard error on the
// null device, a process group of its own, and SIGKILL as its parent-death signal. Linux ties that
// signal to the thread that forked the child: start hosts from a thread that lives as long as they
// should (the supervisor's loop, the pool's spawning thread).
//
// Thread safety: the pin table has its own lock; an OSProc may be used from
// any thread, except that the input pipe is written and closed by one owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/process/process.h"
#include "base/sync.h"

namespace sonavel::pluginsupervisor {

// The host program's file is no longer the one pinned at start (or pinning it
// failed). Compared by identity, also when wrapped.
inline const base::ErrorId ErrHelperChanged{
    "pluginsupervisor: the helper file changed since the app started"};

// Memory ceilings handed to host processes.
inline constexpr std::string_view kDedicatedMemLimit = "160MiB";
inline constexpr std::string_view kSharedMemLimit = "1GiB";

// Records the identity (device, inode, size, modification time) of the file
// at `path`, following symbolic links. Called once by program start-up.
// Errors: "pluginsupervisor: cannot pin the helper: <cause>" (a directory is
// the cause "not a file"); the path is then recorded as failed.
base::Result<void> pinWith(const std::string& path);

// Checks the file at `path` against its pin before a host starts. An
// unpinned path passes. Errors: ErrHelperChanged (the file differs or cannot
// be read); "<ErrHelperChanged> (the pin failed at start)" wrapping it when
// pinning failed.
base::Result<void> checkWith(const std::string& path);

// Removes the host folders ("sonavel-plugin-<pid>-XXXXXX") below `tmp`
// that belong to this user and whose process no longer runs: a program
// killed outright leaves them. Errors are ignored. Spawn calls it once per
// process.
void SweepStaleFolders(const std::filesystem::path& tmp);

// One started host process.
class OSProc {
 public:
  // Starts `path` with `args` in a fresh private folder (see the header
  // comment) and counts a reaper task on `tasks`, which collects the process,
  // removes the folder and then ends Exited(). Errors: a failure to make the
  // folder, the pipes or the process, unchanged; nothing is left behind.
  static base::Result<std::shared_ptr<OSProc>> Spawn(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     std::string_view memLimit,
                                                     base::TaskGroup& tasks);
  ~OSProc();
  OSProc(const OSProc&) = delete;
  OSProc& operator=(const OSProc&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  // The working folder (gone once Exited() has ended).
  const std::string& Dir() const { return dir_; }
  // The parent's ends of the child's standard input and output; -1 once closed.
  int In() const { return in_.Get(); }
  int Out() const { return out_.Get(); }
  // Closes the input pipe (the host sees the end of its input). Owner only.
  void CloseIn() { in_.Reset(); }
  // Takes the output pipe, for the one task that reads it.
  base::files::Fd TakeOut() { return std::move(out_); }

  // SIGKILL to the process group, then to the process, only while the
  // process has not been collected. Any thread; never blocks.
  void Kill();
  // Ends once the process has been collected and its folder removed.
  const base::Context& Exited() const { return exited_; }
  // How it ended, once Exited() has ended.
  std::optional<base::process::ExitStatus> Status() const;

 private:
  explicit OSProc(base::process::Child child) : child_(std::move(child)) {}
  void Reap();

  base::process::Child child_;
  std::string dir_;
  base::files::Fd in_, out_;
  base::Context exited_;
  base::CancelFunc closeExited_;
  mutable std::mutex mu_;
  std::optional<base::process::ExitStatus> status_;  // guarded by mu_
};

}  // namespace sonavel::pluginsupervisor
