/*
 * Feeds hand-built JSON to ValidatePush and checks both the verdict and the kind of error.
 * Builders assemble an operation and the envelope around it from raw JSON pieces, so a case can
 * bend one detail and leave the rest valid. Which error comes back matters: a bare one means that
 * the body as a whole was refused, or that the operation had no usable ID, while an OperationError
 * names the failing operation. The surrogate scan is also tested directly, on fragments that need
 * not be complete JSON.
 */
#include "contracts/account-sync/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::contracts::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Inserts payload and base as raw JSON, so a string version must bring its own quotes: "\"3\""
// yields "baseVersion":"3". An empty base leaves the member out, which is how the cases without a
// base are made. The default key belongs to station st_1, so a payload naming another station
// fails unless the key is changed too.
std::string Fav(const std::string& type, const std::string& payload, const std::string& base = "",
                const std::string& id = "sop_1", const std::string& key = "fav:st_1") {
  return R"({"operationID":")" + id + R"(","type":")" + type +
         R"(","namespace":"shared","kind":"favorite","key":")" + key + "\"" +
         (base.empty() ? "" : R"(,"baseVersion":)" + base) + R"(,"payload":)" + payload + "}";
}
const std::string kCreate = Fav("create", R"({"stationID":"st_1"})");

// The extra text goes in front of the operations member and must end with its own comma, or the
// envelope is no longer JSON.
std::string Envelope(const std::string& ops, const std::string& extra = "") {
  return R"({"protocolVersion":1,"platformFamily":"desktop",)" + extra + R"("operations":[)" + ops +
         "]}";
}

enum Want { kValid, kInvalid };

// For kInvalid the error must be the bare one. A case that fails inside an operation with a valid
// ID would not pass here, so such cases belong in the tests that use Fav and check the operation
// error.
void Expect(const std::string& name, const std::string& body, Want want) {
  auto r = ValidatePush(body);
  if (want == kValid) {
    EXPECT_THAT(r, IsOk()) << name;
  } else {
    EXPECT_THAT(r, ErrorIs(ErrInvalidPush)) << name;
    // EXPECT does not stop the test, so this guard keeps error() from being called on a result
    // that turned out valid.
    if (!r) {
      EXPECT_EQ(base::As<OperationError>(r.error()), nullptr) << name;
    }
  }
}

