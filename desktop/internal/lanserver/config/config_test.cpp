/*
 * Checks the configuration code from both ends: text or tables going in, with the exact key and
 * reason of each fault, and records coming out as text. Most tests go through `Parse`, while
 * `Validate` is called directly with values that are easier to build as a table. The encoding
 * tests share the record built by `Full`, which is read back once by this library's own parser and
 * once by Python's. The `Resolve` tests write small daemon files into a temporary directory that
 * serves as the home directory.
 */
#include "lanserver/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files/files.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::config {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Gives the typed fault inside a failed result, or null on success, so a test can compare `Key`
// and `Reason` separately. Callers hold the result in a named variable while they read through the
// pointer.
const Error* AsErr(const base::Result<Config>& r) {
  return r.has_value() ? nullptr : base::As<Error>(r.error());
}

TEST(Parse, MinimalFileTakesTheDefaults) {
  // The shortest file that passes: the schema number and one way to find the library.
  base::Result<Config> c = Parse("schema_version = 1\nmpd_conf = \"/etc/mpd.conf\"\n");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->ServerName, "Sonavel");
  EXPECT_EQ(c->MPDConf, "/etc/mpd.conf");
  EXPECT_EQ(c->Listen, "0.0.0.0:8443");
  EXPECT_EQ(c->MaxConnections, 20000);
  EXPECT_EQ(c->LegacyTagCharset, "windows-1251");
  EXPECT_FALSE(c->ClientLimits.has_value());
  EXPECT_TRUE(c->Channels.empty());
  EXPECT_FALSE(c->MDNSAnnounce);
}

TEST(Parse, EveryKey) {
  // Sets every top-level key except `mpd_conf`; the library is named by `music_root` and
  // `mpd_database` instead. The last root is a TOML literal string in single quotes, so its
  // backslash needs no escape. The two channels write `source` in both TOML forms, as an inline
  // table and under its own header.
  base::Result<Config> c = Parse(R"(
schema_version = 1
server_name = "Кухня"
music_root = ["/srv/music", "~/Music", 'D:\Music']
mpd_database = "/var/lib/mpd/tag_cache"
mpd_playlists = "/var/lib/mpd/playlists"
allow_outside_symlinks = ["/mnt/nas"]
listen = "[::]:9443"
listen_http = "127.0.0.1:99999"
tls_cert = "/etc/ssl/lan.pem"
tls_key = "/etc/ssl/lan.key"
access_token_file = "/etc/sonavel/access-token"
mdns_announce = true
legacy_tag_charset = "off"
max_connections = 500.0
allowed_hosts = ["music.lan", "nas"]

[client_limits]
requests_per_second = 5
parallel_audio = 2

[[channels]]
id = "ch_jazz-1"
name = "Jazz"
description = "Late"
mode = "icy"
shuffle = true
source = { folder = "Jazz/Live" }

[[channels]]
id = "ch_mix"
name = "Mix"
mode = "schedule"
[channels.source]
playlist = "best.m3u8"
)");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->ServerName, "Кухня");
  EXPECT_THAT(c->MusicRoot, ::testing::ElementsAre("/srv/music", "~/Music", "D:\\Music"));
  EXPECT_EQ(c->Listen, "[::]:9443");
  EXPECT_EQ(c->ListenHTTP, "127.0.0.1:99999");
  // Written as `500.0` in the file: a float without a fraction is taken as an integer.
  EXPECT_EQ(c->MaxConnections, 500);
  EXPECT_EQ(c->LegacyTagCharset, "off");
  EXPECT_TRUE(c->MDNSAnnounce);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c->ClientLimits, (ClientLimits{5, 2}));
  ASSERT_EQ(c->Channels.size(), 2u);
  EXPECT_EQ(c->Channels[0],
            (Channel{"ch_jazz-1", "Jazz", "Late", "icy", true, "Jazz/Live", "", ""}));
  EXPECT_EQ(c->Channels[1], (Channel{"ch_mix", "Mix", "", "schedule", false, "", "best.m3u8", ""}));
}

