/*
 * Turns the source of one template into a finished, immutable Template. Compile lexes the text
 * into a body it owns, Compiler parses the tokens by recursive descent into nodes and expression
 * trees, and Finish merges the block definitions and flattens the result into a program. Templates
 * named by extends and include are loaded during parsing through the shared CompileEnv, which
 * carries the block ids, the paths being compiled and the templates already done. Parsing must
 * finish before Finish runs, because the block table and the program keep pointers into the node
 * tree. The first error ends the compilation and is returned with its position.
 */
#include "lib/tmpl/compiler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "lib/tmpl/error.hpp"
#include "lib/tmpl/filters.hpp"
#include "lib/tmpl/lexer.hpp"
#include "lib/tmpl/nodes.hpp"

namespace corvale::tmpl::detail {

namespace {

// Deeper nesting than this is refused, so that neither compiling nor executing a template can
// exhaust the stack.
constexpr int kMaxTagDepth = 100;
// Serves two separate limits: how deeply the expression parser may call itself (expr_depth_) and
// how tall a built tree may be (Expr::height). Both are needed, since a long chain such as "a or b
// or c" makes a tall tree while the parser stays at one level.
constexpr int kMaxExprDepth = 100;

std::string_view Describe(const Token& t) { return t.text; }

}  // namespace

// Parses one template, once: the token position only moves forward and is never reset. The
// environment and body are held by reference, so both must outlive the parser. Each parse method
// starts at the next unread token and leaves the position just after what it has consumed.
class Compiler {
 public:
  Compiler(CompileEnv& env, TemplateBody& body, std::vector<Token> tokens)
      : env_(env), body_(body), tokens_(std::move(tokens)) {}

  std::expected<void, base::Error> Run() {
    auto root = ParseBody({}, nullptr);
    if (!root) return std::unexpected(std::move(root.error()));
    body_.root = std::move(*root);
    return {};
  }

  // The block names this template defines, each with its id.
  const std::vector<std::pair<int, std::string_view>>& defined() const { return defined_; }

 private:
  using Fail = std::unexpected<base::Error>;

  // The error for a problem at `t` (or at the end of the template when `t` is null).
  Fail Error(const Token* t, std::string cause) const {
    // Line and column stay 0 and the token stays empty only when there is no token to blame at
    // all, which means the template produced none.
    ErrorInfo info{kStageParser, body_.name, 0, 0, {}, std::move(cause)};
    if (t == nullptr && !tokens_.empty()) t = &tokens_.back();
    if (t != nullptr) {
      info.line = t->line;
      info.column = t->column;
      info.token = std::string(Describe(*t));
    }
    return Fail(MakeError(info));
  }

  // Both return null at the end, and Next() does not move past it, so asking again is harmless.
  // The pointers stay valid for the whole parse because tokens_ is not changed after construction.
  const Token* Peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const Token* Next() { return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr; }
  bool PeekSymbol(std::string_view s) const {
    const Token* t = Peek();
    return t != nullptr && t->kind == TokenKind::kSymbol && t->text == s;
  }
  bool PeekName(std::string_view s) const {
    const Token* t = Peek();
    return t != nullptr && t->kind == TokenKind::kName && t->text == s;
  }
  static Pos PosOf(const Token& t) { return Pos{t.line, t.column, t.text}; }

  std::expected<void, base::Error> ExpectTagClose() {
    const Token* t = Next();
    if (t == nullptr) return Error(nullptr, "unexpected end of template: '%}' expected");
    if (t->kind != TokenKind::kTagClose) {
      return Error(t, fmt::format("'%}}' expected, found '{}'", t->text));
    }
    return {};
  }

