// The built-in native widgets: the renderers behind the 14 native widget
// IDs the built-in plugins declare — the main panel and its station list,
// transport and volume controls, now-playing metadata and cover, the
// favourites list, and the VU, peak, spectrum and waveform meters. Controls
// send their commands as skin actions through the frame (Emit), so they run
// through the command router with the active skin's caller record and the
// generation of the data drawn before the press.
//
//   builtin::Register(engine, &panel, [&](ui::Ctx& c) { panel.View(c); });
//
// Element keys are the node's instance ID followed by "/transport",
// "/play", "/playText", "/volume", "/vu", "/peak", "/spectrum",
// "/waveform", "/metadata", "/cover", "/scroll", "/rows", "/empty",
// "/row/" + station ID, "/name/" + station ID.
//
// The meters copy the analysis values they draw while rendering: their
// paint callbacks run after the engine has released the frame's snapshot.
//
// Threads: UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ui/ctx.h"
#include "ui/engine/engine.h"
#include "ui/panel.h"

namespace sonavel::ui::builtin {

namespace tk = framework::ui;

// Draws the whole main panel at the current place (the panel's View).
using PanelView = std::function<void(tk::Ctx&)>;

// Sets the engine's icon source to the host icons and registers the
// renderers. The two panel widgets only when `panel` and `view` are given;
// the favourites list and the cover work without a panel (an empty list,
// no cover image).
void Register(engine::Engine& eng, Panel* panel, PanelView view);

// "%02d:%02d" below an hour, "%d:%02d:%02d" from an hour.
std::string formatElapsed(tk::Duration d);

// Playing time of one playback generation, counted from the frames drawn.
class elapsedClock {
 public:
  // A new generation restarts at 0; while playing, a gap to the previous
  // frame above 0 and below 5 s is added; a pause forgets the previous frame.
  tk::Duration value(tk::Time now, uint64_t generation, bool playing);

 private:
  uint64_t generation_ = 0;
  tk::Duration total_{};
  std::optional<tk::Time> last_;
};

// A property's literal number (a 64-bit real, or a document number read
// from its text, 0 when that does not read) clamped to min..max; the
// default for an absent property, a binding or another literal.
double numberProp(std::string_view name, double def, double minimum, double maximum,
                  const engine::WidgetFrame& frame);

}  // namespace sonavel::ui::builtin
