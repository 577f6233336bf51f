// Comparing rendered pixels with stored PNG images.
//
//   EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/badge.png"));
//
// Paths are relative to the test's working directory (its source folder).
// With SONAVEL_UPDATE_GOLDENS=1 in the environment the image is written to
// the path instead and the check passes. On a mismatch the rendered image is
// written to FailureDir() for a look.
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "framework/image/bitmap.h"

namespace sonavel::framework::testkit {

struct Tolerance {
  int channel = 16;            // a pixel differs when a channel differs by more than this
  double maxFraction = 0.002;  // the share of differing pixels allowed
};

struct Difference {
  int width = 0, height = 0;  // of the compared images (0 when the sizes differ)
  long differing = 0;         // pixels beyond the channel tolerance
  int maxDelta = 0;           // the largest channel difference seen
  double meanDelta = 0;       // the mean difference over every channel of every pixel
  double Fraction() const {
    return width && height ? double(differing) / (double(width) * height) : 1.0;
  }
};

// Compares two bitmaps of the same size channel by channel (straight RGBA).
Difference Compare(const image::Bitmap& a, const image::Bitmap& b, int channelTolerance);

// Where tests leave images of failed comparisons:
// $SONAVEL_BINARY_DIR/golden-failures, else <temp>/sonavel-golden-failures.
std::filesystem::path FailureDir();

::testing::AssertionResult MatchesGolden(const image::Bitmap& got, std::string_view path,
                                         Tolerance tol = {});

}  // namespace sonavel::framework::testkit
