/*
 * Runs two child processes, an Icecast server and an ffmpeg that feeds it, and talks to the server
 * over HTTP. Start() prepares a folder, then StartServer() writes the config, launches the server
 * and lets WaitStarted() confirm by password that the right process answers. Feed() comes second,
 * because it aims ffmpeg at port_ and consults server_ on failure; WaitLive() then plays listener
 * until bytes arrive. Stop() drops both children but keeps port_ and config_, which lets Restart()
 * bring the same address back.
 */
#include "testing/icecast.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/http/transport.h"
#include "base/url/url.h"
#include "testing/tone.h"

namespace sonavel::testing {

Icecast::Icecast(Options o) : o_(std::move(o)) {
  std::random_device rd;
  // Two random 32-bit words give 16 hex digits, which need no escaping in the URLs and the XML
  // they are put into.
  adminPassword_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

base::Result<std::unique_ptr<Icecast>> Icecast::Start(Options o) {
  SONAVEL_RETURN_IF_ERROR(RequireProgram("icecast2"));
  SONAVEL_RETURN_IF_ERROR(RequireProgram("ffmpeg"));
  // make_unique cannot reach the private constructor, hence the plain new. From here on a failed
  // step destroys ice, whose destructor stops what was started. The folder gets mode 0755 so that
  // the server can still enter it after changing to nobody.
  std::unique_ptr<Icecast> ice(new Icecast(std::move(o)));
  ::chmod(ice->dir_.Path().c_str(), 0755);
  // The server writes its log as nobody, so this folder must be writable by others before the
  // server starts.
  std::filesystem::path logs = ice->dir_.MakeDir("log");
  ::chmod(logs.c_str(), 0777);
  SONAVEL_RETURN_IF_ERROR(ice->StartServer(true));
  return ice;
}

// Builds one ffmpeg command line in the order ffmpeg needs: input, codec options, output format,
// and the URL last, since options apply to the file named after them. Requires a started server,
// as the failure path dereferences server_. After a failed wait feed_ stays set, so Stderr() still
// shows what ffmpeg said until Stop().
base::Result<void> Icecast::Feed() {
  // -re reads the input at its own playing speed; without it ffmpeg would push audio as fast as
  // the server takes it.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re"};
  if (!o_.source.empty()) {
    // c_str() makes each element a const char*, as a braced list in a range-for needs one element
    // type. The last two options leave out the Xing frame and the ID3v2 tag that would otherwise
    // precede the audio.
    for (std::string a : {"-stream_loop", "-1", "-i", o_.source.c_str(), "-c:a", "copy",
                          "-write_xing", "0", "-id3v2_version", "0"}) {
      argv.push_back(std::move(a));
    }
  } else if (o_.aac) {
    // The tone lasts 600 seconds, so at the -re pace this feeder runs out of input after ten
    // minutes.
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             fmt::format("sine=frequency={}:sample_rate=44100:duration=600", o_.hz),
                             "-ac", "2", "-c:a", "aac", "-b:a", "96k"});
  } else {
    for (std::string& a : SineMP3Args(o_.hz, 600)) argv.push_back(std::move(a));
  }
  // Passed just where an MP3 encoder runs: a copied file and AAC have no reservoir to switch off.
  if (!o_.reservoir && o_.source.empty() && !o_.aac) {
    argv.push_back("-reservoir");
    argv.push_back("0");
  }
  for (std::string a :
       {"-content_type", o_.aac ? "audio/aac" : "audio/mpeg", "-f", o_.aac ? "adts" : "mp3"}) {
    argv.push_back(std::move(a));
  }
  if (o_.bitrate > 0) {
    // Each header carries its own CRLF: bitrate 128 and name "x" give "Ice-Bitrate:
    // 128\r\nIce-Name: x\r\n". The name travels this way because -ice_name belongs to ffmpeg's
    // icecast output, used in the other branch.
    std::string headers = fmt::format("Ice-Bitrate: {}\r\n", o_.bitrate);
    if (!o_.name.empty()) headers += fmt::format("Ice-Name: {}\r\n", o_.name);
    for (std::string a : {"-method", "PUT", "-auth_type", "basic", "-send_expect_100", "1",
                          "-chunked_post", "0", "-headers"}) {
      argv.push_back(std::move(a));
    }
    argv.push_back(std::move(headers));
    // The login here and in the icecast URL below must match the source-password that
    // WriteConfig() writes.
    argv.push_back(fmt::format("http://source:S@{}:{}{}", Host(), port_, Mount()));
  } else {
    if (!o_.name.empty()) {
      argv.push_back("-ice_name");
      argv.push_back(o_.name);
    }
    argv.push_back(fmt::format("icecast://source:S@{}:{}{}", Host(), port_, Mount()));
  }
  SONAVEL_ASSIGN_OR_RETURN(ChildPeer feed, ChildPeer::Start({.argv = std::move(argv)}));
  feed_.emplace(std::move(feed));
  base::Result<void> r = WaitLive(kStartLimit);
  if (!r) {
    std::string server = "up";
    if (!server_->Running()) {
      // The server has already ended; Stop() is called here for the exit status it returns.
      server = fmt::format("gone with status {}; its log: {}", server_->Stop(), ErrorLog());
    }
    return base::Error::New(fmt::format("{} (the feeder said: {}; the server is {})",
                                        r.error().Text(), feed_->Stderr(), server));
  }
  return r;
}

