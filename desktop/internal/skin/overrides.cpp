/*
 * Applies stored layout overrides to a page's node trees and prepares lists of them beforehand.
 * MigrateOverrides renames targets through checked alias chains, and reduceResetOperations drops
 * resets with what they cancel; both return new lists, while applyOverride edits the page it is
 * given. It runs applyOverrideNode on each variant's root, which acts on a matching node or hands
 * over to walk, and the two recurse through each other down the children. Removals and moves
 * happen at the parent, since the child must leave its list. An outcome is not applied, applied,
 * or refused, which is applied with an error.
 */
#include "skin/overrides.h"

#include <set>

#include "base/format.h"
#include "base/json/number.h"
#include "pluginhost/plugin.h"
#include "skin/json.h"
#include "skin/validate.h"

namespace sonavel::skin {

namespace {

// A refusal counts as applied, so the walk stops at it and the caller can tell it from an override
// whose target was not met.
ApplyResult refuse(std::string msg) { return {true, base::Error::New(std::move(msg))}; }

// The alias a name resolves to by following the chain; nullopt on a cycle.
std::optional<std::string> resolve(const std::map<std::string, std::string>& aliases,
                                   const std::string& start) {
  // The start counts as seen, so a name aliased to itself is a cycle too. With a→b and b→c, a
  // gives c; with b→a instead, the second step meets a again and gives nullopt.
  std::set<std::string> seen{start};
  std::string name = start;
  for (;;) {
    auto it = aliases.find(name);
    if (it == aliases.end()) return name;
    name = it->second;
    if (!seen.insert(name).second) return std::nullopt;
  }
}

bool inResetScope(const Override& reset, const Override& o) {
  const std::string& kind = reset.TargetKind;
  if (kind == "all") return true;
  if (kind == "surface") return o.Surface == reset.Surface;
  if (kind == "page") return o.Surface == reset.Surface && o.Page == reset.Page;
  if (kind == "slot" || kind == "instance") {
    // The dot keeps the prefix to whole name parts: a reset of "eq" covers "eq" and "eq.low" but
    // not "eqBand".
    return o.Surface == reset.Surface && o.Page == reset.Page &&
           (o.Target == reset.Target || o.Target.starts_with(reset.Target + "."));
  }
  return false;
}

// "remove" or "move" of `node`'s child at index i.
ApplyResult takeChild(Node& root, Node& node, size_t i, const Override& o) {
  if (node.type == "slot") {
    if (!node.allowRemove) return refuse("slot does not allow removal");
    // Zero means no minimum. The count is taken before the child leaves, so a minimum of 2 refuses
    // at 2 children and lets one go at 3.
    if (node.minChildren > 0 && node.minChildren >= static_cast<int64_t>(node.children.size())) {
      return refuse("slot minimum would be violated");
    }
  }
  if (o.Operation == "move") {
    Node* dest = findNode(root, o.Destination);
    // A destination inside the moved node would leave with it.
    if (!dest || dest->type != "slot" || !dest->allowAdd ||
        nodeContainsID(o.Destination, node.children[i])) {
      return refuse("invalid move destination");
    }
    if (dest->maxChildren > 0 && static_cast<int64_t>(dest->children.size()) >= dest->maxChildren) {
      return refuse("destination slot is at capacity");
    }
    Node copy = node.children[i];
    // Appending first: `dest` may be a sibling after i, whose address the
    // erase below would shift; it is never inside the child (checked above).
    dest->children.push_back(std::move(copy));
  }
  // Index i still names the original when the destination is this same slot: moving A in [A, B]
  // gives [A, B, A], then [B, A].
  node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
  return {true, {}};
}

// The walk of a node's children and the check after it.
ApplyResult walk(Node& root, Node& node, const Override& o) {
  const bool taking = o.Operation == "remove" || o.Operation == "move";
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (taking && node.children[i].id == o.Target) return takeChild(root, node, i, o);
    ApplyResult r = applyOverrideNode(root, node.children[i], o);
    // The first node that accepts or refuses ends the walk, so a variant changes at most once, and
    // the loop does not go on over a list the call may have altered.
    if (r.applied || r.err) return r;
  }
  if (o.TargetKind == "slot" && o.Operation == "move" && node.id == o.Destination) {
    // The destination came first in document order: moving the target, met
    // later, would need a second walk. Say so rather than report a move
    // that did not happen; a target the page lacks stays an orphan.
    if (findNode(root, o.Target)) return refuse("move destination precedes its target");
  }
  return {false, {}};
}

ApplyResult reorder(Node& node, const Override& o) {
  if (node.type != "slot" || !node.allowReorder) return refuse("slot does not allow reordering");
  const std::vector<std::string> order = literalStrings(o.Payload, "order");
  if (order.size() != node.children.size()) return refuse("reorder must name every child");
  std::vector<bool> placed(node.children.size(), false);
  std::vector<Node> out;
  out.reserve(order.size());
  for (const std::string& id : order) {
    // Each ID takes the first child not yet placed, so equal counts make this a full permutation:
    // for children a, b the order a, a fails on its second a. The new list is built from copies,
    // which leaves the slot as it was on a refusal.
    size_t k = 0;
    while (k < node.children.size() && (placed[k] || node.children[k].id != id)) ++k;
    if (k == node.children.size()) return refuse("invalid reorder ID");
    placed[k] = true;
    out.push_back(node.children[k]);
  }
  node.children = std::move(out);
  return {true, {}};
}

ApplyResult addWidget(Node& node, const Override& o) {
  if (node.type != "slot" || o.TargetKind != "slot") return refuse("addWidget requires a slot");
  if (!node.allowAdd) return refuse("slot does not allow additions");
  if (node.maxChildren >= 1 && static_cast<int64_t>(node.children.size()) >= node.maxChildren) {
    return refuse("slot is at capacity");
  }
  const std::string widget = literalString(o.Payload, "widget");
  const std::string instance = literalString(o.Payload, "instance");
  bool taken = instance == node.id;
  for (const Node& c : node.children) taken = taken || nodeContainsID(instance, c);
  if (widget.empty() || !ValidNodeInstanceID(instance) || taken) {
    return refuse("invalid or duplicate widget instance");
  }
  Node added;
  added.type = "widget";
  added.id = instance;
  added.widget = widget;
  // The payload goes in whole, so the properties also carry its widget and instance members.
  added.properties = o.Payload;
  node.children.push_back(std::move(added));
  return {true, {}};
}

}  // namespace

