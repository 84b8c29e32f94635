/*
 * Handles sign-in, sign-out, registration and mailed registration codes, plus the text rules they
 * rely on: username shape, mailbox parsing and local redirect targets. LoginSubmit checks failure
 * counters per address and per name before the password check. It sets the signed user cookie only
 * after the status and plugin filter pass. RegisterSubmit reads settings, validates the form,
 * checks the newest code row when an SMTP host is configured, then passes the flood check before
 * inserting. RegisterCode replaces any earlier code for an address; send counts and wrong-code
 * counts share the table behind codeTries().
 */
#include "web/flood.h"
#include "web/accounts.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/models.h"
#include "web/admin_auth.h"
#include "web/attempts.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {

namespace {

constexpr std::string_view kLoginPage = "pg_login";
constexpr std::string_view kRegisterPage = "pg_register";
// Seconds a mailed code stays valid; the expiry is written into the row as RFC 3339 text.
constexpr int64_t kCodeTTL = 10 * 60;
// bcrypt reads only this many bytes of a password.
constexpr size_t kMaxPasswordBytes = 72;
// Sign-in failures per address and per name within the window.
constexpr int kLoginFailLimit = 5;

}  // namespace

// Four random bytes read big-endian, e.g. 00 00 01 00 gives 256, then reduced modulo n; n = 0
// gives 0.
uint32_t randomInt(uint32_t n) {
  std::string b = randomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return n ? v % n : 0;
}

// ---- text rules --------------------------------------------------------------

bool validUsername(std::string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size();) {
    char32_t r = decodeRune(name, i);
    bool ok = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
              (r >= 0x4E00 && r <= 0x9FA5);
    if (!ok || ++n > 20) return false;
  }
  return n >= 3;
}

namespace {

// A recursive-descent reader for one mailbox (RFC 5322 3.4), in the style of
// the usual mail libraries: no groups, no obsolete forms, UTF-8 allowed in
// atoms and quoted strings (RFC 6532), domain as a dot-atom.
class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  std::optional<std::string> parseSingle() {
    if (!isValidUTF8(s_)) return std::nullopt;
    skipSpace();
    if (empty()) return std::nullopt;
    std::optional<std::string> spec;
    size_t start = pos_;
    if ((spec = addrSpec())) {
      // A trailing comment may carry the display name: "a@b (Name)".
      if (!skipCFWS()) return std::nullopt;
    } else {
      pos_ = start;
      if (peek() != '<' && !phrase()) return std::nullopt;
      if (!skipCFWS() || !consume('<')) return std::nullopt;
      spec = addrSpec();
      if (!spec || !consume('>')) return std::nullopt;
      if (!skipCFWS()) return std::nullopt;
    }
    if (!empty()) return std::nullopt;
    return spec;
  }

 private:
  bool empty() const { return pos_ >= s_.size(); }
  char peek() const { return empty() ? '\0' : s_[pos_]; }
  bool consume(char c) {
    // peek() gives '\0' past the end, so the empty check keeps '\0' from matching there.
    if (peek() != c || empty()) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (!empty() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) ++pos_;
  }
  // White space and (nested) comments; false on an unterminated comment.
  bool skipCFWS() {
    skipSpace();
    while (consume('(')) {
      int depth = 1;
      while (depth > 0) {
        if (empty()) return false;
        char c = s_[pos_++];
        if (c == '\\') {
          if (empty()) return false;
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      }
      skipSpace();
    }
    return true;
  }

  static bool isAtext(unsigned char c, bool dot) {
    // High bytes are atom text, which is how UTF-8 names pass.
    if (c >= 0x80) return true;  // part of a UTF-8 sequence (validated up front)
    if (c == '.') return dot;
    if (c <= ' ' || c == 0x7F) return false;
    switch (c) {
      case '(': case ')': case '<': case '>': case '[': case ']':
      case ':': case ';': case '@': case '\\': case ',': case '"':
        return false;
      default:
        return true;
    }
  }

  // An atom (dot = dots allowed inside). Outside a phrase a dot-atom may not
  // start or end with a dot nor hold two in a row.
  std::optional<std::string> atom(bool dot, bool permissive) {
    size_t start = pos_;
    while (!empty() && isAtext(static_cast<unsigned char>(peek()), dot)) ++pos_;
    std::string_view a = s_.substr(start, pos_ - start);
    if (a.empty()) return std::nullopt;
    // A phrase passes permissive, so a display name like "J. Doe" may hold dots anywhere.
    if (!permissive && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos))
      return std::nullopt;
    return std::string(a);
  }

