/*
 * Feeds the event constructors good, malformed and extreme values, then inspects the events they
 * return, without opening a log. Most checks read one attribute back through Attr, where an absent
 * optional means the constructor left the value out; others compare the level, the generation or
 * the list of keys. Together they pin, attribute by attribute, whether a bad value is dropped,
 * clamped or replaced. The last test runs events built from mostly empty or invalid input through
 * the event's own check.
 */
#include "diag/builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace sonavel::diag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::VariantWith;

// Tests for presence first, so a missing attribute fails the match instead of being dereferenced.
// An attribute holding another type makes std::get throw, so the type is checked as well.
MATCHER_P(HasText, v, "") { return arg.has_value() && std::get<std::string>(*arg) == v; }
MATCHER_P(HasInt, v, "") { return arg.has_value() && std::get<int64_t>(*arg) == v; }

// Keeps the order of attrs, so an ElementsAre on the result pins the order of the keys and the
// absence of others.
std::vector<std::string> Keys(const Event& e) {
  std::vector<std::string> k;
  for (const attr& a : e.attrs) k.push_back(a.key);
  return k;
}

TEST(Builders, ErrorCodesAndTexts) {
  EXPECT_EQ(Fault({.Code = "teapot"}).Code, "internal");
  EXPECT_EQ(Fault({}).Code, "internal");
  EXPECT_EQ(Fault({.Code = "accessDenied"}).Code, "accessDenied");

  // The same error value would be logged scrubbed for another component; under a "plugin."
  // component the text must not appear at all.
  base::Error err = base::Error::New("library: token bearer abc123 rejected");
  Event plugin = Error(5, {.Component = "plugin.router", .Err = err});
  EXPECT_FALSE(plugin.Attr("err").has_value());
  EXPECT_THAT(plugin.Attr("component"), HasText("plugin.router"));
  EXPECT_EQ(plugin.Gen(), std::make_pair(uint64_t{5}, true));

  // The message is 16 + 400 = 416 code points, so it must be both scrubbed and cut to the cap of
  // 300.
  Event lib = Fault({.Component = "library",
                     .Err = base::Error::New("x bearer abc123 " + std::string(400, 'y'))});
  auto text = std::get<std::string>(*lib.Attr("err"));
  EXPECT_THAT(text, HasSubstr("bearer REDACTED"));
  EXPECT_LE(base::utf8::RuneCount(text), 300u);
  EXPECT_FALSE(lib.hasGen);

  EXPECT_FALSE(Fault({.Status = 0}).Attr("httpStatus").has_value());
  EXPECT_FALSE(Fault({.Status = 600}).Attr("httpStatus").has_value());
  EXPECT_THAT(Fault({.Status = 404}).Attr("httpStatus"), HasInt(404));
  // "bad kind" has a space and fails the token pattern, so it is dropped, while the negative
  // attempt is raised to 0 and kept. The retryable flag is written even when false.
  EXPECT_THAT(Keys(Fault({.Kind = "bad kind", .Attempt = -2})),
              ElementsAre("retryable", "attempt"));
  EXPECT_THAT(Fault({.Attempt = -2}).Attr("attempt"), HasInt(0));
}

TEST(Builders, StreamOpen) {
  StreamInfo s{.ContentType = " audio/mpeg ; charset=x "};
  EXPECT_THAT(StreamOpen(1, s).Attr("contentType"), HasText("audio/mpeg"));
  s.ContentType = "audiompeg";
  EXPECT_FALSE(StreamOpen(1, s).Attr("contentType").has_value());
  // A sample rate of 0 is left out here, but OutputChange below records it as 0.
  EXPECT_FALSE(StreamOpen(1, s).Attr("sampleRate").has_value());
  EXPECT_THAT(StreamOpen(1, s).Attr("icy"), Optional(VariantWith<bool>(false)));
  EXPECT_THAT(StreamOpen(1, {.Ms = -1}).Attr("ms"), HasInt(0));
  Event out = OutputChange("0123456789abcdef", 0, 0, "defaultChanged");
  EXPECT_THAT(out.Attr("sampleRate"), HasInt(0));
  EXPECT_THAT(out.Attr("channels"), HasInt(0));
}

