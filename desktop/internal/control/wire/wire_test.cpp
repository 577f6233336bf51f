/*
 * Pins the wire format from both ends: literal request lines go through Parse, and answer values
 * go through Encode, whose lines are compared byte for byte. A table of requests checks the
 * outcome, the echoed id and the message together, and a second test reads the parsed arguments
 * and their defaults. The path tests hand SocketPath a made-up environment and folder lookup, so
 * the machine's own settings play no part. The tests share no state and can run in any order.
 */
#include "control/wire/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/matchers.h"

namespace sonavel::control::wire {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;

// A request line with the given members after schemaVersion, id and command.
std::string Line(std::string_view members) { return std::string(members) + "\n"; }

// A status request padded with blanks to `total` bytes, its line feed included.
std::string Padded(size_t total) {
  std::string base = R"({"schemaVersion":1,"id":"a1","command":"status"})";
  // The request is 48 bytes, so a total of 4096 gives 4047 blanks and the line feed. `total` must
  // be at least 49: the subtraction is unsigned and would wrap around below that. The blanks stand
  // after the object, where JSON allows them, so only the length can decide the outcome.
  return base + std::string(total - base.size() - 1, ' ') + "\n";
}

// One row of the table. An empty `code` can stand for success because the codes of the protocol
// are all non-empty.
struct ParseCase {
  const char* name;
  std::string line;
  std::string code;  // "" when the request is accepted
  // For a refusal, "" here means that no usable id could be read, which is a different outcome
  // from echoing "a1".
  std::string id;    // the id echoed (accepted or refused)
};

TEST(ParseTest, RequestsAndTheirRefusals) {
  const std::string q200(200, 'q');
  std::string cyr200;
  // Each of these letters takes two bytes in UTF-8, so the query has 400 bytes but 200 code
  // points. It would be refused if the limit counted bytes.
  for (int i = 0; i < 200; ++i) cyr200 += "ж";
  // Exactly at the limit for an id; the row for 65 bytes appends one more letter to the same text.
  const std::string id64(64, 'a');
  const std::string st128(128, 's');
  // Rows often come in pairs on either side of a limit. Some near neighbours differ on purpose:
  // the version may be written 1.0 or 1e0, but a limit of 5.0 is refused, and a version of 2 has
  // its own code while a null, missing or string version is a bad request. A fault found after the
  // id still echoes it, whereas a bad id, trailing data, broken UTF-8 or an overlong line echoes
  // "".
  const ParseCase cases[] = {
      {"status", Line(R"({"schemaVersion":1,"id":"a1","command":"status"})"), "", "a1"},
      {"no line feed", R"({"schemaVersion":1,"id":"a1","command":"status"})", "", "a1"},
      {"version 1.0", Line(R"({"schemaVersion":1.0,"id":"a1","command":"status"})"), "", "a1"},
      {"version 1e0", Line(R"({"schemaVersion":1e0,"id":"a1","command":"status"})"), "", "a1"},
      {"version 2", Line(R"({"schemaVersion":2,"id":"a1","command":"status"})"),
       "unsupported_version", "a1"},
      {"version as string", Line(R"({"schemaVersion":"1","id":"a1","command":"status"})"),
       "bad_request", "a1"},
      {"version true", Line(R"({"schemaVersion":true,"id":"a1","command":"status"})"),
       "bad_request", "a1"},
      {"version null", Line(R"({"schemaVersion":null,"id":"a1","command":"status"})"),
       "bad_request", "a1"},
      {"version missing", Line(R"({"id":"a1","command":"status"})"), "bad_request", "a1"},
      {"version out of range", Line(R"({"schemaVersion":1e999,"id":"a1","command":"status"})"),
       "bad_request", "a1"},
      {"no id", Line(R"({"schemaVersion":1,"command":"status"})"), "bad_request", ""},
      {"id of 64 bytes", Line(R"({"schemaVersion":1,"id":")" + id64 + R"(","command":"status"})"),
       "", id64},
      {"id of 65 bytes", Line(R"({"schemaVersion":1,"id":")" + id64 + R"(a","command":"status"})"),
       "bad_request", ""},
      {"id with a space", Line(R"({"schemaVersion":1,"id":"a 1","command":"status"})"),
       "bad_request", ""},
      {"id as number", Line(R"({"schemaVersion":1,"id":7,"command":"status"})"), "bad_request", ""},
      {"id alphabet", Line(R"({"schemaVersion":1,"id":"A.b_c:d-9","command":"status"})"), "",
       "A.b_c:d-9"},
      {"no command", Line(R"({"schemaVersion":1,"id":"a1"})"), "bad_request", "a1"},
      {"unknown member", Line(R"({"schemaVersion":1,"id":"a1","command":"status","x":1})"),
       "bad_request", "a1"},
      {"unknown argument",
       Line(R"({"schemaVersion":1,"id":"a1","command":"status","args":{"x":1}})"), "bad_request",
       "a1"},
      {"second value", Line(R"({"schemaVersion":1,"id":"a1","command":"status"} {})"),
       "bad_request", ""},
      {"not JSON", Line("hello"), "bad_request", ""},
      {"an array", Line(R"([{"id":"a1"}])"), "bad_request", ""},
      {"member names fold", Line(R"({"SchemaVersion":1,"ID":"a1","Command":"status"})"), "", "a1"},
      {"command is exact", Line(R"({"schemaVersion":1,"id":"a1","command":"Status"})"),
       "unknown_command", "a1"},
      {"unknown command", Line(R"({"schemaVersion":1,"id":"a1","command":"shuffle"})"),
       "unknown_command", "a1"},
      {"repeated member: the last",
       Line(R"({"schemaVersion":1,"id":"a1","id":"b2","command":"status"})"), "", "b2"},
      {"args null", Line(R"({"schemaVersion":1,"id":"a1","command":"status","args":null})"), "",
       "a1"},
      {"args not an object", Line(R"({"schemaVersion":1,"id":"a1","command":"status","args":[]})"),
       "bad_request", "a1"},
      {"status with limit",
       Line(R"({"schemaVersion":1,"id":"a1","command":"status","args":{"limit":5}})"),
       "bad_request", "a1"},
      {"favorites limit null",
       Line(R"({"schemaVersion":1,"id":"a1","command":"favorites","args":{"limit":null}})"), "",
       "a1"},
      {"search limit 0",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":0}})"),
       "bad_request", "a"},
      {"search limit 21",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":21}})"),
       "bad_request", "a"},
      {"search limit 2.5",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":2.5}})"),
       "bad_request", "a"},
      {"search limit 5.0",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":5.0}})"),
       "bad_request", "a"},
      {"search limit string",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":"5"}})"),
       "bad_request", "a"},
      {"search limit true",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":true}})"),
       "bad_request", "a"},
      {"search limit 20",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"x","limit":20}})"),
       "", "a"},
      {"search without query", Line(R"({"schemaVersion":1,"id":"a","command":"search"})"),
       "bad_request", "a"},
      {"query of 200 characters",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":")" + cyr200 +
            R"("}})"),
       "", "a"},
      {"query of 201 characters",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":")" + q200 +
            R"(q"}})"),
       "bad_request", "a"},
      {"query with a tab",
       Line(R"({"schemaVersion":1,"id":"a","command":"search","args":{"query":"a\tb"}})"),
       "bad_request", "a"},
      {"volume 1.5",
       Line(R"({"schemaVersion":1,"id":"a","command":"volume","args":{"volume":1.5}})"),
       "bad_request", "a"},
      {"volume missing", Line(R"({"schemaVersion":1,"id":"a","command":"volume"})"), "bad_request",
       "a"},
      {"volume 0", Line(R"({"schemaVersion":1,"id":"a","command":"volume","args":{"volume":0}})"),
       "", "a"},
      {"volume 1", Line(R"({"schemaVersion":1,"id":"a","command":"volume","args":{"volume":1}})"),
       "", "a"},
      {"volume as string",
       Line(R"({"schemaVersion":1,"id":"a","command":"volume","args":{"volume":"1"}})"),
       "bad_request", "a"},
      {"play 128 bytes",
       Line(R"({"schemaVersion":1,"id":"a","command":"play","args":{"stationId":")" + st128 +
            R"("}})"),
       "", "a"},
      {"play 129 bytes",
       Line(R"({"schemaVersion":1,"id":"a","command":"play","args":{"stationId":")" + st128 +
            R"(s"}})"),
       "bad_request", "a"},
      {"play with a slash",
       Line(R"({"schemaVersion":1,"id":"a","command":"play","args":{"stationId":"st/1"}})"),
       "bad_request", "a"},
      {"play without station", Line(R"({"schemaVersion":1,"id":"a","command":"play"})"),
       "bad_request", "a"},
      {"pause with a station",
       Line(R"({"schemaVersion":1,"id":"a","command":"pause","args":{"stationId":"st_1"}})"),
       "bad_request", "a"},
      {"line of 4097 bytes", Padded(4097), "bad_request", ""},
      {"line of 4096 bytes", Padded(4096), "", "a1"},
      {"invalid UTF-8", Line("{\"schemaVersion\":1,\"id\":\"a1\",\"command\":\"sta\xfftus\"}"),
       "bad_request", ""},
  };
  for (const ParseCase& c : cases) {
    auto r = Parse(c.line);
    if (c.code.empty()) {
      // The streamed text is evaluated only when the assertion fails, that is, only when `r`
      // really holds an error; error() must not be called on a success.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Code;
      EXPECT_EQ(r->ID, c.id) << c.name;
    } else {
      // ASSERT and not EXPECT, because the lines below read the error, which exists only if the
      // request was refused. The first row with the wrong outcome therefore ends the whole loop.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Code, c.code) << c.name;
      EXPECT_EQ(r.error().ID, c.id) << c.name;
      // The message must be the fixed text of the code, so no detail of the offending input may
      // reach the client through it.
      EXPECT_EQ(r.error().Message, Message(c.code)) << c.name;
    }
  }
}

