#pragma once
// Internal: the two database implementations behind open().
#include <memory>
#include <string>

#include "db/database.h"

namespace mq::db::detail {

// Opens (creating if missing) the SQLite file at path. Does not ping.
Result<std::shared_ptr<Database>> openSqlite(const std::string& path);
// Parses the data-source string and prepares the pool. Does not connect.
Result<std::shared_ptr<Database>> openMysql(const std::string& dsn);

}  // namespace mq::db::detail
