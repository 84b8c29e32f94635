#include "db/models.h"

#include "core/utf8.h"
#include "db/settings.h"

namespace mq {
namespace text {
namespace {

// Within [lo, hi], an upper-case letter at an even (or odd) offset maps to
// the next code point.
bool pairRange(char32_t c, char32_t lo, char32_t hi, bool evenUpper, char32_t& out) {
  if (c < lo || c > hi) return false;
  bool even = (c % 2) == 0;
  out = even == evenUpper ? c + 1 : c;
  return true;
}

}  // namespace

char32_t foldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  char32_t out = c;
  // Latin-1 Supplement.
  if (c == 0xB5) return 0x3BC;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c < 0x100) return c;
  // Latin Extended-A. U+0130, U+0131, U+0138 and U+0149 have no simple folding.
  if (pairRange(c, 0x100, 0x12F, true, out)) return out;
  if (pairRange(c, 0x132, 0x137, true, out)) return out;
  if (pairRange(c, 0x139, 0x148, false, out)) return out;
  if (pairRange(c, 0x14A, 0x177, true, out)) return out;
  if (c == 0x178) return 0xFF;
  if (pairRange(c, 0x179, 0x17E, false, out)) return out;
  if (c == 0x17F) return 's';
  if (c < 0x180) return c;
  // Greek and Coptic.
  if (c == 0x345) return 0x3B9;
  if (pairRange(c, 0x370, 0x373, true, out)) return out;
  if (c == 0x376) return 0x377;
  if (c == 0x37F) return 0x3F3;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  switch (c) {
    case 0x3C2: return 0x3C3;
    case 0x3CF: return 0x3D7;
    case 0x3D0: return 0x3B2;
    case 0x3D1: return 0x3B8;
    case 0x3D5: return 0x3C6;
    case 0x3D6: return 0x3C0;
    case 0x3F0: return 0x3BA;
    case 0x3F1: return 0x3C1;
    case 0x3F4: return 0x3B8;
    case 0x3F5: return 0x3B5;
    case 0x3F7: return 0x3F8;
    case 0x3F9: return 0x3F2;
    case 0x3FA: return 0x3FB;
    case 0x3FD: return 0x37B;
    case 0x3FE: return 0x37C;
    case 0x3FF: return 0x37D;
    default: break;
  }
  if (pairRange(c, 0x3D8, 0x3EF, true, out)) return out;
  // Cyrillic.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (pairRange(c, 0x460, 0x481, true, out)) return out;
  if (pairRange(c, 0x48A, 0x4BF, true, out)) return out;
  if (c == 0x4C0) return 0x4CF;
  if (pairRange(c, 0x4C1, 0x4CE, false, out)) return out;
  if (pairRange(c, 0x4D0, 0x52F, true, out)) return out;
  // Latin Extended Additional (Vietnamese and others).
  if (pairRange(c, 0x1E00, 0x1E95, true, out)) return out;
  if (c == 0x1E9B) return 0x1E61;
  if (c == 0x1E9E) return 0xDF;
  if (pairRange(c, 0x1EA0, 0x1EFF, true, out)) return out;
  // Letterlike symbols that fold onto Latin letters.
  if (c == 0x2126) return 0x3C9;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  // Fullwidth Latin.
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}


bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(decodeRune(a, i)) != foldRune(decodeRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace text

namespace {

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
  auto v = parseJSON(Perms);
  if (!v || !v->isList()) return false;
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
  if (!*row) return std::optional<User>();
  const db::Row& r = **row;
  // A row whose id or status cannot be read as a number is unreadable.
  auto uid = r.optInt("id"), status = r.optInt("status");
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
  return u ? *u : std::nullopt;
}

std::optional<Admin> GetAdminByID(int64_t id) {
  auto db = db::current();
  if (!db) return std::nullopt;
  auto a = loadAdmin(*db, id);
  return a ? *a : std::nullopt;
}

std::string BadgesJSON(const std::vector<std::string>& badges) {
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
      for (const auto& o : out) seen = seen || o == t;
      if (!seen) out.emplace_back(t);
    }
  }
  return out;
}

std::vector<std::string> DisplayBadges(int64_t isAdmin, std::string_view raw) {
  if (isAdmin == 1) return MergeBadges({{"管理员"}, ParseBadges(raw)});
  return MergeBadges({ParseBadges(raw)});
}

std::vector<std::string> AdminNicknames() {
  std::string s = GetSetting("admin_nicknames");
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = text::trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t start = 0;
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
  take(std::string_view(s).substr(start));
  return out;
}

bool IsAdminNickname(std::string_view name) {
  name = text::trimSpace(name);
  if (name.empty()) return false;
  for (const auto& n : AdminNicknames()) {
    if (text::equalFold(name, n)) return true;
  }
  return false;
}

}  // namespace mq
