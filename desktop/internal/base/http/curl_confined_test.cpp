// The HTTP client is the only place that may use curl: every other file
// reaches the network through it, and so through its hooks and the gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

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

// The files under `root` that include or link curl, outside the client's
// own folder. Only the build folders at the top are left out.
std::vector<std::string> CurlOutsideClient(const fs::path& root) {
  const fs::path home = root / "desktop/internal/base/http";
  std::vector<std::string> offenders;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (it->is_directory()) {
      bool buildDir = it.depth() == 0 && name.starts_with("build");
      if (name == ".git" || buildDir) it.disable_recursion_pending();
      continue;
    }
    std::string ext = p.extension().string();
    bool source = ext == ".h" || ext == ".hh" || ext == ".hpp" || ext == ".cc" || ext == ".cpp" ||
                  ext == ".cxx" || ext == ".c" || ext == ".inc" || ext == ".ipp";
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
  std::sort(offenders.begin(), offenders.end());
  return offenders;
}

TEST(CurlConfinedTest, NoOtherFileIncludesOrLinksCurl) {
  const fs::path root = SONAVEL_SOURCE_DIR;  // compiled in by the build
  EXPECT_THAT(CurlOutsideClient(root), ::testing::IsEmpty());
}

TEST(CurlConfinedTest, TheScanMissesNoFolder) {
  ::sonavel::testing::TempDir dir;
  const std::string use = "#include <curl/curl.h>\n";
  dir.Write("desktop/internal/base/http/client.cpp", use);  // the one allowed place
  dir.Write("build/_deps/x.cpp", use);                      // build output
  dir.Write("build-asan/x.cpp", use);                       // build output
  dir.Write("desktop/internal/buildinfo/x.cpp", use);       // a folder like any other
  dir.Write("desktop/internal/base/http/sub/y.hh", "  #  include \"curl/easy.h\"\n");
  dir.Write("tools/z.cxx", "// #include <curl/curl.h> in a comment\n");
  dir.Write("desktop/internal/foo/CMakeLists.txt", "target_link_libraries(x PkgConfig::CURL)\n");
  EXPECT_THAT(CurlOutsideClient(dir.Path()),
              ::testing::ElementsAre("desktop/internal/base/http/sub/y.hh",
                                     "desktop/internal/buildinfo/x.cpp",
                                     "desktop/internal/foo/CMakeLists.txt"));
}

}  // namespace
