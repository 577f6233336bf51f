// For tests and benchmarks only: an Icecast server on loopback whose mount
// "/tone.mp3" (or "/tone.aac" for AAC) ffmpeg feeds with a generated sine tone.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ice, Icecast::Start({.burst = false}));
//   ASSERT_THAT(ice->Feed(), IsOk());              // waits until the mount plays
//   coordinator.Play(id, ice->Url("/tone.mp3"));
//   ice->SetTitle("Artist - Song");               // in-band, through the admin page
//   ice->Stop();  ...  ASSERT_THAT(ice->Restart(), IsOk());
//   EXPECT_THAT(ice->Listeners(), IsOkAndHolds(1));   // the player's connection
//
// Icecast refuses to run as root unless it drops privileges, so the
// configuration makes it change to nobody, and its folder is readable by all.
// Burst off sets a burst size of 0: a listener gets only what the source
// sends from then on, in real time.
//
// Threads: one thread at a time (it starts and stops child processes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::testing {

class Icecast {
 public:
  struct Options {
    bool burst = true;
    int hz = 440;
    std::string charset;  // the mount's title charset (e.g. "CP1251"); empty: Icecast's own
    // False: no frame borrows bits from earlier ones (no bit reservoir), so
    // a listener joining anywhere decodes from the first whole frame on.
    bool reservoir = true;
    // The tone coded as AAC in ADTS framing (audio/aac) on the mount
    // "/tone.aac" instead of MP3 on "/tone.mp3"; reservoir then does not apply.
    bool aac = false;
    // An MP3 file to send in a loop as it is (no new encoding) instead of the
    // tone; hz and reservoir then do not apply.
    std::string source;
    // The most listeners the server admits; 0: Icecast's own limit (100).
    int clients = 0;
    // A network namespace (NetNamespace::Name) the server runs in, and the
    // address it listens on there (NetNamespace::Inside), which every
    // address of the server then names; empty: loopback in ours. The feeder
    // and the admin requests reach it from here through the namespace's
    // host route.
    std::string netns;
    std::string host;
    // "user:password": the mount admits only listeners with this login
    // (Icecast's htpasswd authentication); empty: anyone.
    std::string login;
    // The name the source announces for the mount (icy-name); empty: none.
    std::string name;
    // The bit rate in kbit/s the source announces (icy-br); 0: none.
    // ffmpeg's icecast output cannot announce one, so such a mount is fed
    // by an HTTP PUT carrying Icecast's source headers instead.
    int bitrate = 0;
  };

  // Errors: RequireProgram's for icecast2 or ffmpeg; ChildPeer::Start's; an
  // "icecast: …" error when no port is free or the server does not stay up.
  static base::Result<std::unique_ptr<Icecast>> Start(Options o);

  ~Icecast() { Stop(); }

  // Starts ffmpeg feeding the mount and waits until a listener gets audio.
  base::Result<void> Feed();
  // Stops the source and the server: listeners lose the connection.
  void Stop();
  // The server again on the same port, fed again.
  base::Result<void> Restart();

  std::string Url(std::string_view path) const;
  // Sets the mount's in-band title through the admin page.
  base::Result<void> SetTitle(std::string_view title);
  uint16_t Port() const { return port_; }
  // The server's process id (for its CPU and memory), -1 when stopped.
  pid_t ServerPid() const { return server_ ? server_->Pid() : -1; }
  // The listeners the server counts on its mount now (its admin stats):
  // one per open connection of a player.
  base::Result<int> Listeners();
  // What the server and the feeder wrote to their standard error.
  std::string Stderr() const;
  // The server's own error log.
  std::string ErrorLog() const;

 private:
  explicit Icecast(Options o);

  // The address the server listens on: Options::host, else 127.0.0.1.
  std::string Host() const { return o_.host.empty() ? "127.0.0.1" : o_.host; }
  // The mount the feeder sends to and listeners ask for.
  std::string_view Mount() const { return o_.aac ? "/tone.aac" : "/tone.mp3"; }
  void WriteConfig();
  base::Result<void> StartServer(bool newPort);
  base::Result<void> WaitStarted();
  base::Result<void> WaitLive(std::chrono::milliseconds limit);

  // How long a start may take: only a broken one takes this long, a loaded
  // machine's a few seconds.
  static constexpr std::chrono::seconds kStartLimit{60};

  Options o_;
  // The admin password differs per server, so only the server started here
  // accepts it: that tells it from any other one answering on its port.
  std::string adminPassword_;
  TempDir dir_;
  std::filesystem::path config_;
  uint16_t port_ = 0;
  std::optional<ChildPeer> server_;
  std::optional<ChildPeer> feed_;
};

}  // namespace sonavel::testing
