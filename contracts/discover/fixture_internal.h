// Deterministic candidate sets and signals for the composer's tests and
// benchmark. Private to this component's tests.
#pragma once

#include <string>
#include <vector>

#include "contracts/discover/compose.h"

namespace sonavel::contracts::discover::fixture {

// The order matters: MakeSignals picks stations whose index is 0 or 3 modulo 12 and counts on
// those places being rock and news. Adding, removing or moving a genre changes what the fixture's
// listener has heard.
inline const std::vector<std::string> kGenres = {"rock",       "pop",       "jazz",  "news",
                                                 "talk",       "sports",    "humor", "culture",
                                                 "electronic", "classical", "folk",  "metal"};
inline const std::vector<std::string> kCategories = {"news", "comedy", "history", "science",
                                                     "tech", "music",  "sports",  "kids"};
// The empty text at the end gives some stations, shows and episodes no language.
inline const std::vector<std::string> kLangs = {"en", "ru", "de", ""};
inline const std::vector<std::string> kCountries = {"DE", "RU", "US", "FR"};

// Serves genres and categories alike, by position: rock (0) is music, pop (1) is speech and jazz
// (2) has no group.
inline std::string Group(size_t i) { return i % 3 == 0 ? "music" : i % 3 == 1 ? "speech" : ""; }

inline Candidates Make(size_t stations, size_t shows, size_t episodes) {
  Candidates c;
  for (size_t i = 0; i < kGenres.size(); ++i) {
    c.Genres.push_back(
        {kGenres[i], Group(i), {{"en", "Genre " + kGenres[i]}, {"ru", "Жанр " + kGenres[i]}}});
  }
  // Odd positions get no names at all and even ones only an English name, so "comedy" (1) has no
  // translation to show while "news" (0) has one.
  for (size_t i = 0; i < kCategories.size(); ++i) {
    c.Categories.push_back(
        {kCategories[i], Group(i),
         i % 2 ? std::map<std::string, std::string>{}
               : std::map<std::string, std::string>{{"en", "Category " + kCategories[i]}}});
  }
  for (size_t i = 0; i < stations; ++i) {
    // The two genres always differ, since 6i + 3 is never a multiple of 12; st_1 gets pop and
    // folk. Language changes every 3 stations and country every 5, so the combinations vary. st_0,
    // st_11, st_22 and so on are unhealthy.
    c.Stations.push_back(
        Station{.ID = "st_" + std::to_string(i),
                .Name = "Station " + std::to_string(i),
                .Genres = {kGenres[i % kGenres.size()], kGenres[(i * 7 + 3) % kGenres.size()]},
                .Language = kLangs[(i / 3) % kLangs.size()],
                .Country = kCountries[(i / 5) % kCountries.size()],
                .Popularity = static_cast<int64_t>((i * 7919) % 1000),
                .Healthy = i % 11 != 0});
  }
  for (size_t i = 0; i < shows; ++i) {
    c.Shows.push_back(Show{.Key = "show" + std::to_string(i),
                           .Name = "Show " + std::to_string(i),
                           .Author = i % 2 ? "Author" : "",
                           .FeedURL = "https://feeds.example/" + std::to_string(i),
                           .Categories = {kCategories[i % kCategories.size()]},
                           .Language = kLangs[(i / 2) % kLangs.size()],
                           .Trend = static_cast<int64_t>((i * 104729) % 500)});
  }
  for (size_t i = 0; i < episodes; ++i) {
    // With no shows the modulus is 1, which avoids a division by zero; the episodes then name
    // "show0", which is not among the shows. An episode's category follows its own index, so it
    // can differ from that of its show.
    const size_t show = (i * 13) % (shows ? shows : 1);
    c.Episodes.push_back(Episode{.Key = "ep" + std::to_string(i),
                                 .ShowKey = "show" + std::to_string(show),
                                 .Name = "Episode " + std::to_string(i),
                                 .ShowName = "Show " + std::to_string(show),
                                 .FeedURL = "https://feeds.example/" + std::to_string(show),
                                 .Categories = {kCategories[(i + 1) % kCategories.size()]},
                                 .Language = kLangs[i % kLangs.size()],
                                 .Trend = static_cast<int64_t>((i * 31) % 200),
                                 .DurationSeconds = static_cast<int64_t>(600 + i)});
  }
  return c;
}

// `days` days of listening before `today` over the fixture's stations and
// shows, with favourites, follows and a continue list.
inline Signals MakeSignals(const std::string& today, int days, size_t stations, size_t shows) {
  // Needs a valid day text, at least 12 stations and at least one show, because the parsed day is
  // dereferenced and both counts end up in a modulus. Ages start at 1, so `today` itself has no
  // listening.
  Signals s;
  for (int age = 1; age <= days; ++age) {
    DaySignals d{.Day = dayString(*dayNumber(today) - age)};
    for (size_t k = 0; k < 6; ++k) {
      // Only rock and news stations (index 0 and 3 modulo 12), so that the
      // other genres stay new to the listener.
      const size_t i =
          ((static_cast<size_t>(age) * 31 + k * 17) % (stations / 12)) * 12 + (k % 2 ? 3 : 0);
      // With 120 stations, age 1 gives st_12 (rock) for k = 0 and st_99 (news) for k = 1. Seconds
      // run from 120 to 720, so a single day already passes the 300 seconds that BuildProfile asks
      // for.
      d.Stations.push_back({"st_" + std::to_string(i),
                            static_cast<int64_t>(120 * (k + 1)),
                            {kGenres[i % kGenres.size()]},
                            kLangs[(i / 3) % kLangs.size()]});
    }
    // Ages 3, 6, 9 and 12 add news, jazz, pop and rock. On such a day the profile takes its genre
    // weights from this entry and leaves the stations' genres aside.
    if (age % 3 == 0) d.Genres.push_back({kGenres[static_cast<size_t>(age) % 4], 900});
    const size_t show = (static_cast<size_t>(age) * 7) % shows;
    d.Episodes.push_back({.ShowKey = "show" + std::to_string(show),
                          .Seconds = 1200,
                          .Categories = {kCategories[show % kCategories.size()]}});
    s.Days.push_back(std::move(d));
  }
  s.Favorites = {{"st_3", {"news"}, "ru"}, {"st_10", {"rock"}, "en"}};
  s.LastStation = StationRef{"st_3", {}, ""};
  s.Follows = {{.Key = "show2", .Categories = {"history"}, .Language = "en"}};
  // One entry of each kind that the profile accepts; another kind would make it refuse the
  // signals.
  s.Continue = {{.Kind = "episode", .Key = "show4", .Categories = {"science"}},
                {.Kind = "station", .Key = "st_5"}};
  return s;
}

}  // namespace sonavel::contracts::discover::fixture