  // Parses nodes until one of the tags in `ends` (whose name it returns, having consumed it) or
  // the end of the template (allowed only when `ends` is empty). `opener` is the tag the body
  // belongs to, for the error when it is not closed.
  std::expected<Body, base::Error> ParseBody(std::initializer_list<std::string_view> ends,
                                             const Token* opener,
                                             std::string_view* end_found = nullptr) {
    // On an ending tag only its name has been consumed; the caller must still read what may follow
    // it, such as a block name, and the tag's closing. A non-empty `ends` needs a non-null
    // `opener`, which is dereferenced when the template runs out first.
    Body body;
    while (const Token* t = Next()) {
      switch (t->kind) {
        case TokenKind::kText:
          body.push_back(Node{.kind = Node::Kind::kText, .pos = PosOf(*t), .text = t->text});
          break;
        case TokenKind::kOutputOpen: {
          auto e = ParseExpr();
          if (!e) return Fail(std::move(e.error()));
          const Token* c = Next();
          if (c == nullptr) return Error(nullptr, "unexpected end of template: '}}' expected");
          if (c->kind != TokenKind::kOutputClose) {
            return Error(c, fmt::format("'}}}}' expected, found '{}'", c->text));
          }
          body.push_back(
              Node{.kind = Node::Kind::kOutput, .pos = PosOf(*t), .expr = std::move(*e)});
          break;
        }
        case TokenKind::kTagOpen: {
          const Token* name = Next();
          if (name == nullptr)
            return Error(nullptr, "unexpected end of template: tag name expected");
          if (name->kind != TokenKind::kName) {
            return Error(name, fmt::format("tag name expected, found '{}'", name->text));
          }
          // The ending tags are tested before ParseTag(), which treats the same names as errors.
          // That is how "else" ends the body of an "if" but is reported as unexpected directly
          // inside a "block".
          if (std::find(ends.begin(), ends.end(), name->text) != ends.end()) {
            if (end_found != nullptr) *end_found = name->text;
            return body;
          }
          auto node = ParseTag(*name);
          if (!node) return Fail(std::move(node.error()));
          // A tag without a node, "extends", has done its work by setting the parent, so nothing
          // is added to the body.
          if (node->has_value()) body.push_back(std::move(**node));
          break;
        }
        default:
          return Error(t, fmt::format("unexpected '{}'", t->text));
      }
    }
    // The last entry of `ends` is the one named in the message, so callers list the true closing
    // tag last: for {"elif", "else", "endif"} the text says that 'endif' is expected.
    if (ends.size() > 0) {
      return Error(opener, fmt::format("'{}' is not closed: '{}' expected", opener->text,
                                       *std::prev(ends.end())));
    }
    return body;
  }

  // A tag whose name has been read; nullopt for tags that leave no node (extends).
  std::expected<std::optional<Node>, base::Error> ParseTag(const Token& name) {
    const std::string_view n = name.text;
    if (n == "extends") return ParseExtends(name);
    if (n == "block") return Wrap(ParseBlock(name));
    if (n == "if") return Wrap(ParseIf(name));
    if (n == "for") return Wrap(ParseFor(name));
    if (n == "include") return Wrap(ParseInclude(name));
    if (n == "set") return Wrap(ParseSet(name));
    if (n == "endblock" || n == "endif" || n == "endfor" || n == "elif" || n == "else") {
      return Error(&name, fmt::format("unexpected '{}'", n));
    }
    return Error(&name, fmt::format("tag '{}' does not exist", n));
  }

  // Lifts the result of a parser that always yields a node into the optional form that ParseTag()
  // returns, passing an error through unchanged.
  static std::expected<std::optional<Node>, base::Error> Wrap(std::expected<Node, base::Error> n) {
    if (!n) return Fail(std::move(n.error()));
    return std::optional<Node>(std::move(*n));
  }

  // Guards the nesting of tags.
  class Nest {
   public:
    // The destructor takes the level back on every way out of a parse method, early error returns
    // included, so the count always equals the number of block, if and for tags now open.
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    int& depth_;
  };

  // Called after Nest has counted the tag itself, so 100 nested tags pass and the 101st is refused
  // before its body is parsed.
  std::expected<void, base::Error> CheckDepth(const Token& at) const {
    if (tag_depth_ > kMaxTagDepth) return Error(&at, "tags are nested too deeply");
    return {};
  }

  // A quoted file name and the closing of the tag.
  std::expected<std::string, base::Error> FileName(const Token& tag) {
    const Token* t = Next();
    if (t == nullptr || t->kind != TokenKind::kString) {
      return Error(t == nullptr ? nullptr : t,
                   fmt::format("'{}' takes a file name in double quotes", tag.text));
    }
    std::string file = t->value;
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    return file;
  }

