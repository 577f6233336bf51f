/*
 * Draws the native widgets of a skin page and registers them with the engine under their widget
 * IDs. A renderer reads named playback values from the frame's snapshot and options from its
 * properties, adds elements keyed by the instance ID, and hands commands back through the frame or
 * selects a station on the panel. The meters go one step further: they copy the analysis into a
 * shared block that their paint callback keeps, because painting happens later than rendering.
 * State that has to last between frames lives outside the renderers, in the scroll state and in
 * one elapsedClock per Register call, which the metadata widgets share.
 */
#include "ui/builtin/builtin.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "base/json/number.h"
#include "framework/ui/painter.h"
#include "ui/icons.h"

namespace sonavel::ui::builtin {

namespace {

using engine::WidgetFrame;
using framework::Color;
using framework::Corners;
using framework::Rect;

// A value missing from the snapshot reads as an empty string here and as 0 in num, so the
// renderers need no check of their own.
std::string str(const WidgetFrame& f, std::string_view key) {
  auto v = f.Snapshot.Value(key);
  return v ? v->String : "";
}

double num(const WidgetFrame& f, std::string_view key) {
  auto v = f.Snapshot.Value(key);
  return v ? v->Number : 0;
}

bool playing(const WidgetFrame& f) { return str(f, "playback.state") == "playing"; }

// The instance ID in front keeps two instances of the same widget on one page apart.
std::string key(const WidgetFrame& f, std::string_view suffix) {
  return f.Instance.InstanceID + std::string(suffix);
}

skin::Action command(std::string id, std::map<std::string, skin::Value> args = {}) {
  return {.action = "command", .id = std::move(id), .args = std::move(args)};
}

tk::El fullSize(tk::El e) { return e.Width(tk::Pct(100)).Height(tk::Pct(100)); }

void volumeSlider(tk::Ctx& c, const WidgetFrame& f) {
  // The position starts from the snapshot in each frame. A drag is sent as volume.set and not
  // stored here, so the slider follows whatever volume the next snapshot reports; with no value it
  // stands at 0.
  float v = static_cast<float>(num(f, "volume.value"));
  // The toolkit draws the thumb centred on the track's ends; the inset keeps it inside the
  // slider's own box instead of over the play button beside it.
  tk::El s = c.Slider(key(f, "/volume"), v, {.min = 0, .max = 1}).Label("Volume").Padding(0, 8);
  if (s.Changed()) {
    f.Emit({command("volume.set", {{"value", skin::Value{.Literal = skin::Any::OfReal(v)}}})});
  }
}

void renderTransport(tk::Ctx& c, const WidgetFrame& f) {
  c.Row(key(f, "/transport")).Gap(8).Children([&] {
    // The label names what a press will do, not the current state. The command is the same toggle
    // in both states.
    const std::string label = playing(f) ? "Pause" : "Play";
    tk::El play = c.Button(key(f, "/play")).Label(label).Children([&] {
      c.Text(label).Key(key(f, "/playText"));
    });
    if (play.Clicked()) f.Emit({command("playback.toggle")});
    volumeSlider(c, f);
  });
}

void renderVolume(tk::Ctx& c, const WidgetFrame& f) { volumeSlider(c, f); }

// Shows one line of text chosen by the "field" property. A missing property, a binding without a
// string literal or an unknown name ends in the title branch.
void renderMetadata(tk::Ctx& c, const WidgetFrame& f, elapsedClock& clock) {
  std::string field = "title";
  if (auto it = f.Properties.find("field");
      it != f.Properties.end() && it->second.Literal.kind == skin::Any::Kind::kString) {
    field = it->second.Literal.Text;
  }
  std::string text;
  if (field == "artist") {
    text = str(f, "track.artist");
  } else if (field == "station") {
    text = str(f, "station.name");
  } else if (field == "format") {
    // Either part can be empty, which leaves a space at one end. With no codec and "audio/mpeg"
    // the joined text is " audio/mpeg": a = 1, b = 10, and substr(1, 10) drops the space. With
    // both empty there is nothing but the space, a is npos and the result is "".
    text = str(f, "stream.codec") + " " + str(f, "stream.contentType");
    const size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  } else if (field == "elapsed") {
    uint64_t gen = 0;
    const std::string g = str(f, "playback.generation");
    // An empty generation, one that does not start with a digit or one too large for 64 bits
    // counts as generation 0.
    if (std::from_chars(g.data(), g.data() + g.size(), gen).ec != std::errc{}) gen = 0;
    const bool on = playing(f);
    // The clock is asked in paused frames too, because that call is what makes it forget the last
    // playing frame.
    text = formatElapsed(clock.value(c.Now(), gen, on));
    // Playing time is counted from frames, so a quiet page has to ask for them. One second keeps
    // the display ticking and stays below the 5 s at which elapsedClock drops a gap.
    if (on) c.RequestFrameAfter(std::chrono::seconds(1));
  } else {
    // Stations often send no title, so the station name fills the line.
    text = str(f, "track.title");
    if (text.empty()) text = str(f, "station.name");
  }
  c.Text(text).Key(key(f, "/metadata")).Label(text).Width(tk::Pct(100)).Lines(1);
}

void renderCover(tk::Ctx& c, const WidgetFrame& f, Panel* panel) {
  // Picture and placeholder use the same key and label, so the element keeps its identity for
  // focus and screen readers when a cover arrives or goes away.
  if (std::optional<Bitmap> bm = SkinCover(panel)) {
    fullSize(c.Image(*bm).Key(key(f, "/cover")).Fit(framework::paint::Fit::Cover))
        .Label("Current track cover");
    return;
  }
  fullSize(c.Box(key(f, "/cover")))
      .Background(f.Color("visualizer.background"))
      .Label("Current track cover");
}

void renderFavorites(tk::Ctx& c, const WidgetFrame& f, Panel* panel) {
  const std::vector<SkinStation> stations = SkinStations(panel, c.Language());
  const Color text = f.Color("panel.text"), border = f.Color("panel.separator"),
              current = f.Color("control.accent"), row = f.Color("panel.surface");
  const std::string scrollKey = key(f, "/scroll");
  // The scroll position is held under this key between frames; a local variable would jump back to
  // the top on each redraw.
  auto& state = c.State<tk::ScrollState>(scrollKey);
  fullSize(c.Scroll(scrollKey, state)).Children([&] {
    c.Column(key(f, "/rows")).Width(tk::Pct(100)).Gap(8).Padding(2).Children([&] {
      if (stations.empty()) {
        c.Text(f.Localize("channels.empty"))
            .Key(key(f, "/empty"))
            .Width(tk::Pct(100))
            .TextColor(text);
        return;
      }
      for (const SkinStation& s : stations) {
        // Rows are keyed by station ID and not by position, so a row stays the same element when
        // the favourites are reordered.
        tk::El b = c.Button(key(f, "/row/" + s.ID))
                       .Label(s.Name)
                       .Width(tk::Pct(100))
                       .Height(48)
                       .Radius(8)
                       .Padding(0, 14)
                       .Background(s.Current ? current : row)
                       .Border(3, border);
        if (b.Hovered()) b.Opacity(0.92f);
        // Comes after the hover test because a pressed row is usually hovered as well, and the
        // stronger dimming has to be set last.
        if (b.Pressed()) b.Opacity(0.8f);
        if (b.Clicked()) SkinSelect(panel, s.ID);
        b.Children([&] { c.Text(s.Name).Key(key(f, "/name/" + s.ID)).TextColor(text); });
      }
    });
  });
}

// ---- meters: the values are copied while rendering ----

struct levels {
  bool present = false;
  std::array<float, 2> rms{}, peak{};
  std::array<bool, 2> clipping{};
  std::array<float, 64> spectrum{};
  std::array<audioanalysis::WaveformPoint, 256> waveform{};
};

levels copyOf(const WidgetFrame& f) {
  levels l;
  if (const audioanalysis::Snapshot* a = f.Analysis) {
    l.present = true;
    l.rms = a->RMS;
    l.peak = a->Peak;
    l.clipping = a->Clipping;
    l.spectrum = a->Spectrum;
    l.waveform = a->Waveform;
  }
  return l;
}

tk::El meterBox(tk::Ctx& c, const WidgetFrame& f, std::string_view suffix, std::string_view label) {
  return fullSize(c.Box(key(f, suffix))).Label(label);
}

void renderVU(tk::Ctx& c, const WidgetFrame& f) {
  // The paint callback captures by value, so it holds this pointer and the colours. Copying the
  // callback copies the pointer, not the arrays, and the block lives as long as the callback does.
  auto l = std::make_shared<const levels>(copyOf(f));
  const tk::Theme& th = c.Theme();
  const Color surface = th.surface, accent = th.accent, danger = th.danger;
  meterBox(c, f, "/vu", "Stereo VU meter").Paint([=](tk::Painter& p, const Rect& r) {
    if (!l->present) {
      p.FillRoundRect(r, Corners::All(2), surface);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Each channel takes half the height less a gap of 2. In a box 40 high the bars are 18 high
      // and start at 0 and 20; an RMS of 0.35 in a width of 400 gives 140.
      const float y = r.y + static_cast<float>(i) * r.h / 2, h = r.h / 2 - 2;
      p.FillRoundRect({r.x, y, r.w * std::clamp(l->rms[i], 0.f, 1.f), h}, Corners::All(1), accent);
      // The clipping mark is painted after the bar, so it stays visible at the right end even when
      // the bar is full.
      if (l->clipping[i]) p.FillRect({r.x + r.w - 6, y, 6, h}, danger);
    }
  });
}

void renderPeak(tk::Ctx& c, const WidgetFrame& f) {
  auto l = std::make_shared<const levels>(copyOf(f));
  const Color accent = c.Theme().accent;
  meterBox(c, f, "/peak", "Peak meter").Paint([=](tk::Painter& p, const Rect& r) {
    if (!l->present) return;
    // One bar stands for both channels and follows the louder: peaks of 0.4 and 0.7 in a width of
    // 200 draw 140.
    const float level = std::clamp(std::max(l->peak[0], l->peak[1]), 0.f, 1.f);
    p.FillRoundRect({r.x, r.y, r.w * level, r.h}, Corners::All(1), accent);
  });
}

void renderSpectrum(tk::Ctx& c, const WidgetFrame& f) {
  auto l = std::make_shared<const levels>(copyOf(f));
  const int n = static_cast<int>(numberProp("bars", 48, 8, 128, f));
  const double g = numberProp("gap", 1, 0, 8, f);
  const Color fg = f.Color("visualizer.foreground"), sec = f.Color("visualizer.secondary");
  meterBox(c, f, "/spectrum", "Audio spectrum").Paint([=](tk::Painter& p, const Rect& r) {
    // The width of one bar after the gaps are taken off. 640 wide with 48 bars and gap 1 gives
    // (640 - 47) / 48, about 12.4. 80 wide gives about 0.7, and below 1 nothing is drawn.
    const double b = (r.w - (n - 1) * g) / n;
    if (b < 1) return;
    for (int i = 0; i < n; ++i) {
      double level = 0;
      if (l->present) {
        // Spreads 64 bands over n bars, and a bar shows the loudest band in lo..hi, hi excluded.
        // With 48 bars, bar 0 covers band 0 and bar 2 covers bands 2 and 3. With 128 bars, (i + 1)
        // * 64 / n can equal lo; the lo + 1 then keeps one band, so bars 0 and 1 both show band 0.
        const int lo = i * 64 / n;
        const int hi = std::min(std::max((i + 1) * 64 / n, lo + 1), 64);
        for (int band = lo; band < hi; ++band) {
          // Maps -90..0 to 0..1 and clamps what lies outside: -45 becomes 0.5.
          level = std::max(level, std::clamp((l->spectrum[band] + 90.0) / 90.0, 0.0, 1.0));
        }
      }
      const double height = std::max(level * r.h, 2.0);
      p.FillRect({static_cast<float>(r.x + i * (b + g)), static_cast<float>(r.y + r.h - height),
                  static_cast<float>(b), static_cast<float>(height)},
                 level == 0 ? sec : fg);
    }
  });
}

void renderWaveform(tk::Ctx& c, const WidgetFrame& f) {
  auto l = std::make_shared<const levels>(copyOf(f));
  const Color accent = c.Theme().accent;
  meterBox(c, f, "/waveform", "Audio waveform").Paint([=](tk::Painter& p, const Rect& r) {
    if (!l->present) return;
    for (int j = 0; j < 256; ++j) {
      // Dividing by 255 and not 256 puts the last of the 256 points exactly on the right edge.
      const float x = r.x + static_cast<float>(j) * r.w / 255;
      const auto& w = l->waveform[static_cast<size_t>(j)];
      // A sample of 0 lies in the middle; 1 lies at 5% of the height and -1 at 95%, so full scale
      // keeps a small margin.
      p.Line({x, r.y + (0.5f - 0.45f * w.LeftMax) * r.h},
             {x, r.y + (0.5f - 0.45f * w.LeftMin) * r.h}, 1, accent);
    }
  });
}

std::shared_ptr<engine::NativeRenderer> fn(std::function<void(tk::Ctx&, const WidgetFrame&)> f) {
  return std::make_shared<engine::NativeRendererFunc>(std::move(f));
}

}  // namespace

std::string formatElapsed(tk::Duration d) {
  // Cuts to whole seconds, so 61.999 s reads 01:01. From 3600 s on the hours come first without
  // padding: 3661 s reads 1:01:01.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 3600) return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
}

tk::Duration elapsedClock::value(tk::Time now, uint64_t generation, bool playing) {
  // Has to run before the counting: with last_ cleared, the gap between the two generations is not
  // added to the new one.
  if (generation != generation_) {
    generation_ = generation;
    total_ = {};
    last_.reset();
  }
  if (playing) {
    if (last_) {
      const tk::Duration gap = now - *last_;
      // A gap of zero comes from a second call with the same frame time, so widgets that share the
      // clock do not count a second twice. A gap of 5 s or more is dropped whole, but last_ still
      // moves on, and counting resumes with the next frame.
      if (gap > tk::Duration::zero() && gap < std::chrono::seconds(5)) total_ += gap;
    }
    last_ = now;
  } else {
    last_.reset();
  }
  return total_;
}

double numberProp(std::string_view name, double def, double minimum, double maximum,
                  const WidgetFrame& frame) {
  auto it = frame.Properties.find(std::string(name));
  if (it == frame.Properties.end() || !it->second.Bind.empty()) return def;
  const skin::Any& lit = it->second.Literal;
  double v = 0;
  if (lit.kind == skin::Any::Kind::kReal) {
    v = lit.Real;
  } else if (lit.kind == skin::Any::Kind::kNumber) {
    // Text that does not read becomes 0 and is then clamped, so it gives the minimum and not the
    // default: for bars that is 8, not 48.
    v = base::json::ParseDouble(lit.Text).value_or(0);
  } else {
    return def;
  }
  return std::clamp(v, minimum, maximum);
}

// The renderers capture the panel as a plain pointer, so the panel has to outlive their use by the
// engine. The elapsed clock belongs to the metadata renderer registered here, so another call to
// Register starts with a fresh one.
void Register(engine::Engine& eng, Panel* panel, PanelView view) {
  eng.SetIconSource([](std::string_view name) { return SkinIcon(name); });
  if (panel && view) {
    eng.RegisterRenderer("sonavel.appearance.currentPanel",
                         fn([panel, view](tk::Ctx& c, const WidgetFrame&) {
                           // Both panel widgets draw the same Panel object. The station list
                           // leaves its edge callback on it, so this one has to clear it, or the
                           // main panel would be drawn with the edge of the list.
                           panel->ListEdge = nullptr;
                           view(c);
                         }));
    eng.RegisterRenderer("sonavel.library.stationList",
                         fn([panel, view](tk::Ctx& c, const WidgetFrame& f) {
                           // The frame's function is copied into the callback because the callback
                           // stays on the panel after this frame ends. A frame without one gives
                           // edge value 0.
                           panel->ListEdge = [edge = f.ListEdge] {
                             return static_cast<artwork::ListEdge>(edge ? edge() : 0);
                           };
                           view(c);
                         }));
  }
  for (std::string id : {"sonavel.player.transport.full", "sonavel.player.transport.compact",
                         "sonavel.player.playButton"}) {
    eng.RegisterRenderer(id, fn(renderTransport));
  }
  for (std::string id : {"sonavel.player.volume.slider", "sonavel.player.volume.knobModel"}) {
    eng.RegisterRenderer(id, fn(renderVolume));
  }
  eng.RegisterContainedRenderer("sonavel.audioAnalysis.vu", fn(renderVU));
  eng.RegisterContainedRenderer("sonavel.audioAnalysis.peak", fn(renderPeak));
  eng.RegisterContainedRenderer("sonavel.audioAnalysis.spectrum", fn(renderSpectrum));
  eng.RegisterContainedRenderer("sonavel.audioAnalysis.waveform", fn(renderWaveform));
  auto clock = std::make_shared<elapsedClock>();
  eng.RegisterContainedRenderer(
      "sonavel.nowPlaying.metadata",
      fn([clock](tk::Ctx& c, const WidgetFrame& f) { renderMetadata(c, f, *clock); }));
  eng.RegisterContainedRenderer(
      "sonavel.library.favoritesList",
      fn([panel](tk::Ctx& c, const WidgetFrame& f) { renderFavorites(c, f, panel); }));
  eng.RegisterContainedRenderer(
      "sonavel.nowPlaying.cover",
      fn([panel](tk::Ctx& c, const WidgetFrame& f) { renderCover(c, f, panel); }));
}

}  // namespace sonavel::ui::builtin
