/*
 * Runs the backend on a test bus and watches it from outside as a desktop would, through a second
 * D-Bus connection and through playerctl, busctl and gdbus. The fixture starts the bus, puts it in
 * the environment, and its Open helper builds sessions with a fake clock and a temporary artwork
 * folder. Tests push state into the core, read properties, signals or files back, and use Drain to
 * collect the commands that clients caused. The number passed to the core's setters comes back as
 * the Generation of those commands. A test whose program is not installed is skipped.
 */
#include "platform/linux/mpris.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/properties.h"
#include "base/dbus/signal_queue.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::platform::linux {
namespace {

namespace dbus = base::dbus;
namespace ms = mediasession;
namespace fs = std::filesystem;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::ProgramResult;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";
constexpr char kName[] = "org.mpris.MediaPlayer2.sonavel";
constexpr char kPath[] = "/org/mpris/MediaPlayer2";

// The client has its own connection, so its calls travel through the bus daemon and reach the
// backend just as those of another process would.
class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the test body too, so without the daemon no test of this fixture
    // runs.
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    // Programs started later inherit the environment, and OpenMediaSession looks up the session
    // bus, so this has to precede both.
    bus_->SetEnv();
    SONAVEL_ASSERT_OK_AND_ASSIGN(dbus::Connection c,
                                 dbus::Connection::OpenAddress(bus_->Address()));
    client_.emplace(std::move(c));
  }

  // A session over MPRIS on the test bus, with the test's clock.
  base::Result<std::unique_ptr<ms::Core>> Open(std::string artworkDir = "") {
    // OpenMPRIS takes options as given, so the defaults, bus name included, are applied here. An
    // empty argument selects a folder that does not exist yet under the temporary one.
    ms::Options opts = ms::WithDefaults(
        {.ArtworkDir = artworkDir.empty() ? (art_ / "mpris").string() : artworkDir});
    std::string address = bus_->Address();
    return ms::Core::New(
        [=, this](ms::Emit emit) {
          // Core and backend get the same fake clock, so one Advance moves the time for both.
          return OpenMPRIS([address] { return dbus::Connection::OpenAddress(address); },
                           std::move(emit), opts, clock_);
        },
        clock_);
  }

  // Properties arrive wrapped in a variant, which is removed here. A failed call is recorded as a
  // test failure and yields an empty value, so the caller carries on instead of dereferencing an
  // error.
  dbus::Value Get(const std::string& prop, const std::string& iface = kPlayer,
                  const std::string& name = kName) {
    auto r = client_->Call({.destination = name,
                            .path = kPath,
                            .interface = dbus::kPropertiesInterface,
                            .member = "Get",
                            .args = {dbus::Value::String(iface), dbus::Value::String(prop)}});
    EXPECT_THAT(r, IsOk());
    return r ? r->args[0].Inner() : dbus::Value();
  }

  std::string Meta(const std::string& key) {
    dbus::Value m = Get("Metadata");
    const dbus::Value* v = m.Find(key);
    if (!v) return "<none>";
    const dbus::Value& in = v->Inner();
    if (in.Type() == "as") return in.AsStrings().empty() ? "" : in.AsStrings()[0];
    if (in.Type() == "x") return std::to_string(in.AsInt());
    return in.AsString();
  }

  // Returns the reply or error unjudged, since some tests care only that the call succeeded and
  // look for its effect elsewhere.
  base::Result<dbus::Message> CallPlayer(const std::string& member, std::vector<dbus::Value> args,
                                         const std::string& iface = kPlayer) {
    return client_->Call({.destination = kName,
                          .path = kPath,
                          .interface = iface,
                          .member = member,
                          .args = std::move(args)});
  }

  // Does not wait. That works because the handlers emit a command before they reply, so it is
  // queued by the time the client's call returns.
  std::vector<ms::Command> Drain(ms::Core& core) {
    std::vector<ms::Command> out;
    auto q = core.Commands();
    while (auto c = q->TryPop()) out.push_back(*c);
    return out;
  }

  // Fails the test when the program cannot be run; a nonzero exit code is left for the caller to
  // check.
  ProgramResult Run(std::vector<std::string> argv) {
    auto r = RunProgram({.argv = std::move(argv)});
    EXPECT_THAT(r, IsOk());
    return r ? *r : ProgramResult{};
  }

  // Members are destroyed in reverse order, so the client disconnects before the bus stops.
  // Sessions are locals of the tests and go earlier still, while the folder and the clock they use
  // are alive.
  std::optional<DbusSession> bus_;
  std::optional<dbus::Connection> client_;
  TempDir art_;
  base::FakeClock clock_;
};

