/*
 * Records and reads plugin activity in the plugin_logs table. LogPlugin inserts one row with its
 * text fields cut to byte limits on whole UTF-8 characters, PluginLogs lists the newest rows
 * first, for one plugin or all, and ClearPluginLogs deletes every row.
 */
#include "plugin/logs.h"

#include "core/utf8.h"

namespace mq::plugin {
namespace {

// At most `bytes` bytes of valid UTF-8, cut at a whole character.
std::string cut(std::string_view text, size_t bytes) {
  // Normalized first, so the cut below only has to avoid splitting a character.
  std::string s = toValidUTF8(text);
  if (s.size() <= bytes) return s;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

void LogPlugin(db::Executor& db, std::string_view slug, std::string_view action, std::string_view detail,
               std::chrono::nanoseconds duration, std::string_view now) {
  // duration_cast truncates, so 1.9 ms is stored as 1; the insert's result is discarded, so a
  // failed log write never reaches the caller.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  (void)db.exec("INSERT INTO plugin_logs(plugin_slug,action,detail,duration_ms,created_at) VALUES(?,?,?,?,?)",
                cut(slug, 64), cut(action, 48), cut(trimSpace(detail), kMaxLogDetailBytes),
                static_cast<int64_t>(ms), std::string(now));
}

Result<List> PluginLogs(db::Executor& db, std::string_view slug, int64_t limit) {
  // A limit outside 1..500 falls back to 200; an empty slug selects rows of every plugin.
  if (limit < 1 || limit > 500) limit = 200;
  static constexpr std::string_view kCols =
      "SELECT id, plugin_slug, action, COALESCE(detail,'') AS detail, duration_ms, "
      "COALESCE(created_at,'') AS created_at FROM plugin_logs ";
  // Rows come newest first by id, with null detail and created_at read as "".
  auto rows = slug.empty() ? db.query(std::string(kCols) + "ORDER BY id DESC LIMIT ?", limit)
                           : db.query(std::string(kCols) + "WHERE plugin_slug=? ORDER BY id DESC LIMIT ?",
                                      std::string(slug), limit);
  if (!rows) return std::unexpected(rows.error());
  List out;
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    out.push_back(Value(Map{{"id", Value(r.getInt("id"))},
                            {"plugin_slug", Value(r.getText("plugin_slug"))},
                            {"action", Value(r.getText("action"))},
                            {"detail", Value(r.getText("detail"))},
                            {"duration_ms", Value(r.getInt("duration_ms"))},
                            {"created_at", Value(r.getText("created_at"))}}));
  }
  return out;
}

Status ClearPluginLogs(db::Executor& db) {
  auto r = db.exec("DELETE FROM plugin_logs");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace mq::plugin
