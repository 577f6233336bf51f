/*
 * Drives Session with scripted conversations built from encoded frames and hand-written JSON.
 * Small builders return lists of steps that extend one another: Greeting, then Loaded, Prepared
 * and Started, each leaving a session at a known point. One test passes a whole conversation
 * through two sessions at once, a table checks one refusal per row after an accepted prefix, and
 * the remaining tests cover Next, stop and fatal, and the rules for starts and completions. Turn
 * and request numbers in the scripts are written by hand, so inserting a step means renumbering
 * those after it.
 */
#include "pluginruntime/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/frame_io.h"
#include "pluginruntime/refusal_matcher.h"
#include "pluginruntime/visual.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;

constexpr Direction kMain = Direction::kMain;
constexpr Direction kHelper = Direction::kHelper;
const std::string kNonce = "q83vEjRWeJq83vEjRWeJqw==";
// Ten bytes long. Loaded splits them into 4 and 6, and several refusal cases announce a size of 10
// by hand, so a new length must be carried over to those places.
const std::string kModule = "0123456789";  // stands in for module bytes

// One frame body with its sender, in the form Session::Accept takes it.
struct Step {
  Direction dir;
  std::string body;
};
using Steps = std::vector<Step>;

// Takes `a` by value and returns it extended, so prefixes can be chained in one expression while
// the right-hand list stays as it was.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the JSON of one request effect. The ID is written as a quoted decimal string, the
// service's major is fixed at 1, and `args` goes in as it stands, so the caller must pass valid
// JSON.
std::string Effect(uint64_t id, std::string_view service, std::string_view op,
                   std::string_view args) {
  return R"({"kind":"request","requestID":")" + std::to_string(id) + R"(","service":")" +
         std::string(service) + R"(","major":1,"op":")" + std::string(op) + R"(","args":)" +
         std::string(args) + "}";
}

// Builds a turn.result body from ready-made effect objects. An empty `provider` leaves that member
// out altogether, which is how an answer without a provider result looks.
std::string TurnResult(uint64_t turn, const std::vector<std::string>& effects,
                       std::string_view provider = "") {
  std::string s = R"({"protocol":1,"kind":"turn.result","turnID":")" + std::to_string(turn) +
                  R"(","effects":[)";
  // The comma goes before each effect but the first: two effects give a,b and an empty list gives
  // [].
  for (size_t i = 0; i < effects.size(); ++i) s += (i ? "," : "") + effects[i];
  s += "]";
  if (!provider.empty()) s += R"(,"provider":)" + std::string(provider);
  return s + "}";
}

// The event is passed on as raw JSON, so a case can leave out a field, such as configRevision, on
// purpose.
std::string Turn(uint64_t id, std::string_view event) { return EncodeTurn(id, event); }

// The default nonce matches the hello that Greeting sends. Passing another one is how a case gets
// the S1 refusal for a ready that answers a different hello.
std::string Ready(std::string_view nonce = kNonce) {
  return EncodeReady(nonce, "sonavel.actor/1", "sonavel.guest-wasip1/1");
}

// After these two frames the session has seen hello and ready, so it accepts module.begin from the
// main side and fatal from the helper.
Steps Greeting() { return {{kMain, EncodeHello(kNonce)}, {kHelper, Ready()}}; }

// The module in chunks of the given sizes, announced with `digest`.
Steps Transfer(std::string_view module, std::vector<size_t> sizes, std::string digest = "") {
  // An empty argument stands for the true digest of `module`, which lets module.end pass the hash
  // check.
  if (digest.empty()) digest = base::crypto::Sha256Hex(module);
  Steps s = {{kMain, EncodeModuleBegin(static_cast<int64_t>(module.size()), digest)}};
  size_t off = 0;
  // Sizes 4 and 6 give chunks at offsets 0 and 4. The sizes must add up to the module's length, or
  // module.end is refused with S2.
  for (size_t n : sizes) {
    s.push_back({kMain, EncodeModuleChunk(static_cast<int64_t>(off),
                                          base::AsBytes(module.substr(off, n)))});
    off += n;
  }
  s.push_back({kMain, EncodeModuleEnd()});
  return s;
}

