/*
 * Builds a descriptor whose commands forward to a host that is looked up afresh on each call. The
 * commands and the Start and Stop hooks share one flag, which decides whether the lookup may
 * succeed. A failed lookup returns from the command before the host is touched.
 */
#include "plugins/appearance/appearance.h"

#include <atomic>

namespace sonavel::plugins::appearance {

namespace {

using pluginhost::Invocation;

// The view points into the invocation's arguments and must not outlive them. A missing argument
// reads as empty text.
std::string_view Text(const Invocation& inv, std::string_view name) {
  auto it = inv.Args.find(name);
  return it == inv.Args.end() ? std::string_view() : std::string_view(it->second.String);
}

}  // namespace

pluginhost::Plugin Descriptor(HostFunc hostFn) {
  // Held by shared_ptr and captured by value, so copies of the descriptor share one flag that
  // outlives this function. It starts false: commands work even before Start has run.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The host, unless stopped or not wired.
  auto host = [stopped, hostFn = std::move(hostFn)]() -> base::Result<std::shared_ptr<Host>> {
    std::shared_ptr<Host> h;
    // The flag comes first, so a stopped plugin never calls hostFn; an empty hostFn is skipped
    // because calling it would throw. The flag is read once per command, so a later Stop does not
    // interrupt one already past this point.
    if (!stopped->load() && hostFn) h = hostFn();
    if (!h) return base::Error::New("appearance host unavailable");
    return h;
  };
  const pluginhost::Property text{.Type = pluginhost::ValueString, .Required = true};

  pluginhost::Plugin p{.ID = "sonavel.appearance", .Version = "1.0.0", .Active = true};
  p.Commands = {
      {.ID = "window.open",
       .Capability = "windows.open",
       .Arguments = {{"window", text}},
       .Invoke = [host](const base::Context&, const Invocation& inv) -> base::Result<void> {
         SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Host> h, host());
         h->OpenWindow(Text(inv, "window"));
         return base::Ok();
       }},
      {.ID = "window.close",
       .Capability = "windows.open",
       .Arguments = {{"window", text}},
       .Invoke = [host](const base::Context&, const Invocation& inv) -> base::Result<void> {
         SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Host> h, host());
         h->CloseWindow(Text(inv, "window"));
         return base::Ok();
       }},
      {.ID = "settings.setOwn",
       .Capability = "settings.own",
       .Arguments = {{"key", text}, {"value", text}},
       .Invoke = [host](const base::Context&, const Invocation& inv) -> base::Result<void> {
         // The value is handed over whole, with its type, while the key is reduced to its text.
         // at() throws on a missing entry and relies on "value" being declared required.
         SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<Host> h, host());
         // Always the caller's own settings.
         h->SetOwnSetting(inv.PackageID, Text(inv, "key"), inv.Args.at("value"));
         return base::Ok();
       }},
  };
  p.Widgets = pluginhost::GroupWidgets("sonavel.appearance.",
                                       {"currentPanel", "packageManager", "layoutEditor"});
  p.Lifecycle = {.Start =
                     [stopped](const base::Context&) {
                       *stopped = false;
                       return base::Ok();
                     },
                 .Stop =
                     [stopped](const base::Context&) {
                       *stopped = true;
                       return base::Ok();
                     }};
  return p;
}

}  // namespace sonavel::plugins::appearance
