// SanitizeNotes on any text: no crash, and the blocks keep their shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "contracts/podcasts/notes.h"

#include "testing/fuzz_grow.h"

namespace podcasts = sonavel::contracts::podcasts;

static void Check(bool ok) {
  if (!ok) std::abort();
}

static void Run(std::string_view in) {
  auto blocks = podcasts::SanitizeNotes(in);
  for (const podcasts::Block& b : blocks) {
    Check(b.Kind == "p" || b.Kind == "li");
    Check(b.Kind == "li" ? (b.List == "ul" || b.List == "ol") : b.List.empty());
    Check(b.Depth >= 0 && b.Depth <= 8 && !b.Runs.empty());
    // No block starts or ends with a line break or a space.
    Check(b.Runs.front().Text.front() != '\n' && b.Runs.front().Text.front() != ' ');
    Check(b.Runs.back().Text.back() != '\n' && b.Runs.back().Text.back() != ' ');
    Check(b.Number == 0 || b.List == "ol");
    for (const podcasts::Run& r : b.Runs) {
      Check(!r.Text.empty() && sonavel::base::utf8::Valid(r.Text));
      for (unsigned char c : r.Text) Check(c >= 0x20 || c == '\n');
      if (r.Link) Check(!r.Link->Host.empty() && r.Link->Href.size() <= 2048);
    }
  }
  Check(podcasts::NotesPlainText(blocks).size() <= in.size() * 3 + 1);
}

// Also at the 256 KiB cap of notes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Run(in);
  if (auto big = sonavel::testing::GrownToCap(in, podcasts::kMaxNotesBytes)) Run(*big);
  return 0;
}
