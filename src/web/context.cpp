/*
 * Turns handler failures into faults and answers, logs each database outage once at its start and
 * once at its end, and builds and publishes the immutable Services that requests read. Each
 * request's Ctx derives its client address, fingerprint, API key, user and administrator lazily,
 * at most once per request. A lookup that fails on the database is not remembered, so a later call
 * tries again. `route` ties these together: it finds or makes the Ctx, runs the handler, answers
 * any fault through `answer` and reports database success to the outage tracker.
 */
#include "web/context.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "db/settings.h"
#include "db/shared_state.h"
#include "mail/mailer.h"
#include "media/upload.h"
#include "tmpl/site.h"
#include "web/flood.h"

namespace mq::web {

// ---- Errors ------------------------------------------------------------------

std::unexpected<Fault> refuse(int status, std::string message) {
  // Only checked in debug builds; a release build passes any status through.
  assert(status >= 400 && status < 500);
  return std::unexpected(Fault{FaultKind::Visitor, status, std::move(message), {}, {}});
}

std::unexpected<Fault> tooMany(int64_t seconds, std::string message) {
  Fault f{FaultKind::Visitor, 429, std::move(message), {}, {}};
  // Clamped to at least 1 because `answer` only sends Retry-After for a positive value, so
  // tooMany(0, …) still sends "Retry-After: 1".
  f.retryAfter = seconds < 1 ? 1 : seconds;
  return std::unexpected(std::move(f));
}

std::unexpected<Fault> redirectTo(std::string location, int status) {
  assert(status >= 300 && status < 400);
  // An empty message with a non-empty location: `answer` sees the location first and redirects in
  // every format.
  return std::unexpected(Fault{FaultKind::Visitor, status, {}, {}, std::move(location)});
}

std::unexpected<Fault> internal(std::string detail, std::string shown) {
  return std::unexpected(Fault{FaultKind::Internal, 500, std::move(shown), std::move(detail), {}});
}

std::unexpected<Fault> unavailable(std::string detail, std::string shown) {
  return std::unexpected(Fault{FaultKind::Unavailable, 503, std::move(shown), std::move(detail), {}});
}

std::unexpected<Fault> dbFault(const Error& e, std::string_view doing) {
  // The text goes to `detail` (the log) and the visitor gets the generic 503 message; e.g. doing
  // "读取用户失败" and error "timeout" log "读取用户失败: timeout". The `database` flag routes the fault to
  // the outage tracker instead of the plain log.
  auto f = unavailable(doing.empty() ? "数据库错误: " + e.message() : fmt::format("{}: {}", doing, e.message()));
  f.error().database = true;
  return f;
}

// ---- Database outages --------------------------------------------------------

namespace {

// Never 0, which marks "up".
int64_t ticksOf(OutageTracker::Clock::time_point t) {
  // A time point at the clock's epoch would give 0 and read as "up", so the result is at least 1.
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

void OutageTracker::failed(std::string_view detail) {
  int64_t now = ticksOf(Clock::now());
  // The last failure is stored before the outage is opened, so `answered` never sees an open
  // outage with an older last failure.
  lastFailure_.store(now, std::memory_order_release);
  int64_t up = 0;
  // Only the thread whose exchange turns 0 into `now` opens the outage and logs; every other
  // failure during it is only counted.
  if (since_.compare_exchange_strong(up, now, std::memory_order_acq_rel)) {
    heldBack_.store(0, std::memory_order_relaxed);
    logError("数据库不可用: {}（恢复前不再逐条记录）", detail);
  } else {
    heldBack_.fetch_add(1, std::memory_order_relaxed);
  }
}

void OutageTracker::answered(Clock::time_point since) {
  int64_t began = since_.load(std::memory_order_acquire);
  if (began == 0) return;
  int64_t last = lastFailure_.load(std::memory_order_acquire);
  int64_t now = ticksOf(Clock::now());
  // The outage stays open while this work began at or before the last failure, or while less than
  // kQuiet has passed since it. E.g. last failure at 10000 ms, since 10500: at now 11000 the gap
  // is 1000 < 2000 and it stays; at now 12100 it ends.
  if (ticksOf(since) <= last || now - last < std::chrono::milliseconds(kQuiet).count()) return;
  // Only one thread can close a given outage; a loser returns without logging.
  if (!since_.compare_exchange_strong(began, 0, std::memory_order_acq_rel)) return;
  logWarn("数据库已恢复: 不可用约 {:.1f} 秒，其间另有 {} 次失败未逐条记录", static_cast<double>(now - began) / 1000.0,
          heldBack_.exchange(0, std::memory_order_relaxed));
}

OutageTracker& databaseOutage() {
  static OutageTracker t;
  return t;
}

// ---- Services ----------------------------------------------------------------

std::string Services::setting(std::string_view key) const { return database ? GetSetting(key) : std::string(); }

Outcome<std::string> Services::requireSetting(std::string_view key) const {
  // Before installation there is no database, so the answer is an empty value, not a fault.
  if (!database) return std::string();
  auto v = RequireSetting(key);
  if (!v) return dbFault(v.error());
  return std::move(*v);
}

Status Services::setSetting(std::string_view key, std::string_view value) const {
  return database ? SetSetting(key, value) : Status{};
}

Status Services::setSettings(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  return database ? SetSettings(pairs) : Status{};
}

std::shared_ptr<const Services> Services::fromProcess() {
  auto s = std::make_shared<Services>();
  const Config& c = mq::config();
  s->installed = isInstalled();
  s->database = db::current();
  s->config = c;
  s->secret = c.Secret;
  s->dataDir = c.DataDir;
  s->uploadDir = media::uploadDir();
  s->now = [] { return Now(); };
  s->unixNow = [] { return mq::unixNow(); };
  // Captchas are signed with the secret of the services published when they
  // are made or checked (the wizard's new secret included), and spent in
  // their database, so an answer counts once whichever instance checks it.
  s->newCaptcha = [] {
    // The captcha lambdas read services() at each call instead of capturing `s`, so they follow a
    // later publish (the wizard's new secret and database).
    auto svc = services();
    return NewCaptcha(svc->secret, svc->unixNow());
  };
  s->verifyCaptcha = [](std::string_view id, std::string_view answer) {
    auto svc = services();
    if (!svc->database) return false;
    auto check = CheckCaptcha(svc->secret, id, answer, svc->unixNow());
    if (!check) return false;
    // The nonce is spent whatever `check->right` says, so a wrong answer also uses the captcha up.
    // A failed spend is logged and counts as a refusal.
    auto fresh = db::spendToken(*svc->database, "captcha:" + check->nonce, check->exp, svc->unixNow());
    if (!fresh) logWarn("验证码核销失败: {}", fresh.error().message());
    return fresh && *fresh && check->right;
  };
  s->sendCode = [](std::string_view to, std::string_view code) -> Done {
    auto smtp = mail::ReadSettings();
    if (!smtp) return dbFault(smtp.error());
    if (auto st = mail::SendCode(smtp->host, smtp->port, smtp->user, smtp->pass, smtp->from, to, code); !st)
      return internal("验证码邮件发送失败: " + st.error().message(), "验证码发送失败，请稍后重试");
    return {};
  };
  s->hits = hitStoreFor(s->database);
  return s;
}

std::string signSession(const Services& s, std::string_view kind, int64_t uid, int64_t ttlSeconds) {
  return signSessionWith(s.secret, kind, uid, s.unixNow() + ttlSeconds);
}

namespace {

std::atomic<std::shared_ptr<const Services>> gServices;
// Moved after every store of gServices. A load of gServices takes a lock
// that every request thread would fight over; each thread keeps its own
// copy instead and loads again only when this number has moved.
std::atomic<uint64_t> gServicesNumber{1};

}  // namespace

std::shared_ptr<const Services> services() {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const Services> mine;
  // The number first: a store after it only makes the copy newer than its
  // number, and the next call loads again.
  uint64_t number = gServicesNumber.load(std::memory_order_acquire);
  if (number == seen && mine) return mine;
  auto s = gServices.load(std::memory_order_acquire);
  // First use before anything is published: concurrent callers may each build one, and the
  // exchange makes every caller keep the single winner.
  if (!s) {
    s = Services::fromProcess();
    std::shared_ptr<const Services> expected;
    if (!gServices.compare_exchange_strong(expected, s)) s = expected;
  }
  mine = s;
  seen = number;
  return s;
}

void publishServices(std::shared_ptr<const Services> s) {
  assert(s && s->now && s->unixNow && s->newCaptcha && s->verifyCaptcha && s->sendCode);
  // db::current() is switched before the services are stored, so a thread that sees the new
  // services also finds their database as current.
  if (s->database != db::current()) db::setCurrent(s->database);
  // The store comes before the number moves; a reader that sees the new number also loads the new
  // services.
  gServices.store(std::move(s), std::memory_order_release);
  gServicesNumber.fetch_add(1, std::memory_order_acq_rel);
}

// ---- Per-request context -----------------------------------------------------

namespace {

thread_local Ctx* tCurrent = nullptr;

// Last-used stamps are written at most once a minute per key. The table is
// bounded: when it is full, lapsed entries go; if none have lapsed it starts
// afresh (at worst one extra write per key).
class KeyStamps {
 public:
  bool due(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = last_.find(key);
    // E.g. a key stamped 30 s ago answers false; one stamped 61 s ago is restamped and answers
    // true.
    if (it != last_.end() && now - it->second < kEvery) return false;
    if (last_.size() >= kMaxKeys) {
      std::erase_if(last_, [now](const auto& kv) { return now - kv.second >= kEvery; });
      // Full and nothing lapsed: the table is emptied, so each key gets at most one extra stamp
      // write.
      if (last_.size() >= kMaxKeys) last_.clear();
    }
    last_[key] = now;
    return true;
  }

 private:
  static constexpr auto kEvery = std::chrono::minutes(1);
  static constexpr size_t kMaxKeys = 10000;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;
};

KeyStamps gKeyStamps;

}  // namespace

Ctx::Ctx(http::Request& rq, http::Response& rs, std::shared_ptr<const Services> svc)
    : req(rq), res(rs), svc_(std::move(svc)) {
  assert(svc_);
  csrf_ = req.attribute("csrf");
}

db::Database& Ctx::db() const {
  assert(svc_->database && "a handler that needs the database ran before installation");
  // Only the first call is recorded; `route` passes it to OutageTracker::answered.
  if (!firstDbUse_) firstDbUse_ = OutageTracker::Clock::now();
  return *svc_->database;
}

// The thread's current Ctx counts only when it was made for this very request object.
Ctx* Ctx::of(const http::Request& req) { return tCurrent && &tCurrent->req == &req ? tCurrent : nullptr; }

// The previous context is restored on exit, so nested scopes unwind correctly.
CtxScope::CtxScope(Ctx& c) : prev_(tCurrent) { tCurrent = &c; }
CtxScope::~CtxScope() { tCurrent = prev_; }

const std::string& Ctx::ip() {
  if (!ip_)
    ip_ = clientIPFrom(req.remoteAddr(), req.header("X-Forwarded-For"), req.header("X-Real-IP"), svc_->trustedProxies);
  return *ip_;
}

const std::string& Ctx::fingerprint() {
  if (!fingerprint_) {
    std::string fp(req.header("X-Fingerprint"));
    if (fp.empty()) fp = req.formValue("fingerprint");
    // A header or form value longer than 128 bytes is cut, not refused.
    if (fp.size() > 128) fp.resize(128);
    fingerprint_ = std::move(fp);
  }
  return *fingerprint_;
}

bool Ctx::isXHR() const { return req.header("X-Requested-With") == "XMLHttpRequest"; }

Outcome<bool> Ctx::apiKey() {
  if (apiKey_) return *apiKey_;
  std::string key(req.header("X-API-Key"));
  // A request with no key, or before installation, is remembered as keyless without a query.
  if (key.empty() || !hasDB()) {
    apiKey_ = false;
    return false;
  }
  auto row = db().queryRow("SELECT COUNT(1) AS n FROM apikeys WHERE api_key=? AND status=1", key);
  // Nothing is remembered on a database error, so the next call queries again.
  if (!row) return dbFault(row.error(), "API Key 校验失败");
  apiKey_ = *row && (**row).getInt("n") > 0;
  if (*apiKey_ && gKeyStamps.due(key, std::chrono::steady_clock::now())) {
    // A best-effort stamp: a failure here does not fail the request.
    (void)db().exec("UPDATE apikeys SET last_used=? WHERE api_key=?", svc_->now(), key);
  }
  return *apiKey_;
}

Outcome<const User*> Ctx::user() {
  if (!userLoaded_) {
    std::string token = req.cookie(kUserCookie);
    if (!token.empty() && hasDB()) {
      // A bad or expired token leaves the request anonymous; only a database error fails it.
      if (auto uid = verifySessionWith(svc_->secret, kUserCookie, token, svc_->unixNow())) {
        auto u = loadUser(db(), *uid);
        if (!u) return dbFault(u.error(), "读取用户失败");
        // Only an account with Status 1 counts; any other status is treated as not signed in.
        if (*u && (*u)->Status == 1) user_ = std::move(**u);
      }
    }
    userLoaded_ = true;
  }
  return user_ ? &*user_ : nullptr;
}

Outcome<const Admin*> Ctx::admin() {
  if (!adminLoaded_) {
    std::string token = req.cookie(kAdminCookie);
    if (!token.empty() && hasDB()) {
      // Unlike user(), no status is checked here: any administrator the token names and loadAdmin
      // returns is kept.
      if (auto id = verifySessionWith(svc_->secret, kAdminCookie, token, svc_->unixNow())) {
        auto a = loadAdmin(db(), *id);
        if (!a) return dbFault(a.error(), "读取管理员失败");
        admin_ = std::move(*a);
      }
    }
    adminLoaded_ = true;
  }
  return admin_ ? &*admin_ : nullptr;
}

// ---- Answers -----------------------------------------------------------------

namespace {

// Another needed service (not the database) away: further details are held
// back until a quiet minute has passed since the last one.
bool shouldLogOutage() {
  static std::atomic<int64_t> last{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Every call moves the stamp, so failures less than 60 s apart keep the log quiet. E.g. failures
  // at 0 s, 30 s and 100 s log at 0 s and 100 s (100 − 30 = 70 > 60).
  int64_t prev = last.exchange(now);
  return prev == 0 || now - prev > 60;
}

}  // namespace

void renderErrorPage(Ctx& c, const Fault& f);  // render.cpp

void answer(http::Response& res, const Fault& f, Answer format, Ctx* c) {
  if (f.kind == FaultKind::Internal) {
    logError("{}", f.detail.empty() ? f.message : f.detail);
  } else if (f.kind == FaultKind::Unavailable && f.database) {
    databaseOutage().failed(f.detail.empty() ? f.message : f.detail);
  } else if (f.kind == FaultKind::Unavailable && shouldLogOutage()) {
    logError("{}", f.detail.empty() ? f.message : f.detail);
  }
  // A redirect is answered before the body and headers are reset.
  if (!f.location.empty()) return res.redirect(f.status, f.location);
  // What the handler may have begun is replaced; the pipeline's headers and
  // cookies stay.
  res.headers().del("Location");
  res.setBody({});
  // Unavailable gets the default 5 seconds; a fault's own retryAfter then overwrites it.
  if (f.kind == FaultKind::Unavailable) res.headers().set("Retry-After", std::to_string(kRetryAfterSeconds));
  if (f.retryAfter > 0) res.headers().set("Retry-After", std::to_string(f.retryAfter));
  switch (format) {
    case Answer::Json:
      res.json(f.status, toJSONLine(Value(Map{{"ok", Value(false)}, {"msg", Value(f.message)}})));
      return;
    case Answer::Page:
      // Rendering the error page needs a Ctx; a visitor's mistake, or a fault with no Ctx, is
      // answered as text.
      if (f.kind != FaultKind::Visitor && c) {
        renderErrorPage(*c, f);
        return;
      }
      [[fallthrough]];
    case Answer::Text:
      res.text(f.status, f.message + "\n");
      return;
  }
}

http::Handler route(CtxHandler h, Answer format) {
  return [h = std::move(h), format](http::Request& req, http::Response& res) {
    std::optional<Ctx> own;
    Ctx* c = Ctx::of(req);
    // Under the pipeline its Ctx is reused; otherwise one is made here with the published
    // services.
    if (!c) c = &own.emplace(req, res, services());
    std::optional<CtxScope> scope;
    // A scope is opened only for a Ctx made here, so Ctx::of finds it while the handler runs.
    if (own) scope.emplace(*c);
    c->answerFormat = format;
    Done d = h(*c);
    if (!d) answer(res, d.error(), format, c);
    // Only a success or a visitor's mistake shows the database answered; an
    // inside failure may hide a database error the handler did not name.
    if (auto since = c->firstDatabaseUse(); since && (d || d.error().kind == FaultKind::Visitor))
      databaseOutage().answered(*since);
  };
}

// ---- Request readers ---------------------------------------------------------

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A "+" is skipped by hand because from_chars accepts only "-". "+" alone and "+-5" are refused.
  size_t start = (s[0] == '+') ? 1 : 0;
  if (start == s.size() || (start == 1 && s[1] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  // Trailing text ("12a") and out-of-range values are refused; "+42" gives 42 and "-7" gives -7.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t pathInt64(const http::Request& req, std::string_view name) {
  // 0 stands for both "0" and anything unparsable, so callers cannot tell them apart.
  return parseInt64(req.pathValue(name)).value_or(0);
}

int64_t formInt64(const http::Request& req, std::string_view name) {
  // Surrounding spaces are trimmed first, so " 15 " gives 15.
  return parseInt64(trimSpace(req.formValue(name))).value_or(0);
}

}  // namespace mq::web
