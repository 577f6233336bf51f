// The listening statistics as the settings window and the statistics share
// cards read them: four periods of the usage report, each with its days and
// its genres in both catalog languages and their genre scenes.
//
//   ui::Usage u = shell.UsageSnapshot();
//   if (u.Ready && u.Error.empty()) render(u.Week);
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonavel::ui {

struct UsageValues {
  int64_t BytesReceived = 0;
  int64_t PlayTimeSeconds = 0;
  int64_t TrackChanges = 0;
  int64_t StationCount = 0;
  int64_t GenreCount = 0;
  bool operator==(const UsageValues&) const = default;
};

struct UsageDay {
  std::string Day;  // year-month-day, UTC
  int64_t BytesReceived = 0;
  int64_t PlayTimeSeconds = 0;
  int64_t TrackChanges = 0;
  bool operator==(const UsageDay&) const = default;
};

struct UsageGenre {
  std::string ID;
  std::string En, Ru;  // the genre's names
  std::string Scene;   // its genre scene; "" when none
  int64_t Nanos = 0;
  bool operator==(const UsageGenre&) const = default;
};

struct UsageReport {
  UsageValues Values;
  std::vector<UsageDay> Days;  // ascending
  int64_t PlayTimeNanos = 0;
  std::vector<UsageGenre> Genres;  // largest first
  bool operator==(const UsageReport&) const = default;
};

struct Usage {
  bool Ready = false;  // false until the first snapshot
  std::string Error;   // the latest statistics failure; "" when none
  UsageReport Today, Week, Month, AllTime;
  bool operator==(const Usage&) const = default;
};

}  // namespace sonavel::ui
