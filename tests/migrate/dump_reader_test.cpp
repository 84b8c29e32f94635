/*
 * Checks DumpReader, which parses a MySQL dump fed to it in arbitrary pieces and reports table
 * definitions, insert statements and their row values to a DumpSink. Transcript turns each event
 * into one text line, so a whole reading compares as a list. read feeds the text whole or in
 * fixed-size pieces, then calls finish, which must flush anything pending. Every case is read
 * whole, in pieces of 1, 3 and 7 bytes, and again without row values, and all readings must agree.
 */
#include "migrate/dump_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq::migrate {
namespace {

// Writes every event as one line, so two readings compare as texts.
class Transcript final : public DumpSink {
 public:
  // When want is false, wantRows declines every table, so no onRow events should arrive.
  explicit Transcript(bool want = true) : want_(want) {}
  std::vector<std::string> lines;

  bool wantRows(std::string_view) override { return want_; }
  void onRow(std::string_view table, const std::vector<std::string>& columns,
             std::vector<std::string>& values) override {
    std::string line = fmt::format("row {}({})", table, fmt::join(columns, ","));
    for (const auto& v : values) line += " |" + v;
    lines.push_back(line);
  }
  void onStatement(const DumpStatement& st) override {
    // Only CREATE TABLE and INSERT statements are recorded; any other kind adds nothing.
    if (st.kind == DumpStatement::Kind::CreateTable)
      lines.push_back(fmt::format("create {}({})", st.table, fmt::join(st.columns, ",")));
    else if (st.kind == DumpStatement::Kind::Insert)
      lines.push_back(fmt::format("insert {} tuples={} [{},{})", st.table, st.tuples, st.begin, st.end));
  }
  void onWarning(const std::string&) override { lines.push_back("warning"); }

