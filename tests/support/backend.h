#pragma once
// The database behind a service under test: SQLite (a file in the
// service's data directory), or a fresh MariaDB database on the server
// MQ_TEST_MYSQL names, dropped again when the Backend goes.
#include <memory>
#include <string>

#include "db/database.h"
#include "support/forms.h"
#include "support/harness.h"

namespace mqtest {

struct Backend {
  std::string kind;  // "sqlite" or "mysql"
  std::string dsn;   // MySQL data source with its database, "" for SQLite
  std::string dbName;
  // The parts of MQ_TEST_MYSQL, for the wizard's form.
  std::string user, pass, host, port;

  // For "mysql" without a reachable MQ_TEST_MYSQL the Backend is not usable().
  static std::unique_ptr<Backend> make(const std::string& kind);
  ~Backend();

  bool usable() const { return kind == "sqlite" || !dsn.empty(); }
  // The wizard's form fields choosing this database.
  Fields installFields() const;
  // A connection of the test's own to the database the service uses.
  std::shared_ptr<mq::db::Database> open(const Service& svc) const;
};

}  // namespace mqtest