  // Resolves `file` relative to this template and loads it within the compilation.
  std::expected<std::shared_ptr<const Template>, base::Error> LoadRelated(const Token& tag,
                                                                          const std::string& file) {
    // An unset resolver and a resolver that finds no path are treated alike: both end in the "no
    // loader" error, placed at the tag.
    std::optional<std::string> path = env_.resolve ? env_.resolve(body_.path, file) : std::nullopt;
    if (!path) {
      return Error(&tag, fmt::format("no loader to load '{}' with", file));
    }
    // The active paths are those whose parsing has begun but not ended. If a extends b and b
    // includes a, compiled through one environment, the list holds a and b when a is asked for
    // again, and the cycle stops here instead of recursing without end.
    if (std::find(env_.active.begin(), env_.active.end(), *path) != env_.active.end()) {
      return Error(&tag, fmt::format("'{}' extends or includes itself", file));
    }
    // A path finished earlier in this compilation is shared rather than compiled again, so two
    // includes of one file give the same Template object.
    if (auto it = env_.done.find(*path); it != env_.done.end()) return it->second;
    if (!env_.load) return Error(&tag, fmt::format("no loader to load '{}' with", file));
    return env_.load(env_, *path);
  }

  std::expected<std::optional<Node>, base::Error> ParseExtends(const Token& tag) {
    // The depth counts open block, if and for tags, so 0 means the top level. The tag need not
    // come first in the template, but it may succeed only once, because the parent is then set.
    if (tag_depth_ > 0) return Error(&tag, "'extends' is allowed only at the top level");
    if (body_.parent) return Error(&tag, "a template can extend only one other template");
    auto file = FileName(tag);
    if (!file) return Fail(std::move(file.error()));
    auto parent = LoadRelated(tag, *file);
    if (!parent) return Fail(std::move(parent.error()));
    body_.parent = std::move(*parent);
    return std::optional<Node>();
  }

  std::expected<Node, base::Error> ParseBlock(const Token& tag) {
    Nest nest(tag_depth_);
    if (auto d = CheckDepth(tag); !d) return Fail(std::move(d.error()));
    const Token* name = Next();
    if (name == nullptr || name->kind != TokenKind::kName) {
      return Error(name, "'block' takes a block name");
    }
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    // The name is recorded before the body is parsed, so a block nested inside another of the same
    // name is refused too. The set belongs to this parser alone, which leaves a child template
    // free to redefine its parent's blocks.
    if (!names_.insert(name->text).second) {
      return Error(name, fmt::format("block '{}' is defined more than once", name->text));
    }
    // Ids are handed out in order of first appearance across the environment: the first name gets
    // 0, the next new one 1. A name seen before keeps its id, so parent and child use the same
    // slot of the block table for the same block, which is what makes overriding work.
    auto id_it = env_.block_ids.find(name->text);
    if (id_it == env_.block_ids.end()) {
      id_it =
          env_.block_ids.emplace(std::string(name->text), static_cast<int>(env_.block_ids.size()))
              .first;
    }
    const int id = id_it->second;
    std::string_view end;
    auto content = ParseBody({"endblock"}, &tag, &end);
    if (!content) return Fail(std::move(content.error()));
    // The name after "endblock" is optional, but when given it must repeat the opening one, so
    // "block a" closed by "endblock b" is an error.
    if (const Token* t = Peek(); t != nullptr && t->kind == TokenKind::kName) {
      Next();
      if (t->text != name->text) {
        return Error(t,
                     fmt::format("'endblock {}' does not match 'block {}'", t->text, name->text));
      }
    }
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    defined_.emplace_back(id, name->text);
    return Node{.kind = Node::Kind::kBlock,
                .pos = PosOf(*name),
                .body = std::move(*content),
                .block_id = id};
  }

  std::expected<Node, base::Error> ParseIf(const Token& tag) {
    Nest nest(tag_depth_);
    if (auto d = CheckDepth(tag); !d) return Fail(std::move(d.error()));
    Node node{.kind = Node::Kind::kIf, .pos = PosOf(tag)};
    // The tag blamed if the current branch is never closed; it moves on to each "elif" so that the
    // error points at the branch left open rather than at the first "if".
    const Token* opener = &tag;
    while (true) {
      auto cond = ParseExpr();
      if (!cond) return Fail(std::move(cond.error()));
      if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
      std::string_view end;
      auto body = ParseBody({"elif", "else", "endif"}, opener, &end);
      if (!body) return Fail(std::move(body.error()));
      node.branches.push_back(IfBranch{std::move(*cond), std::move(*body)});
      if (end == "elif") {
        // ParseBody() has just consumed the name of the ending tag, so the token before pos_ is
        // that "elif". The loop then reads its condition exactly as it read the one after "if".
        opener = &tokens_[pos_ - 1];
        continue;
      }
      if (end == "else") {
        const Token* else_tag = &tokens_[pos_ - 1];
        if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
        auto rest = ParseBody({"endif"}, else_tag);
        if (!rest) return Fail(std::move(rest.error()));
        // A null condition marks the "else" branch. It is added last, and since its body may end
        // only at "endif", no further "elif" or "else" can follow it.
        node.branches.push_back(IfBranch{nullptr, std::move(*rest)});
      }
      if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
      return node;
    }
  }