TEST(Builders, WordsRangesAndLists) {
  // "stopped" is not a player stage, so only "to" disappears; the event itself survives.
  Event t = Transition(1, "playing", "stopped", -3);
  EXPECT_THAT(Keys(t), ElementsAre("from", "ms"));
  EXPECT_THAT(t.Attr("ms"), HasInt(0));

  // 1999900 ns is 1.9999 ms, cut down to 1 rather than rounded to 2.
  EXPECT_THAT(Retry(1, 1, std::chrono::nanoseconds(1999900), "x").Attr("delayMs"), HasInt(1));
  EXPECT_THAT(Retry(1, 1, std::chrono::nanoseconds(-5000000), "x").Attr("delayMs"), HasInt(0));

  // The repeated name and "9x", which starts with a digit, go; the rest keep their order.
  Event m = Metadata(1, 5, {"StreamTitle", "StreamTitle", "9x", "StreamUrl"}, "", "");
  EXPECT_THAT(
      m.Attr("fields"),
      Optional(VariantWith<std::vector<std::string>>(ElementsAre("StreamTitle", "StreamUrl"))));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(std::get<std::vector<std::string>>(*Metadata(1, 0, many, "", "").Attr("fields")).size(),
            16u);
  // With no valid name left the attribute is absent, not an empty list.
  EXPECT_FALSE(Metadata(1, 0, {"9x"}, "", "").Attr("fields").has_value());

  // 2^60 is capped at 2^53 - 1, the largest integer up to which a double holds each one exactly.
  EXPECT_THAT(AudioStats(1, {.Underruns = uint64_t{1} << 60}).Attr("underruns"),
              HasInt(9007199254740991));

  // The level follows from the kind not being "clean", even though the unknown word itself is
  // dropped.
  Event prev = PreviousExit("odd", "");
  EXPECT_EQ(prev.Lvl, Level::kWarn);
  EXPECT_TRUE(prev.attrs.empty());
  EXPECT_EQ(PreviousExit("clean", "").Lvl, Level::kInfo);

  EXPECT_FALSE(SessionStart({}, {.OS = "beos", .CPUCount = 0}).Attr("cpuCount").has_value());
  EXPECT_FALSE(SessionStart({}, {.OS = "beos", .CPUCount = 5000}).Attr("os").has_value());
  EXPECT_THAT(SessionStart({}, {.RuntimeVersion = RuntimeVersion()}).Attr("runtimeVersion"),
              HasText(RuntimeVersion()));

  EXPECT_FALSE(PlayRequest(1, "st_1", URL(), 64, "panel").Attr("candidate").has_value());
  EXPECT_FALSE(PlayRequest(1, "st_1", URL(), 0, "panel").Attr("url").has_value());
  // The path and the query key stay readable; the private host and the query value are replaced.
  EXPECT_THAT(PlayRequest(1, "st_1", NewURL("http://192.168.0.2/a?x=1"), 0, "panel").Attr("url"),
              HasText("http://<local-host>/a?x=REDACTED"));

  EXPECT_EQ(Catalog("r1", "signature").Lvl, Level::kWarn);
  EXPECT_EQ(Catalog("r1", "up-to-date").Lvl, Level::kInfo);
  EXPECT_FALSE(Catalog("r1", "weird").Attr("result").has_value());
}

TEST(Builders, EveryBuiltEventPassesTheCatalog) {
  // Whatever the inputs, constructors only make events the writer keeps.
  std::vector<Event> events = {SessionStart({"x", "Y", "z"}, {"a", "", "", "", "", "", -1}),
                               SessionEnd("x"),
                               PreviousExit("", ""),
                               PlayRequest(0, "", URL(), -1, ""),
                               Transition(0, "", "", 0),
                               StreamOpen(0, {}),
                               Error(0, {}),
                               Fault({.Code = "x"}),
                               Retry(0, -1, {}, ""),
                               Metadata(0, -1, {}, "", ""),
                               AudioStats(0, {}),
                               OutputChange("", -1, -1, ""),
                               Network(true, ""),
                               Power("x"),
                               Catalog("", ""),
                               Panic("", "", "", ""),
                               Report("", ""),
                               LogDropped(~uint64_t{0}),
                               LogDiskError(0)};
  // EXPECT keeps the loop going after a failure, and the event name tells which constructor broke.
  for (const Event& e : events) EXPECT_TRUE(e.check().has_value()) << e.Ev;
}

}  // namespace
}  // namespace sonavel::diag
