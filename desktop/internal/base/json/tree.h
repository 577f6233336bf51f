// The storage behind Document and Value; private to this component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/scan.h"

namespace sonavel::base::json::internal {

inline constexpr uint32_t kNoName = std::numeric_limits<uint32_t>::max();

// One value, or one member name (a string node that is not a value).
struct Node {
  size_t offset = 0;  // first byte in Tree::text
  size_t rawLen = 0;
  // Strings: the decoded text at [a, a+b) of `text` or, when inArena, of
  // `arena`. Containers: their children at slots[a, a+b).
  size_t a = 0;
  size_t b = 0;
  ValueKind kind = ValueKind::kNull;
  bool inArena = false;
};

// One child of a container: the member name's node (kNoName in arrays) and
// the value's node.
struct Slot {
  uint32_t name;
  uint32_t value;
};

struct Tree {
  std::string text;   // the document's own copy of the input
  std::string arena;  // decoded strings that differ from their raw bytes
  std::vector<Node> nodes;
  std::vector<Slot> slots;
  uint32_t root = 0;
  size_t end = 0;
  size_t values = 0;

  std::string_view Decoded(const Node& n) const noexcept {
    return std::string_view(n.inArena ? arena : text).substr(n.a, n.b);
  }
  std::string_view RawOf(const Node& n) const noexcept {
    return std::string_view(text).substr(n.offset, n.rawLen);
  }
};

}  // namespace sonavel::base::json::internal
