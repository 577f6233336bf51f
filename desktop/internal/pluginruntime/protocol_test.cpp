/*
 * Checks which frame bodies are accepted, which refusal the others get, and what the decoded
 * fields hold. Most bodies are assembled as raw JSON text by Body and Chunk, so that a test can
 * write frames a proper encoder would not produce; the rest come from the encoders, which ties
 * both directions of the protocol together. No session is involved, so each body is judged alone
 * and the order of the cases does not matter.
 */
#include "pluginruntime/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using ::testing::ElementsAre;
using testing::IsOk;
using ::testing::Pair;

constexpr Direction kMain = Direction::kMain;
constexpr Direction kHelper = Direction::kHelper;

// Joins `members` in unescaped, so the caller supplies finished JSON such as "size":1 and can also
// supply faulty members. The comma is written only when there are members: Body("stop") gives
// {"protocol":1,"kind":"stop"}.
std::string Body(std::string_view kind, std::string_view members = "") {
  return std::string(R"({"protocol":1,"kind":")") + std::string(kind) + "\"" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

// The offset stays at 0, which is valid, so a refusal can only come from `data`.
std::string Chunk(std::string_view data) {
  return Body("module.chunk", std::string(R"("offset":0,"data":")") + std::string(data) + "\"");
}

// The smallest texts of the right shape: 64 lower-case hex digits here, and below 22 base64
// characters followed by "==".
const std::string kDigest(64, 'a');
const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAA==";

// One row of the table. When `kind` is null, `rule` is ignored; otherwise both must equal those of
// the refusal.
struct FrameCase {
  const char* name;
  Direction dir;
  std::string body;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

// Rows are mostly a valid frame with one fault, often next to an accepted row at the edge of the
// same bound, so that a moved limit shows up as a failing row.
TEST(CheckFrameTest, SchemaTable) {
  // 131072 bytes are 43690 groups of three and two bytes over, which makes 43691 groups of four
  // characters: 174764, the longest text accepted.
  std::string bigData = base::Base64Encode(std::string(kMaxChunkBytes, 'x'));
  // Three more bytes add exactly one group of four characters, the smallest step past the text
  // limit.
  std::string tooBigData =
      base::Base64Encode(std::string(kMaxChunkBytes + 3, 'x'));  // 174768 characters
  // Integers must be written plainly: 1.0 and 1e3 are refused although their values are whole.
  // Member names that differ only in case, "kind" and "Kind", count as duplicates. Chunk data can
  // fail at two stages. "AA==AAAA" breaks the text pattern and gives F4, while "AAAAAA=" fits the
  // pattern but does not decode and gives S2. 174764 characters without padding pass the text
  // limit, yet decode to 43691 * 3 = 131073 bytes, one too many, so the decoded size needs its own
  // check.
  const FrameCase cases[] = {
      {"stop", kMain, Body("stop"), nullptr, ""},
      {"stop from the helper", kHelper, Body("stop"), "schema", "F4"},
      {"protocol as string", kMain, R"({"protocol":"1","kind":"stop"})", "schema", "F4"},
      {"protocol as string, helper", kHelper, R"({"protocol":"1","kind":"fatal"})", "schema", "F4"},
      {"protocol 2", kMain, R"({"protocol":2,"kind":"stop"})", "schema", "F4"},
      {"protocol 1.0", kMain, R"({"protocol":1.0,"kind":"stop"})", "schema", "F4"},
      {"no protocol", kMain, R"({"kind":"stop"})", "schema", "F4"},
      {"not an object", kMain, "[]", "schema", "F4"},
      {"not JSON", kMain, "{", "parse", "J1"},
      {"duplicate member", kMain, R"({"protocol":1,"kind":"stop","Kind":"stop"})", "duplicate-key",
       "J1"},
      {"unknown kind", kMain, Body("hallo"), "schema", "F4"},
      {"hello", kMain, Body("hello", R"("nonce":")" + kNonce + "\""), nullptr, ""},
      {"hello with extra member", kMain, Body("hello", R"("nonce":")" + kNonce + R"(","x":1)"),
       "schema", "F4"},
      {"hello nonce too short", kMain, Body("hello", R"("nonce":"AAAA==")"), "schema", "F4"},
      {"module.begin 8 MiB", kMain,
       Body("module.begin", R"("size":8388608,"sha256":")" + kDigest + "\""), nullptr, ""},
      {"module.begin over 8 MiB", kMain,
       Body("module.begin", R"("size":8388609,"sha256":")" + kDigest + "\""), "schema", "F4"},
      {"module.begin upper-case digest", kMain,
       Body("module.begin", R"("size":1,"sha256":")" + std::string(64, 'A') + "\""), "schema",
       "F4"},
      {"module.begin size 1e3", kMain,
       Body("module.begin", R"("size":1e3,"sha256":")" + kDigest + "\""), "schema", "F4"},
      {"chunk of 131072 bytes", kMain, Chunk(bigData), nullptr, ""},
      {"chunk text over 174764 characters", kMain, Chunk(tooBigData), "schema", "F4"},
      {"chunk of 174764 characters decoding to 131073 bytes", kMain,
       Chunk(std::string(174764, 'A')), "schema", "S2"},
      {"chunk with non-zero padding bits", kMain, Chunk("AAAAAB=="), "schema", "S2"},
      {"chunk empty", kMain, Chunk(""), "schema", "F4"},
      {"chunk padding in the middle", kMain, Chunk("AA==AAAA"), "schema", "F4"},
      {"chunk incomplete padding", kMain, Chunk("AAAAAA="), "schema", "S2"},
      {"chunk outside the alphabet", kMain, Chunk("AA-A"), "schema", "F4"},
      {"chunk offset 8 MiB", kMain, Body("module.chunk", R"("offset":8388608,"data":"AAAA")"),
       "schema", "F4"},
      {"prepare all ten services", kMain,
       Body("prepare",
            R"("services":{"sonavel.ui":1,"sonavel.geo":1,"sonavel.timer":1,"sonavel.state":1,)"
            R"("sonavel.locale":1,"sonavel.catalog":1,"sonavel.network":1,"sonavel.track":1,)"
            R"("sonavel.playback":1,"sonavel.analysis":1})"),
       "schema", "F4"},
      {"prepare major 0", kMain, Body("prepare", R"("services":{"sonavel.ui":0})"), "schema", "F4"},
      {"prepare major 1000", kMain, Body("prepare", R"("services":{"sonavel.ui":1000})"), "schema",
       "F4"},
      {"prepare unknown service", kMain, Body("prepare", R"("services":{"sonavel.x":1})"), "schema",
       "F4"},
      {"turn with number turnID", kMain, Body("turn", R"("turnID":1,"event":{"kind":"stop"})"),
       "schema", "F4"},
      {"turn with turnID 0", kMain, Body("turn", R"("turnID":"0","event":{"kind":"stop"})"),
       "schema", "F4"},
      {"turn with leading zero", kMain, Body("turn", R"("turnID":"01","event":{"kind":"stop"})"),
       "schema", "F4"},
      {"turn 2^63-1", kMain, EncodeTurn(kMaxCounter, R"({"kind":"stop"})"), nullptr, ""},
      {"turn 2^63 overflows", kMain,
       Body("turn", R"("turnID":"9223372036854775808","event":{"kind":"stop"})"), "sequence", "S8"},
      {"ready", kHelper,
       Body("ready", R"("nonce":")" + kNonce +
                         R"(","abi":"sonavel.actor/1","wasiProfile":"sonavel.guest-wasip1/1")"),
       nullptr, ""},
      {"ready with ABI 0", kHelper,
       Body("ready", R"("nonce":")" + kNonce +
                         R"(","abi":"sonavel.actor/0","wasiProfile":"sonavel.guest-wasip1/1")"),
       "schema", "F4"},
      {"ready with WASI profile 1000", kHelper,
       Body("ready", R"("nonce":")" + kNonce +
                         R"(","abi":"sonavel.actor/1","wasiProfile":"sonavel.guest-wasip1/1000")"),
       "schema", "F4"},
      {"ready from the main side", kMain,
       Body("ready", R"("nonce":")" + kNonce +
                         R"(","abi":"sonavel.actor/1","wasiProfile":"sonavel.guest-wasip1/1")"),
       "schema", "F4"},
      {"fatal with a known code", kHelper, Body("fatal", R"("error":{"code":"busy"})"), nullptr,
       ""},
      {"fatal with code internal", kHelper, Body("fatal", R"("error":{"code":"internal"})"),
       "schema", "F4"},
      {"fatal path of 128 bytes", kHelper,
       Body("fatal", R"("error":{"code":"busy","path":"a)" + std::string(127, 'b') + "\"}"),
       nullptr, ""},
      {"fatal path of 129 bytes", kHelper,
       Body("fatal", R"("error":{"code":"busy","path":"a)" + std::string(128, 'b') + "\"}"),
       "schema", "F4"},
      {"fatal path of 9 segments", kHelper,
       Body("fatal", R"("error":{"code":"busy","path":"a.b.c.d.e.f.g.h.i"})"), "schema", "F4"},
      {"turn.failed", kHelper,
       Body("turn.failed", R"("turnID":"3","error":{"code":"busy","path":"a.b-2"})"), nullptr, ""},
      {"turn.result provider with 33 members", kHelper,
       Body(
           "turn.result", R"("turnID":"1","effects":[],"provider":{"invocationID":"1","result":{)" +
                              [] {
                                // Builds "m0":0 to "m32":0, which is 33 members and one above the
                                // limit of a provider result.
                                std::string s;
                                // The inner parentheses make a std::string first; adding the
                                // separator directly to the literal would be adding two pointers
                                // and would not compile.
                                for (int i = 0; i < 33; ++i)
                                  s += (i ? "," : "") + ("\"m" + std::to_string(i)) + "\":0";
                                return s;
                              }() +
                              "}}"),
       "schema", "F4"},
  };
  for (const FrameCase& c : cases) {
    // Names the row in a failure message. The expectations below do not end the test, so the
    // remaining rows still run.
    SCOPED_TRACE(c.name);
    auto r = CheckFrame(c.dir, c.body);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

TEST(CheckFrameTest, LengthLimits) {
  // An empty body gets a refusal of its own instead of the parser's J1.
  EXPECT_THAT(CheckFrame(kMain, ""), IsRefusal("frame", "F1"));
  // The text alone fills the 262144 bytes, and the wrapper takes the body over. The unknown member
  // "x" would also break the schema, so the refusal expected here shows that the length is checked
  // first.
  std::string big = Body("stop", R"("x":")" + std::string(262144, 'a') + "\"");
  EXPECT_THAT(CheckFrame(kMain, big), IsRefusal("too-large", "F1"));
}

