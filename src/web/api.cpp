/*
 * Implements the JSON API handlers and the captcha endpoint. Read paths check visibility and serve
 * post listings from a cache. Write paths check fingerprint bans and flood limits before touching
 * the database. Creating a post reads the body strictly with readPostBody and validates the text
 * and media. It then builds a Draft, runs guardCompose, the duplicate check and the flood check,
 * and passes the draft to publish; a held result is answered with kHeldMsg.
 */
#include "web/api.h"

#include <fmt/format.h>


#include "core/identity.h"
#include "media/upload.h"
#include "web/compose.h"
#include "web/content_cache.h"
#include "web/feed.h"
#include "web/flood.h"
#include "web/interact.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"
#include "web/publish.h"
#include "web/render.h"
#include "web/review.h"

namespace mq::web {
namespace {

// Publishing and uploading: an active API key (the signed-in user, if any,
// rides along) or a signed-in user.
Outcome<const User*> requireWriter(Ctx& c, std::string_view refusal) {
  // The key and the user are both looked up first, and either lookup failing is a fault. Only when
  // both are absent is the caller refused with 401. With a key alone, the result is a null user.
  auto key = c.apiKey();
  if (!key) return std::unexpected(key.error());
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  if (!*key && !*user) return refuse(401, std::string(refusal));
  return *user;
}

// The body of POST /api/v1/posts, read strictly: a member that is present
// must have its type.
struct PostBody {
  std::string content, nickname, topic, adminUser, adminPass;
  std::vector<std::string> images, videos;
};

std::optional<PostBody> readPostBody(const Value& b) {
  if (!b.isMap()) return std::nullopt;
  PostBody out;
  // A missing or null member keeps the empty default; a member that is not a string fails the
  // whole body. Strings are forced to valid UTF-8.
  auto text = [&](std::string_view k, std::string& to) {
    const Value& v = b.get(k);
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    to = toValidUTF8(v.asString());
    return true;
  };
  // A missing list stays empty, and any element that is not a string fails the body. Elements are
  // kept as given; upload paths are checked later against stored uploads.
  auto texts = [&](std::string_view k, std::vector<std::string>& to) {
    const Value& v = b.get(k);
    if (v.isNull()) return true;
    if (!v.isList()) return false;
    for (const auto& e : v.asList()) {
      if (!e.isString()) return false;
      to.push_back(e.asString());
    }
    return true;
  };
  // The first member of the wrong type ends reading, and the caller answers 400.
  if (!text("content", out.content) || !text("nickname", out.nickname) || !text("topic", out.topic) ||
      !text("admin_user", out.adminUser) || !text("admin_pass", out.adminPass) || !texts("images", out.images) ||
      !texts("videos", out.videos))
    return std::nullopt;
  return out;
}

}  // namespace

Done CaptchaJSON(Ctx& c) {
  Captcha k = c.svc().newCaptcha();
  JSON(c.res, 200, Value(Map{{"id", Value(k.id)}, {"svg", Value(k.svg)}}));
  return {};
}

Done APIListPosts(Ctx& c) {
  // A missing or unparsable before or limit becomes 0. A limit outside 1..30 falls back to 10; for
  // example, limit=50 gives 10 and limit=0 gives 10.
  int64_t before = parseInt64(c.req.query("before")).value_or(0);
  int64_t limit = parseInt64(c.req.query("limit")).value_or(0);
  if (limit <= 0 || limit > 30) limit = 10;
  const std::string topic = c.req.query("topic");
  // With app plugins loaded, the cards pass through their filters, so the plain byte cache further
  // down is not used.
  if (plugin::HasApps()) {
    auto filtered = [&](http::Response& res) -> Done {
      auto cards = fetchCards(c.db(), before, limit, topic);
      if (!cards) return std::unexpected(cards.error());
      List posts;
      posts.reserve(cards->size());
      for (const auto& k : *cards) posts.push_back(k.toAPI());
      return okJSON(res, Map{{"posts", Value(std::move(posts))}});
    };
    // Apps see no visitor in these filters, but a handler may still answer
    // differently each time (a clock, its own data): only when every one of
    // them is declared pure is the answer kept, under the registrations'
    // version as well, and never when one of them failed (the answer then
    // lacks that app's change).
    auto version = plugin::PureFiltersVersion({"filter.post.visible", "filter.card", "filter.api.response"});
    // No version means some filter is not declared pure, so the answer is built fresh on every
    // request.
    if (!version) return filtered(c.res);
    auto body = cachedContent(c, fmt::format("api-posts-apps|{}|{}|{}|{}", *version, before, limit, topic),
                              [&]() -> Outcome<Made> {
                                // Reading the miss counter before and after the build shows
                                // whether any filter failed during it. The answer is marked as
                                // keepable only when the count did not move.
                                const uint64_t misses = plugin::FilterMisses();
                                http::Response made;
                                if (Done ok = filtered(made); !ok) return std::unexpected(ok.error());
                                std::string out = made.body();
                                size_t bytes = out.size();
                                return Made{Value(std::move(out)), bytes, plugin::FilterMisses() == misses};
                              });
    if (!body) return std::unexpected(body.error());
    c.res.json(200, body->asString());
    return {};
  }
  // The same bytes for every visitor: the whole answer is kept (the key
  // ends with the topic, so it cannot run into the numbers before it).
  auto body = cachedText(c, fmt::format("api-posts|{}|{}|{}", before, limit, topic), [&]() -> Outcome<std::string> {
    auto cards = fetchCards(c.db(), before, limit, topic);
    if (!cards) return std::unexpected(cards.error());
    // What okJSON writes for {"ok":true,"posts":[…]}.
    std::string out = "{\"ok\":true,\"posts\":[";
    out.reserve(cards->size() * 1024);
    for (size_t i = 0; i < cards->size(); ++i) {
      if (i) out += ',';
      (*cards)[i].appendAPIJSON(out);
    }
    out += "]}\n";
    return out;
  });
  if (!body) return std::unexpected(body.error());
  // The cached bytes are sent as they are. The JSON content type is set by hand so the headers
  // match what okJSON would send.
  c.res.setStatus(200);
  c.res.headers().set("Content-Type", "application/json; charset=utf-8");
  c.res.setSharedBody(std::move(*body));
  return {};
}

Done APIGetPost(Ctx& c) {
  int64_t id = pathInt64(c.req, "id");
  // Visibility is checked first, so a hidden post gets the same 404 as a missing one. singleCard
  // can still find no card, which also gives 404.
  auto visible = isVisible(c.db(), id);
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return refuse(404, "帖子不存在或不可见");
  auto card = singleCard(c.db(), id);
  if (!card) return std::unexpected(card.error());
  if (!*card) return refuse(404, "帖子不存在或不可见");
  List comments = commentMaps((*card)->Comments);
  return okJSON(c.res, Map{{"post", (*card)->toAPI()}, {"comments", Value(std::move(comments))}});
}

Done APILike(Ctx& c) {
  int64_t id = pathInt64(c.req, "id");
  auto visible = isVisible(c.db(), id);
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return refuse(404, "帖子不存在或不可见");
  if (Done ok = checkFlood(c, FloodAction::Like); !ok) return ok;
  // The browser fingerprint identifies the liker. Without one, a signed-in user counts as "u" plus
  // their id (for example u42), and with neither the like is refused.
  std::string who = c.fingerprint();
  if (who.empty()) {
    auto u = c.user();
    if (!u) return std::unexpected(u.error());
    if (*u) who = "u" + std::to_string((*u)->ID);
  }
  if (who.empty()) return refuse(400, "无法识别点赞身份，请刷新页面后重试");
  auto r = toggleLike(c, id, who);
  if (!r) return std::unexpected(r.error());
  return okJSON(c.res, Map{{"likes", Value(r->count)}, {"liked", Value(r->liked)}});
}

Done APIComment(Ctx& c) {
  // A banned fingerprint is refused before the user lookup and the flood check.
  auto banned = isFingerprintBanned(c);
  if (!banned) return std::unexpected(banned.error());
  if (*banned) return refuse(403, "您的浏览器指纹已被封禁");
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  if (Done ok = checkFlood(c, FloodAction::Comment); !ok) return ok;
  // The content is forced to valid UTF-8 and stripped of HTML before plugins filter it; the
  // nickname is only stripped of HTML.
  std::string content =
      plugin::ApplyFilterStr("filter.content", StripHTML(toValidUTF8(c.req.formValue("content"))));
  auto id = addComment(c, formInt64(c.req, "post_id"), StripHTML(c.req.formValue("nickname")), content,
                       *user ? std::optional<User>(**user) : std::nullopt);
  if (!id) return std::unexpected(id.error());
  // A held comment is stored but awaits review, and the answer says so with kHeldMsg.
  if (id->held) return okJSON(c.res, Map{{"id", Value(id->id)}, {"held", Value(true)}, {"msg", Value(kHeldMsg)}});
  return okJSON(c.res, Map{{"id", Value(id->id)}});
}

Done APITopics(Ctx& c) {
  auto topics = listTopics(c);
  if (!topics) return std::unexpected(topics.error());
  return okJSON(c.res, Map{{"topics", Value(std::move(*topics))}});
}

Done APIReport(Ctx& c) {
  int64_t postId = formInt64(c.req, "post_id");
  std::string reason = StripHTML(toValidUTF8(c.req.formValue("reason")));
  // Only existence is checked, not visibility, so a report can be filed on a hidden post.
  auto row = c.db().queryRow("SELECT COUNT(1) AS n FROM posts WHERE id=?", postId);
  if (!row) return dbFault(row.error(), "查询帖子失败");
  if (!*row || (**row).getInt("n") == 0) return refuse(404, "帖子不存在");
  // The flood check runs only once the post is known to exist.
  if (Done ok = checkFlood(c, FloodAction::Report); !ok) return ok;
  // New reports start with status 0 and record the reporter's address and the service clock.
  if (auto ins = c.db().exec("INSERT INTO reports(post_id,reason,reporter_ip,status,created_at) VALUES(?,?,?,0,?)",
                             postId, reason, c.ip(), c.svc().now());
      !ins)
    return dbFault(ins.error(), "举报写入失败");
  plugin::Emit("report_created", Map{{"post_id", Value(postId)}, {"reason", Value(reason)}});
  return okJSON(c.res, Map{{"msg", Value("举报已提交，感谢您的监督")}});
}

Done APICreatePost(Ctx& c) {
  auto user = requireWriter(c, "请先登录或携带 API Key");
  if (!user) return std::unexpected(user.error());
  // The key is looked up again to learn whether it was the credential used, which picks the flood
  // bucket below.
  auto apiKeyUsed = c.apiKey();
  if (!apiKeyUsed) return std::unexpected(apiKeyUsed.error());
  auto banned = isFingerprintBanned(c);
  if (!banned) return std::unexpected(banned.error());
  if (*banned) return refuse(403, "您的浏览器指纹已被封禁");
  // A body the server could not read whole is answered like malformed JSON.
  if (c.req.bodyProblem() != http::BodyProblem::None) return refuse(400, "JSON 格式错误");
  auto json = parseJSON(c.req.body());
  if (!json) return refuse(400, "JSON 格式错误");
  auto body = readPostBody(*json);
  if (!body) return refuse(400, "JSON 格式错误");

  auto text = readDraftText(body->content, body->nickname);
  if (!text) return std::unexpected(text.error());
  if (body->images.size() > kMaxImages || body->videos.size() > kMaxVideos)
    return refuse(400, "图片最多15张、视频最多3个");
  // Each path must be a stored upload of its list's kind, and the first bad path is named in the
  // 400.
  for (const auto& [list, kind] : {std::pair{&body->images, media::MediaKind::Image},
                                   std::pair{&body->videos, media::MediaKind::Video}}) {
    for (const auto& url : *list)
      if (!media::isStoredUpload(url, kind)) return refuse(400, "图片或视频地址无效: " + url);
  }

  Draft d;
  d.source = DraftSource::Api;
  d.content = std::move(text->content);
  d.nickname = std::move(text->nickname);
  // guardCompose receives the nickname and the trimmed admin credentials; its isAdmin and badges
  // results go into the draft.
  auto guard = guardCompose(c, d.nickname, std::string(trimSpace(body->adminUser)), body->adminPass);
  if (!guard) return std::unexpected(guard.error());
  d.topicName = StripHTML(body->topic);
  // 0 stands for no user, as when only a key was sent.
  d.userId = *user ? (*user)->ID : 0;
  d.ip = c.ip();
  d.fingerprint = c.fingerprint();
  d.isAdmin = guard->isAdmin;
  d.badges = std::move(guard->badges);
  d.images = std::move(body->images);
  d.videos = std::move(body->videos);
  // A key is an integration posting for many people: it has its own limit
  // instead of the per-address one.
  const bool exempt = guard->isAdmin == 1;
  // An administrator's post skips both the duplicate check and the flood limit.
  if (auto ok = checkDuplicate(c, d.content, exempt); !ok) return ok;
  // With a key, the flood limit is counted per key value under ApiPost; otherwise it is counted
  // under Post with an empty key.
  std::string key(c.req.header("X-API-Key"));
  if (auto ok = *apiKeyUsed ? checkFlood(c, FloodAction::ApiPost, key, exempt)
                            : checkFlood(c, FloodAction::Post, {}, exempt);
      !ok)
    return ok;
  auto post = publish(c, d);
  if (!post) return std::unexpected(post.error());
  // A held post is stored but awaits review, and the answer carries kHeldMsg.
  if (post->held) return okJSON(c.res, Map{{"id", Value(post->id)}, {"held", Value(true)}, {"msg", Value(kHeldMsg)}});
  return okJSON(c.res, Map{{"id", Value(post->id)}});
}

Done APIUpload(Ctx& c) {
  auto user = requireWriter(c, "请携带 API Key");
  if (!user) return std::unexpected(user.error());
  auto files = c.req.files("file");
  // Only the first file of the field is stored. It is stored as a video when its declared content
  // type starts with video/, and as an image otherwise.
  if (c.req.bodyProblem() != http::BodyProblem::None || files.empty()) return refuse(400, "缺少文件字段 file");
  const auto& f = files.front();
  auto url = storeUpload(f, f.contentType.starts_with("video/") ? media::MediaKind::Video : media::MediaKind::Image);
  if (!url) return std::unexpected(url.error());
  return okJSON(c.res, Map{{"url", Value(*url)}});
}

}  // namespace mq::web
