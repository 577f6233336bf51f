// The music root guard: every file the LAN server reads for a client (track
// audio, embedded and folder covers, playlist files) is reached through one
// Guard, which confines it to the music roots and to the folders that
// symbolic links inside them may point into.
//
//   SONAVEL_ASSIGN_OR_RETURN(paths::Guard g, paths::New(cfg.MusicRoot, cfg.AllowOutsideSymlinks));
//   if (!g.SafeRel(rel)) ...                          // a client's path, before anything else
//   SONAVEL_ASSIGN_OR_RETURN(paths::Opened f, g.Open("Artist/Album/01 Track.flac"));
//   read(f.Handle.Get(), ...); f.Info.Size, f.Info.MTime
//
// Relative paths use "/" and name a file below a root. `Open` proves that the
// handle it returns is the file `Resolve` found even while the tree changes:
// it opens beneath the innermost allowed folder that holds the file with
// openat2 (no symbolic link, no "..", no magic link may be crossed), falls
// back to a component-by-component walk on kernels without openat2, and
// compares device and inode with a second resolution.
//
// `New` also refuses configurations that are "too wide": a music root that
// is the file system's root (by path or by identity, such as a bind mount of
// it), or an extra folder that is the root, a system folder ("/home",
// "/root", "/etc", "/var", "/usr"), the user's home folder or one of its
// ancestors.
//
// Errors: the sentinels below (compared by identity, also through wrapping);
// New and CheckWide wrap theirs as "paths: <kind> <n>: <cause>".
//
// Thread safety: a Guard never changes after New; any number of threads may
// use one at once. Its owner replaces it as a whole (an atomic pointer
// exchange); calls in flight finish with the guard they started with.
// New and CheckWide read HOME from the process environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::lanserver::paths {

// No such regular file under any root, or it cannot be opened.
inline const base::ErrorId ErrNotFound{"file not found"};
// The tree changed between resolving and opening.
inline const base::ErrorId ErrChanged{"file changed during open"};
// The resolved file lies outside every allowed folder.
inline const base::ErrorId ErrOutside{"path leaves the music roots"};
// The relative path breaks the rule of SafeRel.
inline const base::ErrorId ErrUnsafe{"unsafe path"};
// A configured folder is too wide (New, CheckWide).
inline const base::ErrorId ErrTooWide{"folder is too wide"};

// A resolved music file.
struct File {
  std::string Abs;    // absolute, every symbolic link resolved
  int Root = 0;       // position in Roots() of the root the path was found under
  int64_t Size = 0;   // bytes
  int64_t MTime = 0;  // whole seconds since 1970-01-01 UTC
  friend bool operator==(const File&, const File&) = default;
};

// An opened music file; the caller owns the handle.
struct Opened {
  base::files::Fd Handle;  // read-only, non-blocking, close-on-exec
  File Info;               // Size and MTime of the open handle
};

// Test seams. Production code passes nothing.
struct Options {
  // Replaces the openat2 system call (to act as a kernel without it).
  const base::files::Openat2Fn* openat2 = nullptr;
};

class Guard {
 public:
  // Whether a relative path is acceptable at all: 1 to 4,096 bytes of valid
  // UTF-8; no backslash, no character below U+0020 and no U+007F; split at
  // "/", every segment non-empty, neither "." nor "..", at most 255 bytes;
  // the first segment not a drive name (two bytes, ":" second).
  bool SafeRel(std::string_view rel) const;

  // The file a relative path names: the first root under which it resolves
  // decides. Errors: ErrUnsafe, ErrOutside, ErrNotFound (missing under every
  // root, or not a regular file under the first that resolves it).
  base::Result<File> Resolve(std::string_view rel) const;

  // Resolve, then open the file so that the handle is provably that file.
  // Errors: those of Resolve; ErrChanged (the tree changed meanwhile);
  // ErrNotFound (cannot be opened, or not a regular file). On any error no
  // handle stays open.
  base::Result<Opened> Open(std::string_view rel) const;

  // The music roots, resolved, in the configured order; never empty.
  const std::vector<std::string>& Roots() const { return roots_; }
  // The roots followed by the resolved extra folders, in the configured order.
  const std::vector<std::string>& Allowed() const { return allowed_; }

 private:
  friend base::Result<Guard> New(const std::vector<std::string>&, const std::vector<std::string>&,
                                 const Options&);
  Guard() = default;
  bool Inside(std::string_view abs) const;
  base::Result<base::files::Fd> OpenBeneath(const std::string& base, std::string_view rel) const;

  std::vector<std::string> roots_;
  std::vector<std::string> allowed_;
  Options opts_;
};

// A guard over `musicRoots` (at least one) and the folders symbolic links may
// lead into (`allowOutside`). Every folder must be an absolute path that
// resolves to an existing folder and is not too wide. Errors: "paths: no
// music root"; "paths: music root N: …" or "paths: allow_outside_symlinks
// entry N: …" (N from 1) wrapping "not an absolute path", "cannot resolve",
// "not a folder", the system error without the path, or ErrTooWide.
base::Result<Guard> New(const std::vector<std::string>& musicRoots,
                        const std::vector<std::string>& allowOutside, const Options& opts = {});

// The too-wide rule alone, over the folders that resolve (the others are
// passed over). Errors: the first too-wide folder, as from New.
base::Result<void> CheckWide(const std::vector<std::string>& musicRoots,
                             const std::vector<std::string>& allowOutside);

// ---- pieces with rules of their own (exposed for tests) ----

// The home folder, then its parents, stopping before "/"; empty for an
// empty, relative or root home.
std::vector<std::string> homeChain(std::string_view home);

}  // namespace sonavel::lanserver::paths
