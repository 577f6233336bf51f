/*
 * Passes the command line to ParseArgs and Run, prints an error to stderr, and exits with 2 for
 * bad arguments or 1 for a failed run.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/catalogsnap/catalogsnap.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = sonavel::tools::catalogsnap::ParseArgs(args);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().Text().c_str());
    return 2;
  }
  if (auto r = sonavel::tools::catalogsnap::Run(*opts); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