TEST(Parse, Faults) {
  struct Case {
    // Each body is written to hold one fault, except where the order of checking is itself the
    // point.
    std::string body;  // after "schema_version = 1" and a daemon configuration
    std::string key;
    std::string reason;
  };
  // Builds a list of `n` different paths, `/m0`, `/m1` and so on, so that a long list fails by its
  // length and not by a repeat.
  auto roots = [](int n) {
    std::string s = "music_root = [";
    for (int i = 0; i < n; ++i) s += (i ? ", \"/m" : "\"/m") + std::to_string(i) + "\"";
    return s + "]\n";
  };
  // The cases sit at the edges of the rules: 17 roots against a limit of 16, and a slash plus 1024
  // letters, which is 1025 characters against 1024. `5.5` and `nan` are not integers, while
  // `1e300` is one and fails on its bounds. `C:\\..\\x` is the TOML spelling of `C:\..\x`. A key
  // that follows an inline `source` still belongs to the channel, so `colour` is reported as
  // `channels[0].colour`. A fault that cannot name its key stands on the enclosing table, or on no
  // key at the top level.
  const Case cases[] = {
      {"max_connections = 5.5\n", "max_connections", "must be an integer"},
      {"max_connections = 0\n", "max_connections", "must be from 1 to 100000"},
      {"max_connections = nan\n", "max_connections", "must be an integer"},
      {"max_connections = 1e300\n", "max_connections", "must be from 1 to 100000"},
      {"max_connections = \"5\"\n", "max_connections", "must be an integer"},
      {"music_root = []\n", "music_root", "needs at least one folder"},
      {roots(17), "music_root", "has more than 16 items"},
      {"music_root = [\"/a\", \"/a\"]\n", "music_root[1]", "repeats an earlier item"},
      {"music_root = [\"/a\", 3]\n", "music_root[1]", "must be a string"},
      {"music_root = \"/a\"\n", "music_root", "must be a list of strings"},
      {"music_root = [\"music\"]\n", "music_root[0]", "must be an absolute path or start with ~/"},
      {"music_root = [\"/srv/../etc\"]\n", "music_root[0]", "must not have a .. segment"},
      {"music_root = [\"C:\\\\..\\\\x\"]\n", "music_root[0]", "must not have a .. segment"},
      {"mpd_database = \"\"\n", "mpd_database", "must have 1 to 1024 characters"},
      {"mpd_database = \"/" + std::string(1024, 'x') + "\"\n", "mpd_database",
       "must have 1 to 1024 characters"},
      {"colour = \"red\"\n", "colour", "unknown key"},
      {"\"my key\" = 1\n", "", "unknown key (name not shown)"},
      {"[client_limits]\nrequests_per_second = 5\n", "client_limits",
       "needs requests_per_second and parallel_audio"},
      {"[client_limits]\nrequests_per_second = 5\nparallel_audio = 65\n",
       "client_limits.parallel_audio", "must be from 1 to 64"},
      {"[client_limits]\nrequests_per_second = 5\nparallel_audio = 1\n\"a b\" = 1\n",
       "client_limits", "unknown key (name not shown)"},
      {"client_limits = 3\n", "client_limits", "must be a table"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\n[channels.source]\n"
       "folder = \"x\"\nsearch = \"y\"\n",
       "channels[0].source", "needs exactly one of folder, playlist, search"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\n[channels.source]\n",
       "channels[0].source", "needs exactly one of folder, playlist, search"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\nsource = {search = \"x\"}\n"
       "[[channels]]\nid = \"ch_a\"\nname = \"B\"\nmode = \"icy\"\nsource = {search = \"x\"}\n",
       "channels[1].id", "repeats an earlier channel"},
      {"[[channels]]\nid = \"ch_Jazz\"\nname = \"A\"\nmode = \"icy\"\nsource = {search = \"x\"}\n",
       "channels[0].id", "must match ch_[a-z0-9-]{1,32}"},
      {"[[channels]]\nname = \"A\"\nmode = \"icy\"\nsource = {search = \"x\"}\n", "channels[0].id",
       "is required"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"loop\"\nsource = {search = \"x\"}\n",
       "channels[0].mode", "must be schedule or icy"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\n", "channels[0].source",
       "is required"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\nsource = {playlist = "
       "\"a/b.m3u\"}\n",
       "channels[0].source.playlist", "must be an .m3u or .m3u8 file name"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\nsource = {folder = \"/abs\"}\n",
       "channels[0].source.folder", "must be a path relative to a music root"},
      {"[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\nsource = {folder = \"a\"}\n"
       "colour = 1\n",
       "channels[0].colour", "unknown key"},
      {"channels = [1]\n", "channels[0]", "must be a table"},
      {"channels = 1\n", "channels", "must be a list of tables"},
      {"tls_cert = \"/c.pem\"\n", "tls_key", "is required with tls_cert and tls_key together"},
      {"tls_key = \"/c.key\"\n", "tls_cert", "is required with tls_cert and tls_key together"},
      {"listen = \"localhost\"\n", "listen", "must be host:port"},
      {"listen_http = \"10.0.0.1:80/x\"\n", "listen_http", "must be host:port"},
      {"allowed_hosts = [\"nas:80\"]\n", "allowed_hosts[0]",
       "must be a DNS name without port or path"},
      {"legacy_tag_charset = \"Windows-1251\"\n", "legacy_tag_charset",
       "must be \"windows-1251\" or \"off\""},
      {"server_name = \"\"\n", "server_name", "must have 1 to 80 characters"},
      {"mdns_announce = \"yes\"\n", "mdns_announce", "must be true or false"},
      {"mpd_conf = 2020-01-01\n", "mpd_conf", "must be a string"},
      // The first fault in checking order wins over a later one.
      {"server_name = 1\ncolour = 2\n", "server_name", "must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string text = "schema_version = 1\n";
    // The line is left out when the body sets `mpd_conf` itself, because TOML forbids a repeated
    // key and the syntax error would hide the fault under test.
    if (c.body.find("mpd_conf") == std::string::npos) text += "mpd_conf = \"/etc/mpd.conf\"\n";
    // Tables go last so the keys above stay at the top level.
    text += c.body;
    base::Result<Config> r = Parse(text);
    // Asserted and not just expected, since the lines below read the error of a failed result.
    ASSERT_THAT(r, ErrorIs(ErrInvalid));
    const Error* e = AsErr(r);
    ASSERT_NE(e, nullptr);
    // Key and reason are compared in full: callers see both, so a change of wording in the
    // validator has to be made here too.
    EXPECT_EQ(e->Key, c.key);
    EXPECT_EQ(e->Reason, c.reason);
  }
}

TEST(Parse, WholeFileFaults) {
  // The schema number is read as an integer with both bounds at 1, which gives the odd-looking
  // range in the message.
  EXPECT_THAT(Parse("schema_version = 2\nmpd_conf = \"/x\"\n"),
              ErrorHasText("config: key schema_version: must be from 1 to 1"));
  EXPECT_THAT(Parse("mpd_conf = \"/x\"\n"),
              ErrorHasText("config: key schema_version: is required"));
  EXPECT_THAT(Parse("schema_version = 1\n\nmpd_conf = /x\n"),
              ErrorHasText("config: TOML syntax error at line 3"));
  // A space keeps the key from looking like one, so neither its name nor a path appears in the
  // message.
  EXPECT_THAT(Parse("schema_version = 1\n\"a b\" = 1\nmpd_conf = \"/x\"\n"),
              ErrorHasText("config: unknown key (name not shown)"));
  // The file has no bad value; it fails only in `Complete`, which runs after all the other rules.
  EXPECT_THAT(Parse("schema_version = 1\n"),
              ErrorHasText("config: key mpd_conf: is required without both music_root and "
                           "mpd_database"));
  // The other way to name a library, without the daemon's configuration.
  EXPECT_THAT(Parse("schema_version = 1\nmusic_root = [\"/m\"]\nmpd_database = \"/d\"\n"), IsOk());
}

// A set-up made one field at a time: the draft form keeps every field's
// own rules and lets only the library be missing, which the whole form
// needs.
TEST(ParseDraft, LacksOnlyTheLibrary) {
  struct Case {
    std::string body;
    // Whether `ParseDraft` and `Parse` accept the body. A row with true and false lacks only the
    // library; a row with false twice breaks a rule that drafts keep as well.
    bool draft, whole;
  } cases[] = {
      {"", true, false},
      {"server_name = \"Home\"\n", true, false},
      {"music_root = [\"/m\"]\n", true, false},
      {"mpd_database = \"/d\"\n", true, false},
      {"music_root = [\"/m\"]\nmpd_database = \"/d\"\n", true, true},
      {"mpd_conf = \"/etc/mpd.conf\"\n", true, true},
      {"music_root = [\"m\"]\n", false, false},
      {"server_name = \"\"\n", false, false},
      {"tls_cert = \"/c.pem\"\n", false, false},
      {"\n[[channels]]\nid = \"ch_a\"\nname = \"A\"\nmode = \"icy\"\n"
       "[channels.source]\nfolder = \"x\"\n",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = "schema_version = 1\n" + c.body;
    base::Result<Config> draft = ParseDraft(text);
    EXPECT_EQ(draft.has_value(), c.draft);
    EXPECT_EQ(Parse(text).has_value(), c.whole);
    // A refused draft leaves no record for the checks below.
    if (!draft) continue;
    // The two forms differ only by `Complete`, so on an accepted draft its answer must equal that
    // of `Parse`.
    EXPECT_EQ(Complete(*draft).has_value(), c.whole);
    // The draft's text reads back as the same record, and only the whole
    // one passes as a server's file.
    auto again = EncodeDraft(*draft);
    ASSERT_THAT(again, IsOk());
    base::Result<Config> back = ParseDraft(*again);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == *draft);
    // `Encode` parses its own text with the whole form, so a draft without a library must fail
    // here though `EncodeDraft` has just written it.
    EXPECT_EQ(Encode(*draft, "").has_value(), c.whole);
  }
}

TEST(Validate, TablesFromOtherReaders) {
  // A NaN or an out-of-range float is no integer; an integral float is.
  Table t = {{"schema_version", Value{1.0}},
             {"mpd_conf", Value{std::string("/x")}},
             {"max_connections", Value{std::numeric_limits<double>::quiet_NaN()}}};
  // Goes in as a table, so the values reach the validator just as they are built. `schema_version`
  // is the float 1.0 and has to pass as 1, or the fault would be on that key and not on the NaN.
  base::Result<Config> r = Validate(t);
  ASSERT_NE(AsErr(r), nullptr);
  EXPECT_EQ(AsErr(r)->Reason, "must be an integer");
  // Index 2 is `max_connections`; the order of the entries above matters here.
  t[2].second = Value{int64_t{7}};
  ASSERT_THAT(Validate(t), IsOk());
  EXPECT_EQ(Validate(t)->MaxConnections, 7);
  // The byte 0xFF occurs in no valid UTF-8 text, so this must fail before any length is counted.
  t.emplace_back("server_name", Value{std::string("bad \xff")});
  EXPECT_THAT(Validate(t), ErrorHasText("config: key server_name: must be UTF-8 text"));
}

TEST(Quote, Escapes) {
  // The expected text is a raw string, so its backslashes are the ones written to the file. The
  // tab has a short escape and the control 0x01 has none, so it takes four hex digits.
  EXPECT_EQ(quote("a\"b\\c\td\x01"), R"("a\"b\\c\td\u0001")");
  // DEL lies above the range of the low controls and is escaped by a test of its own. The hex
  // digits are upper-case.
  EXPECT_EQ(quote("x\ny\x7f"), R"("x\ny\u007F")");
  // The lone 0xFF becomes the three bytes of U+FFFD, while the Cyrillic letters before it pass
  // through without escapes.
  EXPECT_EQ(quote("жёлтый \xff"), "\"жёлтый \xEF\xBF\xBD\"");
}

// A record that can make the round trip unchanged. Every field with a default is filled, since an
// empty one would be left out of the text and read back as the default, breaking the comparison.
// The library is named by `MusicRoot` and `MPDDatabase`, which satisfies `Complete` while
// `MPDConf` stays empty. The strings hold a quote, a backslash, a tab, a control character and
// Cyrillic letters to exercise `quote`, and the three channels use one kind of source each.
Config Full() {
  Config c;
  c.ServerName = "Кухня \"main\" \\ tab\t";
  c.MusicRoot = {"/srv/music", "~/Музыка"};
  c.MPDDatabase = "/var/lib/mpd/tag_cache";
  c.MPDPlaylists = "/var/lib/mpd/playlists";
  c.AllowOutsideSymlinks = {"/mnt/nas"};
  c.Listen = "0.0.0.0:8443";
  c.ListenHTTP = "127.0.0.1:8080";
  c.TLSCert = "/etc/ssl/a.pem";
  c.TLSKey = "/etc/ssl/a.key";
  c.AccessTokenFile = "/home/u/.config/token";
  c.ClientLimits = ClientLimits{10, 3};
  c.MDNSAnnounce = true;
  c.MaxConnections = 123;
  c.AllowedHosts = {"music.lan"};
  c.LegacyTagCharset = "off";
  c.Channels = {Channel{"ch_a", "A \x01", "about", "icy", true, "Jazz/Live", "", ""},
                Channel{"ch_b", "B", "", "schedule", false, "", "x.m3u", ""},
                Channel{"ch_c", "C", "", "schedule", false, "", "", "artist:\"Bach\""}};
  return c;
}

TEST(Encode, RoundTripsAndWritesTheCanonicalText) {
  Config c = Full();
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string text, Encode(c, ""));
  // Compares whole records through `operator==`, so a field that the writer forgets fails here as
  // soon as `Full` sets it to something other than its default.
  EXPECT_THAT(Parse(text), ::sonavel::testing::IsOkAndHolds(c));
  // Pins the header comment and the first keys byte for byte; moving a key to the front of the
  // file breaks this.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "# Sonavel music server configuration (schema 1).\n"
                        "# This file holds no secret. Put the access token in the file that\n"
                        "# access_token_file names, with mode 0600.\n"
                        "schema_version = 1\n"
                        "server_name = \"Кухня \\\"main\\\" \\\\ tab\\t\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("music_root = [\"/srv/music\", \"~/Музыка\"]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\n[client_limits]\nrequests_per_second = 10\nparallel_audio = 3\n"));
  // Also fixes the order inside a channel: `shuffle` stands before the source header, since after
  // it the key would belong to the source table.
  EXPECT_THAT(text, ::testing::HasSubstr("\n[[channels]]\nid = \"ch_a\"\nname = \"A \\u0001\"\n"
                                         "description = \"about\"\nmode = \"icy\"\nshuffle = "
                                         "true\n[channels.source]\nfolder = \"Jazz/Live\"\n"));

  // The export names the system-wide token file instead.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string exported, Encode(c, "/etc/sonavel/access-token"));
  EXPECT_THAT(exported,
              ::testing::HasSubstr("access_token_file = \"/etc/sonavel/access-token\"\n"));
  EXPECT_EQ(exported.find("/home/u/.config/token"), std::string::npos);

  // The defaults stay out of the file, and an empty record is refused.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config minimal,
                               Parse("schema_version = 1\nmpd_conf = \"/etc/mpd.conf\"\n"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string small, Encode(minimal, ""));
  // Only these two defaults are left out. The server name, the listen address and the connection
  // limit are written even when they hold the default.
  EXPECT_EQ(small.find("legacy_tag_charset"), std::string::npos);
  EXPECT_EQ(small.find("mdns_announce"), std::string::npos);
  EXPECT_THAT(Parse(small), ::sonavel::testing::IsOkAndHolds(minimal));
  // An empty record writes no library key, so the parse of its own text fails in `Complete`.
  EXPECT_THAT(Encode(Config{}, ""), ErrorIs(ErrInvalid));
}

// Python's own TOML reader, an independent reader of what Encode writes.
TEST(Encode, PythonsTomllibReadsTheSameValues) {
  // Skips the test on a machine without this interpreter.
  SONAVEL_SKIP_UNLESS_PROGRAM("/usr/bin/python3");
  testing::TempDir dir;
  Config c = Full();
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string text, Encode(c, ""));
  std::filesystem::path file = dir.Write("sonavel-server.toml", text);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult r,
      testing::RunProgram({.argv = {"/usr/bin/python3", "-c",
                                    "import json, sys, tomllib\n"
                                    "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                                    file.string()}}));
  // Shows the script's error output on failure; without this stop the JSON parse below would run
  // on missing output.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["server_name"], c.ServerName);
  // The vector is turned into a JSON array, so the items and their order are compared in one step.
  EXPECT_EQ(j["music_root"], nlohmann::json(c.MusicRoot));
  EXPECT_EQ(j["mpd_database"], c.MPDDatabase);
  EXPECT_EQ(j["allow_outside_symlinks"], nlohmann::json(c.AllowOutsideSymlinks));
  EXPECT_EQ(j["listen_http"], c.ListenHTTP);
  EXPECT_EQ(j["tls_key"], c.TLSKey);
  EXPECT_EQ(j["access_token_file"], c.AccessTokenFile);
  EXPECT_EQ(j["mdns_announce"], true);
  EXPECT_EQ(j["legacy_tag_charset"], "off");
  EXPECT_EQ(j["max_connections"], 123);
  EXPECT_EQ(j["client_limits"]["requests_per_second"], 10);
  EXPECT_EQ(j["client_limits"]["parallel_audio"], 3);
  ASSERT_EQ(j["channels"].size(), 3u);
  EXPECT_EQ(j["channels"][0]["name"], "A \x01");
  EXPECT_EQ(j["channels"][0]["shuffle"], true);
  EXPECT_EQ(j["channels"][0]["source"]["folder"], "Jazz/Live");
  EXPECT_EQ(j["channels"][1]["source"]["playlist"], "x.m3u");
  EXPECT_EQ(j["channels"][2]["source"]["search"], "artist:\"Bach\"");
  // A false `shuffle` is left out of the text, not written as false.
  EXPECT_FALSE(j["channels"][1].contains("shuffle"));
}

TEST(ExpandHome, JoinsAndCleans) {
  // The doubled slash and the one at the end both go when the joined path is cleaned.
  EXPECT_EQ(expandHome("~/Music//Rock/", "/home/u"), "/home/u/Music/Rock");
  // A home that ends in a slash gives a double slash when joined, and cleaning removes it together
  // with the `./` part.
  EXPECT_EQ(expandHome("~/./a", "/home/u/"), "/home/u/a");
  EXPECT_EQ(expandHome("~", "/home/u"), "~");
  // A path without `~/` is not cleaned either, so its double slash stays.
  EXPECT_EQ(expandHome("/abs//x", "/home/u"), "/abs//x");
  EXPECT_EQ(expandHome("~user/x", "/home/u"), "~user/x");
}

// Fills in the home directory alone and leaves the other fields of the environment at their
// defaults.
mpdconf::Env Home(const std::filesystem::path& home) { return {.Home = home.string()}; }

TEST(Resolve, CompletesFromTheDaemonAndExpandsHome) {
  testing::TempDir dir;
  // The daemon's file uses `~/` as well, so the results below show that paths from both files end
  // up expanded against the same home.
  dir.Write("mpd.conf",
            "music_directory \"~/Music\"\n"
            "playlist_directory \"~/.mpd/playlists\"\n"
            "db_file \"~/.mpd/database\"\n");
  // The two TLS keys are given together, as the validator demands. One starts with `~/` and the
  // other is absolute, to show that only the first changes.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Config c, Parse("schema_version = 1\nmpd_conf = \"~/mpd.conf\"\n"
                      "allow_outside_symlinks = [\"~/nas/\"]\ntls_cert = \"~/c.pem\"\n"
                      "tls_key = \"/k.pem\"\n"));
  // A copy taken before the call, to compare the receiver with afterwards.
  Config before = c;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config r, c.Resolve(Home(dir.Path())));
  EXPECT_EQ(c, before);  // the receiver is not changed
  std::string home = dir.Path().string();
  EXPECT_EQ(r.MPDConf, home + "/mpd.conf");
  EXPECT_THAT(r.MusicRoot, ::testing::ElementsAre(home + "/Music"));
  EXPECT_EQ(r.MPDDatabase, home + "/.mpd/database");
  EXPECT_EQ(r.MPDPlaylists, home + "/.mpd/playlists");
  // Written as `~/nas/`; the slash at the end is gone because expansion also cleans.
  EXPECT_THAT(r.AllowOutsideSymlinks, ::testing::ElementsAre(home + "/nas"));
  EXPECT_EQ(r.TLSCert, home + "/c.pem");
  EXPECT_EQ(r.TLSKey, "/k.pem");

  // What the file sets itself stays.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config own, Parse("schema_version = 1\nmpd_conf = \"~/mpd.conf\"\n"
                                                 "music_root = [\"/srv/m\"]\n"
                                                 "mpd_playlists = \"/srv/p\"\n"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config r2, own.Resolve(Home(dir.Path())));
  EXPECT_THAT(r2.MusicRoot, ::testing::ElementsAre("/srv/m"));
  EXPECT_EQ(r2.MPDPlaylists, "/srv/p");
  // The file sets no database, so this one still comes from the daemon. Each field is filled on
  // its own, whatever the others hold.
  EXPECT_EQ(r2.MPDDatabase, home + "/.mpd/database");
}

