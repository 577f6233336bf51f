// A stand-in for xdg-open first on PATH, for tests of what the program
// hands to the system browser: each address it is started with goes into a
// pipe the test reads.
//
//   RecordingOpener opener;                     // PATH now starts with its folder
//   window.Click("docyes");
//   EXPECT_EQ(opener.Next(), "https://docs.example.org/guide");
//   EXPECT_TRUE(opener.Quiet());                // nothing else was opened
//
// PATH is changed for this process and every child started while the
// object lives (a program under test started afterwards finds it too), and
// restored when it goes away. Next waits up to 30 s for a line: a broken
// test, never a pass condition.
//
// Thread safety: one thread uses the object; PATH is process-wide, so only
// one recorder may live at a time.
#pragma once

#include <string>

#include "testing/temp_dir.h"

namespace sonavel::testing {

class RecordingOpener {
 public:
  RecordingOpener();
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  // The next address opened, in the order the openers wrote them; "" when
  // none came within 30 s.
  std::string Next();
  // True when nothing is waiting to be read now.
  bool Quiet();

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string oldPath_;
  std::string buf_;
};

}  // namespace sonavel::testing
