/*
 * Builds the descriptor through which the command router reaches the application, and turns a
 * Model into the values of a snapshot. A command passes first through the guard on the stopped
 * flag, then through its own function to the Port or the navigator; a port error comes back
 * through result, which translates two kinds of it for the router. Commands and lifecycle hooks
 * share one State, and the stopped flag is the only part of it that changes after construction.
 * The port must not be null, since the commands dereference it. Values makes no port call and
 * depends only on the Model and, for one key, on that flag.
 */
#include "plugins/player/player.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "contracts/stations/station_ref.h"
#include "pluginhost/router.h"

namespace sonavel::plugins::player {

namespace {

using pluginhost::CommandDescriptor;
using pluginhost::Invocation;
using pluginhost::Property;

constexpr std::string_view kControl = "playback.control";
constexpr std::string_view kRead = "playback.read";

// Seconds with fractions: whole seconds plus nanoseconds over 10^9.
double Seconds(base::Duration d) {
  // Both casts truncate toward zero, so the two parts have the same sign: 1.5 s gives 1 + 0.5, and
  // -1.5 s gives -1 - 0.5.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

// The port's error as the router should see it.
base::Result<void> result(std::string_view command, base::Result<void> r) {
  if (r) return base::Ok();
  const base::Error& err = r.error();
  // Is looks through wrapping, so a port may add its own text around the stale error.
  if (base::Is(err, ErrStaleGeneration)) {
    // Wraps both errors, so the router can recognise its stale context while the port's own error
    // can still be found.
    return base::Error::Wrapping(
        fmt::format("{}: {}", pluginhost::ErrStaleContext.Text(), err.Text()),
        {base::Error(pluginhost::ErrStaleContext), err});
  }
  if (base::Is(err, ErrUnsupported)) {
    // Replaces the port's error instead of wrapping it; the command's name is added because the
    // port does not know it.
    return base::Error(pluginhost::CommandError{std::string(pluginhost::kClassUnavailable),
                                                std::string(command),
                                                "the host does not support the command"});
  }
  return err;
}

// An absent argument is not refused here but handed to Parse as an empty text, so Parse alone
// decides what a valid reference is.
base::Result<std::string> StationID(const Invocation& inv) {
  auto it = inv.Args.find("station");
  std::string_view text = it == inv.Args.end() ? std::string_view() : it->second.String;
  base::Result<contracts::stations::StationRef> ref = contracts::stations::Parse(text);
  if (!ref) {
    return base::Error(pluginhost::CommandError{
        std::string(pluginhost::kClassInvalidArguments), inv.CommandID,
        "station is not a station reference (" + contracts::stations::KindOf(ref.error()) + ")"});
  }
  return std::move(ref->ID);
}

// Reads an absent argument as 0. The two commands that use it declare their argument as required,
// which matters because 0 is a meaningful value for both: lowest volume and timer cancelled.
double Number(const Invocation& inv, std::string_view name) {
  auto it = inv.Args.find(name);
  return it == inv.Args.end() ? 0 : it->second.Number;
}

pluginhost::WidgetDescriptor Widget(std::string id, std::string role, bool labelRequired,
                                    double width = 0, double height = 0) {
  pluginhost::WidgetDescriptor w;
  w.ID = std::move(id);
  w.Role = std::move(role);
  w.LabelRequired = labelRequired;
  w.PreferredWidth = width;
  w.PreferredHeight = height;
  return w;
}

}  // namespace

Plugin::Plugin(std::shared_ptr<Port> port, NavigatorSource nav) : s_(std::make_shared<State>()) {
  s_->port = std::move(port);
  // Calling an empty std::function throws, so a missing source is replaced by one that returns
  // null. The navigation commands then need to check only the pointer.
  s_->nav = nav ? std::move(nav) : NavigatorSource([] { return std::shared_ptr<Navigator>(); });
}

// Assembles the plain commands first and wraps them with the stopped check in one loop at the end.
// Every call builds a new descriptor over the same State, so the Stop hook of one descriptor also
// stops the commands of another.
pluginhost::Plugin Plugin::Descriptor() const {
  std::shared_ptr<State> s = s_;
  // A port operation of the invocation, its error mapped by `result`.
  auto portCommand = [s](std::string id,
                         std::function<base::Result<void>(Port&, const Invocation&)> op) {
    return [s, id, op = std::move(op)](const base::Context&, const Invocation& inv) {
      return result(inv.CommandID, op(*s->port, inv));
    };
  };
  auto step = [](int delta) {
    return [delta](Port& port, const Invocation&) -> base::Result<void> {
      // A cast across to an unrelated interface: it succeeds only if the port's object also
      // derives from StationStepper. Otherwise the null leads to ErrUnsupported, which result
      // turns into the "unavailable" class.
      auto* stepper = dynamic_cast<StationStepper*>(&port);
      if (!stepper) return ErrUnsupported;
      return stepper->StepStation(delta);
    };
  };

  pluginhost::Plugin p{.ID = "sonavel.player", .Version = "1.0.0", .Active = true};
  using pluginhost::ValueBool;
  using pluginhost::ValueNumber;
  using pluginhost::ValueString;
  // Each key listed here needs a value from the free Values function, except
  // "playback.sleepAvailable", which the member function adds.
  p.Data = {
      {"playback.state", ValueString, std::string(kRead), true},
      {"playback.generation", ValueString, std::string(kRead), true},
      {"playback.title", ValueString, std::string(kRead), true},
      {"playback.delaySeconds", ValueNumber, std::string(kRead), true},
      {"playback.sleepSeconds", ValueNumber, std::string(kRead), true},
      {"playback.sleepCountdown", ValueString, std::string(kRead), true},
      {"playback.bufferPercent", ValueNumber, std::string(kRead), true},
      {"playback.sleepAvailable", ValueBool, "", false},
      {"volume.value", ValueNumber, "", false},
      {"volume.muted", ValueBool, "", false},
  };

  // Capturing by reference is fine here because cmd is called only within this function; the
  // function it stores comes from portCommand, which holds the State by value.
  auto cmd = [&](std::string id, std::function<base::Result<void>(Port&, const Invocation&)> op) {
    return CommandDescriptor{
        .ID = id, .Capability = std::string(kControl), .Invoke = portCommand(id, std::move(op))};
  };
  CommandDescriptor toggle = cmd("playback.toggle", [](Port& port, const Invocation& inv) {
    return port.ToggleAt(inv.Generation);
  });
  // Set for the commands that pass the invocation's generation on to the port, which uses it to
  // refuse a call meant for an earlier one.
  toggle.GenerationRequired = true;
  CommandDescriptor stop =
      cmd("playback.stop", [](Port& port, const Invocation&) { return port.Stop(); });
  CommandDescriptor retry = cmd("playback.retry", [](Port& port, const Invocation& inv) {
    return port.RetryAt(inv.Generation);
  });
  retry.GenerationRequired = true;
  CommandDescriptor goLive = cmd("playback.goLive", [](Port& port, const Invocation& inv) {
    return port.SkipToLiveAt(inv.Generation);
  });
  goLive.GenerationRequired = true;
  CommandDescriptor volume = cmd("volume.set", [](Port& port, const Invocation& inv) {
    return port.SetVolume(Number(inv, "value"));
  });
  // The function above passes the number on unchanged, so the accepted range is stated here.
  volume.Arguments = {
      {"value", Property{.Type = ValueNumber, .Required = true, .Min = 0, .Max = 1}}};
  volume.Debounced = true;
  CommandDescriptor mute =
      cmd("volume.toggleMute", [](Port& port, const Invocation&) { return port.ToggleMute(); });
  CommandDescriptor select =
      cmd("playback.select", [](Port& port, const Invocation& inv) -> base::Result<void> {
        // Returns early on a bad reference, so Select is not called. That error is neither of the
        // two that result translates and reaches the router as StationID built it.
        SONAVEL_ASSIGN_OR_RETURN(std::string id, StationID(inv));
        return port.Select(id);
      });
  select.Arguments = {{"station", Property{.Type = pluginhost::ValueStationRef, .Required = true}}};
  CommandDescriptor sleep = cmd("playback.sleepTimer", [](Port& port, const Invocation& inv) {
    // Seconds to nanoseconds, truncated toward zero.
    auto ns = static_cast<int64_t>(Number(inv, "seconds") * 1e9);
    return port.SetSleepTimer(
        std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ns)));
  });
  sleep.Arguments = {
      {"seconds", Property{.Type = ValueNumber, .Required = true, .Min = 0, .Max = 86400}}};
  CommandDescriptor next = cmd("playback.nextStation", step(+1));
  CommandDescriptor previous = cmd("playback.previousStation", step(-1));
  CommandDescriptor pauseIf = cmd("playback.pauseIfPlaying", [](Port& port, const Invocation&) {
    return port.PauseIfPlaying();
  });

