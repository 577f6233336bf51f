#include "testing/temp_dir.h"

#include "testing/lifetime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace sonavel::testing {

namespace fs = std::filesystem;

namespace {

fs::path DefaultParent() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* env = std::getenv(name);
    if (env != nullptr && *env != '\0') return env;
  }
  return "/tmp";
}

// A run of the suite (scripts/run-tests) names the test behind a folder
// left in its temporary folder, which is most often one a process of that
// test wrote into again after the test had removed it.
void RecordMaker(const fs::path& dir) {
  const char* record = std::getenv("SONAVEL_TEST_FOLDERS");
  if (record == nullptr || *record == '\0') return;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string line =
      dir.filename().string() + '\t' +
      (t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("(outside a test)")) +
      '\n';
  int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write of a short line to a file opened for appending: the lines of
  // the run's processes do not mix.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace

TempDir::TempDir() : TempDir(DefaultParent()) {}

TempDir::TempDir(const fs::path& parent) {
  std::string templ = (parent / "sonavel-XXXXXX").string();
  // mkdtemp makes the folder 0700, which is what private folders need anyway.
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "testing: make temporary folder under " << parent << ": "
                  << std::strerror(errno);
    return;
  }
  path_ = fs::absolute(templ);
  RecordMaker(path_);
  // A fixture kept for the whole program is never destroyed: its folder
  // goes when the program exits.
  TrackFolder(path_);
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  UntrackFolder(path_);
  path_.clear();
}

fs::path TempDir::Write(std::string_view rel, std::string_view content) const {
  fs::path p = path_ / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) ADD_FAILURE() << "testing: write " << p << " failed";
  return p;
}

std::string TempDir::Read(std::string_view rel) const {
  fs::path p = path_ / rel;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "testing: read " << p << ": " << std::strerror(errno);
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

fs::path TempDir::MakeDir(std::string_view rel) const {
  fs::path p = path_ / rel;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) ADD_FAILURE() << "testing: make folder " << p << ": " << ec.message();
  return p;
}

bool TempDir::Exists(std::string_view rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path_ / rel, ec));
}

}  // namespace sonavel::testing
