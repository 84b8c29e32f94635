// Lexer and parser: template text → trees of nodes (see ast.h).
//
// The lexer turns a whole file into one token stream (text, then the tokens
// of each action between delimiter tokens), applying trim markers and
// dropping comments. The parser builds nodes, resolves function names to
// the set's functions and variables to stack slots, so execution never looks
// a name up.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <cstdlib>

#include "core/utf8.h"
#include "tmpl/ast.h"

namespace mq::tmpl::detail {

// parseFile copies the name and text into one shared Source, runs the Lexer over that copy to get
// a flat token list that ends in Eof, and hands the tokens to a Parser that walks them with a
// single index. The Parser keeps a stack of variable names whose positions are their slots, a
// high-water mark that becomes each tree's maxVars, a count of enclosing range bodies for break
// and continue, and a nesting depth checked against kMaxNesting. Each {{define}} or {{block}} body
// is parsed with that variable state saved and reset, and it becomes its own Tree. The file's
// top-level tree is put in front of those trees at the end. Source::where turns a byte offset back
// into a file:line or file:line:column label for error messages.
std::string Source::where(size_t pos, bool withCol) const {
  // Offsets past the end are clamped, so the end position of the Eof token still gets a label.
  if (pos > text.size()) pos = text.size();
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  if (withCol) return fmt::format("{}:{}:{}", fileName, line, pos - lineStart);
  return fmt::format("{}:{}", fileName, line);
}

// An empty list gives true, and so does a list of only Text nodes holding nothing but spaces,
// tabs, CR or LF; any other node kind gives false.
bool isEmptyTree(const std::vector<Node>& nodes) {
  for (const auto& n : nodes) {
    if (n.kind != NodeKind::Text) return false;
    if (n.text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

namespace {

// Field tokens carry the name without its dot, Variable tokens keep the leading '$', and Dot is a
// lone '.'.
enum class Tok {
  Text, LeftDelim, RightDelim, Field, Dot, Variable, Ident, String, Char, Number,
  LeftParen, RightParen, Pipe, Declare, Assign, Comma, Eof
};

struct Token {
  Tok type;
  // Byte offset of the token in the source text; end is one past its last byte.
  size_t pos;
  size_t end;
  std::string val;  // text, identifier, field/variable name, decoded string
  bool space = false;  // white space before it (inside actions)
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Every byte at or above 0x80 counts, so UTF-8 letters in names pass without being decoded, and so
// does any other non-ASCII byte.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }


// run() moves toks_ out, so each Lexer serves one run; s_ views text the caller owns, and src_ is
// used only to label errors.
class Lexer {
 public:
  Lexer(std::string_view text, const Source& src) : s_(text), src_(src) {}

  // Each pass emits the text before the next "{{", then either skips a comment or lexes one
  // action; trimNext carries a right trim marker over to the following text. For "a {{- 1 -}} b",
  // the text "a " loses its trailing space, the action gives LeftDelim, Number "1" and RightDelim,
  // and " b" loses its leading space.
  Result<std::vector<Token>> run() {
    size_t pos = 0;
    bool trimNext = false;
    while (pos <= s_.size()) {
      size_t open = s_.find("{{", pos);
      size_t textEnd = open == std::string_view::npos ? s_.size() : open;
      std::string_view text = s_.substr(pos, textEnd - pos);
      size_t textPos = pos;
      if (trimNext) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k])) ++k;
        text.remove_prefix(k);
        textPos += k;
      }
      // A left trim marker needs white space after the '-', so "{{-3}}" is an action that starts
      // with the number -3 and trims nothing.
      bool trimLeft = open != std::string_view::npos && open + 3 < s_.size() && s_[open + 2] == '-' &&
                      isSpace(s_[open + 3]);
      if (trimLeft) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      }
      // Empty text emits no token, and neither does text that trimming removed entirely.
      if (!text.empty()) toks_.push_back({Tok::Text, textPos, textPos + text.size(), std::string(text)});
      if (open == std::string_view::npos) break;
      size_t p = open + (trimLeft ? 4 : 2);
      if (trimLeft) {
        // Any run of white space after the marker belongs to it.
        while (p < s_.size() && isSpace(s_[p])) ++p;
      }
      if (s_.compare(p, 2, "/*") == 0) {
        size_t close = s_.find("*/", p + 2);
        if (close == std::string_view::npos) return err(open, "unclosed comment");
        size_t q = close + 2;
        int r = rightDelimAt(q, trimNext);
        if (r == 0) return err(open, "comment ends before closing delimiter");
        pos = q + static_cast<size_t>(r);
        continue;
      }
      // The LeftDelim token spans the trim marker and the white space it swallowed.
      toks_.push_back({Tok::LeftDelim, open, p, {}});
      auto st = action(p, trimNext);
      if (!st) return std::unexpected(st.error());
      pos = *st;
    }
    toks_.push_back({Tok::Eof, s_.size(), s_.size(), {}});
    return std::move(toks_);
  }

 private:
  // Length of a right delimiter at q ("}}" or " -}}" with any white space
  // before the '-'), 0 when there is none; sets trim when it has a marker.
  int rightDelimAt(size_t q, bool& trim) const {
    trim = false;
    if (s_.compare(q, 2, "}}") == 0) return 2;
    size_t k = q;
    while (k < s_.size() && isSpace(s_[k])) ++k;
    // Without white space before it, "-}}" is no delimiter, so in "x-}}" the '-' is left to the
    // action lexer, which rejects it.
    if (k > q && s_.compare(k, 3, "-}}") == 0) {
      trim = true;
      return static_cast<int>(k + 3 - q);
    }
    return 0;
  }

  // The label holds the file and line only, not the column.
  std::unexpected<Error> err(size_t pos, std::string_view what) const {
    return fail(fmt::format("template: {}: {}", src_.where(pos, false), what));
  }

  // Lexes tokens from p up to a right delimiter and returns the position just past it. space
  // records white space seen since the previous token so the parser can demand separated
  // arguments, and parentheses must balance within one action.
  Result<size_t> action(size_t p, bool& trimNext) {
    bool space = false;
    int parens = 0;
    for (;;) {
      if (p >= s_.size()) return err(p, "unclosed action");
      // The delimiter is checked before any other character, so the action ends at the first "}}"
      // met between tokens; string literals are consumed whole by their cases, so a "}}" inside
      // one does not end it.
      if (int r = rightDelimAt(p, trimNext); r > 0) {
        if (parens > 0) return err(p, "unclosed left paren");
        toks_.push_back({Tok::RightDelim, p, p + static_cast<size_t>(r), {}});
        return p + static_cast<size_t>(r);
      }
      char c = s_[p];
      if (isSpace(c)) {
        space = true;
        ++p;
        continue;
      }
      // Eof is only a placeholder; every case below either sets the real type or returns an error.
      Token t{Tok::Eof, p, p + 1, {}, space};
      space = false;
      switch (c) {
        case '|': t.type = Tok::Pipe; break;
        case '(': t.type = Tok::LeftParen; ++parens; break;
        case ')':
          t.type = Tok::RightParen;
          if (--parens < 0) return err(p, "unexpected right paren");
          break;
        case ',': t.type = Tok::Comma; break;
        case '=': t.type = Tok::Assign; break;
        case ':':
          // A lone ':' is an error; only ":=" forms a token.
          if (s_.compare(p, 2, ":=") != 0) return err(p, "expected :=");
          t.type = Tok::Declare;
          t.end = p + 2;
          break;
        case '"': {
          t.type = Tok::String;
          auto e = quoted(p, t.val);
          if (!e) return std::unexpected(e.error());
          t.end = *e;
          break;
        }
        case '`': {
          // Raw strings have no escapes and may span lines; the bytes between the backticks are
          // kept as they are.
          size_t close = s_.find('`', p + 1);
          if (close == std::string_view::npos) return err(p, "unterminated raw quoted string");
          t.type = Tok::String;
          t.val = std::string(s_.substr(p + 1, close - p - 1));
          t.end = close + 1;
          break;
        }
        case '\'': {
          // The decoded bytes are stored as they are; the parser checks later that they form
          // exactly one character.
          t.type = Tok::Char;
          std::string v;
          auto e = quoted(p, v);
          if (!e) return std::unexpected(e.error());
          t.end = *e;
          t.val = std::move(v);
          break;
        }
        case '$': {
          // A bare "$" gives the variable "$", the name every tree puts in slot 0.
          size_t q = p + 1;
          while (q < s_.size() && isAlnum(s_[q])) ++q;
          t.type = Tok::Variable;
          t.val = std::string(s_.substr(p, q - p));
          t.end = q;
          break;
        }
        case '.': {
          // ".5" is a number, "." alone is Dot, and ".Name" is a field whose value is "Name".
          if (p + 1 < s_.size() && isDigit(s_[p + 1])) {
            t.end = number(p);
            t.type = Tok::Number;
            t.val = std::string(s_.substr(p, t.end - p));
            break;
          }
          size_t q = p + 1;
          while (q < s_.size() && isAlnum(s_[q])) ++q;
          t.type = q == p + 1 ? Tok::Dot : Tok::Field;
          t.val = std::string(s_.substr(p + 1, q - p - 1));
          t.end = q;
          break;
        }
        default:
          // Digits are tested before isAlnum, so "3abc" becomes one number token that parseNumber
          // then rejects; a sign starts a number only before a digit or a dot, as in "-.5".
          if (isDigit(c) || ((c == '-' || c == '+') && p + 1 < s_.size() && (isDigit(s_[p + 1]) || s_[p + 1] == '.'))) {
            t.end = number(p);
            t.type = Tok::Number;
            t.val = std::string(s_.substr(p, t.end - p));
          } else if (isAlnum(c)) {
            size_t q = p;
            while (q < s_.size() && isAlnum(s_[q])) ++q;
            t.type = Tok::Ident;
            t.val = std::string(s_.substr(p, q - p));
            t.end = q;
          } else {
            return err(p, fmt::format("unrecognized character in action: {:?}", std::string(1, c)));
          }
      }
      p = t.end;
      toks_.push_back(std::move(t));
    }
  }

  // Scans greedily over letters, digits, underscores and dots, leaving validation to parseNumber.
  // A sign is taken only right after an exponent letter, 'e' in decimal or 'p' in hex: "1e-3" and
  // "0x1p-2" each stay one token, while in "0x1e-3" the '-' ends the token.
  size_t number(size_t p) const {
    size_t q = p;
    if (s_[q] == '+' || s_[q] == '-') ++q;
    bool hex = s_.compare(q, 2, "0x") == 0 || s_.compare(q, 2, "0X") == 0;
    while (q < s_.size()) {
      char c = s_[q];
      if (isAlnum(c) || c == '.') {
        ++q;
        // OR-ing with 0x20 lower-cases ASCII letters, so 'E' and 'P' match too.
        char lc = static_cast<char>(c | 0x20);
        if (((!hex && lc == 'e') || (hex && lc == 'p')) && q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
        continue;
      }
      break;
    }
    return q;
  }

  // A "…" or '…' literal starting at p: decodes it into out, returns its end.
  Result<size_t> quoted(size_t p, std::string& out) const {
    char q = s_[p];
    size_t i = p + 1;
    while (true) {
      // A raw newline ends the literal with an error; every error here points at the opening
      // quote.
      if (i >= s_.size() || s_[i] == '\n') return err(p, q == '"' ? "unterminated quoted string" : "unterminated character constant");
      char c = s_[i];
      if (c == q) return i + 1;
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (++i >= s_.size()) return err(p, "unterminated quoted string");
      char e = s_[i++];
      // Reads exactly n hex digits and advances the shared index i, so each escape consumes only
      // its own digits.
      auto hexRun = [&](int n) -> Result<uint32_t> {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++i) {
          if (i >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i]))) return err(p, "invalid syntax in quoted string");
          char h = s_[i];
          v = v * 16 + static_cast<uint32_t>(isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return v;
      };
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
          auto v = hexRun(2);
          if (!v) return std::unexpected(v.error());
          // \x yields one raw byte, which need not be valid UTF-8 on its own.
          out += static_cast<char>(*v);
          break;
        }
        case 'u':
        case 'U': {
          auto v = hexRun(e == 'u' ? 4 : 8);
          if (!v) return std::unexpected(v.error());
          // Values above 0x10FFFF and the surrogate range D800–DFFF are refused; the rest go to
          // appendRune.
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return err(p, "invalid syntax in quoted string");
          appendRune(out, *v);
          break;
        }
        default:
          // Octal escapes take exactly three digits and must not exceed 255: "\377" is accepted
          // and "\400" is not.
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2; ++k, ++i) {
              if (i >= s_.size() || s_[i] < '0' || s_[i] > '7') return err(p, "invalid syntax in quoted string");
              v = v * 8 + static_cast<uint32_t>(s_[i] - '0');
            }
            if (v > 255) return err(p, "invalid syntax in quoted string");
            out += static_cast<char>(v);
            break;
          }
          return err(p, "unknown escape sequence in quoted string");
      }
    }
  }

  // The text being lexed; positions in every token index into it.
  std::string_view s_;
  const Source& src_;
  // Filled by run and action, then moved out by run.
  std::vector<Token> toks_;
};

