/*
 * Turns the text of mpd.conf into a Config. ParseFile and Parse load the whole input under a size
 * cap and pass it to a Reader made for that one run. Run cuts the lines, Line checks their syntax
 * and keeps the few needed values unexpanded with their line numbers, and Finish then settles what
 * depends on several settings and expands the paths. An error found in Finish can therefore name
 * an earlier line than the last one read.
 */
#include "lanserver/mpdconf/mpdconf.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/format.h"

namespace sonavel::lanserver::mpdconf {
namespace {

constexpr size_t kMaxInput = 1048576;
// Compared with the line before trimming, so leading blanks count, but its line ending does not.
constexpr size_t kMaxLine = 4095;

// std::isspace would depend on the locale and is undefined for negative char values, which UTF-8
// bytes can be.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's buffer and lives no longer than that buffer.
  return s;
}

// Decides whether Error::Text may print the key, which comes straight from the file and can hold
// control bytes.
bool PlainKey(std::string_view k) {
  if (k.empty() || k.size() > 40) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Copies the key, so the error outlives the input buffer that the key points into.
base::Error Fail(int64_t line, std::string_view key, base::Error cause) {
  return base::Error::Of(Error{line, std::string(key), std::move(cause)});
}

// ASCII only; bytes of multi-byte characters pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A block opens with "{" alone or "{" and a comment.
bool OpensBlock(std::string_view rest) {
  // Something like "{ x" is no opening; Line then hands it to parseValue, which refuses it for
  // lack of a quote.
  if (rest.empty() || rest.front() != '{') return false;
  std::string_view after = Trim(rest.substr(1));
  return after.empty() || after.front() == '#';
}

// A kept setting: the line it stands on and its unquoted value.
struct Entry {
  int64_t line = 0;
  std::string value;
  // Tells a setting written as "" from one that is absent: the first goes on to expand and fails
  // as a bad path, the second leaves the Config field empty.
  bool set = false;
};

// The block being read. It is dropped at "}", so a name may not repeat inside one block but may
// return in the next block of the same kind.
struct Block {
  std::string name;
  int64_t line = 0;
  std::set<std::string, std::less<>> seen;
};

// The reading state of one file.
class Reader {
 public:
  // Keeps a reference, so the Env must outlive the Reader. The entries are not reset between runs,
  // so use a Reader for a single Run.
  explicit Reader(const Env& env) : env_(env) {}
  base::Result<Config> Run(std::string_view data);

 private:
  base::Error Line(int64_t n, std::string_view line);
  base::Error Finish(Config& out);
  base::Error ExpandInto(const Entry& e, std::string_view name, std::string& out);

  const Env& env_;
  std::optional<Block> block_;
  // Stays true after the block closes: Line uses it to refuse a second database block and Finish
  // to apply the database rules.
  bool sawDatabase_ = false;
  int64_t databaseLine_ = 0;
  // Kept apart from dbFile_ so that Finish can see whether the file sets the database in both
  // ways.
  Entry dbPath_, dbPlugin_;
  Entry music_, dbFile_, playlists_, charset_, follow_;
};

base::Result<Config> Reader::Run(std::string_view data) {
  // Left in place, the byte order mark would become part of the first name, and a comment on the
  // first line would no longer begin with "#".
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  int64_t n = 0;
  while (!data.empty()) {
    ++n;
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // Takes the newline too, so text that ends in a newline has no extra empty line after it.
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return Fail(n, "", ErrLimit);
    if (base::Error e = Line(n, Trim(line))) return e;
  }
  Config out;
  // Has to wait for the last line, since db_file may stand before or after the database block.
  if (base::Error e = Finish(out)) return e;
  return out;
}

base::Error Reader::Line(int64_t n, std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  // The brace must stand alone; "} # end" falls through to the value check and is a syntax error.
  if (line == "}") {
    if (!block_) return Fail(n, "", ErrSyntax);
    block_.reset();
    return {};
  }
  auto [name, rest] = splitKey(line);
  // Tested before parseValue, which would refuse "{" as an unquoted value.
  if (OpensBlock(rest)) {
    if (block_) return Fail(n, name, ErrSyntax);
    if (name == "database") {
      if (sawDatabase_) return Fail(n, "database", ErrSyntax);
      sawDatabase_ = true;
      databaseLine_ = n;
    }
    block_ = Block{std::string(name), n, {}};
    return {};
  }
  // Runs for ignored settings as well, so a malformed line stops the reading whatever its name.
  std::optional<std::string> value = parseValue(rest);
  if (!value) return Fail(n, name, ErrSyntax);
  if (block_) {
    if (!block_->seen.insert(std::string(name)).second) return Fail(n, name, ErrSyntax);
    if (block_->name == "database") {
      if (name == "path") dbPath_ = {n, *value, true};
      if (name == "plugin") dbPlugin_ = {n, *value, true};
    }
    // Returns before the include check and the top-level names, so neither applies inside a block.
    return {};
  }
  // An included file could set any of the kept values, so going on would give an answer that may
  // be wrong.
  if (name == "include" || name == "include_optional") return Fail(n, name, ErrNotSupported);
  Entry* kept = name == "music_directory"           ? &music_
                : name == "db_file"                 ? &dbFile_
                : name == "playlist_directory"      ? &playlists_
                : name == "filesystem_charset"      ? &charset_
                : name == "follow_outside_symlinks" ? &follow_
                                                    : nullptr;
  // Unneeded settings leave before the duplicate check and may repeat.
  if (!kept) return {};
  if (kept->set) return Fail(n, name, ErrSyntax);
  *kept = {n, std::move(*value), true};
  return {};
}

base::Error Reader::ExpandInto(const Entry& e, std::string_view name, std::string& out) {
  if (!e.set) return {};
  if (e.value.find("://") != std::string::npos) return Fail(e.line, name, ErrNotSupported);
  base::Result<std::string> p = expand(e.value, env_);
  if (!p) return Fail(e.line, name, p.error());
  out = std::move(*p);
  return {};
}

base::Error Reader::Finish(Config& out) {
  // Points at the line that opened the block, which helps more than the end of the file.
  if (block_) return Fail(block_->line, block_->name, ErrSyntax);
  if (charset_.set) {
    std::string cs = Upper(charset_.value);
    if (cs != "UTF-8" && cs != "UTF8") return Fail(charset_.line, "filesystem_charset", ErrCharset);
  }
  if (follow_.set) {
    std::string v = Lower(follow_.value);
    if (v == "yes" || v == "true" || v == "1") {
      out.FollowOutsideSymlinks = true;
    } else if (!(v == "no" || v == "false" || v == "0")) {
      return Fail(follow_.line, "follow_outside_symlinks", ErrSyntax);
    }
  }
  if (sawDatabase_) {
    // A missing or empty plugin counts as "simple". The plugin is judged before the clash with
    // db_file, so an unsupported one is reported first.
    if (dbPlugin_.set && !dbPlugin_.value.empty() && dbPlugin_.value != "simple") {
      return Fail(dbPlugin_.line, "plugin", ErrNotSupported);
    }
    if (dbFile_.set) return Fail(databaseLine_, "database", ErrSyntax);
    // Copies the whole entry, so a failing expansion reports the line of "path", though under the
    // key "db_file".
    if (dbPath_.set) dbFile_ = dbPath_;
  }
  if (base::Error e = ExpandInto(music_, "music_directory", out.MusicDirectory)) return e;
  if (base::Error e = ExpandInto(dbFile_, "db_file", out.DBFile)) return e;
  if (base::Error e = ExpandInto(playlists_, "playlist_directory", out.PlaylistDirectory)) {
    return e;
  }
  return {};
}

// Whole-file failures: the system error without the path.
base::Error FileFailure(const base::Error& err) {
  // The file reader and the stream reader each have their own error for oversized input; callers
  // see ErrLimit for both.
  if (base::Is(err, base::files::ErrTooLarge) || base::Is(err, base::compress::ErrTooLarge)) {
    return Fail(0, "", ErrLimit);
  }
  return Fail(0, "", base::files::WithoutPath(err));
}

}  // namespace

std::string Error::Text() const {
  std::string cause = Err ? Err.Text() : "<nil>";
  if (PlainKey(Key)) return fmt::format("mpd.conf: line {}: key {}: {}", Line, base::Q(Key), cause);
  return fmt::format("mpd.conf: line {}: {}", Line, cause);
}

std::function<std::optional<std::string>(std::string_view)> ProcessLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // getenv's pointer may become invalid when the environment changes, so the value is returned
    // as a copy. An empty variable comes back as an empty string, not as nullopt.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

base::Result<Config> ParseFile(const std::filesystem::path& path, const Env& env) {
  // Non-blocking, so a named pipe in place of the file cannot stall the caller.
  base::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(0, "", base::files::SysErrno(errno));
  base::Result<std::string> data = base::files::ReadAll(fd, kMaxInput, path.string());
  if (!data) return FileFailure(data.error());
  // The Reader works on views into data, which stays alive until Run returns; the Config owns its
  // strings.
  return Reader(env).Run(*data);
}

base::Result<Config> Parse(base::compress::ByteSource& in, const Env& env) {
  base::Result<std::string> data = base::compress::ReadAll(in, kMaxInput);
  if (!data) return FileFailure(data.error());
  return Reader(env).Run(*data);
}

// Only a blank separates, so "decoder{" is all name with an empty rest, and Line refuses it.
KeyRest splitKey(std::string_view line) {
  size_t cut = line.find_first_of(" \t");
  if (cut == std::string_view::npos) return {line, {}};
  return {line.substr(0, cut), Trim(line.substr(cut + 1))};
}

std::optional<std::string> parseValue(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  for (;; ++i) {
    // Running off the end means that no closing quote was found.
    if (i >= rest.size()) return std::nullopt;
    char c = rest[i];
    if (c == '"') break;
    // Consumes the escaped character together with its backslash, so an escaped quote cannot end
    // the value. In "\d" the backslash falls through and both characters are kept.
    if (c == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) {
      out.push_back(rest[++i]);
      continue;
    }
    out.push_back(c);
  }
  std::string_view after = Trim(rest.substr(i + 1));
  if (!after.empty() && after.front() != '#') return std::nullopt;
  return out;
}

base::Result<std::string> expand(std::string_view value, const Env& env) {
  std::string out;
  // "~name" is not expanded; it reaches the last branch and fails as a relative path.
  if (value == "~" || value.starts_with("~/")) {
    if (env.Home.empty()) return ErrVariableNotSet;
    // substr(1) keeps the slash: "~/Music" with the home "/home/u" gives "/home/u/Music".
    out = env.Home + std::string(value.substr(1));
  } else if (value.starts_with("$")) {
    std::string_view var = value.substr(1);
    size_t slash = var.find('/');
    std::string_view name = var.substr(0, slash);
    std::string base;
    if (name == "HOME") {
      base = env.Home;
    } else if (name == "XDG_MUSIC_DIR" || name == "XDG_CACHE_HOME" || name == "XDG_CONFIG_HOME") {
      // Calling an empty std::function would throw, so a missing Lookup is treated as an unset
      // variable.
      std::optional<std::string> v = env.Lookup ? env.Lookup(name) : std::nullopt;
      if (v && !v->empty()) {
        base = *v;
      } else if (!env.Home.empty() && name == "XDG_CACHE_HOME") {
        base = env.Home + "/.cache";
      } else if (!env.Home.empty() && name == "XDG_CONFIG_HOME") {
        base = env.Home + "/.config";
      }
    } else {
      return ErrNotSupported;
    }
    // Covers every way to end without a folder: an empty Home, or XDG_MUSIC_DIR, which has no
    // fallback, left unset.
    if (base.empty()) return ErrVariableNotSet;
    out = slash == std::string_view::npos ? base : base + "/" + std::string(var.substr(slash + 1));
  } else {
    out = std::string(value);
  }
  // Done on the expanded text, so values from Home and the environment obey the same rules as
  // literal paths.
  if (!out.starts_with('/') || hasDotDot(out)) return ErrBadPath;
  return out;
}

bool hasDotDot(std::string_view path) {
  while (!path.empty()) {
    size_t cut = path.find_first_of("/\\");
    // Compares whole parts, so "..b" is an ordinary name.
    if (path.substr(0, cut) == "..") return true;
    // Needed to end the loop: npos + 1 wraps to 0, and removing nothing would repeat the same part
    // forever.
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return false;
}

}  // namespace sonavel::lanserver::mpdconf
