// The executor and the TemplateSet. Execution walks the escaped trees,
// keeps variables in one vector indexed by the slots the parser assigned,
// and appends to the caller's string.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>

#include "tmpl/ast.h"

namespace mq::tmpl {

using namespace detail;

namespace {

// Runs escaped template trees. TemplateSet escapes all parsed trees into a Program on first need,
// and execute runs an Exec over the named tree that appends to the caller's string. Exec walks
// nodes recursively and evaluates pipelines through command, chain, field and call, keeping
// variables in one vector that each scope trims back to a saved size. Per-thread counters in tUse
// bound depth, range iterations and template calls across nested executions, and tExecuting lets
// functions find the running set through executingSet. Output size is checked after each text and
// printed action, counted from where this execution began.
thread_local const TemplateSet* tExecuting = nullptr;

// Use of the execution running on this thread, counted across the nested
// executions that pageContent starts, so that they cannot multiply it.
struct ThreadUse {
  // Only Deeper changes this; execute resets the whole struct only while it is zero, so the
  // counters below span the outermost execution and everything nested in it.
  int depth = 0;            // entered blocks, template calls and parenthesised pipelines
  uint64_t iterations = 0;  // range iterations since the outermost execution began
  uint64_t calls = 0;       // template calls since the outermost execution began
};
// Thread-local, so concurrent executions on different threads keep separate budgets.
thread_local ThreadUse tUse;

// One level of nesting for as long as it lives.
class Deeper {
 public:
  Deeper() { ++tUse.depth; }
  ~Deeper() { --tUse.depth; }
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
  // Checked after the constructor has incremented, so a depth equal to kMaxExecDepth still passes
  // and the next level fails.
  bool ok() const { return tUse.depth <= kMaxExecDepth; }
};

std::string tooDeepMsg() { return fmt::format("exceeded maximum template depth ({})", kMaxExecDepth); }

// Whether a function's result is too large to be part of any output.
bool oversized(const Value& v) { return (v.isString() || v.isHtml()) && v.asString().size() > kMaxOutput; }

// Arguments of one call: on the stack for the usual handful.
class ArgBuf {
 public:
  // The first six values go into the array. On the seventh, n_ is 6, so big_ reserves 12, takes
  // the six moved values, then appends the new one and n_ becomes 7; later pushes go only to big_.
  void push(Value v) {
    if (big_.empty() && n_ < small_.size()) {
      small_[n_++] = std::move(v);
      return;
    }
    if (big_.empty()) {
      big_.reserve(n_ * 2);
      for (size_t k = 0; k < n_; ++k) big_.push_back(std::move(small_[k]));
    }
    big_.push_back(std::move(v));
    ++n_;
  }
  // n_ counts values in either storage, and big_ is non-empty only after a spill, so the choice of
  // storage never changes back.
  std::span<const Value> span() const {
    return big_.empty() ? std::span<const Value>(small_.data(), n_) : std::span<const Value>(big_);
  }

 private:
  std::array<Value, 6> small_;
  std::vector<Value> big_;
  size_t n_ = 0;
};

// Break and Continue pass up through walk and node unchanged until a range consumes them.
enum class Flow { Normal, Break, Continue };

// Error messages use the part of the name before "$htmltemplate_", so "page$htmltemplate_x" is
// reported as "page".
std::string_view baseName(std::string_view name) {
  auto d = name.find("$htmltemplate_");
  return d == std::string_view::npos ? name : name.substr(0, d);
}

class Exec {
 public:
  // Output before outStart belongs to the caller and does not count.
  Exec(const Program& prog, std::string& out, size_t outStart) : prog_(prog), out_(out), outStart_(outStart) {}

