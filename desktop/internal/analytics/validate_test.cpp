/*
 * Pins which inputs pass the event and request checks and which failure a broken one gets. Small
 * builders start from a known good event, change one part and dump it to JSON text; two tables
 * pair such texts with an expected kind, rule and message, and a loop runs every row. Because the
 * checks report only their first failure, a row with several faults also fixes the order of the
 * checks. The account code test takes its codes from the fake service, so the validator is held
 * against the side that hands them out.
 */
#include "analytics/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "analytics/test_support.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"

namespace sonavel::analytics {
namespace {

using ::sonavel::testing::IsOk;
using namespace testsupport;

// One row of the event table. The kind decides how the loop reads it: empty means the event must
// pass and the rule and message are ignored; otherwise all three go to the matcher.
struct Case {
  std::string name;
  std::function<std::string()> text;  // the event's bytes
  std::string kind;                   // "" = passes
  std::string rule;
  std::string msg;
};

// Each call edits a fresh event, so rows cannot affect one another. The change works on parsed
// JSON; what a JSON value cannot express, such as trailing data or a broken byte, has to be added
// to the dumped string.
std::string With(const std::function<void(Json&)>& change) {
  Json e = ValidEvent();
  change(e);
  return e.dump();
}

// Replaces the whole event_properties object instead of merging into it, so a row lists all the
// properties it sends. The returned function outlives this call, hence the capture by value; the
// inner lambda may capture by reference because With runs it before returning.
std::function<std::string()> Props(Json props, std::string type = "playback_started") {
  return [=] {
    return With([&](Json& e) {
      e["event_type"] = type;
      e["event_properties"] = props;
    });
  };
}

Json Catalog() {
  return {{"station_kind", "catalog"}, {"station_id", "st_1c"}, {"station_name", "Radio One"}};
}

Json CatalogWith(const char* key, Json value) {
  Json p = Catalog();
  p[key] = std::move(value);
  return p;
}

// Uses a custom station, which carries no ID or name, so a row varies only the duration and the
// reason. The duration is a Json value, so bounds such as -1 and 86401 go in unconverted.
Json Stopped(Json duration, std::string reason = "user_stop") {
  return {{"station_kind", "custom"}, {"duration_s", std::move(duration)}, {"reason", reason}};
}

Json Search(Json text, Json count = 3) {
  return {{"search_text", std::move(text)}, {"result_count", std::move(count)}};
}

// Counts copies, not bytes. The letter ж takes two bytes in UTF-8, so 120 copies make 240 bytes
// and still pass the limit of 120: the length rule counts characters.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Json Track(Json title) { return CatalogWith("track_title", std::move(title)); }

// Pads a valid event with blanks before its closing brace to `size` bytes.
std::string Padded(size_t size) {
  std::string s = ValidEvent().dump();
  // The blanks go just before the closing brace, so they are part of the object and not data after
  // it. An event of 500 bytes padded to 2048 gets 1548 of them. The subtraction is unsigned, so
  // the size must not be below the length of the plain event.
  s.insert(s.size() - 1, size - s.size(), ' ');
  return s;
}

// Limits are tested on both sides: 2048 and 2049 bytes, 86400 and 86401 seconds, 100000 and 100001
// results, 120 and 121 characters. 1704067199999 is one millisecond before 2024 in UTC, while
// 4102444800000, the start of 2100, still passes. A time in exponent form is judged by its value:
// 1.72e12 is whole and passes, 1.7723520000005e12 is 1772352000000.5 and fails.
TEST(ValidateEvent, Table) {
  const Case cases[] = {
      {"valid", [] { return ValidEvent().dump(); }, "", "", ""},
      {"exactly 2048 bytes", [] { return Padded(2048); }, "", "", ""},
      {"2049 bytes", [] { return Padded(2049); }, "too-large", "", "document over the size cap"},
      {"time and Time",
       [] {
         // Index 1 is right after the opening brace. A second name that differs from time only in
         // case is refused while parsing, before the schema could call it an unknown member.
         std::string s = ValidEvent().dump();
         return s.insert(1, R"("Time":1,)");
       },
       "parse", "", "document is not strict JSON"},
      {"Time alone",
       [] {
         // With time gone, Time clashes with nothing, so the text parses and the event then fails
         // on the member name, which must match in exact case.
         Json e = ValidEvent();
         e.erase("time");
         e["Time"] = 1772352000000;
         return e.dump();
       },
       "schema", "", "unknown event member"},
      {"a second value", [] { return ValidEvent().dump() + " {}"; }, "parse", "",
       "data after the document"},
      {"white space after", [] { return ValidEvent().dump() + " \n"; }, "", "", ""},
      {"an array", [] { return std::string("[1]"); }, "parse", "",
       "top-level value is not an object"},
      {"user-id member", [] { return With([](Json& e) { e["user-id"] = "K7M2Q9AV"; }); }, "schema",
       "", "unknown event member"},
      {"properties with user_id", Props(CatalogWith("user_id", "x")), "schema", "AN13",
       "forbidden member name"},
      {"properties with ip", Props(CatalogWith("ip", "x")), "schema", "AN13", ""},
      {"properties with city", Props(CatalogWith("city", "x")), "schema", "AN13", ""},
      {"properties with stream_url (fragment)", Props(CatalogWith("stream_url", "x")), "schema",
       "AN13", ""},
      {"properties with Display-Name", Props(CatalogWith("Display-Name", "x")), "schema", "AN13",
       ""},
      {"search_text with an e-mail address",
       Props(Search("mail me at a@b.example"), "search_performed"), "schema", "AN14",
       "value looks like a URL, an e-mail address, or a path"},
      {"search_text beginning with ~/", Props(Search("~/music"), "search_performed"), "schema",
       "AN14", ""},
      {"search_text with a drive letter", Props(Search("C:\\music"), "search_performed"), "schema",
       "AN14", ""},
      {"search_text with a web address", Props(Search("https://x.example"), "search_performed"),
       "schema", "AN14", ""},
      {"search_text with a slash inside", Props(Search("AC/DC"), "search_performed"), "", "", ""},
      {"search_text with an at sign alone", Props(Search("rock @ night"), "search_performed"), "",
       "", ""},
      {"reason with an at sign", Props(Stopped(5, "a@b"), "playback_stopped"), "schema", "AN14",
       ""},
      {"reason with a backslash", Props(Stopped(5, "a\\b"), "playback_stopped"), "schema", "AN14",
       ""},
      {"reason beginning with a slash", Props(Stopped(5, "/x"), "playback_stopped"), "schema",
       "AN14", ""},
      {"time in exponent form", [] { return With([](Json& e) { e["time"] = 1.72e12; }); }, "", "",
       ""},
      {"time as a string", [] { return With([](Json& e) { e["time"] = "1772352000000"; }); },
       "schema", "", "time missing or invalid"},
      {"time before 2024", [] { return With([](Json& e) { e["time"] = 1704067199999; }); },
       "schema", "", "time missing or invalid"},
      {"time at 2100-01-01", [] { return With([](Json& e) { e["time"] = 4102444800000; }); }, "",
       "", ""},
      {"time with a fraction", [] { return With([](Json& e) { e["time"] = 1.7723520000005e12; }); },
       "schema", "", "time missing or invalid"},
      {"duration_s 86400", Props(Stopped(86400), "playback_stopped"), "", "", ""},
      {"duration_s 86401", Props(Stopped(86401), "playback_stopped"), "schema", "",
       "event_properties value is invalid"},
      {"duration_s -1", Props(Stopped(-1), "playback_stopped"), "schema", "",
       "event_properties value is invalid"},
      {"result_count 100000", Props(Search("jazz", 100000), "search_performed"), "", "", ""},
      {"result_count 100001", Props(Search("jazz", 100001), "search_performed"), "schema", "",
       "event_properties value is invalid"},
      {"track_title of 120 characters", Props(Track(std::string(120, 'x')), "track_changed"), "",
       "", ""},
      {"track_title of 121 characters", Props(Track(std::string(121, 'x')), "track_changed"),
       "schema", "AN16", "free text length is out of range"},
      {"track_title of 120 Cyrillic letters", Props(Track(Repeat("ж", 120)), "track_changed"), "",
       "", ""},
      {"track_title of 121 Cyrillic letters", Props(Track(Repeat("ж", 121)), "track_changed"),
       "schema", "AN16", "free text length is out of range"},
      {"empty track_title", Props(Track(""), "track_changed"), "schema", "AN16",
       "free text length is out of range"},
      {"track_title with a tab", Props(Track("a\tb"), "track_changed"), "schema", "AN16",
       "free text has a control character"},
      {"track_title with DEL",
       Props(Track("a\x7f"
                   "b"),
             "track_changed"),
       "schema", "AN16", "free text has a control character"},
      {"track_title with U+0085 and U+FFFD", Props(Track("a\u0085\ufffd"), "track_changed"), "", "",
       ""},
      {"desktop with android", [] { return With([](Json& e) { e["os_name"] = "android"; }); },
       "semantic", "AN7", "os_name does not match platform"},
      {"phone with android",
       [] {
         return With([](Json& e) {
           e["platform"] = "phone";
           e["os_name"] = "android";
         });
       },
       "", "", ""},
      {"custom station with a genre", Props({{"station_kind", "custom"}, {"genre", "jazz"}}),
       "schema", "AN15", "custom station has no station_id, station_name, or genre"},
      {"catalog station without a name",
       Props({{"station_kind", "catalog"}, {"station_id", "st_1c"}}), "schema", "AN15",
       "catalog station needs station_id and station_name"},
      {"track_changed for a custom station, as the client builds it",
       Props({{"station_kind", "custom"}, {"track_title", "T"}}, "track_changed"), "schema", "AN15",
       "track_changed needs a catalog station"},
      {"track_changed without a station kind",
       Props({{"station_id", "st_1c"}, {"station_name", "R"}, {"track_title", "T"}},
             "track_changed"),
       "schema", "", "event_properties member missing"},
      {"track_changed for a custom station",
       Props({{"station_kind", "custom"},
              {"station_id", "st_1c"},
              {"station_name", "R"},
              {"track_title", "T"}},
             "track_changed"),
       "schema", "AN15", "track_changed needs a catalog station"},
      {"station_id past int64", Props(CatalogWith("station_id", "st_zzzzzzzzzzzzz")), "schema",
       "AN15", "station_id does not fit in int64"},
      {"station_id of another prefix", Props(CatalogWith("station_id", "cs_1c")), "schema", "",
       "event_properties value is invalid"},
      {"app_opened with empty properties", Props(Json::object(), "app_opened"), "", "", ""},
      {"app_opened without properties",
       [] {
         return With([](Json& e) {
           e["event_type"] = "app_opened";
           e.erase("event_properties");
         });
       },
       "", "", ""},
      {"app_opened with a feature", Props({{"feature", "eq"}}, "app_opened"), "schema", "",
       "event_properties must be empty"},
      {"properties not an object", Props(Json::array(), "app_opened"), "schema", "",
       "event_properties is not an object"},
      {"feature_used without properties",
       [] {
         return With([](Json& e) {
           e["event_type"] = "feature_used";
           e.erase("event_properties");
         });
       },
       "schema", "", "event_properties missing"},
      {"a member of another event", Props(CatalogWith("feature", "eq")), "schema", "",
       "event_properties member does not belong to the event"},
      {"a required member missing", Props({{"station_id", "st_1c"}}), "schema", "",
       "event_properties member missing"},
      {"an unknown feature", Props({{"feature", "karaoke"}}, "feature_used"), "schema", "",
       "event_properties value is invalid"},
      {"device_id of another prefix",
       [] { return With([](Json& e) { e["device_id"] = "evt_1a"; }); }, "schema", "",
       "device_id missing or invalid"},
      {"device_id past int64",
       [] { return With([](Json& e) { e["device_id"] = "ins_zzzzzzzzzzzzz"; }); }, "schema", "AN9",
       "device_id does not fit in int64"},
      {"insert_id past int64",
       [] { return With([](Json& e) { e["insert_id"] = "evt_zzzzzzzzzzzzz"; }); }, "schema", "AN9",
       "insert_id does not fit in int64"},
      {"user_id with a wrong check symbol",
       [] { return With([](Json& e) { e["user_id"] = "0000000A"; }); }, "schema", "AN11",
       "user_id has a wrong check symbol"},
      {"user_id in lower case", [] { return With([](Json& e) { e["user_id"] = "0000000g"; }); },
       "schema", "", "user_id missing or invalid"},
      {"ip other than $remote", [] { return With([](Json& e) { e["ip"] = "127.0.0.1"; }); },
       "schema", "", "ip missing or invalid"},
      {"app_version with rc", [] { return With([](Json& e) { e["app_version"] = "1.4.2-rc.1"; }); },
       "", "", ""},
      {"app_version of a development build",
       [] { return With([](Json& e) { e["app_version"] = "1.4.2-dev"; }); }, "schema", "",
       "app_version missing or invalid"},
      {"os_version 12345", [] { return With([](Json& e) { e["os_version"] = "12345"; }); },
       "schema", "", "os_version missing or invalid"},
      {"language pt-BR", [] { return With([](Json& e) { e["language"] = "pt-BR"; }); }, "", "", ""},
      {"language en_US", [] { return With([](Json& e) { e["language"] = "en_US"; }); }, "schema",
       "", "language missing or invalid"},
      {"event_type unknown", [] { return With([](Json& e) { e["event_type"] = "crashed"; }); },
       "schema", "", "event_type missing or invalid"},
      {"invalid UTF-8",
       [] {
         // R# is only a marker to find in the dumped text. The byte 0xff, which occurs nowhere in
         // valid UTF-8, replaces the # after the dump, so the JSON library does not have to
         // serialise it.
         std::string s = With([](Json& e) { e["event_properties"]["station_name"] = "R#"; });
         s[s.find("R#") + 1] = '\xff';
         return s;
       },
       "parse", "", "document is not strict JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind.empty()) {
      EXPECT_THAT(ValidateEvent(c.text()), IsOk());
    } else {
      EXPECT_THAT(ValidateEvent(c.text()), FailsWith(c.kind, c.rule, c.msg));
    }
  }
}

TEST(ValidateRequest, Table) {
  // Gives n events one install ID and the insert IDs evt_1 to evt_n, so neither AN5 nor AN6 can
  // hide the result for the count.
  auto events = [](int n) {
    std::vector<Json> v;
    for (int i = 0; i < n; ++i) v.push_back(ValidEvent("ins_1a", "evt_" + std::to_string(i + 1)));
    return v;
  };
  auto withUser = [](Json e, std::string user) {
    e["user_id"] = user;
    return e;
  };
  const std::string code = "K7M2Q9AV";
  // A code with a wrong check character would bring AN11 into the rows about AN12, so the test
  // stops here if the code is not valid.
  ASSERT_TRUE(PublicCodeValid(code));
  struct R {
    std::string name;
    std::string body;
    std::string kind, rule, msg;
  };
  std::string big = RequestOf(events(1)).dump();
  // Brings the body to 32769 bytes, one over the cap: a body of 600 bytes gets 32169 blanks. They
  // go before the closing brace, so the text stays one valid object.
  big.insert(big.size() - 1, kMaxRequestBytes + 1 - big.size(), ' ');
  // Some rows break more than one rule and so fix the order. The event with an email member lacks
  // required members, yet AN13 is reported; note is no member of a request, yet its address gives
  // AN14. Forbidden names and values are thus found before the schema is checked. An ip member is
  // refused beside api_key, though an event may carry one.
  const R cases[] = {
      {"ten events", RequestOf(events(10)).dump(), "", "", ""},
      {"eleven events", RequestOf(events(11)).dump(), "schema", "",
       "events must hold 1 to 10 items"},
      {"no events", RequestOf({}).dump(), "schema", "", "events must hold 1 to 10 items"},
      {"over the cap", big, "too-large", "", "document over the size cap"},
      {"two install IDs",
       RequestOf({ValidEvent("ins_1a", "evt_1"), ValidEvent("ins_2a", "evt_2")}).dump(), "semantic",
       "AN5", "device_id differs between events"},
      {"one insert ID twice",
       RequestOf({ValidEvent("ins_1a", "evt_1"), ValidEvent("ins_1a", "evt_1")}).dump(), "semantic",
       "AN6", "insert_id repeats"},
      {"with and without a user ID",
       RequestOf({withUser(ValidEvent("ins_1a", "evt_1"), code), ValidEvent("ins_1a", "evt_2")})
           .dump(),
       "semantic", "AN12", "user_id differs between events"},
      {"one user ID on both",
       RequestOf({withUser(ValidEvent("ins_1a", "evt_1"), code),
                  withUser(ValidEvent("ins_1a", "evt_2"), code)})
           .dump(),
       "", "", ""},
      {"an unknown request member",
       Json{{"api_key", kKey}, {"events", events(1)}, {"extra", 1}}.dump(), "schema", "",
       "unknown request member"},
      {"an upper-case key", RequestOf(events(1), "0123456789ABCDEF0123456789ABCDEF").dump(),
       "schema", "", "api_key missing or malformed"},
      {"no key", Json{{"events", events(1)}}.dump(), "schema", "", "api_key missing or malformed"},
      {"an event that is a number", Json{{"api_key", kKey}, {"events", {1}}}.dump(), "schema", "",
       "event is not an object"},
      {"a bad second event",
       RequestOf({ValidEvent("ins_1a", "evt_1"), Json{{"device_id", "ins_1a"}}}).dump(), "schema",
       "", "event_type missing or invalid"},
      {"a forbidden name inside an event",
       RequestOf({Json{{"device_id", "ins_1a"}, {"email", "x"}}}).dump(), "schema", "AN13",
       "forbidden member name"},
      {"an e-mail address as a request value",
       Json{{"api_key", kKey}, {"events", events(1)}, {"note", "a@b.example"}}.dump(), "schema",
       "AN14", ""},
      {"ip allowed only at event level",
       Json{{"api_key", kKey}, {"events", events(1)}, {"ip", "x"}}.dump(), "schema", "AN13", ""},
      {"trailing data", RequestOf(events(1)).dump() + "x", "parse", "", "data after the document"},
  };
  for (const R& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind.empty()) {
      EXPECT_THAT(ValidateRequest(c.body), IsOk());
    } else {
      EXPECT_THAT(ValidateRequest(c.body), FailsWith(c.kind, c.rule, c.msg));
    }
  }
}

TEST(CheckError, Text) {
  // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
  EXPECT_EQ((CheckError{"schema", "AN13", "forbidden member name"}.Text()),
            "analytics: schema (AN13): forbidden member name");
  EXPECT_EQ((CheckError{"parse", "", "data after the document"}.Text()),
            "analytics: parse: data after the document");
}

// The account codes the fake service hands out pass; every altered one fails.
TEST(PublicCodeValid, TheServicesAccountCodes) {
  base::FakeClock clock;
  auto svc = tools::fakeservice::FakeService::Start({.clock = &clock});
  ASSERT_THAT(svc, IsOk());
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Forty accounts are enough for the shift used below to take each value from 1 to 31 at least
  // once.
  for (int i = 0; i < 40; ++i) {
    auto t = (*svc)->Accounts().SignIn("user" + std::to_string(i) + "@example.org");
    ASSERT_THAT(t, IsOk());
    std::string code = t->accountCode;
    // Eight symbols and a hyphen. Stopping on another length keeps the erase and the indexing
    // below in range.
    ASSERT_EQ(code.size(), 9u);
    code.erase(4, 1);
    SCOPED_TRACE(code);
    EXPECT_TRUE(PublicCodeValid(code));
    for (size_t pos = 0; pos < code.size(); ++pos) {
      std::string changed = code;
      // The shift is 1 + i % 31, from 1 to 31, so modulo 32 it never lands on the old symbol. In
      // round 0 a 0 becomes 1, and Z, at index 31, wraps round to 0. The check must catch one
      // changed symbol at every position, the check character included.
      changed[pos] = kAlphabet[(kAlphabet.find(code[pos]) + 1 + i % 31) % 32];
      EXPECT_FALSE(PublicCodeValid(changed)) << changed;
    }
    std::string swapped = code;
    std::swap(swapped[0], swapped[1]);
    // Two equal leading symbols swap into the same code, which is still valid and would prove
    // nothing.
    if (swapped != code) {
      // Luhn mod N misses one swap of neighbours: its first and last
      // symbols ("0Z" and "Z0"), which random codes begin with now and then.
      bool blind = swapped.starts_with("0Z") || swapped.starts_with("Z0");
      EXPECT_EQ(PublicCodeValid(swapped), blind) << swapped;
    }
    EXPECT_FALSE(PublicCodeValid(t->accountCode));  // with its hyphen
    EXPECT_FALSE(PublicCodeValid(code.substr(0, 7)));
    std::string lower = code;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A code made of digits alone has no separate lower-case form and stays valid.
    if (lower != code) {
      EXPECT_FALSE(PublicCodeValid(lower)) << lower;
    }
  }
  // I, L, O and U are not in the alphabet, and look-alikes are not read as digits either: with O
  // taken as 0, 0000000O would be 00000000, whose check character is right.
  for (std::string_view bad : {"0000000I", "0000000L", "0000000O", "0000000U", ""}) {
    EXPECT_FALSE(PublicCodeValid(bad)) << bad;
  }
  // The service's own check character agrees on every code of this family.
  for (char a : kAlphabet) {
    // Starting from a std::string makes + append the character; with a bare literal it would move
    // a pointer. With six symbols fixed, the 32 choices of the seventh give 32 different check
    // characters, so each symbol is tried as one.
    std::string seven = std::string("K7M2Q9") + a;
    EXPECT_TRUE(PublicCodeValid(seven + tools::fakeservice::PublicCodeCheck(seven))) << seven;
  }
  // The one swap the check cannot see, whatever follows.
  std::string blind = "0ZK7M2Q";
  blind += tools::fakeservice::PublicCodeCheck(blind);
  ASSERT_TRUE(PublicCodeValid(blind));
  // Z has the value 31 and 0 the value 0. Doubling 31 gives 62, which is 1 and 30 in base 32, with
  // the digit sum 31 again; doubling 0 gives 0. The pair therefore adds 31 in either order, and
  // the old check character still fits.
  std::swap(blind[0], blind[1]);
  EXPECT_TRUE(PublicCodeValid(blind)) << blind;
}

}  // namespace
}  // namespace sonavel::analytics
