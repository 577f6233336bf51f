// ParseBounded never crashes and never returns a tree past its budgets:
// at most 20000 values, containers at most 16 deep, valid UTF-8 everywhere,
// no two names of one object equal after case folding, and every Object's
// Size within the input. A view check of whatever parsed never crashes either.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/unicode/case.h"
#include "base/utf8.h"
#include "pluginruntime/frame_io.h"
#include "pluginruntime/json.h"
#include "pluginruntime/view.h"
#include "testing/fuzz_grow.h"

namespace {

using namespace sonavel::pluginruntime;

void Walk(const Value& v, int depth, int& values, size_t inputSize) {
  ++values;
  if (!v.Obj() && !v.List()) {
    if (const std::string* s = v.String(); s && !sonavel::base::utf8::Valid(*s)) std::abort();
    return;
  }
  if (depth > kMaxDepth) std::abort();
  if (const Array* a = v.List()) {
    for (const Value& e : *a) Walk(e, depth + 1, values, inputSize);
    return;
  }
  const Object* o = v.Obj();
  if (o->Size < 2 || static_cast<size_t>(o->Size) > inputSize) std::abort();
  std::set<std::string> folded;
  for (const Member& m : o->Members) {
    if (!sonavel::base::utf8::Valid(m.Key)) std::abort();
    if (!folded.insert(sonavel::base::unicode::FoldOrbitMin(std::string_view(m.Key))).second) {
      std::abort();
    }
    if (o->Get(m.Key) != &m.Val) std::abort();
    Walk(m.Val, depth + 1, values, inputSize);
  }
}

}  // namespace

static void Run(std::string_view text) {
  auto v = ParseBounded(text);
  if (!v) return;
  int values = 0;
  Walk(*v, 1, values, text.size());
  if (values > kMaxValues) std::abort();
  for (const char* type : {"list.rows/1", "widgets/1", "video.player/1"})
    (void)CheckView(type, text);
}

// Also at the cap of a frame's body (256 KiB), the most one can carry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Run(text);
  if (auto big = sonavel::testing::GrownToCap(text, kMaxFrameBody)) Run(*big);
  return 0;
}