TEST_F(MprisTest, PlayerctlSeesMetadataAndStatus) {
  SONAVEL_SKIP_UNLESS_PROGRAM("playerctl");
  // Uses the real entry point and the session bus from the environment instead of the Open helper.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, OpenMediaSession({}));
  ASSERT_THAT(
      session->SetNowPlaying(1, {.Station = "Radio One", .Title = "Song", .Artist = "Band"}),
      IsOk());
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPlaying), IsOk());
  ProgramResult meta = Run({"playerctl", "-p", "sonavel", "metadata", "--format",
                            "{{title}}|{{artist}}|{{album}}|{{mpris:trackid}}"});
  // The station appears as the album because a title is present. Identifiers count from 1, and the
  // change of playback state did not advance the count.
  EXPECT_EQ(meta.out, "Song|Band|Radio One|'/app/sonavel/Sonavel/track/1'\n") << meta.err;
  EXPECT_EQ(Run({"playerctl", "-p", "sonavel", "status"}).out, "Playing\n");
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPaused), IsOk());
  EXPECT_EQ(Run({"playerctl", "-p", "sonavel", "status"}).out, "Paused\n");
}

TEST_F(MprisTest, ClientButtonsReachTheCommandQueue) {
  SONAVEL_SKIP_UNLESS_PROGRAM("playerctl");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  // Generation 4 is used so that the commands below can be seen to carry it and not a default.
  ASSERT_THAT(session->SetNowPlaying(4, {.Title = "Song"}), IsOk());
  for (const char* verb : {"play-pause", "next", "previous", "play", "pause", "stop"}) {
    ProgramResult r = Run({"playerctl", "-p", "sonavel", verb});
    EXPECT_EQ(r.exitCode, 0) << verb << ": " << r.err;
  }
  // Raise and Quit of the root interface succeed and do nothing.
  EXPECT_THAT(CallPlayer("Raise", {}, "org.mpris.MediaPlayer2"), IsOk());
  using K = ms::CommandKind;
  std::vector<ms::Command> want;
  // Same order as the verbs above, since the queue is compared as a sequence. Raise must have
  // added nothing to it.
  for (K k : {K::kToggle, K::kNext, K::kPrevious, K::kPlay, K::kPause, K::kStop}) {
    want.push_back({.Kind = k, .Generation = 4});
  }
  EXPECT_EQ(Drain(*session), want);
}

