/*
 * Runs a compiled template with the caller's variables and appends the result to one output text.
 * ExecuteTo checks the variable names, then gives a new Executor the template's prepared program,
 * whose steps are either plain texts or nodes that run recursively. Expressions are evaluated into
 * operands that borrow existing values where they can. A failure is stored once, travels up as
 * false and is handed out by Run. The changing state of an execution lives in its Executor, not in
 * the shared template.
 */
#include "lib/tmpl/template.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "lib/tmpl/error.hpp"
#include "lib/tmpl/nodes.hpp"

namespace corvale::tmpl {

namespace detail {

namespace {

// Deeper nesting of blocks and included templates than this stops execution.
constexpr int kMaxExecDepth = 200;

// What a for loop offers its body as "loop".
struct LoopInfo {
  // On the second pass over three items, index is 2, index0 is 1, revindex is 2 and revindex0 is
  // 1.
  std::int64_t index = 0;
  std::int64_t index0 = 0;
  std::int64_t revindex = 0;
  std::int64_t revindex0 = 0;
  std::int64_t length = 0;
  bool first = false;
  bool last = false;
};

// The texts given here are the names a template writes after "loop.", so changing one breaks
// templates that use it.
void DescribeRecord(FieldList<LoopInfo>& f) {
  f.Add("index", &LoopInfo::index)
      .Add("index0", &LoopInfo::index0)
      .Add("revindex", &LoopInfo::revindex)
      .Add("revindex0", &LoopInfo::revindex0)
      .Add("length", &LoopInfo::length)
      .Add("first", &LoopInfo::first)
      .Add("last", &LoopInfo::last);
}

// The result of evaluating an expression: a value that lives elsewhere (a variable, an entry of
// a map or list, a literal), or one made here.
class Operand {
 public:
  const Value& get() const { return ref_ != nullptr ? *ref_ : own_; }
  bool owns() const { return ref_ == nullptr; }
  // Keeps just the pointer, so the value must stay in place for as long as the operand is read.
  void Refer(const Value* v) { ref_ = v; }
  void Own(Value&& v) {
    ref_ = nullptr;
    own_ = std::move(v);
  }
  // The value, copied when it lives elsewhere.
  Value Take() && { return ref_ != nullptr ? *ref_ : std::move(own_); }

 private:
  // Null means that the value is in own_.
  const Value* ref_ = nullptr;
  Value own_;
};

// One shared value that lives until the program ends, so an operand can refer to it without a
// lifetime concern.
const Value& Nothing() {
  static const Value nothing;
  return nothing;
}

}  // namespace

// Executes one template. Each step returns false after a failure, which it leaves in error_.
class Executor {
 public:
  // Keeps references to the output and the variables and a bare pointer to the globals; these and
  // the template must outlive the executor.
  Executor(std::string& out, const Context& vars, const TemplateBody& top)
      : out_(out), vars_(vars), globals_(top.globals.get()), top_(&top), current_(&top) {}

  // Reading error_ is valid here because each path that returns false has gone through Error
  // first. The error is moved out, so call this once per executor.
  std::expected<void, base::Error> Run() {
    if (RunChain(*top_)) return {};
    return std::unexpected(std::move(*error_));
  }

 private:
  // The name is a view into a template's source or a literal, so nothing is copied per variable.
  struct Local {
    std::string_view name;
    Value value;
  };

  // Reports the template in which the failing node is written, taken from current_, which can
  // differ from the one being executed. Returns false so that callers can fail and report in one
  // statement.
  bool Error(const Pos& pos, std::string cause) {
    error_.emplace(MakeError(ErrorInfo{kStageExecution, current_->name, pos.line, pos.column,
                                       std::string(pos.token), std::move(cause)}));
    return false;
  }

  // Executes the chain of `tpl` from its root, with `tpl` as the most-derived template.
  bool RunChain(const TemplateBody& tpl) {
    // An include runs a second chain in the middle of the first, so both pointers must be put back
    // for the steps that follow it.
    const TemplateBody* saved_top = top_;
    const TemplateBody* saved_current = current_;
    top_ = &tpl;
    bool ok = true;
    for (const Step& step : tpl.program) {
      if (step.node == nullptr) {
        out_.append(step.text);
        continue;
      }
      // Consecutive steps can come from different templates of the chain, so the owner is set for
      // each node.
      current_ = step.owner;
      if (!RunNode(*step.node)) {
        ok = false;
        // Leaves the loop instead of returning, so that the saved pointers are restored after a
        // failure too.
        break;
      }
    }
    top_ = saved_top;
    current_ = saved_current;
    return ok;
  }

