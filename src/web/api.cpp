#include "web/api.h"

#include "ai/client.h"
#include "core/clock.h"
#include "core/identity.h"
#include "db/database.h"
#include "media/upload.h"
#include "web/compose.h"
#include "web/feed.h"
#include "web/interact.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {

ApiAuth apiAuth(const http::Request& req) {
  ApiAuth a;
  a.user = CurrentUser(req);
  a.allowed = HasAPIKey(req) || a.user.has_value();
  return a;
}

void CaptchaJSON(http::Request&, http::Response& res) {
  Captcha c = NewCaptcha();
  JSON(res, 200, Value(Map{{"id", Value(c.id)}, {"svg", Value(c.svg)}}));
}

void APIListPosts(http::Request& req, http::Response& res) {
  int64_t before = parseInt64(req.query("before")).value_or(0);
  int64_t limit = parseInt64(req.query("limit")).value_or(0);
  if (limit <= 0 || limit > 30) limit = 10;
  auto cards = fetchCards(before, limit, req.query("topic"));
  Value posts;  // null when the page is empty, as the feed always answered
  if (!cards.empty()) {
    List l;
    l.reserve(cards.size());
    for (const auto& c : cards) l.push_back(c.toAPI());
    posts = Value(std::move(l));
  }
  okJSON(res, Map{{"posts", posts}});
}

void APIGetPost(http::Request& req, http::Response& res) {
  int64_t id = pathInt64(req, "id");
  if (!isVisible(id)) return failJSON(res, 404, "帖子不存在或不可见");
  auto card = singleCard(id);
  if (!card) return failJSON(res, 404, "帖子不存在或不可见");
  okJSON(res, Map{{"post", card->toAPI()}, {"comments", Value(allComments(id))}});
}

void APILike(http::Request& req, http::Response& res) {
  int64_t id = pathInt64(req, "id");
  if (QueryInt("SELECT COUNT(1) FROM posts WHERE id=? AND status=1", id) == 0)
    return failJSON(res, 404, "帖子不存在或不可见");
  std::string who = FingerprintOf(req);
  if (who.empty()) {
    if (auto u = CurrentUser(req)) who = "u" + std::to_string(u->ID);
  }
  if (who.empty()) return failJSON(res, 400, "无法识别点赞身份，请刷新页面后重试");
  LikeResult r = toggleLike(id, who);
  okJSON(res, Map{{"likes", Value(r.count)}, {"liked", Value(r.liked)}});
}

void APIComment(http::Request& req, http::Response& res) {
  std::string fp = FingerprintOf(req);
  if (IsFingerprintBanned(fp)) return failJSON(res, 403, "您的浏览器指纹已被封禁");
  std::string content = plugin::ApplyFilterStr("filter.content", StripHTML(req.formValue("content")));
  CommentResult r = addComment(formInt64(req, "post_id"), StripHTML(req.formValue("nickname")), content, fp,
                               CurrentUser(req));
  if (!r.error.empty()) return failJSON(res, 400, r.error);
  okJSON(res, Map{{"id", Value(r.id)}});
}

void APITopics(http::Request&, http::Response& res) { okJSON(res, Map{{"topics", Value(listTopics())}}); }

void APIReport(http::Request& req, http::Response& res) {
  int64_t postId = formInt64(req, "post_id");
  std::string reason = StripHTML(req.formValue("reason"));
  if (QueryInt("SELECT COUNT(1) FROM posts WHERE id=?", postId) == 0) return failJSON(res, 404, "帖子不存在");
  auto db = db::current();
  if (!db || !db->exec("INSERT INTO reports(post_id,reason,reporter_ip,status,created_at) VALUES(?,?,?,0,?)", postId,
                       reason, ClientIP(req), Now()))
    return failJSON(res, 500, "举报提交失败");
  plugin::Emit("report_created", Map{{"post_id", Value(postId)}, {"reason", Value(reason)}});
  okJSON(res, Map{{"msg", Value("举报已提交，感谢您的监督")}});
}

