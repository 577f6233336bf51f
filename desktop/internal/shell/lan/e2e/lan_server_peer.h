// For the LAN controller's tests: the real LAN music server on loopback over
// a music daemon's library of ffmpeg-made tracks, served over TLS with its
// own certificate (and an access token) and over plain HTTP.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::e2e {

inline const std::string kToken = "lan_" + std::string(40, 'K');

// The music and the daemon over it, made once per test program.
struct Music {
  testing::TempDir dir;
  std::optional<lanserver::testmusic::Mpd> mpd;
  std::string skip;  // why the library could not be made
  std::filesystem::path Root() const { return dir / "music"; }
  static Music& Get();
  // A library of `tracks` copies (hard links) of one track by the artist
  // "Bench", 100 to a folder, with the daemon over it.
  static std::unique_ptr<Music> OneArtist(int tracks);
  // One album of one one-second track ("Song" by "Band") for each title,
  // in folders in the titles' order, with the daemon over them.
  static std::unique_ptr<Music> Albums(const std::vector<std::string>& titles);
  // One album ("Road" by "Band") of tracks of the given titles and lengths
  // in seconds, numbered in that order in one folder ("Road", the files
  // "01.mp3" on), with the daemon over it.
  static std::unique_ptr<Music> OneAlbum(const std::vector<std::pair<std::string, int>>& tracks);
};

struct ServerPeerOptions {
  std::filesystem::path state;  // the identity and certificate folder
  uint16_t tlsPort = 0;         // 0: any
  bool token = true;
  const Music* music = nullptr;  // null: Music::Get()
  // A certificate and key to serve instead of a self-made one.
  std::string certPEM, keyPEM;
  int64_t requestsPerSecond = 0;  // per-client limit; 0: none
};

class ServerPeer {
 public:
  static base::Result<std::unique_ptr<ServerPeer>> Start(ServerPeerOptions o);
  ~ServerPeer();
  void Stop();
  uint16_t Port() const { return tlsPort_; }
  uint16_t PlainPort() const { return plainPort_; }
  std::string Address() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }
  std::string Fingerprint() const { return srv_->Fingerprint(); }
  std::string ServerID() const;
  lanserver::server::Server& Server() { return *srv_; }
  // Requests that reached the API.
  int Requests() const { return requests_->load(); }

 private:
  ServerPeer() = default;
  base::Queue<int> built_{16};
  std::unique_ptr<lanserver::server::Server> srv_;
  std::vector<std::future<base::Result<void>>> serving_;
  uint16_t tlsPort_ = 0, plainPort_ = 0;
  std::filesystem::path state_;
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace sonavel::shell::e2e
