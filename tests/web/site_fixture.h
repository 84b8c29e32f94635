#pragma once
// A site served in process for handler tests: a migrated database of the
// given kind (a SQLite file in a temporary folder, or a fresh MariaDB
// database from the support Backend), the temporary folder as the data
// folder with an upload folder inside it, services built for
// the test and published to the handlers, and the route table. No executable
// and no socket: requests go straight to the router.
//
// Only one site may be open at a time (services and the upload folder are
// process-wide); closing it restores the process's own services and removes
// the folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "http/router.h"
#include "support/backend.h"
#include "web/context.h"

namespace mqtest {

class InProcessSite {
 public:
  // Null when the kind cannot be served here (MariaDB without
  // MQ_TEST_MYSQL); `adjust` may change the services before they are
  // published (clock, captcha check).
  static std::unique_ptr<InProcessSite> open(const std::string& kind,
                                             const std::function<void(mq::web::Services&)>& adjust = {});
  ~InProcessSite();
  InProcessSite(const InProcessSite&) = delete;
  InProcessSite& operator=(const InProcessSite&) = delete;

  mq::http::Response serve(mq::http::Request req);
  mq::http::Router& router() { return *router_; }
  // The first column of the first row, -1 when the query fails.
  int64_t count(const std::string& sql);
  // Every regular file below the upload folder, relative to it.
  std::vector<std::string> uploads() const;

  std::filesystem::path root;
  std::shared_ptr<mq::db::Database> db;
  std::shared_ptr<const mq::web::Services> services;

 private:
  InProcessSite() = default;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<mq::http::Router> router_;
};

}  // namespace mqtest
