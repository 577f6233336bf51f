// Links handed to the whole program as a second start hands them over, as a
// person and a screen reader see what follows: an import link asks, imports
// the file from an HTTPS test host and its custom station is in the
// panel at once; a link to the station the start prepared paused plays it
// into a PulseAudio null sink. Screenshots go to $SONAVEL_TEST_SHOTS when it
// names a folder.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atspi_road.h"
#include "library/transfer.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/pulse.h"
#include "testing/test_server.h"
#include "testing/tone.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::PulseServer;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;

constexpr size_t kRate = 48000;

// The 440 Hz tone over the last second the sink played.
bool toneAtEnd(const std::vector<float>& s) { return ::sonavel::testing::ToneAtEnd(s, kRate, 440); }

// At least a second recorded after sample `at`, its last half second silent.
bool silentAfter(const std::vector<float>& s, size_t at) {
  if (s.size() < at + 2 * kRate) return false;
  for (size_t i = s.size() - kRate; i < s.size(); ++i) {
    if (s[i] > 0.001f || s[i] < -0.001f) return false;
  }
  return true;
}

// What the sink played from sample `from` on, as a failure tells it: how
// long, its loudest sample in the last half second and whether its end is
// the tone.
std::string played(const std::vector<float>& s, size_t from = 0) {
  float peak = 0;
  for (size_t i = s.size() > kRate ? s.size() - kRate : 0; i < s.size(); ++i)
    peak = std::max(peak, std::abs(s[i]));
  std::ostringstream out;
  out << "the sink played " << double(s.size() - std::min(from, s.size())) / (2 * kRate)
      << " s, its last half second peaking at " << peak
      << (toneAtEnd(s) ? ", the tone" : ", not the tone");
  return out.str();
}

class WireRoad : public AtspiRoad {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    if (!caFile_.empty()) env.emplace_back("SONAVEL_TEST_SERVICE_CA", caFile_.string());
    return env;
  }

  json waitID(const std::string& id) {
    return waitFor(
        d_, [&](const json& n) { return n.value("id", "") == id; }, "the element " + id);
  }

  // A click in the middle of an element where the tree places it.
  void click(const json& el) {
    ASSERT_TRUE(el.contains("extents")) << el.dump();
    const json& e = el["extents"];
    auto r = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                  std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // The push button `name` of the message box that says `message`.
  void answer(const std::string& message, const std::string& name) {
    ASSERT_FALSE(waitText(d_, message).is_null());
    shot("wire-" + name + "-" + message.substr(0, 12));
    json button = waitFor(
        d_, [&](const json& n) { return named(n, name) && n.value("role", "") == "push button"; },
        "the button " + name);
    ASSERT_FALSE(button.is_null());
    ASSERT_NO_FATAL_FAILURE(click(button));
  }

  Device d_{.name = "A"};
  fs::path caFile_;
  // An HTTPS server on the test host `ns` (import files come from public
  // addresses only), whose authority the program trusts.
  std::unique_ptr<TestServer> publicHost(::sonavel::testing::NetNamespace& ns) {
    auto srv = ns.Run([&] {
      return std::make_unique<TestServer>(
          TestServer::Options{.tls = true, .host = ns.Inside(), .certNames = {ns.Inside()}});
    });
    if (srv) caFile_ = srv->CaFile();
    return srv;
  }
};

// An export document of this program's format, as yet empty.
library::ExportDoc exportHead() {
  library::ExportDoc d;
  d.Format = std::string(library::kExportFormat);
  d.SchemaVersion = 4;
  d.ExportedAt = "2026-01-01T00:00:00Z";
  d.App = {"Sonavel", "1.0.0", "linux"};
  d.CatalogRevision = "2026-01-01.1";
  return d;
}

// The file an import link names: one custom station, a favourite under its
// own name.
std::string exportFile() {
  library::ExportDoc d = exportHead();
  d.CustomStations.push_back({.ID = "cs_night",
                              .Name = "Night Radio",
                              .InputURL = "https://radio.example/night",
                              .CreatedAt = "2026-01-01T00:00:00Z",
                              .ModifiedAt = "2026-01-01T00:00:00Z",
                              .Revision = 1});
  d.Favorites.push_back({.ID = "fav:cs_night",
                         .StationID = "cs_night",
                         .PositionKey = "V",
                         .CreatedAt = "2026-01-01T00:00:00Z",
                         .ModifiedAt = "2026-01-01T00:00:00Z",
                         .Revision = 1,
                         .Snapshot = {.Name = "Night Radio"}});
  auto t = library::EncodeExport(d);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// A library export holding `n` custom stations, none of them a favourite.
std::string manyStationsFile(int n) {
  library::ExportDoc d = exportHead();
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    d.CustomStations.push_back({.ID = "cs_many" + k,
                                .Name = "Station " + k,
                                .InputURL = "https://radio.example/s" + k,
                                .CreatedAt = "2026-01-01T00:00:00Z",
                                .ModifiedAt = "2026-01-01T00:00:00Z",
                                .Revision = 1});
  }
  auto t = library::EncodeExport(d);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// The link's text for an import from `address`.
std::string importLink(const std::string& address) {
  std::string escaped;
  for (char c : address) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
      escaped += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      escaped += hex;
    }
  }
  return "sonavel://import?url=" + escaped;
}