// Can be called repeatedly, as empty optionals are skipped; the destructor and Restart() rely on
// that. The feeder is stopped ahead of the server it sends to.
void Icecast::Stop() {
  if (feed_) feed_->Stop();
  feed_.reset();
  if (server_) server_->Stop();
  server_.reset();
}

base::Result<void> Icecast::Restart() {
  Stop();
  // false keeps port_ and the config file, so URLs handed out earlier still name this server.
  SONAVEL_RETURN_IF_ERROR(StartServer(false));
  return Feed();
}

std::string Icecast::Url(std::string_view path) const {
  return fmt::format("http://{}:{}{}", Host(), port_, path);
}

base::Result<void> Icecast::SetTitle(std::string_view title) {
  auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
  // The title is escaped because an & or # inside it would cut the song parameter short: "A & B"
  // has to arrive as one value. The mount is one of two fixed paths and goes in as it is.
  std::string u = fmt::format(
      "http://admin:{}@{}:{}/admin/metadata?mount={}&mode=updinfo&charset=UTF-8"
      "&song={}",
      adminPassword_, Host(), port_, Mount(), base::url::QueryEscape(title));
  SONAVEL_ASSIGN_OR_RETURN(base::http::Response r,
                           t->RoundTrip(base::Context::Background(), {.url = u}));
  if (r.status != 200) return base::Error::New(fmt::format("icecast: admin answered {}", r.status));
  return base::Ok();
}

base::Result<int> Icecast::Listeners() {
  auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
  SONAVEL_ASSIGN_OR_RETURN(base::http::Response r,
                           t->RoundTrip(base::Context::Background(),
                                        {.url = fmt::format("http://admin:{}@{}:{}/admin/stats",
                                                            adminPassword_, Host(), port_)}));
  if (r.status != 200) return base::Error::New(fmt::format("icecast: admin answered {}", r.status));
  SONAVEL_ASSIGN_OR_RETURN(std::string stats, r.body.ReadAll(1 << 20));
  // <source mount="/tone.mp3"> ... <listeners>N</listeners> ... </source>, for its mount
  size_t at = stats.find(fmt::format("<source mount=\"{}\">", Mount()));
  if (at == std::string::npos) return 0;  // no source: nobody listens
  size_t end = stats.find("</source>", at);
  size_t open = stats.find("<listeners>", at);
  // A count found past the closing tag would belong to another mount's source.
  if (open == std::string::npos || open > end) {
    return base::Error::New(fmt::format("icecast: no listener count for {}", Mount()));
  }
  // Steps over the opening tag; atoi then stops at the next '<', so "<listeners>3</listeners>"
  // gives 3.
  return std::atoi(stats.c_str() + open + std::string_view("<listeners>").size());
}

std::string Icecast::ErrorLog() const {
  // A log that does not exist yet gives "", since an unopened stream has nothing to copy.
  std::ifstream in(dir_ / "log" / "error.log");
  std::ostringstream all;
  all << in.rdbuf();
  return std::move(all).str();
}

