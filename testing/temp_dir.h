// A private temporary folder for one test, removed with everything in it when
// the object goes away.
//
//   TempDir dir;                                   // /tmp/sonavel-Ab12Cd (mode 0700)
//   std::filesystem::path cfg = dir.Write("conf/a.toml", "x = 1\n");
//   Store store(dir / "db.sqlite");
//   EXPECT_EQ(dir.Read("out/log.txt"), "started\n");
//
// The folder is made under $TEST_TMPDIR when that is set, else under
// $TMPDIR, else under /tmp. One the object never removes (a fixture kept for
// the whole program) is removed when the program exits normally.
// Relative names given to the helpers are taken below the folder; parents are
// made as needed. The helpers report a failed file operation as a non-fatal
// gtest failure naming the file (the test keeps running with an empty value),
// so a test reads like plain code and still says what went wrong.
//
// Thread safety: a TempDir may be used from any thread; the file helpers do
// not lock, so two threads must not write the same file at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonavel::testing {

class TempDir {
 public:
  // Makes a fresh folder under $TEST_TMPDIR or /tmp.
  TempDir();
  // Makes a fresh folder under `parent` (which must exist).
  explicit TempDir(const std::filesystem::path& parent);
  // Removes the folder recursively; errors are ignored.
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path; empty after a move or if making it failed.
  const std::filesystem::path& Path() const { return path_; }
  // `Path() / rel`, without touching the disk.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to `rel` (replacing it), making parent folders; returns
  // the file's path.
  std::filesystem::path Write(std::string_view rel, std::string_view content) const;
  // The whole content of `rel`; "" and a gtest failure if it cannot be read.
  std::string Read(std::string_view rel) const;
  // Makes the folder `rel` and its parents; returns its path.
  std::filesystem::path MakeDir(std::string_view rel) const;
  // True when `rel` exists (file, folder or anything else).
  bool Exists(std::string_view rel) const;

 private:
  void Remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace sonavel::testing
