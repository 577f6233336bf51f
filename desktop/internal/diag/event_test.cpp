/*
 * Pins down the exact text, size and refusals of diagnostic events, then sends one event of each
 * catalog kind through a write and a read. Stamped() plays the part of the log by giving an event
 * a fixed time and SID, and Line() writes it out, so expected strings can be spelled in full. The
 * refusal tests are tables of input and message, which makes the wording of the errors part of
 * what is tested.
 */
#include "diag/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "diag/builders.h"
#include "diag/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::diag {
namespace {

using sonavel::testing::ErrorHasText;
using sonavel::testing::ErrorIs;
using sonavel::testing::IsOk;
using ::testing::HasSubstr;

constexpr std::string_view kSID = "0123456789abcdef0123456789abcdef";

base::timeutil::Time At(int64_t unixMillis) {
  return base::timeutil::Time(std::chrono::milliseconds(unixMillis));
}

// The SID matters for more than looks: decodeEvent refuses a line whose "sid" is empty. Repeat
// keeps the value it came with, so tests set it themselves.
Event Stamped(Event e, int64_t mono = 0, uint64_t seq = 0) {
  e.T = At(1738311550123);  // 2025-01-31T08:19:10.123Z
  e.Mono = mono;
  e.Seq = seq;
  e.SID = std::string(kSID);
  return e;
}

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. After
// a refusal the result is empty, as appendJSON leaves its buffer unchanged.
std::string Line(const Event& e) {
  std::string out;
  EXPECT_THAT(e.appendJSON(out), IsOk());
  return out;
}

TEST(Event, PowerEventSizes) {
  Event e = Stamped(Power(""));
  // Name, quotes, colon and value give t 30, mono 8, seq 7, sid 40, lvl 12 and ev 12, together
  // 109. Five commas and two braces bring it to 116.
  EXPECT_EQ(e.canonicalSize(), 116u);
  EXPECT_EQ(Line(e), R"({"t": "2025-01-31T08:19:10.123Z", "mono": 0, "seq": 0, "sid": ")" +
                         std::string(kSID) + R"(", "lvl": "info", "ev": "power"})");
  e = Stamped(Power("suspend"));
  // Adds 28 bytes: one comma and the 27 of "attrs":{"state":"suspend"}.
  EXPECT_EQ(e.canonicalSize(), 144u);
  EXPECT_THAT(Line(e), HasSubstr(R"(, "attrs": {"state": "suspend"}})"));
}

TEST(Event, CanonicalSizeMatchesTheCanonicalText) {
  // The canonical text written out by hand for one event with every member.
  Event e = Stamped(
      Error(7, {.Code = "serverError", .Kind = "http", .Status = 503, .Component = "streamio"}), 42,
      9);
  // Has to be above 1, or the "repeat" member would be missing from the size.
  e.Repeat = 3;
  std::string canonical =
      R"({"attrs":{"attempt":0,"component":"streamio","httpStatus":503,"kind":"http",)"
      R"("retryable":false},"code":"serverError","ev":"error","gen":7,"lvl":"error",)"
      R"("mono":42,"repeat":3,"seq":9,"sid":")" +
      std::string(kSID) + R"(","t":"2025-01-31T08:19:10.123Z"})";
  EXPECT_EQ(e.canonicalSize(), canonical.size());
}

TEST(Event, MembersWrittenOnlyWhenNeeded) {
  Event e = Stamped(Power("resume"));
  e.Repeat = 1;
  EXPECT_THAT(Line(e), Not(HasSubstr("repeat")));
  e.Repeat = 2;
  EXPECT_THAT(Line(e), HasSubstr(R"("repeat": 2)"));
  e.Mono = -5;
  // Level has a fixed underlying type, so the cast is well defined though 7 names no enumerator.
  e.Lvl = static_cast<Level>(7);
  EXPECT_THAT(Line(e), HasSubstr(R"("mono": 0, )"));
  EXPECT_THAT(Line(e), HasSubstr(R"("lvl": "info")"));

  // A "sid" and an "ev" are enough for a line to be read, and an empty "attrs" object is accepted.
  auto d = decodeEvent(R"({"sid": ")" + std::string(kSID) + R"(", "ev": "power", "attrs": {}})");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d->attrs.empty());
}

TEST(Event, StringEscapes) {
  Event e = Stamped(Event{.Ev = "panic"});
  // The literals are split because a hex escape takes in every hex digit that follows: "\x1fb"
  // would be read as one escape, not as 0x1F and the letter b.
  e.attrs.push_back(attr::Text("message", std::string("a\x1f"
                                                      "b\x7f"
                                                      "c\"\\\n\t\b\f\r<>&") +
                                              "\xe2\x28\xa1" + "\u2028" + "[\x80\x81\x82]"));
  // In E2 28 A1 the lead byte and the last byte are each invalid alone, so two U+FFFD surround the
  // "(". The bytes 80 81 82 form one run and give a single U+FFFD.
  EXPECT_THAT(Line(e), HasSubstr(R"("message": "a\u001fb)"
                                 "\x7f"
                                 R"(c\"\\\n\t\b\f\r<>&)"
                                 "\uFFFD(\uFFFD\u2028[\uFFFD]\"}"));
}

