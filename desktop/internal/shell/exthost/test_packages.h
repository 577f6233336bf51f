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

}  // namespace sonavel::shell::testutil
