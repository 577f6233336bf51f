/*
 * Builds errors as shared nodes that are filled in first and then held through pointers to const,
 * so copies can share them. Wrapping links nodes into a tree, which Is searches depth first; a
 * null node means no error.
 */
#include "base/error.h"

namespace sonavel::base {

namespace {
// Gives Text() something to return a reference to when there is no node.
const std::string kEmpty;
}  // namespace

Error::Error(const ErrorId& id) {
  auto n = std::make_shared<Node>();
  n->text = std::string(id.Text());
  n->id = &id;
  node_ = std::move(n);
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  for (Error& c : causes) {
    if (c) n->causes.push_back(std::move(c));
  }
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::Text() const noexcept { return node_ ? node_->text : kEmpty; }

const ErrorId* Error::Id() const noexcept { return node_ ? node_->id : nullptr; }

std::span<const Error> Error::Causes() const noexcept {
  if (!node_) return {};
  return node_->causes;
}

bool Is(const Error& err, const ErrorId& id) noexcept {
  if (!err) return false;
  // Compares addresses, so two sentinels with equal text stay distinct.
  if (err.Id() == &id) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, id)) return true;
  }
  return false;
}

Error JoinLines(std::vector<Error> errs) {
  std::string text;
  std::vector<Error> kept;
  for (Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    // The text must be taken before the move below, which leaves e empty.
    text += e.Text();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return Error::Wrapping(std::move(text), std::move(kept));
}

}  // namespace sonavel::base