  bool RunBody(const Body& body) {
    for (const Node& n : body) {
      if (!RunNode(n)) return false;
    }
    return true;
  }

  // Drops the variables that the body added, but keeps changes to those that existed before. With
  // two locals at the start, a body that changes one and adds a third leaves two, one of them
  // changed.
  bool RunScoped(const Body& body) {
    const std::size_t mark = locals_.size();
    const bool ok = RunBody(body);
    locals_.resize(mark);
    return ok;
  }

  bool RunNode(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kText:
        out_.append(n.text);
        return true;
      case Node::Kind::kOutput: {
        Operand v;
        if (!Eval(*n.expr, v)) return false;
        Write(v.get());
        return true;
      }
      case Node::Kind::kIf:
        // Takes the first branch whose condition holds. A branch without a condition is taken as
        // soon as it is reached, so the else branch has to come last.
        for (const IfBranch& b : n.branches) {
          if (b.condition) {
            Operand c;
            if (!Eval(*b.condition, c)) return false;
            if (!c.get().Truthy()) continue;
          }
          return RunScoped(b.body);
        }
        return true;
      case Node::Kind::kFor:
        return RunFor(n);
      case Node::Kind::kBlock:
        return RunBlock(n);
      case Node::Kind::kInclude: {
        // Blocks and includes share this counter. It bounds the recursion on the native stack:
        // level 200 still runs and the next one fails.
        if (depth_ >= kMaxExecDepth) return Error(n.pos, "templates are nested too deeply");
        ++depth_;
        // The included template sees the locals around it and can change them, but variables it
        // adds end with it.
        const std::size_t mark = locals_.size();
        const bool ok = RunChain(*n.included->body_);
        locals_.resize(mark);
        --depth_;
        return ok;
      }
      case Node::Kind::kSet: {
        Operand v;
        if (!Eval(*n.expr, v)) return false;
        // Borrowed texts are copied, so that nothing kept in a variable outlives what it shows.
        Value value = v.get().Owned();
        // Changes the innermost local of that name, else adds one. The caller's variables are
        // never written: setting a name that exists there adds a local that hides it. The new
        // value is complete before the old one is replaced, so it may be computed from the same
        // variable.
        for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
          if (it->name == n.var) {
            it->value = std::move(value);
            return true;
          }
        }
        locals_.push_back(Local{n.var, std::move(value)});
        return true;
      }
    }
    return true;
  }

  // Looks the block up in the most-derived template, so a block tag written in a parent runs the
  // child's definition. A block without a definition writes nothing and is no failure. The body
  // runs without a scope of its own, so variables it adds stay visible after the block until the
  // surrounding scope ends.
  bool RunBlock(const Node& n) {
    // An unset id of -1 turns into a huge number here and fails the range check below.
    const auto id = static_cast<std::size_t>(n.block_id);
    const BlockDef* def = id < top_->blocks.size() ? &top_->blocks[id] : nullptr;
    if (def == nullptr || def->body == nullptr) return true;
    if (depth_ >= kMaxExecDepth) return Error(n.pos, "blocks are nested too deeply");
    ++depth_;
    const TemplateBody* saved = current_;
    // The body may be written in another template than the tag, and errors in it must name that
    // one.
    current_ = def->owner;
    const bool ok = RunBody(*def->body);
    current_ = saved;
    --depth_;
    return ok;
  }