base::Error OverrideValidator::ValidateOverride(std::string_view raw) const {
  Override o;
  if (auto r = DecodeJSONAt(raw, o, "ui_override"); !r) return r.error();
  if (overrideHostOwned(o)) {
    return Invalid(kHostOwned, "ui_override", "an override cannot target a host-owned control");
  }
  return {};
}

base::Result<void> CheckAliases(const std::map<std::string, std::string>& aliases) {
  std::set<std::string> targets;
  for (const auto& [from, to] : aliases) {
    if (from.empty() || to.empty()) return base::Error::New("empty alias");
    if (!targets.insert(to).second)
      return base::Error::New(fmt::format("alias collision at {}", to));
  }
  for (const auto& [from, to] : aliases) {
    if (!resolve(aliases, from)) return base::Error::New(fmt::format("alias cycle at {}", from));
  }
  return base::Ok();
}

base::Result<std::vector<Override>> MigrateOverrides(
    const std::vector<Override>& overrides, const std::map<std::string, std::string>& aliases) {
  // This has to come first: it rules out cycles, and the result of resolve is dereferenced below
  // without a test.
  SONAVEL_RETURN_IF_ERROR(CheckAliases(aliases));
  std::vector<Override> out = overrides;
  for (Override& o : out) {
    for (std::string* name : {&o.Target, &o.Destination, &o.Page}) {
      if (aliases.contains(*name)) *name = *resolve(aliases, *name);
    }
  }
  return out;
}