// Go's rule for '_' in number literals: only between digits, or after a
// base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1" passes while "_1", "1__0", "1_" and "1_.5" fail.
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if (isDigit(c) || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // In decimal, 'e' is "other", so "1e_5" fails because '_' follows it.
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Number literal text → int or float value.
std::optional<Value> parseNumber(std::string text) {
  // The text is taken by value so that underscores can be stripped once they pass the check.
  if (text.find('_') != std::string::npos) {
    if (!underscoresOK(text)) return std::nullopt;
    std::erase(text, '_');
  }
  if (text.empty()) return std::nullopt;
  bool neg = false;
  std::string_view t = text;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = t;
  // A leading 0 followed by more characters, with no '.', 'e' or 'E', means octal: "017" gives 15.
  // A lone "0" stays decimal.
  if (t.size() > 1 && t[0] == '0') {
    char b = static_cast<char>(t[1] | 0x20);
    if (b == 'x') base = 16, digits = t.substr(2);
    else if (b == 'o') base = 8, digits = t.substr(2);
    else if (b == 'b') base = 2, digits = t.substr(2);
    else if (t.find_first_of(".eE") == std::string_view::npos) base = 8, digits = t.substr(1);
  }
  if (!digits.empty()) {
    uint64_t u = 0;
    // from_chars must consume every digit, so "08.5" fails here, falls through to the float path
    // and gives 8.5.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      // Non-negative values up to INT64_MAX become integers; a minus sign allows one more, so
      // "-9223372036854775808" becomes INT64_MIN through unsigned negation.
      if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<long long>(u));
      if (neg && u <= static_cast<uint64_t>(INT64_MAX) + 1) return Value(static_cast<long long>(0 - u));
      // Magnitudes that fit in 64 unsigned bits but not in a signed integer become doubles.
      return Value(neg ? -static_cast<double>(u) : static_cast<double>(u));
    }
  }
  // Floats: decimal, or hexadecimal with a binary exponent (0x1.8p3).
  bool hexFloat = base == 16 && digits.find_first_of("pP") != std::string_view::npos;
  if (base == 10 || base == 8 || hexFloat) {
    // Outside a hex float, any x or p means the text is no decimal float, so it is rejected before
    // strtod sees it.
    if (!hexFloat && text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    // strtod reads the whole text, sign included, and must stop exactly at its end; hex floats are
    // standard strtod input, so "0x1.8p3" gives 12.
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) return Value(d);
  }
  return std::nullopt;
}