TEST(ParseTest, ArgumentsAndDefaults) {
  // These lines have no line feed, which Parse accepts as well.
  auto play = Parse(R"({"schemaVersion":1,"id":"p","command":"play","args":{"stationId":"cs_1"}})");
  ASSERT_TRUE(play);
  EXPECT_EQ(play->Command, "play");
  EXPECT_EQ(play->StationID, "cs_1");
  // `play` takes no limit, yet the field holds 10: the default belongs to the request and not to
  // the commands that use it.
  EXPECT_EQ(play->Limit, 10);
  // "QUERY" shows that letter case is ignored inside "args" too, and not just at the top level.
  auto search =
      Parse(R"({"schemaVersion":1,"id":"s","command":"search","args":{"QUERY":"jazz","limit":3}})");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->Query, "jazz");
  EXPECT_EQ(search->Limit, 3);
  auto vol = Parse(R"({"schemaVersion":1,"id":"v","command":"volume","args":{"volume":0.25}})");
  ASSERT_TRUE(vol);
  // 0.25 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(vol->Volume, 0.25);
  auto fav = Parse(R"({"schemaVersion":1,"id":"f","command":"favorites"})");
  ASSERT_TRUE(fav);
  // Without any "args" member the limit is 10, the same as for the null limit in the table above.
  EXPECT_EQ(fav->Limit, 10);
}

