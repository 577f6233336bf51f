// Peers and folders that cannot outlive the test process that made them.
//
//   SONAVEL_ASSIGN_OR_RETURN(pid_t pid, SpawnTied({.program = "/usr/bin/mpd",
//                                                  .argv = {"mpd", "--no-daemon", conf},
//                                                  .fds = {{0, in}, {1, out}, {2, err}}}));
//   ... waitpid(pid, …) once it has ended, then:
//   Untie(pid);
//
// A tied child runs in a process group of its own (its number is the
// child's pid), with an empty signal mask, every signal at its default
// action, and no descriptors but the ones `fds` names. It gets SIGKILL
// when this process ends, however it ends (a crash, a kill, a return from
// main): the parent-death signal is set from one thread that lives as long
// as the process, because the kernel sends it when the thread that made
// the child ends, and a test's own threads end early. When the process
// exits normally, every group still tied is killed as well, which also
// reaches the children a peer left in its group.
//
// Folders: TempDir registers what it makes; what is still registered when
// the process exits normally (a fixture leaked on purpose, a static
// shared by the tests of one binary) is removed then, after the tied
// groups were killed. A child made by fork() in a test leaves the
// parent's peers and folders alone when it exits.
//
// A run of the suite (scripts/run-tests) marks every process with the
// environment variable SONAVEL_TEST_RUN and checks afterwards that none
// is left and that its temporary folder is empty.
//
// Threads: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sonavel::testing {

struct TiedSpawn {
  std::filesystem::path program;  // run as it stands (no $PATH search)
  std::vector<std::string> argv;
  std::vector<std::string> env;          // "K=V", the child's whole environment
  std::vector<std::pair<int, int>> fds;  // {child's number, our descriptor}
  std::filesystem::path workDir;         // empty: ours
};

// Starts `s` tied to this process (see above); its pid, which is also its
// process group. Errors: "testing: start PROGRAM: REASON" when it could not
// be started or its program could not be run.
base::Result<pid_t> SpawnTied(const TiedSpawn& s);

// Forgets the group `pid` once its leader was reaped (the number may be
// given to someone else then).
void Untie(pid_t pid);

// Folders removed when the process exits normally unless untracked first.
void TrackFolder(const std::filesystem::path& dir);
void UntrackFolder(const std::filesystem::path& dir);

}  // namespace sonavel::testing
