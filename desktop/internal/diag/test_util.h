// Helpers for the diagnostics' own tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process/process.h"

namespace sonavel::diag::testutil {

// Runs jq over a file of JSON lines, one value per line, and returns what
// it printed in compact form ("" and a test failure when jq refuses any
// line). Skips the test when jq is missing.
inline std::string JqLines(const std::filesystem::path& file) {
  namespace process = base::process;
  auto out = process::Run({.argv = {"jq", "-c", ".", file.string()},
                           .out = process::Stdio::kPipe,
                           .err = process::Stdio::kPipe},
                          {.timeout = std::chrono::seconds(30)});
  if (!out.has_value() && base::Is(out.error(), process::ErrNotFound)) {
    ADD_FAILURE() << "jq is not installed (scripts/install-deps installs it)";
    return {};
  }
  if (!out.has_value()) {
    ADD_FAILURE() << out.error().Text();
    return {};
  }
  EXPECT_TRUE(out->status.Success()) << "jq: " << out->err;
  return out->out;
}

}  // namespace sonavel::diag::testutil