  // A quoted string; returns its content with the quoting removed.
  std::optional<std::string> quoted() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (empty()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (empty()) return std::nullopt;
        unsigned char e = static_cast<unsigned char>(s_[pos_++]);
        if (e < ' ' && e != '\t') return std::nullopt;
        if (e == 0x7F) return std::nullopt;
        out += static_cast<char>(e);
      } else if (c >= 0x80 || c == ' ' || c == '\t' || (c > ' ' && c != 0x7F)) {
        out += static_cast<char>(c);
      } else {
        return std::nullopt;
      }
    }
  }

  // local-part "@" domain, the local part re-quoted only when it has to be.
  std::optional<std::string> addrSpec() {
    if (!skipCFWS() || empty()) return std::nullopt;
    std::optional<std::string> local;
    bool wasQuoted = peek() == '"';
    local = wasQuoted ? quoted() : atom(true, false);
    if (!local || local->empty() || !consume('@')) return std::nullopt;
    skipSpace();
    auto domain = atom(true, false);
    if (!domain) return std::nullopt;
    if (wasQuoted && !isDotAtom(*local)) {
      std::string q = "\"";
      for (char c : *local) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      *local = q + "\"";
    }
    return *local + "@" + *domain;
  }

  static bool isDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s)
      if (!isAtext(c, true)) return false;
    return true;
  }

  // display-name = one or more words (atoms, dots allowed, or quoted strings).
  bool phrase() {
    int words = 0;
    while (true) {
      if (words > 0 && !skipCFWS()) return false;
      skipSpace();
      if (empty()) break;
      size_t at = pos_;
      bool got = peek() == '"' ? quoted().has_value() : atom(true, true).has_value();
      if (!got) {
        pos_ = at;
        break;
      }
      ++words;
    }
    return words > 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Returns the normalized addr-spec alone; the display name and comments are dropped.
std::optional<std::string> parseAddress(std::string_view text) { return AddressParser(text).parseSingle(); }

// Only '&' and '+' are escaped, so the message stays one value when refuseRegister appends it as
// the err query parameter.
std::string urlQueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "%26";
    else if (c == '+') out += "%2B";
    else out += c;
  }
  return out;
}

bool localRedirect(std::string_view next) {
  // A target must start with one '/'; "//host" would name another site. Control characters, C1
  // controls, backslash and space runes also refuse it: "/topic/1" passes, "/a b" does not.
  if (next.empty() || next[0] != '/' || (next.size() > 1 && next[1] == '/')) return false;
  for (size_t i = 0; i < next.size();) {
    char32_t r = decodeRune(next, i);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == '\\' || isSpaceRune(r)) return false;
  }
  return true;
}

// ---- handlers ----------------------------------------------------------------

namespace {

// The cookie's life matches the signed session's TTL; httpOnly keeps it from scripts.
void setUserCookie(Ctx& c, int64_t uid) {
  c.res.setCookie(http::Cookie{.name = std::string(kUserCookie),
                               .value = signSession(c.svc(), kUserCookie, uid, kUserSessionTTL),
                               .path = "/",
                               .maxAge = kUserSessionTTL,
                               .httpOnly = true,
                               .sameSite = http::SameSite::Lax});
}

// The page is rendered in place with next cleared, so after a failed attempt the redirect target
// goes to "/".
Done refuseLogin(Ctx& c, std::string_view msg) {
  return Render(c, "layout.html", kLoginPage, Map{{"err", Value(msg)}, {"next", Value("")}});
}

// A 303 back to the form, whose err parameter RegisterPage shows.
Done refuseRegister(std::string_view msg) { return redirectTo("/register?err=" + urlQueryEscape(msg), 303); }

Map userEventData(int64_t uid, const std::string& username) {
  return Map{{"user_id", Value(static_cast<long long>(uid))}, {"username", Value(username)}};
}

// A count query's one value; a database error is a fault.
Outcome<int64_t> countOf(Ctx& c, std::string_view sql, std::string_view arg) {
  auto row = c.db().queryRow(sql, arg);
  if (!row) return dbFault(row.error());
  // No row counts as 0.
  return *row ? (**row).getInt(0) : 0;
}

}  // namespace

