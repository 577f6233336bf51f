/*
 * Turns a request line into a checked Request or an Error ready to be answered, turns a Response
 * into one line of JSON, and works out the path of the control socket. Parse reads the line
 * strictly into a rawRequest, judges version, id and command in that order, and leaves the
 * arguments to fillArgs, which holds them against the command's row in kCommands. A refusal
 * repeats the request's id only if that id obeys the id rule; otherwise its id is empty. No state
 * is kept between calls.
 */
#include "control/wire/wire.h"

#include <array>

#include "base/files/files.h"
#include "base/json/decode.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace sonavel::control::wire {
namespace {

namespace json = base::json;

struct codeMessage {
  std::string_view code, message;
};
// A code without a row here would be sent with an empty message, since Message falls back to "".
constexpr std::array<codeMessage, 6> kMessages = {{
    {kUnsupportedVersion, "Unsupported schema version."},
    {kBadRequest, "The request is not valid."},
    {kUnknownCommand, "Unknown command."},
    {kNotFound, "Nothing found."},
    {kDisabled, "Local control is off in Settings."},
    {kBusy, "The command did not run. Try again."},
}};

// The argument members each command allows.
struct commandArgs {
  std::string_view name;
  bool stationID, volume, query, limit;
};
// A command is known if it has a row here. The flags say what is allowed, not what is required:
// play, volume and search demand their argument in fillArgs. A new row also needs a larger array
// size.
constexpr std::array<commandArgs, 10> kCommands = {{
    {"status", false, false, false, false},
    {"play", true, false, false, false},
    {"pause", false, false, false, false},
    {"resume", false, false, false, false},
    {"toggle", false, false, false, false},
    {"next", false, false, false, false},
    {"prev", false, false, false, false},
    {"volume", false, true, false, false},
    {"search", false, false, true, true},
    {"favorites", false, false, false, true},
}};

// Strict reading with the rules of the request line.
constexpr json::ReadOptions kRead{.unknown = json::Unknown::kRefuse,
                                  .match = json::Match::kFold,
                                  .repeated = json::Repeated::kLastWins,
                                  .nulls = json::Nulls::kAsAbsent};

bool idByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// The limit counts bytes, which equals characters because the alphabet is plain ASCII.
bool idOfAlphabet(std::string_view s, size_t max) noexcept {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!idByte(c)) return false;
  }
  return true;
}

bool validID(std::string_view id) noexcept { return idOfAlphabet(id, 64); }

// The id is echoed as given, so callers pass either a checked one or "".
std::unexpected<Error> refuse(std::string_view id, std::string_view code) {
  return std::unexpected(Error{std::string(id), std::string(code), std::string(Message(code))});
}

// The id of a line that failed strict decoding: the line read again,
// ignoring every member but a string "id"; "" when that fails too or the
// id breaks the id rule.
std::string idOf(std::string_view line) {
  auto doc = json::Parse(line, {.duplicates = json::Duplicates::kAllow});
  if (!doc) return "";
  json::ReadOptions lenient = kRead;
  lenient.unknown = json::Unknown::kIgnore;
  json::ObjectReader r(doc->Root(), lenient);
  std::optional<std::string> id;
  r.Optional("id", id);
  if (!r.Finish() || !id || !validID(*id)) return "";
  return *id;
}

// Optionals keep an absent member apart from an empty one: "query":"" is present, so status
// refuses it, while a null counts as absent.
struct rawArgs {
  std::optional<std::string> stationId;
  std::optional<double> volume;
  std::optional<std::string> query;
  std::optional<json::Value> limit;  // raw, so its JSON kind can be judged here
};

struct rawRequest {
  std::optional<json::Value> schemaVersion;  // raw, as for limit
  std::optional<std::string> id, command;
  std::optional<rawArgs> args;
};

// A schemaVersion that is a number (not a string, array, object or literal).
bool numberText(std::string_view raw) {
  // The text comes from a parsed document, so whatever is not a string, array, object or literal
  // must be a number.
  if (raw.empty()) return false;
  char c = raw.front();
  if (c == '"' || c == '[' || c == '{') return false;
  return raw != "null" && raw != "true" && raw != "false";
}