// The digest in module.loaded has to equal the announced one. Here both are computed from kModule,
// so they agree by construction.
Steps Loaded() {
  return Greeting() + Transfer(kModule, {4, 6}) +
         Steps{{kHelper, EncodeModuleLoaded(base::crypto::Sha256Hex(kModule))}};
}

// After this the first turn may open, and it must carry number 1.
Steps Prepared() {
  return Loaded() + Steps{{kMain, EncodePrepare({{"sonavel.state", 1}, {"sonavel.catalog", 1}})}};
}

// Uses up turn 1 and closes it again, so a script that follows must go on with turn 2. The answer
// has no effects, so the first request ID is still 1. `rev` becomes the revision that later events
// may not fall below.
Steps Started(std::string_view rev = "0") {
  return Prepared() +
         Steps{
             {kMain, Turn(1, R"({"kind":"started","configRevision":")" + std::string(rev) + "\"}")},
             {kHelper, TurnResult(1, {})}};
}

// Plays steps that must all be accepted and stops at the first refusal, printing its index and
// body. It returns void because ASSERT_THAT needs that; a failure leaves only this helper, and the
// calling test runs on.
void Feed(Session& s, const Steps& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_THAT(s.Accept(steps[i].dir, steps[i].body), IsOk())
        << "step " << i << ": " << steps[i].body;
  }
}

// The sequence number 7 is what a visualizer's answer must repeat, so the "seq" strings in the
// hand-written answers depend on it.
VisualFrame Frame7() {
  VisualFrame f;
  f.Seq = 7;
  f.Rate = 30;
  f.Aspect = 1000;
  return f;
}

