// For road tests: the station "Tone" on a loopback stream address, saved in
// the guest library of a program's configuration folder and approved for the
// local network, as a person who added it and allowed it leaves it. Settings
// given are stored beside it, as the settings window stores them.
//
//   const std::string id = road::seedToneStation(d.config(), icecast_->Url("/tone.mp3"));
//   ... handOver(d, "sonavel://station/" + id);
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

}  // namespace sonavel::startup::road