std::string Icecast::Stderr() const {
  // After Stop() both optionals are empty and so is this text; read it before stopping.
  return (server_ ? server_->Stderr() : "") + (feed_ ? feed_->Stderr() : "");
}

// port_ must be set first, since it is written into the file.
void Icecast::WriteConfig() {
  std::string limits = o_.burst
                           ? "<burst-on-connect>1</burst-on-connect>"
                             "<burst-size>65535</burst-size>"
                           : "<burst-on-connect>0</burst-on-connect><burst-size>0</burst-size>";
  if (o_.clients > 0) limits += fmt::format("<clients>{}</clients>", o_.clients);
  std::string mount =
      o_.charset.empty()
          ? ""
          : fmt::format("\n  <mount><mount-name>{}</mount-name><charset>{}</charset></mount>",
                        Mount(), o_.charset);
  if (!o_.login.empty()) {
    // Icecast's htpasswd file holds "user:" and the MD5 of the password in hex.
    size_t colon = o_.login.find(':');
    // Splits at the first colon, so the password may contain more of them: "a:b:c" is user "a"
    // with password "b:c". Without a colon the whole string is the user and the password is empty.
    std::string user = o_.login.substr(0, colon);
    std::string pass = colon == std::string::npos ? "" : o_.login.substr(colon + 1);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(pass.data(), pass.size(), md, &n, EVP_md5(), nullptr);
    std::string hex;
    // Two digits per byte, leading zero kept: MD5's 16 bytes become 32 characters.
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    auto users = dir_.Write("users", user + ":" + hex + "\n");
    ::chmod(users.c_str(), 0644);
    // Overwrites the mount section built above, so the charset has to be repeated here or it would
    // be lost.
    mount = fmt::format(
        "\n  <mount><mount-name>{}</mount-name>{}<authentication type=\"htpasswd\">"
        "<option name=\"filename\" value=\"{}\"/></authentication></mount>",
        Mount(), o_.charset.empty() ? "" : fmt::format("<charset>{}</charset>", o_.charset),
        users.string());
  }
  // The arguments fill the braces by position; Host() is passed twice, for hostname and for
  // bind-address. With chroot at 0, the absolute paths of the log folder and the users file stay
  // valid for the server.
  std::string cfg =
      fmt::format(R"(<icecast>
  <limits>{}<source-timeout>5</source-timeout></limits>
  <authentication><source-password>S</source-password><admin-user>admin</admin-user><admin-password>{}</admin-password></authentication>
  <hostname>{}</hostname>
  <listen-socket><port>{}</port><bind-address>{}</bind-address></listen-socket>{}
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
)",
                  limits, adminPassword_, Host(), port_, Host(), mount, (dir_ / "log").string());
  // A non-empty config_ also tells StartServer() that there is a config to reuse.
  config_ = dir_.Write("icecast.xml", cfg);
  ::chmod(config_.c_str(), 0644);
}

// Starts the server (on a new free port when asked) and makes sure that it
// is the server that answers there and that it has finished starting. A
// free port can be taken by another program between the probe and the
// server's bind, and then the server exits while the other program seems
// to be it. Icecast 2.4 also crashes (SIGSEGV) when a connection comes
// before its statistics thread has made the global counters, which on a
// loaded machine can be seconds after it listens: the first connection may
// not be put off, so a start that crashed is tried again.
base::Result<void> Icecast::StartServer(bool newPort) {
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // With newPort each retry moves to another port, and the config is rewritten because it
    // contains the port. Otherwise all five attempts use the old one.
    if (newPort || config_.empty()) {
      port_ = FreePort();
      if (port_ == 0) return base::Error::New("icecast: no free port");
      WriteConfig();
    }
    std::vector<std::string> argv = {"icecast2", "-c", config_.string()};
    std::optional<uint16_t> readyPort = port_;
    if (!o_.netns.empty()) {
      // `ip netns exec` becomes the server; its port is not on our loopback.
      argv.insert(argv.begin(), {"ip", "netns", "exec", o_.netns});
      readyPort.reset();
    }
    base::Result<ChildPeer> s =
        ChildPeer::Start({.argv = std::move(argv)}, {.port = readyPort, .timeout = kStartLimit});
    if (!s) {
      last = s.error();
      continue;
    }
    server_.emplace(std::move(*s));
    base::Result<void> started = WaitStarted();
    // The server may die right after its last good answer, so it is asked once more whether it
    // runs.
    if (started && server_->Running()) return base::Ok();
    std::string why = started ? "it did not stay up" : started.error().Text();
    if (!server_->Running()) {
      why += fmt::format(" (it ended with status {}; its log: {})", server_->Stop(), ErrorLog());
    }
    // Formatted before the reset below, which discards the child whose stderr is quoted. Just the
    // latest attempt's error survives in last.
    last = base::Error::New(
        fmt::format("icecast: the server on port {}: {}: {}", port_, why, server_->Stderr()));
    server_.reset();
  }
  return last;
}

