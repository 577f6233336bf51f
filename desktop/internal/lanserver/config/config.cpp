/*
 * Turns a decoded TOML table into a checked `Config`, and a `Config` back into its one file text.
 * Validation runs over a `V` for each table: the readers take keys in a fixed order, the first
 * fault sticks, and `Unknown` must come last because it reports what no reader asked for. Faults
 * of a nested table are collected in its own `V` and carried up by hand, with the full path
 * already built. `ValidateDraft` does nearly all of this, and `Validate` adds the library rule of
 * `Complete`. Encoding writes the text first and then parses it, so the readers judge the writer's
 * result. `Resolve` is a separate later step that reads the daemon's file and expands home paths.
 */
#include "lanserver/config/config.h"

#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/regex/regex.h"
#include "base/utf8.h"

namespace sonavel::lanserver::config {
namespace {

namespace regex = base::regex;

// A value check: the reason the value fails, or empty.
using Check = std::function<std::string(std::string_view)>;

// Accepts the start of `/srv`, `C:\Music`, `C:/Music` and `~/Music`; `~user/x` and `music` do not
// match. Like the patterns below, the object is allocated once and not deleted, so references to
// it stay good for the life of the process.
const regex::Regex& AbsStart() {
  static const regex::Regex& re = *new regex::Regex(R"(^(/|[A-Za-z]:[\\/]|~/))");
  return re;
}
// Matches `..` only as a whole segment, bounded by a slash of either kind or an end of the text:
// `/srv/../etc` and `C:\..\x` match, `/srv/a..b` does not.
const regex::Regex& DotDot() {
  static const regex::Regex& re = *new regex::Regex(R"((^|[\\/])\.\.([\\/]|$))");
  return re;
}
const regex::Regex& RelStart() {
  static const regex::Regex& re = *new regex::Regex(R"(^[^/\\:~])");
  return re;
}
// Three host shapes before the port: a bracketed IPv6 address, a dotted number, or a name. The
// brackets keep the colons of the address apart from the one before the port. A host is required,
// so `:8443` does not match.
const regex::Regex& ListenForm() {
  static const regex::Regex& re = *new regex::Regex(
      R"(^(\[[0-9A-Fa-f:.]{2,45}\]|[0-9.]{7,15}|[A-Za-z0-9.-]{1,63}):[0-9]{1,5}$)");
  return re;
}
// Each label has 1 to 63 characters (one, up to 61 inner ones, one more) and starts and ends with
// a letter or digit, so `-nas` and `nas.` fail. A colon or slash fits nowhere, which refuses
// `nas:80`.
const regex::Regex& HostForm() {
  static const regex::Regex& re = *new regex::Regex(
      R"(^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  return re;
}
const regex::Regex& ChannelID() {
  static const regex::Regex& re = *new regex::Regex(R"(^ch_[a-z0-9-]{1,32}$)");
  return re;
}
// The name before the extension may hold no slash of either kind, so `best.m3u8` matches and
// `a/b.m3u` does not.
const regex::Regex& PlaylistName() {
  static const regex::Regex& re = *new regex::Regex(R"(^[^/\\]{1,250}\.m3u8?$)");
  return re;
}
// Decides whether `Unknown` may repeat a key in its message.
const regex::Regex& KeyName() {
  static const regex::Regex& re = *new regex::Regex(R"(^[A-Za-z0-9_-]{1,64}$)");
  return re;
}

// Both bounds are inclusive and count code points, not bytes: "Кухня" is 5 characters in 10 bytes.
// Validity is tested first, so the count is taken on well-formed text.
std::string TextLen(std::string_view v, size_t lo, size_t hi) {
  if (!base::utf8::Valid(v)) return "must be UTF-8 text";
  size_t n = base::utf8::RuneCount(v);
  if (n < lo || n > hi) return fmt::format("must have {} to {} characters", lo, hi);
  return {};
}
Check textLen(size_t lo, size_t hi) {
  return [lo, hi](std::string_view v) { return TextLen(v, lo, hi); };
}
// The returned check holds `re` by reference, so pass one of the pattern functions above, whose
// objects outlive every check, and not a temporary.
Check pattern(const regex::Regex& re, std::string reason) {
  return [&re, reason = std::move(reason)](std::string_view v) {
    return re.PartialMatch(v) ? std::string() : reason;
  };
}

// The length test runs first, so an empty string is reported as too short and not as a path that
// is not absolute.
std::string checkAbs(std::string_view v) {
  if (std::string r = TextLen(v, 1, 1024); !r.empty()) return r;
  if (!AbsStart().PartialMatch(v)) return "must be an absolute path or start with ~/";
  if (DotDot().PartialMatch(v)) return "must not have a .. segment";
  return {};
}

std::string checkRel(std::string_view v) {
  if (std::string r = TextLen(v, 1, 1024); !r.empty()) return r;
  if (!RelStart().PartialMatch(v)) return "must be a path relative to a music root";
  if (DotDot().PartialMatch(v)) return "must not have a .. segment";
  return {};
}

// The 64 bytes cover host, colon and port together: with a four-digit port the host can have at
// most 59.
std::string checkListen(std::string_view v) {
  if (v.size() > 64 || !ListenForm().PartialMatch(v)) return "must be host:port";
  return {};
}

std::string checkHost(std::string_view v) {
  if (v.size() > 253 || !HostForm().PartialMatch(v)) {
    return "must be a DNS name without port or path";
  }
  return {};
}

// The comparison is exact, so `Windows-1251` is refused.
std::string checkCharset(std::string_view v) {
  if (v == "windows-1251" || v == "off") return {};
  return "must be \"windows-1251\" or \"off\"";
}

std::string checkMode(std::string_view v) {
  if (v == "schedule" || v == "icy") return {};
  return "must be schedule or icy";
}

// Returns a pointer into `t`, good while the table is not changed, or null when the key is absent.
// Unlike `V::Get` it does not mark the key as read, which lets callers ask about presence alone.
const Value* Find(const Table& t, std::string_view key) {
  for (const auto& [k, v] : t) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The validator of one table: its path, the keys read so far and the first
// fault. Every read marks its key as read, present or not; a later fault
// never replaces the first.
class V {
 public:
  // Keeps a reference to the table, so the table must outlive this object. An empty prefix means
  // the top level.
  V(std::string prefix, const Table& t) : prefix_(std::move(prefix)), t_(t) {}

  // Gives `channels[0].id` for prefix `channels[0]` and key `id`, and the bare key at the top
  // level.
  std::string Path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }
  // Takes a finished path. Use it for list items and for faults handed up from a nested table;
  // `Fail` would put the prefix in front a second time.
  void FailAt(std::string path, std::string reason) {
    if (!err_) err_ = Error{std::move(path), std::move(reason)};
  }
  void Fail(std::string_view key, std::string reason) { FailAt(Path(key), std::move(reason)); }
  bool Failed() const { return err_.has_value(); }
  const std::optional<Error>& Err() const { return err_; }
  const Table& T() const { return t_; }

  const Value* Get(std::string_view key) {
    seen_.insert(std::string(key));
    return Find(t_, key);
  }

  // The string at `key` and whether it is present and passed `check`.
  std::pair<std::string, bool> Str(std::string_view key, const Check& check) {
    const Value* v = Get(key);
    // An absent key gives false without a fault, while a bad value gives false with one. Callers
    // that need the key must therefore test for it themselves.
    if (!v) return {"", false};
    const std::string* s = std::get_if<std::string>(&v->v);
    if (!s) {
      Fail(key, "must be a string");
      return {"", false};
    }
    if (std::string r = check(*s); !r.empty()) {
      Fail(key, std::move(r));
      return {"", false};
    }
    return {*s, true};
  }

  // Absent and faulty both read as false; only `Failed` tells the second case.
  bool Boolean(std::string_view key) {
    const Value* v = Get(key);
    if (!v) return false;
    const bool* b = std::get_if<bool>(&v->v);
    if (!b) {
      Fail(key, "must be true or false");
      return false;
    }
    return *b;
  }

  // Both bounds are inclusive. A float with no fraction counts as an integer: `500.0` gives 500,
  // while `5.5` and NaN are "must be an integer". Infinity and `1e300` get the bounds message
  // instead.
  std::pair<int64_t, bool> Integer(std::string_view key, int64_t lo, int64_t hi) {
    const Value* v = Get(key);
    if (!v) return {0, false};
    int64_t n = 0;
    if (const int64_t* i = std::get_if<int64_t>(&v->v)) {
      n = *i;
    } else if (const double* d = std::get_if<double>(&v->v);
               d && !std::isnan(*d) && (std::isinf(*d) || std::trunc(*d) == *d)) {
      // An integral float outside the 64-bit range is simply out of bounds.
      if (!(*d >= double(lo) && *d <= double(hi))) {
        Fail(key, fmt::format("must be from {} to {}", lo, hi));
        return {0, false};
      }
      // The range test above has to come first, because converting a double outside the `int64_t`
      // range is undefined behaviour.
      n = static_cast<int64_t>(*d);
    } else {
      Fail(key, "must be an integer");
      return {0, false};
    }
    if (n < lo || n > hi) {
      Fail(key, fmt::format("must be from {} to {}", lo, hi));
      return {0, false};
    }
    return {n, true};
  }

  // Returns either the whole list or, at the first bad item, an empty one. Absent, empty and
  // faulty lists look the same to the caller. A list of exactly `most` items is accepted.
  std::vector<std::string> StrList(std::string_view key, size_t most, const Check& check) {
    const Value* v = Get(key);
    if (!v) return {};
    const Array* a = std::get_if<Array>(&v->v);
    if (!a) {
      Fail(key, "must be a list of strings");
      return {};
    }
    if (a->size() > most) {
      Fail(key, fmt::format("has more than {} items", most));
      return {};
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < a->size(); ++i) {
      std::string path = fmt::format("{}[{}]", Path(key), i);
      const std::string* s = std::get_if<std::string>(&(*a)[i].v);
      std::string reason;
      if (!s) {
        reason = "must be a string";
      } else if (reason = check(*s); reason.empty()) {
        // Reached only by an item that passed its own check. Items compare byte for byte, so `/a`
        // and `/a/` are different. The scan is quadratic, which the callers' limits of 16 and 32
        // items keep small.
        for (const std::string& earlier : out) {
          if (earlier == *s) reason = "repeats an earlier item";
        }
      }
      if (!reason.empty()) {
        FailAt(std::move(path), std::move(reason));
        return {};
      }
      out.push_back(*s);
    }
    return out;
  }

  // The first key never read: named when it looks like a key, else the
  // fault stands on the table itself.
  void Unknown() {
    for (const auto& [k, v] : t_) {
      if (seen_.contains(k)) continue;
      if (KeyName().PartialMatch(k)) {
        Fail(k, "unknown key");
      } else {
        // At the top level the prefix is empty, so the message names no key at all.
        FailAt(prefix_, "unknown key (name not shown)");
      }
      return;
    }
  }

 private:
  std::string prefix_;
  const Table& t_;
  std::set<std::string, std::less<>> seen_;
  std::optional<Error> err_;
};

void ReadClientLimits(V& top, Config& c) {
  const Value* v = top.Get("client_limits");
  if (!v) return;
  const Table* t = std::get_if<Table>(&v->v);
  if (!t) {
    top.Fail("client_limits", "must be a table");
    return;
  }
  V sub("client_limits", *t);
  auto [rps, hasRps] = sub.Integer("requests_per_second", 1, 1000);
  auto [par, hasPar] = sub.Integer("parallel_audio", 1, 64);
  // Both limits go together or not at all. A value that is present but bad has already recorded
  // its own fault, and `Failed` keeps this message for the missing one.
  if ((!hasRps || !hasPar) && !sub.Failed()) {
    sub.FailAt("client_limits", "needs requests_per_second and parallel_audio");
  }
  sub.Unknown();
  if (sub.Failed()) {
    // `sub` keeps its own fault, so it must be copied up here or the table would pass. Its key
    // already carries the `client_limits` prefix.
    top.FailAt(sub.Err()->Key, sub.Err()->Reason);
    return;
  }
  c.ClientLimits = ClientLimits{rps, par};
}

// One channel table; nullopt when it has a fault, which `v` holds.
std::optional<Channel> ReadChannel(V& v, std::set<std::string>& ids, const std::string& path) {
  Channel ch;
  // Reading goes on after a fault, since later ones cannot replace it. The order of these reads
  // thus settles which fault of a channel is reported.
  std::string id = v.Str("id", pattern(ChannelID(), "must match ch_[a-z0-9-]{1,32}")).first;
  // `Str` stays silent on an absent key, so the required ones are looked up again.
  if (!Find(v.T(), "id")) v.Fail("id", "is required");
  // An empty id means absent or refused and is not compared, so two bad ids do not count as a
  // repeat.
  if (!id.empty() && ids.contains(id)) v.Fail("id", "repeats an earlier channel");
  ids.insert(id);
  ch.ID = id;
  ch.Name = v.Str("name", textLen(1, 80)).first;
  if (!Find(v.T(), "name")) v.Fail("name", "is required");
  ch.Description = v.Str("description", textLen(1, 200)).first;
  ch.Mode = v.Str("mode", checkMode).first;
  if (!Find(v.T(), "mode")) v.Fail("mode", "is required");
  ch.Shuffle = v.Boolean("shuffle");
  const Value* src = v.Get("source");
  if (!src) {
    v.Fail("source", "is required");
  } else if (const Table* t = std::get_if<Table>(&src->v); !t) {
    v.Fail("source", "must be a table");
  } else {
    V s(path + ".source", *t);
    ch.Folder = s.Str("folder", checkRel).first;
    ch.Playlist =
        s.Str("playlist", pattern(PlaylistName(), "must be an .m3u or .m3u8 file name")).first;
    ch.Search = s.Str("search", textLen(1, 200)).first;
    s.Unknown();
    // With `Unknown` passed, every key in the table is one of the three, so the size counts the
    // sources given: 0 for an empty table, 2 for folder and search together.
    if (!s.Failed() && t->size() != 1) {
      s.FailAt(path + ".source", "needs exactly one of folder, playlist, search");
    }
    if (s.Failed()) v.FailAt(s.Err()->Key, s.Err()->Reason);
  }
  v.Unknown();
  if (v.Failed()) return std::nullopt;
  return ch;
}

}  // namespace

std::string Error::Text() const {
  if (Key.empty()) return "config: " + Reason;
  return fmt::format("config: key {}: {}", Key, Reason);
}

// Reads every top-level key, then the channels, then looks for unknown keys, and last applies the
// rule that ties the two TLS keys.
base::Result<Config> ValidateDraft(const Table& doc) {
  V v("", doc);
  auto [schema, hasSchema] = v.Integer("schema_version", 1, 1);
  if (!hasSchema && !Find(doc, "schema_version")) v.Fail("schema_version", "is required");
  (void)schema;

  Config c;
  // Defaults are set before the reads, and the `ok` tests below overwrite them only with a value
  // that is present and passed.
  c.ServerName = "Sonavel";
  c.Listen = "0.0.0.0:8443";
  c.MaxConnections = 20000;
  c.LegacyTagCharset = "windows-1251";

  if (auto [name, ok] = v.Str("server_name", textLen(1, 80)); ok) c.ServerName = name;
  // Fields without a default take the string as it comes. The checks refuse an empty string, so an
  // empty field in a returned record means that the key was absent.
  c.MPDConf = v.Str("mpd_conf", checkAbs).first;
  c.MusicRoot = v.StrList("music_root", 16, checkAbs);
  // `StrList` returns an empty list for `music_root = []` and for an absent key alike. The
  // document itself is asked, because only the first is a fault.
  if (const Value* roots = Find(doc, "music_root"); roots && !v.Failed()) {
    const Array* a = std::get_if<Array>(&roots->v);
    if (a && a->empty()) v.Fail("music_root", "needs at least one folder");
  }
  c.MPDDatabase = v.Str("mpd_database", checkAbs).first;
  c.MPDPlaylists = v.Str("mpd_playlists", checkAbs).first;
  c.AllowOutsideSymlinks = v.StrList("allow_outside_symlinks", 16, checkAbs);
  if (auto [listen, ok] = v.Str("listen", checkListen); ok) c.Listen = listen;
  c.ListenHTTP = v.Str("listen_http", checkListen).first;
  c.TLSCert = v.Str("tls_cert", checkAbs).first;
  c.TLSKey = v.Str("tls_key", checkAbs).first;
  c.AccessTokenFile = v.Str("access_token_file", checkAbs).first;
  c.MDNSAnnounce = v.Boolean("mdns_announce");
  if (auto [cs, ok] = v.Str("legacy_tag_charset", checkCharset); ok) c.LegacyTagCharset = cs;
  if (auto [n, ok] = v.Integer("max_connections", 1, 100000); ok) c.MaxConnections = n;
  c.AllowedHosts = v.StrList("allowed_hosts", 32, checkHost);
  ReadClientLimits(v, c);

  // After an earlier fault the channels are not read. `Unknown` may then see `channels` as unread,
  // but the fault already held stays.
  if (!v.Failed()) {
    if (const Value* chs = v.Get("channels")) {
      const Array* a = std::get_if<Array>(&chs->v);
      if (!a) {
        v.Fail("channels", "must be a list of tables");
      } else if (a->size() > 200) {
        v.Fail("channels", "has more than 200 items");
      } else {
        // Shared by all channels of the file, so a repeated id is caught on the later one, as in
        // `channels[1].id`.
        std::set<std::string> ids;
        for (size_t i = 0; i < a->size(); ++i) {
          std::string path = fmt::format("channels[{}]", i);
          const Table* t = std::get_if<Table>(&(*a)[i].v);
          if (!t) {
            v.FailAt(path, "must be a table");
            break;
          }
          V cv(path, *t);
          std::optional<Channel> ch = ReadChannel(cv, ids, path);
          if (!ch) {
            v.FailAt(cv.Err()->Key, cv.Err()->Reason);
            break;
          }
          c.Channels.push_back(std::move(*ch));
        }
      }
    }
  }
  // Must follow every read above; a key added to the schema but not read before this point would
  // be refused as unknown.
  v.Unknown();
  if (v.Failed()) return base::Error::Of(*v.Err());

  // Names the key that is missing: with only `tls_cert` set, the fault is on `tls_key`.
  if (c.TLSCert.empty() != c.TLSKey.empty()) {
    return base::Error::Of(Error{c.TLSCert.empty() ? "tls_cert" : "tls_key",
                                 "is required with tls_cert and tls_key together"});
  }
  return c;
}

// Looks at the record as written and opens no file, so a `mpd_conf` path that does not exist
// passes here and fails in `Resolve`.
base::Result<void> Complete(const Config& c) {
  if (c.MPDConf.empty() && (c.MusicRoot.empty() || c.MPDDatabase.empty())) {
    return base::Error::Of(
        Error{"mpd_conf", "is required without both music_root and mpd_database"});
  }
  return base::Ok();
}

base::Result<Config> Validate(const Table& doc) {
  SONAVEL_ASSIGN_OR_RETURN(Config c, ValidateDraft(doc));
  SONAVEL_RETURN_IF_ERROR(Complete(c));
  return c;
}

// Characters above the controls are copied as their own bytes, so Cyrillic text stays readable in
// the file.
std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    std::string_view bytes = text.substr(0, d.width);
    text.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r == '"') {
      out += "\\\"";
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 32 || r == 127) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    } else if (r == base::utf8::kRuneError && d.width == 1) {
      base::utf8::AppendRune(out, base::utf8::kRuneError);
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

namespace {

std::string encodeText(const Config& c, std::string_view accessTokenFile) {
  std::string out =
      "# Sonavel music server configuration (schema 1).\n"
      "# This file holds no secret. Put the access token in the file that\n"
      "# access_token_file names, with mode 0600.\n"
      "schema_version = 1\n";
  // Empty values are left out, because the reader refuses an empty string. A key with a default
  // reads back as that default.
  auto text = [&out](std::string_view key, std::string_view value) {
    if (!value.empty()) out += fmt::format("{} = {}\n", key, quote(value));
  };
  auto list = [&out](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::string joined;
    for (const std::string& item : items) {
      if (!joined.empty()) joined += ", ";
      joined += quote(item);
    }
    out += fmt::format("{} = [{}]\n", key, joined);
  };
  text("server_name", c.ServerName);
  text("mpd_conf", c.MPDConf);
  list("music_root", c.MusicRoot);
  text("mpd_database", c.MPDDatabase);
  text("mpd_playlists", c.MPDPlaylists);
  list("allow_outside_symlinks", c.AllowOutsideSymlinks);
  text("listen", c.Listen);
  text("listen_http", c.ListenHTTP);
  text("tls_cert", c.TLSCert);
  text("tls_key", c.TLSKey);
  // The caller's path replaces the record's own in the text only; `c` is not changed.
  text("access_token_file", accessTokenFile.empty() ? c.AccessTokenFile : accessTokenFile);
  if (c.MDNSAnnounce) out += "mdns_announce = true\n";
  // `windows-1251` is the reader's default, so leaving it out gives the same record.
  if (c.LegacyTagCharset == "off") text("legacy_tag_charset", "off");
  if (c.MaxConnections > 0) out += fmt::format("max_connections = {}\n", c.MaxConnections);
  list("allowed_hosts", c.AllowedHosts);
  // From here on the text opens tables. In TOML a key after a header belongs to that table, so a
  // new top-level key must be written above this point.
  if (c.ClientLimits) {
    out += fmt::format("\n[client_limits]\nrequests_per_second = {}\nparallel_audio = {}\n",
                       c.ClientLimits->RequestsPerSecond, c.ClientLimits->ParallelAudio);
  }
  for (const Channel& ch : c.Channels) {
    out += "\n[[channels]]\n";
    text("id", ch.ID);
    text("name", ch.Name);
    text("description", ch.Description);
    text("mode", ch.Mode);
    if (ch.Shuffle) out += "shuffle = true\n";
    // The header attaches to the latest `[[channels]]` entry and ends its plain keys, so `shuffle`
    // and the others have to come before it.
    out += "[channels.source]\n";
    text("folder", ch.Folder);
    text("playlist", ch.Playlist);
    text("search", ch.Search);
  }
  return out;
}

}  // namespace

base::Result<std::string> Encode(const Config& c, std::string_view accessTokenFile) {
  std::string out = encodeText(c, accessTokenFile);
  // The parsed record is dropped and only a failure counts. `Parse` includes `Complete`, so a
  // record without a library is refused here though `EncodeDraft` accepts it.
  SONAVEL_RETURN_IF_ERROR(Parse(out));
  return out;
}

base::Result<std::string> EncodeDraft(const Config& c) {
  std::string out = encodeText(c, "");
  SONAVEL_RETURN_IF_ERROR(ParseDraft(out));
  return out;
}

// Only a leading `~/` is replaced. `~`, `~user/x` and `/abs//x` come back unchanged, without
// cleaning.
std::string expandHome(std::string_view path, std::string_view home) {
  if (!path.starts_with("~/")) return std::string(path);
  std::string rest(path.substr(2));
  // With no home the rest stays relative: `~/a` gives `a`.
  if (home.empty()) return base::files::Clean(rest);
  return base::files::Clean(std::string(home) + "/" + rest);
}

base::Result<Config> Config::Resolve(const mpdconf::Env& env) const {
  Config c = *this;
  if (!c.MPDConf.empty()) {
    // The path is expanded for this read alone; the field itself is expanded with the others at
    // the end.
    base::Result<mpdconf::Config> m = mpdconf::ParseFile(expandHome(c.MPDConf, env.Home), env);
    if (!m) return base::Errorf("config: key mpd_conf: {}", base::files::WithoutPath(m.error()));
    // What the file sets itself wins; the daemon fills only the gaps.
    if (c.MusicRoot.empty() && !m->MusicDirectory.empty()) c.MusicRoot = {m->MusicDirectory};
    if (c.MPDDatabase.empty()) c.MPDDatabase = m->DBFile;
    if (c.MPDPlaylists.empty()) c.MPDPlaylists = m->PlaylistDirectory;
  }
  // Tested after the filling, since either source may supply the value. `MPDPlaylists` has no such
  // test and may stay empty.
  if (c.MusicRoot.empty())
    return base::Error::Of(Error{"music_root", "not set here or in mpd_conf"});
  if (c.MPDDatabase.empty()) {
    return base::Error::Of(Error{"mpd_database", "not set here or in mpd_conf"});
  }
  // Runs after the filling, so paths taken from the daemon pass through here too. Empty fields
  // stay empty. A new path field has to be added here to get its `~/` expanded.
  for (std::string& p : c.MusicRoot) p = expandHome(p, env.Home);
  for (std::string& p : c.AllowOutsideSymlinks) p = expandHome(p, env.Home);
  for (std::string* p :
       {&c.MPDConf, &c.MPDDatabase, &c.MPDPlaylists, &c.TLSCert, &c.TLSKey, &c.AccessTokenFile}) {
    *p = expandHome(*p, env.Home);
  }
  return c;
}

}  // namespace sonavel::lanserver::config
