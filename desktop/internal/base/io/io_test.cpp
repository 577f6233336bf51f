#include "base/io/io.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonavel::base::io {
namespace {

// A reader on a task may still hand out the end of its input while the
// process exits. The handler is registered before the prebuilt end is
// first built, so it runs after whatever exit would destroy of it.
TEST(EOFErrorTest, OutlivesTheProcesssExit) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          const Error copy = EOFError();
          std::_Exit(IsEOF(copy) && copy.Text() == "EOF" ? 0 : 3);
        });
        (void)EOFError();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sonavel::base::io
