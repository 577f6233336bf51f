// The music daemon's configuration file (mpd.conf), read only and only for
// what the LAN server needs: the music folder, the song database, the
// playlist folder and whether links may leave the music folder.
//
//   mpdconf::Env env{.Home = "/home/u", .Lookup = mpdconf::ProcessLookup()};
//   base::Result<mpdconf::Config> c = mpdconf::ParseFile("/etc/mpd.conf", env);
//   if (!c && base::Is(c.error(), mpdconf::ErrNotSupported)) ...   // "unsupported"
//   if (!c && base::Is(c.error(), base::files::ErrNotExist)) ...   // "not-found"
//   c->MusicDirectory, c->DBFile, c->PlaylistDirectory
//
// This is not a general reader of the daemon's format. It accepts the usual
// syntax (`name "value"` lines, `name {` … `}` blocks, "#" comments), ignores
// every setting and block it does not need, and refuses what it cannot
// follow safely: include files, network locations, database plugins other
// than the plain file, unknown "$" variables, relative paths and paths with
// a ".." segment. Input is capped at 1 MiB, lines at 4,095 bytes.
//
// Errors: every failure is an `Error` {Line, Key, Err} whose Err is one of
// the sentinels below or, for a file that cannot be opened or read, the
// system error without the path (so `base::files::ErrNotExist` matches a
// missing file). The first failure ends the reading; no partial Config is
// returned.
//
// Thread safety: pure functions; any thread. `Env::Lookup` is called on the
// caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/compress/compress.h"
#include "base/error.h"

namespace sonavel::lanserver::mpdconf {

inline const base::ErrorId ErrSyntax{"syntax error"};
inline const base::ErrorId ErrNotSupported{"not supported"};
inline const base::ErrorId ErrLimit{"safety limit exceeded"};
inline const base::ErrorId ErrCharset{"file system charset is not UTF-8"};
inline const base::ErrorId ErrVariableNotSet{"variable not set"};
inline const base::ErrorId ErrBadPath{"bad path"};

// What the LAN server takes from the daemon's configuration. Paths are
// expanded ("~", "$HOME", the XDG variables) and absolute; empty when the
// file does not set them.
struct Config {
  std::string MusicDirectory;
  std::string DBFile;  // db_file, or the path of a "simple" database block
  std::string PlaylistDirectory;
  bool FollowOutsideSymlinks = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// What path expansion may use.
struct Env {
  std::string Home;  // the user's home folder; may be empty
  // A variable of the process environment: its value, or nullopt when it is
  // not set. May be empty, which counts as "not set" for every name.
  std::function<std::optional<std::string>(std::string_view name)> Lookup;
};

// A Lookup over the process environment (getenv).
std::function<std::optional<std::string>(std::string_view)> ProcessLookup();

// A failure, at a line (1-based; 0 for the whole file) and a setting or block
// name (may be empty). Text: "mpd.conf: line %d: key %q: %v" when the key
// looks like a setting name (1 to 40 bytes of "a"-"z" and "_"), else
// "mpd.conf: line %d: %v", so a key that is not a plain name is never echoed.
struct Error {
  int64_t Line = 0;
  std::string Key;
  base::Error Err;

  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};

// Opens and reads the file at `path`. An open or read failure is an Error at
// line 0 whose cause is the system error without the path.
base::Result<Config> ParseFile(const std::filesystem::path& path, const Env& env);

// Reads the configuration from `in` (at most 1,048,576 bytes).
base::Result<Config> Parse(base::compress::ByteSource& in, const Env& env);

// ---- the steps of Parse (exposed for tests) ----

struct KeyRest {
  std::string_view name, rest;
};
// The name before the first space or tab and the rest after it, trimmed; a
// line without either is all name.
KeyRest splitKey(std::string_view line);

// The quoted value at the start of `rest`: `\"` and `\\` stand for the
// character, any other backslash is kept; after the closing quote only white
// space or a "#" comment may follow. nullopt when not well formed.
std::optional<std::string> parseValue(std::string_view rest);

// A value with "~", "$HOME", "$XDG_MUSIC_DIR", "$XDG_CACHE_HOME" or
// "$XDG_CONFIG_HOME" expanded. Errors: ErrVariableNotSet, ErrNotSupported
// (another variable), ErrBadPath (not absolute, or a ".." segment).
base::Result<std::string> expand(std::string_view value, const Env& env);

// Whether the path, split at "/" and "\", has a ".." part.
bool hasDotDot(std::string_view path);

}  // namespace sonavel::lanserver::mpdconf
