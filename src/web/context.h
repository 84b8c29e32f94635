#pragma once
// The shape every web handler has.
//
//   Done MyPage(Ctx& c) {
//     auto user = c.user();                       // looked up once per request
//     if (!user) return std::unexpected(user.error());
//     auto rows = c.db().query(kSql, id);         // Executor of the services
//     if (!rows) return dbFault(rows.error());    // 503, detail logged once
//     if (rows->empty()) return refuse(404, "帖子不存在");  // visitor's mistake
//     return Render(c, "layout.html", "pg_x", data);
//   }
//   r.handle("GET /x/{id}", route(MyPage, Answer::Page));
//
// Services. What handlers reach outside the request — the database, the
// settings, the upload folder, the captcha store, the clock, the mailer,
// the session key — is one immutable `Services` object built at start-up.
// The installation wizard builds a new one and publishes it whole
// (`publishServices`): a request keeps the object it started with, so no
// thread sees half a switch, and nothing a request reads is written while
// it runs. Tests build their own (`Services::forTest`).
//
// Context. A `Ctx` is made once per request (by the pipeline, or by
// `route` when a router is driven without it) and carries the request, the
// response, the services and what is derived from the request once: client
// address, fingerprint, CSRF token, API key, signed-in user and
// administrator. Steps that touch the database return Outcome: when the
// database cannot answer, the request fails with 503 instead of degrading to
// "anonymous" or "no key". A Ctx belongs to its request's thread.
//
// Errors. A handler returns `Done`: success (it has written its answer into
// `c.res`) or a `Fault`. A fault has a kind:
//   - Visitor:     what the visitor did wrong; 4xx with the exact message
//                  the page shows;
//   - Internal:    a failure inside; 500 with a generic Chinese message;
//   - Unavailable: the database (or another service the request needs) is
//                  away; 503 "服务暂时不可用，请稍后再试" with Retry-After.
// The detail of an inside failure (paths, library texts) goes to the log
// once, never into the answer. `answer` is the one place that turns a fault
// into the response, in the route's answer format:
//   - Answer::Json: {"ok":false,"msg":…} with the status;
//   - Answer::Text: the message and a line break as text/plain;
//   - Answer::Page: like Text for a visitor's mistake; an inside failure is
//                   a page in the site's frame (falls back to text when the
//                   templates cannot render).
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/identity.h"
#include "core/config.h"
#include "core/value.h"
#include "db/database.h"
#include "db/models.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace mq::web {

// ---- Errors ------------------------------------------------------------------

enum class FaultKind { Visitor, Internal, Unavailable };

inline constexpr std::string_view kInternalMsg = "服务器内部错误，请稍后再试";
inline constexpr std::string_view kUnavailableMsg = "服务暂时不可用，请稍后再试";
// Seconds a client is asked to wait after a 503.
inline constexpr int kRetryAfterSeconds = 5;

struct Fault {
  FaultKind kind = FaultKind::Internal;
  int status = 500;
  std::string message;   // what the visitor reads
  std::string detail;    // what the log gets (empty for a visitor's mistake)
  std::string location;  // a redirect instead of a message (see redirectTo)
  bool database = false; // the database could not answer (see dbFault)
  int64_t retryAfter = 0; // seconds for Retry-After (tooMany); 0 for none
};

using Done = std::expected<void, Fault>;
template <class T>
using Outcome = std::expected<T, Fault>;

// A visitor's mistake: `status` (4xx) with `message` shown as is.
std::unexpected<Fault> refuse(int status, std::string message);
// Not a failure of the handler but the end of it: a redirect (302 unless
// given) answered in every format, e.g. to the sign-in page.
std::unexpected<Fault> redirectTo(std::string location, int status = 302);
// An inside failure: 500 with the generic message (or `shown`, which must
// hold no path or library text); `detail` is logged.
std::unexpected<Fault> internal(std::string detail, std::string shown = std::string(kInternalMsg));
// A needed service is away: 503 with the generic message (or `shown`) and
// Retry-After.
std::unexpected<Fault> unavailable(std::string detail, std::string shown = std::string(kUnavailableMsg));
// Too many attempts: 429 with `message` and Retry-After `seconds`.
std::unexpected<Fault> tooMany(int64_t seconds, std::string message);
// A database error: always Unavailable (the caller adds what it was doing).
std::unexpected<Fault> dbFault(const Error& e, std::string_view doing = {});