  // Runs the body once per item, or the else body when there are none. A missing value counts as
  // empty, while looping over a text, number, bool or record is an error.
  bool RunFor(const Node& n) {
    Operand what;
    if (!Eval(*n.expr, what)) return false;
    // A copy (it only shares the list or map), since the loop's variables may move the local
    // the expression referred to.
    const Value seq = std::move(what).Take();
    std::size_t count = 0;
    switch (seq.kind()) {
      case Value::Kind::kNothing:
        break;
      case Value::Kind::kList:
        count = seq.as_list().size();
        break;
      case Value::Kind::kMap:
        count = seq.as_map().size();
        break;
      default:
        return Error(n.expr->pos,
                     fmt::format("cannot loop over a value of kind {}", seq.KindName()));
    }
    if (count == 0) return RunScoped(n.else_body);

    // All passes share this object. The loop value is made once and refers to it, so updating the
    // numbers in place is enough for the next pass.
    auto info = std::make_shared<LoopInfo>();
    info->length = static_cast<std::int64_t>(count);
    const Value loop = Value::Ref(std::shared_ptr<const LoopInfo>(info));
    const std::size_t mark = locals_.size();
    std::size_t i = 0;
    // Starts each pass from the same locals, so variables added in one pass are gone in the next,
    // while changes to outer ones stay. "loop" goes in before the loop variables, so a loop
    // variable with that very name would hide it.
    const auto iteration = [&](Value first, Value second) {
      info->index0 = static_cast<std::int64_t>(i);
      info->index = info->index0 + 1;
      info->revindex0 = info->length - info->index;
      info->revindex = info->revindex0 + 1;
      info->first = i == 0;
      info->last = i + 1 == count;
      locals_.resize(mark);
      locals_.push_back(Local{"loop", loop});
      // A single variable takes the second argument, so callers must pass there what a
      // one-variable loop should see.
      if (n.var2.empty()) {
        locals_.push_back(Local{n.var, std::move(second)});
      } else {
        locals_.push_back(Local{n.var, std::move(first)});
        locals_.push_back(Local{n.var2, std::move(second)});
      }
      ++i;
      return RunBody(n.body);
    };
    bool ok = true;
    if (seq.kind() == Value::Kind::kList) {
      for (const Value& e : seq.as_list()) {
        // The position is read before the pass advances it, so two variables over a list get 0 and
        // the first item, then 1 and the second.
        if (!(ok = iteration(Value(static_cast<std::int64_t>(i)), e))) break;
      }
    } else {
      for (const auto& [k, v] : seq.as_map()) {
        // Over a map, a single variable takes the keys; two take keys and values.
        ok = n.var2.empty() ? iteration(Value(), Value::Borrowed(k))
                            : iteration(Value::Borrowed(k), v);
        if (!ok) break;
      }
    }
    // No local may stay behind that borrows a key from seq, which ends with this function.
    locals_.resize(mark);
    return ok;
  }

