/*
 * Answers every read on a Value or Member by index into the flat node and slot arrays of the
 * shared Tree. A container's node gives a range of slots, and each slot leads to the child's value
 * node and, in objects, its name node. Handles without a tree take the null or empty branch.
 */
#include "base/json/scan.h"
#include "base/json/tree.h"

namespace sonavel::base::json {

using internal::kNoName;
using internal::Node;

ValueKind Value::Kind() const noexcept {
  return tree_ ? tree_->nodes[node_].kind : ValueKind::kNull;
}

std::string_view Value::Raw() const noexcept {
  return tree_ ? tree_->RawOf(tree_->nodes[node_]) : std::string_view();
}

size_t Value::Offset() const noexcept { return tree_ ? tree_->nodes[node_].offset : 0; }

bool Value::Bool() const noexcept {
  if (!tree_) return false;
  const Node& n = tree_->nodes[node_];
  // The scanner accepted only true or false here, so the first letter decides.
  return n.kind == ValueKind::kBool && tree_->text[n.offset] == 't';
}

std::string_view Value::String() const noexcept {
  if (!tree_) return {};
  const Node& n = tree_->nodes[node_];
  return n.kind == ValueKind::kString ? tree_->Decoded(n) : std::string_view();
}

size_t Value::Size() const noexcept {
  if (!tree_) return 0;
  const Node& n = tree_->nodes[node_];
  // The kind check matters because b holds the decoded length in a string node.
  return n.kind == ValueKind::kArray || n.kind == ValueKind::kObject ? n.b : 0;
}

Value Value::At(size_t i) const noexcept {
  if (!IsArray() || i >= Size()) return Value();
  return Value(tree_, tree_->slots[tree_->nodes[node_].a + i].value);
}

Member Value::MemberAt(size_t i) const noexcept {
  // The null tree keeps kNoName from being used as an index.
  if (!IsObject() || i >= Size()) return Member(nullptr, kNoName, Value());
  const internal::Slot& s = tree_->slots[tree_->nodes[node_].a + i];
  return Member(tree_, s.name, Value(tree_, s.value));
}

std::optional<Value> Value::Find(std::string_view name) const noexcept {
  // Runs backwards so the last duplicate wins; testing before the decrement ends an empty object
  // without wrapping.
  for (size_t i = Size(); i-- > 0 && IsObject();) {
    Member m = MemberAt(i);
    if (m.Name() == name) return m.Val;
  }
  return std::nullopt;
}

std::string_view Member::Name() const noexcept {
  return tree_ ? tree_->Decoded(tree_->nodes[name_]) : std::string_view();
}

std::string_view Member::RawName() const noexcept {
  return tree_ ? tree_->RawOf(tree_->nodes[name_]) : std::string_view();
}

size_t Member::NameOffset() const noexcept { return tree_ ? tree_->nodes[name_].offset : 0; }

}  // namespace sonavel::base::json
