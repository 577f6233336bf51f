// The built-in plugin "sonavel.streamInfo": two facts about the stream that
// plays, its codec and its content type, as the data keys "stream.codec" and
// "stream.contentType", and three group widgets for stream badges, details
// and buffering.
//
//   streaminfo::Plugin info(std::make_shared<FactsOfTheModel>(app));
//   registry.Register({streaminfo::Descriptor()});
//   registry.SetLifecycle("sonavel.streamInfo", info.Lifecycle());
//   values.merge(info.Values());     // both keys, every snapshot
//
// The facts come from the stream's own headers, so they are outside input
// that skins show as they are: a fact longer than 64 bytes, or holding a
// byte other than "a"-"z", "0"-"9", "+", "-", "." and "/", is reported as the
// empty string ("audio/mpeg; charset=x" and "MP3" included).
//
// Threads: every operation may be called from any thread. One mutex guards
// the running flag only; it is released before the port is asked, so a slow
// port never holds up a lifecycle step. The plugin must outlive the use of
// its Lifecycle hooks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::streaminfo {

// What the port knows of the stream that plays; empty texts when nothing
// plays or the stream did not say.
struct Facts {
  std::string Codec;        // "mp3"
  std::string ContentType;  // "audio/mpeg"
};

// The stream facts of the application. Any thread.
class Port {
 public:
  virtual ~Port() = default;
  virtual Facts StreamFacts() = 0;
};

// "sonavel.streamInfo" 1.0.0, active: the string keys "stream.codec" and
// "stream.contentType" (capability "playback.read") and the group widgets
// "sonavel.streamInfo.badges", ".details" and ".buffering". A new value on
// every call; no hooks.
pluginhost::Plugin Descriptor();

// The fact as skins may show it: unchanged when it is at most 64 bytes of
// "a"-"z", "0"-"9", "+", "-", "." and "/", else empty.
std::string Sanitize(std::string_view fact);

class Plugin {
 public:
  // Stopped. The port is asked only while running.
  explicit Plugin(std::shared_ptr<Port> port);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // {Start, no Ready, Stop}.
  pluginhost::Lifecycle Lifecycle();
  // Running; never fails.
  base::Result<void> Start(const base::Context& ctx);
  // Stopped; never fails.
  base::Result<void> Stop(const base::Context& ctx);
  // Exactly "stream.codec" and "stream.contentType", both strings: the
  // sanitised facts while running, empty while stopped.
  pluginhost::ValueMap Values();

 private:
  const std::shared_ptr<Port> port_;  // immutable
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
};

}  // namespace sonavel::plugins::streaminfo