  // The data goes into slot 0 as the first variable, and the reserve lets later declarations push
  // without reallocating.
  Status run(const Tree& t, const Value& data) {
    tree_ = &t;
    vars_.reserve(static_cast<size_t>(t.maxVars));
    vars_.push_back(data);
    auto r = walk(t.root, data);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Quotes the source text in [pos, end), or nothing when end is not past pos, after the location
  // and the template's base name.
  std::unexpected<Error> errAt(size_t pos, size_t end, std::string_view msg) const {
    std::string_view at = end > pos ? std::string_view(tree_->src->text).substr(pos, end - pos) : std::string_view{};
    return fail(fmt::format("template: {}: executing {:?} at <{}>: {}", tree_->src->where(pos, true),
                            std::string(baseName(tree_->name)), at, msg));
  }

  // Variables declared by nodes in this list are dropped when it ends, including when a Break or
  // Continue leaves early; an error returns at once, which ends the whole execution.
  Result<Flow> walk(const std::vector<Node>& nodes, const Value& dot) {
    size_t mark = vars_.size();
    for (const auto& n : nodes) {
      auto r = node(n, dot);
      if (!r) return r;
      if (*r != Flow::Normal) {
        vars_.resize(mark);
        return r;
      }
    }
    vars_.resize(mark);
    return Flow::Normal;
  }

  // Bytes before outStart_ belong to the caller and are excluded; an action reports its whole
  // pipeline as the failing span.
  Status checkOutput(const Node& n) const {
    if (out_.size() - outStart_ <= kMaxOutput) return {};
    size_t end = n.kind == NodeKind::Action ? n.pipe->end : n.pos;
    return errAt(n.pos, end, fmt::format("output larger than {} bytes", kMaxOutput));
  }

  // Text and actions return before Deeper is built, so only blocks, template calls and nested
  // pipelines add depth.
  Result<Flow> node(const Node& n, const Value& dot) {
    switch (n.kind) {
      case NodeKind::Text:
        out_ += n.text;
        if (auto st = checkOutput(n); !st) return std::unexpected(st.error());
        return Flow::Normal;
      case NodeKind::Action: {
        // Actions marked dropLastCmd leave their final predefined escaper to the escaping steps in
        // n.esc.
        auto v = n.dropLastCmd ? withoutLast(*n.pipe, dot) : pipeline(*n.pipe, dot, true);
        if (!v) return std::unexpected(v.error());
        // An action that declares or assigns variables prints nothing.
        if (n.pipe->decl.empty()) {
          applyEscapers(n.esc, *v, out_);
          if (auto st = checkOutput(n); !st) return std::unexpected(st.error());
        }
        return Flow::Normal;
      }
      default: break;
    }
    Deeper deeper;
    if (!deeper.ok()) return errAt(n.pos, n.pos, tooDeepMsg());
    switch (n.kind) {
      case NodeKind::Text:
      case NodeKind::Action: break;
      case NodeKind::If:
      case NodeKind::With: {
        // Variables declared in the condition are visible in both branches and are removed
        // afterwards; With also makes the value the new dot.
        size_t mark = vars_.size();
        auto v = pipeline(*n.pipe, dot, true);
        if (!v) return std::unexpected(v.error());
        Result<Flow> r = Flow::Normal;
        if (v->truthy()) r = walk(n.list, n.kind == NodeKind::With ? *v : dot);
        else r = walk(n.elseList, dot);
        vars_.resize(mark);
        return r;
      }
      case NodeKind::Range: return range(n, dot);
      case NodeKind::Template: return call(n, dot);
      case NodeKind::Break: return Flow::Break;
      case NodeKind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  Result<Flow> range(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // withDecl is false because range declarations are bound to each key and element by iteration,
    // not to the whole value.
    auto v = pipeline(*n.pipe, dot, false);
    if (!v) return std::unexpected(v.error());
    const auto& decl = n.pipe->decl;
    auto iteration = [&](const Value& key, const Value& elem) -> Result<Flow> {
      // The counter is thread-wide, so template calls and nested executions share one iteration
      // budget.
      if (++tUse.iterations > kMaxIterations) {
        return errAt(n.pipe->pos, n.pipe->end, fmt::format("more than {} range iterations in one execution", kMaxIterations));
      }
      // Trimming to mark first drops the previous iteration's variables and any declared inside
      // its body.
      vars_.resize(mark);
      // The assignment form writes only the element into an existing slot; one declared name gets
      // the element, two get key then element, in slot order.
      if (n.pipe->isAssign) vars_[static_cast<size_t>(decl[0])] = elem;  // {{range $x = …}}
      else if (decl.size() == 1) vars_.push_back(elem);
      else if (decl.size() == 2) vars_.push_back(key), vars_.push_back(elem);
      return walk(n.list, elem);
    };
    bool any = false;
    Result<Flow> r = Flow::Normal;
    switch (v->kind()) {
      case Value::Kind::List: {
        const List& l = v->asList();
        for (size_t i = 0; i < l.size(); ++i) {
          any = true;
          // A list's keys are its indices, from 0.
          r = iteration(Value(static_cast<long long>(i)), l[i]);
          if (!r || *r == Flow::Break) break;
        }
        break;
      }
      case Value::Kind::Map: {
        for (const auto& [k, e] : v->asMap()) {
          any = true;
          r = iteration(Value(k), e);
          if (!r || *r == Flow::Break) break;
        }
        break;
      }
      case Value::Kind::Int: {
        // A count n ranges 0 to n-1 with key and element equal; zero or a negative count runs no
        // iterations and goes to the else list.
        for (int64_t i = 0; i < v->asInt(); ++i) {
          any = true;
          Value iv(static_cast<long long>(i));
          r = iteration(iv, iv);
          if (!r || *r == Flow::Break) break;
        }
        break;
      }
      case Value::Kind::Null: break;  // a missing value ranges like an empty one
      default:
        return errAt(n.pipe->pos, n.pipe->end, fmt::format("range can't iterate over {}", v->toText()));
    }
    vars_.resize(mark);
    if (!r) return r;
    // The else list runs only when nothing was visited; a Break or Continue from the last
    // iteration ends here and the range reports Normal.
    if (!any) return walk(n.elseList, dot);
    return Flow::Normal;
  }

  // The data pipeline is evaluated in the caller's scope, but the callee runs in a fresh Exec with
  // its own variables, so it cannot see the caller's; depth for the call was already added in
  // node.
  Result<Flow> call(const Node& n, const Value& dot) {
    Value data;
    if (n.pipe) {
      auto v = pipeline(*n.pipe, dot, false);
      if (!v) return std::unexpected(v.error());
      data = std::move(*v);
    }
    auto it = prog_.trees.find(n.text);
    if (it == prog_.trees.end()) return errAt(n.pos, n.pos, fmt::format("no such template {:?}", std::string(baseName(n.text))));
    // A template calling itself twice per level does exponential work
    // within the depth limit, with no range to count.
    if (++tUse.calls > kMaxCalls) {
      return errAt(n.pos, n.pos, fmt::format("more than {} template calls in one execution", kMaxCalls));
    }
    // The callee shares out_ and outStart_, so the output limit covers the whole page, not each
    // template.
    Exec sub(prog_, out_, outStart_);
    auto st = sub.run(it->second, data);
    if (!st) return std::unexpected(st.error());
    return Flow::Normal;
  }

  // A printed pipeline whose last command, a predefined escaper, is left to
  // the escaping steps.
  Result<Value> withoutLast(const Pipe& p, const Value& dot) {
    // With more than one command, all but the last run normally. With one, its first word is not
    // evaluated: only the following arguments are, and evalArgs makes the value from them.
    if (p.cmds.size() > 1) return pipeline(p, dot, false, p.cmds.size() - 1);
    const Cmd& c = p.cmds[0];
    ArgBuf buf;
    for (size_t k = 1; k < c.args.size(); ++k) {
      auto v = arg(c.args[k], dot);
      if (!v) return v;
      buf.push(std::move(*v));
    }
    return Value(evalArgs(buf.span()));
  }

  // Each command after the first gets the previous result as its trailing argument; ncmds stops
  // evaluation early for withoutLast.
  Result<Value> pipeline(const Pipe& p, const Value& dot, bool withDecl, size_t ncmds = SIZE_MAX) {
    Value v;
    bool has = false;
    for (size_t k = 0; k < p.cmds.size() && k < ncmds; ++k) {
      const Cmd& c = p.cmds[k];
      auto r = command(c, dot, has ? &v : nullptr);
      if (!r) return r;
      v = std::move(*r);
      has = true;
    }
    if (withDecl && !p.decl.empty()) {
      if (p.isAssign) {
        // Assignment overwrites a slot that an enclosing scope already holds; a declaration pushes
        // one copy of the value per declared name.
        vars_[static_cast<size_t>(p.decl[0])] = v;
      } else {
        for (size_t k = 0; k < p.decl.size(); ++k) vars_.push_back(v);
      }
    }
    return v;
  }

  // Only functions and chains ending in a method take arguments, so {{.x | $v}} fails with "can't
  // give argument to non-function $v".
  Result<Value> command(const Cmd& c, const Value& dot, const Value* final) {
    const Arg& first = c.args[0];
    std::span<const Arg> rest(c.args.data() + 1, c.args.size() - 1);
    switch (first.kind) {
      case ArgKind::Func: {
        if (first.chain.empty()) return callFunc(first, rest, dot, final);
        // fn.a.b: the function is called without arguments, the chain gets them.
        auto base = callFunc(first, {}, dot, nullptr);
        if (!base) return base;
        return chain(*base, first, rest, dot, final);
      }
      case ArgKind::Field: return chain(dot, first, rest, dot, final);
      case ArgKind::Variable:
      case ArgKind::Pipe: {
        // The variable is copied out, so the chain below cannot change the stored value.
        auto base = first.kind == ArgKind::Variable ? Result<Value>(vars_[static_cast<size_t>(first.slot)])
                                                    : nested(first, dot);
        if (!base) return base;
        if (first.chain.empty()) {
          if (!rest.empty() || final) return errAt(c.pos, c.end, fmt::format("can't give argument to non-function {}", source(first)));
          return base;
        }
        return chain(*base, first, rest, dot, final);
      }
      default:
        if (!rest.empty() || final) return errAt(c.pos, c.end, fmt::format("can't give argument to non-function {}", source(first)));
        return arg(first, dot);
    }
  }

  std::string_view source(const Arg& a) const { return std::string_view(tree_->src->text).substr(a.pos, a.end - a.pos); }

  // Walks a.chain from receiver; the last link gets the arguments.
  Result<Value> chain(Value receiver, const Arg& a, std::span<const Arg> args, const Value& dot, const Value* final) {
    for (size_t k = 0; k < a.chain.size(); ++k) {
      bool last = k + 1 == a.chain.size();
      auto r = field(receiver, a.chain[k], last ? args : std::span<const Arg>{}, dot, last ? final : nullptr, a);
      if (!r) return r;
      receiver = std::move(*r);
    }
    return receiver;
  }

  // On a record, a method of that name wins over a field; maps take no arguments and return
  // whatever get yields for the key.
  Result<Value> field(const Value& receiver, const std::string& name, std::span<const Arg> args, const Value& dot,
                      const Value* final, const Arg& at) {
    bool hasArgs = !args.empty() || final;
    if (const Record* rec = receiver.asRecord()) {
      if (auto m = rec->methods.find(name); m != rec->methods.end()) {
        return call(m->second, name, args, dot, final, at.pos, at.end);
      }
      auto f = rec->fields.find(name);
      if (f == rec->fields.end()) return errAt(at.pos, at.end, fmt::format("can't evaluate field {} in type {}", name, rec->type));
      if (hasArgs) return errAt(at.pos, at.end, fmt::format("{} is not a method but has arguments", name));
      return f->second;
    }
    if (receiver.isMap()) {
      if (hasArgs) return errAt(at.pos, at.end, fmt::format("{} is not a method but has arguments", name));
      return receiver.get(name);
    }
    // A field of nothing is nothing, so optional data (.user.Name without
    // a user) prints empty instead of failing the page.
    if (receiver.isNull()) return Value();
    return errAt(at.pos, at.end, fmt::format("can't evaluate field {} in type {}", name, receiver.kindName()));
  }

  Result<Value> arg(const Arg& a, const Value& dot) {
    switch (a.kind) {
      case ArgKind::Dot: return dot;
      case ArgKind::Nil: return Value();
      case ArgKind::Literal: return a.literal;
      case ArgKind::Field: return chain(dot, a, {}, dot, nullptr);
      case ArgKind::Variable: {
        const Value& v = vars_[static_cast<size_t>(a.slot)];
        if (a.chain.empty()) return v;
        return chain(v, a, {}, dot, nullptr);
      }
      case ArgKind::Pipe: {
        auto v = nested(a, dot);
        if (!v || a.chain.empty()) return v;
        return chain(*v, a, {}, dot, nullptr);
      }
      case ArgKind::Func: {
        auto v = callFunc(a, {}, dot, nullptr);
        if (!v || a.chain.empty()) return v;
        return chain(*v, a, {}, dot, nullptr);
      }
    }
    // Reached only for an argument kind not listed above, which yields null.
    return Value();
  }

  // A parenthesised pipeline, one level deeper.
  Result<Value> nested(const Arg& a, const Value& dot) {
    Deeper deeper;
    if (!deeper.ok()) return errAt(a.pos, a.end, tooDeepMsg());
    return pipeline(*a.pipe, dot, false);
  }

  // special equal to 1 returns the first falsy operand, any other nonzero value the first truthy
  // one, and otherwise the last operand; with operands 1, 0, 2 under special 1, the result is 0
  // and 2 is never evaluated.
  Result<Value> callFunc(const Arg& fn, std::span<const Arg> args, const Value& dot, const Value* final) {
    if (fn.special) {
      // and/or evaluate left to right and stop at the deciding operand.
      size_t n = args.size() + (final ? 1 : 0);
      if (n == 0) return errAt(fn.pos, fn.end, fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
      Value v;
      for (size_t k = 0; k < n; ++k) {
        if (k < args.size()) {
          auto r = arg(args[k], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *final;
        }
        if ((fn.special == 1) != v.truthy()) return v;
      }
      return v;
    }
    // The reported span ends at the last argument, or at the name when there are none.
    return call(*fn.fn, fn.name, args, dot, final, fn.pos, args.empty() ? fn.end : args.back().end);
  }

  // Evaluates the arguments (then the piped value, if any) and calls a
  // function or method; its error or an oversized result names it at
  // [pos, end).
  template <class F>
  Result<Value> call(const F& f, std::string_view name, std::span<const Arg> args, const Value& dot,
                     const Value* final, size_t pos, size_t end) {
    // Arguments are evaluated left to right, and the first failure stops the call before f runs.
    ArgBuf buf;
    for (const auto& x : args) {
      auto v = arg(x, dot);
      if (!v) return v;
      buf.push(std::move(*v));
    }
    // The piped value is always the last argument.
    if (final) buf.push(*final);
    auto r = f(buf.span());
    // The function's own message is wrapped with its name and the call's location.
    if (!r) return errAt(pos, end, fmt::format("error calling {}: {}", name, r.error().message()));
    if (oversized(*r)) return errAt(pos, end, fmt::format("error calling {}: result larger than {} bytes", name, kMaxOutput));
    return r;
  }

  const Program& prog_;
  // The caller's string, shared by every nested Exec of one execution.
  std::string& out_;
  size_t outStart_;
  const Tree* tree_ = nullptr;
  // Indexed by the slots the parser assigned; scopes trim it back with resize, so slot numbers
  // match push order.
  std::vector<Value> vars_;
};

}  // namespace

namespace detail {
// Null on a thread that is not inside execute.
const TemplateSet* executingSet() { return tExecuting; }
}  // namespace detail

struct TemplateSet::Impl {
  FuncTable funcs;
  std::map<std::string, Tree, std::less<>> parsed;
  mutable std::mutex mu;
  // Cleared by parse, then rebuilt from parsed on the next program call.
  mutable std::shared_ptr<const Program> prog;  // read with atomic_load

  // The first load avoids the lock once built; the second, under mu, lets only one thread run
  // escapeAll while the others wait and reuse its result.
  std::shared_ptr<const Program> program() const {
    auto p = std::atomic_load(&prog);
    if (p) return p;
    std::lock_guard lock(mu);
    p = std::atomic_load(&prog);
    if (!p) {
      p = escapeAll(parsed);
      std::atomic_store(&prog, p);
    }
    return p;
  }
};

TemplateSet::TemplateSet() : TemplateSet(FuncMap{}) {}

// Built-ins go in first, so a caller's function with the same name replaces them.
TemplateSet::TemplateSet(const FuncMap& funcs) : impl_(std::make_unique<Impl>()) {
  addFuncs(builtinFuncs());
  addFuncs(funcs);
}

TemplateSet::~TemplateSet() = default;

void TemplateSet::addFuncs(const FuncMap& funcs) {
  // A later function of the same name replaces the earlier one; parse uses whatever table exists
  // at that moment.
  for (const auto& [name, f] : funcs) impl_->funcs[name] = std::make_shared<const Func>(f);
}

Status TemplateSet::parse(std::string_view fileName, std::string_view text) {
  auto trees = parseFile(fileName, text, impl_->funcs);
  if (!trees) return std::unexpected(trees.error());
  for (auto& t : *trees) {
    auto it = impl_->parsed.find(t.name);
    // An empty tree never replaces a non-empty one of the same name; otherwise the later
    // definition wins.
    if (it != impl_->parsed.end() && isEmptyTree(t.root) && !isEmptyTree(it->second.root)) continue;
    impl_->parsed.insert_or_assign(t.name, std::move(t));
  }
  // Any change invalidates the escaped program, so the next execute escapes all trees again.
  std::atomic_store(&impl_->prog, std::shared_ptr<const Program>());
  return {};
}

// Looks in the parsed trees, so a name that failed escaping still counts.
bool TemplateSet::has(std::string_view name) const { return impl_->parsed.find(name) != impl_->parsed.end(); }

std::vector<std::string> TemplateSet::names() const {
  std::vector<std::string> r;
  for (const auto& [name, t] : impl_->parsed) r.push_back(name);
  return r;
}

// Builds and caches the escaped program now; escaping errors are kept per name and reported when
// that name is executed.
void TemplateSet::finalize() { (void)impl_->program(); }

Status TemplateSet::execute(std::string_view name, const Value& data, std::string& out) const {
  auto prog = impl_->program();
  // Escaping errors for this name are reported before any output is written.
  if (auto e = prog->errors.find(name); e != prog->errors.end()) return fail(e->second);
  if (auto e = prog->endErrors.find(name); e != prog->endErrors.end()) return fail(e->second);
  auto it = prog->trees.find(name);
  if (it == prog->trees.end()) return fail(fmt::format("html/template: {:?} is undefined", std::string(name)));
  // Saved and restored, so a nested execution of another set from inside a function leaves the
  // outer one current when it returns.
  const TemplateSet* saved = tExecuting;
  tExecuting = this;
  // Only the outermost execution on this thread starts fresh counters; nested ones keep adding to
  // them.
  if (tUse.depth == 0) tUse = ThreadUse{};
  // Output already in out before this call does not count toward kMaxOutput.
  Exec ex(*prog, out, out.size());
  Status st;
  {
    // pageContent runs a nested execution from inside a call: it counts as
    // one more level.
    Deeper deeper;
    // The outermost execution already stands at depth 1, and each nested execute adds one more.
    if (deeper.ok()) st = ex.run(it->second, data);
    else st = fail(fmt::format("template: {}: {}", name, tooDeepMsg()));
  }
  tExecuting = saved;
  return st;
}

}  // namespace mq::tmpl