std::expected<void, Error> fillArgs(const rawArgs& a, const commandArgs& allowed,
                                    std::string_view echo, Request& req) {
  // A raw value may still hold the text null, which is treated here like an absent limit and so is
  // accepted with every command.
  bool hasLimit = a.limit && !a.limit->Raw().empty() && a.limit->Raw() != "null";
  // An argument the command does not take is refused even when its value is fine, such as a volume
  // of 0.5 sent with status.
  if ((a.stationId && !allowed.stationID) || (a.volume && !allowed.volume) ||
      (a.query && !allowed.query) || (hasLimit && !allowed.limit)) {
    return refuse(echo, kBadRequest);
  }
  if (req.Command == "play") {
    if (!a.stationId || !ValidStationID(*a.stationId)) return refuse(echo, kBadRequest);
    req.StationID = *a.stationId;
  }
  if (req.Command == "search") {
    if (!a.query || !ValidQuery(*a.query)) return refuse(echo, kBadRequest);
    req.Query = *a.query;
  }
  if (req.Command == "volume") {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!a.volume || !(*a.volume >= 0 && *a.volume <= 1)) return refuse(echo, kBadRequest);
    req.Volume = *a.volume;
  }
  if (hasLimit) {
    // Digits only: 5 passes; 5.0, 5e0, "5" and true do not.
    auto n = json::ParseInt64(a.limit->Raw(), json::IntForm::kPlain);
    if (!n || *n < 1 || *n > 20) return refuse(echo, kBadRequest);
    req.Limit = int(*n);
  }
  return {};
}

void writeStatus(json::Writer& w, const Status& s) {
  w.BeginObject()
      .Member("state", s.State)
      .Member("stationId", s.StationID)
      .Member("stationName", s.StationName)
      .Member("trackTitle", s.TrackTitle)
      .Member("artist", s.Artist)
      .Member("volume", s.Volume)
      .Member("generation", s.Generation)
      .EndObject();
}

