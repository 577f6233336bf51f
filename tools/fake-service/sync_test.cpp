/*
 * Checks the account-sync fake from two sides: as a client pushing JSON bodies, and as another
 * device writing straight through the service object. Small builders paste those bodies together
 * as text, so a test can also send text that no JSON writer would produce. Each test starts with a
 * fresh service, a fake clock and one signed-in account. Pushes go either directly to the sync
 * model or over HTTP with the account's token, and both reach the same records. Steps within a
 * test build on each other, because versions, operation IDs and the statistics generation carry
 * over from one push to the next.
 */
#include "tools/fake-service/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "contracts/account-sync/push.h"
#include "contracts/account-sync/records.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

namespace as = contracts::accountsync;
using json = nlohmann::json;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr std::string_view kShow = "8c1e9b6e-3d2f-4a5b-9c7d-1e2f3a4b5c6d";
// Shared as the record key of the episode states, both in the validation table and in the podcast
// test.
const std::string kEpisode(64, 'a');

// `extra` is spliced in raw before "operations", so it has to end with its own comma, as in
// `"streamEpoch":"3",`. Being raw, it can also repeat a member that the envelope already has.
std::string Env(const std::string& ops, const std::string& extra = "") {
  return R"({"protocolVersion":1,"platformFamily":"desktop",)" + extra + R"("operations":[)" + ops +
         "]}";
}

// Nothing is escaped: the arguments land in the JSON as they are, and `payload` must itself be a
// JSON value. An empty `base` leaves "baseVersion" out altogether instead of sending an empty
// string.
std::string Op(const std::string& id, const std::string& type, const std::string& kind,
               const std::string& key, const std::string& payload, const std::string& base = "",
               const std::string& ns = "shared") {
  return R"({"operationID":")" + id + R"(","type":")" + type + R"(","namespace":")" + ns +
         R"(","kind":")" + kind + R"(","key":")" + key + "\"" +
         (base.empty() ? "" : R"(,"baseVersion":")" + base + "\"") + R"(,"payload":)" + payload +
         "}";
}

// An empty `payload` becomes `{"stationID":"<station>"}`, which suits a create. Operations with
// another payload must pass it, so a delete passes "{}" explicitly.
std::string Fav(const std::string& id, const std::string& station,
                const std::string& type = "create", const std::string& payload = "",
                const std::string& base = "") {
  return Op(id, type, "favorite", "fav:" + station,
            payload.empty() ? R"({"stationID":")" + station + "\"}" : payload, base);
}

// Binary mode keeps the bytes as they are on disk, since the validator judges the exact text. A
// file that can't be opened yields "".
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SyncTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use `svc_` and `acc_`
  // without checking them.
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    auto t = svc_->Accounts().SignIn("sync@example.org");
    ASSERT_THAT(t, IsOk());
    tokens_ = *t;
    acc_ = t->accountID;
  }

  // A push without HTTP; the parsed answer (null unless 200).
  json Push(const std::string& body, int* status = nullptr) {
    // Calls the model directly, so no access token is involved; tests of tokens and HTTP statuses
    // use `testutil::Client` instead.
    PushAnswer a = svc_->Sync().Push(acc_, body);
    if (status) *status = a.status;
    // A 200 body that isn't JSON throws and so fails the test. Other bodies are parsed without
    // exceptions: the caller gets the error document, or a discarded value if it can't be parsed.
    return a.status == 200 ? json::parse(a.body) : json::parse(a.body, nullptr, false);
  }
  // Returns the first result, so `body` should hold a single operation. Without "results" it
  // records a failure and returns null; indexing that null gives null again, so the caller's
  // comparisons fail instead of crashing.
  json Result(const std::string& body) {
    json a = Push(body);
    EXPECT_TRUE(a.contains("results")) << a.dump();
    return a.contains("results") ? a["results"][0] : json();
  }

  // Declared before `svc_` because members are destroyed in reverse order: the service was started
  // with a pointer to this clock, which must outlive it.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  std::unique_ptr<FakeService> svc_;
  // The access token authorises the HTTP calls, while `acc_` addresses the same account in direct
  // calls on the model.
  Tokens tokens_;
  std::string acc_;
};

