/*
 * Helpers that the back-office handlers share: page arithmetic, a two-query paged read, a 404
 * check by count, the framed render that carries redirect messages, the 303 back to a list, the
 * form id parse and a JSON wrapper for script calls. pagedRows counts the rows first so the page
 * count is known, then reads the requested page. backTo writes `msg` or `err` into the query
 * string, and renderAdmin reads it back on the next GET.
 */
#include "web/admin/common.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "http/forms.h"
#include "web/render.h"

namespace mq::web::admin {

int64_t pageCount(int64_t total, int64_t perPage) {
  if (total <= 0 || perPage <= 0) return 1;
  // Ceiling division. For example, 41 rows at 20 per page gives (41+19)/20 = 3 pages.
  return (total + perPage - 1) / perPage;
}

int64_t pageOf(std::string_view raw) {
  auto v = parseInt64(trimSpace(raw));
  // "0", "-3", "abc" and an empty value all become page 1.
  return v && *v >= 1 ? *v : 1;
}

Map PagedRows::data(std::string key, List items) const {
  return Map{{std::move(key), Value(std::move(items))},
             {"page", Value(page)},
             {"pages", Value(pages)},
             {"total", Value(total)}};
}

Outcome<PagedRows> pagedRows(Ctx& c, std::string_view countSql, std::string_view listSql) {
  PagedRows out;
  auto total = c.db().queryRow(countSql);
  if (!total) return dbFault(total.error(), "列表查询失败");
  // If the count query returns no row, the total is 0.
  out.total = *total ? (**total).getInt(0) : 0;
  out.pages = pageCount(out.total);
  // The page is not clamped to `pages` here, so a page past the end reads an empty set. Page 3
  // reads from offset 40.
  out.page = pageOf(c.req.query("page"));
  auto rows = c.db().query(listSql, kPageSize, (out.page - 1) * kPageSize);
  if (!rows) return dbFault(rows.error(), "列表查询失败");
  out.rows = std::move(*rows);
  return out;
}

Done requireRow(Ctx& c, std::string_view countSql, int64_t id, std::string_view missing) {
  auto row = c.db().queryRow(countSql, id);
  if (!row) return dbFault(row.error());
  // Both "no row" and a first column of 0 count as missing.
  if (!*row || (**row).getInt(0) == 0) return refuse(404, std::string(missing));
  return {};
}

Done renderAdmin(Ctx& c, std::string_view page, Map data) {
  for (std::string_view key : {"msg", "err"}) {
    std::string k(key);
    // Only keys the handler left unset are filled, so a handler's own `msg` or `err` wins over the
    // query value.
    if (!data.contains(k)) data[k] = Value(c.req.query(key));
  }
  return Render(c, "admin_layout.html", page, std::move(data));
}

Done backTo(Ctx& c, std::string_view path, int64_t page, std::string_view key, std::string_view message) {
  std::string loc(path);
  char sep = '?';
  // Page 1 adds no query. backTo(c, "/admin/bans", 3, "msg", "ok") gives
  // "/admin/bans?page=3&msg=ok", and with page 1 it gives "/admin/bans?msg=ok". The message is
  // query-escaped.
  if (page > 1) {
    loc += fmt::format("?page={}", page);
    sep = '&';
  }
  if (!key.empty() && !message.empty()) loc += fmt::format("{}{}={}", sep, key, http::queryEscape(message));
  c.res.redirect(303, loc);
  return {};
}

Outcome<int64_t> formId(Ctx& c) {
  auto id = parseInt64(trimSpace(c.req.formValue("id")));
  if (!id || *id <= 0) return refuse(400, "参数无效");
  return *id;
}

CtxHandler jsonForScript(CtxHandler h) {
  return [h = std::move(h)](Ctx& c) -> Done {
    Done d = h(c);
    // A success, or any outcome without the script header, passes through unchanged. Otherwise the
    // fault is written as JSON and success is returned, so the request counts as already answered.
    if (d || !c.isXHR()) return d;
    answer(c.res, d.error(), Answer::Json, &c);
    return {};
  };
}

}  // namespace mq::web::admin
