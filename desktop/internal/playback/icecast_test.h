// For tests and benchmarks only: an Icecast server on loopback whose mount
// "/tone.mp3" ffmpeg feeds with a generated sine tone.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto ice, Icecast::Start({.burst = false}));
//   ASSERT_THAT(ice->Feed(), IsOk());              // waits until the mount plays
//   coordinator.Play(id, ice->Url("/tone.mp3"));
//   ice->SetTitle("Artist - Song");               // in-band, through the admin page
//   ice->Stop();  ...  ASSERT_THAT(ice->Restart(), IsOk());
//
// Icecast refuses to run as root unless it drops privileges, so the
// configuration makes it change to nobody, and its folder is readable by all.
// Burst off sets a burst size of 0: a listener gets only what the source
// sends from then on, in real time.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http/transport.h"
#include "base/url/url.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::playback::testpeers {

class Icecast {
 public:
  struct Options {
    bool burst = true;
    int hz = 440;
  };

  static base::Result<std::unique_ptr<Icecast>> Start(Options o) {
    SONAVEL_RETURN_IF_ERROR(testing::RequireProgram("icecast2"));
    SONAVEL_RETURN_IF_ERROR(testing::RequireProgram("ffmpeg"));
    std::unique_ptr<Icecast> ice(new Icecast(o));
    ::chmod(ice->dir_.Path().c_str(), 0755);
    std::filesystem::path logs = ice->dir_.MakeDir("log");
    ::chmod(logs.c_str(), 0777);
    SONAVEL_RETURN_IF_ERROR(ice->StartServer(true));
    return ice;
  }

  ~Icecast() { Stop(); }

  // Starts ffmpeg feeding the mount and waits until a listener gets audio.
  base::Result<void> Feed() {
    SONAVEL_ASSIGN_OR_RETURN(
        testing::ChildPeer feed,
        testing::ChildPeer::Start(
            {.argv = {"ffmpeg",
                      "-hide_banner",
                      "-loglevel",
                      "error",
                      "-re",
                      "-f",
                      "lavfi",
                      "-i",
                      fmt::format("sine=frequency={}:sample_rate=44100:duration=600", o_.hz),
                      "-ac",
                      "2",
                      "-c:a",
                      "libmp3lame",
                      "-b:a",
                      "128k",
                      "-content_type",
                      "audio/mpeg",
                      "-f",
                      "mp3",
                      fmt::format("icecast://source:S@127.0.0.1:{}/tone.mp3", port_)}}));
    feed_.emplace(std::move(feed));
    base::Result<void> r = WaitLive(std::chrono::seconds(15));
    if (!r) {
      return base::Error::New(fmt::format("{} (the feeder said: {}; the server is {})",
                                          r.error().Text(), feed_->Stderr(),
                                          server_->Running() ? "up" : "gone"));
    }
    return r;
  }

  // Stops the source and the server: listeners lose the connection.
  void Stop() {
    if (feed_) feed_->Stop();
    feed_.reset();
    if (server_) server_->Stop();
    server_.reset();
  }

  // The server again on the same port, fed again.
  base::Result<void> Restart() {
    Stop();
    SONAVEL_RETURN_IF_ERROR(StartServer(false));
    return Feed();
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Sets the mount's in-band title through the admin page.
  base::Result<void> SetTitle(std::string_view title) {
    auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
    std::string u = fmt::format(
        "http://admin:A@127.0.0.1:{}/admin/metadata?mount=/tone.mp3&mode=updinfo&charset=UTF-8"
        "&song={}",
        port_, base::url::QueryEscape(title));
    SONAVEL_ASSIGN_OR_RETURN(base::http::Response r,
                             t->RoundTrip(base::Context::Background(), {.url = u}));
    if (r.status != 200)
      return base::Error::New(fmt::format("icecast: admin answered {}", r.status));
    return base::Ok();
  }

  uint16_t Port() const { return port_; }

 private:
  explicit Icecast(Options o) : o_(o) {}

  void WriteConfig() {
    std::string limits = o_.burst
                             ? "<burst-on-connect>1</burst-on-connect>"
                               "<burst-size>65535</burst-size>"
                             : "<burst-on-connect>0</burst-on-connect><burst-size>0</burst-size>";
    std::string cfg = fmt::format(R"(<icecast>
  <limits>{}<source-timeout>5</source-timeout></limits>
  <authentication><source-password>S</source-password><admin-user>admin</admin-user><admin-password>A</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
)",
                                  limits, port_, (dir_ / "log").string());
    config_ = dir_.Write("icecast.xml", cfg);
    ::chmod(config_.c_str(), 0644);
  }

  // Starts the server (on a new free port when asked) and makes sure that it
  // is the server that answers there: a free port can be taken by another
  // program between the probe and the server's bind, and then the server
  // exits while the other program seems to be it. Such a start is tried
  // again.
  base::Result<void> StartServer(bool newPort) {
    base::Error last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (newPort || config_.empty()) {
        port_ = testing::FreePort();
        if (port_ == 0) return base::Error::New("icecast: no free port");
        WriteConfig();
      }
      base::Result<testing::ChildPeer> s = testing::ChildPeer::Start(
          {.argv = {"icecast2", "-c", config_.string()}}, {.port = port_});
      if (!s) {
        last = s.error();
        continue;
      }
      server_.emplace(std::move(*s));
      if (Answers() && server_->Running()) return base::Ok();
      last = base::Error::New(fmt::format("icecast: the server on port {} did not stay up: {}",
                                          port_, server_->Stderr()));
      server_.reset();
    }
    return last;
  }

  // Whether an HTTP server answers on the port.
  bool Answers() {
    auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(5));
    base::Result<base::http::Response> r = t->RoundTrip(ctx, {.url = Url("/")});
    cancel();
    return r.has_value();
  }

  // Until GET of the mount answers 200 with some audio.
  base::Result<void> WaitLive(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
    for (;;) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                             std::chrono::seconds(2));
      base::Result<base::http::Response> r = t->RoundTrip(ctx, {.url = Url("/tone.mp3")});
      bool ok = false;
      if (r && r->status == 200) {
        char buf[1024];
        base::Result<size_t> n = r->body.Read(buf);
        ok = n && *n > 0;
      }
      cancel();
      if (ok) return base::Ok();
      if (std::chrono::steady_clock::now() > end) {
        return base::Error::New("icecast: the mount did not come live");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Options o_;
  testing::TempDir dir_;
  std::filesystem::path config_;
  uint16_t port_ = 0;
  std::optional<testing::ChildPeer> server_;
  std::optional<testing::ChildPeer> feed_;
};

}  // namespace sonavel::playback::testpeers
