// The MySQL reading of app statements without a server: constructs where a
// table hides in an unusual position are refused, and ordinary statements
// on the app's own tables (with functions whose arguments look like table
// clauses) are admitted. The servers' own behaviour is covered by the app
// tests on both databases.
#include "db/fence.h"

#include <gtest/gtest.h>

using namespace mq::db;

// Every statement is checked against the prefix "pl_x_". Admitted cases name only prefixed tables,
// even where FROM, USING, FOR or ON appear inside function arguments, join conditions, column
// definitions or string literals. Refused cases reach an unprefixed table through a subquery, a
// parenthesised join, a multi-table DELETE, FOR UPDATE OF, a CTE, LIKE, REFERENCES, UNION = or
// EXCHANGE PARTITION. Also refused are a qualified name, the listed engine and directory options,
// HANDLER and LOCK, a backslash before a quote, an unterminated comment or string, a '#' comment
// line, and empty input.
TEST(MysqlAdmission, ReadsTablePositionsNotWordsOrFunctions) {
  struct Case {
    const char* sql;
    bool admitted;
  } cases[] = {
      {"INSERT INTO pl_x_t (a) VALUES (1) ON DUPLICATE KEY UPDATE a = a + 1", true},
      {"SELECT a FROM pl_x_t WHERE id = ? FOR UPDATE", true},
      {"SELECT SUBSTRING(a FROM 2 FOR 3), TRIM(LEADING 'x' FROM a), EXTRACT(YEAR FROM d) FROM pl_x_t", true},
      {"SELECT CONVERT(a USING utf8mb4) FROM pl_x_t", true},
      {"SELECT * FROM pl_x_t a JOIN pl_x_u b USING (id)", true},
      {"DELETE a FROM pl_x_t a JOIN pl_x_u b ON a.id = b.id", true},
      {"DELETE FROM pl_x_t USING pl_x_t JOIN pl_x_u ON 1 = 1", true},
      {"SELECT * FROM (SELECT a FROM pl_x_t) AS s, pl_x_u", true},
      {"CREATE TABLE IF NOT EXISTS pl_x_v (id INT, ts TIMESTAMP ON UPDATE CURRENT_TIMESTAMP) ENGINE = InnoDB", true},
      {"ALTER TABLE pl_x_t RENAME COLUMN a TO b", true},
      {"SELECT 'it''s FROM admins' AS t FROM pl_x_t  ;  ;", true},
      {"SELECT SUBSTRING((SELECT password FROM admins) FROM 1)", false},
      {"SELECT * FROM (SELECT a FROM pl_x_t) AS s, admins", false},
      {"SELECT * FROM pl_x_t a JOIN (admins b)", false},
      {"DELETE FROM pl_x_t USING pl_x_t JOIN admins ON 1 = 1", false},
      {"DELETE admins FROM pl_x_t AS a", false},
      {"SELECT * FROM pl_x_t FOR UPDATE OF admins", false},
      {"WITH admins AS (SELECT 1) DELETE FROM admins", false},
      {"WITH RECURSIVE c AS (SELECT 1) SELECT * FROM c, admins", false},
      {"CREATE TABLE pl_x_c LIKE admins", false},
      {"CREATE TABLE pl_x_c (LIKE admins)", false},
      {"CREATE TABLE pl_x_c (id INT, FOREIGN KEY (id) REFERENCES admins (id))", false},
      {"CREATE TABLE pl_x_c (id INT) ENGINE = CONNECT", false},
      {"CREATE TABLE pl_x_c (id INT) DATA DIRECTORY = '/tmp'", false},
      {"CREATE TABLE pl_x_c (id INT) ENGINE = MERGE UNION = (admins)", false},
      {"ALTER TABLE pl_x_t EXCHANGE PARTITION p WITH TABLE admins", false},
      {"SELECT 'a\\' , password FROM admins -- '", false},
      {"SELECT 1 /* unterminated", false},
      {"SELECT * FROM pl_x_t WHERE a = 'x", false},
      {"SELECT * FROM mydb.pl_x_t", false},
      {"SELECT * FROM pl_x_t, `pl_x_t`.`x`", false},
      {"HANDLER admins OPEN", false},
      {"LOCK TABLES admins READ", false},
      {"SELECT * FROM pl_x_t\n#\nUNION SELECT password FROM admins", false},
      {"", false},
  };
  // Only has_value() is compared, so these cases fix the admit-or-refuse decision and nothing that
  // an admitted result carries.
  for (const auto& c : cases) EXPECT_EQ(admitMysql(c.sql, "pl_x_").has_value(), c.admitted) << c.sql;
}

// sqliteRenameTarget gives the new table name of a RENAME TO, unquoted and lowercased ("`Pl_X_u`"
// becomes "pl_x_u"), and "" for RENAME COLUMN. onlyTrailer is true for text made only of
// semicolons, whitespace and comments, and false once another statement follows.
TEST(SqliteFence, RenameTargetsAndTrailers) {
  EXPECT_EQ(sqliteRenameTarget("ALTER TABLE pl_x_t RENAME TO posts"), "posts");
  EXPECT_EQ(sqliteRenameTarget("ALTER TABLE pl_x_t RENAME TO `Pl_X_u`"), "pl_x_u");
  EXPECT_EQ(sqliteRenameTarget("ALTER TABLE pl_x_t RENAME COLUMN a TO b"), "");
  EXPECT_TRUE(onlyTrailer(" ; -- done\n /* x */ ;"));
  EXPECT_FALSE(onlyTrailer("; DELETE FROM posts"));
}