  std::expected<Node, base::Error> ParseFor(const Token& tag) {
    Nest nest(tag_depth_);
    if (auto d = CheckDepth(tag); !d) return Fail(std::move(d.error()));
    Node node{.kind = Node::Kind::kFor, .pos = PosOf(tag)};
    const Token* v = Next();
    if (v == nullptr || v->kind != TokenKind::kName) {
      return Error(v, "'for' takes a variable name");
    }
    node.var = v->text;
    // The second variable is optional: "for k, v in m" fills both var and var2, while "for x in m"
    // leaves var2 as it was created.
    if (PeekSymbol(",")) {
      Next();
      const Token* v2 = Next();
      if (v2 == nullptr || v2->kind != TokenKind::kName) {
        return Error(v2, "a second variable name expected after ','");
      }
      node.var2 = v2->text;
    }
    // "in" is checked here before the expression is read; a later "in" belongs to the expression,
    // so "for x in a in b" loops over the result of "a in b".
    if (!PeekName("in")) return Error(Peek(), "'in' expected");
    Next();
    auto what = ParseExpr();
    if (!what) return Fail(std::move(what.error()));
    node.expr = std::move(*what);
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    std::string_view end;
    auto body = ParseBody({"else", "endfor"}, &tag, &end);
    if (!body) return Fail(std::move(body.error()));
    node.body = std::move(*body);
    if (end == "else") {
      const Token* else_tag = &tokens_[pos_ - 1];
      if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
      auto rest = ParseBody({"endfor"}, else_tag);
      if (!rest) return Fail(std::move(rest.error()));
      node.else_body = std::move(*rest);
    }
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    return node;
  }

  std::expected<Node, base::Error> ParseInclude(const Token& tag) {
    auto file = FileName(tag);
    if (!file) return Fail(std::move(file.error()));
    auto included = LoadRelated(tag, *file);
    if (!included) return Fail(std::move(included.error()));
    return Node{.kind = Node::Kind::kInclude, .pos = PosOf(tag), .included = std::move(*included)};
  }

  std::expected<Node, base::Error> ParseSet(const Token& tag) {
    const Token* v = Next();
    if (v == nullptr || v->kind != TokenKind::kName) return Error(v, "'set' takes a variable name");
    if (!PeekSymbol("=")) return Error(Peek(), "'=' expected");
    Next();
    auto e = ParseExpr();
    if (!e) return Fail(std::move(e.error()));
    if (auto c = ExpectTagClose(); !c) return Fail(std::move(c.error()));
    return Node{.kind = Node::Kind::kSet, .pos = PosOf(tag), .expr = std::move(*e), .var = v->text};
  }

  // Expressions, loosest first: or, and, not, comparisons, unary minus, postfix (attributes,
  // indexes, filters), primaries.
  using ExprResult = std::expected<ExprPtr, base::Error>;

  // Derives the node's height from its arguments, one more than the tallest of them. A node whose
  // arguments are added after this call must have its height worked out again, as the list literal
  // does.
  static ExprPtr Make(Expr::Op op, const Token& at, std::vector<ExprPtr> args = {}) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->pos = PosOf(at);
    e->args = std::move(args);
    for (const ExprPtr& a : e->args) e->height = std::max(e->height, a->height + 1);
    return e;
  }

  // Make(), refusing trees so tall that evaluating them could exhaust the stack (chains of
  // operators and attributes grow without nesting the parser).
  ExprResult Build(Expr::Op op, const Token& at, std::vector<ExprPtr> args) const {
    // The tree is built first and measured afterwards, so a refused one is simply freed on return.
    // It can be only slightly over the limit, because its operands went through the same check as
    // they grew.
    ExprPtr e = Make(op, at, std::move(args));
    if (e->height > kMaxExprDepth)
      return Fail(Error(&at, "expression is nested too deeply").error());
    return e;
  }