// Nesting a template may use: parenthesised pipelines, control blocks
// (an {{else if}} chain nests too) and {{block}} bodies, counted together.
// The parser, the escaper and the executor recurse once per level, so this
// keeps their stack use bounded; real pages stay below twenty.
constexpr int kMaxNesting = 100;

// Walks t_ with the index i_. vars_ is the stack of variables in scope, and maxVars_ is the
// deepest that stack got for the tree being built. funcs_ is held by reference and must outlive
// the parser.
class Parser {
 public:
  Parser(std::vector<Token> toks, std::shared_ptr<const Source> src, const FuncTable& funcs)
      : t_(std::move(toks)), src_(std::move(src)), funcs_(funcs) {}

  // vars_ is never trimmed between top-level actions, so a variable declared at the top level
  // stays in scope for the rest of the file's top level.
  Result<std::vector<Tree>> run() {
    Tree top;
    top.name = src_->fileName;
    top.src = src_;
    vars_ = {"$"};
    maxVars_ = 1;
    while (peek().type != Tok::Eof) {
      if (peek().type == Tok::Text) {
        top.root.push_back(textNode(next()));
        continue;
      }
      // Left delimiter.
      const Token& kw = t_[i_ + 1];
      // A LeftDelim is always followed by at least a RightDelim and the Eof, so the lookahead
      // above stays in range. {{define}} is recognised only here; inside any body, actionInto
      // rejects it.
      if (kw.type == Tok::Ident && kw.val == "define") {
        i_ += 2;
        auto st = parseDefine();
        if (!st) return std::unexpected(st.error());
        continue;
      }
      Stop stop = Stop::None;
      auto st = actionInto(top.root, stop);
      if (!st) return std::unexpected(st.error());
      // A stray {{end}} or {{else}} at the top level is reported at the last consumed token.
      if (stop != Stop::None) return errAt(t_[i_ - 1].pos, fmt::format("unexpected {{{{{}}}}}", stop == Stop::End ? "end" : "else"));
    }
    top.maxVars = maxVars_;
    // The top-level tree goes first, ahead of the define and block trees.
    trees_.insert(trees_.begin(), std::move(top));
    return std::move(trees_);
  }