  // The navigation commands do not go through cmd: they carry no capability, and their errors are
  // not passed through result. The navigator is fetched on each call, and the shared pointer keeps
  // it alive until the call ends.
  CommandDescriptor openPage{
      .ID = "navigation.openPage",
      .Arguments = {{"page", Property{.Type = ValueString, .Required = true}}},
      .Invoke = [s](const base::Context&, const Invocation& inv) -> base::Result<void> {
        std::shared_ptr<Navigator> nav = s->nav();
        if (!nav) return base::Error::New("navigation host unavailable");
        auto it = inv.Args.find("page");
        nav->OpenPage(it == inv.Args.end() ? "" : it->second.String);
        return base::Ok();
      }};
  CommandDescriptor back{
      .ID = "navigation.back",
      .Invoke = [s](const base::Context&, const Invocation&) -> base::Result<void> {
        std::shared_ptr<Navigator> nav = s->nav();
        if (!nav) return base::Error::New("navigation host unavailable");
        nav->Back();
        return base::Ok();
      }};
  p.Commands = {toggle, stop, retry,    goLive,  volume,   mute, select,
                sleep,  next, previous, pauseIf, openPage, back};
  // While stopped, every command refuses before it runs.
  for (CommandDescriptor& c : p.Commands) {
    // The capture moves the old function into inner before the assignment replaces Invoke, so the
    // wrapper calls the original and not itself.
    c.Invoke = [s, inner = std::move(c.Invoke)](const base::Context& ctx,
                                                const Invocation& inv) -> base::Result<void> {
      // Read on every call and before the arguments are looked at, so a stopped plugin answers
      // ErrStopped even for a bad station reference.
      if (s->stopped.load()) return ErrStopped;
      return inner(ctx, inv);
    };
  }