// The size cases pad a valid envelope with blanks to exactly 262,144 and 262,145 bytes. White
// space after the document is allowed, so only the length can separate the two. The duplicates
// inside an operation also end in the bare error, because the strict pass sees the whole body
// before any operation is looked at.
TEST(ValidatePush, EnvelopeEdges) {
  std::string many;
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + kCreate;
  std::string hundred;
  // All hundred copies carry the same operation ID, and the push is still valid: ValidatePush does
  // not compare operations with each other.
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + kCreate;
  struct Case {
    const char* name;
    std::string body;
    Want want;
  } cases[] = {
      {"valid", Envelope(kCreate), kValid},
      {"empty body", "", kInvalid},
      {"262,145 bytes", Envelope(kCreate) + std::string(262145 - Envelope(kCreate).size(), ' '),
       kInvalid},
      {"262,144 bytes", Envelope(kCreate) + std::string(262144 - Envelope(kCreate).size(), ' '),
       kValid},
      {"invalid UTF-8", Envelope(kCreate, "\"x\xff\":1,"), kInvalid},
      {"escaped surrogate pair",
       Envelope(Fav("create", R"({"stationID":"st_1","customName":"\ud83d\ude00"})")), kValid},
      {"surrogate pair in a member name", Envelope(kCreate, R"("\ud83d\ude00":0,)"), kInvalid},
      {"high surrogate alone", Envelope(kCreate, R"("x\ud83d":1,)"), kInvalid},
      {"low surrogate alone", Envelope(kCreate, R"("x\ude00":1,)"), kInvalid},
      {"high then ordinary", Envelope(kCreate, R"("x\ud83d\u0041":1,)"), kInvalid},
      {"family twice in other case", Envelope(kCreate, R"("PlatformFamily":"ios",)"), kInvalid},
      {"nested folded duplicate",
       Envelope(Fav("create", R"({"stationID":"st_1","StationID":"st_1"})")), kInvalid},
      {"Kelvin sign folds with k",
       Envelope(Fav("create", R"({"stationID":"st_1"})").replace(1, 0, "\"\xe2\x84\xaaind\":1,")),
       kInvalid},
      {"trailing white space", Envelope(kCreate) + " \n\t", kValid},
      {"second value", Envelope(kCreate) + "{}", kInvalid},
      {"protocolVersion 1.0",
       R"({"protocolVersion":1.0,"platformFamily":"desktop","operations":[)" + kCreate + "]}",
       kInvalid},
      {"protocolVersion \"1\"",
       R"({"protocolVersion":"1","platformFamily":"desktop","operations":[)" + kCreate + "]}",
       kInvalid},
      {"protocolVersion 1e0",
       R"({"protocolVersion":1e0,"platformFamily":"desktop","operations":[)" + kCreate + "]}",
       kInvalid},
      {"protocolVersion with blank",
       R"({"protocolVersion": 1,"platformFamily":"desktop","operations":[)" + kCreate + "]}",
       kValid},
      {"streamEpoch 0", Envelope(kCreate, R"("streamEpoch":"0",)"), kInvalid},
      {"streamEpoch 007", Envelope(kCreate, R"("streamEpoch":"007",)"), kInvalid},
      {"streamEpoch past int64", Envelope(kCreate, R"("streamEpoch":"9223372036854775808",)"),
       kInvalid},
      {"streamEpoch number", Envelope(kCreate, R"("streamEpoch":5,)"), kInvalid},
      {"streamEpoch max", Envelope(kCreate, R"("streamEpoch":"9223372036854775807",)"), kValid},
      {"analyticsConsent", Envelope(kCreate, R"("analyticsConsent":false,)"), kValid},
      {"analyticsConsent string", Envelope(kCreate, R"("analyticsConsent":"true",)"), kInvalid},
      {"unknown member", Envelope(kCreate, R"("extra":1,)"), kInvalid},
      {"family", R"({"protocolVersion":1,"platformFamily":"web","operations":[)" + kCreate + "]}",
       kInvalid},
      {"no operations member", R"({"protocolVersion":1,"platformFamily":"desktop"})", kInvalid},
      {"empty operations", Envelope(""), kInvalid},
      {"null operations", R"({"protocolVersion":1,"platformFamily":"desktop","operations":null})",
       kInvalid},
      {"100 operations", Envelope(hundred), kValid},
      {"101 operations", Envelope(many), kInvalid},
      {"not an object", "[]", kInvalid},
  };
  for (const Case& c : cases) Expect(c.name, c.body, c.want);
}

TEST(ValidatePush, NestingDepth) {
  // The envelope is depth 0; a value at depth 64 passes the strict pass, one
  // at depth 65 does not. Both then fail the member rules (the operation is
  // no favorite), so compare with the error kind: an operation error means
  // the strict pass let it through.
  auto nested = [](int depth) {
    // The innermost 1 is the deepest value. For depth 64 it is wrapped in 60 arrays, and as
    // customName sits at depth 4, the 1 lands at 64.
    std::string v = "1";
    // envelope 0, operations 1, operation 2, payload 3, customName 4
    for (int i = 0; i < depth - 4; ++i) v = "[" + v + "]";
    return Envelope(Fav("create", R"({"stationID":"st_1","customName":)" + v + "}"));
  };
  auto r64 = ValidatePush(nested(64));
  // Must be an ASSERT: the next line reads error(), which exists only when the push was refused.
  ASSERT_FALSE(r64.has_value());
  ASSERT_NE(base::As<OperationError>(r64.error()), nullptr);
  auto r65 = ValidatePush(nested(65));
  ASSERT_FALSE(r65.has_value());
  // A null pointer shows that the refusal came before the operations were examined, since the
  // operation carries the valid ID sop_1.
  EXPECT_EQ(base::As<OperationError>(r65.error()), nullptr);
}

