/*
 * Checks both directions of the frame format and the reading of draw lists, mostly through JSON
 * text. Frame cases start from GoodFrame, which the encoder turns into text; FrameText changes one
 * spot in that text, and ReadFrameText parses and reads it back. Draw lists are written by hand
 * with ShapeText and DrawText and read through ReadDraw. Where a document breaks two rules at
 * once, the expected kind and rule settle which refusal wins, so the precedence of the checks is
 * under test too.
 */
#include "pluginruntime/visual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pluginruntime/protocol.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;

// Has to stay within all bounds: FrameText dereferences the encoder's result unchecked, and a
// refusal case counts on its own change being the sole reason for the refusal.
VisualFrame GoodFrame() {
  VisualFrame f;
  f.Seq = 42;
  f.T = 1500;
  f.Rate = 30;
  f.Aspect = 1778;
  f.Live = true;
  f.Loudness = 500;
  f.Peak = 1000;
  f.Bass = 1;
  f.Mid = 2;
  f.Treble = 3;
  f.Centroid = 4;
  f.Onset = true;
  f.OnsetStrength = 900;
  // Distinct values expose a swapped or dropped entry; the largest, 63 * 15 = 945, stays under
  // 1000.
  for (int i = 0; i < 64; ++i) f.Spectrum[i] = i * 15;
  return f;
}

// A text that ParseBounded refuses returns early with that error, so a refusal seen by a test may
// come from either step.
base::Result<VisualFrame> ReadFrameText(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, ParseBounded(text));
  return visualFrameFromTree(v);
}

// The default `expected` equals the "42" that DrawText writes, so a case meets the sequence rule
// only when its own text carries another number.
base::Result<DrawList> ReadDraw(std::string_view text, uint64_t expected = 42) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, ParseBounded(text));
  return DrawListFromTree(v, expected);
}

TEST(VisualFrameTest, EncodesInFixedOrderWithoutBlanks) {
  VisualFrame f = GoodFrame();
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string text, EncodeVisualFrame(f));
  std::string spectrum;
  for (int i = 0; i < 64; ++i) spectrum += (i ? "," : "") + std::to_string(i * 15);
  EXPECT_EQ(text,
            R"({"seq":"42","t":1500,"rate":30,"aspect":1778,"live":true,"reducedMotion":false,)"
            R"("loudness":500,"peak":1000,"bass":1,"mid":2,"treble":3,"centroid":4,"onset":true,)"
            R"("onsetStrength":900,"spectrum":[)" +
                spectrum + "]}");
  // Bass, Mid, Treble and Centroid hold 1, 2, 3 and 4, so a member read into the wrong field would
  // not compare equal.
  SONAVEL_ASSERT_OK_AND_ASSIGN(VisualFrame back, ReadFrameText(text));
  EXPECT_EQ(back, f);
}