// "sonavel://import?url=…" asks whether to import from that address; the
// file, downloaded over HTTPS from a test host, is previewed and applied, and its custom
// station is a favourite row of the panel at once, without a restart.
TEST_F(WireRoad, AnImportLinkAsksImportsAndItsStationIsInThePanelAtOnce) {
  // The program fetches import files from public addresses only: the
  // server is a test host outside loopback.
  auto ns = ::sonavel::testing::NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
  std::unique_ptr<TestServer> srv = publicHost(**ns);
  ASSERT_NE(srv, nullptr);
  const std::string body = exportFile();
  ASSERT_FALSE(body.empty());
  srv->Handle("GET", "/library.json", [body](const auto&) { return Response::Text(200, body); });
  ASSERT_NO_FATAL_FAILURE(start(d_, false));

  ASSERT_NO_FATAL_FAILURE(handOver(d_, importLink(srv->Url("/library.json"))));
  ASSERT_NO_FATAL_FAILURE(answer("Import a library from this address?", "Import"));
  ASSERT_NO_FATAL_FAILURE(answer("Import these settings?", "Import"));
  ASSERT_FALSE(waitText(d_, "Import finished").is_null());
  shot("wire-import-finished");
  json ok = waitID("msgbox-button:0");
  ASSERT_FALSE(ok.is_null());
  ASSERT_NO_FATAL_FAILURE(click(ok));

  // The favourites, on the My tab. The welcome hero collapses once the box
  // is gone, moving the tabs up: the click is made until the tab took it.
  ASSERT_TRUE(clickUntil(d_, "tab:fav", "selected"));
  json row = waitID("row:cs_night");
  ASSERT_FALSE(row.is_null());
  EXPECT_THAT(row.dump(), ::testing::HasSubstr("Night Radio"));
  shot("wire-import-panel");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// A quit (a logout's SIGTERM) right after an import's stations arrived
// ends the program with status 0, whatever of the import is still under
// way: its stations joining the list, their logins' writes queued, the
// refresh they ask for. Ten times, each quitting a little later.
TEST_F(WireRoad, AQuitRightAfterAnImportEndsCleanly) {
  auto ns = ::sonavel::testing::NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
  std::unique_ptr<TestServer> srv = publicHost(**ns);
  ASSERT_NE(srv, nullptr);
  const std::string body = manyStationsFile(2000);
  ASSERT_FALSE(body.empty());
  srv->Handle("GET", "/library.json", [body](const auto&) { return Response::Text(200, body); });
  const std::string link = importLink(srv->Url("/library.json"));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Device d{.name = "Q" + std::to_string(round)};  // a fresh home: the import adds them all
    ASSERT_NO_FATAL_FAILURE(start(d, false));
    ASSERT_NO_FATAL_FAILURE(handOver(d, link));
    auto answerIn = [&](const std::string& message, const std::string& name) {
      ASSERT_FALSE(waitText(d, message).is_null());
      // Without a name: the box's only button.
      json button = waitFor(
          d,
          [&](const json& n) {
            if (name.empty()) return n.value("id", "") == "msgbox-button:0";
            return named(n, name) && n.value("role", "") == "push button";
          },
          "the button " + name);
      ASSERT_FALSE(button.is_null());
      const json& e = button["extents"];
      auto r = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                    std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    };
    ASSERT_NO_FATAL_FAILURE(answerIn("Import a library from this address?", "Import"));
    ASSERT_NO_FATAL_FAILURE(answerIn("Import these settings?", "Import"));
    // The stations are in the library; answering the last box adds them to
    // the list, and the quit comes 0 to 900 ms after.
    ASSERT_NO_FATAL_FAILURE(answerIn("Import finished", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
    ASSERT_EQ(::kill(d.prog->Pid(), SIGTERM), 0);
    auto st = d.prog->Wait(kLimit);
    ASSERT_TRUE(st.has_value()) << st.error().Text() << "\n" << d.prog->Stderr();
    const std::string err = d.prog->Stderr();
    EXPECT_EQ(*st, 0) << err;
    for (const char* crash : {"SIGSEGV", "SIGABRT", "panic", "double free", "corruption",
                              "AddressSanitizer", "runtime error"}) {
      EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(crash))) << err;
    }
    d.prog.reset();
    --running_;
    if (HasFailure()) break;
  }
}