// The service takes a push exactly when the contract does, and names the
// operation the contract names.
TEST_F(SyncTest, AcceptsExactlyWhatValidatePushAccepts) {
  // The corpus pushes carry streamEpoch "3".
  svc_->Sync().BumpEpoch(acc_);
  // The account has to stand at the corpus epoch. `ValidatePush` gets the body alone, so a push
  // naming another epoch could pass it and still be answered 409, which the loop below doesn't
  // accept.
  svc_->Sync().BumpEpoch(acc_);
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& f :
       std::filesystem::directory_iterator(std::filesystem::path(SONAVEL_SOURCE_DIR) /
                                           "contracts/account-sync/testdata/push_corpus")) {
    bodies.emplace_back(f.path().filename().string(), ReadFile(f.path()));
  }
  // Pins the size of the corpus, so that a lost file can't quietly shrink the test. Adding a
  // corpus file means raising this number.
  ASSERT_THAT(bodies, SizeIs(6));
  std::string hundred, hundredOne;
  // IDs run from sop_101 (i = 1) to sop_201 (i = 101), and that last one goes into `hundredOne`
  // alone. The two bodies thus differ by one operation, one at a hundred and one just above.
  for (int i = 1; i <= 101; ++i) {
    std::string op = Fav("sop_" + std::to_string(100 + i), "st_" + std::to_string(100 + i));
    if (i <= 100) hundred += (i > 1 ? "," : "") + op;
    hundredOne += (i > 1 ? "," : "") + op;
  }
  // Already 56 bytes above the 262,144-byte limit before the envelope is added around it.
  const std::string big(262200, 'x');
  // Rows carry no expected outcome: `ValidatePush` supplies it in the loop, so a new row needs
  // just a name and a body. An accepted operation may still end in a conflict or a rejection,
  // since that too is a result inside a 200 answer.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"favorite create", Env(Fav("sop_a1", "st_1a"))},
      {"favorite create with a name",
       Env(Fav("sop_a2", "cs_1a", "create", R"({"stationID":"cs_1a","customName":"Mine"})"))},
      {"create with a base", Env(Fav("sop_a3", "st_1b", "create", "", "1"))},
      {"move next to itself",
       Env(Fav("sop_a4", "st_1a", "move", R"({"after":"fav:st_1a","before":null})"))},
      {"move", Env(Fav("sop_a5", "st_1a", "move", R"({"after":null,"before":"fav:cs_1a"})"))},
      {"bad operation ID", Env(Fav("x", "st_1a"))},
      {"second operation bad",
       Env(Fav("sop_b1", "st_2a") + "," + Fav("sop_b2", "st_2b", "create", "", "3"))},
      {"unknown envelope member", Env(Fav("sop_c1", "st_3a"), R"("extra":1,)")},
      {"protocol 2", R"({"protocolVersion":2,"platformFamily":"desktop","operations":[)" +
                         Fav("sop_c2", "st_3a") + "]}"},
      {"family web", R"({"protocolVersion":1,"platformFamily":"web","operations":[)" +
                         Fav("sop_c3", "st_3a") + "]}"},
      {"no operations", R"({"protocolVersion":1,"platformFamily":"desktop","operations":[]})"},
      {"100 operations", Env(hundred)},
      {"101 operations", Env(hundredOne)},
      {"too large", Env(Fav("sop_c4", "st_3a", "create",
                            R"({"stationID":"st_3a","customName":")" + big + "\"}"))},
      {"folded duplicate", Env(Fav("sop_c5", "st_3a"), R"("PlatformFamily":"ios",)")},
      {"lone surrogate",
       Env(Fav("sop_c6", "st_3a", "create", R"({"stationID":"st_3a","customName":"a\ud83d"})"))},
      {"trailing data", Env(Fav("sop_c7", "st_3a")) + "{}"},
      {"empty", ""},
      {"epoch", Env(Fav("sop_c8", "st_3b"), R"("streamEpoch":"3",)")},
      {"epoch 0", Env(Fav("sop_c9", "st_3b"), R"("streamEpoch":"0",)")},
      {"preference", Env(Op("sop_d1", "create", "preference", "compactList", R"({"value":true})",
                            "", "platform/desktop"))},
      {"preference of no key", Env(Op("sop_d2", "create", "preference", "noSuchSetting",
                                      R"({"value":true})", "", "platform/desktop"))},
      {"preference in shared",
       Env(Op("sop_d3", "create", "preference", "compactList", R"({"value":true})"))},
      {"custom station",
       Env(Op(
           "sop_d4", "create", "customStation", "cs_4a",
           R"({"name":"Radio","inputURL":"https://s.example/live","description":"Two\nlines"})"))},
      {"custom station with a secret",
       Env(Op("sop_d5", "create", "customStation", "cs_4b",
              R"({"name":"Radio","inputURL":"https://u:p@s.example/live"})"))},
      {"saved track",
       Env(Op("sop_d6", "create", "savedTrack", "trk_5a",
              R"({"title":"Song","addedAt":"2026-03-01T00:00:00.000Z","artist":"Band"})"))},
      {"saved track patch", Env(Op("sop_d7", "patch", "savedTrack", "trk_5a",
                                   R"({"fieldMask":["title"],"values":{"title":"X"}})", "1"))},
      {"continue list",
       Env(Op(
           "sop_d8", "create", "continueList", "current",
           R"({"entries":[{"kind":"station","id":"st_1a","playedAt":"2026-03-01T00:00:00Z"}]})"))},
      {"continue patch unsorted",
       Env(Op(
           "sop_d9", "patch", "continueList", "current",
           R"({"fieldMask":["entries","clearedAt"],"values":{"entries":[],"clearedAt":"2026-03-01T00:00:00Z"}})",
           "1"))},
      {"episode state",
       Env(Op("sop_e1", "create", "podcastEpisodeState", kEpisode,
              R"({"showKey":")" + std::string(kShow) +
                  R"(","positionMs":"1000","positionAt":"2026-03-01T00:00:00Z"})"))},
      {"episode state without a time", Env(Op("sop_e2", "create", "podcastEpisodeState", kEpisode,
                                              R"({"showKey":")" + std::string(kShow) + R"("})"))},
      {"statistics component",
       Env(Op(
           "sop_e3", "statsComponent", "statsComponent",
           "src_" + std::string(32, 'b') + ":2026-03-01:0",
           R"({"generation":"1","totalNanos":"10","stations":{"st_1a":"5"},"genres":{"jazz":"5"}})"))},
      {"statistics component over its total",
       Env(Op("sop_e4", "statsComponent", "statsComponent",
              "src_" + std::string(32, 'b') + ":2026-03-01:0",
              R"({"generation":"1","totalNanos":"10","stations":{"st_1a":"11"},"genres":{}})"))},
      {"statistics source", Env(Op("sop_e5", "create", "statsSource", "src_" + std::string(32, 'b'),
                                   R"({"generation":"1"})"))},
      {"statistics reset",
       Env(Op("sop_e6", "statsReset", "statsGeneration", "generation", R"({"generation":"1"})"))},
      {"unknown kind", Env(Op("sop_e7", "create", "playlist", "p1", "{}"))},
  };
  // Directory order is unspecified, so the corpus bodies may run in any order. The loop compares
  // status, result count and operation IDs, which don't depend on what earlier bodies stored.
  for (const auto& c : table) bodies.push_back(c);

  testutil::Client http(*svc_);
  int accepted = 0, refused = 0;
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    base::Result<void> verdict = as::ValidatePush(body);
    testutil::Answer a = http.Post("/v1/account/sync/push", body, tokens_.accessToken);
    if (verdict) {
      ++accepted;
      // ASSERT rather than EXPECT, because the lines below read results that an error body doesn't
      // have. A failure here ends the whole test, not just this body.
      ASSERT_EQ(a.status, 200) << a.body;
      json doc = json::parse(a.body);
      // Parsing is fine here because the validator has accepted this text. Comparing IDs index by
      // index also catches results that come back in the wrong order, which the size check would
      // miss.
      json ops = json::parse(body)["operations"];
      EXPECT_EQ(doc["results"].size(), ops.size());
      for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(doc["results"][i]["operationID"], ops[i]["operationID"]);
      }
      continue;
    }
    ++refused;
    EXPECT_TRUE(a.status == 400 || a.status == 413) << a.status << " " << a.body;
    json err = json::parse(a.body);
    // Non-null when the validator blames one operation; the answer must then name the same one. In
    // "second operation bad", for instance, sop_b1 is in order and sop_b2 is a create with a base
    // version. Other errors concern the whole push, so no operation ID may appear.
    if (const auto* op = base::As<as::OperationError>(verdict.error())) {
      EXPECT_EQ(err["code"], "invalid_operation");
      EXPECT_EQ(err["operationID"], op->OperationID);
    } else {
      EXPECT_FALSE(err.contains("operationID")) << a.body;
    }
  }
  // Agreement alone proves little: a validator that refused everything would agree with the
  // service on each body. These bounds make sure both branches really ran.
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 10);

  // Every record handed out is in the contract's canonical form.
  for (const SyncRecord& r : svc_->Sync().Records(acc_)) {
    // A tombstone has no data to check. Favorites and statistics records have stored forms of
    // their own; a favorite, for example, holds a "positionKey" that its create payload doesn't
    // have.
    if (r.deleted || r.kind == "favorite" || r.kind.starts_with("stats")) continue;
    // Normalising stored text again must return it unchanged, which shows it was already
    // canonical.
    EXPECT_THAT(as::NormalizeRecordData(r.kind, "desktop", r.key, r.data), IsOkAndHolds(r.data))
        << r.kind << " " << r.key;
  }
}

TEST_F(SyncTest, RefusalsSayWhereThePushFailed) {
  testutil::Client http(*svc_);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  // sop_1 can be used again from case to case because no case gets as far as being applied. The
  // "too large" body is one byte over the limit and consists of spaces, so 413 rather than 400
  // shows that size is judged before the JSON. The epoch case is otherwise valid, so its 409 comes
  // from the epoch alone.
  const Case cases[] = {
      {"an operation without a valid ID", Env(Fav("nope", "st_1a")), 400, "invalid_operation"},
      {"the envelope", Env(Fav("sop_1", "st_1a"), R"("extra":true,)"), 400, "bad_request"},
      {"duplicate members", Env(Fav("sop_1", "st_1a"), R"("protocolVersion":1,)"), 400,
       "bad_request"},
      {"too large", std::string(262145, ' '), 413, "payload_too_large"},
      {"another epoch", Env(Fav("sop_1", "st_1a"), R"("streamEpoch":"9",)"), 409,
       "resync_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Answer a = http.Post("/v1/account/sync/push", c.body, tokens_.accessToken);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::parse(a.body)["code"], c.code);
  }
  // The body is one the service would take with a good token, so the 401 comes from the missing
  // token, and in the next call from one that was not issued.
  EXPECT_EQ(http.Post("/v1/account/sync/push", Env(Fav("sop_1", "st_1a")), "").status, 401);
  EXPECT_EQ(
      http.Post("/v1/account/sync/push", Env(Fav("sop_1", "st_1a")), std::string(43, 'A')).status,
      401);
  // None of the refused pushes may leave a record behind.
  EXPECT_THAT(svc_->Sync().Records(acc_), SizeIs(0));
}

// Takes one custom station through create, patch, delete and restore, with a refused attempt
// around each change.
TEST_F(SyncTest, RecordOperationsConflictWithTheCurrentRecord) {
  const std::string cs = R"({"name":"Radio","inputURL":"https://s.example/live"})";
  auto op = [&](const std::string& id, const std::string& type, const std::string& payload,
                const std::string& base = "") {
    return Env(Op(id, type, "customStation", "cs_9a", payload, base));
  };
  struct Step {
    std::string body;
    std::string status;
    // Compared as text, because versions travel as JSON strings.
    std::string currentVersion;  // "" = no current
    bool deleted = false;
  };
  // The order matters, since each step relies on the version left by those before it. Applied
  // changes give 1 (create), 2 (patch), 3 (delete) and 4 (restore). Conflicts use up no sequence
  // number: after the refused sop_3 and sop_4, the patch sop_5 still gets version 2.
  const std::vector<Step> steps = {
      {op("sop_1", "restore", cs, "1"), "conflict", ""},  // nothing to restore
      {op("sop_2", "create", cs), "applied", "1"},
      {op("sop_3", "create", cs), "conflict", "1"},  // create of a live record
      {op("sop_4", "patch", R"({"fieldMask":["name"],"values":{"name":"New"}})", "2"), "conflict",
       "1"},
      {op("sop_5", "patch", R"({"fieldMask":["description"],"values":{"description":"D"}})", "1"),
       "applied", "2"},
      {op("sop_6", "delete", "{}", "1"), "conflict", "2"},  // stale base
      {op("sop_7", "delete", "{}", "2"), "applied", "3", true},
      {op("sop_8", "create", cs), "conflict", "3", true},  // a tombstone is restored, not created
      {op("sop_9", "restore", cs, "2"), "conflict", "3", true},
      {op("sop_10", "restore", cs, "3"), "applied", "4"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    json r = Result(s.body);
    EXPECT_EQ(r["status"], s.status);
    if (s.currentVersion.empty()) {
      EXPECT_FALSE(r.contains("current"));
    } else {
      EXPECT_EQ(r["current"]["version"], s.currentVersion);
      EXPECT_EQ(r["current"]["deleted"], s.deleted);
      // A tombstone is reported with its version but without a "record" member, in a conflict as
      // well as after the delete itself.
      EXPECT_EQ(r["current"].contains("record"), !s.deleted);
    }
  }
  // A null patch clears an optional member; the result is normalised again.
  json cleared = Result(
      op("sop_11", "patch", R"({"fieldMask":["description"],"values":{"description":null}})", "4"));
  EXPECT_EQ(cleared["status"], "applied");
  // Compared as parsed JSON, so member order plays no part, but a "description" stored as null
  // would make the two differ.
  EXPECT_EQ(cleared["current"]["record"], json::parse(cs));
}

TEST_F(SyncTest, FavoritesArePlacedBetweenTheirNeighbours) {
  for (const char* st : {"st_1", "st_2", "st_3"})
    ASSERT_THAT(svc_->Sync().PutFavorite(acc_, st), IsOk());
  // Needs a live favorite: `Find`'s result is dereferenced unchecked, and a tombstone's empty data
  // would make the parse throw. Position keys are compared as plain strings, so string order is
  // list order.
  auto pos = [&](const char* key) {
    return json::parse(svc_->Sync().Find(acc_, "favorite", key)->data)["positionKey"]
        .get<std::string>();
  };
  EXPECT_LT(pos("fav:st_1"), pos("fav:st_2"));
  EXPECT_LT(pos("fav:st_2"), pos("fav:st_3"));
  // st_3 between st_1 and st_2.
  json moved =
      Result(Env(Fav("sop_m1", "st_3", "move", R"({"after":"fav:st_1","before":"fav:st_2"})")));
  EXPECT_EQ(moved["status"], "applied");
  EXPECT_LT(pos("fav:st_1"), pos("fav:st_3"));
  EXPECT_LT(pos("fav:st_3"), pos("fav:st_2"));
  // Neighbours out of order, or one that is no live favorite: a conflict.
  EXPECT_EQ(Result(Env(Fav("sop_m2", "st_1", "move",
                           R"({"after":"fav:st_2","before":"fav:st_3"})")))["status"],
            "conflict");
  // st_9 was never added, so the neighbour named here doesn't exist.
  EXPECT_EQ(
      Result(Env(Fav("sop_m3", "st_1", "move", R"({"after":"fav:st_9","before":null})")))["status"],
      "conflict");
  // Moving to the front again and again wears the keys down until the list
  // is respread; the order still holds.
  std::string front = "st_1";
  // Starting from st_1, st_3, st_2, round 0 puts st_2 before st_1 and round 1 puts st_1 before
  // st_2. From then on the two swap, so each move goes to the very front of the list.
  for (int i = 0; i < 40; ++i) {
    std::string mover = i % 2 ? "st_1" : "st_2";
    std::string other = i % 2 ? "st_2" : "st_1";
    json r = Result(Env(Fav("sop_f" + std::to_string(i), mover, "move",
                            R"({"after":null,"before":"fav:)" + other + "\"}")));
    ASSERT_EQ(r["status"], "applied") << i;
    ASSERT_LT(pos(("fav:" + mover).c_str()), pos(("fav:" + other).c_str())) << i;
    // Forty moves to the same end must not let a key grow beyond 64 characters.
    ASSERT_LE(pos(("fav:" + mover).c_str()).size(), 64u);
  }
  // A favorite renamed, deleted and restored keeps the contract's forms.
  int64_t v = svc_->Sync().Find(acc_, "favorite", "fav:st_3")->version;
  json renamed = Result(Env(Fav("sop_r1", "st_3", "patch",
                                R"({"fieldMask":["customName"],"values":{"customName":"Three"}})",
                                std::to_string(v))));
  EXPECT_EQ(renamed["current"]["record"]["customName"], "Three");
  // The next operation needs the version this patch produced; the one read before it is now stale
  // and would conflict.
  v = std::stoll(renamed["current"]["version"].get<std::string>());
  json gone = Result(Env(Fav("sop_r2", "st_3", "delete", "{}", std::to_string(v))));
  EXPECT_EQ(gone["current"]["deleted"], true);
  json back = Result(
      Env(Fav("sop_r3", "st_3", "restore", R"({"stationID":"st_3"})", gone["current"]["version"])));
  EXPECT_EQ(back["status"], "applied");
  // A restore takes its content from its own payload: the name "Three" from before the delete
  // doesn't come back.
  EXPECT_FALSE(back["current"]["record"].contains("customName"));
}

TEST_F(SyncTest, StatisticsFollowTheGeneration) {
  const std::string src = "src_" + std::string(32, 'c');
  auto source = [&](const std::string& id, const std::string& gen) {
    return Env(
        Op(id, "create", "statsSource", src,
           R"({"generation":")" + gen + R"(","originID":"org_)" + std::string(32, 'd') + "\"}"));
  };
  // The key joins source, day and a trailing "0", so each call aims at the same component. The
  // station's 4 stays within each total used below (7, 10 and 20).
  auto component = [&](const std::string& id, const std::string& gen, const std::string& total) {
    return Env(Op(id, "statsComponent", "statsComponent", src + ":2026-03-01:0",
                  R"({"generation":")" + gen + R"(","totalNanos":")" + total +
                      R"(","stations":{"st_1a":"4"},"genres":{}})"));
  };
  // Has to run before the source is registered below; afterwards the same component would be
  // applied.
  EXPECT_EQ(Result(component("sop_1", "1", "10"))["code"], "invalid_operation");  // unknown source
  json reg = Result(source("sop_2", "1"));
  EXPECT_EQ(reg["status"], "applied");
  EXPECT_EQ(reg["current"]["kind"], "statsSource");
  // A new operation ID makes this a real second create, not a replay of the stored answer to
  // sop_2.
  EXPECT_EQ(Result(source("sop_3", "1"))["status"], "applied");  // known again
  EXPECT_EQ(Result(component("sop_4", "1", "10"))["current"]["record"]["totalNanos"], "10");
  // A smaller total leaves the stored one.
  EXPECT_EQ(Result(component("sop_5", "1", "7"))["current"]["record"]["totalNanos"], "10");
  // Another device resets: the old generation conflicts with the new record.
  EXPECT_EQ(svc_->Sync().ResetStatistics(acc_), 2);
  // The total of 20 is above the stored 10 and would have been taken, so the old generation is
  // what causes the conflict.
  json old = Result(component("sop_6", "1", "20"));
  EXPECT_EQ(old["status"], "conflict");
  EXPECT_EQ(old["current"]["kind"], "statsGeneration");
  EXPECT_EQ(old["current"]["record"]["generation"], "2");
  // A reset naming the current generation raises it; an older one conflicts.
  json reset = Result(
      Env(Op("sop_7", "statsReset", "statsGeneration", "generation", R"({"generation":"2"})")));
  EXPECT_EQ(reset["status"], "applied");
  EXPECT_EQ(reset["current"]["record"]["generation"], "3");
  // Sends the same generation as sop_7, but that reset has moved the account from 2 to 3, so 2 is
  // now out of date.
  EXPECT_EQ(Result(Env(Op("sop_8", "statsReset", "statsGeneration", "generation",
                          R"({"generation":"2"})")))["status"],
            "conflict");
  // Pulls carry the generation record, never sources or components.
  testutil::Client http(*svc_);
  json page = json::parse(http.Get("/v1/account/sync/pull?platformFamily=desktop&protocolVersion=1",
                                   tokens_.accessToken)
                              .body);
  // One event although the generation was raised twice, to 2 and then to 3: a pull shows a record
  // once, at its newest version.
  ASSERT_THAT(page["events"], SizeIs(1));
  EXPECT_EQ(page["events"][0]["kind"], "statsGeneration");
}