// The whole life of one plugin actor, passed through the supervisor's session
// and the host's session: each side vets what it sends and what it receives.
TEST(SessionTest, TranscriptInBothDirections) {
  std::string module(300000, '\0');
  // Gives each position a value from 0 to 250: index 1 gives 131, index 2 gives 262 % 251 = 11.
  // Neighbouring bytes differ, so a shifted chunk would change the digest.
  for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<char>(i * 131 % 251);
  // Asks for at most 2 rows. Its completion in turn 2 brings exactly two, with tiers 1 and 3, so
  // it touches the limit without crossing it.
  std::string popular = Effect(1, "sonavel.catalog", "catalog.popular", R"({"limit":2})");
  // Completed in turn 3 with an error, so no result is compared with the operation.
  std::string cas = Effect(
      2, "sonavel.state", "state.cas",
      R"({"key":"prefs","expectedRevision":"0","value":{"a":1},"idempotencyKey":"key-0001"})");
  // Number 3 follows on from the two requests of turn 1 although it is sent in the answer to turn
  // 2: request IDs run across the session, not within a turn.
  std::string get = Effect(3, "sonavel.state", "state.get", R"({"key":"prefs"})");
  std::string visualRequest = *EncodeVisualFrame(Frame7());
  // Steps go in the order both sides see them. The third chunk holds what two full chunks leave of
  // the 300000 bytes, so two full chunks must not reach that length. Turn 3 is answered by
  // turn.failed, which must close a turn just as turn.result does, or turn 4 would be refused.
  Steps life =
      Steps{{kMain, EncodeHello(kNonce)}, {kHelper, Ready()}} +
      Transfer(module, {kMaxChunkBytes, kMaxChunkBytes, module.size() - 2 * kMaxChunkBytes}) +
      Steps{
          {kHelper, EncodeModuleLoaded(base::crypto::Sha256Hex(module))},
          {kMain, EncodePrepare({{"sonavel.catalog", 1}, {"sonavel.state", 1}, {"sonavel.ui", 0}})},
          {kMain, Turn(1, R"({"kind":"started","configRevision":"3","provider":"main"})")},
          {kHelper, TurnResult(1, {popular, cas})},
          {kMain,
           Turn(
               2,
               R"({"kind":"request.completed","requestID":"1","result":{"kind":"catalog.popular","catalogRevision":"r1","rows":[{"origin":"sonavel.catalog","id":"a"},{"origin":"sonavel.catalog","id":"b"}],"tiers":[1,3]}})")},
          {kHelper, TurnResult(2, {get})},
          {kMain,
           Turn(
               3,
               R"({"kind":"request.completed","requestID":"2","error":{"code":"state_conflict"}})")},
          {kHelper, EncodeTurnFailed(3, {"busy", ""})},
          {kMain,
           Turn(
               4,
               R"({"kind":"request.completed","requestID":"3","result":{"kind":"state.get","revision":"5","value":{"a":1}}})")},
          {kHelper, TurnResult(4, {})},
          {kMain, Turn(5, R"({"kind":"settings.changed","configRevision":"4"})")},
          {kHelper, TurnResult(5, {})},
          {kMain,
           Turn(
               6,
               R"({"kind":"locale.changed","configRevision":"4","country":"auto","language":"de"})")},
          {kHelper, TurnResult(6, {})},
          {kMain,
           Turn(
               7,
               R"({"kind":"provider.invoke","invocationID":"9","configRevision":"4","role":"visualizer","request":)" +
                   visualRequest + "}")},
          {kHelper,
           TurnResult(
               7, {},
               R"({"invocationID":"9","result":{"seq":"7","shapes":[{"kind":"circle","x":1,"y":2,"r":3,"hue":4,"sat":5,"light":6,"alpha":7,"soft":0}]}})")},
          {kMain, Turn(8, R"({"kind":"panel.opened"})")},
      };
  // panel.opened without a revision after revision 4 goes back: refused.
  // Replace it with one that keeps the revision, then stop.
  life.back() = {kMain, Turn(8, R"({"kind":"panel.opened","configRevision":"4"})")};
  life.push_back({kHelper, TurnResult(8, {})});
  // This stop is an event inside turn 9: it ends the instance and still needs an answer. The frame
  // from EncodeStop further down is a different thing and ends the main side's frames.
  life.push_back({kMain, Turn(9, R"({"kind":"stop"})")});
  life.push_back({kHelper, TurnResult(9, {})});
  life.push_back({kMain, EncodeStop()});

  // Two separate machines fed the same frames must stay in step, since neither can see the other's
  // state.
  Session supervisor, host;
  for (size_t i = 0; i < life.size(); ++i) {
    SCOPED_TRACE(i);
    auto a = supervisor.Accept(life[i].dir, life[i].body);
    auto b = host.Accept(life[i].dir, life[i].body);
    // ASSERT rather than EXPECT, because the result is dereferenced below and a broken session
    // would refuse all the remaining steps as well.
    ASSERT_THAT(a, IsOk()) << life[i].body;
    ASSERT_THAT(b, IsOk()) << life[i].body;
    EXPECT_EQ(a->Kind, b->Kind);
    if (a->Kind == "turn") {
      // Accepting a turn opens it at once, before any answer.
      EXPECT_EQ(supervisor.Turn(), a->TurnID);
    }
    // Turn 7 is the visualizer call, so its answer is the one in this script that must come back
    // with a draw list.
    if (a->Kind == "turn.result" && a->TurnID == 7) {
      ASSERT_NE(a->Draw, nullptr);
      EXPECT_EQ(a->Draw->Seq, 7u);
      ASSERT_EQ(a->Draw->Shapes.size(), 1u);
      EXPECT_EQ(a->Draw->Shapes[0].Kind, ShapeKind::kCircle);
    }
  }
  // The answer to turn 9 closed the last turn, and the stop frame after it opens none.
  EXPECT_EQ(supervisor.Turn(), 0u);
  EXPECT_FALSE(host.Broken());
  // After stop the main side says nothing more.
  EXPECT_THAT(supervisor.Accept(kMain, Turn(10, R"({"kind":"stop"})")),
              IsRefusal("sequence", "S1"));
}