TEST(EncodeTest, AnswerLines) {
  EXPECT_THAT(Encode(OKStatus("a1", {.State = "playing",
                                     .StationID = "st_1",
                                     .StationName = "Rock <&> Roll",
                                     .TrackTitle = "A\u2028B",
                                     .Artist = "x\xff",
                                     .Volume = 0.5,
                                     .Generation = 18446744073709551615u})),
              IsOkAndHolds(std::string(
                  R"({"schemaVersion":1,"id":"a1","ok":true,"result":{"state":"playing",)"
                  R"("stationId":"st_1","stationName":"Rock \u003c\u0026\u003e Roll",)"
                  R"("trackTitle":"A\u2028B","artist":"x\ufffd","volume":0.5,)"
                  R"("generation":18446744073709551615}})"
                  "\n")));
  // An empty list must still appear as [], so that a client can read "stations" without testing
  // for null or a missing member.
  EXPECT_THAT(
      Encode(OKStations("b", {})),
      IsOkAndHolds(std::string(R"({"schemaVersion":1,"id":"b","ok":true,"result":{"stations":[]}})"
                               "\n")));
  EXPECT_THAT(Encode(OKStations("b", {{"st_1", "One"}})),
              IsOkAndHolds(std::string(R"({"schemaVersion":1,"id":"b","ok":true,"result":)"
                                       R"({"stations":[{"stationId":"st_1","stationName":"One"}]}})"
                                       "\n")));
  // An empty id is written as "" and not left out, and a failure carries no "result" member.
  EXPECT_THAT(Encode(Fail("", kBusy)),
              IsOkAndHolds(std::string(R"({"schemaVersion":1,"id":"","ok":false,"error":)"
                                       R"({"code":"busy","message":"The command did not run. )"
                                       R"(Try again."}})"
                                       "\n")));
  // JSON has no way to write NaN, so Encode must return an error here instead of a line that the
  // client could not parse.
  EXPECT_FALSE(Encode(OKStatus("a", {.Volume = std::numeric_limits<double>::quiet_NaN()})));
}