TEST_F(MprisTest, TrackIdentifierSurvivesPauseAndResume) {
  SONAVEL_SKIP_UNLESS_PROGRAM("busctl");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  ms::NowPlaying np{.Station = "Podcast", .Title = "Episode 1"};
  ASSERT_THAT(session->SetNowPlaying(1, np), IsOk());
  ASSERT_THAT(session->SetTimeline(1, {.Duration = 600s, .Position = 10s, .Seekable = true}),
              IsOk());
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPlaying), IsOk());
  // Remembered once and compared after a pause, new cover art and a resume, none of which changes
  // title, artist or album.
  std::string track = Meta("mpris:trackid");
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPaused), IsOk());
  EXPECT_EQ(Meta("mpris:trackid"), track);
  np.Artwork = "\x89PNG cover";  // new art for the same track
  ASSERT_THAT(session->SetNowPlaying(1, np), IsOk());
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPlaying), IsOk());
  EXPECT_EQ(Meta("mpris:trackid"), track);

  // A client that remembered the identifier before the pause still seeks.
  ProgramResult r = Run(
      {"busctl", "--user", "call", kName, kPath, kPlayer, "SetPosition", "ox", track, "30000000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // 30,000,000 microseconds are 30 s. The target is absolute, so it comes through exactly although
  // the session is playing.
  EXPECT_EQ(Drain(*session),
            (std::vector<ms::Command>{
                {.Kind = ms::CommandKind::kSeek, .Generation = 1, .Position = 30s}}));

  // Another track gets another identifier, and the old one is stale.
  ASSERT_THAT(session->SetNowPlaying(2, {.Station = "Podcast", .Title = "Episode 2"}), IsOk());
  EXPECT_NE(Meta("mpris:trackid"), track);
  // The old identifier still gets a successful reply; only the empty queue shows that the request
  // was dropped.
  ASSERT_THAT(CallPlayer("SetPosition", {dbus::Value::ObjectPath(track), dbus::Value::Int64(1)}),
              IsOk());
  EXPECT_TRUE(Drain(*session).empty());
}

TEST_F(MprisTest, SecondInstanceTakesTheInstanceName) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto first, Open());
  // Both sessions live in one process and so share its id. The first holds the plain name and the
  // second the ".instance" one, which leaves the third attempt below with no candidate.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto second, Open());
  std::string instance = std::string(kName) + ".instance" + std::to_string(getpid());
  EXPECT_EQ(Get("Identity", "org.mpris.MediaPlayer2", instance), dbus::Value::String("Sonavel"));
  EXPECT_THAT(Open(), ErrorHasText("linux: MPRIS: bus name taken"));
  // Closing releases the name for the next player.
  ASSERT_THAT(first->Close(), IsOk());
  // The plain name is free again, while the second session still holds its own.
  EXPECT_THAT(Open(), IsOk());
}

TEST_F(MprisTest, LiveStation) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  // Subscribed before any update, so a Seeked signal from any of them would be caught.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto seeked, dbus::SignalQueue::Start(
                       *client_, {.path = kPath, .interface = kPlayer, .member = "Seeked"}, 8));
  ASSERT_THAT(session->SetNowPlaying(1, {.Station = "Radio", .Title = "Song"}), IsOk());
  // Without a duration the timeline is live, so the position, rate and skip flag given here must
  // not show: position 0, rate 1 and CanGoNext true are expected.
  ASSERT_THAT(session->SetTimeline(1, {.Position = 50s, .Rate = 1.5, .NoTrackSkip = true}), IsOk());
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kBuffering), IsOk());
  EXPECT_EQ(Get("PlaybackStatus"), dbus::Value::String("Playing"));
  EXPECT_EQ(Get("CanSeek"), dbus::Value::Bool(false));
  EXPECT_EQ(Get("CanGoNext"), dbus::Value::Bool(true));
  EXPECT_EQ(Get("Rate"), dbus::Value::Double(1));
  EXPECT_EQ(Get("MinimumRate"), dbus::Value::Double(1));
  EXPECT_EQ(Get("MaximumRate"), dbus::Value::Double(1));
  EXPECT_EQ(Get("Position"), dbus::Value::Int64(0));
  EXPECT_EQ(Meta("mpris:length"), "<none>");
  // The replies above came after anything the player sent before them.
  auto s = seeked->Next(std::chrono::steady_clock::now());
  ASSERT_THAT(s, IsOk());
  // An empty result means that no Seeked was sent, as a live stream has no position to announce.
  EXPECT_FALSE(s->has_value());
  // A seek on a live stream is ignored.
  ASSERT_THAT(CallPlayer("Seek", {dbus::Value::Int64(-10'000'000)}), IsOk());
  EXPECT_TRUE(Drain(*session).empty());
}