void writeStations(json::Writer& w, const StationList& l) {
  w.BeginObject().Key("stations").BeginArray();
  for (const Station& s : l.Stations) {
    w.BeginObject()
        .Member("stationId", s.StationID)
        .Member("stationName", s.StationName)
        .EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

// The view points at a string literal, so it stays valid after the call.
std::string_view Message(std::string_view code) noexcept {
  for (const codeMessage& m : kMessages) {
    if (m.code == code) return m.message;
  }
  return "";
}

Response Error::Response() const {
  return {.ID = ID, .OK = false, .Error = ErrorBody{Code, Message}};
}

// The first failing check decides the answer. A well-formed line with version 2 and an unknown
// command gets kUnsupportedVersion, not kUnknownCommand, because the version is judged first.
std::expected<Request, Error> Parse(std::string_view line) {
  // Refused before any parsing, so the id is not looked for and the answer carries an empty one.
  if (line.size() > kMaxLine) return refuse("", kBadRequest);
  auto doc = json::Parse(line, {.duplicates = json::Duplicates::kAllow, .allowTrailing = true});
  if (!doc) return refuse(idOf(line), kBadRequest);
  rawRequest raw;
  json::ObjectReader r(doc->Root(), kRead);
  r.Optional("schemaVersion", raw.schemaVersion)
      .Optional("id", raw.id)
      .Optional("command", raw.command);
  r.OptionalObject("args", [&](json::ObjectReader& a) {
    rawArgs& args = raw.args.emplace();
    a.Optional("stationId", args.stationId)
        .Optional("volume", args.volume)
        .Optional("query", args.query)
        .Optional("limit", args.limit);
  });
  if (!r.Finish()) return refuse(idOf(line), kBadRequest);
  // The parse above allows text after the JSON value, so it has to be caught here; the id stays
  // empty even if the object held a good one.
  if (doc->End() != line.size()) return refuse("", kBadRequest);

  bool idOK = raw.id && validID(*raw.id);
  std::string echo = idOK ? *raw.id : "";
  if (!raw.schemaVersion || !numberText(raw.schemaVersion->Raw())) {
    return refuse(echo, kBadRequest);
  }
  auto version = json::ParseDouble(raw.schemaVersion->Raw());
  if (!version) return refuse(echo, kBadRequest);
  // Compared as a number, so 1.0 and 1e0 pass as well as 1.
  if (*version != 1.0) return refuse(echo, kUnsupportedVersion);
  if (!idOK || !raw.command) return refuse(echo, kBadRequest);

  const commandArgs* cmd = nullptr;
  for (const commandArgs& c : kCommands) {
    // The command must match byte for byte: "Play" is unknown.
    if (c.name == *raw.command) cmd = &c;
  }
  if (!cmd) return refuse(echo, kUnknownCommand);
  Request req{.ID = echo, .Command = *raw.command};
  if (auto ok = fillArgs(raw.args.value_or(rawArgs{}), *cmd, echo, req); !ok) {
    return std::unexpected(ok.error());
  }
  return req;
}

base::Result<std::string> Encode(const Response& r) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("schemaVersion", 1).Member("id", r.ID).Member("ok", r.OK);
  if (r.Result) {
    w.Key("result");
    // The result is either a Status or a StationList; a third kind would need its own branch, as
    // std::get throws for it.
    if (const Status* s = std::get_if<Status>(&*r.Result)) {
      writeStatus(w, *s);
    } else {
      writeStations(w, std::get<StationList>(*r.Result));
    }
  }
  if (r.Error) {
    w.Key("error")
        .BeginObject()
        .Member("code", r.Error->Code)
        .Member("message", r.Error->Message)
        .EndObject();
  }
  w.EndObject();
  SONAVEL_ASSIGN_OR_RETURN(std::string out, w.Finish());
  // JSON escapes line feeds inside strings, so this is the only one in the output and marks the
  // end of the answer.
  out.push_back('\n');
  return out;
}

Response Fail(std::string_view id, std::string_view code) {
  return Error{std::string(id), std::string(code), std::string(Message(code))}.Response();
}

Response OKStatus(std::string_view id, Status st) {
  return {.ID = std::string(id), .OK = true, .Result = std::move(st)};
}

Response OKStations(std::string_view id, std::vector<Station> stations) {
  return {.ID = std::string(id), .OK = true, .Result = StationList{std::move(stations)}};
}

// The limit of 200 counts code points, not bytes: 200 two-byte letters pass at 400 bytes, while
// 201 letters of any width fail. Validity is checked first, so the loop decodes only well-formed
// text.
bool ValidQuery(std::string_view q) noexcept {
  if (q.empty() || !base::utf8::Valid(q)) return false;
  size_t n = 0;
  while (!q.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(q);
    if (d.rune < 0x20 || d.rune == 0x7F) return false;
    if (++n > 200) return false;
    q.remove_prefix(d.width);
  }
  return true;
}

// Station ids may be twice as long as request ids: 100 letters pass here but fail validID.
bool ValidStationID(std::string_view id) noexcept { return idOfAlphabet(id, 128); }

// The first source that applies wins: the variable SONAVEL_CONTROL_SOCKET, then on Linux the
// runtime folder, then the configuration folder. An empty variable counts as unset. On Linux with
// XDG_RUNTIME_DIR=/run/user/1000 the result is /run/user/1000/sonavel/control.sock.
base::Result<std::string> SocketPath(const Getenv& getenv, std::string_view os,
                                     const ConfigDir& configDir) {
  std::string path = getenv("SONAVEL_CONTROL_SOCKET");
  if (!path.empty()) {
    if (os != "windows" && path.front() != '/') return ErrPathNotAbsolute;
  } else if (os == "windows") {
    return ErrNotImplemented;
  } else if (std::string run = getenv("XDG_RUNTIME_DIR"); os == "linux" && !run.empty()) {
    path = base::files::Clean(run + "/sonavel/control.sock");
  } else {
    SONAVEL_ASSIGN_OR_RETURN(std::string config, configDir());
    path = base::files::Clean(config + "/Sonavel/control.sock");
  }
  // Checked last so that the limit holds for a path from any of the sources, including one set by
  // the user.
  if (path.size() > kMaxPath) return ErrSocketPathTooLong;
  return path;
}

}  // namespace sonavel::control::wire
