#pragma once
// Opening the configured database and bringing its schema up to date.
//
// Connect opens the database the configuration names, pings it and only then
// publishes it as db::current() (replacing any earlier handle, which also
// empties the settings cache). Migrate creates the tables (CREATE TABLE IF
// NOT EXISTS, so it is repeatable) and applies the in-place upgrades of older
// databases.
//
// Upgrades are numbered steps recorded in the schema_version table (step,
// applied_at). A start on an up-to-date database reads that table once and
// runs no upgrade statement. A step not yet recorded first inspects the
// database (column or index already there) and only runs when needed, so a
// database made before steps were recorded is adopted without changes. On
// SQLite a step and its record commit in one transaction; MySQL commits DDL
// implicitly, so there the record follows the step. A failing step is logged
// and retried at the next start; it never fails Migrate. Removing duplicate
// likes before the unique (post_id, fingerprint) index is linear in the
// table (a keyed temporary table of the rows to keep). Last, the search
// index is created or completed (search_index.h); it never fails Migrate.
//
// Several instances starting at once on one MySQL database: after the
// tables exist, the upgrades and the search index run under the lease
// "schema-upgrade" (shared_state.h; five minutes, renewed after every
// step), so one caller changes the schema while the others wait for it and
// then find every step recorded. A holder that died is taken over once its
// lease lapses. A lease that cannot be read fails Migrate. SQLite serves
// one process and takes no lease.
#include <memory>
#include <string>

#include "core/config.h"
#include "db/database.h"

namespace mq::db {

// The SQLite file for a configuration: sqlite_path, except that "" and
// "data/moonquill.db" mean moonquill.db inside the data directory.
std::string sqliteFile(const Config& c);

// Opens and pings the database `c` names without publishing it (the
// installation wizard tests a connection with this). For SQLite the file's
// directory is created first (0755). Errors: "不支持的数据库类型: %s",
// "创建数据库目录失败: %w", or the driver's own text.
Result<std::shared_ptr<Database>> openConfigured(const Config& c);

// openConfigured, then publishes the handle.
Status Connect(const Config& c);
// Connect with the process-wide configuration.
Status Connect();

// The schema text with its placeholders expanded for a kind.
std::string schemaFor(std::string_view kind);

// Creates tables and runs the upgrade steps not yet recorded on `db`. A
// failing table creation stops with "迁移失败: %v SQL: %.120s"; upgrade
// steps never fail it.
Status Migrate(Database& db);
// Migrate on the published database (an error when none is published).
Status Migrate();

}  // namespace mq::db
