// The HTTP client is the only place that may use curl: every other file
// reaches the network through it, and so through its hooks and the gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(CurlConfinedTest, NoOtherFileIncludesOrLinksCurl) {
  const char* root = std::getenv("SONAVEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "SONAVEL_SOURCE_DIR is not set";
  const fs::path home = fs::path(root) / "desktop/internal/base/http";
  // An include of any curl header, or a link to the curl package, in any
  // source or build file.
  const std::regex include(R"(#\s*include\s*[<"]curl/)");
  const std::regex link(R"(PkgConfig::CURL\b|\bCURL::libcurl\b|-lcurl\b)");
  std::vector<std::string> offenders;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory()) {
      if (name == ".git" || name.starts_with("build")) it.disable_recursion_pending();
      continue;
    }
    std::string ext = p.extension().string();
    bool source = ext == ".h" || ext == ".hpp" || ext == ".cc" || ext == ".cpp" || ext == ".c";
    bool cmake = name == "CMakeLists.txt" || ext == ".cmake";
    if (!source && !cmake) continue;
    if (p.parent_path() == home) continue;
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if ((source && std::regex_search(s, include)) || (cmake && std::regex_search(s, link))) {
      offenders.push_back(fs::relative(p, root).string());
    }
  }
  EXPECT_TRUE(offenders.empty()) << "curl outside desktop/internal/base/http: "
                                 << ::testing::PrintToString(offenders);
}

}  // namespace
