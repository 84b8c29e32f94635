/*
 * Shows and handles the post form. guardCompose decides, from the built-in administrator
 * nicknames, the plugin guard and the "filter.compose.guard" app filter, whether a nickname needs
 * back-office credentials and which badges the post carries. ComposeSubmit runs its checks in a
 * fixed order before storing any file: body, fingerprint ban, captcha, text, sign-in rule, guard,
 * declared media, duplicate and flood. It then publishes the draft and answers with a redirect or,
 * for XHR, with JSON.
 */
#include "web/compose.h"

#include <fmt/format.h>

#include "ai/client.h"
#include "core/identity.h"
#include "db/models.h"
#include "media/upload.h"
#include "web/admin_auth.h"
#include "web/attempts.h"
#include "web/feed.h"
#include "web/flood.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"
#include "web/publish.h"
#include "web/render.h"
#include "web/review.h"

namespace mq::web {
namespace {

// A filter's "require" member read as a flag.
bool flagOf(const Value& v) {
  // Examples: true, 2 and "true" read as set; "yes", 0, "0" and null read as unset.
  if (v.isBool()) return v.asBool();
  if (v.isNumber()) return v.asDouble() != 0;
  if (v.isString()) return v.asString() == "1" || v.asString() == "true";
  return false;
}

std::vector<DraftFile> declared(std::span<const http::FilePart> parts) {
  std::vector<DraftFile> out;
  out.reserve(parts.size());
  // Only the names and declared sizes are taken, so checkDraftMedia can refuse before anything is
  // stored.
  for (const auto& p : parts) out.push_back({p.filename, static_cast<int64_t>(p.size)});
  return out;
}

// Stores the form's parts in order; the first failure answers.
Done storeParts(std::span<const http::FilePart> parts, media::MediaKind kind, StoredUploads& stored,
                std::vector<std::string>& urls) {
  for (const auto& f : parts) {
    auto url = storeUpload(f, kind);
    if (!url) return std::unexpected(url.error());
    // Each stored file is registered in stored as well as listed; ComposeSubmit calls keep() on it
    // only after publish succeeds.
    stored.add(*url);
    urls.push_back(*url);
  }
  return {};
}

}  // namespace

Outcome<GuardOutcome> guardCompose(Ctx& c, const std::string& nickname, const std::string& adminUser,
                                   const std::string& adminPass) {
  GuardOutcome out;
  std::vector<std::string> badges = plugin::NicknameBadges(nickname);
  auto reserved = IsAdminNickname(nickname);
  if (!reserved) return dbFault(reserved.error());
  bool require = *reserved;
  std::string message;
  // A reserved nickname both requires credentials and adds the administrator badge, and its
  // message wins over a plugin guard's.
  if (require) {
    badges.push_back("管理员");
    message = "「" + nickname + "」为管理员专享昵称，请填写正确的后台账号与密码";
  }
  if (auto g = plugin::CheckComposeGuard(nickname)) {
    badges.insert(badges.end(), g->Labels.begin(), g->Labels.end());
    if (g->Require) {
      require = true;
      if (message.empty()) message = g->Message;
    }
  }
  // Apps see the decision so far and may replace it: require is read through flagOf, a non-empty
  // message replaces the current one, and a labels list replaces the badges with its string items
  // only.
  if (plugin::HasApps()) {
    List labels;
    for (const auto& b : badges) labels.emplace_back(b);
    Value r = plugin::ApplyFilterValue(
        "filter.compose.guard", Value(Map{{"require", Value(require)},
                                          {"nickname", Value(nickname)},
                                          {"labels", Value(std::move(labels))},
                                          {"message", Value(message)}}));
    if (r.isMap()) {
      require = flagOf(r.get("require"));
      if (Value m = r.get("message"); m.isString() && !m.asString().empty()) message = m.asString();
      if (Value l = r.get("labels"); l.isList()) {
        badges.clear();
        for (const auto& e : l.asList())
          if (e.isString()) badges.push_back(e.asString());
      }
    }
  }
  // Credentials are checked per client address. Once adminTries holds five live failures for that
  // address, the request gets 429 before the password is tried; a wrong pair counts one failure
  // and a right one clears the count.
  if (require) {
    const std::string& ip = c.ip();
    if (adminTries().blocked(ip)) return refuse(429, "验证失败次数过多，请 10 分钟后再试");
    auto ok = verifyAdminCreds(c, adminUser, adminPass);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) {
      adminTries().fail(ip);
      return refuse(403, message.empty() ? "该昵称为管理员专享，请填写正确的后台账号与密码" : message);
    }
    adminTries().reset(ip);
    out.isAdmin = 1;
  }
  out.badges = MergeBadges({badges});
  return out;
}