std::vector<Override> reduceResetOperations(const std::vector<Override>& overrides) {
  std::vector<Override> out;
  for (const Override& o : overrides) {
    if (o.Operation != "resetSubtree") {
      out.push_back(o);
      continue;
    }
    // Only what is already in the output can go, so order matters: hide x, reset x, show x leaves
    // just show x.
    std::erase_if(out, [&](const Override& earlier) { return inResetScope(o, earlier); });
  }
  return out;
}

ApplyResult applyOverride(PageDocument& page, const Override& o) {
  ApplyResult result;
  for (PageVariant& v : page.variants) {
    ApplyResult r = applyOverrideNode(v.root, v.root, o);
    result.applied = result.applied || r.applied;
    // One variant's refusal neither stops the others nor undoes their changes; with several
    // refusals the last error is kept.
    if (r.err) result.err = r.err;
  }
  return result;
}

ApplyResult applyOverrideNode(Node& root, Node& node, const Override& o) {
  const bool target = (o.TargetKind == "instance" || o.TargetKind == "slot") && node.id == o.Target;
  if (!target) return walk(root, node, o);
  if (node.id == "sonavel.recovery" || (&node == &root && o.Operation == "remove")) {
    return refuse("application-owned recovery node cannot be changed");
  }
  const std::string& op = o.Operation;
  if (op == "hide" || op == "show") {
    if (o.TargetKind != "instance") return refuse(op + " requires an instance");
    node.Hidden = op == "hide";
    return {true, {}};
  }
  // A child to be moved or removed is taken in walk by its parent, so in a descent from the root
  // only a move aimed at the root itself gets here; its ID is then looked for among the
  // descendants.
  if (op == "move" || op == "remove") return walk(root, node, o);
  if (op == "reorder") return reorder(node, o);
  if (op == "addWidget") return addWidget(node, o);
  if (op == "setVariant") {
    const std::string variant = literalString(o.Payload, "variant");
    if (variant.empty()) return refuse("variant is required");
    node.properties["variant"] = Value{.Literal = Any::OfString(variant)};
    return {true, {}};
  }
  if (op == "setProperty") {
    if (o.TargetKind != "instance" || node.type != "widget") {
      return refuse("property target must be a widget instance");
    }
    const std::string key = literalString(o.Payload, "key");
    auto value = o.Payload.find("value");
    if (key.empty() || value == o.Payload.end())
      return refuse("property key and value are required");
    node.properties[key] = value->second;
    return {true, {}};
  }
  return refuse(fmt::format("operation {} cannot target this node", base::Quote(op)));
}

// The pointer leads into the parent's vector of children, so growing or erasing a list on the way
// to it can invalidate it.
Node* findNode(Node& root, std::string_view id) {
  if (root.id == id) return &root;
  for (Node& c : root.children) {
    if (Node* n = findNode(c, id)) return n;
  }
  return nullptr;
}

bool nodeContainsID(std::string_view id, const Node& node) {
  if (node.id == id) return true;
  for (const Node& c : node.children) {
    if (nodeContainsID(id, c)) return true;
  }
  return false;
}

bool ValidNodeInstanceID(std::string_view id) {
  return pluginhost::ValidInstanceID(id) && !id.starts_with("sonavel.recovery");
}

std::string literalString(const std::map<std::string, Value>& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  // A binding has no literal text, so it reads like a missing member; callers that need the text
  // refuse an empty result.
  if (it == payload.end() || !it->second.Bind.empty() || !it->second.Token.empty() ||
      !it->second.Event.empty()) {
    return "";
  }
  const Any& a = it->second.Literal;
  switch (a.kind) {
    case Any::Kind::kString:
    case Any::Kind::kNumber:
      return a.Text;
    case Any::Kind::kReal:
      return a.JSON();
    default:
      return "";
  }
}

std::vector<std::string> literalStrings(const std::map<std::string, Value>& payload,
                                        std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || it->second.Literal.kind != Any::Kind::kArray) return {};
  std::vector<std::string> out;
  for (const Any& item : it->second.Literal.Items) {
    // One element of another kind voids the whole list, so a reorder does not see a partial order.
    if (item.kind != Any::Kind::kString) return {};
    out.push_back(item.Text);
  }
  return out;
}

}  // namespace sonavel::skin