void APICreatePost(http::Request& req, http::Response& res) {
  ApiAuth auth = apiAuth(req);
  if (!auth.allowed) return failJSON(res, 401, "请先登录或携带 API Key");
  std::string fp(req.header("X-Fingerprint"));
  if (IsFingerprintBanned(fp)) return failJSON(res, 403, "您的浏览器指纹已被封禁");
  if (req.bodyProblem() != http::BodyProblem::None) return failJSON(res, 400, "JSON 格式错误");
  auto body = parseJSON(req.body());
  if (!body || !body->isMap()) return failJSON(res, 400, "JSON 格式错误");
  const Value& b = *body;
  auto text = [&](std::string_view k) { return b.get(k).isString() ? b.get(k).asString() : std::string(); };

  std::string content = plugin::ApplyFilterStr("filter.content", StripHTML(text("content")));
  size_t n = runeCount(content);
  if (n == 0 || n > 3000) return failJSON(res, 400, "帖子内容需为 1-3000 字");
  std::vector<std::string> images, videos;
  for (const auto& v : b.get("images").asList()) images.push_back(v.asString());
  for (const auto& v : b.get("videos").asList()) videos.push_back(v.asString());
  if (images.size() > 15 || videos.size() > 3) return failJSON(res, 400, "图片最多15张、视频最多3个");

  auto pc = ai::precheck(content, images, "AI API 预审失败");
  if (pc.kind == ai::PrecheckOutcome::Kind::Unavailable) return failJSON(res, 503, ai::kUnavailableMsg);
  if (pc.kind == ai::PrecheckOutcome::Kind::Violation) return failJSON(res, 422, "内容未通过自动审核：" + pc.reason);

  std::string nickname = StripHTML(text("nickname"));
  if (nickname.empty()) nickname = "匿名";
  std::string ip = ClientIP(req);
  GuardOutcome guard = guardCompose(nickname, std::string(trimSpace(text("admin_user"))), text("admin_pass"), ip);
  if (!guard.message.empty()) return failJSON(res, guard.status, guard.message);
  std::string topic = StripHTML(text("topic"));
  int64_t topicId = topic.empty() ? 0 : ensureTopic(topic);

  auto db = db::current();
  if (!db) return failJSON(res, 500, "发布失败");
  auto ins = db->exec(
      "INSERT INTO posts(user_id,nickname,content,topic_id,ip,fingerprint,status,is_admin,badges,created_at) "
      "VALUES(?,?,?,?,?,?,1,?,?,?)",
      auth.user ? auth.user->ID : 0, nickname, content, topicId, ip, fp, guard.isAdmin, BadgesJSON(guard.badges),
      Now());
  if (!ins) return failJSON(res, 500, "发布失败");
  int64_t postId = ins->lastInsertId;
  auto addMedia = [&](const std::vector<std::string>& paths, const char* type) {
    for (const auto& p : paths)
      if (p.rfind("/uploads/", 0) == 0)
        (void)db->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,?,?,?)", postId, type, p, Now());
  };
  addMedia(images, "image");
  addMedia(videos, "video");
  plugin::Emit("post_created",
               Map{{"post_id", Value(postId)}, {"nickname", Value(nickname)}, {"content", Value(content)}});
  okJSON(res, Map{{"id", Value(postId)}});
}

void APIUpload(http::Request& req, http::Response& res) {
  if (!apiAuth(req).allowed) return failJSON(res, 401, "请携带 API Key");
  auto files = req.files("file");
  if (req.bodyProblem() != http::BodyProblem::None || files.empty()) return failJSON(res, 400, "缺少文件字段 file");
  const auto& f = files.front();
  auto in = f.open();
  if (!in) return failJSON(res, 400, "缺少文件字段 file");
  auto url = f.contentType.rfind("video/", 0) == 0
                 ? media::SaveVideo(f.filename, static_cast<int64_t>(f.size), *in)
                 : media::SaveImage(f.filename, static_cast<int64_t>(f.size), *in);
  if (!url) return failJSON(res, 400, url.error().message());
  okJSON(res, Map{{"url", Value(*url)}});
}

}  // namespace mq::web