TEST_F(MprisTest, PausedEpisodeAtSpeed) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  // Both subscriptions start before the first update and hold up to 8 signals, enough for the two
  // updates below.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto seeked, dbus::SignalQueue::Start(
                       *client_, {.path = kPath, .interface = kPlayer, .member = "Seeked"}, 8));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto changes,
      dbus::SignalQueue::Start(
          *client_,
          {.path = kPath, .interface = dbus::kPropertiesInterface, .member = "PropertiesChanged"},
          8));
  // At this point there is no duration, so this update counts as live; the timeline that follows
  // turns it into a finite episode.
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPaused), IsOk());
  ASSERT_THAT(
      session->SetTimeline(1, {.Duration = 600s, .Position = 90s, .Rate = 1.5, .Seekable = true}),
      IsOk());
  EXPECT_EQ(Get("PlaybackStatus"), dbus::Value::String("Paused"));
  EXPECT_EQ(Get("Rate"), dbus::Value::Double(1.5));
  // A finite item offers speeds from 0.5 to 2, where a live one is fixed at 1.
  EXPECT_EQ(Get("MinimumRate"), dbus::Value::Double(0.5));
  EXPECT_EQ(Get("MaximumRate"), dbus::Value::Double(2));
  EXPECT_EQ(Get("CanSeek"), dbus::Value::Bool(true));
  // 90 s in microseconds.
  EXPECT_EQ(Get("Position"), dbus::Value::Int64(90'000'000));

  // The second apply's signals: Seeked with 90 s, and the changed
  // properties without Position.
  std::optional<dbus::Message> last;
  for (;;) {
    // A deadline of now takes what has already arrived without waiting. The property reads above
    // were answered after the signals were sent, so those are in the queue, and the loop keeps the
    // newest.
    auto s = seeked->Next(std::chrono::steady_clock::now());
    ASSERT_THAT(s, IsOk());
    if (!s->has_value()) break;
    last = **s;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->args, std::vector<dbus::Value>{dbus::Value::Int64(90'000'000)});
  std::optional<dbus::Message> change;
  for (;;) {
    auto s = changes->Next(std::chrono::steady_clock::now());
    ASSERT_THAT(s, IsOk());
    if (!s->has_value()) break;
    change = **s;
  }
  ASSERT_TRUE(change.has_value());
  // The signal carries the interface name, the changed values and a list of names that were
  // invalidated without a value.
  ASSERT_EQ(change->signature, "sa{sv}as");
  EXPECT_EQ(change->args[0], dbus::Value::String(kPlayer));
  const dbus::Value& props = change->args[1];
  EXPECT_EQ(props.Find("Position"), nullptr);
  // 600 s in microseconds, nested inside Metadata and not a property of its own.
  EXPECT_EQ(props.Find("Metadata")->Inner().Find("mpris:length")->Inner(),
            dbus::Value::Int64(600'000'000));
  for (const char* p : {"PlaybackStatus", "CanSeek", "CanGoNext", "CanGoPrevious", "Rate",
                        "MinimumRate", "MaximumRate"}) {
    EXPECT_NE(props.Find(p), nullptr) << p;
  }
  // Nothing is merely invalidated, because new values are sent along with the signal.
  EXPECT_TRUE(change->args[2].Items().empty());
}

TEST_F(MprisTest, SeeksAreClampedAndExtrapolated) {
  SONAVEL_SKIP_UNLESS_PROGRAM("playerctl");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  ASSERT_THAT(session->SetNowPlaying(1, {.Title = "Episode"}), IsOk());
  // The test never reports a new position, so each paused seek below starts again from 5 s; asking
  // for a seek does not move the timeline.
  ASSERT_THAT(session->SetTimeline(1, {.Duration = 60s, .Position = 5s, .Seekable = true}), IsOk());
  auto seek = [&](int64_t us) {
    ASSERT_THAT(CallPlayer("Seek", {dbus::Value::Int64(us)}), IsOk());
  };
  // 5 s minus 10 s is below zero and becomes 0.
  seek(-10'000'000);
  // 5 s plus 600 s passes the end and becomes 60 s.
  seek(600'000'000);
  seek(INT64_MAX);  // saturates instead of overflowing
  ASSERT_THAT(session->SetPlaybackState(1, ms::State::kPlaying), IsOk());
  // Three seconds of playing put the position at 8 s, which the zero offset below reports
  // unchanged.
  clock_.Advance(3s);
  seek(0);
  // Ten seconds forward from the extrapolated 8 s gives 18 s.
  EXPECT_EQ(Run({"playerctl", "-p", "sonavel", "position", "10+"}).exitCode, 0);
  std::vector<ms::Duration> got;
  for (const auto& c : Drain(*session)) got.push_back(c.Position);
  EXPECT_EQ(got, (std::vector<ms::Duration>{0s, 60s, 60s, 8s, 18s}));
}

