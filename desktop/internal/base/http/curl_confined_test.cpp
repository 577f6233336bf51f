// The HTTP client is the only place that may use curl: every other file
// reaches the network through it, and so through its hooks and the gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A line "#include <curl/…>" or "# include "curl/…"".
bool IncludesCurl(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = SkipBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("#")) continue;
    line = SkipBlanks(line.substr(1));
    if (!line.starts_with("include")) continue;
    line = SkipBlanks(line.substr(7));
    if (line.starts_with("<curl/") || line.starts_with("\"curl/")) return true;
  }
  return false;
}

bool LinksCurl(std::string_view text) {
  for (std::string_view name : {"PkgConfig::CURL", "CURL::libcurl", "-lcurl"}) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

TEST(CurlConfinedTest, NoOtherFileIncludesOrLinksCurl) {
  const fs::path root = SONAVEL_SOURCE_DIR;  // compiled in by the build
  const fs::path home = fs::path(root) / "desktop/internal/base/http";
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
    if ((source && IncludesCurl(s)) || (cmake && LinksCurl(s))) {
      offenders.push_back(fs::relative(p, root).string());
    }
  }
  EXPECT_TRUE(offenders.empty()) << "curl outside desktop/internal/base/http: "
                                 << ::testing::PrintToString(offenders);
}

}  // namespace