// ---- Database outages --------------------------------------------------------

// What the log says about the database being away: two lines per outage,
// its first failure (with the detail) and its end (how long it lasted and
// how many further failures were held back), however many requests fail in
// between. Fed by `answer` (database faults), by `route` (a request that
// used the database and finished without such a fault) and by the health
// check. The end is declared by a success that began after the last failure,
// once kQuiet has passed without one: a database that only half answers
// (reads work, writes fail on a full disk) adds at most two lines per kQuiet
// instead of one per request. Lock-free; any thread.
class OutageTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{2};
  // The database could not answer. The first failure of an outage logs
  // `detail`; the others are only counted.
  void failed(std::string_view detail);
  // Work that first reached the database at `since` finished without a
  // database failure: ends the outage as described above. A request already
  // under way at the last failure proves nothing about the return.
  void answered(Clock::time_point since);
  bool down() const { return since_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<int64_t> since_{0};        // beginning of the outage (ms of Clock), 0 while up
  std::atomic<int64_t> lastFailure_{0};  // ms of Clock
  std::atomic<int64_t> heldBack_{0};
};

// The process's tracker of the database.
OutageTracker& databaseOutage();

// ---- Services ----------------------------------------------------------------

class HitStore;  // flood-limit counters (flood.h)

struct Services {
  // Whether the installation wizard has completed.
  bool installed = false;
  // The database; null until installed.
  std::shared_ptr<db::Database> database;
  // Key of the session-token signatures. Handlers sign and verify with
  // these services (signSession below), never with the start-up
  // configuration, which the wizard does not change in the running process.
  std::string secret;
  // The configuration these services were built from (database kind and
  // address, folders). The wizard's services carry the configuration it
  // saved, which the process-wide one does not learn until a restart: work
  // on "the site as it runs" (backups) reads it from here.
  Config config;
  // Data folder (config.json, themes, plugins) and folder of uploaded media.
  std::string dataDir;
  std::string uploadDir;
  // The clock: stored time text (RFC 3339, UTC) and Unix seconds.
  std::function<std::string()> now;
  std::function<int64_t()> unixNow;
  // The captcha store.
  std::function<Captcha()> newCaptcha;
  std::function<bool(std::string_view id, std::string_view answer)> verifyCaptcha;
  // The mailer: sends the registration code to an address with the site's
  // SMTP settings. Settings that cannot be read are Unavailable (nothing is
  // sent); a failed delivery is Internal with "验证码发送失败，请稍后重试".
  std::function<Done(std::string_view to, std::string_view code)> sendCode;
  // Where the flood limits count (flood.h); the process's store by
  // default, kept across the wizard's switch. Null counts in that store too.
  std::shared_ptr<HitStore> hits;
  // The proxies whose forwarding headers tell the visitor's address
  // (Ctx::ip); this instance's own, read at start (--trusted-proxies /
  // MOONQUILL_TRUSTED_PROXIES), kept across the wizard's switch.
  TrustedProxies trustedProxies;

  // The settings store (cached; "" when absent or no database). For texts
  // only: a setting that decides something is read with requireSetting.
  std::string setting(std::string_view key) const;
  // The value ("" when absent or no database); a database error is
  // Unavailable, so a switch is never taken as off because the read failed.
  Outcome<std::string> requireSetting(std::string_view key) const;
  Status setSetting(std::string_view key, std::string_view value) const;
  // All pairs in one transaction (db/settings.h SetSettings).
  Status setSettings(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // Services from the process configuration and the published database,
  // with the real clock, captcha store and mailer.
  static std::shared_ptr<const Services> fromProcess();
};

// The published services (never null once the service has started; before
// that a set built from the process state).
std::shared_ptr<const Services> services();
// Replaces the published services whole; also publishes its database as
// db::current() for the model helpers. Requests in flight keep theirs.
void publishServices(std::shared_ptr<const Services> s);

// A session token for the cookie `kind` (kUserCookie, kAdminCookie) valid
// for `ttlSeconds`, signed with the services' key.
std::string signSession(const Services& s, std::string_view kind, int64_t uid, int64_t ttlSeconds);

// ---- Per-request context -----------------------------------------------------

// How a route's faults are answered (see the header comment).
enum class Answer { Json, Text, Page };

class Ctx {
 public:
  Ctx(http::Request& req, http::Response& res, std::shared_ptr<const Services> svc);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  http::Request& req;
  http::Response& res;
  const Services& svc() const { return *svc_; }
  // The database of the services; asserts in debug builds that there is one
  // (the installation gate keeps uninstalled requests away from handlers
  // that need it). Use hasDB() where a request may come before installation.
  db::Database& db() const;
  bool hasDB() const { return svc_->database != nullptr; }
  // When the request first asked for db(), if it did.
  std::optional<OutageTracker::Clock::time_point> firstDatabaseUse() const { return firstDbUse_; }

