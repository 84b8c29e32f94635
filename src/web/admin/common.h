#pragma once
// Pieces every back-office page family shares: the permission catalogue,
// paging, the frame every page renders in, and the answers a form post
// gives (a 303 back to its page with a message, or JSON for the page
// script).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"
#include "web/context.h"

namespace mq::web::admin {

// The permissions in the order the back office offers and stores them.
struct Permission {
  std::string_view name;
  std::string_view label;
};
inline constexpr std::array<Permission, 8> kPermissions{{
    {"posts", "帖子管理"},
    {"reports", "举报管理"},
    {"users", "用户管理"},
    {"settings", "网站设置"},
    {"notices", "公告与话题"},
    {"plugins", "插件管理"},
    {"api", "API 接口"},
    {"admins", "管理员管理"},
}};

// Rows per page of the post and user lists.
inline constexpr int64_t kPageSize = 20;

// Pages needed for `total` rows: rounded up, at least 1.
int64_t pageCount(int64_t total, int64_t perPage = kPageSize);
// A page number as sent (the list's query value `page`, or the hidden
// field a list's forms carry): anything below 1 or unreadable is 1.
int64_t pageOf(std::string_view raw);

// One page of a list: `countSql` counts every row, `listSql` (ending in
// "LIMIT ? OFFSET ?") reads the page the query value `page` names.
struct PagedRows {
  db::Rows rows;
  int64_t page = 1, pages = 1, total = 0;
  // The page data: `key` = items, page, pages, total.
  Map data(std::string key, List items) const;
};
Outcome<PagedRows> pagedRows(Ctx& c, std::string_view countSql, std::string_view listSql);

// Refused with 404 `missing` when `countSql` (one "?" for the id) counts 0.
Done requireRow(Ctx& c, std::string_view countSql, int64_t id, std::string_view missing);

// Renders `page` of admin.html inside the back-office frame, with the
// query values `msg` and `err` (the message a form post redirected with)
// added unless the data sets them.
Done renderAdmin(Ctx& c, std::string_view page, Map data = {});

// 303 to `path` (which carries no query of its own unless `page` > 1 is
// given) with `key` = `message` appended when the message is not empty.
Done backTo(Ctx& c, std::string_view path, int64_t page = 1, std::string_view key = {},
            std::string_view message = {});

// The form value `id` as a positive integer; anything else is refused with
// 400 "参数无效".
Outcome<int64_t> formId(Ctx& c);

// For endpoints the page script also calls: with X-Requested-With
// "XMLHttpRequest" a fault is answered as JSON, whatever the route's
// format; without it the handler's own answer stands.
CtxHandler jsonForScript(CtxHandler h);

}  // namespace mq::web::admin