TEST(CheckFrameTest, DecodesFields) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Frame p, CheckFrame(kMain, EncodePrepare({{"sonavel.ui", 1}, {"sonavel.track", 0}})));
  // Services is a std::map, so the entries come back sorted by name and not in the order they were
  // sent. The major 0 stands for null in the frame; a literal 0 is refused in the table above.
  EXPECT_THAT(p.Services, ElementsAre(Pair("sonavel.track", 0), Pair("sonavel.ui", 1)));

  // An offset other than 0 tells a decoded value from the field's default.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Frame c,
                               CheckFrame(kMain, EncodeModuleChunk(4, base::AsBytes("hello"))));
  EXPECT_EQ(c.Offset, 4);
  EXPECT_EQ(base::AsString(c.Data), "hello");

  SONAVEL_ASSERT_OK_AND_ASSIGN(Frame f, CheckFrame(kHelper, EncodeTurnFailed(7, {"busy", "a.b"})));
  EXPECT_EQ(f.TurnID, 7u);
  // Compares an optional with a value, so a missing error fails here as well.
  EXPECT_EQ(f.Error, (WireError{"busy", "a.b"}));

  // Calls DecodeFrame because CheckFrame refuses this same body with S8. The decoder keeps the
  // value and only marks the frame.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Frame t,
      DecodeFrame(kMain,
                  Body("turn", R"("turnID":"9223372036854775808","event":{"kind":"stop"})")));
  EXPECT_TRUE(t.Overflow());
  // The sum is 2^63, which still fits in the unsigned 64-bit field without wrapping.
  EXPECT_EQ(t.TurnID, kMaxCounter + 1);
}

}  // namespace
}  // namespace sonavel::pluginruntime