 private:
  enum class Stop { None, End, Else };

  const Token& peek() const { return t_[i_]; }
  const Token& next() { return t_[i_++]; }

  // One level deeper for the lifetime of the guard; ok() is false past the limit.
  class Nest {
   public:
    // The count rises even past the limit and the destructor always lowers it, so an early return
    // leaves depth_ balanced.
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool ok() const { return depth_ <= kMaxNesting; }

   private:
    int& depth_;
  };

  std::unexpected<Error> tooDeep(size_t pos) const {
    return errAt(pos, fmt::format("nesting too deep: more than {} levels of blocks and parentheses", kMaxNesting));
  }

  std::unexpected<Error> errAt(size_t pos, std::string_view what) const {
    return fail(fmt::format("template: {}: {}", src_->where(pos, false), what));
  }

  Node textNode(const Token& tk) {
    Node n;
    n.kind = NodeKind::Text;
    n.pos = tk.pos;
    n.text = tk.val;
    return n;
  }

  // Consumes the token only when it matches; otherwise it reports what was found instead.
  Status expect(Tok type, std::string_view context) {
    const Token& tk = peek();
    if (tk.type != type) return errAt(tk.pos, fmt::format("unexpected {} in {}", describe(tk), context));
    ++i_;
    return {};
  }