TEST_F(SyncTest, PodcastKindsWaitForPodcastSync) {
  Features f;
  f.podcastSync = false;
  svc_->Accounts().SetFeatures(f);
  const std::string follow = Env(Op(
      "sop_p1", "create", "podcastSubscription", std::string(kShow),
      R"({"feedURL":"https://pod.example/feed","title":"Show","subscribedAt":"2026-03-01T00:00:00Z"})"));
  json r = Result(follow);
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["code"], "kind_disabled");
  f.podcastSync = true;
  svc_->Accounts().SetFeatures(f);
  // The same follow under a new operation ID. Sending sop_p1 again would bring back its first
  // result, the rejection, even with the feature now on.
  EXPECT_EQ(
      Result(Env(Op(
          "sop_p2", "create", "podcastSubscription", std::string(kShow),
          R"({"feedURL":"https://pod.example/feed","title":"Show","subscribedAt":"2026-03-01T00:00:00Z"})")))
          ["status"],
      "applied");
  // Episode states merge by their time stamps, without a base version.
  const std::string state = R"({"showKey":")" + std::string(kShow) +
                            R"(","positionMs":"5000","positionAt":"2026-03-01T10:00:00Z"})";
  ASSERT_EQ(Result(Env(Op("sop_p3", "create", "podcastEpisodeState", kEpisode, state)))["status"],
            "applied");
  // The stored state is from 10:00 and this patch from 09:00, so the merge keeps 5000. The status
  // is still "applied", so a client learns from "current" that its value lost.
  json older = Result(Env(Op(
      "sop_p4", "patch", "podcastEpisodeState", kEpisode,
      R"({"fieldMask":["positionAt","positionMs"],"values":{"positionAt":"2026-03-01T09:00:00Z","positionMs":"1000"}})")));
  EXPECT_EQ(older["status"], "applied");
  EXPECT_EQ(older["current"]["record"]["positionMs"], "5000");
  // Stamped 11:00, later than the stored 10:00, so this position wins.
  json newer = Result(Env(Op(
      "sop_p5", "patch", "podcastEpisodeState", kEpisode,
      R"({"fieldMask":["positionAt","positionMs"],"values":{"positionAt":"2026-03-01T11:00:00Z","positionMs":"9000"}})")));
  EXPECT_EQ(newer["current"]["record"]["positionMs"], "9000");
}

TEST_F(SyncTest, PullsShowOnlyTheirPlatformAndSnapshotsExpire) {
  ASSERT_THAT(
      svc_->Sync().PutRecord(acc_, "preference", "compactList", R"({"value":true})", "desktop"),
      IsOk());
  ASSERT_THAT(svc_->Sync().PutRecord(acc_, "preference", "eqEnabled", R"({"value":true})", "ios"),
              IsOk());
  ASSERT_THAT(svc_->Sync().PutFavorite(acc_, "st_1a", "Jazz"), IsOk());
  testutil::Client http(*svc_);
  const std::string pull = "/v1/account/sync/pull?platformFamily=desktop&protocolVersion=1";
  json page = json::parse(http.Get(pull, tokens_.accessToken).body);
  std::vector<std::string> ns;
  for (const json& e : page["events"]) ns.push_back(e["namespace"]);
  EXPECT_THAT(ns, ::testing::Not(::testing::Contains("platform/ios")));
  EXPECT_THAT(ns, ::testing::Contains("platform/desktop"));
  // The iOS record does exist, so its absence from the page above comes from the platform filter
  // and not from a failed write.
  EXPECT_TRUE(svc_->Sync().Find(acc_, "preference", "eqEnabled").has_value());
  // A cursor the service can't accept is a bad request (400), unlike one from an older epoch,
  // which gets 409.
  EXPECT_EQ(http.Get(pull + "&cursor=bm9wZQ", tokens_.accessToken).status, 400);
  EXPECT_EQ(http.Get("/v1/account/sync/pull?platformFamily=desktop&protocolVersion=2",
                     tokens_.accessToken)
                .status,
            400);

  // Set before the snapshot is made, so the snapshot below is created under the short lifetime.
  svc_->Sync().SetSnapshotLifetime(60s);
  auto made = http.Post("/v1/account/sync/snapshots",
                        R"({"protocolVersion":1,"platformFamily":"desktop"})", tokens_.accessToken);
  ASSERT_EQ(made.status, 200);
  json m = json::parse(made.body);
  const std::string page0 = "/v1/account/sync/snapshots/" + m["snapshotID"].get<std::string>() +
                            "/pages/0?platformFamily=desktop";
  // Shows the page can be fetched first, so the 410 below is due to the clock and not to a wrong
  // path.
  EXPECT_EQ(http.Get(page0, tokens_.accessToken).status, 200);
  // Exactly the lifetime, not a second more: a snapshot that is 60 s old already counts as
  // expired.
  clock_.Advance(60s);
  auto late = http.Get(page0, tokens_.accessToken);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(json::parse(late.body)["code"], "snapshot_expired");
  EXPECT_EQ(
      http.Post("/v1/account/sync/snapshots",
                R"({"protocolVersion":1,"platformFamily":"desktop","x":1})", tokens_.accessToken)
          .status,
      400);
}

TEST_F(SyncTest, SnapshotPagesHoldAtMost200EntriesAnd256KiB) {
  // 450 custom stations with long descriptions: more than 200 entries and
  // more than 262,144 bytes.
  const std::string desc(1500, 'd');
  // Keys run from cs_1000 to cs_1449. The descriptions alone come to 450 × 1,500 = 675,000 bytes,
  // and fewer than 175 of them fit into 262,144, so the byte limit is reached before the 200-entry
  // limit.
  for (int i = 0; i < 450; ++i) {
    ASSERT_THAT(
        svc_->Sync().PutRecord(
            acc_, "customStation", "cs_" + std::to_string(1000 + i),
            R"({"name":"R","inputURL":"https://s.example/a","description":")" + desc + "\"}"),
        IsOk());
  }
  testutil::Client http(*svc_);
  json m = json::parse(http.Post("/v1/account/sync/snapshots",
                                 R"({"protocolVersion":1,"platformFamily":"desktop"})",
                                 tokens_.accessToken)
                           .body);
  size_t total = 0;
  for (const json& p : m["pages"]) {
    // This is the size the snapshot's own page list states; the entry count below is taken from
    // the fetched page.
    EXPECT_LE(p["bytes"].get<size_t>(), 262144u);
    json doc = json::parse(
        http.Get("/v1/account/sync/snapshots/" + m["snapshotID"].get<std::string>() + "/pages/" +
                     std::to_string(p["page"].get<int>()) + "?platformFamily=desktop",
                 tokens_.accessToken)
            .body);
    EXPECT_LE(doc["entries"].size(), 200u);
    total += doc["entries"].size();
  }
  // The account holds nothing but these stations, so an entry lost or repeated where two pages
  // meet would change the sum.
  EXPECT_EQ(total, 450u);
  // Both limits call for at least three pages: 675,000 / 262,144 is about 2.6, and 450 / 200 is
  // 2.25.
  EXPECT_GE(m["pageCount"].get<int>(), 3);
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
