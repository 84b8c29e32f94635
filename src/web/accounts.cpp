#include "web/accounts.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/models.h"
#include "db/settings.h"
#include "mail/mailer.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {

// ---- attempt table ---------------------------------------------------------

bool AttemptTable::blocked(const std::string& key, Clock::time_point now, int limit) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (now > it->second.until) {
    entries_.erase(it);
    return false;
  }
  return it->second.count >= limit;
}

void AttemptTable::fail(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - lastSweep_ > kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return now > kv.second.until; });
  }
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (fresh || now > e.until) e.count = 0;
  e.count += 1;
  e.until = now + kWindow;
}

void AttemptTable::reset(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

int AttemptTable::count(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now > it->second.until) return 0;
  return it->second.count;
}

size_t AttemptTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// Built during static initialisation, so its sweep clock starts with the process.
AttemptTable gCodeTries;

constexpr std::string_view kLoginPage = "pg_login";
constexpr std::string_view kRegisterPage = "pg_register";
constexpr int64_t kCodeTTL = 10 * 60;
// bcrypt reads only this many bytes of a password.
constexpr size_t kMaxPasswordBytes = 72;

}  // namespace

bool codeTryBlocked(const std::string& key) { return gCodeTries.blocked(key, AttemptTable::Clock::now()); }
void codeTryFail(const std::string& key) { gCodeTries.fail(key, AttemptTable::Clock::now()); }
void codeTryReset(const std::string& key) { gCodeTries.reset(key); }
int codeTryCount(const std::string& key) { return gCodeTries.count(key, AttemptTable::Clock::now()); }

uint32_t randomInt(uint32_t n) {
  std::string b = randomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return n ? v % n : 0;
}

// ---- text rules --------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Returns -1 for invalid
// bytes, overlong forms, surrogates and values past U+10FFFF.
int32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  if (len == 1) {
    ++i;
    return c;
  }
  int32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  return r;
}

}  // namespace

bool validUsername(std::string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size();) {
    int32_t r = nextRune(name, i);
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
    for (size_t i = 0; i < s_.size();) {
      if (nextRune(s_, i) < 0) return std::nullopt;
    }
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

std::optional<std::string> parseAddress(std::string_view text) { return AddressParser(text).parseSingle(); }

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
  return !next.empty() && next[0] == '/' && (next.size() == 1 || (next[1] != '/' && next[1] != '\\'));
}

// ---- handlers ----------------------------------------------------------------

namespace {

void setUserCookie(http::Response& res, int64_t uid) {
  res.setCookie(http::Cookie{.name = std::string(kUserCookie),
                             .value = SignSession(kUserCookie, uid, kUserSessionTTL),
                             .path = "/",
                             .maxAge = kUserSessionTTL,
                             .httpOnly = true,
                             .sameSite = http::SameSite::Lax});
}

void refuseLogin(http::Response& res, const http::Request& req, std::string_view msg) {
  Render(res, req, "layout.html", kLoginPage, Map{{"err", Value(msg)}, {"next", Value("")}});
}

void refuseRegister(http::Response& res, std::string_view msg) {
  res.redirect(303, "/register?err=" + urlQueryEscape(msg));
}

Map userEventData(int64_t uid, const std::string& username) {
  return Map{{"user_id", Value(static_cast<long long>(uid))}, {"username", Value(username)}};
}

}  // namespace

void LoginPage(http::Request& req, http::Response& res) {
  Render(res, req, "layout.html", kLoginPage, Map{{"err", Value(req.query("err"))}, {"next", Value(req.query("next"))}});
}

void LoginSubmit(http::Request& req, http::Response& res) {
  std::string username(trimSpace(req.formValue("username")));
  std::string password = req.formValue("password");
  std::string next = req.formValue("next");

  // A failed look-up reads as wrong credentials.
  std::optional<db::Row> row;
  if (auto db = db::current()) {
    if (auto r = db->queryRow("SELECT id,password,status FROM users WHERE username=?", username); r && *r)
      row = std::move(**r);
  }
  if (!row || !CheckPassword(row->getText(1), password)) return refuseLogin(res, req, "用户名或密码错误");
  // Told only after a correct password, so the state of an account is not
  // revealed to someone guessing.
  if (row->getInt(2) != 1) return refuseLogin(res, req, "账号已被禁用");
  int64_t uid = row->getInt(0);
  if (!plugin::ApplyFilterBool("filter.auth.login", true, userEventData(uid, username)))
    return refuseLogin(res, req, "登录被站点插件拦截");

  setUserCookie(res, uid);
  plugin::Emit("user_login", userEventData(uid, username));
  res.redirect(303, localRedirect(next) ? std::string_view(next) : std::string_view("/"));
}

void Logout(http::Request& req, http::Response& res) {
  (void)req;
  res.setCookie(http::Cookie{.name = std::string(kUserCookie),
                             .value = "",
                             .path = "/",
                             .maxAge = -1,
                             .httpOnly = true,
                             .sameSite = http::SameSite::Lax});
  res.redirect(303, "/");
}

