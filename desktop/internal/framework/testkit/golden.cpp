/*
 * Checks a rendered bitmap against a stored PNG, or rewrites the PNG when the environment asks for
 * it. MatchesGolden decodes the file, lets Compare count the differing pixels, and on a mismatch
 * saves the rendering under FailureDir and puts the numbers in the message.
 */
#include "framework/testkit/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/image/decode.h"
#include "framework/paint/png.h"

namespace sonavel::framework::testkit {

Difference Compare(const image::Bitmap& a, const image::Bitmap& b, int tol) {
  Difference d;
  // Leaves width at 0, which MatchesGolden reads as a size mismatch; Fraction() is then 1.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return d;
  d.width = a.Width();
  d.height = a.Height();
  double sum = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      Color p = a.Pixel(x, y), q = b.Pixel(x, y);
      // Colour channels count in proportion to their alpha: invisible pixels
      // of different colour are the same picture.
      auto ch = [](uint8_t c, uint8_t al) { return int(c) * int(al) / 255; };
      // A red of 200 at alpha 128 counts as 200 * 128 / 255 = 100. Alpha is compared as it is.
      const int dr = std::abs(ch(p.r, p.a) - ch(q.r, q.a)),
                dg = std::abs(ch(p.g, p.a) - ch(q.g, q.a)),
                db = std::abs(ch(p.b, p.a) - ch(q.b, q.a)), da = std::abs(int(p.a) - int(q.a));
      const int delta = std::max({dr, dg, db, da});
      d.maxDelta = std::max(d.maxDelta, delta);
      sum += double(dr + dg + db + da);
      // A pixel counts once however many channels are off, and a difference equal to the tolerance
      // still matches.
      if (delta > tol) ++d.differing;
    }
  }
  if (d.width > 0 && d.height > 0) d.meanDelta = sum / (4.0 * d.width * d.height);
  return d;
}

std::filesystem::path FailureDir() {
  const char* bin = std::getenv("SONAVEL_BINARY_DIR");
  auto dir = bin && *bin ? std::filesystem::path(bin) / "golden-failures"
                         : std::filesystem::temp_directory_path() / "sonavel-golden-failures";
  // The error is dropped: if the folder is missing, writing the image fails and the message simply
  // names no file.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

::testing::AssertionResult MatchesGolden(const image::Bitmap& got, std::string_view path,
                                         Tolerance tol) {
  std::string p(path);
  const char* update = std::getenv("SONAVEL_UPDATE_GOLDENS");
  // Only the exact value "1" updates; anything else compares.
  if (update && std::string_view(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    if (auto r = paint::WritePng(got, p); !r) {
      return ::testing::AssertionFailure() << "writing golden " << p << ": " << r.error().Text();
    }
    return ::testing::AssertionSuccess() << "golden " << p << " updated";
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "golden " << p << " missing; run with SONAVEL_UPDATE_GOLDENS=1 to write it";
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto want = image::Decode(bytes);
  if (!want) return ::testing::AssertionFailure() << "golden " << p << ": " << want.error().Text();
  Difference d = Compare(got, *want, tol.channel);
  bool sameSize = d.width > 0;
  // With the default share of 0.002, a 100x100 image passes with 20 differing pixels and fails
  // with 21.
  if (sameSize && d.Fraction() <= tol.maxFraction) return ::testing::AssertionSuccess();
  std::string saved = (FailureDir() / std::filesystem::path(p).filename()).string();
  // Failing to save the picture does not change the verdict.
  if (!paint::WritePng(got, saved)) saved.clear();
  auto fail = ::testing::AssertionFailure() << "rendering differs from golden " << p << ": ";
  if (!sameSize) {
    fail << "size " << got.Width() << "x" << got.Height() << ", golden " << want->Width() << "x"
         << want->Height();
  } else {
    fail << d.differing << " pixels (" << d.Fraction() * 100 << "%) beyond " << tol.channel
         << ", largest channel difference " << d.maxDelta;
  }
  if (!saved.empty()) fail << "; rendered image at " << saved;
  return fail;
}

}  // namespace sonavel::framework::testkit
