#pragma once
// A streaming reader for SQL dumps of the legacy edition's MySQL database
// (mysqldump / mariadb-dump output, hosting-panel backups).
//
// The text is fed in pieces of any size (feed, then finish) and goes through
// one linear state machine: a lexer (quoted strings with their escapes,
// backtick identifiers, bare words, punctuation; "#", "-- " and "/* */"
// comments dropped, conditional comments "/*!…*/" included) and a statement
// parser on its tokens. It understands only what dumps contain:
//   CREATE [TEMPORARY] TABLE [IF NOT EXISTS] name (...)   backtick-quoted
//       column names (other pieces: keys, constraints, unquoted columns are
//       not columns);
//   INSERT [LOW_PRIORITY|DELAYED|HIGH_PRIORITY] [IGNORE] [INTO] name [(cols)]
//       VALUES|VALUE (…),(…)…   and   REPLACE [LOW_PRIORITY|DELAYED] [INTO] …
// Everything else (SET, LOCK, DROP, …) is skipped up to its ";".
//
// Values: '…' and "…" with doubled quotes and backslash escapes (\0 \Z \b
// \n \r \t; a backslash before anything else gives that character);
// introducers (_binary '…', _utf8mb4 '…', N'…') give the quoted text;
// X'4142' and 0x4142 give the bytes; an unquoted NULL (any case) gives "";
// other bare words (numbers) stay as written. A tuple not closed before ";"
// or the end of the text (a cut-off dump) is dropped and reported through
// onWarning, as is a tuple over the size limits below.
//
// Memory: only the current token and the current tuple are held, whatever
// the size of a statement. Limits: one value 16 MiB, one tuple 32 MiB,
// 1024 columns; an identifier is cut at 256 bytes.
// Results do not depend on how the text is cut into pieces.
// Not thread-safe; one reader per stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mq::migrate {

inline constexpr size_t kMaxDumpValueBytes = 16u << 20;
inline constexpr size_t kMaxDumpTupleBytes = 32u << 20;
inline constexpr size_t kMaxDumpColumns = 1024;

// What a statement was, reported at its end.
struct DumpStatement {
  enum class Kind { Other, CreateTable, Insert };
  Kind kind = Kind::Other;
  std::string table;                 // CreateTable, Insert
  std::vector<std::string> columns;  // CREATE's columns, or the INSERT's own list (may be empty)
  uint64_t tuples = 0;               // complete tuples of an INSERT
  uint64_t begin = 0;                // offset of the statement's first byte
  uint64_t end = 0;                  // offset after its ";" (or the end of the text)
};

class DumpSink {
 public:
  virtual ~DumpSink() = default;
  // Whether the values of an INSERT into `table` are wanted; when not, its
  // tuples are only counted (the scan is cheaper).
  virtual bool wantRows(std::string_view /*table*/) { return true; }
  // One complete tuple of an INSERT into `table`; `columns` is the
  // statement's own column list (empty when it has none). The values may
  // be moved from.
  virtual void onRow(std::string_view /*table*/, const std::vector<std::string>& /*columns*/,
                     std::vector<std::string>& /*values*/) {}
  virtual void onStatement(const DumpStatement& /*st*/) {}
  virtual void onWarning(const std::string& /*message*/) {}
};

class DumpReader {
 public:
  // `baseOffset` is the offset of the first byte fed (for re-reading a
  // slice of a file).
  explicit DumpReader(DumpSink& sink, uint64_t baseOffset = 0);

  void feed(std::string_view piece);
  // Ends the text: an unfinished statement is reported, a cut-off tuple
  // dropped with a warning. Feeding after finish is not allowed.
  void finish();

 private:
  enum class Lex {
    Space, Word, Quote, QuoteEsc, QuoteEnd, Tick, TickEnd, Dash, Slash, LineComment, Block, BlockStar,
  };
  enum class Tok { Word, String, Ident, Open, Close, Comma, Semi };
  enum class St {
    Start, Skip, CreateTable, CreateName, CreateAfterName, CreateCols, InsertHead, InsertAfterName,
    InsertCols, InsertAfterCols, Values, Tuple,
  };

  void startToken(uint64_t at);
  void appendTok(const char* p, size_t n);
  void token(Tok t);
  void endStatement(uint64_t end);
  void tupleValue();
  void dropTuple(const char* why);
  bool setName(std::string text);
  bool collecting() const { return st_ == St::Tuple && want_; }

  DumpSink& sink_;
  uint64_t pos_;  // offset of the next byte to be fed

  // Lexer.
  Lex lex_ = Lex::Space;
  char quote_ = 0;
  std::string tok_;
  bool tokOverflow_ = false;
  uint64_t tokStart_ = 0;

  // Parser.
  St st_ = St::Start;
  DumpStatement stmt_;
  bool inStatement_ = false;
  bool want_ = false;
  bool afterDot_ = false;    // a "." seen after the table name
  bool pieceStart_ = false;  // CREATE column list: at the start of a piece
  int depth_ = 0;
  std::vector<std::string> values_;
  std::string value_;
  bool valueString_ = false;
  bool valueHasTokens_ = false;
  size_t tupleBytes_ = 0;
  size_t tupleValues_ = 0;
  bool tupleBroken_ = false;
};

}  // namespace mq::migrate
