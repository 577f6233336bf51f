// The LAN music server's configuration file "sonavel-server.toml", schema 1:
// strict decoding, completion from the music daemon's own configuration, and
// one canonical text form.
//
//   SONAVEL_ASSIGN_OR_RETURN(config::Config c, config::Parse(fileBytes));
//   SONAVEL_ASSIGN_OR_RETURN(config::Config full,
//                            c.Resolve({.Home = home, .Lookup = mpdconf::ProcessLookup()}));
//   SONAVEL_ASSIGN_OR_RETURN(std::string text, config::Encode(c, ""));
//
// Every key is checked for its type, bounds and form, and unknown keys are
// refused; the first fault in checking order is reported as an `Error`
// {Key, Reason} ("config: key music_root[1]: repeats an earlier item"),
// which unwraps to `ErrInvalid`. A key name that does not look like one is
// never echoed. `Encode` writes what `Parse` reads back as the same record.
//
// The file holds no secret: the access token lives in the file that
// `access_token_file` names.
//
// Thread safety: pure functions; any thread. The patterns are compiled once,
// on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "lanserver/mpdconf/mpdconf.h"

namespace sonavel::lanserver::config {

// Every fault of Parse, Validate and Resolve unwraps to this.
inline const base::ErrorId ErrInvalid{"config not valid"};

// Per-client limits of the server.
struct ClientLimits {
  int64_t RequestsPerSecond = 0;  // 1..1000
  int64_t ParallelAudio = 0;      // 1..64
  friend bool operator==(const ClientLimits&, const ClientLimits&) = default;
};

// A virtual radio channel. Exactly one of Folder, Playlist and Search is set.
struct Channel {
  std::string ID;           // "ch_" and 1 to 32 of a-z, 0-9, "-"
  std::string Name;         // 1..80 characters
  std::string Description;  // empty or 1..200 characters
  std::string Mode;         // "schedule" or "icy"
  bool Shuffle = false;
  std::string Folder;    // relative to a music root
  std::string Playlist;  // an .m3u or .m3u8 file name inside MPDPlaylists
  std::string Search;    // a search text over the index
  friend bool operator==(const Channel&, const Channel&) = default;
};

// The validated configuration (each field's key in the file is its
// snake_case name; see Validate).
struct Config {
  std::string ServerName;
  std::string MPDConf;
  std::vector<std::string> MusicRoot;
  std::string MPDDatabase;
  std::string MPDPlaylists;
  std::vector<std::string> AllowOutsideSymlinks;
  std::string Listen;
  std::string ListenHTTP;
  std::string TLSCert;
  std::string TLSKey;
  std::string AccessTokenFile;
  std::optional<config::ClientLimits> ClientLimits;
  bool MDNSAnnounce = false;
  int64_t MaxConnections = 0;
  std::vector<std::string> AllowedHosts;
  std::string LegacyTagCharset;
  std::vector<Channel> Channels;

  // A completed copy: MusicRoot, MPDDatabase and MPDPlaylists filled from
  // the daemon's configuration at MPDConf where they are empty, and "~/"
  // expanded in every path with `env.Home`. The receiver is not changed.
  // Errors: "config: key mpd_conf: " and the daemon reader's error (which
  // stays reachable: mpdconf's sentinels, base::files::ErrNotExist); an
  // Error "not set here or in mpd_conf" on music_root or mpd_database.
  base::Result<Config> Resolve(const mpdconf::Env& env) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// A fault of the file: the dotted path of the key (empty for the whole file)
// and the reason. Text: "config: key <Key>: <Reason>", or "config: <Reason>"
// without a key.
struct Error {
  std::string Key;
  std::string Reason;
  std::string Text() const;
  base::Error Unwrap() const { return ErrInvalid; }
};

// A decoded TOML document, as the TOML reader hands it over.
struct DateTime {
  std::string Text;  // as written (RFC 3339 or a local date or time)
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
struct Value;
using Array = std::vector<Value>;
using Table = std::vector<std::pair<std::string, Value>>;  // distinct keys
struct Value {
  std::variant<std::string, int64_t, double, bool, DateTime, Array, Table> v;
};

// Decodes the TOML text and validates it. A syntax error is the Error with
// no key and the reason "TOML syntax error at line N".
base::Result<Config> Parse(std::string_view text);
// Parse for a set-up still being made: every rule but Complete's.
base::Result<Config> ParseDraft(std::string_view text);

// Validates a decoded table: key types, bounds, value forms, unknown keys,
// then the rules across keys. Defaults: server name "Sonavel", listen
// "0.0.0.0:8443", 20000 connections, tag charset "windows-1251".
base::Result<Config> Validate(const Table& doc);
// Validate for a set-up still being made: every rule but Complete's.
base::Result<Config> ValidateDraft(const Table& doc);

// Whether `c` names a library the server can serve: mpd_conf, or both
// music_root and mpd_database. A set-up made one field at a time lacks this
// until its last library field is in; every other rule holds for each field
// on its own.
base::Result<void> Complete(const Config& c);

// The canonical file text of `c`, with `accessTokenFile` written as
// access_token_file in place of the record's own when not empty. The text is
// parsed back before it is returned, so Encode never yields a file that
// Parse refuses (that failure is returned instead).
base::Result<std::string> Encode(const Config& c, std::string_view accessTokenFile);
// The same text for a set-up still being made: checked with ParseDraft.
base::Result<std::string> EncodeDraft(const Config& c);

// ---- pieces with rules of their own (exposed for tests) ----

// A TOML basic string: quotes, `\"`, `\\`, `\n`, `\t`, other controls and
// DEL as `\uXXXX` (upper-case hex); a byte that is not UTF-8 as U+FFFD.
std::string quote(std::string_view text);

// "~/" and the rest, joined to `home` and cleaned; any other path as it is.
std::string expandHome(std::string_view path, std::string_view home);

}  // namespace sonavel::lanserver::config
