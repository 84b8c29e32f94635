/*
 * Lists, creates and deletes API keys under the `api` permission. renderKeys reads every key
 * newest first and passes each through maskKey before it reaches the page. Creation stores a fresh
 * RandomHex key and then renders that same list with the full key added once as extra page data.
 * Deletion removes a key by form id and answers 404 when no row was removed.
 */
#include "web/admin/apikeys.h"

#include <fmt/format.h>

#include "core/identity.h"
#include "core/random.h"
#include "core/utf8.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"

namespace mq::web::admin {
namespace {

// `extra` carries one-off page data, such as the new key and a message, and the key list is added
// to it.
Done renderKeys(Ctx& c, Map extra) {
  auto rows = c.db().query(
      "SELECT id, IFNULL(name,'') AS name, api_key, status, IFNULL(last_used,'') AS last_used, "
      "IFNULL(created_at,'') AS created_at FROM apikeys ORDER BY id DESC");
  if (!rows) return dbFault(rows.error(), "密钥列表查询失败");
  List keys;
  for (const auto& r : *rows) {
    keys.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                             {"Name", Value(r.getText("name"))},
                             {"Key", Value(maskKey(r.getText("api_key")))},
                             {"Status", Value(r.getInt("status"))},
                             {"LastUsed", Value(r.getText("last_used"))},
                             {"CreatedAt", Value(r.getText("created_at"))}}));
  }
  // Overwrites any "keys" entry the caller put in `extra`.
  extra["keys"] = Value(std::move(keys));
  return renderAdmin(c, "pg_admin_apikeys", std::move(extra));
}

}  // namespace

std::string maskKey(std::string_view key) {
  // Example: the ten-character key "abcdefghij" becomes "ab…"; a key shorter than two characters
  // keeps what it has, and an empty key shows only "…".
  if (key.size() <= 12) return std::string(key.substr(0, 2)) + "…";
  // Example: a 48-character key shows its characters 1–6, then "…", then its last 4.
  return std::string(key.substr(0, 6)) + "…" + std::string(key.substr(key.size() - 4));
}

Done AdminAPIKeys(Ctx& c) {
  auto admin = requireAdmin(c, "api");
  if (!admin) return std::unexpected(admin.error());
  return renderKeys(c, {});
}

Done AdminAPIKeyCreate(Ctx& c) {
  auto admin = requireAdmin(c, "api");
  if (!admin) return std::unexpected(admin.error());
  // The name is made valid UTF-8 and stripped of HTML before it is trimmed, so the length check
  // below and the stored value both see the cleaned text.
  std::string name(trimSpace(StripHTML(toValidUTF8(c.req.formValue("name")))));
  // Counts characters, not bytes, so thirty CJK characters pass.
  if (runeCount(name) > kMaxKeyNameRunes) return refuse(400, "备注最多 30 个字符");
  // A name that is blank after cleaning is stored as the default label.
  if (name.empty()) name = "未命名";
  const std::string key = RandomHex(24);
  auto r = c.db().exec("INSERT INTO apikeys(name,api_key,created_at) VALUES(?,?,?)", name, key, c.svc().now());
  if (!r) return dbFault(r.error(), "生成密钥失败");
  // The key itself never goes into the log.
  recordAction(c, **admin, "apikey_create", fmt::format("apikey:{}", r->lastInsertId), name);
  // Answered with the page itself rather than a redirect: the full key must
  // not travel in a URL, and it is shown this once only.
  return renderKeys(c, Map{{"newKey", Value(key)}, {"newKeyName", Value(name)}, {"msg", Value("密钥已生成")}});
}

Done AdminAPIKeyDelete(Ctx& c) {
  auto admin = requireAdmin(c, "api");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  auto r = c.db().exec("DELETE FROM apikeys WHERE id=?", *id);
  if (!r) return dbFault(r.error(), "删除密钥失败");
  // Zero rows means the id did not exist or another request removed it first; in that case no log
  // entry is written.
  if (r->rowsAffected == 0) return refuse(404, "密钥不存在");
  recordAction(c, **admin, "apikey_delete", fmt::format("apikey:{}", *id));
  return backTo(c, "/admin/apikeys", 1, "msg", "密钥已删除");
}

}  // namespace mq::web::admin
