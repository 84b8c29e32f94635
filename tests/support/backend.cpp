/*
 * Builds the database a service under test uses: SQLite needs nothing more, while MySQL parses
 * MQ_TEST_MYSQL, creates a uniquely named database through an admin connection, and the destructor
 * drops that database again. Any failure along the way returns the Backend with an empty dsn, so
 * usable() reports false and the test can skip.
 */
#include "support/backend.h"

#include <cstdlib>
#include <regex>

#include "core/random.h"

namespace mqtest {

std::unique_ptr<Backend> Backend::make(const std::string& kind) {
  auto b = std::make_unique<Backend>();
  b->kind = kind;
  if (kind != "mysql") return b;
  const char* base = std::getenv("MQ_TEST_MYSQL");
  if (!base || !*base) return b;
  std::smatch m;
  std::string text = base;
  // The text must begin with user:pass@tcp(host:port)/; for example "u:p@tcp(db:3306)/" gives user
  // "u", pass "p", host "db", port "3306". Any other form leaves the Backend unusable.
  if (!std::regex_search(text, m, std::regex(R"(^([^:]+):([^@]*)@tcp\(([^:]+):(\d+)\)/)"))) return b;
  b->user = m[1];
  b->pass = m[2];
  b->host = m[3];
  b->port = m[4];
  auto admin = mq::db::open("mysql", base);
  if (!admin) return b;
  std::string name = "mqt_" + mq::RandomHex(5);
  if (!(*admin)->exec("CREATE DATABASE " + name + " CHARACTER SET utf8mb4")) return b;
  b->dbName = name;
  // The new database's name is appended to the whole MQ_TEST_MYSQL text, followed by the
  // connection options.
  b->dsn = text + name + "?parseTime=false&loc=UTC&charset=utf8mb4";
  return b;
}

Backend::~Backend() {
  if (dbName.empty()) return;
  if (auto admin = mq::db::open("mysql", std::getenv("MQ_TEST_MYSQL")))
    (void)(*admin)->exec("DROP DATABASE IF EXISTS " + dbName);
}

Fields Backend::installFields() const {
  Fields f{{"site_name", "月光表白墙"}, {"admin_user", "boss"}, {"admin_pass", "secret1"}};
  if (kind == "mysql")
    f.insert(f.end(), {{"db_type", "mysql"}, {"mysql_host", host}, {"mysql_port", port}, {"mysql_name", dbName},
                       {"mysql_user", user}, {"mysql_pass", pass}});
  return f;
}

std::shared_ptr<mq::db::Database> Backend::open(const Service& svc) const {
  auto d = kind == "sqlite" ? mq::db::open("sqlite", svc.dataDir() + "/moonquill.db") : mq::db::open("mysql", dsn);
  return d ? *d : nullptr;
}

}  // namespace mqtest