  // Appends the printed form of a value. A missing value prints nothing, a text is escaped unless
  // it is marked otherwise, and bools and numbers go out directly.
  void Write(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNothing:
        return;
      case Value::Kind::kText:
        if (v.is_safe()) {
          out_.append(v.as_text());
        } else {
          AppendEscaped(out_, v.as_text());
        }
        return;
      case Value::Kind::kBool:
      case Value::Kind::kInt:
      case Value::Kind::kFloat:
        v.AppendTo(out_);
        return;
      default:
        // Lists, maps and records may hold texts from anywhere, so their text form is escaped
        // like a text.
        AppendEscaped(out_, v.ToString());
        return;
    }
  }

  // Searches the locals from the innermost outwards, then the caller's variables, then the
  // globals, so a nearer name hides a farther one. Returns null for an unknown name, which
  // evaluation turns into nothing instead of an error. A pointer to a local becomes invalid once
  // locals_ grows or shrinks.
  const Value* Lookup(std::string_view name) const {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->name == name) return &it->value;
    }
    if (auto it = vars_.find(name); it != vars_.end()) return &it->second;
    if (globals_ != nullptr && !globals_->empty()) {
      if (auto it = globals_->find(name); it != globals_->end()) return &it->second;
    }
    return nullptr;
  }

  // Evaluates `e` into `out`.
  bool Eval(const Expr& e, Operand& out) {
    switch (e.op) {
      case Expr::Op::kLiteral:
        // The literal belongs to the compiled template, so it can be referred to for the whole
        // execution.
        out.Refer(&e.literal);
        return true;
      case Expr::Op::kName: {
        const Value* v = Lookup(e.name);
        out.Refer(v != nullptr ? v : &Nothing());
        return true;
      }
      case Expr::Op::kAttr: {
        Operand base;
        if (!Eval(*e.args[0], base)) return false;
        Attr(base, e.name, out);
        return true;
      }
      case Expr::Op::kIndex: {
        Operand base;
        Operand index;
        if (!Eval(*e.args[0], base) || !Eval(*e.args[1], index)) return false;
        return Index(base, index.get(), e, out);
      }
      case Expr::Op::kList: {
        List items;
        items.reserve(e.args.size());
        for (const ExprPtr& a : e.args) {
          Operand v;
          if (!Eval(*a, v)) return false;
          items.push_back(std::move(v).Take());
        }
        out.Own(Value(std::move(items)));
        return true;
      }
      case Expr::Op::kNot: {
        Operand v;
        if (!Eval(*e.args[0], v)) return false;
        out.Own(Value(!v.get().Truthy()));
        return true;
      }
      case Expr::Op::kNeg: {
        Operand v;
        if (!Eval(*e.args[0], v)) return false;
        const Value& x = v.get();
        // The smallest integer has no positive counterpart and negating it would overflow, so it
        // falls through to the error.
        if (x.kind() == Value::Kind::kInt && x.as_int() != INT64_MIN) {
          out.Own(Value(-x.as_int()));
          return true;
        }
        if (x.kind() == Value::Kind::kFloat) {
          out.Own(Value(-x.as_float()));
          return true;
        }
        return Error(e.pos, fmt::format("cannot negate a value of kind {}", x.KindName()));
      }
      case Expr::Op::kAnd:
      case Expr::Op::kOr: {
        Operand a;
        if (!Eval(*e.args[0], a)) return false;
        const bool first = a.get().Truthy();
        // Decides whether the left side settles the result: true for "or", false for "and". The
        // right side is then not evaluated, so an error in it does not arise. The result is a
        // bool, not one of the operands.
        if (first == (e.op == Expr::Op::kOr)) {
          out.Own(Value(first));
          return true;
        }
        Operand b;
        if (!Eval(*e.args[1], b)) return false;
        out.Own(Value(b.get().Truthy()));
        return true;
      }
      case Expr::Op::kEq:
      case Expr::Op::kNe:
      case Expr::Op::kLt:
      case Expr::Op::kLe:
      case Expr::Op::kGt:
      case Expr::Op::kGe:
      case Expr::Op::kIn:
      case Expr::Op::kNotIn: {
        Operand a;
        Operand b;
        if (!Eval(*e.args[0], a) || !Eval(*e.args[1], b)) return false;
        bool result = false;
        if (!Compare(e, a.get(), b.get(), result)) return false;
        out.Own(Value(result));
        return true;
      }
      case Expr::Op::kFilter: {
        Operand in;
        if (!Eval(*e.args[0], in)) return false;
        std::vector<Value> args;
        // The first argument is the filter's input, so there is at least one and the subtraction
        // cannot wrap.
        args.reserve(e.args.size() - 1);
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          Operand a;
          if (!Eval(*e.args[i], a)) return false;
          args.push_back(std::move(a).Take());
        }
        auto r = e.filter(in.get(), args);
        if (!r) return Error(e.pos, std::move(r.error()));
        out.Own(std::move(*r));
        return true;
      }
    }
    out.Refer(&Nothing());
    return true;
  }

  // A field of a record or an entry of a map; an item of a list by number; nothing otherwise.
  static void Attr(const Operand& base, std::string_view name, Operand& out) {
    const Value& b = base.get();
    switch (b.kind()) {
      case Value::Kind::kMap:
        if (const Value* v = b.FindEntry(name)) return Entry(base, v, out);
        break;
      case Value::Kind::kRecord:
        out.Own(b.FieldOrNothing(name));
        return;
      case Value::Kind::kList: {
        std::size_t i = 0;
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), i);
        // The whole name must be a number within the list: "1" gives the second item, while "1x",
        // "-1" and a number too large to hold give nothing.
        if (ec == std::errc() && p == name.data() + name.size() && i < b.as_list().size()) {
          return Entry(base, &b.as_list()[i], out);
        }
        break;
      }
      default:
        break;
    }
    out.Refer(&Nothing());
  }

  // A text index works like a field name, so a["x"] and a.x give the same. An integer picks a list
  // item, and one that is negative or past the end gives nothing.
  bool Index(const Operand& base, const Value& index, const Expr& e, Operand& out) {
    const Value& b = base.get();
    if (index.is_text()) {
      Attr(base, index.as_text(), out);
      return true;
    }
    if (index.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kList) {
      const std::int64_t i = index.as_int();
      const auto n = static_cast<std::int64_t>(b.as_list().size());
      if (i >= 0 && i < n) {
        Entry(base, &b.as_list()[i], out);
      } else {
        out.Refer(&Nothing());
      }
      return true;
    }
    // Indexing a missing value yields nothing again, so a longer lookup passes through it without
    // failing. An integer index into a map, by contrast, ends in the error below.
    if (index.is_nothing() || b.is_nothing()) {
      out.Refer(&Nothing());
      return true;
    }
    return Error(e.pos, fmt::format("cannot index a value of kind {} with a value of kind {}",
                                    b.KindName(), index.KindName()));
  }

  // An entry `v` inside the container `base`: a reference when the container lives elsewhere,
  // a copy when the container was made by this expression and goes with `base`.
  static void Entry(const Operand& base, const Value* v, Operand& out) {
    if (!base.owns()) {
      out.Refer(v);
    } else {
      out.Own(Value(*v));
    }
  }

  // Leaves the answer in `result`, which has a meaning only when this returns true. Equality takes
  // values of any kinds; ordering needs two numbers or two texts.
  bool Compare(const Expr& e, const Value& a, const Value& b, bool& result) {
    using Kind = Value::Kind;
    const auto is_number = [](const Value& v) {
      return v.kind() == Kind::kInt || v.kind() == Kind::kFloat;
    };
    switch (e.op) {
      case Expr::Op::kEq:
        result = a == b;
        return true;
      case Expr::Op::kNe:
        result = !(a == b);
        return true;
      case Expr::Op::kIn:
      case Expr::Op::kNotIn: {
        bool found = false;
        // A list is searched for an equal item, a map for a key and a text for a substring, so an
        // empty text is found in every text. Nothing contains nothing: "in" is then false and "not
        // in" true.
        if (b.kind() == Kind::kList) {
          for (const Value& x : b.as_list()) {
            if (x == a) {
              found = true;
              break;
            }
          }
        } else if (b.kind() == Kind::kMap && a.is_text()) {
          found = b.FindEntry(a.as_text()) != nullptr;
        } else if (b.is_text() && a.is_text()) {
          found = b.as_text().find(a.as_text()) != std::string_view::npos;
        } else if (!b.is_nothing()) {
          return Error(e.pos,
                       fmt::format("cannot look for a value of kind {} in a value of kind {}",
                                   a.KindName(), b.KindName()));
        }
        result = e.op == Expr::Op::kIn ? found : !found;
        return true;
      }
      default:
        break;
    }
    int order = 0;
    if (is_number(a) && is_number(b)) {
      // Integers are compared as integers because a double cannot tell large ones apart:
      // 9007199254740993 would become 9007199254740992.
      if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) {
        order = a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
      } else {
        const double x = a.kind() == Kind::kInt ? static_cast<double>(a.as_int()) : a.as_float();
        const double y = b.kind() == Kind::kInt ? static_cast<double>(b.as_int()) : b.as_float();
        if (x != x || y != y) {  // NaN is in no order
          result = false;
          return true;
        }
        order = x < y ? -1 : (x > y ? 1 : 0);
      }
    } else if (a.is_text() && b.is_text()) {
      // Texts are ordered by their bytes, so "10" comes before "9" and "Z" before "a".
      const int c = a.as_text().compare(b.as_text());
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return Error(e.pos, fmt::format("cannot compare a value of kind {} with a value of kind {}",
                                      a.KindName(), b.KindName()));
    }
    switch (e.op) {
      case Expr::Op::kLt:
        result = order < 0;
        break;
      case Expr::Op::kLe:
        result = order <= 0;
        break;
      case Expr::Op::kGt:
        result = order > 0;
        break;
      default:
        result = order >= 0;
        break;
    }
    return true;
  }

  std::string& out_;
  const Context& vars_;
  // Null when the template has no globals.
  const Context* globals_;
  // Whose block table decides what a block tag writes; an include switches it.
  const TemplateBody* top_;
  const TemplateBody* current_;
  // A stack with the innermost variable last; scopes end by cutting it back to an earlier size.
  std::vector<Local> locals_;
  std::optional<base::Error> error_;
  int depth_ = 0;
};

}  // namespace detail

