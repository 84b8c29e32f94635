/*
 * Turns a submitted draft into a stored post. readDraftText cleans and bounds the text and
 * nickname, checkDraftMedia checks the counts and every file before any is saved, and storeUpload
 * writes one file and returns its URL. publish then screens the content, resolves the topic and
 * writes the post, its hold and its media in one transaction, emitting post_created only for a
 * post that is not held. ensureTopic finds or creates a topic by name and copes with another
 * request creating the same name, and passPrecheck turns a precheck outcome into a 503 or 422
 * answer. StoredUploads removes every URL it holds when it is destroyed.
 */
#include "web/publish.h"

#include "db/generation.h"

#include "ai/client.h"
#include "core/identity.h"
#include "core/utf8.h"
#include "db/models.h"
#include "media/upload.h"
#include "web/plugin_seams.h"
#include "web/review.h"

namespace mq::web {

Outcome<DraftText> readDraftText(std::string_view rawContent, std::string_view rawNickname) {
  DraftText t;
  // The content filter runs after cleaning and before the length check, so the limit applies to
  // the filtered text.
  t.content = plugin::ApplyFilterStr("filter.content", StripHTML(toValidUTF8(rawContent)));
  size_t n = runeCount(t.content);
  if (n == 0 || n > kMaxContentRunes) return refuse(400, "帖子内容需为 1-3000 字");
  t.nickname = StripHTML(toValidUTF8(rawNickname));
  if (runeCount(t.nickname) > kMaxNicknameRunes) t.nickname = std::string(firstRunes(t.nickname, kMaxNicknameRunes));
  // Stripping and truncation come before the default, so a nickname made only of tags becomes the
  // default name.
  if (t.nickname.empty()) t.nickname = "匿名";
  return t;
}

Done checkDraftMedia(std::span<const DraftFile> images, std::span<const DraftFile> videos) {
  // Counts are checked before any single file, so too many files answer 400 without any file being
  // checked.
  if (images.size() > kMaxImages) return refuse(400, "图片最多上传 15 张");
  if (videos.size() > kMaxVideos) return refuse(400, "视频最多上传 3 个");
  for (const auto& f : images)
    if (auto why = media::checkUpload(media::MediaKind::Image, f.filename, f.size)) return refuse(400, *why);
  for (const auto& f : videos)
    if (auto why = media::checkUpload(media::MediaKind::Video, f.filename, f.size)) return refuse(400, *why);
  return {};
}

Outcome<std::string> storeUpload(const http::FilePart& f, media::MediaKind kind) {
  auto in = f.open();
  if (!in) return internal("读取上传临时文件失败: " + f.filename, "文件保存失败，请稍后重试");
  auto url = kind == media::MediaKind::Image ? media::SaveImage(f.filename, static_cast<int64_t>(f.size), *in)
                                             : media::SaveVideo(f.filename, static_cast<int64_t>(f.size), *in);
  if (url) return *url;
  // Errors the uploader marks as its own are shown to the client as a 400 with their message; any
  // other failure becomes an internal error.
  if (media::isUploaderError(url.error())) return refuse(400, url.error().message());
  return internal("保存上传文件失败: " + url.error().message(), "文件保存失败，请稍后重试");
}

Outcome<int64_t> ensureTopic(db::Executor& db, const std::string& name, const std::string& now) {
  constexpr std::string_view kFind = "SELECT id FROM topics WHERE name=?";
  auto find = [&]() -> Outcome<int64_t> {
    auto row = db.queryRow(kFind, name);
    if (!row) return dbFault(row.error(), "查询话题失败");
    return *row ? (**row).getInt("id") : 0;
  };
  auto id = find();
  // Returns early on a database error or an id found; 0 means not found.
  if (!id || *id > 0) return id;
  auto ins = db.exec("INSERT INTO topics(name,created_at) VALUES(?,?)", name, now);
  if (ins) {
    if (auto st = db::noteContentChange(db); !st) return dbFault(st.error(), "创建话题失败");
    return ins->lastInsertId;
  }
  // Another request created the same name between our look-up and insert.
  if (db::isDuplicateKey(ins.error())) return find();
  return dbFault(ins.error(), "创建话题失败");
}

Done passPrecheck(std::string_view content, std::span<const std::string> images, std::string_view logPrefix,
                  std::string_view refusalTail) {
  auto pc = ai::precheck(content, images, logPrefix);
  // A failing precheck call is answered through dbFault, like a database error.
  if (!pc) return dbFault(pc.error());
  if (pc->kind == ai::PrecheckOutcome::Kind::Unavailable)
    return unavailable("AI 预审服务不可用", std::string(ai::kUnavailableMsg));
  if (pc->kind == ai::PrecheckOutcome::Kind::Violation)
    return refuse(422, "内容未通过自动审核：" + pc->reason + std::string(refusalTail));
  return {};
}

Outcome<Published> publish(Ctx& c, const Draft& d) {
  bool api = d.source == DraftSource::Api;
  auto screened = screen(c, d.content, d.images, api ? "AI API 预审失败" : "AI 发帖预审失败",
                         Refusal{422, "内容未通过自动审核：", api ? "" : "，请修改后重新发布"}, d.isAdmin == 1);
  if (!screened) return std::unexpected(screened.error());
  const int status = screened->hold ? kHeldStatus : 1;

  db::Database& db = c.db();
  const std::string now = c.svc().now();
  int64_t topicId = d.topicId;
  // A topic name, when given, replaces topicId with the found or created topic.
  if (!d.topicName.empty()) {
    auto t = ensureTopic(db, d.topicName, now);
    if (!t) return std::unexpected(t.error());
    topicId = *t;
  }

  int64_t postId = 0;
  // A refusal inside the transaction is carried out in `refused` while fail rolls it back, so the
  // caller gets the 400 and not a database fault.
  std::optional<Fault> refused;
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    if (api) {
      // A path may belong to one post only: deleting that post removes the file.
      for (const auto* list : {&d.images, &d.videos}) {
        for (const auto& url : *list) {
          auto row = tx.queryRow("SELECT COUNT(1) AS n FROM medias WHERE path=?", url);
          if (!row) return std::unexpected(row.error());
          if (*row && (**row).getInt("n") > 0) {
            refused = refuse(400, "图片或视频地址无效: " + url).error();
            return fail("refused");
          }
        }
      }
    }
    auto ins = tx.exec(
        "INSERT INTO posts(user_id,nickname,content,topic_id,ip,fingerprint,status,is_admin,badges,created_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)",
        d.userId, d.nickname, d.content, topicId, d.ip, d.fingerprint, status, d.isAdmin, BadgesJSON(d.badges), now);
    if (!ins) return std::unexpected(ins.error());
    postId = ins->lastInsertId;
    if (screened->hold) {
      // The hold is recorded in the same transaction as the post, so a held post always has its
      // record.
      if (auto h = recordHold(tx, "post", postId, screened->reason, now); !h) return h;
    }
    for (const auto& [list, type] : {std::pair{&d.images, "image"}, std::pair{&d.videos, "video"}}) {
      for (const auto& url : *list) {
        auto m = tx.exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,?,?,?)", postId, type, url, now);
        if (!m) return std::unexpected(m.error());
      }
    }
    // A held post is not shown until approved, and approval notes it then.
    if (!screened->hold) return db::noteContentChange(tx);
    return {};
  });
  // Checked before s, because a refusal also makes the transaction fail.
  if (refused) return std::unexpected(*refused);
  if (!s) return dbFault(s.error(), "发布帖子失败");
  // A held post returns without an event.
  if (screened->hold) return Published{postId, true};
  plugin::Emit("post_created",
               Map{{"post_id", Value(postId)}, {"nickname", Value(d.nickname)}, {"content", Value(d.content)}});
  return Published{postId, false};
}

StoredUploads::~StoredUploads() {
  for (const auto& url : urls_) media::RemoveUpload(url);
}

}  // namespace mq::web