  ExprResult ParseExpr() {
    // Parentheses, indexes, list items and filter arguments come back through here, so this
    // counter bounds the parser's own recursion. The count is taken back on failure as well as on
    // success, which keeps it right for the rest of the parse.
    if (++expr_depth_ > kMaxExprDepth) {
      --expr_depth_;
      return Fail(Error(Peek(), "expression is nested too deeply").error());
    }
    auto e = ParseOr();
    --expr_depth_;
    return e;
  }

  ExprResult ParseOr() {
    auto left = ParseAnd();
    if (!left) return left;
    // Looping instead of recursing makes the operator group to the left: "a or b or c" becomes (a
    // or b) or c. Operands come from ParseAnd(), so "a or b and c" becomes a or (b and c).
    while (PeekName("or")) {
      const Token& op = *Next();
      auto right = ParseAnd();
      if (!right) return right;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Build(Expr::Op::kOr, op, std::move(args));
      if (!left) return left;
    }
    return left;
  }

  ExprResult ParseAnd() {
    auto left = ParseNot();
    if (!left) return left;
    while (PeekName("and")) {
      const Token& op = *Next();
      auto right = ParseNot();
      if (!right) return right;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Build(Expr::Op::kAnd, op, std::move(args));
      if (!left) return left;
    }
    return left;
  }

