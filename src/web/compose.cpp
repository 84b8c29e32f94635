#include "web/compose.h"

#include <algorithm>

#include "ai/client.h"
#include "core/clock.h"
#include "core/identity.h"
#include "db/database.h"
#include "db/models.h"
#include "db/settings.h"
#include "media/upload.h"
#include "web/admin_auth.h"
#include "web/feed.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {
namespace {

constexpr std::string_view kImageExts[] = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
constexpr std::string_view kVideoExts[] = {".mp4", ".webm", ".mov", ".m4v"};

std::string lowerExt(std::string_view name) {
  std::string e = media::fileExtension(name);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

template <size_t N>
bool contains(const std::string_view (&set)[N], std::string_view e) {
  return std::find(std::begin(set), std::end(set), e) != std::end(set);
}

// A filter's "require" member read as a flag.
bool flagOf(const Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isNumber()) return v.asDouble() != 0;
  if (v.isString()) return v.asString() == "1" || v.asString() == "true";
  return false;
}

}  // namespace

int64_t ensureTopic(const std::string& name) {
  int64_t id = QueryInt("SELECT id FROM topics WHERE name=?", name);
  if (id > 0) return id;
  auto db = db::current();
  if (!db) return 0;
  auto r = db->exec("INSERT INTO topics(name,created_at) VALUES(?,?)", name, Now());
  return r ? r->lastInsertId : 0;
}

GuardOutcome guardCompose(const std::string& nickname, const std::string& adminUser, const std::string& adminPass,
                          const std::string& clientIP) {
  GuardOutcome out;
  std::vector<std::string> badges = plugin::NicknameBadges(nickname);
  bool require = IsAdminNickname(nickname);
  std::string message;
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
  if (require) {
    if (adminTryBlocked(clientIP)) return {0, {}, 429, "验证失败次数过多，请 10 分钟后再试"};
    if (!verifyAdminCreds(adminUser, adminPass)) {
      adminTryFail(clientIP);
      return {0, {}, 403, message.empty() ? "该昵称为管理员专享，请填写正确的后台账号与密码" : message};
    }
    adminTryReset(clientIP);
    out.isAdmin = 1;
  }
  out.badges = MergeBadges({badges});
  return out;
}

void ComposePage(http::Request& req, http::Response& res) {
  bool requireLogin = GetSetting("require_login_post") == "1";
  if (requireLogin && !CurrentUser(req)) return res.redirect(302, "/login?next=/compose");
  std::vector<std::string> nicks = AdminNicknames();
  for (auto& n : plugin::GuardNicknames()) nicks.push_back(std::move(n));
  std::string joined;
  for (size_t i = 0; i < nicks.size(); ++i) joined += (i ? "," : "") + nicks[i];
  bool aiPrecheck = GetSetting("ai_precheck") == "1" && ai::aiConf().has_value();
  Render(res, req, "layout.html", "pg_compose",
         Map{{"topics", Value(listTopics())},
             {"requireLogin", Value(requireLogin)},
             {"maxImages", Value(15)},
             {"maxVideos", Value(3)},
             {"aiPrecheck", Value(aiPrecheck)},
             {"adminNicks", Value(joined)}});
}

