/*
 * Maps database rows and records to the User, Admin and Post structs and turns those into Values
 * for templates. It also loads users and administrators by id, encodes, decodes and merges badge
 * lists, and splits the admin_nicknames setting. The helpers that use the published database turn
 * every failure into 0, "", nullopt or an empty list. The loaders that take an Executor return
 * database errors as values.
 */
#include "db/models.h"

#include "core/utf8.h"
#include "db/settings.h"

namespace mq {
namespace {

// Rebuilds a throwaway Admin from the copied role and perms, so the template method does not
// depend on the Admin that made the record. A call with no argument answers false.
Value permsMethod(const std::string& role, const std::string& perms, std::span<const Value> args) {
  Admin a;
  a.Role = role;
  a.Perms = perms;
  return Value(!args.empty() && a.HasPerm(args[0].asString()));
}

}  // namespace

Value User::toValue() const {
  Record r;
  r.type = "User";
  r.fields = Map{{"ID", Value(ID)},     {"Username", Value(Username)}, {"Email", Value(Email)},
                 {"Avatar", Value(Avatar)}, {"Status", Value(Status)}, {"CreatedAt", Value(CreatedAt)}};
  return Value(std::move(r));
}

bool Admin::HasPerm(std::string_view perm) const {
  if (Role == "super") return true;
  // Whether Perms is valid JSON is checked on every call; text that does not parse, or is not a
  // list, grants nothing.
  auto v = parseJSON(Perms);
  if (!v || !v->isList()) return false;
  // The first pass checks every entry before any is matched, so ["edit", 1] grants not even
  // "edit".
  for (const auto& p : v->asList()) {
    if (!p.isString()) return false;  // not an array of strings: grants nothing
  }
  for (const auto& p : v->asList()) {
    if (p.asString() == perm) return true;
  }
  return false;
}

bool HasPerm(const Admin* admin, std::string_view perm) { return admin && admin->HasPerm(perm); }

Value Admin::toValue() const {
  Record r;
  r.type = "Admin";
  r.fields = Map{{"ID", Value(ID)},       {"Username", Value(Username)}, {"Role", Value(Role)},
                 {"Perms", Value(Perms)}, {"CreatedAt", Value(CreatedAt)}};
  // Role and Perms are captured by value because the record, and this lambda with it, may outlive
  // this Admin.
  r.methods["HasPerm"] = [role = Role, perms = Perms](std::span<const Value> args) -> Result<Value> {
    return permsMethod(role, perms, args);
  };
  return Value(std::move(r));
}

Value Post::toValue() const {
  Record r;
  r.type = "Post";
  r.fields = Map{{"ID", Value(ID)},
                 {"UserID", Value(UserID)},
                 {"Nickname", Value(Nickname)},
                 {"Content", Value(Content)},
                 {"TopicID", Value(TopicID)},
                 {"IP", Value(IP)},
                 {"Fingerprint", Value(Fingerprint)},
                 {"Status", Value(Status)},
                 {"LikeCount", Value(LikeCount)},
                 {"CommentCount", Value(CommentCount)},
                 {"IsAdmin", Value(IsAdmin)},
                 {"BadgesRaw", Value(BadgesRaw)},
                 {"CreatedAt", Value(CreatedAt)}};
  return Value(std::move(r));
}

// Reads the aliases that kPostColumns selects; IP and Fingerprint are not among them and stay
// empty.
Post postFromRow(const db::Row& r) {
  Post p;
  p.ID = r.getInt("id");
  p.UserID = r.getInt("user_id");
  p.Nickname = r.getText("nickname");
  p.Content = r.getText("content");
  p.TopicID = r.getInt("topic_id");
  p.Status = r.getInt("status");
  p.LikeCount = r.getInt("like_count");
  p.CommentCount = r.getInt("comment_count");
  p.IsAdmin = r.getInt("is_admin");
  p.BadgesRaw = r.getText("badges");
  p.CreatedAt = r.getText("created_at");
  return p;
}

// A failure and a stored 0 look the same to the caller.
int64_t queryIntParams(std::string_view sql, std::span<const db::Param> args) {
  auto db = db::current();
  if (!db) return 0;
  auto row = db->queryRowParams(sql, args);
  if (!row || !*row) return 0;
  return (**row)[0].toInt();
}

std::string queryStrParams(std::string_view sql, std::span<const db::Param> args) {
  auto db = db::current();
  if (!db) return {};
  auto row = db->queryRowParams(sql, args);
  if (!row || !*row) return {};
  return (**row)[0].toText();
}

Result<std::optional<User>> loadUser(db::Executor& db, int64_t id) {
  auto row = db.queryRow(
      "SELECT id, username, email, password, IFNULL(avatar,'') AS avatar, status, "
      "IFNULL(created_at,'') AS created_at FROM users WHERE id=?",
      id);
  if (!row) return std::unexpected(row.error());
  // A missing row is an empty optional, not an error.
  if (!*row) return std::optional<User>();
  const db::Row& r = **row;
  // A row whose id or status cannot be read as a number is unreadable.
  auto uid = r.optInt("id"), status = r.optInt("status");
  // An id or status that is not a number makes the whole row count as missing.
  if (!uid || !status) return std::optional<User>();
  return std::optional<User>(User{*uid, r.getText("username"), r.getText("email"), r.getText("password"),
                                  r.getText("avatar"), *status, r.getText("created_at")});
}

Result<std::optional<Admin>> loadAdmin(db::Executor& db, int64_t id) {
  auto row = db.queryRow(
      "SELECT id, username, password, role, IFNULL(perms,'[]') AS perms, IFNULL(created_at,'') AS created_at "
      "FROM admins WHERE id=?",
      id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Admin>();
  const db::Row& r = **row;
  auto aid = r.optInt("id");
  if (!aid) return std::optional<Admin>();
  return std::optional<Admin>(Admin{*aid, r.getText("username"), r.getText("password"), r.getText("role"),
                                    r.getText("perms"), r.getText("created_at")});
}

std::optional<User> GetUserByID(int64_t id) {
  auto db = db::current();
  if (!db) return std::nullopt;
  auto u = loadUser(*db, id);
  // A database error collapses into nullopt here, the same as a missing user.
  return u ? *u : std::nullopt;
}

std::optional<Admin> GetAdminByID(int64_t id) {
  auto db = db::current();
  if (!db) return std::nullopt;
  auto a = loadAdmin(*db, id);
  return a ? *a : std::nullopt;
}

std::string BadgesJSON(const std::vector<std::string>& badges) {
  // An empty list encodes as "" rather than "[]"; ParseBadges reads "" back as no badges.
  if (badges.empty()) return {};
  List l;
  l.reserve(badges.size());
  for (const auto& b : badges) l.emplace_back(b);
  return toJSON(Value(std::move(l)));
}

std::vector<std::string> ParseBadges(std::string_view raw) {
  raw = text::trimSpace(raw);
  if (raw.empty()) return {};
  auto v = parseJSON(raw);
  if (!v || !(v->isList() || v->isNull())) return {};
  std::vector<std::string> out;
  for (const auto& e : v->asList()) {
    // One entry that is not a string discards the whole list.
    if (!e.isString()) return {};
    out.push_back(e.asString());
  }
  return out;
}

std::vector<std::string> MergeBadges(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const auto& b : list) {
      std::string_view t = text::trimSpace(b);
      if (t.empty()) continue;
      bool seen = false;
      // A linear scan, which is enough for short badge lists: {" a", "a", "b"} gives {"a", "b"}.
      for (const auto& o : out) seen = seen || o == t;
      if (!seen) out.emplace_back(t);
    }
  }
  return out;
}