  ExprResult ParseNot() {
    if (PeekName("not")) {
      const Token& op = *Next();
      // A run of "not" calls this method directly without passing through ParseExpr(), so each one
      // has to be counted here. Because the operand reaches down to comparisons, "not a == b"
      // means not (a == b).
      if (++expr_depth_ > kMaxExprDepth) {
        --expr_depth_;
        return Fail(Error(&op, "expression is nested too deeply").error());
      }
      auto inner = ParseNot();
      --expr_depth_;
      if (!inner) return inner;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*inner));
      return Build(Expr::Op::kNot, op, std::move(args));
    }
    return ParseCompare();
  }

  ExprResult ParseCompare() {
    auto left = ParseUnary();
    if (!left) return left;
    // Comparisons group to the left and are not chained: "a < b < c" compares the result of "a <
    // b" with c.
    while (true) {
      const Token* t = Peek();
      if (t == nullptr) return left;
      Expr::Op op;
      if (t->kind == TokenKind::kSymbol && t->text == "==") {
        op = Expr::Op::kEq;
      } else if (t->kind == TokenKind::kSymbol && t->text == "!=") {
        op = Expr::Op::kNe;
      } else if (t->kind == TokenKind::kSymbol && t->text == "<") {
        op = Expr::Op::kLt;
      } else if (t->kind == TokenKind::kSymbol && t->text == "<=") {
        op = Expr::Op::kLe;
      } else if (t->kind == TokenKind::kSymbol && t->text == ">") {
        op = Expr::Op::kGt;
      } else if (t->kind == TokenKind::kSymbol && t->text == ">=") {
        op = Expr::Op::kGe;
      } else if (t->kind == TokenKind::kName && t->text == "in") {
        // "not" counts as an operator here only when "in" follows directly, hence the look one
        // token ahead. The "not" is consumed in that branch and the "in" by the shared Next()
        // below, so the node's position is that of "in". Any other "not" ends the comparison and
        // is left to the caller.
        op = Expr::Op::kIn;
      } else if (t->kind == TokenKind::kName && t->text == "not" && pos_ + 1 < tokens_.size() &&
                 tokens_[pos_ + 1].kind == TokenKind::kName && tokens_[pos_ + 1].text == "in") {
        op = Expr::Op::kNotIn;
        Next();
      } else {
        return left;
      }
      const Token& at = *Next();
      auto right = ParseUnary();
      if (!right) return right;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*left));
      args.push_back(std::move(*right));
      left = Build(op, at, std::move(args));
      if (!left) return left;
    }
  }

  ExprResult ParseUnary() {
    if (PeekSymbol("-")) {
      const Token& op = *Next();
      if (++expr_depth_ > kMaxExprDepth) {
        --expr_depth_;
        return Fail(Error(&op, "expression is nested too deeply").error());
      }
      auto inner = ParseUnary();
      --expr_depth_;
      if (!inner) return inner;
      std::vector<ExprPtr> args;
      args.push_back(std::move(*inner));
      return Build(Expr::Op::kNeg, op, std::move(args));
    }
    // Postfix parts bind tighter than the minus sign, filters included: "-x|f" negates the
    // filtered value, it does not filter the negated one.
    return ParsePostfix(true);
  }

  // Wraps the primary in one node per attribute, index or filter, from left to right, so
  // "a.b[0]|f" becomes f applied to the index of the attribute. With `filters` false a "|" is left
  // unread for the caller.
  ExprResult ParsePostfix(bool filters) {
    auto e = ParsePrimary();
    if (!e) return e;
    while (true) {
      if (PeekSymbol(".")) {
        const Token& dot = *Next();
        const Token* field = Next();
        // A number is accepted as a field too, so "items.0" becomes an attribute access whose name
        // is the text "0".
        if (field == nullptr ||
            (field->kind != TokenKind::kName && field->kind != TokenKind::kNumber)) {
          return Error(field, "field name expected after '.'");
        }
        std::vector<ExprPtr> args;
        args.push_back(std::move(*e));
        auto attr = Build(Expr::Op::kAttr, *field, std::move(args));
        if (!attr) return attr;
        (*attr)->name = field->text;
        (void)dot;
        e = std::move(attr);
      } else if (PeekSymbol("[")) {
        const Token& open = *Next();
        auto index = ParseExpr();
        if (!index) return index;
        if (!PeekSymbol("]")) return Error(Peek(), "']' expected");
        Next();
        std::vector<ExprPtr> args;
        args.push_back(std::move(*e));
        args.push_back(std::move(*index));
        e = Build(Expr::Op::kIndex, open, std::move(args));
        if (!e) return e;
      } else if (filters && PeekSymbol("|")) {
        Next();
        const Token* name = Next();
        if (name == nullptr || name->kind != TokenKind::kName) {
          return Error(name, "filter name expected after '|'");
        }
        // The filter is looked up while compiling and its function stored in the node, so an
        // unknown name fails here and execution needs no search by name.
        const FilterInfo* info = FindFilter(name->text);
        if (info == nullptr) {
          return Error(name, fmt::format("filter '{}' does not exist", name->text));
        }
        std::vector<ExprPtr> args;
        args.push_back(std::move(*e));
        if (PeekSymbol("(")) {
          Next();
          if (!PeekSymbol(")")) {
            while (true) {
              // An expression must follow each comma, so "f(1,)" is refused, while "f()" passes as
              // no arguments.
              auto arg = ParseExpr();
              if (!arg) return arg;
              args.push_back(std::move(*arg));
              if (PeekSymbol(",")) {
                Next();
                continue;
              }
              break;
            }
          }
          if (!PeekSymbol(")")) return Error(Peek(), "')' expected");
          Next();
        } else if (PeekSymbol(":")) {
          Next();
          if (++expr_depth_ > kMaxExprDepth) {
            --expr_depth_;
            return Fail(Error(name, "expression is nested too deeply").error());
          }
          // The argument after ":" is read without filters, so in "x|f:y|g" the filter g applies
          // to the result of f and not to y. Attributes and indexes still belong to the argument.
          auto arg = ParsePostfix(false);
          --expr_depth_;
          if (!arg) return arg;
          args.push_back(std::move(*arg));
        }
        // The first entry is the value being filtered, which is not counted: "x|f(1, 2)" has three
        // entries and two given arguments. That value is always present, so the subtraction cannot
        // wrap.
        const std::size_t given = args.size() - 1;
        if (given < info->min_args || given > info->max_args) {
          return Error(name, info->min_args == info->max_args
                                 ? fmt::format("filter '{}' takes {} argument(s), not {}",
                                               name->text, info->min_args, given)
                                 : fmt::format("filter '{}' takes {} to {} arguments, not {}",
                                               name->text, info->min_args, info->max_args, given));
        }
        auto f = Build(Expr::Op::kFilter, *name, std::move(args));
        if (!f) return f;
        (*f)->name = name->text;
        (*f)->filter = info->fn;
        e = std::move(f);
      } else {
        return e;
      }
    }
  }

  ExprResult ParsePrimary() {
    const Token* t = Next();
    if (t == nullptr) return Error(nullptr, "unexpected end of template: expression expected");
    switch (t->kind) {
      case TokenKind::kNumber: {
        auto e = Make(Expr::Op::kLiteral, *t);
        if (t->text.find('.') != std::string_view::npos) {
          double d = 0;
          auto [p, ec] = std::from_chars(t->text.data(), t->text.data() + t->text.size(), d);
          if (ec != std::errc()) return Error(t, "number out of range");
          e->literal = Value(d);
        } else {
          // The digits are read as a signed 64-bit integer, so 9223372036854775807 is the largest
          // accepted; one more is reported as out of range instead of wrapping around.
          std::int64_t i = 0;
          auto [p, ec] = std::from_chars(t->text.data(), t->text.data() + t->text.size(), i);
          if (ec != std::errc()) return Error(t, "integer out of range");
          e->literal = Value(i);
        }
        return e;
      }
      case TokenKind::kString: {
        auto e = Make(Expr::Op::kLiteral, *t);
        e->literal = Value(t->value);
        return e;
      }
      case TokenKind::kName: {
        const std::string_view n = t->text;
        // The node starts as a literal because several names are constants. Names that are neither
        // constants nor operators are turned into a variable lookup below, and operator words are
        // refused, so none of these can be read as a variable in an expression.
        auto e = Make(Expr::Op::kLiteral, *t);
        if (n == "true" || n == "True") {
          e->literal = Value(true);
        } else if (n == "false" || n == "False") {
          e->literal = Value(false);
        } else if (n == "none" || n == "None" || n == "nil") {
          e->literal = Value();
        } else if (n == "and" || n == "or" || n == "not" || n == "in") {
          return Error(t, fmt::format("expression expected, found '{}'", n));
        } else {
          e->op = Expr::Op::kName;
          e->name = n;
        }
        return e;
      }
      case TokenKind::kSymbol:
        if (t->text == "(") {
          auto inner = ParseExpr();
          if (!inner) return inner;
          if (!PeekSymbol(")")) return Error(Peek(), "')' expected");
          Next();
          // Parentheses leave no node of their own: "((x))" gives the same tree as "x". Their
          // nesting is bounded only by the count in ParseExpr().
          return inner;
        }
        if (t->text == "[") {
          auto list = Make(Expr::Op::kList, *t);
          if (!PeekSymbol("]")) {
            while (true) {
              auto item = ParseExpr();
              if (!item) return item;
              list->args.push_back(std::move(*item));
              if (PeekSymbol(",")) {
                Next();
                continue;
              }
              break;
            }
          }
          if (!PeekSymbol("]")) return Error(Peek(), "']' expected");
          Next();
          // The list node was made before its items were known, so its height is brought up to
          // date here; otherwise the height check on any node built around it would miss the depth
          // of the items.
          for (const ExprPtr& a : list->args) list->height = std::max(list->height, a->height + 1);
          return list;
        }
        break;
      default:
        break;
    }
    return Error(t, fmt::format("expression expected, found '{}'", t->text));
  }

  // Shared with the templates loaded from this one; block ids and finished templates recorded in
  // it carry over between them, whereas the members below concern this template only.
  CompileEnv& env_;
  TemplateBody& body_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int tag_depth_ = 0;
  int expr_depth_ = 0;
  std::set<std::string_view> names_;
  std::vector<std::pair<int, std::string_view>> defined_;

 public:
  // The finished template, with its block table: the parent's most-derived definitions,
  // overridden by this template's own.
  static std::shared_ptr<const Template> Finish(std::unique_ptr<TemplateBody> body);
};