// Until the server started here answers its statistics with every global
// counter its statistics thread makes first: then a connection counts on
// counters that exist. Only this server knows the admin password, so
// another program (or another test's Icecast) that took the port first is
// told apart.
base::Result<void> Icecast::WaitStarted() {
  static constexpr std::string_view kCounters[] = {"server_start",
                                                   "clients",
                                                   "connections",
                                                   "sources",
                                                   "stats",
                                                   "listeners",
                                                   "client_connections",
                                                   "source_client_connections",
                                                   "source_relay_connections",
                                                   "source_total_connections",
                                                   "stats_connections",
                                                   "listener_connections",
                                                   "file_connections"};
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
  for (;;) {
    if (!server_->Running()) return base::Error::New("it exited while starting");
    // Each request has 10 seconds, so one that hangs cannot use up the whole start limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(10));
    base::Result<base::http::Response> r = t->RoundTrip(
        ctx,
        {.url = fmt::format("http://admin:{}@{}:{}/admin/stats", adminPassword_, Host(), port_)});
    std::string stats;
    if (r && r->status == 200) {
      if (base::Result<std::string> b = r->body.ReadAll(1 << 20)) stats = std::move(*b);
    }
    // Comes after the body has been read and ahead of the returns below, so each pass reaches it.
    cancel();
    // No answer at all is retried, as the server may not be listening yet. A status other than 200
    // ends the wait at once, because the server started here would accept the password.
    if (r && r->status != 200) {
      return base::Error::New(fmt::format("another server answers there ({})", r->status));
    }
    bool all = !stats.empty();
    for (std::string_view c : kCounters) {
      // The brackets keep a name from matching inside a longer one: "<stats>" is not found in
      // "<stats_connections>".
      all = all && stats.find(fmt::format("<{}>", c)) != std::string::npos;
    }
    if (all) return base::Ok();
    // Tested after a try, so at least one request is made, and the wait may run past the limit by
    // the length of that try.
    if (std::chrono::steady_clock::now() > end) {
      return base::Error::New("its statistics never showed its counters");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Until GET of the mount answers 200 with some audio.
base::Result<void> Icecast::WaitLive(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto t = base::http::Transport::New({.proxy = base::http::ProxyFunc()});
  for (;;) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(2));
    // The login goes in as the user part of the URL, so the probe can pass the mount's own
    // authentication.
    std::string u = o_.login.empty()
                        ? Url(Mount())
                        : fmt::format("http://{}@127.0.0.1:{}{}", o_.login, port_, Mount());
    base::Result<base::http::Response> r = t->RoundTrip(ctx, {.url = u});
    bool ok = false;
    // A 200 alone does not show that audio flows, so one read must also return bytes. Errors,
    // other statuses and empty reads lead to another try 50 ms later.
    if (r && r->status == 200) {
      char buf[1024];
      base::Result<size_t> n = r->body.Read(buf);
      ok = n && *n > 0;
    }
    // Ends the probe's context whether it succeeded or not, before the return or the next try.
    cancel();
    if (ok) return base::Ok();
    if (std::chrono::steady_clock::now() > end) {
      return base::Error::New("icecast: the mount did not come live");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace sonavel::testing
