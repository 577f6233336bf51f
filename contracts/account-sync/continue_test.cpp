#include "contracts/account-sync/continue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/account-sync/records.h"

namespace sonavel::contracts::accountsync {
namespace {

const std::string kEp1(64, 'a');
const std::string kEp2(64, 'b');
const std::string kShow(64, 'c');

std::string T(int hour, int minute = 0) {
  return fmt::format("2024-05-01T{:02}:{:02}:00Z", hour, minute);
}

ContinueEntry Station(std::string id, std::string playedAt) {
  return {.Kind = "station", .ID = std::move(id), .PlayedAt = std::move(playedAt)};
}

ContinueEntry Episode(std::string id, std::string playedAt, std::string title = "Ep",
                      std::string posMs = "", std::string posAt = "") {
  return {.Kind = "episode",
          .ID = std::move(id),
          .PlayedAt = std::move(playedAt),
          .ShowKey = kShow,
          .FeedURL = "https://feeds.example/f",
          .Title = std::move(title),
          .PositionMs = std::move(posMs),
          .PositionAt = std::move(posAt)};
}

std::string EntryJSON(const std::string& members) { return "{" + members + "}"; }
std::string StationJSON(const std::string& id, const std::string& at,
                        const std::string& more = "") {
  return EntryJSON(R"("kind":"station","id":")" + id + R"(","playedAt":")" + at + "\"" + more);
}
std::string EpisodeJSON(const std::string& more, const std::string& id = kEp1) {
  return EntryJSON(R"("kind":"episode","id":")" + id + R"(","playedAt":")" + T(10) +
                   R"(","showKey":")" + kShow +
                   R"(","feedURL":"https://feeds.example/f","title":"Ep")" + more);
}

