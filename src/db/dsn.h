#pragma once
// MySQL data-source strings in the notation the installation wizard writes:
//
//   user:pass@tcp(host:port)/dbname?parseTime=false&loc=UTC&charset=utf8mb4
//   user:pass@unix(/run/mysqld/mysqld.sock)/dbname
//
// The credentials end at the LAST '@' before the database name, so a
// password may contain ':' and '@'; the user ends at the first ':'. The
// database name follows the last '/'. The port defaults to 3306, an empty
// address to 127.0.0.1:3306. Parameters are name=value pairs after '?'
// (values percent-decoded); unknown ones are kept but not acted upon.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::db {

struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // for "unix"
  std::string dbname;
  std::map<std::string, std::string, std::less<>> params;

  // Connect timeout in seconds from the "timeout" parameter ("10s", "500ms",
  // "1m"); 0 when absent or unreadable.
  unsigned connectTimeoutSeconds() const;
  // Character set to use: the first of the "charset" parameter, else utf8mb4.
  std::string charset() const;
};

// Parses a data-source string; an error names what is malformed.
Result<Dsn> parseDsn(std::string_view text);

}  // namespace mq::db