TEST_F(MprisTest, DisplayRules) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  ASSERT_THAT(session->SetNowPlaying(1, {.Station = "Radio"}), IsOk());
  // With no title or artist the station takes the title's place and is not repeated as the album.
  EXPECT_EQ(Meta("xesam:title"), "Radio");
  EXPECT_EQ(Meta("xesam:album"), "<none>");
  EXPECT_EQ(Meta("xesam:artist"), "<none>");
  ASSERT_THAT(session->SetNowPlaying(1, {.Station = "Radio", .Title = "Song", .Artist = "Band"}),
              IsOk());
  // Once there is a title, the station moves to the album field.
  EXPECT_EQ(Meta("xesam:album"), "Radio");
  EXPECT_EQ(Meta("xesam:artist"), "Band");
  ASSERT_THAT(session->SetNowPlaying(1, {}), IsOk());
  // An empty update replaces the whole dictionary, so the title of the previous track is gone as
  // well.
  EXPECT_EQ(Meta("mpris:trackid"), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
  EXPECT_EQ(Meta("xesam:title"), "<none>");
}

// A missing folder gives an empty list through the error code instead of an exception. Names are
// sorted because directory order is unspecified.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MprisTest, ArtworkFileFollowsTheCover) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  fs::path dir = art_ / "mpris";
  std::string png = "\x89PNG\r\n\x1a\n-one";
  ASSERT_THAT(session->SetNowPlaying(1, {.Title = "A", .Artwork = png}), IsOk());
  std::string url = Meta("mpris:artUrl");
  ASSERT_THAT(url, HasSubstr("file://" + dir.string() + "/artwork-" + std::to_string(getpid())));
  EXPECT_THAT(url, ::testing::EndsWith(".png"));
  EXPECT_EQ(Files(dir).size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Another process's file stays.
  art_.Write("mpris/artwork-1-0000000000000000.png", "other");

  ASSERT_THAT(session->SetNowPlaying(1, {.Title = "B", .Artwork = png}), IsOk());
  // The file name depends on the image bytes and not on the title, so a new track with the same
  // cover keeps the URL.
  EXPECT_EQ(Meta("mpris:artUrl"), url);
  ASSERT_THAT(session->SetNowPlaying(1, {.Title = "B", .Artwork = "\xFF\xD8\xFF jpeg"}), IsOk());
  std::string jpg = Meta("mpris:artUrl");
  EXPECT_THAT(jpg, ::testing::EndsWith(".jpg"));
  // One is the new JPEG and the other the foreign file; the earlier PNG was removed when the cover
  // changed.
  EXPECT_EQ(Files(dir).size(), 2u);
  ASSERT_THAT(session->SetNowPlaying(1, {}), IsOk());
  // Clearing the track removes the backend's own file and leaves the foreign one.
  EXPECT_EQ(Files(dir), std::vector<std::string>{"artwork-1-0000000000000000.png"});
  ASSERT_THAT(session->SetNowPlaying(1, {.Title = "C", .Artwork = png}), IsOk());
  ASSERT_THAT(session->Close(), IsOk());
  // Close cleans up in the same way while a track is still shown.
  EXPECT_EQ(Files(dir), std::vector<std::string>{"artwork-1-0000000000000000.png"});
}