TEST(ContinueEntry, Table) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"station", StationJSON("st_1", T(10)), true},
      {"custom station", StationJSON("cs_1", T(10)), true},
      {"saved-track id", StationJSON("trk_1", T(10)), false},
      {"station with title", StationJSON("st_1", T(10), R"(,"title":"x")"), false},
      {"episode", EpisodeJSON(""), true},
      {"episode with everything",
       EpisodeJSON(
           R"(,"showTitle":"Show","artworkURL":"https://img.example/a.png","durationMs":"9007199254740992","positionMs":"0","positionAt":")" +
           T(9) + "\""),
       true},
      {"duration above 2^53", EpisodeJSON(R"(,"durationMs":"9007199254740993")"), false},
      {"duration 007", EpisodeJSON(R"(,"durationMs":"007")"), false},
      {"duration as number", EpisodeJSON(R"(,"durationMs":5)"), false},
      {"position without stamp", EpisodeJSON(R"(,"positionMs":"5")"), false},
      {"artwork over http", EpisodeJSON(R"(,"artworkURL":"http://img.example/a.png")"), false},
      {"artwork HTTPS capitals", EpisodeJSON(R"(,"artworkURL":"HTTPS://img.example/a.png")"),
       false},
      {"uuid show key",
       EpisodeJSON("").replace(EpisodeJSON("").find(kShow), 64,
                               "123e4567-e89b-12d3-a456-426614174000"),
       true},
      {"episode id in uuid form", EpisodeJSON("", "123e4567-e89b-12d3-a456-426614174000"), false},
      {"fractional stamp", StationJSON("st_1", "2024-05-01T10:00:00.5Z"), false},
      {"offset stamp", StationJSON("st_1", "2024-05-01T10:00:00+00:00"), false},
      {"lower-case z", StationJSON("st_1", "2024-05-01T10:00:00z"), false},
      {"29 February 2024", StationJSON("st_1", "2024-02-29T12:00:00Z"), true},
      {"29 February 2023", StationJSON("st_1", "2023-02-29T12:00:00Z"), false},
      {"other kind", EntryJSON(R"("kind":"album","id":"st_1","playedAt":")" + T(1) + "\""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(continueEntry(c.json).has_value(), c.ok) << c.name;
}

TEST(ContinueEntries, OrderAndCount) {
  auto list = [](std::vector<std::string> e) {
    std::string s = "[";
    for (size_t i = 0; i < e.size(); ++i) s += (i ? "," : "") + e[i];
    return s + "]";
  };
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i) six.push_back(StationJSON("st_" + std::to_string(i + 1), T(20 - i)));
  EXPECT_FALSE(continueEntries(list(six)));
  six.pop_back();
  auto five = continueEntries(list(six));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 5u);
  EXPECT_EQ((*five)[0].at("id"), "st_1");
  EXPECT_TRUE(continueEntries("[]"));
  EXPECT_FALSE(continueEntries("null"));
  // Equal playedAt: the episode before the station, the smaller id first.
  EXPECT_TRUE(continueEntries(list({EpisodeJSON(""), StationJSON("st_1", T(10))})));
  EXPECT_FALSE(continueEntries(list({StationJSON("st_1", T(10)), EpisodeJSON("")})));
  EXPECT_TRUE(continueEntries(list({StationJSON("st_1", T(10)), StationJSON("st_2", T(10))})));
  EXPECT_FALSE(continueEntries(list({StationJSON("st_2", T(10)), StationJSON("st_1", T(10))})));
  EXPECT_FALSE(continueEntries(list({StationJSON("st_1", T(10)), StationJSON("st_1", T(10))})));
  EXPECT_TRUE(continueEntries(list({StationJSON("st_1", T(11)), StationJSON("st_1", T(10))})));
}

TEST(MergeContinue, Table) {
  struct Case {
    const char* name;
    std::optional<ContinueList> base;
    std::string cleared;
    std::vector<ContinueEntry> entries;
    ContinueList want;
  } cases[] = {
      {"nothing at all", std::nullopt, "", {}, ContinueList{}},
      {"later incoming keeps the base position",
       ContinueList{"", {Episode(kEp1, T(10), "Old", "600000", T(10))}},
       "",
       {Episode(kEp1, T(11), "New", "300000", T(9))},
       ContinueList{"", {Episode(kEp1, T(11), "New", "600000", T(10))}}},
      {"equal incoming leaves the held entry",
       ContinueList{"", {Episode(kEp1, T(10), "Held", "1", T(8))}},
       "",
       {Episode(kEp1, T(10), "Incoming", "2", T(8))},
       ContinueList{"", {Episode(kEp1, T(10), "Held", "1", T(8))}}},
      {"equal incoming with a later position",
       ContinueList{"", {Episode(kEp1, T(10), "Held", "1", T(8))}},
       "",
       {Episode(kEp1, T(10), "Incoming", "2", T(9))},
       ContinueList{"", {Episode(kEp1, T(10), "Held", "2", T(9))}}},
      {"a position beats none",
       ContinueList{"", {Episode(kEp1, T(12), "Held")}},
       "",
       {Episode(kEp1, T(10), "Older", "7", T(9))},
       ContinueList{"", {Episode(kEp1, T(12), "Held", "7", T(9))}}},
      {"later of two equal base entries wins",
       ContinueList{"", {Episode(kEp1, T(10), "First"), Episode(kEp1, T(10), "Second")}},
       "",
       {},
       ContinueList{"", {Episode(kEp1, T(10), "Second")}}},
      {"cleared at an entry's stamp drops it",
       std::nullopt,
       T(10),
       {Station("st_1", T(10)), Station("st_2", T(10, 1))},
       ContinueList{T(10), {Station("st_2", T(10, 1))}}},
      {"a later clearing drops the base's older entries",
       ContinueList{T(1), {Station("st_1", T(5)), Station("st_2", T(8))}},
       T(6),
       {},
       ContinueList{T(6), {Station("st_2", T(8))}}},
      {"the base's later clearing holds",
       ContinueList{T(9), {}},
       T(6),
       {Station("st_1", T(8))},
       ContinueList{T(9), {}}},
      {"normal order and five newest",
       std::nullopt,
       "",
       {Station("st_1", T(1)), Station("st_2", T(2)), Station("st_3", T(3)), Station("st_4", T(4)),
        Station("st_5", T(5)), Station("st_6", T(6)), Episode(kEp2, T(6))},
       ContinueList{"",
                    {Episode(kEp2, T(6)), Station("st_6", T(6)), Station("st_5", T(5)),
                     Station("st_4", T(4)), Station("st_3", T(3))}}},
  };
  for (const Case& c : cases) {
    ContinueList got = MergeContinue(c.base, c.cleared, c.entries);
    EXPECT_EQ(got, c.want) << c.name << "\n" << ContinueListJSON(got);
  }
}

TEST(ContinueList, MergedListIsValidRecordData) {
  ContinueList merged = MergeContinue(ContinueList{T(1), {Station("st_1", T(5))}}, "",
                                      {Episode(kEp1, T(6), "Ep", "5", T(6))});
  auto canon = NormalizeRecordData("continueList", "desktop", "current", ContinueListJSON(merged));
  ASSERT_TRUE(canon.has_value()) << ContinueListJSON(merged);
  EXPECT_EQ(
      *canon,
      R"({"clearedAt":"2024-05-01T01:00:00Z","entries":[{"feedURL":"https://feeds.example/f","id":")" +
          kEp1 +
          R"(","kind":"episode","playedAt":"2024-05-01T06:00:00Z","positionAt":"2024-05-01T06:00:00Z","positionMs":"5","showKey":")" +
          kShow +
          R"(","title":"Ep"},{"id":"st_1","kind":"station","playedAt":"2024-05-01T05:00:00Z"}]})");
  EXPECT_EQ(ContinueListJSON(ContinueList{}), R"({"entries":[]})");
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