TEST(VisualFrameTest, EncoderRefusesFramesOutOfBounds) {
  const std::pair<const char*, std::function<void(VisualFrame&)>> cases[] = {
      {"onset strength without onset",
       [](VisualFrame& f) {
         f.Onset = false;
         // 5 lies well inside 0 to 1000, so only the tie to Onset can cause the refusal, not the
         // range.
         f.OnsetStrength = 5;
       }},
      {"rate 25", [](VisualFrame& f) { f.Rate = 25; }},
      {"seq 0", [](VisualFrame& f) { f.Seq = 0; }},
      {"seq 2^63", [](VisualFrame& f) { f.Seq = kMaxCounter + 1; }},
      {"aspect 249", [](VisualFrame& f) { f.Aspect = 249; }},
      {"spectrum 1001", [](VisualFrame& f) { f.Spectrum[63] = 1001; }},
      {"negative time", [](VisualFrame& f) { f.T = -1; }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    VisualFrame f = GoodFrame();
    mutate(f);
    EXPECT_THAT(EncodeVisualFrame(f), IsRefusal("schema", "V3"));
  }
  // The upper end is inclusive: kMaxCounter passes where kMaxCounter + 1 was refused above.
  VisualFrame max = GoodFrame();
  max.Seq = kMaxCounter;
  EXPECT_THAT(EncodeVisualFrame(max), IsOk());
}

// Replaces the first match only. An empty `replace` returns the text as encoded; one that does not
// occur makes std::string::replace throw std::out_of_range, so a pattern must match the encoder's
// spelling exactly.
std::string FrameText(std::string_view replace, std::string_view with) {
  std::string text = *EncodeVisualFrame(GoodFrame());
  if (!replace.empty()) text.replace(text.find(replace), replace.size(), with);
  return text;
}

// Shared by the frame and draw list tables; `rule` is read only when `kind` is set.
struct ReadCase {
  const char* name;
  std::string text;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

TEST(VisualFrameTest, ReaderTable) {
  // The good text is 441 bytes. The padding case adds 1709, giving 2150, and brings an unknown
  // member as well, so "too-large" must win over "schema". 1.0 and 1e2 are whole in value but
  // refused for the way they are written.
  const ReadCase cases[] = {
      {"valid", FrameText("", ""), nullptr, ""},
      {"onset false with strength", FrameText(R"("onset":true)", R"("onset":false)"), "schema",
       "V3"},
      {"rate 25", FrameText(R"("rate":30)", R"("rate":25)"), "schema", "V3"},
      {"seq as number", FrameText(R"("seq":"42")", R"("seq":42)"), "schema", "V3"},
      {"seq 0", FrameText(R"("seq":"42")", R"("seq":"0")"), "schema", "V3"},
      {"seq 05", FrameText(R"("seq":"42")", R"("seq":"05")"), "schema", "V3"},
      {"seq 2^63", FrameText(R"("seq":"42")", R"("seq":"9223372036854775808")"), "schema", "V3"},
      {"t written 1.0", FrameText(R"("t":1500)", R"("t":1.0)"), "non-integer", "V3"},
      {"t written 1e2", FrameText(R"("t":1500)", R"("t":1e2)"), "non-integer", "V3"},
      {"minus zero", FrameText(R"("mid":2)", R"("mid":-0)"), "non-integer", "V3"},
      {"63 spectrum values", FrameText(",945]", "]"), "schema", "V3"},
      {"extra member", FrameText(R"("t":1500)", R"("t":1500,"extra":1)"), "schema", "V3"},
      {"refused name", FrameText(R"("t":1500)", R"("t":1500,"title":"x")"), "schema", "V9"},
      {"over 2048 bytes",
       FrameText(R"("t":1500)", R"("t":1500,"pad":")" + std::string(1700, 'x') + "\""), "too-large",
       "V3"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFrameText(c.text);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

// The defaults give a valid blob whose r, sat, light and alpha sit on the edges of their ranges,
// so an accepted shape also tests those limits. `extra` lands before the closing brace and must
// bring its own leading comma.
std::string ShapeText(std::string_view kind = "blob", int soft = 10, int x = 100, int hue = 200,
                      std::string_view extra = "") {
  return R"({"kind":")" + std::string(kind) + R"(","x":)" + std::to_string(x) +
         R"(,"y":5000,"r":5000,"hue":)" + std::to_string(hue) +
         R"(,"sat":100,"light":0,"alpha":100,"soft":)" + std::to_string(soft) + std::string(extra) +
         "}";
}

// An empty `shape` stands for the default blob. `extra` follows the array and brings its own
// comma.
std::string DrawText(int shapes, std::string_view shape = "", std::string_view extra = "") {
  std::string s = R"({"seq":"42","shapes":[)";
  for (int i = 0; i < shapes; ++i)
    s += (i ? "," : "") + (shape.empty() ? ShapeText() : std::string(shape));
  return s + "]" + std::string(extra) + "}";
}

// A draw list whose compact text is exactly `size` bytes, written with blanks.
std::string DrawOfCompactSize(size_t size) {
  // This is 24 bytes, so for size 16384 n is 16384 - 24 - 10 = 16350. Sizes start at 34, since the
  // unsigned subtraction below would wrap for less.
  std::string base = R"({"seq":"42","shapes":[]})";
  // ,"p\"q":"xxxx" adds 10 + n bytes: the escaped quote in the name counts 2.
  size_t n = size - base.size() - 10;
  // The 13 blanks make the first tested text 16397 bytes as written, though 16384 when compact;
  // measuring the raw text would refuse it as too large.
  std::string doc =
      R"({ "seq" : "42" , "shapes" : [ ] , "p\"q" : ")" + std::string(n, 'x') + "\" }";
  return doc;
}

TEST(DrawListTest, Table) {
  // 65 shapes come to 6133 bytes, far under the size limit, so that refusal is about the count.
  // Other cases settle precedence: a refused name over an unknown member, a non-integer number
  // over the unknown member holding it, a schema refusal over a wrong sequence. The 16384-byte
  // text ends in "schema" through its extra member, which shows that its size was accepted.
  const ReadCase cases[] = {
      {"64 shapes", DrawText(64), nullptr, ""},
      {"65 shapes", DrawText(65), "schema", "V4"},
      {"no shapes, no background", DrawText(0), nullptr, ""},
      {"background", DrawText(0, "", R"(,"background":{"hue":359,"sat":100,"light":100})"), nullptr,
       ""},
      {"background hue 360", DrawText(0, "", R"(,"background":{"hue":360,"sat":1,"light":1})"),
       "schema", "V4"},
      {"circle with soft 10", DrawText(1, ShapeText("circle", 10)), "schema", "V4"},
      {"circle with soft 0", DrawText(1, ShapeText("circle", 0)), nullptr, ""},
      {"x 10001", DrawText(1, ShapeText("blob", 10, 10001)), "schema", "V4"},
      {"hue 360", DrawText(1, ShapeText("blob", 10, 1, 360)), "schema", "V4"},
      {"unknown shape kind", DrawText(1, ShapeText("square")), "schema", "V4"},
      {"shape extra member", DrawText(1, ShapeText("blob", 10, 1, 1, R"(,"z":1)")), "schema", "V4"},
      {"title inside a shape", DrawText(1, ShapeText("blob", 10, 1, 1, R"(,"title":1)")), "schema",
       "V9"},
      {"extra member", DrawText(0, "", R"(,"extra":1)"), "schema", "V4"},
      {"fraction anywhere", DrawText(1, ShapeText("blob", 10, 1, 1, R"(,"z":1.0)")), "non-integer",
       "V4"},
      {"no shapes member", R"({"seq":"42"})", "schema", "V4"},
      {"another sequence", R"({"seq":"41","shapes":[]})", "sequence", "V5"},
      {"another sequence and malformed", R"({"seq":"41","shapes":[],"x":1})", "schema", "V4"},
      {"compact size 16384", DrawOfCompactSize(16384), "schema", "V4"},
      {"compact size 16385", DrawOfCompactSize(16385), "too-large", "V4"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadDraw(c.text);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

TEST(DrawListTest, ReadsShapesInOrder) {
  std::string text = R"({"seq":"42","background":{"hue":10,"sat":20,"light":30},"shapes":[)" +
                     ShapeText("circle", 0, 7) + "," + ShapeText("blob", 99, 8) + "]}";
  SONAVEL_ASSERT_OK_AND_ASSIGN(DrawList d, ReadDraw(text));
  EXPECT_EQ(d.Seq, 42u);
  EXPECT_EQ(d.Background, (HSL{10, 20, 30}));
  // Stops the test on a wrong count, as the indexing below would otherwise run past the end.
  ASSERT_EQ(d.Shapes.size(), 2u);
  EXPECT_EQ(d.Shapes[0].Kind, ShapeKind::kCircle);
  EXPECT_EQ(d.Shapes[0].X, 7);
  EXPECT_EQ(d.Shapes[1].Soft, 99);
}

}  // namespace
}  // namespace sonavel::pluginruntime