// A search removed from the panel's history and then made again is
// recorded again: the history edit makes the search forget its last query.
TEST_F(WireRoad, ASearchRemovedFromTheHistoryIsRecordedWhenMadeAgain) {
  if (!::sonavel::testing::RequireProgram("sqlite3")) GTEST_SKIP() << "no sqlite3";
  auto count = [&] {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"sqlite3", "-readonly", (d_.config() / "partitions" / "guest.db").string(),
                  "SELECT count(*) FROM search_history WHERE query = 'jazz'"}},
        kLimit);
    return r ? r->out : std::string();
  };
  // The library has no change event of its own: it is read again until it
  // holds `want` (the limit is only a safety net for a broken run).
  auto waitCount = [&](const std::string& want) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (count() != want && std::chrono::steady_clock::now() < giveUp) {
    }
    return count();
  };
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  const Win panel{&d_, "Sonavel"};
  auto search = [&] {
    json field = waitID("q");
    ASSERT_FALSE(field.is_null());
    ASSERT_NO_FATAL_FAILURE(click(field));
    ASSERT_NO_FATAL_FAILURE(type(panel, "jazz"));
    ASSERT_FALSE(
        waitFor(
            d_,
            [](const json& n) { return n.value("id", "") == "q" && n.value("text", "") == "jazz"; },
            "the typed query")
            .is_null());
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  };
  ASSERT_NO_FATAL_FAILURE(search());
  ASSERT_EQ(waitCount("1\n"), "1\n");

  // The field emptied, the history shows the query with its remove button.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+a", "BackSpace"}));
  json remove = waitID("histrm:jazz");
  ASSERT_FALSE(remove.is_null());
  shot("wire-history");
  ASSERT_NO_FATAL_FAILURE(click(remove));
  ASSERT_EQ(waitCount("0\n"), "0\n");

  ASSERT_NO_FATAL_FAILURE(search());
  EXPECT_EQ(waitCount("1\n"), "1\n");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

class WireAudioRoad : public WireRoad {
 protected:
  void SetUp() override {
    WireRoad::SetUp();
    if (IsSkipped()) return;
    startStreamPeers();
  }

  // The station "Tone" on the loopback mount, a favourite in the guest
  // library, approved for the local network.
  void seedTone() {
    toneID_ = seedToneFavorite(d_.config(), icecast_->Url("/tone.mp3"));
    ASSERT_FALSE(toneID_.empty());
  }

  std::string toneID_;
};

// A start prepares the last station paused, without connecting; its link
// then plays it, as a link of any station that does not play does.
TEST_F(WireAudioRoad, ALinkToTheStationTheStartPreparedPausedPlaysIt) {
  ASSERT_NO_FATAL_FAILURE(seedTone());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  const std::string link = "sonavel://station/" + toneID_;

  // The first run plays the station and quits: it is the last station.
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(handOver(d_, link));
  auto heard = PulseServer::WaitForSamples(*rec, toneAtEnd, kLimit);
  ASSERT_TRUE(toneAtEnd(heard)) << played(heard) << "\n" << d_.prog->Stderr();
  ASSERT_NO_FATAL_FAILURE(quit(d_));

  // The next start shows it paused: the player's button offers to play it,
  // and the sink stays silent.
  size_t at = PulseServer::Samples(*rec).size();
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_FALSE(
      waitFor(
          d_,
          [](const json& n) { return named(n, "Play") && n.value("role", "") == "push button"; },
          "the player's Play button")
          .is_null());
  heard = PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, kLimit);
  ASSERT_TRUE(silentAfter(heard, at)) << "not silent after the start; " << played(heard, at) << "\n"
                                      << d_.prog->Stderr();
  shot("wire-restored-paused");

  ASSERT_NO_FATAL_FAILURE(handOver(d_, link));
  heard = PulseServer::WaitForSamples(*rec, toneAtEnd, kLimit);
  EXPECT_TRUE(toneAtEnd(heard)) << played(heard) << "\n" << d_.prog->Stderr();
  shot("wire-restored-played");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

}  // namespace
}  // namespace sonavel::startup::road