Done LoginPage(Ctx& c) {
  return Render(c, "layout.html", kLoginPage,
                Map{{"err", Value(c.req.query("err"))}, {"next", Value(c.req.query("next"))}});
}

Done LoginSubmit(Ctx& c) {
  std::string username(trimSpace(c.req.formValue("username")));
  std::string password = c.req.formValue("password");
  std::string next = c.req.formValue("next");
  const std::string ipKey = "ip:" + c.ip();
  const std::string nameKey = "name:" + username;
  AttemptTable& tries = loginTries();
  // Either counter being over the limit refuses the request before any database work.
  if (tries.blocked(ipKey, kLoginFailLimit) || tries.blocked(nameKey, kLoginFailLimit))
    return refuse(429, "登录失败次数过多，请 10 分钟后再试");

  auto row = c.db().queryRow("SELECT id, password, status FROM users WHERE " + sameName(c.db()), username);
  if (!row) return dbFault(row.error(), "登录查询失败");
  // An unknown name gives an empty hash and takes the same failure path, counting against both
  // keys.
  std::string hash = *row ? (**row).getText("password") : std::string();
  if (!checkPasswordTimed(hash, password)) {
    tries.fail(ipKey);
    tries.fail(nameKey);
    return refuseLogin(c, "用户名或密码错误");
  }
  // Only the name counter is cleared; failures from the address keep counting.
  tries.reset(nameKey);
  // Told only after a correct password, so the state of an account is not
  // revealed to someone guessing.
  if ((**row).getInt("status") != 1) return refuseLogin(c, "账号已被禁用");
  int64_t uid = (**row).getInt("id");
  // Plugins get true as the default and can veto by returning false.
  if (!plugin::ApplyFilterBool("filter.auth.login", true, userEventData(uid, username)))
    return refuseLogin(c, "登录被站点插件拦截");

  setUserCookie(c, uid);
  plugin::Emit("user_login", userEventData(uid, username));
  c.res.redirect(303, localRedirect(next) ? std::string_view(next) : std::string_view("/"));
  return {};
}

// Same name and path as setUserCookie with a negative max age, so the browser drops that cookie.
Done Logout(Ctx& c) {
  c.res.setCookie(http::Cookie{.name = std::string(kUserCookie),
                               .value = "",
                               .path = "/",
                               .maxAge = -1,
                               .httpOnly = true,
                               .sameSite = http::SameSite::Lax});
  c.res.redirect(303, "/");
  return {};
}

Done RegisterPage(Ctx& c) {
  return Render(c, "layout.html", kRegisterPage,
                Map{{"err", Value(c.req.query("err"))},
                    {"allow", Value(c.svc().setting("allow_register") == "1")},
                    {"needCode", Value(!c.svc().setting("smtp_host").empty())}});
}

