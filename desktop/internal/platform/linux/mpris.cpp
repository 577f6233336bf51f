/*
 * Publishes the player as a D-Bus object and turns desktop method calls into media-session
 * commands. OpenMediaSession builds a core whose backend OpenMPRIS makes in a fixed order:
 * connect, export the object, then claim a bus name, so a client that sees the name finds the
 * object behind it. State goes out through Apply, which updates the property table and the saved
 * timeline under one lock and sends signals after releasing it. Calls come in through Handle:
 * buttons go straight to the core, while seeks are first worked out from the saved timeline and
 * the clock.
 */
#include "platform/linux/mpris.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/dbus/introspect.h"
#include "base/dbus/properties.h"
#include "base/url/url.h"
#include "platform/linux/artwork.h"

namespace sonavel::platform::linux {
namespace {

namespace dbus = base::dbus;
namespace ms = mediasession;
using dbus::Reply;
using dbus::Value;

constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kRootIface[] = "org.mpris.MediaPlayer2";
constexpr char kPlayerIface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kNoTrack[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr char kTrackPrefix[] = "/app/sonavel/Sonavel/track/";
// With this flag a taken name is refused at once instead of queueing this connection for it, so
// RequestName can go on to its second candidate.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;

dbus::IntrospectProperty Read(std::string name, std::string type) {
  return {.name = std::move(name), .type = std::move(type), .access = "read"};
}

// Written by hand to match what HandlePlayer answers and what the constructor puts in the property
// table. A method or property added in one place has to be added in the other.
std::string IntrospectionDocument() {
  dbus::IntrospectInterface root{
      .name = kRootIface,
      .methods = {{.name = "Quit"}, {.name = "Raise"}},
      .properties = {Read("CanQuit", "b"), Read("CanRaise", "b"), Read("HasTrackList", "b"),
                     Read("Identity", "s"), Read("DesktopEntry", "s"),
                     Read("SupportedUriSchemes", "as"), Read("SupportedMimeTypes", "as")}};
  dbus::IntrospectProperty position = Read("Position", "x");
  // Tells clients that a moving position is not announced through PropertiesChanged; ApplyOnBus
  // keeps it out of that signal and sends Seeked instead.
  position.annotations = {{"org.freedesktop.DBus.Property.EmitsChangedSignal", "false"}};
  dbus::IntrospectInterface player{
      .name = kPlayerIface,
      .methods = {{.name = "Next"},
                  {.name = "Previous"},
                  {.name = "Pause"},
                  {.name = "PlayPause"},
                  {.name = "Stop"},
                  {.name = "Play"},
                  {.name = "Seek", .args = {{"Offset", "x", "in"}}},
                  {.name = "SetPosition",
                   .args = {{"TrackId", "o", "in"}, {"Position", "x", "in"}}},
                  {.name = "OpenUri", .args = {{"Uri", "s", "in"}}}},
      .properties = {Read("PlaybackStatus", "s"), Read("Rate", "d"), Read("Metadata", "a{sv}"),
                     Read("Volume", "d"), position, Read("MinimumRate", "d"),
                     Read("MaximumRate", "d"), Read("CanGoNext", "b"), Read("CanGoPrevious", "b"),
                     Read("CanPlay", "b"), Read("CanPause", "b"), Read("CanSeek", "b"),
                     Read("CanControl", "b")}};
  return dbus::IntrospectXML(
      {dbus::IntrospectableInterface(), dbus::PropertiesInterface(), root, player});
}

std::string_view PlaybackStatus(ms::State s) {
  switch (s) {
    case ms::State::kPlaying:
    // Buffering counts as playing here and in the playing_ flag; the two must agree, or clients
    // would show a state that seeks do not follow.
    case ms::State::kBuffering:
      return "Playing";
    case ms::State::kPaused:
      return "Paused";
    default:
      return "Stopped";
  }
}

// Microseconds on the bus to nanoseconds, saturating: a client may send any
// 64-bit value.
int64_t MicrosToNanos(int64_t us) {
  int64_t ns = 0;
  // The product overflows beyond roughly 9.2e15 microseconds either way, and the sign of the input
  // picks the limit.
  if (__builtin_mul_overflow(us, 1000, &ns)) return us < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // A sum can overflow only when both terms have the same sign, so the sign of b alone tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

std::string FileURL(const std::string& path) {
  base::url::URL u{.scheme = "file", .authority = true, .path = path};
  return u.String();
}

// The timeline, the time it was stored and the playing flag form one snapshot. ApplyOnBus writes
// them together and SeekTo copies them together, so a position is never extrapolated from another
// update's timestamp.
class Mpris final : public ms::Backend, public ms::SeekBackend {
 public:
  Mpris(dbus::Connection conn, ms::Emit emit, const ms::Options& opts, std::string dir,
        base::Clock& clock)
      : conn_(std::move(conn)),
        emit_(std::move(emit)),
        clock_(clock),
        xml_(IntrospectionDocument()),
        art_(std::move(dir)) {
    // Both tables are filled before Export makes the object reachable, so a client that reads
    // before the first Apply still finds a value for each listed property. No lock is needed yet,
    // since no handler can run.
    props_.SetAll(kRootIface, {{"CanQuit", Value::Bool(false)},
                               {"CanRaise", Value::Bool(false)},
                               {"HasTrackList", Value::Bool(false)},
                               {"Identity", Value::String(opts.Identity)},
                               {"DesktopEntry", Value::String(opts.DesktopEntry)},
                               {"SupportedUriSchemes", Value::Strings({})},
                               {"SupportedMimeTypes", Value::Strings({})}});
    props_.SetAll(
        kPlayerIface,
        {{"PlaybackStatus", Value::String("Stopped")},
         {"Rate", Value::Double(1.0)},
         {"Metadata", Value::VariantMap({{"mpris:trackid", Value::ObjectPath(kNoTrack)}})},
         {"Volume", Value::Double(1.0)},
         {"Position", Value::Int64(0)},
         {"MinimumRate", Value::Double(1.0)},
         {"MaximumRate", Value::Double(1.0)},
         {"CanGoNext", Value::Bool(true)},
         {"CanGoPrevious", Value::Bool(true)},
         {"CanPlay", Value::Bool(true)},
         {"CanPause", Value::Bool(true)},
         {"CanSeek", Value::Bool(false)},
         {"CanControl", Value::Bool(true)}});
  }

  // Also runs after an explicit Close, which makes the same two calls, so releasing and closing
  // twice has to stay harmless.
  ~Mpris() override {
    // Stop the handlers before the state they read goes.
    object_.Release();
    conn_.Close();
  }

  base::Result<void> Export() {
    // The handler captures this, so the backend must stay at one address and outlive the export.
    auto obj = conn_.AddObject(kPath, [this](const dbus::Message& call) { return Handle(call); });
    if (!obj) return base::Errorf("linux: MPRIS: export: {}", obj.error());
    object_ = std::move(*obj);
    return base::Ok();
  }

  // Tries the plain name, then one with the process id: for BusName "sonavel" and process 4321
  // these end in ".sonavel" and ".sonavel.instance4321". Only a taken name leads to the next
  // candidate; a failed bus call ends the attempt.
  base::Result<void> RequestName(const std::string& busName) {
    std::string plain = "org.mpris.MediaPlayer2." + busName;
    for (const std::string& candidate : {plain, fmt::format("{}.instance{}", plain, getpid())}) {
      auto reply = conn_.RequestName(candidate, kDoNotQueue);
      if (!reply) return base::Errorf("linux: MPRIS: request name: {}", reply.error());
      if (*reply == kPrimaryOwner) {
        // Kept so that Close can give back the name that was actually obtained.
        name_ = candidate;
        return base::Ok();
      }
    }
    return base::Error::New("linux: MPRIS: bus name taken");
  }

  base::Result<void> Apply(const ms::Snapshot& s) override {
    // Run waits for the lambda, which is why the snapshot can be captured by reference. It yields
    // two layers of result: r tells whether the lambda ran, and *r is what ApplyOnBus returned,
    // already carrying its own error text.
    auto r = conn_.Run([&] { return ApplyOnBus(s); });
    if (!r) return base::Errorf("linux: MPRIS: PropertiesChanged: {}", r.error());
    return *r;
  }

  base::Result<void> Close() override {
    // The name goes first, freeing it for another player. A failure here can be ignored because
    // the bus drops a connection's names when it closes.
    if (!name_.empty()) base::Ignore(conn_.ReleaseName(name_));
    object_.Release();
    conn_.Close();
    std::scoped_lock lock(mu_);
    art_.Remove();
    return base::Ok();
  }

  void SetSeekEmitter(ms::EmitSeek e) override {
    // The atomic pointer lets the emitter be replaced while SeekTo is using the old one, which
    // stays alive through SeekTo's own reference. Until one is set, seeks are dropped.
    seekEmit_.store(std::make_shared<const ms::EmitSeek>(std::move(e)));
  }

 private:
  // Routes by interface first. The Properties interface goes to the property table, which answers
  // from the values ApplyOnBus stored.
  Reply Handle(const dbus::Message& call) {
    if (call.interface == dbus::kPropertiesInterface) return props_.Handle(call);
    if (call.interface == dbus::kIntrospectableInterface && call.member == "Introspect") {
      return Reply::Return({Value::String(xml_)});
    }
    // Both succeed without doing anything, in line with CanRaise and CanQuit being false.
    if (call.interface == kRootIface && (call.member == "Raise" || call.member == "Quit")) {
      return Reply::Return();
    }
    if (call.interface == kPlayerIface) return HandlePlayer(call);
    return Reply::Unhandled();
  }

  // Each branch checks the signature before touching the arguments; that check is what makes the
  // indexes into args valid. A bad signature gets an InvalidArgs error and emits no command.
  Reply HandlePlayer(const dbus::Message& call) {
    static const std::pair<std::string_view, ms::CommandKind> kButtons[] = {
        {"Next", ms::CommandKind::kNext},   {"Previous", ms::CommandKind::kPrevious},
        {"Pause", ms::CommandKind::kPause}, {"PlayPause", ms::CommandKind::kToggle},
        {"Stop", ms::CommandKind::kStop},   {"Play", ms::CommandKind::kPlay},
    };
    for (const auto& [member, kind] : kButtons) {
      if (call.member != member) continue;
      if (!call.signature.empty()) return Reply::Fail(dbus::kErrorInvalidArgs, "want ()");
      emit_(kind);
      return Reply::Return();
    }
    if (call.member == "Seek") {
      if (call.signature != "x") return Reply::Fail(dbus::kErrorInvalidArgs, "want (x)");
      int64_t offset = MicrosToNanos(call.args[0].AsInt());
      // The offset is relative, so SeekTo supplies the position extrapolated to now.
      SeekTo([offset](int64_t cur) { return SaturatingAdd(cur, offset); });
      return Reply::Return();
    }
    if (call.member == "SetPosition") {
      if (call.signature != "ox") return Reply::Fail(dbus::kErrorInvalidArgs, "want (ox)");
      bool current;
      {
        // The lock ends with this block because SeekTo takes mu_ again, and locking a std::mutex
        // twice on one thread is undefined and would typically hang.
        std::scoped_lock lock(mu_);
        current = call.args[0].AsString() == trackID_;
      }
      int64_t target = MicrosToNanos(call.args[1].AsInt());
      // A stale identifier still gets a successful reply, but no seek follows: the client was
      // aiming at a track that is no longer shown.
      if (current) SeekTo([target](int64_t) { return target; });
      return Reply::Return();
    }
    if (call.member == "OpenUri") {
      if (call.signature != "s") return Reply::Fail(dbus::kErrorInvalidArgs, "want (s)");
      // Accepted without effect, matching the empty list of supported URI schemes.
      return Reply::Return();
    }
    return Reply::Unhandled();
  }

  // Asks the core for a seek to what `rule` makes of the current position.
  void SeekTo(const std::function<int64_t(int64_t)>& rule) {
    ms::Timeline tl;
    base::MonoTime at;
    bool playing;
    {
      std::scoped_lock lock(mu_);
      tl = tl_;
      at = at_;
      playing = playing_;
    }
    if (!tl.Seekable) return;
    int64_t cur = tl.Position.count();
    if (playing) {
      // Playback has moved on since the snapshot: stored at 5 s with rate 1.5, it is at 20 s ten
      // seconds later. A negative rate counts as standing still.
      double advance =
          static_cast<double>((clock_.Monotonic() - at).count()) * std::max(tl.Rate, 0.0);
      // Converting a double beyond the int64_t range is undefined, so the value is capped just
      // under 2^63.
      if (advance > 9.2e18) advance = 9.2e18;
      cur = SaturatingAdd(cur, static_cast<int64_t>(advance));
    }
    // Clamps to the start and, when the duration is known, to the end. In a 60 s episode at 5 s, a
    // step of -10 s gives 0 and one of +600 s gives 60 s. A zero duration sets no upper limit.
    int64_t target = std::max<int64_t>(rule(cur), 0);
    if (tl.Duration.count() > 0) target = std::min(target, tl.Duration.count());
    if (auto fn = seekEmit_.load()) (*fn)(ms::Duration(target));
  }

  // Bus thread, under mu_.
  Value Metadata(const ms::NowPlaying& np) {
    ms::Display d = ms::DisplayOf(np);
    // With neither title nor artist nothing counts as playing: the cover is cleared and NoTrack is
    // published. Resetting hasTrack_ gives the same track a fresh identifier if it returns, even
    // though lastDisplay_ still matches it.
    if (d.Title.empty() && d.Artist.empty()) {
      art_.Set({});
      hasTrack_ = false;
      return Value::VariantMap({{"mpris:trackid", Value::ObjectPath(kNoTrack)}});
    }
    // A new identifier only for a new displayed track: clients drop a
    // SetPosition whose identifier is not the current one.
    if (!hasTrack_ || d != lastDisplay_) {
      ++track_;
      lastDisplay_ = d;
      hasTrack_ = true;
    }
    std::vector<std::pair<std::string, Value>> m = {
        {"mpris:trackid", Value::ObjectPath(kTrackPrefix + std::to_string(track_))},
        {"xesam:title", Value::String(d.Title)}};
    if (!d.Artist.empty()) m.emplace_back("xesam:artist", Value::Strings({d.Artist}));
    if (!d.Album.empty()) m.emplace_back("xesam:album", Value::String(d.Album));
    // An empty path means there is no cover file to show; the key is then left out and the rest is
    // still published.
    if (std::string path = art_.Set(np.Artwork); !path.empty()) {
      m.emplace_back("mpris:artUrl", Value::String(FileURL(path)));
    }
    return Value::VariantMap(std::move(m));
  }

  base::Result<void> ApplyOnBus(const ms::Snapshot& s) {
    std::vector<std::pair<std::string, Value>> changed;
    int64_t positionUs = 0;
    bool live = !s.Timeline.Finite();
    {
      std::scoped_lock lock(mu_);
      Value meta = Metadata(s.NowPlaying);
      // Read back from the metadata so that SetPosition compares with exactly the identifier
      // clients were given.
      trackID_ = meta.Find("mpris:trackid")->Inner().AsString();
      // The bus wants microseconds: 600 s is held as 600,000,000,000 ns and sent as 600,000,000.
      // The finished dictionary is rebuilt with this one entry added.
      if (!live && s.Timeline.Duration.count() > 0) {
        auto entries = std::vector<Value>(meta.Items().begin(), meta.Items().end());
        entries.push_back(
            Value::DictEntry(Value::String("mpris:length"),
                             Value::Variant(Value::Int64(s.Timeline.Duration.count() / 1000))));
        meta = Value::Array("{sv}", std::move(entries));
      }
      tl_ = s.Timeline;
      // Taken next to the timeline copy, since SeekTo treats the stored position as correct at
      // this moment.
      at_ = clock_.Monotonic();
      playing_ = s.State == ms::State::kPlaying || s.State == ms::State::kBuffering;
      // A live stream is shown at normal speed, and a zero or negative rate of a finite one is
      // shown as 1.0. The saved timeline keeps the original rate.
      double rate = live ? 1.0 : (s.Timeline.Rate > 0 ? s.Timeline.Rate : 1.0);
      // NoTrackSkip applies to finite items only; a live stream keeps both skip buttons.
      bool canSkip = live || !s.Timeline.NoTrackSkip;
      changed = {{"Metadata", std::move(meta)},
                 {"PlaybackStatus", Value::String(std::string(PlaybackStatus(s.State)))},
                 {"CanSeek", Value::Bool(!live && s.Timeline.Seekable)},
                 {"CanGoNext", Value::Bool(canSkip)},
                 {"CanGoPrevious", Value::Bool(canSkip)},
                 {"Rate", Value::Double(rate)},
                 {"MinimumRate", Value::Double(live ? 1.0 : 0.5)},
                 {"MaximumRate", Value::Double(live ? 1.0 : 2.0)}};
      // The table is updated before the signal goes out, so a client that reacts by reading
      // properties gets the new values. It also has to precede the move of changed below.
      props_.SetAll(kPlayerIface, changed);
      positionUs = live ? 0 : s.Timeline.Position.count() / 1000;
      // Stored separately because an entry in changed would be announced in PropertiesChanged.
      props_.Set(kPlayerIface, "Position", Value::Int64(positionUs));
    }
    auto sent = conn_.Emit({.path = kPath,
                            .interface = dbus::kPropertiesInterface,
                            .member = "PropertiesChanged",
                            .args = dbus::PropertiesChangedArgs(kPlayerIface, std::move(changed))});
    if (!sent) return base::Errorf("linux: MPRIS: PropertiesChanged: {}", sent.error());
    // Clients advance the position on their own between signals, so each finite update tells them
    // where it now stands. A live stream has no position to correct. A failure is ignored because
    // the properties have already been sent.
    if (!live) {
      base::Ignore(conn_.Emit({.path = kPath,
                               .interface = kPlayerIface,
                               .member = "Seeked",
                               .args = {Value::Int64(positionUs)}}));
    }
    return base::Ok();
  }

  // Declared before the export so that it is destroyed after it.
  dbus::Connection conn_;
  dbus::ObjectExport object_;
  const ms::Emit emit_;
  base::Clock& clock_;
  const std::string xml_;
  std::string name_;           // set by RequestName before the backend is handed out
  dbus::PropertyTable props_;  // written only under mu_ (lock order: mu_, then its own)

  std::mutex mu_;
  internal::ArtworkFile art_;       // guarded by mu_
  uint64_t track_ = 0;              // guarded by mu_
  ms::Display lastDisplay_;         // guarded by mu_
  bool hasTrack_ = false;           // guarded by mu_
  ms::Timeline tl_;                 // guarded by mu_
  bool playing_ = false;            // guarded by mu_
  base::MonoTime at_{};             // guarded by mu_
  std::string trackID_ = kNoTrack;  // guarded by mu_
  std::atomic<std::shared_ptr<const ms::EmitSeek>> seekEmit_;
};

}  // namespace

// Compares leading bytes only and checks nothing further into the image. WebP needs 12 bytes
// because the RIFF tag is followed by a four-byte size before the WEBP tag at offset 8. Input too
// short for a signature falls through to ".img".
std::string_view ImageExt(std::string_view b) noexcept {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return ".png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  return ".img";
}

base::Result<std::unique_ptr<ms::Backend>> OpenMPRIS(const ConnectFunc& connect, ms::Emit emit,
                                                     const ms::Options& opts, base::Clock& clock) {
  // Taking a function instead of a connection lets the caller choose the bus.
  auto conn = connect();
  if (!conn) return base::Errorf("linux: MPRIS: session bus: {}", conn.error());
  // Held by its concrete type because Export and RequestName are not called through the Backend
  // interface.
  auto m = std::make_unique<Mpris>(std::move(*conn), std::move(emit), opts,
                                   internal::ChooseArtworkDir(opts.ArtworkDir), clock);
  // On failure the backend goes, and its connection with it.
  SONAVEL_RETURN_IF_ERROR(m->Export());
  SONAVEL_RETURN_IF_ERROR(m->RequestName(opts.BusName));
  return std::unique_ptr<ms::Backend>(std::move(m));
}

base::Result<std::unique_ptr<ms::Core>> OpenMediaSession(ms::Options opts) {
  // Defaults are filled in here since OpenMPRIS uses the options as they come, the bus name
  // included.
  opts = ms::WithDefaults(std::move(opts));
  // The core supplies the emitter, so the backend is built inside this callback, which keeps its
  // own copy of the options.
  return ms::Core::New([opts](ms::Emit emit) {
    return OpenMPRIS([] { return base::dbus::Connection::Open(base::dbus::Bus::kSession); },
                     std::move(emit), opts);
  });
}

}  // namespace sonavel::platform::linux
