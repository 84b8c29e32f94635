// The `nyx` members setting, post, comment, user and stats: arguments,
// permissions and messages here; the queries belong to the site and are
// reached through the host's `site` function.
#include <fmt/format.h>

#include <array>

#include "apps/coerce.h"
#include "apps/nyx_db.h"
#include "apps/nyx_support.h"
#include "core/utf8.h"

namespace mq::apps {

// A key is hidden when it exactly matches one of the three secret names, or when it lies under
// "plugin." but outside the asking app's own "plugin.<appName>." space. For an app named demo,
// "plugin.demo.color" stays readable while "plugin.other.x" and "plugin.demox.y" are hidden,
// because the own prefix ends with the dot. Other keys are never hidden.
bool settingHidden(std::string_view key, std::string_view appName) {
  static constexpr std::array<std::string_view, 3> kSecrets{"smtp_pass", "ai_key", "metrics_token"};
  for (auto s : kSecrets)
    if (key == s) return true;
  if (key.starts_with("plugin.")) {
    std::string own = fmt::format("plugin.{}.", appName);
    return !key.starts_with(own);
  }
  return false;
}

// Every hidden key is also locked, so a key an app cannot read it can never write either; the five
// names below are locked yet stay readable.
bool settingLocked(std::string_view key, std::string_view appName) {
  // Self-update and the plugin store decide what code runs; the enabled set
  // decides which plugins run; the SMTP host and the AI address decide
  // where the stored password and key are sent.
  static constexpr std::array<std::string_view, 5> kLocked{"update_url", "cloud_api", "enabled_plugins", "smtp_host",
                                                           "ai_base"};
  for (auto s : kLocked)
    if (key == s) return true;
  return settingHidden(key, appName);
}

namespace {

// Site data inside an app's nyx.db.tx would wait for (or, on one SQLite
// writer, run inside) the app's own open transaction: refused at once.
Result<Value> callSite(std::string_view op, List args) {
  // The transaction check comes before the host lookup, so inside a transaction every site member
  // fails with kInsideTxMessage even where no site function is wired.
  if (inAppTransaction()) return fail(kInsideTxMessage);
  Host host = currentHost();
  // Without a site function, each member that reaches the site fails with this message, reads
  // included.
  if (!host.site) return fail("数据库未连接");
  return host.site(op, args);
}

// Kept as named char arrays so they can serve as template arguments to byId and counters, which
// take a const char* non-type parameter.
constexpr char kRead[] = "site.read";
constexpr char kWrite[] = "site.write";

// ---- settings ----

Result<Value> settingGet(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, "settings.read"); !s) return std::unexpected(s.error());
  if (args.length() == 0) return fail("nyx.setting.get(key) 需要一个参数");
  auto k = argAt(rt, args, 0);
  if (!k) return k;
  std::string key = strOf(*k);
  // Hidden keys fail before any lookup; a host with no setting function answers every visible key
  // with an empty string.
  if (settingHidden(key, rt.spec().name)) return fail(fmt::format("插件不能读取设置 {}", quoted(key)));
  Host host = currentHost();
  return Value(host.setting ? host.setting(key) : std::string());
}

Result<Value> settingSet(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, "settings.write"); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail("nyx.setting.set(key, value) 需要两个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  std::string key = strOf((*list)[0]);
  // The locked check covers every hidden key too; the value is coerced to text, and success
  // returns a null value, which native turns into undefined.
  if (settingLocked(key, rt.spec().name)) return fail(fmt::format("插件不能修改设置 {}", quoted(key)));
  auto r = callSite("setting.set", {Value(key), Value(strOf((*list)[1]))});
  if (!r) return r;
  return Value();
}

Result<Value> settingAll(Runtime& rt, JS::CallArgs&) {
  if (auto s = requirePerm(rt, "settings.read"); !s) return std::unexpected(s.error());
  auto all = callSite("setting.all", {});
  if (!all) return all;
  Map out;
  // The site returns every setting, and the hidden ones are dropped here one by one, by the same
  // rule settingGet applies to a single key.
  for (auto& [k, v] : all->asMap())
    if (!settingHidden(k, rt.spec().name)) out.emplace(k, v);
  return Value(std::move(out));
}

// ---- posts and comments ----

Result<Value> postList(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, kRead); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  // A limit outside 1 to 50 becomes 10 (0 or 100 both give 10), and a before value of zero or less
  // is sent as 0.
  int64_t limit = intOf(o->get("limit"));
  if (limit < 1 || limit > 50) limit = 10;
  int64_t before = intOf(o->get("before"));
  Map opts{{"limit", Value(static_cast<long long>(limit))},
           {"before", Value(static_cast<long long>(before > 0 ? before : 0))},
           {"topic", Value(strOf(o->get("topic")))},
           {"include_hidden", Value(boolOf(o->get("include_hidden")))}};
  return callSite("post.list", {Value(std::move(opts))});
}