Template::Template(std::unique_ptr<detail::TemplateBody> body) : body_(std::move(body)) {}
// Defined here because the header only declares TemplateBody, and deleting it needs the complete
// type.
Template::~Template() = default;

const std::string& Template::name() const { return body_->name; }
const std::string& Template::path() const { return body_->path; }
std::size_t Template::source_size() const { return body_->source->size(); }
// The pointer is valid as long as this template, which shares ownership of its parent.
const Template* Template::parent() const { return body_->parent.get(); }

std::expected<void, base::Error> Template::ExecuteTo(std::string& out, const Context& vars) const {
  // All names are checked before execution starts, which is what leaves `out` untouched on a bad
  // one such as "my-var".
  for (const auto& [key, value] : vars) {
    if (!IsIdentifier(key)) {
      return std::unexpected(
          base::Error(fmt::format("context-key '{}' (value: '{}') is not a valid identifier", key,
                                  value.ToStringWithFields())));
    }
  }
  return detail::Executor(out, vars, *body_).Run();
}

std::expected<std::string, base::Error> Template::Execute(const Context& vars) const {
  std::string out;
  // Reserves 30 percent more than the source to save regrowth: 1000 bytes of source reserve 1300.
  // Parents and includes are not counted, so the text may still grow.
  out.reserve(source_size() + source_size() * 3 / 10);
  auto done = ExecuteTo(out, vars);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace corvale::tmpl