  std::string describe(const Token& tk) const {
    switch (tk.type) {
      case Tok::RightDelim: return "\"}}\"";
      case Tok::Eof: return "EOF";
      case Tok::Text: return "text";
      // Other tokens are shown as their source text in quotes.
      default: return fmt::format("\"{}\"", src_->text.substr(tk.pos, tk.end - tk.pos));
    }
  }

  // {{define "name"}} … {{end}} after the keyword.
  Status parseDefine() {
    const Token& nameTok = peek();
    // The name may be a double-quoted or a raw string.
    if (nameTok.type != Tok::String) return errAt(nameTok.pos, "define: expected quoted name");
    ++i_;
    if (auto st = expect(Tok::RightDelim, "define clause"); !st) return st;
    return parseNamedBody(nameTok.val, nameTok.pos);
  }

  // Body up to {{end}} as a new tree with its own variables.
  Status parseNamedBody(const std::string& name, size_t pos) {
    // Each body starts with only "$" in scope and no enclosing range, so outer variables cannot be
    // used inside it, and {{break}} in a block body inside a range is an error. Names are not
    // checked for duplicates here; each body is appended to trees_.
    Nest nest(depth_);
    if (!nest.ok()) return tooDeep(pos);
    auto savedVars = std::move(vars_);
    int savedMax = maxVars_;
    int savedLoop = loopDepth_;
    vars_ = {"$"};
    maxVars_ = 1;
    loopDepth_ = 0;
    Tree tr;
    tr.name = name;
    tr.src = src_;
    Stop stop;
    auto st = list(tr.root, stop);
    if (!st) return st;
    // list returns without error only on End or Else, so anything but End here means an {{else}}.
    if (stop != Stop::End) return errAt(pos, fmt::format("unexpected {{{{else}}}} in define {:?}", name));
    tr.maxVars = maxVars_;
    vars_ = std::move(savedVars);
    maxVars_ = savedMax;
    loopDepth_ = savedLoop;
    trees_.push_back(std::move(tr));
    return {};
  }

  // Items up to {{end}} or {{else…}}; after Else the position is just past
  // the keyword. Variables declared inside go out of scope at the end.
  Status list(std::vector<Node>& out, Stop& stop) {
    // Variables declared after this mark belong to this list and are dropped when it ends.
    size_t mark = vars_.size();
    stop = Stop::None;
    while (stop == Stop::None) {
      const Token& tk = peek();
      if (tk.type == Tok::Eof) return errAt(tk.pos, "unexpected EOF");
      if (tk.type == Tok::Text) {
        out.push_back(textNode(next()));
        continue;
      }
      auto st = actionInto(out, stop);
      if (!st) return st;
    }
    vars_.resize(mark);
    return {};
  }

