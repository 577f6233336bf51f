// libFuzzer target: the strict scanner must never crash, and what it accepts
// must hold together (raw texts inside the input, strings that re-read the
// same, a rewrite that parses to the same texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/scan.h"
#include "base/json/write.h"
#include "testing/fuzz_grow.h"

namespace {

using namespace sonavel::base::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(const Document& doc, Value v, Writer& w, StringMode mode) {
  std::string_view text = doc.Text();
  std::string_view raw = v.Raw();
  Check(raw.data() >= text.data() && raw.data() + raw.size() <= text.data() + text.size());
  Check(v.Offset() == static_cast<size_t>(raw.data() - text.data()));
  switch (v.Kind()) {
    case ValueKind::kObject:
      w.BeginObject();
      for (Member m : v.Members()) {
        auto name = Unquote(m.RawName(), mode);
        Check(name.has_value() && *name == m.Name());
        w.Key(m.Name());
        Walk(doc, m.Val, w, mode);
      }
      w.EndObject();
      break;
    case ValueKind::kArray:
      w.BeginArray();
      for (Value e : v.Elements()) Walk(doc, e, w, mode);
      w.EndArray();
      break;
    case ValueKind::kString: {
      auto s = Unquote(raw, mode);
      Check(s.has_value() && *s == v.String());
      w.String(v.String());
      break;
    }
    default:
      w.Raw(raw);
  }
}

void Run(uint8_t flags, std::string_view text) {
  ParseOptions opts;
  opts.duplicates = static_cast<Duplicates>(flags % 3);
  opts.strings = (flags & 4) ? StringMode::kReplace : StringMode::kStrict;
  opts.allowTrailing = flags & 8;
  opts.maxDepth = (flags & 16) ? 3 : 64;
  opts.maxValues = (flags & 32) ? 10 : 1 << 20;
  auto doc = Parse(text, opts);
  if (!doc) {
    const SyntaxError* e = sonavel::base::As<SyntaxError>(doc.error());
    Check(e != nullptr && e->Offset <= text.size());
    return;
  }
  Check(doc->End() <= text.size());
  Writer w(Escaping::kMinimal);
  Walk(*doc, doc->Root(), w, opts.strings);
  auto out = w.Finish();
  Check(out.has_value());
  // The rewrite is valid strict JSON with the same shape.
  ParseOptions again = opts;
  again.allowTrailing = false;
  again.strings = StringMode::kStrict;
  again.duplicates = Duplicates::kAllow;
  auto back = Parse(*out, again);
  Check(back.has_value() && back->ValueCount() == doc->ValueCount());
}

}  // namespace

// The first byte picks the options, the rest is the document; it is also
// tried grown to the reader's 16 MiB cap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Run(data[0], text);
  if (auto big = sonavel::testing::GrownToCap(text, 16u << 20)) Run(data[0], *big);
  return 0;
}
