// The local control socket's wire format: where the socket lies, the request
// line, the response line, the ten commands with their argument rules and
// the six error codes. A library without state: it knows nothing of sockets
// or of the player (the server is control/server.h, the commands are the
// shell's).
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string path, wire::SocketPath(getenv, "linux", configDir));
//   auto req = wire::Parse(R"({"schemaVersion":1,"id":"a1","command":"status"})" "\n");
//   if (!req) return wire::Encode(req.error().Response());   // {"schemaVersion":1,"id":"a1",...}
//   wire::Status st{.State = "playing", .StationID = "st_1", .Volume = 0.5, .Generation = 7};
//   SONAVEL_ASSIGN_OR_RETURN(std::string line, wire::Encode(wire::OKStatus(req->ID, st)));
//
// A client writes one request as one line of JSON ended by a line feed; the
// server answers each with exactly one line, in order, on the same
// connection:
//
//   {"schemaVersion":1,"id":"a1","command":"search","args":{"query":"jazz","limit":5}}
//   {"schemaVersion":1,"id":"a1","ok":true,"result":{"stations":[{"stationId":"st_1",...}]}}
//   {"schemaVersion":1,"id":"a1","ok":false,"error":{"code":"bad_request","message":"..."}}
//
// Reading is strict: member names match without regard to letter case
// ("ID" for "id"), a member given twice takes its last value, null counts
// as absent, and any member not listed, at either level, refuses the
// request. Command names are exact and lower-case.
//
// Thread safety: every function is pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace sonavel::control::wire {

// The socket path would not fit a Unix socket address (104 bytes or more).
inline const base::ErrorId ErrSocketPathTooLong{"socket_path_too_long"};
// The platform has no Unix sockets.
inline const base::ErrorId ErrNotImplemented{"control: not implemented on this platform"};
// SONAVEL_CONTROL_SOCKET holds a relative path.
inline const base::ErrorId ErrPathNotAbsolute{"control: socket path is not absolute"};

// The longest request line, its line feed included.
inline constexpr size_t kMaxLine = 4096;
// The longest socket path in bytes.
inline constexpr size_t kMaxPath = 103;

// The error codes, the only ones the protocol uses.
using Code = std::string;
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnknownCommand = "unknown_command";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kBusy = "busy";

// The fixed English message of a code; "" for a code outside the table.
std::string_view Message(std::string_view code) noexcept;

// A parsed request. Unused arguments stay at their zero values.
struct Request {
  std::string ID;
  std::string Command;
  std::string StationID;  // empty unless given
  double Volume = 0;
  std::string Query;
  int Limit = 10;  // 10 when not given
};

// The player's state as `status` and the player commands answer it.
struct Status {
  std::string State;  // "idle", "connecting", "playing", "paused", "reconnecting",
                      // "failed" or "buffering"
  std::string StationID;
  std::string StationName;
  std::string TrackTitle;
  std::string Artist;
  double Volume = 0;  // 0 to 1
  uint64_t Generation = 0;
  bool operator==(const Status&) const = default;
};

struct Station {
  std::string StationID;
  std::string StationName;
  bool operator==(const Station&) const = default;
};

struct StationList {
  std::vector<Station> Stations;
  bool operator==(const StationList&) const = default;
};

struct ErrorBody {
  std::string Code;
  std::string Message;
  bool operator==(const ErrorBody&) const = default;
};

// One answer line. SchemaVersion is always 1. Exactly one of Result (on
// success) and Error (on failure) is set.
struct Response {
  std::string ID;  // "" when the request had no valid id, and for answers to no request
  bool OK = false;
  std::optional<std::variant<Status, StationList>> Result;
  std::optional<ErrorBody> Error;
  bool operator==(const Response&) const = default;
};

// A refused request: the id to answer with and the code.
struct Error {
  std::string ID;
  wire::Code Code;
  std::string Message;
  // The failure answer with this id.
  wire::Response Response() const;
};

// Reads one line (its final line feed may be included). Every refusal is an
// Error carrying a code of the table and the id to echo: the request's id
// once the line is an object with a valid string "id", else "" (always ""
// for a line over kMaxLine bytes and for data after the object).
std::expected<Request, Error> Parse(std::string_view line);

// The response as compact JSON and one line feed. Texts are escaped
// HTML-safe (<, >, &, U+2028 and U+2029 as \u escapes) with invalid UTF-8
// replaced by U+FFFD; numbers in their shortest round-trip form. Errors:
// the JSON writer's (a volume that is not finite).
base::Result<std::string> Encode(const Response& r);

// A failure with the code's message.
Response Fail(std::string_view id, std::string_view code);
Response OKStatus(std::string_view id, Status st);
Response OKStations(std::string_view id, std::vector<Station> stations);

// Non-empty valid UTF-8 of at most 200 code points, none below U+0020 and
// no U+007F.
bool ValidQuery(std::string_view q) noexcept;
// 1 to 128 bytes, each an ASCII letter, a digit or one of ". _ : -".
bool ValidStationID(std::string_view id) noexcept;

// The environment lookup (a variable's text, empty when unset) and the
// user configuration folder.
using Getenv = std::function<std::string(std::string_view name)>;
using ConfigDir = std::function<base::Result<std::string>()>;

// The socket path: SONAVEL_CONTROL_SOCKET when set (it must begin with "/",
// except on "windows": ErrPathNotAbsolute); otherwise ErrNotImplemented on
// "windows", $XDG_RUNTIME_DIR/sonavel/control.sock on "linux" when that
// variable is set, else <config>/Sonavel/control.sock (the folder lookup's
// error unchanged). A path of 104 bytes or more: ErrSocketPathTooLong.
base::Result<std::string> SocketPath(const Getenv& getenv, std::string_view os,
                                     const ConfigDir& configDir);

}  // namespace sonavel::control::wire