  // One action after its left delimiter.
  Status actionInto(std::vector<Node>& out, Stop& stop) {
    const Token& open = next();  // left delimiter
    const Token& kw = peek();
    // Keywords count only as the first token of an action; anything else is parsed as a pipeline.
    if (kw.type == Tok::Ident) {
      const std::string& w = kw.val;
      if (w == "end") {
        ++i_;
        stop = Stop::End;
        return expect(Tok::RightDelim, "end");
      }
      if (w == "else") {
        ++i_;
        // Only the keyword is consumed; control decides whether an if or with, or the closing
        // delimiter, comes next.
        stop = Stop::Else;
        return {};
      }
      if (w == "if" || w == "with" || w == "range") {
        ++i_;
        Node n;
        auto st = control(w, kw.pos, n);
        if (!st) return st;
        out.push_back(std::move(n));
        return {};
      }
      if (w == "template" || w == "block") {
        ++i_;
        return templateCall(w == "block", kw.pos, out);
      }
      if (w == "break" || w == "continue") {
        ++i_;
        // break and continue must sit in the main body of some range, as counted by loopDepth_.
        if (loopDepth_ == 0) return errAt(kw.pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", w));
        if (auto st = expect(Tok::RightDelim, w); !st) return st;
        Node n;
        n.kind = w == "break" ? NodeKind::Break : NodeKind::Continue;
        n.pos = kw.pos;
        out.push_back(std::move(n));
        return {};
      }
      if (w == "define") return errAt(kw.pos, "unexpected <define> in command");
    }
    (void)open;
    auto pipe = pipeline("command", Tok::RightDelim, true);
    if (!pipe) return std::unexpected(pipe.error());
    Node n;
    n.kind = NodeKind::Action;
    n.pos = (*pipe)->pos;
    n.pipe = std::move(*pipe);
    out.push_back(std::move(n));
    return {};
  }

  // The mark is taken before the pipeline, so a variable declared in it, as in {{with $x := .A}},
  // is visible in both branches and dropped after {{end}}.
  Status control(const std::string& word, size_t pos, Node& n) {
    Nest nest(depth_);
    if (!nest.ok()) return tooDeep(pos);
    n.kind = word == "if" ? NodeKind::If : word == "with" ? NodeKind::With : NodeKind::Range;
    n.pos = pos;
    size_t mark = vars_.size();
    auto pipe = pipeline(word, Tok::RightDelim, true);
    if (!pipe) return std::unexpected(pipe.error());
    n.pipe = std::move(*pipe);
    // loopDepth_ covers only the main body, so a {{break}} in a range's {{else}} branch needs an
    // outer range.
    if (n.kind == NodeKind::Range) ++loopDepth_;
    Stop stop;
    auto st = list(n.list, stop);
    if (n.kind == NodeKind::Range) --loopDepth_;
    if (!st) return st;
    if (stop == Stop::Else) {
      const Token& tk = peek();
      // {{else if}} under if, and {{else with}} under with, become a nested control in the else
      // list that consumes the single {{end}}: {{if a}}x{{else if b}}y{{else}}z{{end}} gives If(a,
      // [x], else [If(b, [y], else [z])]). Each link adds a nesting level. Range takes no such
      // chain, so "{{else range}}" fails at expect.
      if (n.kind != NodeKind::Range && tk.type == Tok::Ident && tk.val == word) {
        // {{else if …}} is {{else}}{{if …}}…{{end}}{{end}} sharing one {{end}}.
        ++i_;
        Node inner;
        auto s2 = control(word, tk.pos, inner);
        if (!s2) return s2;
        n.elseList.push_back(std::move(inner));
      } else {
        if (auto s2 = expect(Tok::RightDelim, "else"); !s2) return s2;
        Stop stop2;
        auto s3 = list(n.elseList, stop2);
        if (!s3) return s3;
        if (stop2 != Stop::End) return errAt(peek().pos, fmt::format("expected end; found {{{{else}}}} in {}", word));
      }
    }
    vars_.resize(mark);
    return {};
  }

  // The Template node is emitted for both keywords; for block, the body is also parsed into its
  // own tree, so the block is defined and called in place. Without an argument, n.pipe stays empty
  // and the delimiter is consumed directly.
  Status templateCall(bool isBlock, size_t pos, std::vector<Node>& out) {
    const Token& nameTok = peek();
    if (nameTok.type != Tok::String) return errAt(nameTok.pos, fmt::format("unexpected {} in template clause", describe(nameTok)));
    ++i_;
    Node n;
    n.kind = NodeKind::Template;
    n.pos = pos;
    n.text = nameTok.val;
    if (peek().type != Tok::RightDelim) {
      // The argument pipeline may not declare variables.
      auto pipe = pipeline("template clause", Tok::RightDelim, false);
      if (!pipe) return std::unexpected(pipe.error());
      n.pipe = std::move(*pipe);
    } else {
      ++i_;
    }
    if (isBlock) {
      auto st = parseNamedBody(nameTok.val, pos);
      if (!st) return st;
    }
    out.push_back(std::move(n));
    return {};
  }

  // Searches from the top, so the newest declaration of a name shadows older ones: with {"$",
  // "$x", "$x"}, the name "$x" gives slot 2. An unknown name gives -1.
  int lookupVar(const std::string& name) const {
    for (size_t k = vars_.size(); k-- > 0;) {
      if (vars_[k] == name) return static_cast<int>(k);
    }
    return -1;
  }

  // maxVars_ keeps the peak, so the tree's count covers every slot in use at the same time.
  void declare(const std::string& name) {
    vars_.push_back(name);
    maxVars_ = std::max(maxVars_, static_cast<int>(vars_.size()));
  }

  // Pipeline up to `end` (which is consumed).
  Result<std::shared_ptr<const Pipe>> pipeline(std::string_view context, Tok end, bool allowDecl) {
    // Leading declarations are recognised first: "$x := …" declares, "$x = …" assigns to an
    // existing slot, and "$i, $e := …" is accepted only in a range header.
    auto p = std::make_shared<Pipe>();
    p->pos = peek().pos;
    std::vector<std::string> declNames;
    if (allowDecl && peek().type == Tok::Variable) {
      const Token& v = peek();
      const Token& after = t_[i_ + 1];
      if (after.type == Tok::Declare || after.type == Tok::Assign) {
        i_ += 2;
        if (after.type == Tok::Assign) {
          int slot = lookupVar(v.val);
          if (slot < 0) return errAt(v.pos, fmt::format("undefined variable {:?}", v.val));
          p->isAssign = true;
          p->decl.push_back(slot);
        } else {
          declNames.push_back(v.val);
        }
      } else if (after.type == Tok::Comma && context == "range") {
        // control passes its keyword as context, so the two-variable form works only after range.
        const Token& v2 = t_[i_ + 2];
        const Token& op = t_[i_ + 3];
        if (v2.type != Tok::Variable || op.type != Tok::Declare) return errAt(v.pos, "range can only initialize variables");
        declNames = {v.val, v2.val};
        i_ += 4;
      }
    }
    // Commands are separated by Pipe tokens; the loop stops at the end token, which is consumed
    // and whose position is stored in end.
    for (;;) {
      const Token& tk = peek();
      if (tk.type == end) {
        p->end = tk.pos;
        ++i_;
        break;
      }
      if (tk.type == Tok::Eof || tk.type == Tok::RightDelim || tk.type == Tok::RightParen) {
        return errAt(tk.pos, fmt::format("unexpected {} in {}", describe(tk), context));
      }
      if (!p->cmds.empty()) {
        if (tk.type != Tok::Pipe) return errAt(tk.pos, fmt::format("unexpected {} in {}", describe(tk), context));
        ++i_;
      }
      auto cmd = command(context, end);
      if (!cmd) return std::unexpected(cmd.error());
      p->cmds.push_back(std::move(*cmd));
    }
    if (p->cmds.empty()) return errAt(p->pos, fmt::format("missing value for {}", context));
    // From the second stage on, a command that begins with a literal, nil or a dot is rejected as
    // non-executable.
    for (size_t k = 1; k < p->cmds.size(); ++k) {
      ArgKind first = p->cmds[k].args[0].kind;
      if (first == ArgKind::Literal || first == ArgKind::Nil || first == ArgKind::Dot) {
        return errAt(p->cmds[k].pos, fmt::format("non executable command in pipeline stage {}", k + 1));
      }
    }
    // New slots are declared only after the commands are parsed, so in {{$x := $x}} the right side
    // refers to the earlier $x. With vars_ {"$"}, {{$a := 1}} gets decl [1].
    for (const auto& name : declNames) {
      p->decl.push_back(static_cast<int>(vars_.size()));
      declare(name);
    }
    return std::shared_ptr<const Pipe>(std::move(p));
  }

  Result<Cmd> command(std::string_view context, Tok end) {
    Cmd c;
    c.pos = peek().pos;
    for (;;) {
      const Token& tk = peek();
      if (tk.type == Tok::Pipe || tk.type == end) break;
      // Arguments after the first need white space before them, so "f(x)" fails while "f (x)"
      // passes.
      if (!c.args.empty() && !tk.space) return errAt(tk.pos, fmt::format("missing space? unexpected {} in {}", describe(tk), context));
      auto a = operand(context);
      if (!a) return std::unexpected(a.error());
      c.args.push_back(std::move(*a));
    }
    if (c.args.empty()) return errAt(peek().pos, "empty command");
    // nil may be an argument but not the first word of a command.
    if (c.args[0].kind == ArgKind::Nil) return errAt(c.pos, "nil is not a command");
    c.end = c.args.back().end;
    return c;
  }

  Result<Arg> operand(std::string_view context) {
    const Token& tk = next();
    Arg a;
    a.pos = tk.pos;
    a.end = tk.end;
    switch (tk.type) {
      case Tok::Field:
        a.kind = ArgKind::Field;
        a.chain.push_back(tk.val);
        break;
      case Tok::Dot: a.kind = ArgKind::Dot; break;
      case Tok::Variable: {
        a.kind = ArgKind::Variable;
        a.slot = lookupVar(tk.val);
        a.name = tk.val;
        if (a.slot < 0) return errAt(tk.pos, fmt::format("undefined variable {:?}", tk.val));
        break;
      }
      case Tok::String:
        a.kind = ArgKind::Literal;
        a.literal = Value(tk.val);
        break;
      case Tok::Char: {
        // The code point of a one-character literal.
        const auto& v = tk.val;
        uint32_t cp = 0;
        auto b = static_cast<unsigned char>(v.empty() ? 0 : v[0]);
        // The lead byte fixes the sequence length, and the literal must be exactly that long. For
        // "é" (C3 A9), n is 2, cp is 0xC3 & 0x1F = 3, and then (3 << 6) | 0x29 = 233. An empty ''
        // fails here; continuation bytes are not checked.
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (v.size() != n) return errAt(tk.pos, "malformed character constant");
        cp = n == 1 ? b : (b & (0xFF >> (n + 1)));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(v[k]) & 0x3F);
        a.kind = ArgKind::Literal;
        a.literal = Value(static_cast<long long>(cp));
        break;
      }
      case Tok::Number: {
        auto v = parseNumber(tk.val);
        if (!v) return errAt(tk.pos, fmt::format("bad number syntax: {:?}", tk.val));
        a.kind = ArgKind::Literal;
        a.literal = *v;
        break;
      }
      case Tok::Ident: {
        const std::string& w = tk.val;
        if (w == "true" || w == "false") {
          a.kind = ArgKind::Literal;
          a.literal = Value(w == "true");
        } else if (w == "nil") {
          a.kind = ArgKind::Nil;
        } else if (w == "and" || w == "or") {
          a.kind = ArgKind::Func;
          a.name = w;
          // and and or are not looked up in funcs_; special tells them apart (1 for and, 2 for or)
          // and fn stays unset.
          a.special = w == "and" ? 1 : 2;
        } else {
          // Control keywords cannot appear as words inside a command.
          static const char* const keywords[] = {"if", "else", "end", "range", "with", "define", "template", "block", "break", "continue"};
          for (const char* k : keywords) {
            if (w == k) return errAt(tk.pos, fmt::format("unexpected <{}> in {}", w, context));
          }
          // Names are resolved against funcs_ now, so a function missing from the table fails at
          // parse time.
          auto it = funcs_.find(w);
          if (it == funcs_.end()) return errAt(tk.pos, fmt::format("function {:?} not defined", w));
          a.kind = ArgKind::Func;
          a.name = w;
          a.fn = it->second;
        }
        break;
      }
      case Tok::LeftParen: {
        Nest nest(depth_);
        if (!nest.ok()) return tooDeep(tk.pos);
        auto p = pipeline("parenthesized pipeline", Tok::RightParen, false);
        if (!p) return std::unexpected(p.error());
        a.kind = ArgKind::Pipe;
        a.pipe = std::move(*p);
        // The span runs to the closing paren, which is the token just consumed.
        a.end = t_[i_ - 1].end;
        break;
      }
      default: return errAt(tk.pos, fmt::format("unexpected {} in {}", describe(tk), context));
    }
    // A field chain glued to the operand: .a.b, $x.a, (…).a
    while (peek().type == Tok::Field && !peek().space) {
      // Only fields, variables, parenthesised pipelines and functions take a chain; a glued field
      // after a literal, nil or a lone dot is an error. A Field operand's chain already starts
      // with its own name, so ".a.b" gives ["a", "b"].
      if (a.kind != ArgKind::Field && a.kind != ArgKind::Variable && a.kind != ArgKind::Pipe && a.kind != ArgKind::Func) {
        return errAt(peek().pos, fmt::format("unexpected . after term {:?}", src_->text.substr(a.pos, a.end - a.pos)));
      }
      a.chain.push_back(peek().val);
      a.end = peek().end;
      ++i_;
    }
    return a;
  }