Done ComposePage(Ctx& c) {
  auto requireSetting = c.svc().requireSetting("require_login_post");
  if (!requireSetting) return std::unexpected(requireSetting.error());
  bool requireLogin = *requireSetting == "1";
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  // With compulsory sign-in, a visitor without an account is sent to log in and then back to this
  // page.
  if (requireLogin && !*user) return redirectTo("/login?next=/compose");
  auto reserved = AdminNicknames();
  if (!reserved) return dbFault(reserved.error());
  std::vector<std::string> nicks = std::move(*reserved);
  for (auto& n : plugin::GuardNicknames()) nicks.push_back(std::move(n));
  std::string joined;
  // The reserved nicknames, built-in first and then plugin ones, joined by commas for the page,
  // e.g. "a,b".
  for (size_t i = 0; i < nicks.size(); ++i) joined += (i ? "," : "") + nicks[i];
  // Only tells the visitor the post will be checked; the check itself reads
  // the settings again, failing closed.
  auto aiConfigured = ai::aiConf();
  bool aiPrecheck = c.svc().setting("ai_precheck") == "1" && aiConfigured && aiConfigured->has_value();
  auto topics = listTopics(c);
  if (!topics) return std::unexpected(topics.error());
  return Render(c, "layout.html", "pg_compose",
                Map{{"topics", Value(std::move(*topics))},
                    {"requireLogin", Value(requireLogin)},
                    {"maxImages", Value(static_cast<int64_t>(kMaxImages))},
                    {"maxVideos", Value(static_cast<int64_t>(kMaxVideos))},
                    {"aiPrecheck", Value(aiPrecheck)},
                    {"adminNicks", Value(joined)}});
}

Done ComposeSubmit(Ctx& c) {
  http::Request& req = c.req;
  // An oversized body or a form that is not multipart is refused before anything else is read.
  if (req.bodyProblem() != http::BodyProblem::None || !req.isMultipart())
    return refuse(400, "上传内容过大或表单无效");
  auto fpBanned = isFingerprintBanned(c);
  if (!fpBanned) return std::unexpected(fpBanned.error());
  if (*fpBanned) return refuse(403, "您的浏览器指纹已被封禁");
  if (!c.svc().verifyCaptcha(req.formValue("captcha_id"), req.formValue("captcha_code")))
    return refuse(400, "验证码错误或已过期");

  auto text = readDraftText(req.formValue("content"), req.formValue("nickname"));
  if (!text) return std::unexpected(text.error());
  Draft d;
  d.source = DraftSource::Compose;
  d.content = std::move(text->content);
  d.nickname = std::move(text->nickname);

  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  auto requireLogin = c.svc().requireSetting("require_login_post");
  if (!requireLogin) return std::unexpected(requireLogin.error());
  if (*requireLogin == "1") {
    if (!*user) return refuse(401, "请先登录后发帖");
    // With compulsory sign-in posts show no name; the account is recorded.
    d.nickname = "匿名";
  }
  auto guard = guardCompose(c, d.nickname, std::string(trimSpace(req.formValue("admin_user"))),
                            req.formValue("admin_pass"));
  if (!guard) return std::unexpected(guard.error());

  auto images = req.files("images");
  auto videos = req.files("videos");
  // Counts and declared sizes are checked from the form's parts, before any store or rate check.
  if (auto ok = checkDraftMedia(declared(images), declared(videos)); !ok) return ok;
  // Before any file is stored or the AI is asked.
  const bool exempt = guard->isAdmin == 1;
  // A post by a verified administrator skips the duplicate and flood checks.
  if (auto ok = checkDuplicate(c, d.content, exempt); !ok) return ok;
  if (auto ok = checkFlood(c, FloodAction::Post, {}, exempt); !ok) return ok;

  StoredUploads stored;
  // Pictures are stored before videos. The first failed store answers and returns before keep() is
  // reached.
  if (auto ok = storeParts(images, media::MediaKind::Image, stored, d.images); !ok) return ok;
  if (auto ok = storeParts(videos, media::MediaKind::Video, stored, d.videos); !ok) return ok;

  d.topicId = formInt64(req, "topic_id");
  std::string topicNew = StripHTML(toValidUTF8(req.formValue("topic_new")));
  // A new topic name is stripped of HTML; one longer than kMaxTopicRunes is ignored rather than
  // refused, which leaves only topic_id.
  if (!topicNew.empty() && runeCount(topicNew) <= kMaxTopicRunes) d.topicName = topicNew;
  // A userId of 0 marks a post made without an account.
  d.userId = *user ? (*user)->ID : 0;
  d.ip = c.ip();
  d.fingerprint = c.fingerprint();
  d.isAdmin = guard->isAdmin;
  d.badges = std::move(guard->badges);

  auto post = publish(c, d);
  if (!post) return std::unexpected(post.error());
  stored.keep();
  // A held post is shown to its author through the ticket in the address.
  const std::string to =
      post->held ? fmt::format("/post/{}?held={}", post->id, heldTicket(c.svc(), post->id)) : std::string("/");
  // Script requests get JSON with the target and the id, plus held and a message when the post
  // awaits review; other requests get a 303 to the same target.
  if (c.isXHR()) {
    Map out{{"redirect", Value(to)}, {"id", Value(post->id)}};
    if (post->held) {
      out.emplace("held", Value(true));
      out.emplace("msg", Value(kHeldMsg));
    }
    return okJSON(c.res, std::move(out));
  }
  c.res.redirect(303, to);
  return {};
}

}  // namespace mq::web