 private:
  bool want_;
};

std::vector<std::string> read(std::string_view text, size_t piece, bool want = true) {
  Transcript t(want);
  DumpReader r(t);
  if (piece == 0) {
    r.feed(text);
  } else {
    // The last piece may be shorter; substr stops at the end of the text.
    for (size_t i = 0; i < text.size(); i += piece) r.feed(text.substr(i, piece));
  }
  // finish is where a statement cut off at the end of input gets reported.
  r.finish();
  return t.lines;
}

struct Case {
  const char* name;
  std::string sql;
  std::vector<std::string> want;
};

// One tuple with a value more than the column limit, then a small one.
std::string tooWide() {
  std::string sql = "INSERT INTO t VALUES (";
  // The loop runs kMaxDumpColumns + 1 times, one value past the limit.
  for (size_t i = 0; i <= kMaxDumpColumns; ++i) sql += i ? ",1" : "1";
  return sql + "),(2);";
}

const std::vector<Case>& cases() {
  // A range ends one past the statement's ';': the first case's statement is 44 bytes, hence
  // [0,44); in the missing-')' case the first statement's ';' is byte 27, so [0,28), and the next
  // statement starts at 28. NULL and '' both become empty values, and _binary and _utf8mb4
  // prefixes are dropped. X'..' and 0x.. with an even digit count become bytes. CREATE TABLE lists
  // only backquoted column lines, and a doubled backquote collapses to one.
  static const std::vector<Case> all = {
      {"extended insert", "INSERT INTO `posts` VALUES (1,'a'),\n(2,'b');",
       {"row posts() |1 |a", "row posts() |2 |b", "insert posts tuples=2 [0,44)"}},
      {"quoted delimiters", "INSERT INTO t VALUES ('a;b','c,d','e)f','g--h','i/*j*/','k#l');",
       {"row t() |a;b |c,d |e)f |g--h |i/*j*/ |k#l", "insert t tuples=1 [0,63)"}},
      {"quotes and escapes", R"(INSERT INTO t VALUES ('It''s','It\'s',"d""q",'a\nb','\0\Z\b\r\t\\\x');)",
       {std::string("row t() |It's |It's |d\"q |a\nb |") + std::string("\0\x1a\b\r\t\\x", 7),
        "insert t tuples=1 [0,70)"}},
      {"NULL and bare words", "INSERT INTO t VALUES (NULL,null,'',0,-1.5, 7 );",
       {"row t() | | | |0 |-1.5 |7", "insert t tuples=1 [0,47)"}},
      {"conditional comments and comments",
       "/*!40101 SET NAMES utf8mb4 */;\n-- x; y\n# z;\n/*!40000 ALTER TABLE `t` DISABLE KEYS */;\n"
       "INSERT /* c; */ INTO t VALUES (1); -- tail",
       {"row t() |1", "insert t tuples=1 [86,120)"}},
      {"modifiers, IGNORE and REPLACE",
       "INSERT LOW_PRIORITY IGNORE INTO t VALUES (1);INSERT  IGNORE t (`a`) VALUE (2);"
       "REPLACE INTO t VALUES (3);replace DELAYED t VALUES (4);",
       {"row t() |1", "insert t tuples=1 [0,45)", "row t(a) |2", "insert t tuples=1 [45,78)", "row t() |3",
        "insert t tuples=1 [78,104)", "row t() |4", "insert t tuples=1 [104,133)"}},
      {"introducers and hex", "INSERT INTO t VALUES (_binary 'x,y)z',X'4142',0x4344,_utf8mb4'q',0x4);",
       {"row t() |x,y)z |AB |CD |q |0x4", "insert t tuples=1 [0,70)"}},
      {"cut-off last tuple", "INSERT INTO t VALUES (1,'a'),(2,'b",
       {"row t() |1 |a", "warning", "insert t tuples=1 [0,34)"}},
      {"tuple without ')' before ';'", "INSERT INTO t VALUES (1,'a';INSERT INTO t VALUES (2);",
       {"warning", "insert t tuples=0 [0,28)", "row t() |2", "insert t tuples=1 [28,53)"}},
      {"create table",
       "CREATE TABLE IF NOT EXISTS `posts` (\n  `id` int NOT NULL,\n  `content` text,\n  plain int,\n"
       "  PRIMARY KEY (`id`),\n  KEY `k` (`a`,`b`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
       {"create posts(id,content)"}},
      {"odd identifiers", "CREATE TABLE `a``b` (`x``y` int);INSERT INTO `db`.`t` (`x`) VALUES (1);",
       {"create a`b(x`y)", "row t(x) |1", "insert t tuples=1 [33,71)"}},
      {"other statements", "DROP TABLE IF EXISTS `t`; LOCK TABLES `t` WRITE; SET x='(;'; UNLOCK TABLES;", {}},
      {"too many columns", tooWide(), {"warning", "row t() |2", fmt::format("insert t tuples=1 [0,{})", tooWide().size())}},
      {"trailing clause", "INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a=VALUES(a);",
       {"row t() |1", "insert t tuples=1 [0,61)"}},
  };
  return all;
}

TEST(DumpReader, FragmentsReadTheSameInAnyPieces) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.sql, 0), c.want);
    // Pieces of 1, 3 and 7 bytes split quotes, escapes, comments and keywords at every possible
    // point.
    for (size_t piece : {1, 3, 7}) EXPECT_EQ(read(c.sql, piece), c.want) << "pieces of " << piece;
  }
}

// A scan that does not want values must find the same statements, tuple
// counts and ranges as a full reading.
TEST(DumpReader, CountingOnlyFindsTheSameStatements) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const auto& l : c.want)
      if (!l.starts_with("row ")) want.push_back(l);
    EXPECT_EQ(read(c.sql, 3, false), want);
  }
}

TEST(DumpReader, OversizedValueDropsItsTupleOnly) {
  // Ten bytes past the value limit.
  std::string big(kMaxDumpValueBytes + 10, 'x');
  std::string sql = "INSERT INTO t VALUES (1,'" + big + "'),(2,'ok');";
  // Pieces of 1 << 20 bytes, so the oversized value spans several feeds.
  auto lines = read(sql, 1 << 20);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warning");
  // The first tuple is dropped with a single warning; the second still yields its row, and the
  // third line is the statement.
  EXPECT_EQ(lines[1], "row t() |2 |ok");
}

}  // namespace
}  // namespace mq::migrate