  std::vector<Token> t_;
  // Index of the next token; it only moves forward.
  size_t i_ = 0;
  std::shared_ptr<const Source> src_;
  const FuncTable& funcs_;
  // Names in scope, innermost last; a name's index is its slot.
  std::vector<std::string> vars_;
  int maxVars_ = 1;
  // Number of range bodies enclosing the current position, reset inside define and block bodies.
  int loopDepth_ = 0;
  int depth_ = 0;  // current nesting, see kMaxNesting
  // Define and block trees in the order their bodies closed: a define "a" holding a block "b"
  // gives b, then a.
  std::vector<Tree> trees_;
};

}  // namespace

// The Source owns copies of the name and text, so the lexer's view and every tree's src stay valid
// after the caller's buffers are gone. Lexing finishes before parsing starts, so a lexical error
// anywhere in the file is reported ahead of any parse error.
Result<std::vector<Tree>> parseFile(std::string_view fileName, std::string_view text, const FuncTable& funcs) {
  auto src = std::make_shared<Source>();
  src->fileName = std::string(fileName);
  src->text = std::string(text);
  Lexer lx(src->text, *src);
  auto toks = lx.run();
  if (!toks) return std::unexpected(toks.error());
  Parser p(std::move(*toks), src, funcs);
  return p.run();
}

}  // namespace mq::tmpl::detail