namespace {

// Records where each block of `body` is defined, nested blocks included.
void CollectBlocks(const Body& nodes, const TemplateBody* owner, std::vector<BlockDef>& table) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kBlock:
        // Ids are shared by a whole compilation, so a template may meet a high id first: id 7 in
        // an empty table makes it 8 entries long, and the unused slots stay empty.
        if (static_cast<std::size_t>(n.block_id) >= table.size()) table.resize(n.block_id + 1);
        // Overwrites what a parent put in this slot, which is the override itself. The entry
        // points at the node's own body, so the tree must not be moved or changed afterwards. The
        // owner is kept because a block's nodes may belong to another template than the one being
        // built.
        table[n.block_id] = BlockDef{&n.body, owner};
        CollectBlocks(n.body, owner, table);
        break;
      case Node::Kind::kIf:
        for (const IfBranch& b : n.branches) CollectBlocks(b.body, owner, table);
        break;
      case Node::Kind::kFor:
        CollectBlocks(n.body, owner, table);
        CollectBlocks(n.else_body, owner, table);
        break;
      // Includes are not entered: blocks of an included template stay in its own table and neither
      // override nor get overridden by those of the template around it.
      default:
        break;
    }
  }
}

}  // namespace

namespace {

// Builds a template's program (see TemplateBody::program).
class ProgramBuilder {
 public:
  explicit ProgramBuilder(TemplateBody& tpl) : tpl_(tpl) {}