TEST(SocketPathTest, WhereTheSocketLies) {
  auto lookup = [](std::map<std::string, std::string> env) {
    // The map is captured by value because the returned function outlives the call to `lookup`. A
    // missing name yields "", which is how the Getenv contract expresses an unset variable.
    return [env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  };
  auto config = [] { return base::Result<std::string>(std::string("/home/u/.config")); };
  // Stands for a system on which the configuration folder cannot be determined.
  auto noConfig = [] { return base::Result<std::string>(base::Error::New("no home")); };

  // The folder name is lower-case under the runtime folder but "Sonavel" under the configuration
  // folder, as the next check shows; the two spellings are not interchangeable.
  EXPECT_THAT(SocketPath(lookup({{"XDG_RUNTIME_DIR", "/run/user/1000"}}), "linux", config),
              IsOkAndHolds(std::string("/run/user/1000/sonavel/control.sock")));
  EXPECT_THAT(SocketPath(lookup({}), "linux", config),
              IsOkAndHolds(std::string("/home/u/.config/Sonavel/control.sock")));
  // The explicit variable wins over the runtime folder and is used as it stands, with nothing
  // appended.
  EXPECT_THAT(SocketPath(lookup({{"SONAVEL_CONTROL_SOCKET", "/tmp/x.sock"},
                                 {"XDG_RUNTIME_DIR", "/run/user/1000"}}),
                         "linux", config),
              IsOkAndHolds(std::string("/tmp/x.sock")));
  EXPECT_THAT(SocketPath(lookup({{"SONAVEL_CONTROL_SOCKET", "x.sock"}}), "linux", config),
              ErrorIs(ErrPathNotAbsolute));
  // The same relative value that is refused on "linux" passes here, since the test for a leading
  // slash is not applied on "windows".
  EXPECT_THAT(SocketPath(lookup({{"SONAVEL_CONTROL_SOCKET", "x.sock"}}), "windows", config),
              IsOkAndHolds(std::string("x.sock")));
  // The folder lookup would succeed, so this shows that "windows" has no fallback to it.
  EXPECT_THAT(SocketPath(lookup({}), "windows", config), ErrorIs(ErrNotImplemented));
  // With neither variable set, the folder lookup is the last resort, and its error must come
  // through with its text unchanged.
  auto err = SocketPath(lookup({}), "linux", noConfig);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "no home");

  // 103 bytes fit; 104 do not.
  std::string p103(103, 'p');
  // Replacing the first letter keeps the length at 103 and makes the path absolute; otherwise the
  // check for a leading slash would refuse it before its length mattered.
  p103.front() = '/';
  EXPECT_THAT(SocketPath(lookup({{"SONAVEL_CONTROL_SOCKET", p103}}), "linux", config),
              IsOkAndHolds(p103));
  auto tooLong = SocketPath(lookup({{"SONAVEL_CONTROL_SOCKET", p103 + "p"}}), "linux", config);
  EXPECT_THAT(tooLong, ErrorIs(ErrSocketPathTooLong));
  EXPECT_EQ(tooLong.error().Text(), "socket_path_too_long");
  // The runtime folder counts too: 82 + 21 bytes is 103.
  std::string run82(82, 'r');
  run82.front() = '/';
  // "/sonavel/control.sock" is 21 bytes long, so a folder of 82 just fits and one of 83 makes 104.
  // The limit applies to the finished path, not to the variable.
  EXPECT_TRUE(SocketPath(lookup({{"XDG_RUNTIME_DIR", run82}}), "linux", config));
  EXPECT_THAT(SocketPath(lookup({{"XDG_RUNTIME_DIR", run82 + "r"}}), "linux", config),
              ErrorIs(ErrSocketPathTooLong));
}

TEST(ValidatorsTest, QueriesAndStationIDs) {
  EXPECT_TRUE(ValidQuery("jazz"));
  EXPECT_FALSE(ValidQuery(""));
  EXPECT_FALSE(ValidQuery("a\x7f"));
  EXPECT_FALSE(ValidQuery("a\nb"));
  // A lead byte that announces a second byte which never comes, hence invalid UTF-8.
  EXPECT_FALSE(ValidQuery("\xc3"));
  // U+0085 is a control character as well, but the rule excludes only those below U+0020 and
  // U+007F, so it passes.
  EXPECT_TRUE(ValidQuery("\u00a0\u0085"));
  // Uses each of the four permitted punctuation marks once.
  EXPECT_TRUE(ValidStationID("st_1.a:b-c"));
  EXPECT_FALSE(ValidStationID(""));
  EXPECT_FALSE(ValidStationID("st 1"));
  EXPECT_FALSE(ValidStationID("st~1"));
}

}  // namespace
}  // namespace sonavel::control::wire