  // The visitor's address (clientIPFrom with the services' trusted proxies).
  const std::string& ip();
  // X-Fingerprint, else the form field "fingerprint"; at most 128 bytes.
  const std::string& fingerprint();
  // The token the pipeline attached ("" when the request did not pass it).
  const std::string& csrf() const { return csrf_; }
  void setCSRF(std::string token) { csrf_ = std::move(token); }

  // Whether the request carries an active X-API-Key. Looked up once; its
  // last-used time is written at most once a minute per key.
  Outcome<bool> apiKey();
  // The signed-in active front-site user; nullptr for none.
  Outcome<const User*> user();
  // The signed-in administrator; nullptr for none.
  Outcome<const Admin*> admin();

  // Whether the request came from the page script (X-Requested-With).
  bool isXHR() const;

  // The content generation a GET or HEAD request reads its cached content
  // under: read once, on first need, and shared by every cache the request
  // consults (content_cache.h). Such a request changes no content, so the
  // number read when it began stays sound for all of it. Other methods
  // read it afresh each time, so a request sees its own writes.
  std::optional<int64_t>& requestGeneration() { return generation_; }

  // The route's answer format (set by `route`).
  Answer answerFormat = Answer::Text;

  // The content generation read when the request began, with the count of
  // this process's own content changes at that moment (catchUpWithOthers,
  // web/changes.h). The content cache uses it instead of a read of its own
  // while that count has not moved.
  struct SeenContent {
    int64_t generation = 0;
    uint64_t notedHere = 0;
  };
  std::optional<SeenContent> seenContent;

  // The Ctx made for this request by the pipeline, or nullptr.
  static Ctx* of(const http::Request& req);

 private:
  friend class CtxScope;
  std::shared_ptr<const Services> svc_;
  mutable std::optional<OutageTracker::Clock::time_point> firstDbUse_;
  std::optional<std::string> ip_, fingerprint_;
  std::string csrf_;
  std::optional<bool> apiKey_;
  bool userLoaded_ = false, adminLoaded_ = false;
  std::optional<User> user_;
  std::optional<Admin> admin_;
  std::optional<int64_t> generation_;
};

// Makes `c` the context of its request for the scope's lifetime.
class CtxScope {
 public:
  explicit CtxScope(Ctx& c);
  ~CtxScope();
  CtxScope(const CtxScope&) = delete;
  CtxScope& operator=(const CtxScope&) = delete;

 private:
  Ctx* prev_;
};

// Writes the answer for a fault in the given format and logs an inside
// failure's detail (a database outage through databaseOutage(): once per
// outage, not per request).
void answer(http::Response& res, const Fault& f, Answer format, Ctx* c = nullptr);

using CtxHandler = std::function<Done(Ctx&)>;
// Adapts a context handler to the router: finds (or makes) the request's
// Ctx, runs the handler and answers its fault, if any, in `format`.
http::Handler route(CtxHandler h, Answer format);

// ---- Request readers ---------------------------------------------------------

// Parses a whole base-10 integer (optional "+" or "-"); nothing otherwise.
std::optional<int64_t> parseInt64(std::string_view text);
// The route wildcard `name` as an integer; 0 when empty or not a number.
int64_t pathInt64(const http::Request& req, std::string_view name);
// The trimmed form value `name` (body, then query) as an integer; 0 otherwise.
int64_t formInt64(const http::Request& req, std::string_view name);

}  // namespace mq::web
