/*
 * Decides whether a MySQL statement from untrusted code may run. It lexes the statement into
 * tokens and walks them with a stack of parenthesis levels that tracks where a table name is
 * expected. Each name in a table position must carry the fence's prefix (Fence::owns); the
 * exceptions are common-table-expression names and dual in statements that write nothing, and
 * aliases as DELETE targets. Statement kinds, storage engines, listed words, qualified names and
 * multiple statements are refused, and the lexer refuses text whose reading it cannot pin down.
 * Two helpers find the target of RENAME TO and test whether text holds only separators and
 * comments.
 */
#include "db/fence.h"

#include <set>
#include <vector>

namespace mq::db {
namespace {

// ASCII-only lower-casing. Bytes of 0x80 and above are unchanged, so UTF-8 names compare byte for
// byte.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Bytes of 0x80 and above count as word characters, so a multibyte UTF-8 identifier stays one
// token, and '$' belongs to a word too.
bool wordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

enum class Tok { Word, Name, String, Punct };  // Name: `quoted` or "quoted"

struct Token {
  Tok kind;
  std::string text;  // words lower-cased; quoted names decoded
};

// Reads MySQL text into tokens. Comments are dropped; executable comments,
// unterminated quotes or comments and backslashes inside quotes (whose
// meaning depends on the server's SQL mode) are refused.
Result<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Whitespace is skipped. The next branch drops '#' comments, and '--' comments only when a
    // space, control character or the end follows, so "1--1" lexes as 1, -, -, 1.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-' &&
                            (i + 2 >= n || static_cast<unsigned char>(s[i + 2]) <= ' '))) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      if (i + 2 < n && (s[i + 2] == '!' || (s[i + 2] == 'M' && i + 3 < n && s[i + 3] == '!')))
        return fail("executable comment");
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return fail("unterminated comment");
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string text;
      size_t j = i + 1;
      for (;;) {
        if (j >= n) return fail("unterminated quote");
        // Backslashes are refused inside ' and " quotes but kept literally inside backticks.
        if (s[j] == '\\' && c != '`') return fail("backslash in a quoted text");
        if (s[j] == static_cast<char>(c)) {
          // A doubled quote character stands for one, so 'it''s' yields it's.
          if (j + 1 < n && s[j + 1] == static_cast<char>(c)) {
            text += s[j];
            j += 2;
            continue;
          }
          break;
        }
        text += s[j++];
      }
      // Single-quoted text becomes a String kept as written. Double-quoted and backticked text
      // becomes a Name, lower-cased so that `App1_T` compares like app1_t.
      out.push_back({c == '\'' ? Tok::String : Tok::Name, c == '\'' ? text : lower(text)});
      i = j + 1;
    } else if (wordChar(c)) {
      size_t j = i;
      while (j < n && wordChar(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::Word, lower(s.substr(i, j - i))});
      i = j;
    } else {
      // Every other byte is a one-character Punct, so an operator such as "<=" becomes two tokens.
      out.push_back({Tok::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

// Both helpers accept null, so callers can pass at(i) past the end.
bool isWord(const Token* t, std::string_view w) { return t && t->kind == Tok::Word && t->text == w; }
bool isPunct(const Token* t, char p) { return t && t->kind == Tok::Punct && t->text.size() == 1 && t->text[0] == p; }

// Words that end a table list instead of naming an alias.
const std::set<std::string, std::less<>>& clauseWords() {
  // Looked up on lower-cased words. Such a word after a table name starts the next clause instead
  // of naming an alias, and '(' after one of them does not open a function call.
  static const std::set<std::string, std::less<>> s = {
      "where", "on", "using", "set", "values", "value", "select", "join", "inner", "left", "right", "cross",
      "natural", "straight_join", "outer", "full", "group", "order", "having", "limit", "union", "except",
      "intersect", "for", "lock", "into", "window", "partition", "use", "force", "ignore", "as", "from",
      "returning", "like", "default", "rename", "add", "drop", "modify", "change", "alter", "key", "index",
      "primary", "unique", "constraint", "foreign", "references", "engine", "character", "charset", "collate",
      "comment", "auto_increment", "with", "when", "then", "else", "end", "and", "or", "not", "is", "in",
      "between", "fetch", "offset", "procedure", "duplicate", "exists", "if", "table", "update", "delete",
      "insert", "replace", "low_priority", "high_priority", "delayed", "quick", "to", "of", "row_format",
      "algorithm", "lateral", "system_time", "escape"};
  return s;
}

const std::set<std::string, std::less<>>& deniedWords() {
  // Any bare word in this set refuses the whole statement. Strings and quoted names are not
  // checked against it.
  static const std::set<std::string, std::less<>> s = {
      "temporary",     "directory",       "outfile",          "dumpfile",   "procedure",
      "load_file",     "get_lock",        "release_lock",     "release_all_locks",
      "master_pos_wait", "master_gtid_wait", "connection",    "handler",    "sql_log_bin"};
  return s;
}

// Compared on lower-cased words; any other engine, or a missing name, refuses the statement.
bool allowedEngine(std::string_view e) { return e == "innodb" || e == "aria" || e == "myisam" || e == "memory"; }

// Pos: None is outside a table list, Expect means the next token should name a table, After
// follows a name, and AfterAlias follows its alias. Intro says how that name is used: Read allows
// CTE names, Write needs the prefix, DeleteTarget defers the check.
enum class Pos { None, Expect, After, AfterAlias };
enum class Intro { Read, Write, DeleteTarget };

// One Level per open parenthesis; st[0] is the statement itself.
struct Level {
  Pos pos = Pos::None;
  Intro intro = Intro::Write;
  bool function = false;  // opened by a function call's parenthesis
  bool sawSelect = false;
  bool subqueryNext = false;  // the first token decides: subquery or table group
  int cte = 0;                // WITH list: 1 expects a name, 2 after the name, 3 after its body
};

}  // namespace

// Case-insensitive prefix test in which the name must be strictly longer than the prefix. With
// prefix "app1_", "APP1_posts" is owned but "app1_" is not, and an empty prefix owns nothing.
bool Fence::owns(std::string_view name) const {
  std::string n = lower(name);
  return !prefix.empty() && n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0;
}

// Index names may also be "idx_" followed by an owned name, such as "idx_app1_posts".
bool Fence::ownsIndex(std::string_view name) const {
  return owns(name) || (name.size() > 4 && lower(name.substr(0, 4)) == "idx_" && owns(name.substr(4)));
}

Status admitMysql(std::string_view sql, std::string_view prefix) {
  auto lexed = lex(sql);
  if (!lexed) return std::unexpected(lexed.error());
  std::vector<Token>& t = *lexed;
  // One statement: after the first ";" only more of them.
  size_t end = t.size();
  // Trailing semicolons are allowed and cut off before analysis: "SELECT 1;;" passes and "SELECT
  // 1; SELECT 2" fails.
  for (size_t i = 0; i < t.size(); ++i)
    if (isPunct(&t[i], ';')) {
      end = i;
      for (size_t j = i; j < t.size(); ++j)
        if (!isPunct(&t[j], ';')) return fail("more than one statement");
      break;
    }
  t.resize(end);
  if (t.empty()) return fail("empty statement");

  // The prefix is lower-cased once here, because the tokens it is compared with are already
  // lower-cased.
  Fence owner;
  owner.prefix = lower(prefix);
  auto at = [&](size_t i) -> const Token* { return i < t.size() ? &t[i] : nullptr; };

  // The kind of statement.
  size_t k = 0;
  while (isPunct(at(k), '(')) ++k;
  // Leading '(' are skipped so "(SELECT …) UNION …" still finds its kind word.
  const Token* first = at(k);
  if (!first || first->kind != Tok::Word) return fail("unknown statement");
  std::string kind = first->text;
  bool createTable = false, indexStmt = false, alterStmt = false;
  // CREATE allows only TABLE or [UNIQUE|FULLTEXT|SPATIAL] INDEX, DROP only TABLE or INDEX, and
  // ALTER only [ONLINE|IGNORE] TABLE. These flags later enable the ON, LIKE and RENAME table
  // positions.
  if (kind == "create") {
    const Token* w = at(k + 1);
    if (isWord(w, "table")) createTable = true;
    else if (isWord(w, "index") || ((isWord(w, "unique") || isWord(w, "fulltext") || isWord(w, "spatial")) &&
                                    isWord(at(k + 2), "index")))
      indexStmt = true;
    else return fail("create of this kind");
  } else if (kind == "drop") {
    if (isWord(at(k + 1), "index")) indexStmt = true;
    else if (!isWord(at(k + 1), "table")) return fail("drop of this kind");
  } else if (kind == "alter") {
    size_t w = k + 1;
    while (isWord(at(w), "online") || isWord(at(w), "ignore")) ++w;
    if (!isWord(at(w), "table")) return fail("alter of this kind");
    alterStmt = true;
  } else if (kind != "select" && kind != "with" && kind != "values" && kind != "insert" && kind != "replace" &&
             kind != "update" && kind != "delete") {
    return fail("statement kind " + kind);
  }

  // ctes and aliases collect names across the whole statement. DELETE targets are checked only
  // after the walk, because their aliases can appear later, as in "DELETE a FROM app1_t AS a".
  std::vector<Level> st(1);
  std::set<std::string, std::less<>> ctes, aliases;
  std::vector<std::string> deleteTargets;
  bool writes = false;
  const auto& clause = clauseWords();
  const auto& denied = deniedWords();

  auto refuseName = [&](const std::string& n) { return fail("table " + n); };

  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    const Token* prev = i ? &t[i - 1] : nullptr;
    const Token* next = at(i + 1);
    Level& L = st.back();

    if (tok.kind == Tok::Word && denied.count(tok.text)) return fail("word " + tok.text);
    // Every bare "engine" word must be followed, with an optional '=', by an allowed engine name.
    if (isWord(&tok, "engine")) {
      size_t j = i + 1;
      if (isPunct(at(j), '=')) ++j;
      const Token* e = at(j);
      if (!e || !allowedEngine(e->text)) return fail("engine");
    }
    // "UNION =" is the table list of a MERGE table and is refused outright.
    if (isWord(&tok, "union") && isPunct(next, '=')) return fail("merge union");
    if (tok.kind == Tok::Word && (tok.text == "select" || tok.text == "with")) L.sawSelect = true;

    // WITH list (only where a statement or a subquery begins): collect the
    // names of common table expressions.
    if (isWord(&tok, "with") && L.pos == Pos::None && (!prev || isPunct(prev, '('))) {
      // cte is 1 while expecting a name, 2 after the name (column list or AS body next) and 3
      // after the body. The word RECURSIVE is skipped.
      L.cte = 1;
      L.subqueryNext = false;
      if (isWord(next, "recursive")) ++i;
      continue;
    }
    // The CTE name is recorded for the whole statement, not only for this level.
    if (L.cte == 1 && (tok.kind == Tok::Word || tok.kind == Tok::Name)) {
      ctes.insert(tok.text);
      L.cte = 2;
      continue;
    }
    // After a CTE body, ',' expects another name. Anything else ends the WITH list and is handled
    // normally below.
    if (L.cte == 3) {
      if (isPunct(&tok, ',')) {
        L.cte = 1;
        continue;
      }
      L.cte = 0;
    }

    // '(' in a table position opens a derived table or group, whose level inherits intro. After a
    // non-clause word it opens a function call, where FROM and USING, as in TRIM(x FROM y) or
    // CONVERT(x USING utf8mb4), are not table positions unless a SELECT appears inside.
    if (isPunct(&tok, '(')) {
      Level inner;
      if (L.pos == Pos::Expect) {
        // A derived table or a parenthesised group of tables.
        L.pos = Pos::After;
        inner.subqueryNext = true;
        inner.intro = L.intro;
      } else if (prev && prev->kind == Tok::Word && !clause.count(prev->text)) {
        inner.function = true;
      }
      st.push_back(inner);
      continue;
    }
    if (isPunct(&tok, ')')) {
      // A ')' with no matching '(' is refused.
      if (st.size() == 1) return fail("unbalanced parenthesis");
      st.pop_back();
      // A CTE's column list is followed by AS ( … ); its body by "," or the
      // statement.
      if (st.back().cte == 2 && !isWord(next, "as")) st.back().cte = 3;
      continue;
    }
    // The first token inside a table-position '(' decides: SELECT, WITH or VALUES begins a
    // subquery walked normally, and anything else means a parenthesised table list, so that token
    // is a table position.
    if (L.subqueryNext) {
      L.subqueryNext = false;
      if (!(tok.kind == Tok::Word && (tok.text == "select" || tok.text == "with" || tok.text == "values")))
        L.pos = Pos::Expect;
    }

    if (L.pos == Pos::Expect) {
      // Modifiers and filler words keep the table position open. FROM and INTO switch to Write, so
      // in "DELETE FROM t" the name t is checked at once, while in "DELETE a FROM …" the a stays a
      // deferred target.
      if (tok.kind == Tok::Word && (tok.text == "low_priority" || tok.text == "delayed" || tok.text == "high_priority" ||
                                    tok.text == "ignore" || tok.text == "quick" || tok.text == "into" ||
                                    tok.text == "from" || tok.text == "if" || tok.text == "not" ||
                                    tok.text == "exists" || tok.text == "table" || tok.text == "only" ||
                                    tok.text == "lateral" || tok.text == "to" || tok.text == "as" ||
                                    tok.text == "online")) {
        if (tok.text == "from" || tok.text == "into") L.intro = Intro::Write;
        continue;
      }
      if (tok.kind != Tok::Word && tok.kind != Tok::Name) return fail("unexpected token in a table position");
      // A name followed by '.' is schema-qualified and refused, whether quoted or not.
      if (isPunct(next, '.')) return fail("qualified table name");
      // Owned names always pass. CTE names and dual pass only in a read position of a statement
      // that has not yet written.
      bool ok = owner.owns(tok.text);
      // Names of common table expressions only where nothing is written.
      if (!ok && L.intro == Intro::Read && !writes && (ctes.count(tok.text) || tok.text == "dual")) ok = true;
      // DeleteTarget names are not judged here, since they may be aliases defined later.
      if (L.intro == Intro::DeleteTarget) deleteTargets.push_back(tok.text);
      else if (!ok) return refuseName(tok.text);
      L.pos = Pos::After;
      continue;
    }
    if (L.pos == Pos::After || L.pos == Pos::AfterAlias) {
      // After a table name, ',' expects another table.
      if (isPunct(&tok, ',')) {
        L.pos = Pos::Expect;
        continue;
      }
      if (isPunct(&tok, '.')) return fail("qualified table name");
      // A quoted name, or a word outside the clause list, after a table is its alias, as is "AS
      // name". A second alias word is refused.
      bool aliasWord = (tok.kind == Tok::Word && !clause.count(tok.text)) || tok.kind == Tok::Name;
      if (isWord(&tok, "as") && next && (next->kind == Tok::Word || next->kind == Tok::Name) &&
          !clause.count(next->text)) {
        aliases.insert(next->text);
        ++i;
        L.pos = Pos::AfterAlias;
        continue;
      }
      if (aliasWord) {
        if (L.pos == Pos::AfterAlias) return fail("unexpected word after an alias");
        aliases.insert(tok.text);
        L.pos = Pos::AfterAlias;
        continue;
      }
      // Anything else ends the table list and is handled as an ordinary token below.
      L.pos = Pos::None;
    }

    if (tok.kind != Tok::Word) continue;
    const std::string& w = tok.text;
    // After ON, KEY or FOR, the words UPDATE and DELETE are referential actions or locking
    // clauses, not statements.
    bool afterOn = isWord(prev, "on") || isWord(prev, "key") || isWord(prev, "for");
    // True inside a function call's parentheses until a SELECT appears there.
    bool inFunction = L.function && !L.sawSelect;
    if (w == "from" || w == "join" || w == "straight_join") {
      if (w == "from" && inFunction) continue;
      L.pos = Pos::Expect;
      L.intro = Intro::Read;
    } else if (w == "into" || w == "table" || w == "references") {
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
    } else if (w == "using") {
      // "USING (" is a join column list, and USING inside a function names a character set, so
      // neither opens a table position.
      if (inFunction || isPunct(next, '(')) continue;
      L.pos = Pos::Expect;
      L.intro = Intro::Read;
    } else if (w == "update") {
      if (afterOn) continue;
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
      writes = true;
    } else if (w == "delete") {
      if (afterOn) continue;
      L.pos = Pos::Expect;
      L.intro = Intro::DeleteTarget;
      writes = true;
    } else if ((w == "insert" || w == "replace") && !isPunct(next, '(')) {
      // "INSERT(" or "REPLACE(" is the string function, not a statement.
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
      writes = true;
    } else if (w == "on" && indexStmt && st.size() == 1) {
      // The table after ON in a top-level CREATE or DROP INDEX.
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
    } else if (w == "like" && createTable && st.size() <= 2 && (isPunct(prev, '(') || st.size() == 1)) {
      // CREATE TABLE a LIKE b, or the form with LIKE b in parentheses: b must be owned too.
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
    } else if (w == "rename" && alterStmt) {
      // RENAME COLUMN, INDEX, KEY or CONSTRAINT names no table. Any other RENAME opens a table
      // position, where a following TO is skipped.
      if (isWord(next, "column") || isWord(next, "index") || isWord(next, "key") || isWord(next, "constraint"))
        continue;
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
    } else if (w == "of" && (isWord(prev, "update") || isWord(prev, "share"))) {
      // FOR UPDATE OF t and FOR SHARE OF t name tables.
      L.pos = Pos::Expect;
      L.intro = Intro::Write;
    }
  }
  if (st.size() != 1) return fail("unbalanced parenthesis");
  // A table position still open at the end, as in "SELECT * FROM", is refused.
  if (st.back().pos == Pos::Expect) return fail("missing table name");
  // Each DELETE target must be owned or be an alias declared anywhere in the statement.
  for (auto& d : deleteTargets)
    if (!owner.owns(d) && !aliases.count(d)) return refuseName(d);
  return {};
}

// Returns the token after the first RENAME TO. It returns "?" when lexing fails or nothing
// follows, and "" when no RENAME TO occurs.
std::string sqliteRenameTarget(std::string_view sql) {
  auto lexed = lex(sql);
  if (!lexed) return "?";
  auto& t = *lexed;
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (isWord(&t[i], "rename") && isWord(&t[i + 1], "to")) return i + 2 < t.size() ? t[i + 2].text : "?";
  return "";
}

// True when s holds only whitespace, ';' and comments, and an open block comment counts as running
// to the end. Here '--' needs no following space, and '#' is not treated as a comment.
bool onlyTrailer(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return true;  // an open comment runs to the end
      i = e + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace mq::db