TEST(Event, CheckRefusals) {
  struct Case {
    Event e;
    std::string text;
  } cases[] = {
      {Event{.Ev = "nope"}, R"(diag: not allowed by event.v1: ev "nope")"},
      {Event{.Ev = "error"}, "diag: not allowed by event.v1: code on error"},
      {Event{.Ev = "transition", .Code = "internal"},
       "diag: not allowed by event.v1: code on transition"},
      {Event{.Ev = "error", .Code = "teapot"}, R"(diag: not allowed by event.v1: code "teapot")"},
      {Event{.Ev = "network", .gen = 1, .hasGen = true},
       "diag: not allowed by event.v1: gen on network"},
      {Event{.Ev = "retry", .attrs = {attr::Text("stationID", "x")}},
       "diag: not allowed by event.v1: attrs.stationID on retry"},
      {Event{.Ev = "power", .attrs = {attr::Text("state", "a"), attr::Text("state", "b")}},
       "diag: not allowed by event.v1: duplicate attrs.state"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.e.check(), ErrorIs(ErrSchema)) << c.text;
    EXPECT_THAT(c.e.check(), ErrorHasText(c.text));
    // Starts non-empty to show that a refused event neither adds to the buffer nor clears it.
    std::string buf = "keep";
    EXPECT_FALSE(c.e.appendJSON(buf).has_value());
    EXPECT_EQ(buf, "keep");
  }
}

// The cases are matched by text because most of these errors do not wrap ErrSchema. The duplicate
// attribute case needs a valid SID, since decodeEvent tests the SID before it calls check(). "[1]"
// needs none, as the root is refused first.
TEST(Event, DecodeRefusals) {
  std::string sid(kSID);
  struct Case {
    std::string line, text;
  } cases[] = {
      {R"({"sid": ")" + sid + R"(", "ev": "power", "lvl": "loud"})", R"(diag: level "loud")"},
      {R"({"t": "2025-01-31T08:19:10Z", "sid": ")" + sid + R"(", "ev": "power"})",
       R"(diag: bad time "2025-01-31T08:19:10Z")"},
      {R"({"sid": ")" + std::string("0123456789ABCDEF0123456789ABCDEF") + R"(", "ev": "power"})",
       "diag: bad sid"},
      {R"({"seq": 1.5, "sid": ")" + sid + R"(", "ev": "power"})",
       "json: number is not an integer: 1.5"},
      {R"({"seq": 1e3, "sid": ")" + sid + R"(", "ev": "power"})",
       "json: number is not an integer: 1e3"},
      {R"({"mono": "0", "sid": ")" + sid + R"(", "ev": "power"})", "diag: want a number, got 0"},
      {R"({"ev": 5, "sid": ")" + sid + R"("})", "diag: want a string, got 5"},
      {R"({"who": 1, "sid": ")" + sid + R"(", "ev": "power"})",
       R"(diag: not allowed by event.v1: member "who")"},
      {R"({"sid": ")" + sid + R"(", "ev": "power"} {"ev": "power"})", "diag: data after the event"},
      {"[1]", R"(diag: want "{", got [)"},
      {R"({"sid": ")" + sid + R"(", "ev": "power", "attrs": [1]})", R"(diag: want "{", got [)"},
      {R"({"sid": ")" + sid + R"(", "ev": "power", "attrs": {"state": {}}})",
       "diag: attrs.state is an object"},
      {R"({"sid": ")" + sid + R"(", "ev": "power", "attrs": {"state": null}})",
       "diag: attrs.state is null"},
      {R"({"sid": ")" + sid + R"(", "ev": "metadata", "attrs": {"fields": ["a", 2]}})",
       "diag: want a string, got 2"},
      {R"({"sid": ")" + sid + R"(", "ev": "power", "attrs": {"state": "a", "state": "b"}})",
       "diag: not allowed by event.v1: duplicate attrs.state"},
  };
  for (const Case& c : cases) EXPECT_THAT(decodeEvent(c.line), ErrorHasText(c.text)) << c.line;
}

// "attrs" comes ahead of "ev" to show that the kind is applied after the whole line is read. Had
// the first "ev" won, check() would have refused "state" on "network".
TEST(Event, DecodeTakesAnyOrderAndTheLastRepeat) {
  std::string line = R"({"attrs": {"state": "resume"}, "ev": "network", "ev": "power", "sid": ")" +
                     std::string(kSID) + R"(", "seq": 4, "seq": 5})";
  auto e = decodeEvent(line);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->Ev, "power");
  EXPECT_EQ(e->Seq, 5u);
  EXPECT_EQ(std::get<std::string>(*e->Attr("state")), "resume");
}