  // Expects the block table to be complete, since each placed block is looked up there. The last
  // Flush() writes out text that no other node follows.
  void Build(const TemplateBody& root) {
    Add(root.root, &root, 0);
    Flush();
  }

 private:
  // Blocks placed deeper than this, or beyond this many placements, are left to execution,
  // which has its own limits.
  static constexpr int kMaxDepth = 100;
  // Add() calls itself for each placed block, so the depth limit bounds the stack and this one
  // bounds the size of the program.
  static constexpr int kMaxPlacements = 10000;

  void Add(const Body& body, const TemplateBody* owner, int depth) {
    for (const Node& n : body) {
      if (n.kind == Node::Kind::kText) {
        pending_.append(n.text);
        continue;
      }
      // A block within the limits is replaced by its most-derived body, so text on both sides can
      // join: "<h1>", a block holding "Home" and "</h1>" become the single text "<h1>Home</h1>". A
      // block past the limits becomes an ordinary step, as do "if" and "for", whose inner blocks
      // are not expanded here.
      if (n.kind == Node::Kind::kBlock && depth < kMaxDepth && placements_ < kMaxPlacements) {
        ++placements_;
        const auto id = static_cast<std::size_t>(n.block_id);
        if (id < tpl_.blocks.size() && tpl_.blocks[id].body != nullptr) {
          Add(*tpl_.blocks[id].body, tpl_.blocks[id].owner, depth + 1);
        }
        continue;
      }
      // Text gathered so far must go out before this node's step, or the output would change
      // order.
      Flush();
      tpl_.program.push_back(Step{{}, &n, owner});
    }
  }

  void Flush() {
    if (pending_.empty()) return;
    tpl_.program_texts.push_back(std::move(pending_));
    // A moved-from string has an unspecified value, so it is cleared before new text is appended.
    pending_.clear();
    tpl_.program.push_back(Step{tpl_.program_texts.back(), nullptr, nullptr});
  }

  TemplateBody& tpl_;
  std::string pending_;
  int placements_ = 0;
};

}  // namespace

// The order matters: the parent's table is copied first, this template's blocks replace entries in
// it, and only then is the program built from the table. The copied entries point into ancestors'
// trees, which stay alive because each template holds its parent.
std::shared_ptr<const Template> Compiler::Finish(std::unique_ptr<TemplateBody> body) {
  if (body->parent) body->blocks = body->parent->body_->blocks;
  CollectBlocks(body->root, body.get(), body->blocks);
  const TemplateBody* root = body.get();
  while (root->parent) root = root->parent->body_.get();
  // The program follows the topmost ancestor's nodes, with blocks taken from this template's
  // table. In a template that extends another, content outside its blocks therefore gets no step.
  ProgramBuilder(*body).Build(*root);
  return std::shared_ptr<const Template>(new Template(std::move(body)));
}

std::expected<std::shared_ptr<const Template>, base::Error> Compile(CompileEnv& env,
                                                                    std::string name,
                                                                    std::string path,
                                                                    std::string source) {
  auto body = std::make_unique<TemplateBody>();
  body->name = std::move(name);
  body->path = std::move(path);
  body->source = std::make_unique<const std::string>(std::move(source));
  body->globals = env.globals;

  // Lexing runs on the body's own copy of the source, since the parameter has been moved from by
  // now.
  auto tokens = Lex(*body->source, body->name);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  // A template without a path cannot be named by another one, so it is neither checked for cycles
  // nor kept for reuse.
  const bool tracked = !body->path.empty();
  if (tracked) env.active.push_back(body->path);
  Compiler compiler(env, *body, std::move(*tokens));
  auto ok = compiler.Run();
  // Removed before the result is looked at, so a failed parse does not leave its path marked as
  // active in the shared environment.
  if (tracked) env.active.pop_back();
  if (!ok) return std::unexpected(std::move(ok.error()));

  // Copied because the body, and the path in it, is handed over to Finish() on the next line while
  // the path is still needed as a key.
  const std::string key = body->path;
  auto tpl = Compiler::Finish(std::move(body));
  if (tracked) env.done.emplace(key, tpl);
  return tpl;
}

}  // namespace corvale::tmpl::detail
