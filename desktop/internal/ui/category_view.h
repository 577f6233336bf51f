// The discovery categories as the shell hands them to the panel (the
// `Categories` hook) and the commands the panel sends back.
//
//   panel.Categories = [&] { return std::optional(toView(bridge.categoryView())); };
//   if (auto* cc = dynamic_cast<ui::categoryCommands*>(panel.cmd)) cc->OpenCategory("news", "DE");
//
// The records are plain values; the hook returns a fresh copy per call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/station.h"
#include "ui/status.h"

namespace sonavel::ui {

struct CategoryGenre {
  std::string ID;
  int64_t Count = 0;
  bool operator==(const CategoryGenre&) const = default;
};

// The podcasts of the open category in one podcast language.
struct CategoryShows {
  std::string Lang;
  bool Loading = false;
  bool LoadingMore = false;
  std::string Err;  // a short code; empty without a failure
  std::vector<PodShow> Shows;
  bool More = false;
};

// The open category: its members loaded so far and its podcasts.
struct CategoryPage {
  std::string ID, Country;
  int64_t Total = 0;
  std::vector<catalog::Station> Stations;
  bool StationsLoading = false;
  CategoryShows Podcasts;
};

struct CategoryView {
  std::string Revision;
  bool Ready = false;
  std::map<std::string, int64_t> Radio;  // members by category; missing: 0
  std::vector<CategoryGenre> Genres;
  bool PodcastsOffered = false;
  std::shared_ptr<const CategoryPage> Page;  // none: no category is open
};

// What the category screens ask of the shell; each returns at once.
class categoryCommands {
 public:
  virtual ~categoryCommands() = default;
  virtual void CloseCategory() = 0;
  virtual void LoadCategories(const std::string& revision) = 0;
  virtual void LoadCategoryPodcasts(const std::string& id, const std::string& lang, bool more) = 0;
  virtual void MoreCategoryStations(const std::string& id, int64_t wanted) = 0;
  virtual void OpenCategory(const std::string& id, const std::string& country) = 0;
};

}  // namespace sonavel::ui