  p.Widgets = {
      Widget("sonavel.player.playButton", "button", true),
      Widget("sonavel.player.transport.compact", "group", false),
      Widget("sonavel.player.transport.full", "group", false, 240, 52),
      Widget("sonavel.player.volume.slider", "slider", true),
      Widget("sonavel.player.volume.knobModel", "slider", true),
      Widget("sonavel.player.status", "group", false),
  };
  p.Lifecycle = Lifecycle();
  return p;
}

// The hooks only switch the flag. Stop makes no port call, so it does not itself end playback.
pluginhost::Lifecycle Plugin::Lifecycle() const {
  std::shared_ptr<State> s = s_;
  return {.Start =
              [s](const base::Context&) {
                s->stopped = false;
                return base::Ok();
              },
          .Stop =
              [s](const base::Context&) {
                s->stopped = true;
                return base::Ok();
              }};
}

pluginhost::ValueMap Plugin::Values(const Model& m) const {
  // The qualifier is needed: a plain Values(m) would find this member function and recurse without
  // end.
  pluginhost::ValueMap v = player::Values(m);
  v["playback.sleepAvailable"] = pluginhost::BoolValue(!s_->stopped.load());
  return v;
}

pluginhost::ValueMap Values(const Model& m) {
  using pluginhost::BoolValue;
  using pluginhost::NumberValue;
  using pluginhost::StringValue;
  // The generation travels as text, since a double holds whole numbers exactly only up to 2^53.
  return {
      {"playback.state", StringValue(m.State)},
      {"playback.generation", StringValue(std::to_string(m.Generation))},
      {"playback.title", StringValue(m.Title)},
      {"playback.delaySeconds", NumberValue(Seconds(m.Delay))},
      {"playback.sleepSeconds", NumberValue(Seconds(m.SleepIn))},
      {"playback.sleepCountdown", StringValue(SleepCountdown(m.SleepIn))},
      {"playback.bufferPercent", NumberValue(0)},
      {"volume.value", NumberValue(m.Volume)},
      {"volume.muted", BoolValue(m.Muted)},
  };
}

std::string SleepCountdown(base::Duration d) {
  using namespace std::chrono_literals;
  // Tested before rounding, so 0.2 s passes and reads "0:00", not an empty text.
  if (d <= base::Duration::zero()) return "";
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count();
  // Compared after rounding: 3599.5 s becomes 3600 and reads "1:00:00", never "60:00".
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  // 3661 s gives 1 hour, 61 % 60 = 1 minute and 1 second: "1:01:01".
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::vector<base::Duration> SleepPresets() {
  using std::chrono::minutes;
  // The longest choice, 5400 seconds, lies within the range that "playback.sleepTimer" accepts.
  return {minutes(0), minutes(15), minutes(30), minutes(60), minutes(90)};
}

}  // namespace sonavel::plugins::player