// Covers what Next adds to Accept: it reads the length prefix, ignores trailing bytes, and breaks
// the session when no whole frame can be read.
TEST(SessionTest, NextReadsOneWholeFrame) {
  Session s;
  std::string hello = EncodeHello(kNonce);
  // The prefix is a four-byte length, highest byte first. Only the last byte is filled in, which
  // holds while the hello is shorter than 256 bytes. The explicit count 3 is needed because a
  // string built from the bare literal would end at its first zero byte. The "junk" after the
  // frame must not matter.
  std::string bytes = std::string("\0\0\0", 3) + static_cast<char>(hello.size()) + hello + "junk";
  SONAVEL_ASSERT_OK_AND_ASSIGN(Frame f, s.Next(kMain, bytes));
  EXPECT_EQ(f.Nonce, kNonce);
  // Two bytes are too few for the length itself, so the read fails before anything is decoded.
  EXPECT_THAT(s.Next(kHelper, std::string("\0\0", 2)), IsRefusal("frame", "F2"));
  // This ready would be the right next frame; it is refused only because the failed read above
  // broke the session. It also shows that Next and Accept share that state.
  EXPECT_THAT(s.Accept(kHelper, Ready()), IsRefusal("closed", ""));
}

struct RefusalCase {
  const char* name;
  // Must be accepted in full, so that the refusal belongs to `last` alone.
  Steps before;
  Step last;
  // Never null here, unlike in a table that also holds accepted rows: each case expects a refusal.
  const char* kind;
  const char* rule;
};