TEST(ValidatePush, OperationErrors) {
  // The name alone has 65,536 characters, so the operation is over its own limit while the body
  // stays far below 262,144 bytes. The ID must still be found in it.
  const std::string big =
      Fav("create", R"({"stationID":"st_1","customName":")" + std::string(65536, 'n') + "\"}", "",
          "sop_big");
  auto r = ValidatePush(Envelope(big));
  ASSERT_FALSE(r.has_value());
  const OperationError* op = base::As<OperationError>(r.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->OperationID, "sop_big");
  // One error answers both questions: As finds the OperationError, and Is reaches ErrInvalidPush
  // through its Unwrap.
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidPush));
  EXPECT_EQ(r.error().Text(), "account sync: invalid push");

  // The first two operations are valid; the third names st_2 under the default key fav:st_1.
  // Getting sop_3 back shows that the loop passed the valid ones and reported the one that failed.
  auto third = ValidatePush(Envelope(kCreate + "," + kCreate + "," +
                                     Fav("create", R"({"stationID":"st_2"})", "", "sop_3")));
  ASSERT_FALSE(third.has_value());
  ASSERT_NE(base::As<OperationError>(third.error()), nullptr);
  EXPECT_EQ(base::As<OperationError>(third.error())->OperationID, "sop_3");

  // An invalid operation without a valid sop ID is the bare error.
  auto bare = ValidatePush(Envelope(Fav("create", "{}", "", "op_1")));
  // The empty payload fails the create rule, and op_1 lacks the sop prefix, so there is no ID to
  // report.
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(base::As<OperationError>(bare.error()), nullptr);
  EXPECT_TRUE(base::Is(bare.error(), ErrInvalidPush));
  // The ID is found in another letter case too.
  auto folded = ValidatePush(Envelope(
      R"({"OPERATIONID":"sop_9","type":"create","namespace":"shared","kind":"favorite","key":"fav:st_1","payload":{}})"));
  // The favorite rules want the exact name operationID and refuse this operation; only the lenient
  // reading for the error folds letter case.
  ASSERT_FALSE(folded.has_value());
  ASSERT_NE(base::As<OperationError>(folded.error()), nullptr);
  EXPECT_EQ(base::As<OperationError>(folded.error())->OperationID, "sop_9");
}

