#pragma once
// One way to publish a post, shared by the compose form (POST /compose)
// and the open API (POST /api/v1/posts).
//
// A submission goes through three stages:
//   1. `readDraftText` / `checkDraftMedia` — pure checks of what was sent
//      (no server, no database, no files): content length, nickname cut,
//      number of pictures and videos, and (for form parts) each file's
//      extension and declared size, by the upload module's rules. Each
//      returns the first refusal in the order the form states them.
//   2. The caller's own steps (captcha, sign-in, nickname guard, storing
//      the form's files, or checking the API's upload paths).
//   3. `publish` — the AI pre-check, the topic (found or created, also
//      when another request creates the same new topic at the same moment),
//      the post row and its media rows in one transaction, and the
//      "post_created" event.
// Files a refused submission stored are removed (`StoredUploads`).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/request.h"
#include "media/upload.h"
#include "web/context.h"

namespace mq::web {

inline constexpr size_t kMaxContentRunes = 3000;
inline constexpr size_t kMaxNicknameRunes = 20;
inline constexpr size_t kMaxTopicRunes = 30;
inline constexpr size_t kMaxImages = 15;
inline constexpr size_t kMaxVideos = 3;

// Content and nickname of a draft, cleaned (StripHTML, the content filter,
// valid UTF-8) and checked: content 1–3000 characters ("帖子内容需为
// 1-3000 字"); the nickname cut to 20 characters, empty → "匿名".
struct DraftText {
  std::string content;
  std::string nickname;
};
Outcome<DraftText> readDraftText(std::string_view rawContent, std::string_view rawNickname);

// A file part as the form declared it.
struct DraftFile {
  std::string filename;
  int64_t size = 0;
};
// The form's media rules, in order: at most 15 pictures ("图片最多上传 15
// 张"), at most 3 videos ("视频最多上传 3 个"), then each picture and each
// video by checkUpload (upload.h). All are 400.
Done checkDraftMedia(std::span<const DraftFile> images, std::span<const DraftFile> videos);

// Stores one form part as a picture (normalised to WebP) or a video and
// returns its URL. The uploader's errors (size, format, undecodable) are
// 400 with the upload module's message; a storage failure is an inside
// failure whose path goes only to the log.
Outcome<std::string> storeUpload(const http::FilePart& part, media::MediaKind kind);

// Where a draft came from; decides the AI messages.
enum class DraftSource { Compose, Api };

// A post ready to be written.
struct Draft {
  DraftSource source = DraftSource::Compose;
  std::string content, nickname;
  int64_t userId = 0;
  std::string ip, fingerprint;
  int isAdmin = 0;
  std::vector<std::string> badges;
  int64_t topicId = 0;       // an existing topic id as sent (not checked)
  std::string topicName;     // when non-empty: find or create, replaces topicId
  std::vector<std::string> images, videos;  // stored URLs, in order
};

// AI pre-check (when on) under the review mode (review.h), topic, post +
// media rows in one transaction, then the event ("post_created" only when
// the post is visible; a held post gets it when approved). Returns the new
// post's id and whether it is held for review. Refusals: 503 (the AI
// service failed and the site refuses then), 422 (the AI's verdict); a
// database failure is Unavailable.
struct Published {
  int64_t id = 0;
  bool held = false;
};
Outcome<Published> publish(Ctx& c, const Draft& d);

// The pre-publication AI check of new text (a new post or an edit): passes,
// or 422 "内容未通过自动审核：<reason><tail>", 503 when the service is away and
// the policy is closed, 503 when its settings cannot be read.
Done passPrecheck(std::string_view content, std::span<const std::string> images, std::string_view logPrefix,
                  std::string_view refusalTail);

// The id of the topic with this name, created when missing. When the
// insert loses a race to another request creating the same name, the
// topic is looked up again.
Outcome<int64_t> ensureTopic(db::Executor& db, const std::string& name, const std::string& now);

// Files stored while handling one request; removed on destruction unless
// kept (the post that references them was written).
class StoredUploads {
 public:
  StoredUploads() = default;
  ~StoredUploads();
  StoredUploads(const StoredUploads&) = delete;
  StoredUploads& operator=(const StoredUploads&) = delete;

  void add(std::string url) { urls_.push_back(std::move(url)); }
  void keep() { urls_.clear(); }

 private:
  std::vector<std::string> urls_;
};

}  // namespace mq::web