// Each row brings a fresh session to a chosen point and then sends one frame that must be refused.
// Where several rules could apply, the expected pair also fixes which is tested first; a result
// kind that doesn't match, for example, gives D6 and not a schema refusal.
TEST(SessionTest, RefusalRules) {
  std::string digest = base::crypto::Sha256Hex(kModule);
  std::string e1 = Effect(1, "sonavel.state", "state.get", R"({"key":"a"})");
  // Carries ID 2, so sending it as the first request of a session skips 1 and gives S6.
  std::string e2 = Effect(2, "sonavel.catalog", "catalog.popular", R"({"limit":5})");
  // Also ID 2, for scripts where e1 comes first in the same answer and the pair must be accepted.
  std::string e2b = Effect(2, "sonavel.state", "state.get", R"({"key":"b"})");
  // Completed below with a result of kind state.get, which differs from the operation asked for
  // and gives D6.
  std::string cas1 =
      Effect(1, "sonavel.state", "state.cas",
             R"({"key":"a","expectedRevision":"0","value":1,"idempotencyKey":"key-0001"})");
  // The 65536 letters alone fill the limit for one effect, and the JSON around them takes it over.
  // The frame as a whole is still short enough to be decoded, so the refusal comes from the
  // effect's size and not from the body's.
  std::string big = Effect(1, "sonavel.state", "state.cas",
                           R"({"key":"a","expectedRevision":"0","value":")" +
                               std::string(65536, 'x') + R"(","idempotencyKey":"key-0001"})");
  // Six rows, s0 to s5, against a request with limit 5: one row too many, and each valid in
  // itself, so that the limit is what refuses them.
  std::string sixRows = "[";
  for (int i = 0; i < 6; ++i)
    sixRows += (i ? "," : "") + std::string(R"({"origin":"sonavel.catalog","id":"s)") +
               std::to_string(i) + "\"}";
  sixRows += "]";
  // Wraps a result in a request.completed event. `id` must be a request that is still pending,
  // except in the cases that are about S7.
  auto completed = [](int id, std::string_view result) {
    return R"({"kind":"request.completed","requestID":")" + std::to_string(id) + R"(","result":)" +
           std::string(result) + "}";
  };
  std::string visualRequest = *EncodeVisualFrame(Frame7());
  // Leaves turn 2 open with a visualizer call for invocation 9 and frame 7. The three answers
  // tried after it each change one thing: invocation 8, frame 6, or a result without shapes. The
  // first two give V5, the last gives V4.
  Steps invoked =
      Started() +
      Steps{
          {kMain,
           Turn(
               2,
               R"({"kind":"provider.invoke","invocationID":"9","configRevision":"1","role":"visualizer","request":)" +
                   visualRequest + "}")}};

  // Rows follow the order of a conversation: body checks, greeting, module transfer, prepare,
  // turns, effects, completions, events, visualizer answers, and the two ending frames. A stop
  // event often serves only as a turn that can be opened without other conditions, so that the
  // helper has something to answer.
  const RefusalCase cases[] = {
      {"empty body", {}, {kMain, ""}, "frame", "F1"},
      {"oversize body", {}, {kMain, std::string(262145, ' ')}, "too-large", "F1"},
      {"decoding refusal", {}, {kMain, "[]"}, "schema", "F4"},
      {"second hello", Greeting(), {kMain, EncodeHello(kNonce)}, "sequence", "S1"},
      {"frame before hello", {}, {kMain, EncodeStop()}, "sequence", "S1"},
      {"ready with another nonce",
       {{kMain, EncodeHello(kNonce)}},
       {kHelper, Ready("AAAAAAAAAAAAAAAAAAAAAA==")},
       "sequence",
       "S1"},
      {"turn.result before ready",
       {{kMain, EncodeHello(kNonce)}},
       {kHelper, TurnResult(1, {})},
       "sequence",
       "S1"},
      {"second ready", Greeting(), {kHelper, Ready()}, "sequence", "S1"},
      {"module.begin before ready",
       {{kMain, EncodeHello(kNonce)}},
       {kMain, EncodeModuleBegin(10, digest)},
       "sequence",
       "S2"},
      {"chunk at a wrong offset",
       Greeting() + Steps{{kMain, EncodeModuleBegin(10, digest)},
                          {kMain, EncodeModuleChunk(0, base::AsBytes("0123"))}},
       {kMain, EncodeModuleChunk(5, base::AsBytes("456789"))},
       "sequence",
       "S2"},
      {"chunk past the size",
       Greeting() + Steps{{kMain, EncodeModuleBegin(3, digest)}},
       {kMain, EncodeModuleChunk(0, base::AsBytes("0123"))},
       "sequence",
       "S2"},
      {"end before all bytes",
       Greeting() + Steps{{kMain, EncodeModuleBegin(10, digest)},
                          {kMain, EncodeModuleChunk(0, base::AsBytes("0123"))}},
       {kMain, EncodeModuleEnd()},
       "sequence",
       "S2"},
      {"digest of other bytes",
       Greeting() + Steps{{kMain, EncodeModuleBegin(10, base::crypto::Sha256Hex("9876543210"))},
                          {kMain, EncodeModuleChunk(0, base::AsBytes("0123"))},
                          {kMain, EncodeModuleChunk(4, base::AsBytes("456789"))}},
       {kMain, EncodeModuleEnd()},
       "hash-mismatch",
       "S2"},
      {"module.loaded with another digest",
       Greeting() + Transfer(kModule, {10}),
       {kHelper, EncodeModuleLoaded(std::string(64, '0'))},
       "sequence",
       "S2"},
      {"prepare before module.loaded",
       Greeting() + Transfer(kModule, {10}),
       {kMain, EncodePrepare({})},
       "sequence",
       "S3"},
      {"second prepare", Prepared(), {kMain, EncodePrepare({})}, "sequence", "S3"},
      {"turn before prepare",
       Loaded(),
       {kMain, Turn(1, R"({"kind":"started"})")},
       "sequence",
       "S3"},
      {"first turn numbered 2",
       Prepared(),
       {kMain, Turn(2, R"({"kind":"started"})")},
       "sequence",
       "S4"},
      {"turn 2 before turn 1 answered",
       Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started"})")}},
       {kMain, Turn(2, R"({"kind":"stop"})")},
       "sequence",
       "S4"},
      {"turn overflow",
       Prepared(),
       {kMain,
        R"({"protocol":1,"kind":"turn","turnID":"9223372036854775808","event":{"kind":"stop"}})"},
       "sequence",
       "S8"},
      {"answer with no turn open", Prepared(), {kHelper, TurnResult(1, {})}, "sequence", "S5"},
      {"answer for another turn",
       Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started"})")}},
       {kHelper, TurnResult(2, {})},
       "sequence",
       "S5"},
      {"answer overflow",
       Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started"})")}},
       {kHelper,
        R"({"protocol":1,"kind":"turn.failed","turnID":"9223372036854775808","error":{"code":"busy"}})"},
       "sequence",
       "S8"},
      {"effect IDs restart",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"panel.opened","configRevision":"0"})")},
                         {kHelper, TurnResult(2, {e1, e2b})},
                         {kMain, Turn(3, R"({"kind":"panel.opened","configRevision":"0"})")}},
       {kHelper, TurnResult(3, {Effect(2, "sonavel.state", "state.get", R"({"key":"c"})")})},
       "sequence",
       "S6"},
      {"effect IDs skip",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")}},
       {kHelper, TurnResult(2, {e2})},
       "sequence",
       "S6"},
      {"effect over 65536 bytes",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")}},
       {kHelper, TurnResult(2, {big})},
       "too-large",
       "effect-bytes"},
      {"completion of a request not pending",
       Started() +
           Steps{{kMain, Turn(2, R"({"kind":"stop"})")}, {kHelper, TurnResult(2, {e1, e2b})}},
       {kMain, Turn(3, completed(3, R"({"kind":"state.get","revision":"0"})"))},
       "sequence",
       "S7"},
      {"completing a request twice",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")},
                         {kHelper, TurnResult(2, {e1})},
                         {kMain, Turn(3, completed(1, R"({"kind":"state.get","revision":"0"})"))},
                         {kHelper, TurnResult(3, {})}},
       {kMain, Turn(4, completed(1, R"({"kind":"state.get","revision":"0"})"))},
       "sequence",
       "S7"},
      {"popular rows beyond the limit",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")},
                         {kHelper, TurnResult(2, {Effect(1, "sonavel.catalog", "catalog.popular",
                                                         R"({"limit":5})")})}},
       {kMain, Turn(3, completed(1, R"({"kind":"catalog.popular","catalogRevision":"r","rows":)" +
                                        sixRows + "}"))},
       "schema",
       "D5"},
      {"popular tiers decreasing",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")},
                         {kHelper, TurnResult(2, {Effect(1, "sonavel.catalog", "catalog.popular",
                                                         R"({"limit":5})")})}},
       {kMain,
        Turn(
            3,
            completed(
                1,
                R"({"kind":"catalog.popular","catalogRevision":"r","rows":[{"origin":"sonavel.catalog","id":"a"},{"origin":"sonavel.catalog","id":"b"}],"tiers":[2,1]})"))},
       "schema",
       "D5"},
      {"result kind of another operation",
       Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")}, {kHelper, TurnResult(2, {cas1})}},
       {kMain, Turn(3, completed(1, R"({"kind":"state.get","revision":"1"})"))},
       "sequence",
       "D6"},
      {"settings.changed before started",
       Prepared(),
       {kMain, Turn(1, R"({"kind":"settings.changed"})")},
       "sequence",
       "D12"},
      {"revision going back",
       Started("3"),
       {kMain, Turn(2, R"({"kind":"settings.changed","configRevision":"2"})")},
       "sequence",
       "D13"},
      {"event without revision after 3",
       Started("3"),
       {kMain, Turn(2, R"({"kind":"panel.opened"})")},
       "sequence",
       "D13"},
      {"started with another provider",
       Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started","provider":"a"})")},
                          {kHelper, TurnResult(1, {})}},
       {kMain, Turn(2, R"({"kind":"started","provider":"b"})")},
       "sequence",
       "V13"},
      {"window before started",
       Prepared(),
       {kMain, Turn(1, R"({"kind":"window","state":"open"})")},
       "sequence",
       "H4"},
      {"ui.action before started",
       Prepared(),
       {kMain,
        Turn(1, R"({"kind":"ui.action","id":"v","revision":"1","target":"r","action":"press"})")},
       "sequence",
       "E12"},
      {"visualizer answer for another invocation",
       invoked,
       {kHelper, TurnResult(2, {}, R"({"invocationID":"8","result":{"seq":"7","shapes":[]}})")},
       "sequence",
       "V5"},
      {"visualizer answer for another frame",
       invoked,
       {kHelper, TurnResult(2, {}, R"({"invocationID":"9","result":{"seq":"6","shapes":[]}})")},
       "sequence",
       "V5"},
      {"visualizer answer malformed",
       invoked,
       {kHelper, TurnResult(2, {}, R"({"invocationID":"9","result":{"seq":"7"}})")},
       "schema",
       "V4"},
      {"helper frame after fatal",
       Greeting() + Steps{{kHelper, EncodeFatal({"busy", ""})}},
       {kHelper, EncodeFatal({"busy", ""})},
       "sequence",
       "S1"},
      {"main frame after stop",
       Greeting() + Steps{{kMain, EncodeStop()}},
       {kMain, EncodeModuleBegin(10, digest)},
       "sequence",
       "S1"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal breaks a session for good, so no two rows can share one.
    Session s;
    Feed(s, c.before);
    // The prefix has passed, so the refusal seen here is the first one of this session; it must
    // match in both kind and rule.
    EXPECT_THAT(s.Accept(c.last.dir, c.last.body), IsRefusal(c.kind, c.rule));
    EXPECT_TRUE(s.Broken());
    // A broken session answers every later call with "closed", valid or not.
    EXPECT_THAT(s.Accept(kMain, EncodeHello(kNonce)), IsRefusal("closed", ""));
  }
}

