// The compiled form of a template, shared by the compiler and the executor: expression trees,
// nodes, and the per-template table that maps each block to its most-derived definition.
// Internal to the template engine.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/template.hpp"
#include "lib/tmpl/value.hpp"

namespace corvale::tmpl::detail {

// Where a node or an expression stands in its template, for errors.
struct Pos {
  int line = 0;
  int column = 0;
  std::string_view token;  // into the template's source
};

// A filter: the input, the evaluated arguments; a text error becomes an execution error.
using FilterFn = std::expected<Value, std::string> (*)(const Value& in,
                                                       std::span<const Value> args);

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Op {
    kLiteral,  // literal
    kName,     // name
    kAttr,     // args[0] . name
    kIndex,    // args[0] [ args[1] ]
    kList,     // [ args... ]
    kNot,      // not args[0]
    kNeg,      // - args[0]
    kAnd,      // args[0] and args[1]
    kOr,       // args[0] or args[1]
    kEq,
    kNe,
    kLt,
    kLe,
    kGt,
    kGe,
    kIn,
    kNotIn,
    kFilter,  // args[0] | name(args[1...])
  };
  Op op;
  Pos pos;
  Value literal;
  std::string_view name;
  FilterFn filter = nullptr;
  std::vector<ExprPtr> args;
  int height = 1;  // of the tree below and including this node
};

struct Node;
using Body = std::vector<Node>;

struct IfBranch {
  ExprPtr condition;  // null for the else branch
  Body body;
};

struct Node {
  enum class Kind { kText, kOutput, kIf, kFor, kBlock, kInclude, kSet };
  Kind kind;
  Pos pos;
  std::string_view text;                     // kText
  ExprPtr expr;                              // kOutput, kFor (what to iterate), kSet (the value)
  std::vector<IfBranch> branches;            // kIf
  std::string_view var;                      // kFor (first variable), kSet
  std::string_view var2;                     // kFor (second variable, may be empty)
  Body body;                                 // kFor, kBlock
  Body else_body;                            // kFor
  int block_id = -1;                         // kBlock
  std::shared_ptr<const Template> included;  // kInclude
};

// A block's most-derived definition: its body and the template it is written in.
struct BlockDef {
  const Body* body = nullptr;
  const TemplateBody* owner = nullptr;
};

// One step of a template's execution program: a text to write (node is null), or a node to
// execute as written in `owner`.
struct Step {
  std::string_view text;
  const Node* node = nullptr;
  const TemplateBody* owner = nullptr;
};

struct TemplateBody {
  std::string name;
  std::string path;
  // Owned on the heap so the views into it stay put.
  std::unique_ptr<const std::string> source;
  std::shared_ptr<const Template> parent;
  std::shared_ptr<const Context> globals;
  Body root;
  // Indexed by the block ids of the compilation that made this template: the definition a
  // block tag executed in this template's chain writes; an empty entry for names it never
  // defines.
  std::vector<BlockDef> blocks;
  // What executing this template as the most-derived one of its chain does, worked out once:
  // the root template's nodes with every block placed by the chain's root and by placed blocks
  // replaced by its definition, and neighbouring texts joined. Nodes with bodies of their own
  // (if, for, include) stay nodes and place their blocks when executed.
  std::vector<Step> program;
  std::deque<std::string> program_texts;  // the joined texts the steps point into
};

}  // namespace corvale::tmpl::detail