Done RegisterSubmit(Ctx& c) {
  const Services& svc = c.svc();
  // A setting that cannot be read is returned as an error, not treated as closed.
  auto allow = svc.requireSetting("allow_register");
  if (!allow) return std::unexpected(allow.error());
  if (*allow != "1") return refuse(403, "站点已关闭注册");
  // Read before anything else: a failed read must not skip the mail check.
  auto smtpHost = svc.requireSetting("smtp_host");
  if (!smtpHost) return std::unexpected(smtpHost.error());
  std::string username(trimSpace(c.req.formValue("username")));
  std::string emailField(trimSpace(c.req.formValue("email")));
  std::string password = c.req.formValue("password");
  std::string code(trimSpace(c.req.formValue("code")));

  if (!validUsername(username)) return refuseRegister("用户名需为 3-20 位字母、数字、下划线或中文");
  auto reserved = IsAdminNickname(username);
  if (!reserved) return dbFault(reserved.error());
  if (*reserved) return refuseRegister("该名称为管理员专享，请更换用户名");
  auto email = parseAddress(emailField);
  if (!email) return refuseRegister("邮箱格式不正确");
  // Checked before the length cap, so ValidatePassword sees passwords of any length.
  if (password.size() < 6) return refuseRegister("密码至少 6 位");
  if (auto ok = ValidatePassword(password); !ok) return refuseRegister(ok.error().message());
  // bcrypt would silently ignore the rest; refuse rather than pretend it counts.
  if (password.size() > kMaxPasswordBytes) return refuseRegister("密码不能超过 72 个字节");
  auto taken = countOf(c, "SELECT COUNT(1) FROM users WHERE " + sameName(c.db()), username);
  if (!taken) return std::unexpected(taken.error());
  if (*taken > 0) return refuseRegister("用户名已被占用");

  db::Database& db = c.db();
  if (!smtpHost->empty()) {
    std::string key = "vcode:" + *email;
    // Only the newest code row for the address is checked.
    auto row = db.queryRow("SELECT id, code, expires FROM verifications WHERE email=? ORDER BY id DESC LIMIT 1",
                           *email);
    if (!row) return dbFault(row.error(), "读取验证码失败");
    int64_t expires = 0;
    // A missing row, an unreadable expiry and an expired code all get the same message.
    if (!*row || !parseRFC3339((**row).getText("expires"), expires) || expires <= svc.unixNow())
      return refuseRegister("邮箱验证码错误或已过期");
    // A correct code clears the wrong-code counter. A wrong code is counted until blocked()
    // reports the limit, and then the row is deleted and a new code is needed.
    if (code == (**row).getText("code")) {
      codeTries().reset(key);
    } else if (codeTries().blocked(key)) {
      // The sixth wrong code within the window: the code is spent.
      (void)db.exec("DELETE FROM verifications WHERE id=?", (**row).getInt("id"));
      codeTries().reset(key);
      return refuseRegister("验证码错误次数过多，请重新获取验证码");
    } else {
      codeTries().fail(key);
      return refuseRegister("邮箱验证码错误或已过期");
    }
  }

  // Counted once the form is right, so a typo costs no slot.
  if (Done ok = checkFlood(c, FloodAction::Register); !ok) return ok;
  auto hash = HashPassword(password);
  // Hashing failure is an internal error, not a form message.
  if (!hash) return internal("密码哈希失败: " + hash.error().message());
  // The unique e-mail column decides a race between two registrations.
  auto ins = db.exec("INSERT INTO users(username,email,password,status,created_at) VALUES(?,?,?,1,?)", username,
                     *email, *hash, svc.now());
  if (!ins) {
    // A duplicate key gets a generic message that does not confirm the address is taken.
    if (db::isDuplicateKey(ins.error())) return refuseRegister("注册失败，请稍后重试");
    return dbFault(ins.error(), "注册写入失败");
  }
  int64_t uid = ins->lastInsertId;

  plugin::Emit("user_registered", userEventData(uid, username));
  (void)db.exec("DELETE FROM verifications WHERE email=?", *email);
  setUserCookie(c, uid);
  c.res.redirect(303, "/");
  return {};
}

Done RegisterCode(Ctx& c) {
  const Services& svc = c.svc();
  auto smtpHost = svc.requireSetting("smtp_host");
  if (!smtpHost) return std::unexpected(smtpHost.error());
  if (smtpHost->empty()) return refuse(400, "站点未配置邮箱服务，无需验证码");
  auto email = parseAddress(trimSpace(c.req.formValue("email")));
  if (!email) return refuse(400, "邮箱格式不正确");
  std::string sendKey = "send:" + *email;
  std::string ipKey = "sendip:" + c.ip();
  // At most 3 sends per address and 10 per client address within the table's window, checked
  // before any database work.
  if (codeTries().count(sendKey) >= 3 || codeTries().count(ipKey) >= 10)
    return refuse(429, "发送过于频繁，请稍后再试");
  auto taken = countOf(c, "SELECT COUNT(1) FROM users WHERE email=?", *email);
  if (!taken) return std::unexpected(taken.error());
  // Already registered addresses get no code.
  if (*taken > 0) return refuse(400, "该邮箱已注册");

  // 0 to 999999 padded to six digits, e.g. 4217 becomes "004217".
  std::string code = fmt::format("{:06d}", randomInt(1000000));
  db::Database& db = c.db();
  // One live code per address: a new one replaces the old.
  (void)db.exec("DELETE FROM verifications WHERE email=?", *email);
  if (auto ins = db.exec("INSERT INTO verifications(email,code,expires) VALUES(?,?,?)", *email, code,
                         formatRFC3339(svc.unixNow() + kCodeTTL));
      !ins)
    return dbFault(ins.error(), "验证码写入失败");
  // The counters move once the row is written, so a send that fails afterwards still counts.
  codeTries().fail(sendKey);
  codeTries().fail(ipKey);

  if (Done sent = svc.sendCode(*email, code); !sent) return sent;
  return okJSON(c.res, Map{{"msg", Value("验证码已发送，请查收邮箱")}});
}

}  // namespace mq::web
