// SanitizeNotes on any text: no crash, and the blocks keep their shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "contracts/podcasts/notes.h"

namespace podcasts = sonavel::contracts::podcasts;

static void Check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto blocks = podcasts::SanitizeNotes(in);
  int links = 0;
  for (const podcasts::Block& b : blocks) {
    Check(b.Kind == "p" || b.Kind == "li");
    Check(b.Kind == "li" ? (b.List == "ul" || b.List == "ol") : b.List.empty());
    Check(b.Depth >= 0 && b.Depth <= 8 && !b.Runs.empty());
    Check(b.Number == 0 || b.List == "ol");
    for (const podcasts::Run& r : b.Runs) {
      Check(!r.Text.empty() && sonavel::base::utf8::Valid(r.Text));
      for (unsigned char c : r.Text) Check(c >= 0x20 || c == '\n');
      Check(r.Text.front() != '\n' || &r != &b.Runs.front());
      if (r.Link) {
        ++links;
        Check(r.Link->Href.starts_with("http") && !r.Link->Host.empty());
      }
    }
  }
  (void)links;  // runs of one link may be split by styles; the cap is per anchor
  Check(podcasts::NotesPlainText(blocks).size() <= in.size() * 3 + 1);
  return 0;
}