void RegisterPage(http::Request& req, http::Response& res) {
  Render(res, req, "layout.html", kRegisterPage,
         Map{{"err", Value(req.query("err"))},
             {"allow", Value(GetSetting("allow_register") == "1")},
             {"needCode", Value(!GetSetting("smtp_host").empty())}});
}

void RegisterSubmit(http::Request& req, http::Response& res) {
  if (GetSetting("allow_register") != "1") return plain(res, 403, "站点已关闭注册");
  std::string username(trimSpace(req.formValue("username")));
  std::string emailField(trimSpace(req.formValue("email")));
  std::string password = req.formValue("password");
  std::string code(trimSpace(req.formValue("code")));

  if (!validUsername(username)) return refuseRegister(res, "用户名需为 3-20 位字母、数字、下划线或中文");
  if (IsAdminNickname(username)) return refuseRegister(res, "该名称为管理员专享，请更换用户名");
  auto email = parseAddress(emailField);
  if (!email) return refuseRegister(res, "邮箱格式不正确");
  if (password.size() < 6) return refuseRegister(res, "密码至少 6 位");
  if (auto ok = ValidatePassword(password); !ok) return refuseRegister(res, ok.error().message());
  // bcrypt would silently ignore the rest; refuse rather than pretend it counts.
  if (password.size() > kMaxPasswordBytes) return refuseRegister(res, "密码不能超过 72 个字节");
  if (QueryInt("SELECT COUNT(1) FROM users WHERE username=?", username) > 0)
    return refuseRegister(res, "用户名已被占用");

  auto db = db::current();
  if (!GetSetting("smtp_host").empty()) {
    std::string key = "vcode:" + *email;
    std::optional<db::Row> row;
    if (db) {
      if (auto r = db->queryRow("SELECT id,code,expires FROM verifications WHERE email=? ORDER BY id DESC LIMIT 1",
                                *email);
          r && *r)
        row = std::move(**r);
    }
    int64_t expires = 0;
    if (!row || !parseRFC3339(row->getText(2), expires) || expires <= unixNow())
      return refuseRegister(res, "邮箱验证码错误或已过期");
    if (code == row->getText(1)) {
      codeTryReset(key);
    } else if (codeTryBlocked(key)) {
      // The sixth wrong code within the window: the code is spent.
      (void)db->exec("DELETE FROM verifications WHERE id=?", row->getInt(0));
      codeTryReset(key);
      return refuseRegister(res, "验证码错误次数过多，请重新获取验证码");
    } else {
      codeTryFail(key);
      return refuseRegister(res, "邮箱验证码错误或已过期");
    }
  }

  auto hash = HashPassword(password);
  if (!hash || !db) return refuseRegister(res, "注册失败，请稍后重试");
  // The unique e-mail column decides a race between two registrations.
  auto ins = db->exec("INSERT INTO users(username,email,password,status,created_at) VALUES(?,?,?,1,?)", username,
                      *email, *hash, Now());
  if (!ins) return refuseRegister(res, "注册失败，请稍后重试");
  int64_t uid = ins->lastInsertId;

  plugin::Emit("user_registered", userEventData(uid, username));
  (void)db->exec("DELETE FROM verifications WHERE email=?", *email);
  setUserCookie(res, uid);
  res.redirect(303, "/");
}

void RegisterCode(http::Request& req, http::Response& res) {
  if (GetSetting("smtp_host").empty()) return failJSON(res, 400, "站点未配置邮箱服务，无需验证码");
  auto email = parseAddress(trimSpace(req.formValue("email")));
  if (!email) return failJSON(res, 400, "邮箱格式不正确");
  std::string sendKey = "send:" + *email;
  std::string ipKey = "sendip:" + ClientIP(req);
  if (codeTryCount(sendKey) >= 3 || codeTryCount(ipKey) >= 10) return failJSON(res, 429, "发送过于频繁，请稍后再试");
  if (QueryInt("SELECT COUNT(1) FROM users WHERE email=?", *email) > 0) return failJSON(res, 400, "该邮箱已注册");

  std::string code = fmt::format("{:06d}", randomInt(1000000));
  auto db = db::current();
  if (!db) return failJSON(res, 500, "验证码生成失败");
  // One live code per address: a new one replaces the old.
  (void)db->exec("DELETE FROM verifications WHERE email=?", *email);
  if (!db->exec("INSERT INTO verifications(email,code,expires) VALUES(?,?,?)", *email, code,
                formatRFC3339(unixNow() + kCodeTTL)))
    return failJSON(res, 500, "验证码生成失败");
  codeTryFail(sendKey);
  codeTryFail(ipKey);

  if (auto s = mail::SendCodeWithSettings(*email, code); !s) {
    logError("验证码邮件发送失败: {}", s.error().message());
    return failJSON(res, 500, "验证码发送失败，请稍后重试");
  }
  okJSON(res, Map{{"msg", Value("验证码已发送，请查收邮箱")}});
}

}  // namespace mq::web
