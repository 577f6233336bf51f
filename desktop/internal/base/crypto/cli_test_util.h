// Test helpers: a scratch folder and the openssl command-line tool, used as
// an independent reader of what this library writes.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sonavel::base::crypto::testutil {

// A fresh folder under the system temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "crypto-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `content` to `name` inside the folder and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary).write(content.data(), content.size());
    return p;
  }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;     // exit status, -1 when it could not run
  std::string output;  // standard output and standard error
};

// Runs a shell command line.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  const int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool HaveOpensslCli() { return Run("openssl version").status == 0; }

}  // namespace sonavel::base::crypto::testutil
