// Signed test packages of the C test plugins, for tests that run them in
// the real plugin host program (SONAVEL_EXTHOST_FIXTURES names the folder
// of the built modules).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "pluginpkg/testsupport/package_builder.h"

namespace sonavel::shell::testutil {

// The built test module `name` ("ext_guest", "ext_window", ...).
inline std::string testModule(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_EXTHOST_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A package with a window: the label "Radio" opens "Radio Guide" with its
// rows view (rows r1 "Radio One" and r2 "Radio Two"; a press renames r1
// "Pressed <n>"); its plugin logs what it hears under the string "events":
// "open", "closed", "press:<row>@<revision>", comma separated.
inline pluginpkg::testsupport::PackageBuilder windowPackage(
    const std::string& id,
    pluginpkg::testsupport::PackageBuilder b = pluginpkg::testsupport::PackageBuilder()) {
  b.Manifest["id"] = id;
  b.Manifest["name"] = "Radio Guide";
  b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish"};
  b.Manifest["contributions"]["data"] = {"rows", "events"};
  b.Manifest["contributions"]["window"] = {{"label", "Radio"}};
  b.Contributions["data"] = {{{"id", "rows"}, {"type", "list.rows/1"}},
                             {{"id", "events"}, {"type", "string"}}};
  b.Module = testModule("ext_window");
  return b;
}

// The window package with media: "media.play" from https://media.example.org
// (mp4 only) and the video view "clip", which the plugin publishes from
// there and then from a host it may not play from.
inline pluginpkg::testsupport::PackageBuilder videoPackage(const std::string& id) {
  pluginpkg::testsupport::PackageBuilder b = windowPackage(id);
  b.Manifest["permissions"] = {"state.own", "ui.publish", "media.play"};
  b.Manifest["contributions"]["data"] = {"rows", "events", "clip"};
  b.Manifest["media"] = {{{"origin", "https://media.example.org"}, {"kinds", {"mp4"}}}};
  b.Contributions["data"].push_back({{"id", "clip"}, {"type", "video.player/1"}});
  return b;
}

// A package whose plugin asks the network through its run's broker
// (ext_fetch): the granted JSON endpoints "hello" (GET
// https://api.example.org/v1/hello) and "inside" (GET
// https://inside.example.org/v1/hello), asked at its start and at each
// opening of its window "Fetch"; it logs what came back under the string
// "events" ("hello:200", "inside:permission_denied", "open", ...).
inline pluginpkg::testsupport::PackageBuilder fetchPackage(const std::string& id) {
  pluginpkg::testsupport::PackageBuilder b;
  b.Manifest["id"] = id;
  b.Manifest["name"] = "Fetch";
  b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
  b.Manifest["services"]["requires"]["sonavel.network"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish", "network.request"};
  // A window shows at least one view: "rows", which stays unpublished.
  b.Manifest["contributions"]["data"] = {"events", "rows"};
  b.Manifest["contributions"]["window"] = {{"label", "Fetch"}};
  auto endpoint = [](const char* name, const char* origin) {
    return nlohmann::json{{"id", name},
                          {"origin", origin},
                          {"path", "/v1/hello"},
                          {"method", "GET"},
                          {"query", nlohmann::json::array()},
                          {"response", "json"}};
  };
  b.Manifest["endpoints"] = {endpoint("hello", "https://api.example.org"),
                             endpoint("inside", "https://inside.example.org")};
  b.Contributions["data"] = {{{"id", "events"}, {"type", "string"}},
                             {{"id", "rows"}, {"type", "list.rows/1"}}};
  b.Module = testModule("ext_fetch");
  return b;
}

// A package with the window "TV" and one video view `view` (ext_video):
// "clip" plays https://media.example.org/clip.mp4, "stream" the HLS copy
// https://media.example.org/hls/index.m3u8 ("media.play" from that origin,
// both kinds). Its plugin logs under the string "events" "open", "closed"
// and the video reports it hears ("playing", "paused", "ended", "failed").
inline pluginpkg::testsupport::PackageBuilder mediaPackage(const std::string& id,
                                                           const std::string& view) {
  pluginpkg::testsupport::PackageBuilder b;
  b.Manifest["id"] = id;
  b.Manifest["name"] = "TV";
  b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish", "media.play"};
  b.Manifest["contributions"]["data"] = {"events", view};
  b.Manifest["contributions"]["window"] = {{"label", "TV"}};
  b.Manifest["media"] = {{{"origin", "https://media.example.org"}, {"kinds", {"mp4", "hls"}}}};
  b.Contributions["data"] = {{{"id", "events"}, {"type", "string"}},
                             {{"id", view}, {"type", "video.player/1"}}};
  b.Module = testModule("ext_video");
  return b;
}

// A visualizer package with the one provider "viz" running `module`
// ("ext_painter" answers every analysis frame with one circle).
inline pluginpkg::testsupport::PackageBuilder visualPackage(const std::string& id,
                                                            const std::string& module) {
  pluginpkg::testsupport::PackageBuilder b;
  b.Manifest["id"] = id;
  b.Manifest["services"] = {{"requires", {{"sonavel.analysis", 1}}},
                            {"optional", nlohmann::json::object()}};
  b.Manifest["permissions"] = {"analysis.read"};
  b.Manifest["contributions"] = {
      {"providers", {{{"id", "viz"}, {"role", "visualizer"}, {"version", 1}}}},
      {"data", nlohmann::json::array()},
      {"settings", nlohmann::json::array()}};
  b.Contributions = {{"schemaVersion", 1},
                     {"providers",
                      {{{"id", "viz"},
                        {"role", "visualizer"},
                        {"request", "visual.frame/1"},
                        {"result", "visual.draw/1"}}}},
                     {"data", nlohmann::json::array()},
                     {"settings", nlohmann::json::array()}};
  b.Module = testModule(module);
  return b;
}

}  // namespace sonavel::shell::testutil
