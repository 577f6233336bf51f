// Skin conditions: a small typed expression language over the data keys
// that plugins publish ("station.present && !volume.muted",
// "surface.width < 480", "if(track.present, track.title, station.name) ==
// \"x\"", "present(track.title)"). A source is compiled once against the
// registry's data descriptors, then evaluated on every snapshot.
//
//   SONAVEL_ASSIGN_OR_RETURN(skin::ExpressionPtr e,
//                            skin::CompileExpression("surface.width < 480", registry, false));
//   e->Type() == pluginhost::ValueBool;
//   SONAVEL_ASSIGN_OR_RETURN(pluginhost::Value v, skin::Eval(e.get(), snapshot));
//
// Grammar, loosest first: "||", "&&", "==" "!=", "<" "<=" ">" ">=", prefix
// "!", primaries (true, false, numbers, double-quoted strings, data paths,
// parentheses, if(c, a, b), present(path)). "||", "&&" and "!" take
// booleans; equality takes two of one type or a string beside an artwork or
// station reference; ordering takes two numbers or two strings. There is no
// arithmetic: "1-2" is a bad number and "x-1" one data path.
//
// Budgets: 1024 bytes of source, depth 16 (seven nested parentheses around
// a value pass, eight fail), 64 tree nodes. Paths under "analysis." are the
// audio analysis inputs; every caller in this program refuses them.
//
// Errors are plain, all beginning "invalid-expression": the scanner's own
// ("invalid-expression: unexpected byte at 3") or positioned parse and type
// errors ("invalid-expression at byte 8: expression exceeds depth 16").
// Evaluation fails for a key the snapshot lacks ("missing slow value x");
// `present` never fails.
//
// Threads: an Expression is immutable; compile and evaluate on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginhost/plugin.h"
#include "pluginhost/registry.h"

namespace sonavel::skin {

enum class exprNodeKind : uint8_t {
  kLiteral = 0,
  kPath = 1,
  kNot = 2,
  kBinary = 3,
  kIf = 4,
  kPresent = 5,
};

struct exprNode {
  exprNodeKind kind = exprNodeKind::kLiteral;
  std::string op;    // binary and not nodes
  std::string path;  // path and present nodes
  pluginhost::Value literal;
  std::unique_ptr<exprNode> left, right, third;
  pluginhost::ValueType valueType = pluginhost::ValueNone;
};

class Expression {
 public:
  pluginhost::ValueType Type() const { return typeOf_; }
  // The distinct data paths read, ascending by byte value (a fresh copy).
  std::vector<std::string> Dependencies() const { return dependencies_; }
  bool UsesAnalysis() const { return analysis_; }
  const exprNode* Root() const { return root_.get(); }

 private:
  friend base::Result<std::shared_ptr<const Expression>> CompileExpression(
      std::string_view, const pluginhost::Registry&, bool);
  std::unique_ptr<exprNode> root_;
  pluginhost::ValueType typeOf_ = pluginhost::ValueNone;
  std::vector<std::string> dependencies_;
  bool analysis_ = false;
};

using ExpressionPtr = std::shared_ptr<const Expression>;

base::Result<ExpressionPtr> CompileExpression(std::string_view source,
                                              const pluginhost::Registry& registry,
                                              bool allowAnalysis);

// The value of the expression on the snapshot; `analysis` holds the
// analysis inputs (null: none). A null expression gives "invalid-expression:
// nil expression".
base::Result<pluginhost::Value> Eval(const Expression* e, const pluginhost::Snapshot& snapshot,
                                     const pluginhost::ValueMap* analysis = nullptr);

}  // namespace sonavel::skin