// A member taking one id: its message when called without one.
template <const char* Perm, const char* Op, const char* Usage>
Result<Value> byId(Runtime& rt, JS::CallArgs& args) {
  // Perm picks the permission (kRead or kWrite), Op the site operation and Usage the message for a
  // call with no arguments; the id is coerced with intOf and passed on as the only site argument.
  if (auto s = requirePerm(rt, Perm); !s) return std::unexpected(s.error());
  if (args.length() == 0) return fail(Usage);
  auto id = argAt(rt, args, 0);
  if (!id) return id;
  return callSite(Op, {Value(static_cast<long long>(intOf(*id)))});
}

// Each operation name and usage text has its own array so byId can be instantiated once per member
// in installSite.
constexpr char kPostGet[] = "post.get";
constexpr char kPostGetUsage[] = "nyx.post.get(id) 需要一个参数";
constexpr char kPostRemove[] = "post.remove";
constexpr char kPostRemoveUsage[] = "nyx.post.remove(id) 需要一个参数";
constexpr char kCommentList[] = "comment.list";
constexpr char kCommentListUsage[] = "nyx.comment.list(postId) 需要一个参数";
constexpr char kCommentRemove[] = "comment.remove";
constexpr char kCommentRemoveUsage[] = "nyx.comment.remove(id) 需要一个参数";
constexpr char kUserGet[] = "user.get";
constexpr char kUserGetUsage[] = "nyx.user.get(id) 需要一个参数";

Result<Value> postCreate(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, kWrite); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  if (!o->isMap()) return fail("nyx.post.create({content, nickname, topic}) 需要一个对象参数");
  // The site receives content, nickname and topic by position, each coerced to text, so the order
  // of this list is all that tells them apart.
  return callSite("post.create", {Value(strOf(o->get("content"))), Value(strOf(o->get("nickname"))),
                                  Value(strOf(o->get("topic")))});
}

Result<Value> postUpdate(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, kWrite); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail("nyx.post.update(id, {content}) 需要两个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  const Value& o = (*list)[1];
  // A second argument that is not an object sends empty content rather than failing; success
  // returns undefined.
  std::string content = o.isMap() ? strOf(o.get("content")) : std::string();
  auto r = callSite("post.update", {Value(static_cast<long long>(intOf((*list)[0]))), Value(std::move(content))});
  if (!r) return r;
  return Value();
}

Result<Value> commentCreate(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, kWrite); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  if (!o->isMap()) return fail("nyx.comment.create({post_id, content, nickname}) 需要一个对象参数");
  // Positional again: the post id as an integer, then content and nickname as text.
  return callSite("comment.create", {Value(static_cast<long long>(intOf(o->get("post_id")))),
                                     Value(strOf(o->get("content"))), Value(strOf(o->get("nickname")))});
}

// ---- users and counters ----

Result<Value> userByName(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, kRead); !s) return std::unexpected(s.error());
  if (args.length() == 0) return fail("nyx.user.byName(name) 需要一个参数");
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  return callSite("user.byName", {Value(strOf(*n))});
}

Result<Value> userCurrent(Runtime& rt, JS::CallArgs&) {
  if (auto s = requirePerm(rt, kRead); !s) return std::unexpected(s.error());
  // No current request context, or a user id of zero or less, gives undefined instead of an error;
  // otherwise this is the same site operation as nyx.user.get.
  if (!rt.cur) return Value();
  int64_t id = intOf(rt.cur->get("userId"));
  if (id <= 0) return Value();
  return callSite("user.get", {Value(static_cast<long long>(id))});
}

template <const char* Op>
Result<Value> counters(Runtime& rt, JS::CallArgs&) {
  // One instantiation per counter operation; these take no arguments and need only the read
  // permission.
  if (auto s = requirePerm(rt, kRead); !s) return std::unexpected(s.error());
  return callSite(Op, {});
}

constexpr char kOverview[] = "stats.overview";
constexpr char kToday[] = "stats.today";

}  // namespace

Status installSite(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  // The && chain stops at the first object that cannot be defined, and objects already set on nyx
  // stay there; each number is the declared argument count of its function.
  bool ok =
      defineObject(cx, nyx, "setting",
                   {{"get", native<settingGet>, 1}, {"set", native<settingSet>, 2}, {"all", native<settingAll>, 0}}) &&
      defineObject(cx, nyx, "post",
                   {{"list", native<postList>, 1},
                    {"get", native<byId<kRead, kPostGet, kPostGetUsage>>, 1},
                    {"create", native<postCreate>, 1},
                    {"update", native<postUpdate>, 2},
                    {"remove", native<byId<kWrite, kPostRemove, kPostRemoveUsage>>, 1}}) &&
      defineObject(cx, nyx, "comment",
                   {{"list", native<byId<kRead, kCommentList, kCommentListUsage>>, 1},
                    {"create", native<commentCreate>, 1},
                    {"remove", native<byId<kWrite, kCommentRemove, kCommentRemoveUsage>>, 1}}) &&
      defineObject(cx, nyx, "user",
                   {{"get", native<byId<kRead, kUserGet, kUserGetUsage>>, 1},
                    {"byName", native<userByName>, 1},
                    {"current", native<userCurrent>, 0}}) &&
      defineObject(cx, nyx, "stats", {{"overview", native<counters<kOverview>>, 0}, {"today", native<counters<kToday>>, 0}});
  if (!ok) return fail("内存不足");
  return {};
}

}  // namespace mq::apps
