/*
 * Implements DumpReader in two layers. feed runs a byte-level lexer whose state (lex_, tok_,
 * quote_) survives between pieces, and each finished token goes to token(), which advances the
 * statement parser held in st_. tokStart_ keeps the absolute offset of each token's first byte, so
 * a statement's begin and end are file offsets even when it spans pieces. Inside VALUES, value_
 * and values_ gather a tuple. tupleValue closes one value at each top-level comma or ")", and a
 * complete tuple goes to onRow. endStatement reports every statement and resets the parser. finish
 * must follow the last piece, because it flushes a token that ends with the input and reports any
 * open statement.
 */
#include "migrate/dump_reader.h"

#include <fmt/format.h>

#include <cstring>

namespace mq::migrate {
namespace {

// Backtick identifiers and table names are cut to this many bytes rather than rejected.
constexpr size_t kMaxIdentBytes = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bytes that end a bare word without belonging to it. '-', '/', '.' and '#' are not among them, so
// "-5" and "db.table" each stay one word.
bool endsWord(char c) {
  return isSpace(c) || c == '\'' || c == '"' || c == '`' || c == '(' || c == ')' || c == ',' || c == ';';
}

// Only a is upper-cased, so b must already be upper case, as every literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes an even run of hex digits in place; false (text unchanged) when
// it is not one.
bool decodeHex(std::string& text, size_t from) {
  // Checks every digit before writing anything, so an odd or non-hex run leaves text untouched. On
  // success the whole of text is replaced, prefix included: "0x4142" with from = 2 becomes the two
  // bytes 0x41 0x42, while "0x414" stays as written.
  size_t n = text.size() - from;
  if (n % 2 != 0) return false;
  for (size_t i = from; i < text.size(); ++i)
    if (hexDigit(text[i]) < 0) return false;
  std::string out;
  out.reserve(n / 2);
  for (size_t i = from; i < text.size(); i += 2)
    out.push_back(static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
  text = std::move(out);
  return true;
}

char unescape(char c) {
  switch (c) {
    case '0': return '\0';
    case 'Z': return '\x1a';
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

// A bare word that, placed right before a string, makes that string the value: a name starting
// with "_" such as _binary, or N, n, b, B. The quoted text is kept as it is.
bool isIntroducer(std::string_view w) {
  return (!w.empty() && w[0] == '_') || w == "N" || w == "n" || w == "b" || w == "B";
}

}  // namespace

// pos_ starts at baseOffset, so every reported offset counts from the start of the file rather
// than from this slice.
DumpReader::DumpReader(DumpSink& sink, uint64_t baseOffset) : sink_(sink), pos_(baseOffset) {}

// Runs at the first byte of every token, punctuation and comments included, so no text or overflow
// flag carries over into the next token.
void DumpReader::startToken(uint64_t at) {
  tokStart_ = at;
  tok_.clear();
  tokOverflow_ = false;
}

void DumpReader::appendTok(const char* p, size_t n) {
  // Values of unwanted tuples are only counted, never held.
  if (st_ == St::Tuple && !want_) return;
  // Past the value limit, further bytes are dropped and tokOverflow_ is set. The Tuple branch of
  // token() then marks the whole tuple broken instead of storing a truncated value.
  if (tok_.size() + n > kMaxDumpValueBytes) {
    tokOverflow_ = true;
    return;
  }
  tok_.append(p, n);
}

// Each loop turn either consumes bytes or only switches lex_ (Space→Word, QuoteEnd→Space,
// TickEnd→Space, Dash/Slash→Word), and in the second case the same byte is examined again in the
// new state. A piece may end anywhere, because every partial state lives in members.
void DumpReader::feed(std::string_view piece) {
  const char* p = piece.data();
  const size_t n = piece.size();
  // base is the absolute offset of piece[0], and base + i gives each token's start.
  const uint64_t base = pos_;
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (lex_) {
      case Lex::Space:
        if (isSpace(c)) {
          ++i;
          break;
        }
        startToken(base + i);
        switch (c) {
          case '\'':
          case '"':
            quote_ = c;
            lex_ = Lex::Quote;
            ++i;
            break;
          case '`': lex_ = Lex::Tick; ++i; break;
          case '#': lex_ = Lex::LineComment; ++i; break;
          case '-': lex_ = Lex::Dash; ++i; break;
          case '/': lex_ = Lex::Slash; ++i; break;
          // Punctuation is emitted at once. tokStart_ points at the byte, so a ";" ends its
          // statement at tokStart_ + 1.
          case '(': ++i; token(Tok::Open); break;
          case ')': ++i; token(Tok::Close); break;
          case ',': ++i; token(Tok::Comma); break;
          case ';': ++i; token(Tok::Semi); break;
          // The word's first byte is not consumed here; the Word state takes it on the next turn.
          default: lex_ = Lex::Word; break;
        }
        break;
      case Lex::Word: {
        size_t j = i;
        while (j < n && !endsWord(p[j])) ++j;
        appendTok(p + i, j - i);
        i = j;
        // A word is emitted only once its end is seen. When the piece runs out first, the word
        // stays open in tok_ and the next feed or finish continues it.
        if (j < n) {
          lex_ = Lex::Space;
          token(Tok::Word);
        }
        break;
      }
      case Lex::Quote: {
        size_t j = i;
        while (j < n && p[j] != quote_ && p[j] != '\\') ++j;
        appendTok(p + i, j - i);
        i = j;
        if (j < n) {
          // The closing quote is consumed but the string is not yet emitted, because QuoteEnd must
          // see the next byte to tell a close from a doubled quote: 'it''s' gives it's.
          lex_ = p[j] == '\\' ? Lex::QuoteEsc : Lex::QuoteEnd;
          ++i;
        }
        break;
      }
      case Lex::QuoteEsc: {
        char u = unescape(c);
        appendTok(&u, 1);
        lex_ = Lex::Quote;
        ++i;
        break;
      }
      case Lex::QuoteEnd:
        if (c == quote_) {  // a doubled quote stands for one
          appendTok(&c, 1);
          lex_ = Lex::Quote;
          ++i;
        } else {
          lex_ = Lex::Space;
          // The byte after the string is not consumed; Space reads it again.
          token(Tok::String);
        }
        break;
      case Lex::Tick: {
        // Identifiers bypass appendTok. They are capped at kMaxIdentBytes instead of the value
        // limit, never set tokOverflow_, and are held even in tuples whose values are unwanted.
        const void* hit = std::memchr(p + i, '`', n - i);
        size_t j = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
        size_t room = tok_.size() < kMaxIdentBytes ? kMaxIdentBytes - tok_.size() : 0;
        tok_.append(p + i, std::min(room, j - i));
        i = j;
        if (j < n) {
          lex_ = Lex::TickEnd;
          ++i;
        }
        break;
      }
      case Lex::TickEnd:
        if (c == '`') {
          // A doubled backtick stands for one, subject to the same cap.
          if (tok_.size() < kMaxIdentBytes) tok_.push_back('`');
          lex_ = Lex::Tick;
          ++i;
        } else {
          lex_ = Lex::Space;
          token(Tok::Ident);
        }
        break;
      case Lex::Dash:
      case Lex::Slash:
        if (c == (lex_ == Lex::Dash ? '-' : '*')) {
          lex_ = lex_ == Lex::Dash ? Lex::LineComment : Lex::Block;
          ++i;
        } else {
          char first = lex_ == Lex::Dash ? '-' : '/';
          appendTok(&first, 1);
          lex_ = Lex::Word;
        }
        break;
      case Lex::LineComment: {
        // A line comment with no newline in this piece stays open, and the next piece keeps
        // skipping.
        const void* hit = std::memchr(p + i, '\n', n - i);
        if (!hit) {
          i = n;
        } else {
          i = static_cast<size_t>(static_cast<const char*>(hit) - p) + 1;
          lex_ = Lex::Space;
        }
        break;
      }
      case Lex::Block: {
        const void* hit = std::memchr(p + i, '*', n - i);
        if (!hit) {
          i = n;
        } else {
          i = static_cast<size_t>(static_cast<const char*>(hit) - p) + 1;
          lex_ = Lex::BlockStar;
        }
        break;
      }
      case Lex::BlockStar:
        lex_ = c == '/' ? Lex::Space : c == '*' ? Lex::BlockStar : Lex::Block;
        ++i;
        break;
    }
  }
  // pos_ moves past the whole piece, even when the piece ended inside a token.
  pos_ = base + n;
}

// Emits the token the lexer is holding, since no further byte can end it: a word, a string whose
// closing quote was the last byte, an identifier, or a lone '-' or '/'.
void DumpReader::finish() {
  switch (lex_) {
    case Lex::Word: token(Tok::Word); break;
    case Lex::QuoteEnd: token(Tok::String); break;
    case Lex::TickEnd: token(Tok::Ident); break;
    case Lex::Dash:
    case Lex::Slash:
      tok_.assign(1, lex_ == Lex::Dash ? '-' : '/');
      token(Tok::Word);
      break;
    default: break;  // an unclosed quote ends nothing: its tuple is cut off below
  }
  lex_ = Lex::Space;
  // A tuple still open at the end is dropped with a warning before the statement is reported, so
  // its tuple count excludes it.
  if (st_ == St::Tuple) dropTuple("文件在此行中途结束");
  if (inStatement_) endStatement(pos_);
}

bool DumpReader::setName(std::string text) {
  // Keeps only what follows the last dot. When nothing follows it, the stored name stays as it was
  // and afterDot_ tells the parser that the next identifier is the table. Each new name asks
  // wantRows again, so the sink is asked about the final name.
  size_t dot = text.rfind('.');
  if (dot != std::string::npos) text.erase(0, dot + 1);  // db.table → table
  afterDot_ = text.empty();
  if (text.empty()) return false;
  stmt_.table = std::move(text);
  if (stmt_.kind == DumpStatement::Kind::Insert) want_ = sink_.wantRows(stmt_.table);
  return true;
}

// Resets every per-statement field of the parser and leaves the lexer alone, so the next token
// opens the next statement.
void DumpReader::endStatement(uint64_t end) {
  stmt_.end = end;
  sink_.onStatement(stmt_);
  stmt_ = DumpStatement{};
  st_ = St::Start;
  inStatement_ = false;
  want_ = false;
  afterDot_ = false;
}

// St::Skip ignores the rest of the statement, so no further tuples of that INSERT are read.
void DumpReader::dropTuple(const char* why) {
  sink_.onWarning(fmt::format("表 {} 的一行数据不完整（{}），已忽略", stmt_.table, why));
  values_.clear();
  value_.clear();
  st_ = St::Skip;
}

// Runs at a top-level comma or ")". An unquoted NULL becomes "" and an unquoted 0x… becomes its
// bytes, while quoted values are never converted, so 'NULL' stays text. Once the column or byte
// limit is passed, no more values are stored, but parsing goes on to the tuple's ")" so the
// statement stays in step.
void DumpReader::tupleValue() {
  // Counted in both modes, so a scan that skips values finds the same tuples.
  if (++tupleValues_ > kMaxDumpColumns) tupleBroken_ = true;
  if (want_) {
    if (!valueString_) {
      if (iequals(value_, "NULL")) value_.clear();
      else if (value_.size() > 2 && value_[0] == '0' && (value_[1] == 'x' || value_[1] == 'X')) decodeHex(value_, 2);
    }
    tupleBytes_ += value_.size();
    if (tupleBytes_ > kMaxDumpTupleBytes) tupleBroken_ = true;
    if (!tupleBroken_) values_.push_back(std::move(value_));
  }
  value_.clear();
  valueString_ = false;
  valueHasTokens_ = false;
}

// Any token other than ";" opens a statement at its start offset. Every ";" closes the statement
// whatever the parser state, so an unparsed statement costs nothing beyond its own ";".
void DumpReader::token(Tok t) {
  if (!inStatement_) {
    if (t == Tok::Semi) return;  // empty statement
    inStatement_ = true;
    stmt_.begin = tokStart_;
  }
  if (t == Tok::Semi) {
    if (st_ == St::Tuple) dropTuple("缺少右括号");
    endStatement(tokStart_ + 1);
    return;
  }
  const bool word = t == Tok::Word;
  switch (st_) {
    case St::Start:
      if (word && iequals(tok_, "CREATE")) {
        st_ = St::CreateTable;
      } else if (word && (iequals(tok_, "INSERT") || iequals(tok_, "REPLACE"))) {
        stmt_.kind = DumpStatement::Kind::Insert;
        st_ = St::InsertHead;
      } else {
        st_ = St::Skip;
      }
      break;
    case St::Skip: break;
    case St::CreateTable:
      // Modifiers between CREATE and TABLE are passed over; any other word makes the statement one
      // to skip.
      if (word && (iequals(tok_, "TEMPORARY") || iequals(tok_, "OR") || iequals(tok_, "REPLACE"))) break;
      if (word && iequals(tok_, "TABLE")) {
        stmt_.kind = DumpStatement::Kind::CreateTable;
        st_ = St::CreateName;
      } else {
        st_ = St::Skip;
      }
      break;
    case St::CreateName:
      if (word && (iequals(tok_, "IF") || iequals(tok_, "NOT") || iequals(tok_, "EXISTS"))) break;
      // A name that overflowed the value limit is refused, and any other name is cut to
      // kMaxIdentBytes. A name that is only "db." leaves afterDot_ set for the identifier that
      // follows.
      if ((word || t == Tok::Ident) && !tokOverflow_) {
        setName(tok_.substr(0, kMaxIdentBytes));
        st_ = St::CreateAfterName;
      } else {
        st_ = St::Skip;
      }
      break;
    case St::CreateAfterName:
    case St::InsertAfterName:
      // The "(" opens either the CREATE column list or the INSERT's own column list. depth_ counts
      // nesting so that the parentheses of a type such as DECIMAL(10,2) do not end the list.
      if (t == Tok::Open) {
        depth_ = 1;
        pieceStart_ = true;
        st_ = st_ == St::CreateAfterName ? St::CreateCols : St::InsertCols;
      } else if (st_ == St::InsertAfterName && word && (iequals(tok_, "VALUES") || iequals(tok_, "VALUE"))) {
        st_ = St::Values;
      } else if (word && tok_.find('.') != std::string::npos && !tokOverflow_) {
        setName(tok_.substr(0, kMaxIdentBytes));  // `db`.`table`, db.`table`
      } else if (t == Tok::Ident && afterDot_) {
        setName(tok_);
      } else {
        st_ = St::Skip;
      }
      break;
    case St::CreateCols:
      if (t == Tok::Open) {
        ++depth_;
      } else if (t == Tok::Close) {
        if (--depth_ == 0) st_ = St::Skip;
      } else if (t == Tok::Comma && depth_ == 1) {
        pieceStart_ = true;
        break;
      } else if (t == Tok::Ident && depth_ == 1 && pieceStart_ && stmt_.columns.size() < kMaxDumpColumns) {
        stmt_.columns.push_back(tok_);
      }
      pieceStart_ = false;
      break;
    case St::InsertHead:
      if (word && (iequals(tok_, "LOW_PRIORITY") || iequals(tok_, "DELAYED") || iequals(tok_, "HIGH_PRIORITY") ||
                   iequals(tok_, "IGNORE") || iequals(tok_, "INTO")))
        break;
      if ((word || t == Tok::Ident) && !tokOverflow_ && setName(tok_.substr(0, kMaxIdentBytes))) {
        st_ = St::InsertAfterName;
      } else if (!afterDot_) {
        st_ = St::Skip;
      }
      break;
    case St::InsertCols:
      // A 1025th column name, or one that overflowed, does not match here and falls to the last
      // branch, which skips the whole statement.
      if ((word || t == Tok::Ident) && stmt_.columns.size() < kMaxDumpColumns && !tokOverflow_) {
        stmt_.columns.push_back(tok_.substr(0, kMaxIdentBytes));
      } else if (t == Tok::Close) {
        st_ = St::InsertAfterCols;
      } else if (t != Tok::Comma) {
        st_ = St::Skip;
      }
      break;
    case St::InsertAfterCols:
      st_ = word && (iequals(tok_, "VALUES") || iequals(tok_, "VALUE")) ? St::Values : St::Skip;
      break;
    case St::Values:
      // Each "(" starts a tuple with its per-tuple counters reset. depth_ 0 stands for the tuple's
      // own parenthesis.
      if (t == Tok::Open) {
        values_.clear();
        value_.clear();
        valueString_ = valueHasTokens_ = false;
        depth_ = 0;
        tupleBytes_ = 0;
        tupleValues_ = 0;
        tupleBroken_ = false;
        st_ = St::Tuple;
      } else if (t != Tok::Comma) {
        st_ = St::Skip;  // ON DUPLICATE KEY UPDATE …
      }
      break;
    case St::Tuple:
      // A nested parenthesis, as in a function call, keeps commas inside it from splitting the
      // value. Its words are joined into the value, but the parentheses themselves are not kept.
      if (t == Tok::Open) {
        ++depth_;
        valueHasTokens_ = true;
      } else if (t == Tok::Close && depth_ > 0) {
        --depth_;
      } else if (t == Tok::Comma && depth_ > 0) {
        // inside a nested parenthesis: part of the value
      } else if (t == Tok::Comma || t == Tok::Close) {
        // At depth 0 a comma ends a value, and ")" ends both the last value and the tuple; "()"
        // yields one empty value.
        tupleValue();
        if (t == Tok::Close) {
          if (tupleBroken_) {
            sink_.onWarning(fmt::format("表 {} 的一行数据超出大小限制，已忽略", stmt_.table));
          } else {
            // stmt_.tuples counts complete tuples whether or not values are wanted.
            ++stmt_.tuples;
            if (want_) sink_.onRow(stmt_.table, stmt_.columns, values_);
          }
          values_.clear();
          st_ = St::Values;
        }
      } else if (want_) {  // a word, string or identifier of the current value
        if (tokOverflow_) tupleBroken_ = true;
        // A string right after X/x or an introducer, with that single word as everything seen so
        // far, replaces the word: X'4142' gives bytes and _binary 'abc' gives abc.
        if (t == Tok::String && valueHasTokens_ && !valueString_ && value_.find(' ') == std::string::npos &&
            (value_ == "X" || value_ == "x" || isIntroducer(value_))) {
          bool hex = value_ == "X" || value_ == "x";
          value_ = std::move(tok_);
          if (hex) decodeHex(value_, 0);
        } else if (!valueHasTokens_) {
          value_ = std::move(tok_);
        } else {
          if (t != Tok::String) value_.push_back(' ');
          value_ += tok_;
        }
        // valueString_ marks the value as quoted, which stops tupleValue from turning it into NULL
        // or hex.
        if (t == Tok::String) valueString_ = true;
        valueHasTokens_ = true;
      }
      break;
  }
}

}  // namespace mq::migrate