TEST_F(MprisTest, UnsafeArtworkFolderGetsNoFile) {
  fs::path foreign = art_.MakeDir("foreign");
  // Giving a folder to another user needs root, so this test has to run with that privilege.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  fs::path link = art_ / "link";
  // The link leads to a folder that this user owns, so it is refused for being a link and not for
  // its owner.
  fs::create_directory_symlink(art_.MakeDir("real"), link);
  for (const fs::path& dir : {foreign, link}) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open(dir.string()));
    ASSERT_THAT(session->SetNowPlaying(1, {.Title = "A", .Artwork = "\x89PNG"}), IsOk());
    // A refused folder costs only the cover: the update still succeeds and the title is published.
    // Each session ends with its loop pass, which frees the bus name for the next.
    EXPECT_EQ(Meta("mpris:artUrl"), "<none>") << dir;
    EXPECT_EQ(Meta("xesam:title"), "A");
  }
  // Nothing was written through the link either.
  EXPECT_TRUE(Files(art_ / "real").empty());
}

TEST_F(MprisTest, PropertiesAreReadOnlyAndIntrospected) {
  SONAVEL_SKIP_UNLESS_PROGRAM("gdbus");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto session, Open());
  auto set = client_->Call({.destination = kName,
                            .path = kPath,
                            .interface = dbus::kPropertiesInterface,
                            .member = "Set",
                            .args = {dbus::Value::String(kPlayer), dbus::Value::String("Volume"),
                                     dbus::Value::Variant(dbus::Value::Double(0.5))}});
  ASSERT_FALSE(set.has_value());
  // Volume exists but can only be read, so the error differs from the one for an unknown property
  // below.
  EXPECT_EQ(dbus::AsBusError(set.error())->Name, "org.freedesktop.DBus.Error.PropertyReadOnly");
  auto get =
      client_->Call({.destination = kName,
                     .path = kPath,
                     .interface = dbus::kPropertiesInterface,
                     .member = "Get",
                     .args = {dbus::Value::String(kPlayer), dbus::Value::String("Shuffle")}});
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(dbus::AsBusError(get.error())->Name, "org.freedesktop.DBus.Error.UnknownProperty");

  ProgramResult r =
      Run({"gdbus", "introspect", "--session", "--dest", kName, "--object-path", kPath});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("SetPosition(in  o TrackId,"));
  EXPECT_THAT(r.out, HasSubstr("@org.freedesktop.DBus.Property.EmitsChangedSignal(\"false\")"));
  EXPECT_THAT(r.out, HasSubstr("readonly x Position"));
  EXPECT_THAT(r.out, HasSubstr("readonly s Identity = 'Sonavel'"));
  // The trailing space in the second name keeps it from matching the Player interface, whose name
  // begins the same way.
  EXPECT_LT(r.out.find("interface org.freedesktop.DBus.Properties"),
            r.out.find("interface org.mpris.MediaPlayer2 "));
}

TEST(MprisOpenTest, NoSessionBus) {
  // The connection fails before any backend is built, so the emitter passed here is never called.
  auto r = OpenMPRIS([] { return dbus::Connection::OpenAddress("unix:path=/nonexistent/bus"); },
                     [](ms::CommandKind) {}, ms::WithDefaults({}));
  EXPECT_THAT(
      r, ErrorHasText(::testing::StartsWith("linux: MPRIS: session bus: dbus: cannot connect")));
  // The added prefix must not hide the cause: callers can still recognise the connection error by
  // its identity.
  EXPECT_TRUE(base::Is(r.error(), dbus::ErrConnect));
}

TEST(ImageExtTest, Signatures) {
  EXPECT_EQ(ImageExt("\x89PNG\r\n"), ".png");
  EXPECT_EQ(ImageExt("\xFF\xD8\xFF\xE0"), ".jpg");
  // The explicit length is needed because the zero bytes would otherwise end the string after
  // RIFF.
  EXPECT_EQ(ImageExt(std::string("RIFF\0\0\0\0WEBP", 12)), ".webp");
  // One byte short of the full WebP signature, so it counts as unknown.
  EXPECT_EQ(ImageExt(std::string("RIFF\0\0\0\0WEB", 11)), ".img");
  EXPECT_EQ(ImageExt("GIF89a"), ".img");
}

}  // namespace
}  // namespace sonavel::platform::linux
