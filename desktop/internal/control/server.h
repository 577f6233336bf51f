// The local control socket's server: binds the Unix socket safely, accepts
// at most eight clients at once, reads request lines, hands each parsed
// request to a command object and writes the answer line. It speaks the
// wire format of control/wire and knows nothing of playback: the shell's
// control host supplies the Commands.
//
//   control::Server srv(path, commands);
//   srv.Log = [](std::string_view text) { report(text); };   // before Open
//   SONAVEL_RETURN_IF_ERROR(srv.Open());        // ErrInUse: another instance serves
//   ...
//   (void)srv.Close();                          // clients see end of input; file removed
//   SONAVEL_RETURN_IF_ERROR(srv.Open());        // and again, any number of times
//
// Binding: the socket's folder is created with mode 0700 when missing; a
// regular file (or anything but a socket) at the path is refused and left
// alone; a socket that answers a connection within 200 ms belongs to a
// running instance (ErrInUse); any other socket there is stale and is
// replaced. The socket is given mode 0600 before it is bound (the node
// takes the socket's mode; the process's file-creation mask is never
// touched, so files other threads create meanwhile keep their usual modes),
// and once more on its path after binding.
//
// Clients: a peer whose user (SO_PEERCRED) is not this process's effective
// user is closed unanswered. A ninth client gets one `busy` line with an
// empty id and end of input. Each request line, its line feed included, has
// at most 4096 bytes: a longer one ends the connection without an answer. A
// client gets 30 s for each request line (an idle client is dropped) and 2 s
// for taking each answer. Protocol errors are answered and never close the
// connection; a command that throws is answered `busy` (id "") and reported
// to Log as "panic". After Close began, requests already read are answered
// `disabled`.
//
// Deadlines (reads, writes, the 2 s search, the 300 ms wait at Close) run
// on the server's clock, so tests move them with a FakeClock.
//
// Errors of Open: wire::ErrSocketPathTooLong (also passed to Log by its
// text), ErrNotSocket, ErrInUse, or the system's error of creating the
// folder, changing a mode, removing a stale socket or binding.
//
// Threads: Open, Close and Handle from any thread; the command object is
// called from up to eight connection tasks at once and must be safe for
// that. One mutex guards the listener, the connection set and the disabled
// flag; no answer is written while it is held. The tasks keep the server's
// state alive, so the Server may be destroyed while a command still runs
// (its answer then goes to a closed connection).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/wire/wire.h"

namespace sonavel::control {

// The target of a command, or any search result, was not found; answered
// `not_found`. Every other command error is answered `busy`.
inline const base::ErrorId ErrNotFound{"control: not found"};
// The command acted on a playback that has moved on.
inline const base::ErrorId ErrStaleGeneration{"control: stale generation"};
// Something other than a socket lies at the socket path.
inline const base::ErrorId ErrNotSocket{"control: path is not a socket"};
// Another process serves the socket path.
inline const base::ErrorId ErrInUse{"control: socket in use"};

// Limits of the server.
inline constexpr int kMaxConnections = 8;
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{2};
inline constexpr std::chrono::seconds kSearchTimeout{2};
inline constexpr std::chrono::milliseconds kCloseWait{300};
inline constexpr std::chrono::milliseconds kProbeTimeout{200};

// What answers the commands. Called from the connection tasks, several at
// once. An error that is or wraps ErrNotFound means nothing was found.
class Commands {
 public:
  virtual ~Commands() = default;
  // The first `limit` favourites.
  virtual std::vector<wire::Station> Favorites(int limit) = 0;
  virtual base::Error Next() = 0;
  virtual base::Error Pause() = 0;
  virtual base::Error Play(const std::string& stationID) = 0;
  virtual base::Error Prev() = 0;
  virtual base::Error Resume() = 0;
  // `ctx` ends 2 s after the request was read.
  virtual base::Result<std::vector<wire::Station>> Search(const base::Context& ctx,
                                                          const std::string& query, int limit) = 0;
  virtual wire::Status Status() = 0;
  virtual base::Error Toggle() = 0;
  virtual base::Error Volume(double value) = 0;
};

class Server {
 public:
  // A closed server for the socket path and the command object; the clock
  // (the system clock by default) must outlive the server's tasks.
  Server(std::string path, std::shared_ptr<Commands> cmds,
         base::Clock& clock = base::SystemClock());
  // Closes it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where the server reports its own failures ("panic", the too-long path).
  // Set it before the first Open; not changed while the server listens.
  std::function<void(std::string_view text)> Log;

  // Binds and starts serving; succeeds at once when already listening.
  base::Result<void> Open();
  // Stops serving: later requests are answered `disabled`, every connection
  // is closed, the socket file is removed (only while it is still a
  // socket), and the tasks are given 300 ms to end. Nothing to do when
  // closed.
  base::Result<void> Close();
  // The answer line of one request line (its line feed may be included).
  std::string Handle(std::string_view line);

  const std::string& Path() const;

 private:
  struct core;
  std::shared_ptr<core> core_;
};

}  // namespace sonavel::control