// Each row is a single operation in an otherwise valid envelope, so the verdict is that of the
// favorite rules. Most refused rows stand beside an accepted one of the same type that differs in
// one detail, such as the base version or an added member.
TEST(ValidatePush, FavoriteRules) {
  // Exactly the longest accepted name; the row that puts an x in front of it makes 101 characters.
  const std::string name100(100, 'n');
  struct Case {
    const char* name;
    std::string op;
    bool ok;
  } cases[] = {
      {"create", kCreate, true},
      {"create of a custom station",
       Fav("create", R"({"stationID":"cs_1"})", "", "sop_1", "fav:cs_1"), true},
      {"create with base", Fav("create", R"({"stationID":"st_1"})", "\"1\""), false},
      {"create of another station", Fav("create", R"({"stationID":"st_2"})"), false},
      {"create with extra member", Fav("create", R"({"stationID":"st_1","x":1})"), false},
      {"restore", Fav("restore", R"({"stationID":"st_1","customName":null})", "\"3\""), true},
      {"restore without base", Fav("restore", R"({"stationID":"st_1"})"), false},
      {"patch",
       Fav("patch", R"({"fieldMask":["customName"],"values":{"customName":"N"}})", "\"3\""), true},
      {"patch without base",
       Fav("patch", R"({"fieldMask":["customName"],"values":{"customName":"N"}})"), false},
      {"patch mask twice",
       Fav("patch", R"({"fieldMask":["customName","customName"],"values":{"customName":"N"}})",
           "\"3\""),
       false},
      {"patch second value",
       Fav("patch", R"({"fieldMask":["customName"],"values":{"customName":"N","x":1}})", "\"3\""),
       false},
      {"delete", Fav("delete", "{ \n }", "\"3\""), true},
      {"delete without base", Fav("delete", "{}"), false},
      {"delete null", Fav("delete", "null", "\"3\""), false},
      {"delete with member", Fav("delete", R"({"a":1})", "\"3\""), false},
      {"move without base", Fav("move", R"({"after":null,"before":null})"), true},
      {"move with base", Fav("move", R"({"after":"fav:st_2","before":"fav:cs_3"})", "\"3\""), true},
      {"move after itself", Fav("move", R"({"after":"fav:st_1","before":null})"), false},
      {"move between equal neighbours", Fav("move", R"({"after":"fav:st_2","before":"fav:st_2"})"),
       false},
      {"move with one neighbour missing", Fav("move", R"({"after":null})"), false},
      {"move with a bad neighbour", Fav("move", R"({"after":"st_2","before":null})"), false},
      {"unknown type", Fav("rename", "{}", "\"3\""), false},
      {"100-character name",
       Fav("create", R"({"stationID":"st_1","customName":")" + name100 + "\"}"), true},
      {"101-character name",
       Fav("create", R"({"stationID":"st_1","customName":"x)" + name100 + "\"}"), false},
      {"empty name", Fav("create", R"({"stationID":"st_1","customName":""})"), false},
      {"name with leading blank", Fav("create", R"({"stationID":"st_1","customName":" n"})"),
       false},
      {"name with U+2028",
       Fav("create", "{\"stationID\":\"st_1\",\"customName\":\"a\xe2\x80\xa8\"}"), false},
      {"namespace",
       Fav("create", R"({"stationID":"st_1"})")
           .replace(std::string(kCreate).find("shared"), 6, "platform/desktop"),
       false},
      {"trk key", Fav("create", R"({"stationID":"trk_1"})", "", "sop_1", "fav:trk_1"), false},
  };
  for (const Case& c : cases) {
    // Looks only at the verdict, not at which error is returned.
    auto r = ValidatePush(Envelope(c.op));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

// The preference lives in the namespace platform/desktop. It passes in a desktop push, and the
// same operation is refused once the envelope says ios, which shows that the family reaches the
// kind rules.
TEST(ValidatePush, RecordKindsGoThroughTheKindRules) {
  const std::string pref =
      R"({"operationID":"sop_2","type":"patch","namespace":"platform/desktop","kind":"preference","key":"compactList","baseVersion":"7","payload":{"fieldMask":["value"],"values":{"value":true}}})";
  EXPECT_THAT(ValidatePush(Envelope(pref)), IsOk());
  std::string ios = Envelope(pref);
  // The search includes the quotes, so it finds the family value and not the namespace, where
  // desktop follows a slash. The 9 counts the word with both quotes.
  ios.replace(ios.find("\"desktop\""), 9, "\"ios\"");
  auto r = ValidatePush(ios);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(base::As<OperationError>(r.error()), nullptr);
  EXPECT_EQ(base::As<OperationError>(r.error())->OperationID, "sop_2");
}

TEST(ValidSurrogates, Table) {
  EXPECT_TRUE(validSurrogates(R"("a\ud83d\ude00b")"));
  EXPECT_TRUE(validSurrogates(R"("\\ud83d")"));  // an escaped backslash, no escape
  // The x lies outside any string, and the escaped quote must not close the one that follows;
  // otherwise the last quote would open a string that never ends.
  EXPECT_TRUE(validSurrogates(R"(x"\"")"));
  EXPECT_FALSE(validSurrogates(R"("\ud83d")"));
  EXPECT_FALSE(validSurrogates(R"("\ude00")"));
  EXPECT_FALSE(validSurrogates(R"("\ud83d\u0041")"));
  // The low half has only three digits before the text ends, so the scan must stop without reading
  // past it.
  EXPECT_FALSE(validSurrogates(R"("\ud83d\ude0)"));
  EXPECT_FALSE(validSurrogates(R"("\u12)"));
  EXPECT_FALSE(validSurrogates(R"("\uzzzz")"));
  // A backslash as the very last byte has nothing to escape and is refused before the next byte is
  // looked at.
  EXPECT_FALSE(validSurrogates(R"("abc\)"));
  EXPECT_FALSE(validSurrogates(R"("open)"));
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