// These events would fail check(), as they have no code, but pluginEvent looks at nothing except
// the attributes.
TEST(Event, PluginEvents) {
  auto with = [](std::vector<attr> attrs) {
    return Event{.Ev = "error", .attrs = std::move(attrs)};
  };
  EXPECT_TRUE(pluginEvent(with({attr::Text("component", "plugin.shell")})));
  EXPECT_TRUE(pluginEvent(with({attr::Text("taskName", "plugin.router")})));
  EXPECT_TRUE(
      pluginEvent(with({attr::Text("component", "library"), attr::Text("taskName", "plugin.x")})));
  EXPECT_FALSE(pluginEvent(with({attr::Text("component", "pluginshell")})));
  EXPECT_FALSE(pluginEvent(with({attr::Int("component", 7)})));
  EXPECT_FALSE(pluginEvent(with({})));
}

// One event of every kind, with every attribute it may carry.
std::vector<Event> EveryKind() {
  std::vector<Event> v;
  v.push_back(
      SessionStart({"1.4.2-beta.1+b7", "beta", "0123abc"},
                   {"linux", "12 (bookworm)", "amd64", "en-GB", RuntimeVersion(), "v2.28.3", 16}));
  v.push_back(SessionEnd("quit"));
  v.push_back(PreviousExit("crash", kSID));
  v.push_back(PlayRequest(3, "st_abc", NewURL("https://r.example/live?k=1"), 2, "tray"));
  v.push_back(Transition(3, "connecting", "playing", 250));
  v.push_back(StreamOpen(3, {NewURL("https://r.example/live"), 200, 1, "audio/mpeg; q=1", "mp3",
                             128000, 44100, 2, true, 80}));
  v.push_back(Error(3, {"connectionTimeout", "timeout", 504, true, 2, "streamio",
                        base::Error::New("streamio: timeout after 10s")}));
  v.push_back(Retry(3, 2, std::chrono::milliseconds(1500), "stall"));
  v.push_back(Metadata(3, 120, {"StreamTitle", "StreamUrl"}, "utf-8", "ok"));
  v.push_back(AudioStats(3, {1, 2, 3, 4, 5}));
  v.push_back(OutputChange("0123456789abcdef", 48000, 2, "defaultChanged"));
  v.push_back(Network(false, "netlink"));
  v.push_back(Power("suspend"));
  v.push_back(Catalog("2025.01.31-1", "rollback"));
  // An integer "result" passes here, and a boolean "name" below, because check() compares
  // attribute names and not the kinds of their values.
  v.push_back(
      Event{.Ev = "recipes", .attrs = {attr::Text("revision", "r1"), attr::Int("result", 1)}});
  v.push_back(Event{.Ev = "settings_changed", .attrs = {attr::Bool("name", true)}});
  v.push_back(
      Event{.Ev = "search", .attrs = {attr::Int("ms", 5), attr::List("results", {"a", "b"})}});
  // The line feeds and the tab in the stack have to be escaped for the event to stay on one line.
  v.push_back(
      Panic("shell.worker", "boom", "task 1 [running]:\nf()\n\tx.cpp:1\n", "0123456789abcdef"));
  v.push_back(LogDropped(10));
  v.push_back(LogDiskError(1));
  v.push_back(Report("saved", "dr_7k2"));
  return v;
}

TEST(Event, EveryKindRoundTripsAndJqReadsIt) {
  std::vector<Event> events = EveryKind();
  ASSERT_EQ(events.size(), 21u);
  testing::TempDir dir;
  std::string file;
  uint64_t seq = 0;
  for (Event e : events) {
    e = Stamped(std::move(e), 1000 + static_cast<int64_t>(seq), seq);
    // Gives 1, 2, 2 in turn, so lines with and without "repeat" both occur. The field is not
    // compared below, because 1 is not written and reads back as 0; comparing the rewritten line
    // covers it.
    e.Repeat = seq % 3 == 0 ? 1 : 2;
    ++seq;
    std::string line = Line(e);
    file += line + "\n";
    auto back = decodeEvent(line);
    ASSERT_TRUE(back.has_value()) << line << ": " << back.error().Text();
    EXPECT_EQ(back->T, e.T);
    EXPECT_EQ(back->Mono, e.Mono);
    EXPECT_EQ(back->Seq, e.Seq);
    EXPECT_EQ(back->SID, e.SID);
    EXPECT_EQ(back->Lvl, e.Lvl);
    EXPECT_EQ(back->Ev, e.Ev);
    EXPECT_EQ(back->Code, e.Code);
    EXPECT_EQ(back->Gen(), e.Gen());
    // Compares order, kinds and values, since attr's operator== covers every field.
    EXPECT_EQ(back->attrs, e.attrs) << line;
    EXPECT_EQ(Line(*back), line);
  }
  auto path = dir.Write("events.jsonl", file);
  std::string jq = testutil::JqLines(path);
  EXPECT_EQ(std::count(jq.begin(), jq.end(), '\n'), 21);
}

}  // namespace
}  // namespace sonavel::diag
