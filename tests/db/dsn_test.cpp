/*
 * Checks parseDsn on account strings of the form user:password@net(address)/dbname?params. The
 * cases fix the fields each string must yield, the parameter table with its charset and timeout
 * readers and their defaults, and which malformed strings must fail instead of yielding a partial
 * result.
 */
#include "db/dsn.h"

#include <gtest/gtest.h>

namespace mq::db {
namespace {

TEST(Dsn, ParsesTheForms) {
  struct Case {
    std::string dsn, user, password, net, host;
    unsigned port;
    std::string socket, dbname;
  };
  const Case cases[] = {
      {"mq:mqpass@tcp(127.0.0.1:3399)/moon?parseTime=false&loc=UTC&charset=utf8mb4", "mq", "mqpass", "tcp",
       "127.0.0.1", 3399, "", "moon"},
      {"root:p:a@ss@tcp(db.local:3306)/x", "root", "p:a@ss", "tcp", "db.local", 3306, "", "x"},
      {"u:@@tcp(h)/d", "u", "@", "tcp", "h", 3306, "", "d"},
      {"user@tcp(h:1)/", "user", "", "tcp", "h", 1, "", ""},
      {"u:p@/d", "u", "p", "tcp", "127.0.0.1", 3306, "", "d"},
      {"u:p@tcp()/d", "u", "p", "tcp", "127.0.0.1", 3306, "", "d"},
      {"u:p@tcp([::1]:3307)/d", "u", "p", "tcp", "::1", 3307, "", "d"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d?x=1", "u", "p", "unix", "127.0.0.1", 3306, "/run/mysqld/mysqld.sock",
       "d"},
      {"/d", "", "", "tcp", "127.0.0.1", 3306, "", "d"},
  };
  for (const auto& c : cases) {
    // Labels each failed expectation with its DSN, so a failure inside the loop names its case.
    SCOPED_TRACE(c.dsn);
    auto d = parseDsn(c.dsn);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->net, c.net);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->socket, c.socket);
    EXPECT_EQ(d->dbname, c.dbname);
  }
}

TEST(Dsn, ParametersAndTheirReaders) {
  // "%2F" is decoded to '/', "junk" (no '=') is dropped, and "x=" stays as an empty value.
  // charset() takes the first entry of a comma list and defaults to utf8mb4. Timeouts read 1.5s as
  // 1, 500ms as 1 (not 0), 2m as 120, and none as 0.
  auto d = parseDsn("u:p@tcp(h:1)/d?parseTime=false&loc=Asia%2FShanghai&charset=utf8mb4,utf8&timeout=1.5s&junk&x=");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params.at("parseTime"), "false");
  EXPECT_EQ(d->params.at("loc"), "Asia/Shanghai");
  EXPECT_EQ(d->params.at("x"), "");
  EXPECT_FALSE(d->params.contains("junk"));
  EXPECT_EQ(d->charset(), "utf8mb4");
  EXPECT_EQ(d->connectTimeoutSeconds(), 1u);
  auto plain = parseDsn("u:p@tcp(h:1)/d");
  EXPECT_EQ(plain->charset(), "utf8mb4");
  EXPECT_EQ(plain->connectTimeoutSeconds(), 0u);
  EXPECT_EQ(parseDsn("u:p@tcp(h)/d?timeout=500ms")->connectTimeoutSeconds(), 1u);
  EXPECT_EQ(parseDsn("u:p@tcp(h)/d?timeout=2m")->connectTimeoutSeconds(), 120u);
}

TEST(Dsn, RejectsMalformed) {
  // In order: empty, no '/', unclosed parenthesis, non-numeric port, port above 65535, unknown
  // network, unclosed IPv6 bracket.
  for (const char* bad : {"", "nodbname", "u:p@tcp(h:1/d", "u:p@tcp(h:notaport)/d", "u:p@tcp(h:70000)/d",
                          "u:p@udp(h:1)/d", "u:p@tcp([::1/d"}) {
    EXPECT_FALSE(parseDsn(bad)) << bad;
  }
}

}  // namespace
}  // namespace mq::db
