#pragma once
// Shared model helpers: the User, Admin and Post records, one-value query
// shortcuts, loaders by id, badge lists and administrator nicknames, and the
// permission test of an administrator.
//
// Reads degrade instead of failing: without a published database, or when a
// query fails, these give 0, "", nothing or an empty list.
#include "core/utf8.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "db/database.h"

namespace mq {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Password;  // bcrypt hash
  std::string Avatar;
  int64_t Status = 0;  // 1 active
  std::string CreatedAt;

  // Record "User" with the fields above except Password.
  Value toValue() const;
};

struct Admin {
  int64_t ID = 0;
  std::string Username;
  std::string Password;  // bcrypt hash
  std::string Role;      // "super" holds every permission
  std::string Perms;     // JSON array of permission names
  std::string CreatedAt;

  // "super" → true; otherwise whether perm is an entry of Perms (a Perms
  // text that is not a JSON array of strings grants nothing).
  bool HasPerm(std::string_view perm) const;
  // Record "Admin" with the fields above except Password, and the method
  // HasPerm(name) → bool for templates.
  Value toValue() const;
};

// The condition matching a stored account or administrator name to a typed
// one: names that differ only in the letter case of ASCII letters are one
// name on both databases. MariaDB's default collation compares them so by
// itself; SQLite is told to with NOCASE, which folds exactly ASCII letters,
// and a name holds nothing else that has a case (letters, digits, '_' and
// CJK). `column` is a trusted column name; the condition has one placeholder.
std::string sameName(const db::Executor& db, std::string_view column = "username");

// False for no administrator; otherwise admin->HasPerm(perm).
bool HasPerm(const Admin* admin, std::string_view perm);
inline bool HasPerm(const std::optional<Admin>& admin, std::string_view perm) {
  return HasPerm(admin ? &*admin : nullptr, perm);
}

struct Post {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Nickname;
  std::string Content;
  int64_t TopicID = 0;
  std::string IP;
  std::string Fingerprint;
  int64_t Status = 0;
  int64_t LikeCount = 0;
  int64_t CommentCount = 0;
  int64_t IsAdmin = 0;
  std::string BadgesRaw;  // the posts.badges column
  std::string CreatedAt;

  // Record "Post" with the fields above.
  Value toValue() const;
};

// The columns a reader of posts selects from `posts p` (all but ip and
// fingerprint), and the Post they make: one list next to its reader, so a
// new column cannot shift fields.
inline constexpr std::string_view kPostColumns =
    "p.id AS id, p.user_id AS user_id, IFNULL(p.nickname,'匿名') AS nickname, IFNULL(p.content,'') AS content, "
    "p.topic_id AS topic_id, p.status AS status, p.like_count AS like_count, p.comment_count AS comment_count, "
    "IFNULL(p.is_admin,0) AS is_admin, IFNULL(p.badges,'') AS badges, IFNULL(p.created_at,'') AS created_at";
Post postFromRow(const db::Row& r);

// The first column of the first row as an integer; 0 when no database is
// published, the query fails, no row comes back or the value is not an
// integer.
int64_t queryIntParams(std::string_view sql, std::span<const db::Param> args);
// The same as text; "" on any failure (and for NULL).
std::string queryStrParams(std::string_view sql, std::span<const db::Param> args);

template <class... A>
int64_t QueryInt(std::string_view sql, A&&... args) {
  std::vector<db::Param> ps;
  (ps.emplace_back(std::forward<A>(args)), ...);
  return queryIntParams(sql, ps);
}
template <class... A>
std::string QueryStr(std::string_view sql, A&&... args) {
  std::vector<db::Param> ps;
  (ps.emplace_back(std::forward<A>(args)), ...);
  return queryStrParams(sql, ps);
}

// Loaders by id that report database errors: nothing when the row is
// missing or cannot be read (an id or status that is not a number). A NULL
// perms column loads as "[]".
Result<std::optional<User>> loadUser(db::Executor& db, int64_t id);
Result<std::optional<Admin>> loadAdmin(db::Executor& db, int64_t id);

// The same on the published database, degrading: nothing also when no
// database is published or the query fails.
std::optional<User> GetUserByID(int64_t id);
std::optional<Admin> GetAdminByID(int64_t id);

// "" for an empty list; otherwise a JSON array of strings (<, >, & escaped).
std::string BadgesJSON(const std::vector<std::string>& badges);
// The trimmed text decoded as a JSON array of strings; anything else → {}.
std::vector<std::string> ParseBadges(std::string_view raw);
// The lists concatenated in order, entries trimmed, empty ones and repeats
// dropped (the first occurrence keeps its place).
std::vector<std::string> MergeBadges(std::initializer_list<std::vector<std::string>> lists);
// The badges shown for a post: isAdmin == 1 puts "管理员" first (never
// twice) before the stored ones.
std::vector<std::string> DisplayBadges(int64_t isAdmin, std::string_view raw);

// The setting admin_nicknames split at line breaks, ',', ';', '，' and '；',
// trimmed, empty pieces dropped. A failed settings read is an error: the
// reserved names are never taken as none.
Result<std::vector<std::string>> AdminNicknames();
// Whether the trimmed name equals an administrator nickname under Unicode
// simple case folding; "" is never one. Errors as AdminNicknames.
Result<bool> IsAdminNickname(std::string_view name);

namespace text {
// Trims Unicode white space (the shared helper).
using mq::trimSpace;
// Unicode simple case folding (the shared ICU-backed helpers).
using mq::equalFold;
using mq::foldRune;
}  // namespace text

}  // namespace mq