// A stop frame closes only the main side's direction. The helper may still answer the turn that
// was open, and the reverse holds for fatal.
TEST(SessionTest, StopLetsTheOpenTurnFinish) {
  Session s;
  // Turn 2 is still unanswered when the stop frame arrives, and Feed requires that frame to be
  // accepted all the same.
  Feed(s, Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")}, {kMain, EncodeStop()}});
  // Both S1 and S4 would fit, as turn 2 is still open; S1 must win because the stop is tested
  // first.
  EXPECT_THAT(s.Accept(kMain, Turn(3, R"({"kind":"started"})")), IsRefusal("sequence", "S1"));
  // The refusal above broke `s`, so the accepted path needs a second session with the same
  // history.
  Session t;
  Feed(t, Started() + Steps{{kMain, Turn(2, R"({"kind":"stop"})")}, {kMain, EncodeStop()}});
  // The helper's half doesn't look at the main side's stop, and turn 2 is still recorded as open,
  // so its answer matches.
  EXPECT_THAT(t.Accept(kHelper, TurnResult(2, {})), IsOk());
  // After fatal the main side may still stop.
  Session u;
  // Fatal needs only a finished greeting: no module has been sent at this point.
  Feed(u, Greeting() + Steps{{kHelper, EncodeFatal({"invalid_output", ""})}});
  EXPECT_THAT(u.Accept(kMain, EncodeStop()), IsOk());
}

TEST(SessionTest, EventRules) {
  // The instance's stop forgets its provider: a new start may name another.
  Session s;
  // The window event in turn 4 also shows that the second start brought the instance back, since
  // without one it would be refused with H4. The turn.failed at the end closes its turn like any
  // other answer.
  Feed(s, Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started","provider":"a"})")},
                             {kHelper, TurnResult(1, {})},
                             {kMain, Turn(2, R"({"kind":"stop"})")},
                             {kHelper, TurnResult(2, {})},
                             {kMain, Turn(3, R"({"kind":"started","provider":"b"})")},
                             {kHelper, TurnResult(3, {})},
                             {kMain, Turn(4, R"({"kind":"window","state":"closed"})")},
                             {kHelper, EncodeTurnFailed(4, {"cancelled", ""})}});
  // The provider is the one named by the last start: a start that names
  // none forgets it, so a later start may name another.
  Session r;
  // No stop comes between the starts, so the unnamed one alone must clear provider a. The last
  // turn may stay unanswered because the provider is judged when the turn itself is accepted.
  Feed(r, Prepared() + Steps{{kMain, Turn(1, R"({"kind":"started","provider":"a"})")},
                             {kHelper, TurnResult(1, {})},
                             {kMain, Turn(2, R"({"kind":"started"})")},
                             {kHelper, TurnResult(2, {})},
                             {kMain, Turn(3, R"({"kind":"started","provider":"b"})")}});
  // A completion that carries an error passes whatever the operation.
  Session t;
  // The request is made in the answer to the stop event and completed after it, so pending
  // requests outlive the instance. With an error in place of a result there is no kind to compare
  // with geo.resolve.
  Feed(
      t,
      Started() +
          Steps{
              {kMain, Turn(2, R"({"kind":"stop"})")},
              {kHelper, TurnResult(2, {Effect(1, "sonavel.geo", "geo.resolve", "{}")})},
              {kMain,
               Turn(
                   3,
                   R"({"kind":"request.completed","requestID":"1","error":{"code":"permission_denied"}})")}});
}

}  // namespace
}  // namespace sonavel::pluginruntime
