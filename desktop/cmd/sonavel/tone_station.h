// For road tests: the station "Tone" on a loopback stream address, saved in
// the guest library of a program's configuration folder and approved for the
// local network, as a person who added it and allowed it leaves it. Settings
// given are stored beside it, as the settings window stores them. Stations
// of the person's own saved as favourites, as the add form leaves them.
//
//   const std::string id = road::seedToneStation(d.config(), icecast_->Url("/tone.mp3"));
//   ... handOver(d, "sonavel://station/" + id);
//   const std::string fav = road::seedToneFavorite(d.config(), icecast_->Url("/tone.mp3"));
//   const auto ids = road::seedFavorites(d.config(), {{"Alpha", url}, {"Bravo", url}});
//
// Threads: the test thread, before the program of that folder starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "library/partition.h"
#include "shell/content/localnet_gate.h"

namespace sonavel::startup::road {

// The station's identifier; empty (with a failure recorded) when the
// library could not take it.
inline std::string seedToneStation(
    const std::filesystem::path& config, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
  auto store = library::OpenGuestPartition(config / "partitions");
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  if (!store) return "";
  for (const auto& [key, value] : settings) {
    EXPECT_TRUE((*store)->SetSetting(key, value).has_value()) << key;
  }
  auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = url});
  EXPECT_TRUE(cs.has_value()) << cs.error().Text();
  EXPECT_TRUE((*store)->Close().has_value());
  if (!cs) return "";
  shell::LocalNetworkGate(config, {}).approve(cs->ID, url);
  return cs->ID;
}

// Each station (its name and address) saved in the guest library of the
// configuration folder `config` and made a favourite, in the order given;
// their identifiers in that order. Fewer (with a failure recorded) when the
// library could not take one.
inline std::vector<std::string> seedFavorites(
    const std::filesystem::path& config,
    const std::vector<std::pair<std::string, std::string>>& stations) {
  std::vector<std::string> ids;
  auto store = library::OpenGuestPartition(config / "partitions");
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  if (!store) return ids;
  for (const auto& [name, url] : stations) {
    auto cs = (*store)->SaveCustomStation({.Name = name, .InputURL = url});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    if (!cs) break;
    auto fav = (*store)->AddFavorite(cs->ID, {.Name = name});
    EXPECT_TRUE(fav.has_value()) << name << ": " << fav.error().Text();
    if (!fav) break;
    ids.push_back(cs->ID);
  }
  auto closed = (*store)->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
  if (!closed) ids.clear();
  return ids;
}

// The station "Tone" at `url` as a favourite, approved for the local
// network; its identifier, empty (with a failure recorded) when the library
// could not take it.
inline std::string seedToneFavorite(const std::filesystem::path& config, const std::string& url) {
  const std::vector<std::string> ids = seedFavorites(config, {{"Tone", url}});
  if (ids.empty()) return "";
  shell::LocalNetworkGate(config, {}).approve(ids[0], url);
  return ids[0];
}

}  // namespace sonavel::startup::road
