/*
 * Turns what a port knows of the playing stream into two string values, each passed through a
 * check that returns the whole text or nothing. Start and Stop only flip a flag under the mutex;
 * Values copies that flag first and then asks the port with the mutex released.
 */
#include "plugins/streaminfo/streaminfo.h"

namespace sonavel::plugins::streaminfo {

namespace {

constexpr size_t kMaxFact = 64;

// Plain comparisons do not depend on the locale, and a byte above 0x7F matches none of them
// whether char is signed or not.
bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == '/';
}

}  // namespace

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.streamInfo", .Version = "1.0.0", .Active = true};
  p.Widgets = pluginhost::GroupWidgets("sonavel.streamInfo.", {"badges", "details", "buffering"});
  p.Data = {
      {.ID = "stream.codec", .Type = pluginhost::ValueString, .Capability = "playback.read"},
      {.ID = "stream.contentType", .Type = pluginhost::ValueString, .Capability = "playback.read"},
  };
  return p;
}

std::string Sanitize(std::string_view fact) {
  if (fact.size() > kMaxFact) return "";
  for (char c : fact) {
    if (!Allowed(c)) return "";
  }
  return std::string(fact);
}

Plugin::Plugin(std::shared_ptr<Port> port) : port_(std::move(port)) {}

pluginhost::Lifecycle Plugin::Lifecycle() {
  return {.Start = [this](const base::Context& ctx) { return Start(ctx); },
          .Stop = [this](const base::Context& ctx) { return Stop(ctx); }};
}

base::Result<void> Plugin::Start(const base::Context&) {
  std::scoped_lock lock(mu_);
  running_ = true;
  return base::Ok();
}

base::Result<void> Plugin::Stop(const base::Context&) {
  std::scoped_lock lock(mu_);
  running_ = false;
  return base::Ok();
}

pluginhost::ValueMap Plugin::Values() {
  bool running;
  {
    std::scoped_lock lock(mu_);
    running = running_;
  }
  Facts f;
  // Stopped or without a port, f keeps its defaults, so both keys are still returned, with empty
  // texts.
  if (running && port_) f = port_->StreamFacts();
  return {{"stream.codec", pluginhost::StringValue(Sanitize(f.Codec))},
          {"stream.contentType", pluginhost::StringValue(Sanitize(f.ContentType))}};
}

}  // namespace sonavel::plugins::streaminfo