void ComposeSubmit(http::Request& req, http::Response& res) {
  if (req.bodyProblem() != http::BodyProblem::None || !req.isMultipart())
    return failJSON(res, 400, "上传内容过大或表单无效");
  std::string fp = FingerprintOf(req);
  if (IsFingerprintBanned(fp)) return failJSON(res, 403, "您的浏览器指纹已被封禁");
  if (!VerifyCaptcha(req.formValue("captcha_id"), req.formValue("captcha_code")))
    return failJSON(res, 400, "验证码错误或已过期");

  std::string content = plugin::ApplyFilterStr("filter.content", StripHTML(req.formValue("content")));
  size_t n = runeCount(content);
  if (n == 0 || n > 3000) return failJSON(res, 400, "帖子内容需为 1-3000 字");
  std::string nickname = StripHTML(req.formValue("nickname"));
  if (runeCount(nickname) > 20) nickname = std::string(firstRunes(nickname, 20));

  auto user = CurrentUser(req);
  bool requireLogin = GetSetting("require_login_post") == "1";
  if (requireLogin) {
    if (!user) return failJSON(res, 401, "请先登录后发帖");
    nickname = "匿名";
  }
  if (nickname.empty()) nickname = "匿名";
  std::string ip = ClientIP(req);
  GuardOutcome guard = guardCompose(nickname, std::string(trimSpace(req.formValue("admin_user"))),
                                    req.formValue("admin_pass"), ip);
  if (!guard.message.empty()) return failJSON(res, guard.status, guard.message);

  auto images = req.files("images");
  auto videos = req.files("videos");
  if (images.size() > 15) return failJSON(res, 400, "图片最多上传 15 张");
  if (videos.size() > 3) return failJSON(res, 400, "视频最多上传 3 个");
  for (const auto& f : images) {
    std::string e = lowerExt(f.filename);
    if (!contains(kImageExts, e)) return failJSON(res, 400, "不支持的图片格式: " + e);
    if (static_cast<int64_t>(f.size) > media::kMaxImageBytes) return failJSON(res, 400, "单张图片不能超过 10MB");
  }
  for (const auto& f : videos) {
    std::string e = lowerExt(f.filename);
    if (!contains(kVideoExts, e)) return failJSON(res, 400, "不支持的视频格式: " + e);
    if (static_cast<int64_t>(f.size) > media::kMaxVideoBytes) return failJSON(res, 400, "单个视频不能超过 70MB");
  }

  std::vector<std::pair<std::string, std::string>> stored;  // (type, url)
  std::vector<std::string> imageURLs;
  for (const auto& f : images) {
    auto in = f.open();
    if (!in) return failJSON(res, 400, "读取上传文件失败");
    auto url = media::SaveImage(f.filename, static_cast<int64_t>(f.size), *in);
    if (!url) return failJSON(res, 400, url.error().message());
    imageURLs.push_back(*url);
    stored.emplace_back("image", *url);
  }
  for (const auto& f : videos) {
    auto in = f.open();
    if (!in) return failJSON(res, 400, "读取上传文件失败");
    auto url = media::SaveVideo(f.filename, static_cast<int64_t>(f.size), *in);
    if (!url) return failJSON(res, 400, url.error().message());
    stored.emplace_back("video", *url);
  }

  int64_t topicId = formInt64(req, "topic_id");
  std::string topicNew = StripHTML(req.formValue("topic_new"));
  if (!topicNew.empty() && runeCount(topicNew) <= 30) topicId = ensureTopic(topicNew);

  auto pc = ai::precheck(content, imageURLs, "AI 发帖预审失败");
  if (pc.kind == ai::PrecheckOutcome::Kind::Unavailable) return failJSON(res, 503, ai::kUnavailableMsg);
  if (pc.kind == ai::PrecheckOutcome::Kind::Violation)
    return failJSON(res, 422, "内容未通过自动审核：" + pc.reason + "，请修改后重新发布");

  auto db = db::current();
  if (!db) return failJSON(res, 500, "发布失败，请稍后重试");
  auto ins = db->exec(
      "INSERT INTO posts(user_id,nickname,content,topic_id,ip,fingerprint,status,is_admin,badges,created_at) "
      "VALUES(?,?,?,?,?,?,1,?,?,?)",
      user ? user->ID : 0, nickname, content, topicId, ip, fp, guard.isAdmin, BadgesJSON(guard.badges), Now());
  if (!ins) return failJSON(res, 500, "发布失败，请稍后重试");
  int64_t postId = ins->lastInsertId;
  for (const auto& [type, url] : stored)
    (void)db->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,?,?,?)", postId, type, url, Now());
  plugin::Emit("post_created",
               Map{{"post_id", Value(postId)}, {"nickname", Value(nickname)}, {"content", Value(content)}});
  if (isXHR(req)) return okJSON(res, Map{{"redirect", Value("/")}, {"id", Value(postId)}});
  res.redirect(303, "/");
}

}  // namespace mq::web