std::vector<std::string> DisplayBadges(int64_t isAdmin, std::string_view raw) {
  // MergeBadges drops a stored copy of this label, so it shows only once and stays first.
  if (isAdmin == 1) return MergeBadges({{"管理员"}, ParseBadges(raw)});
  return MergeBadges({ParseBadges(raw)});
}

Result<std::vector<std::string>> AdminNicknames() {
  auto setting = RequireSetting("admin_nicknames");
  if (!setting) return std::unexpected(setting.error());
  const std::string& s = *setting;
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = text::trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t start = 0;
  // Walks the string byte by byte; each full-width separator is three bytes in UTF-8, so it is
  // compared as a three-byte slice. "a，b;c" yields a, b, c.
  for (size_t i = 0; i < s.size();) {
    size_t sepLen = 0;
    char c = s[i];
    if (c == '\n' || c == '\r' || c == ',' || c == ';') {
      sepLen = 1;
    } else if (s.compare(i, 3, "，") == 0 || s.compare(i, 3, "；") == 0) {
      sepLen = 3;
    }
    if (sepLen) {
      take(std::string_view(s).substr(start, i - start));
      i += sepLen;
      start = i;
    } else {
      ++i;
    }
  }
  // The text after the last separator is never taken inside the loop, so it is taken here.
  take(std::string_view(s).substr(start));
  return out;
}

Result<bool> IsAdminNickname(std::string_view name) {
  name = text::trimSpace(name);
  // An empty name answers false without reading the setting, so a settings failure cannot surface
  // for it.
  if (name.empty()) return false;
  auto names = AdminNicknames();
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (text::equalFold(name, n)) return true;
  }
  return false;
}

std::string sameName(const db::Executor& db, std::string_view column) {
  std::string cond = std::string(column) + "=?";
  // Only SQLite gets COLLATE NOCASE, giving "username=? COLLATE NOCASE"; every other kind relies
  // on the column's own collation.
  if (db.kind() == "sqlite") cond += " COLLATE NOCASE";
  return cond;
}

}  // namespace mq