TEST(Resolve, Failures) {
  testing::TempDir dir;
  // `Parse` accepts the path without opening it, so a missing file comes to light only in
  // `Resolve`.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config missing,
                               Parse("schema_version = 1\nmpd_conf = \"~/none.conf\"\n"));
  base::Result<Config> r = missing.Resolve(Home(dir.Path()));
  ASSERT_THAT(r, ErrorIs(base::files::ErrNotExist));
  // The reader's error is passed on with a text in front and not turned into a fault of this
  // configuration, so callers can tell a missing daemon file from a bad setting.
  EXPECT_THAT(r, ::testing::Not(ErrorIs(ErrInvalid)));
  // The exact text also proves that the temporary directory's path is kept out of the message.
  EXPECT_EQ(r.error().Text(),
            std::string("config: key mpd_conf: mpd.conf: line 0: ") + std::strerror(ENOENT));

  // An `include` line is something the daemon reader refuses, and its sentinel must still be found
  // through the added text.
  dir.Write("bad.conf", "include \"x\"\n");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config bad,
                               Parse("schema_version = 1\nmpd_conf = \"~/bad.conf\"\n"));
  EXPECT_THAT(bad.Resolve(Home(dir.Path())), ErrorIs(mpdconf::ErrNotSupported));

  // The file is readable but sets neither the music directory nor the database. The music root is
  // tested first, so it is the one reported.
  dir.Write("empty.conf", "port \"6600\"\n");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config empty,
                               Parse("schema_version = 1\nmpd_conf = \"~/empty.conf\"\n"));
  EXPECT_THAT(empty.Resolve(Home(dir.Path())),
              ErrorHasText("config: key music_root: not set here or in mpd_conf"));
  // With the music directory present, the test moves on to the database and names that key.
  dir.Write("nodb.conf", "music_directory \"/m\"\n");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Config nodb,
                               Parse("schema_version = 1\nmpd_conf = \"~/nodb.conf\"\n"));
  EXPECT_THAT(nodb.Resolve(Home(dir.Path())),
              ErrorHasText("config: key mpd_database: not set here or in mpd_conf"));
}

}  // namespace
}  // namespace sonavel::lanserver::config
