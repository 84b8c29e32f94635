#pragma once
// After a post exists: likes, comments, editing, deletion with its
// cascade, and profiles.
#include <optional>
#include <string>

#include "db/models.h"
#include "web/context.h"

namespace mq::web {

// The post whatever its status; nothing when missing.
Outcome<std::optional<Post>> loadPost(db::Executor& db, int64_t id);

struct LikeResult {
  int64_t count = 0;
  bool liked = false;
};
// Adds or removes the like of `fingerprint`; nothing changes without one.
// The row and like_count change in one transaction, the counter by the
// rows that changed, so it stays equal to the rows; a second like from the
// same fingerprint finds the row (unique index) and takes it back.
Outcome<LikeResult> toggleLike(Ctx& c, int64_t postId, const std::string& fingerprint);

// Checks and stores a comment (content and nickname are cleaned here) with
// the client's address and fingerprint, so a poster's comments can be
// found again for a ban. Refusals (400 unless noted): "评论需为 1-500 字",
// "帖子不存在或不可见", the AI's 503 / verdict (or a hold under the review
// mode, review.h: the comment is stored with status 2 and does not count
// in comment_count until approved), then the insert.
struct CommentAdded {
  int64_t id = 0;
  bool held = false;
};
Outcome<CommentAdded> addComment(Ctx& c, int64_t postId, std::string nickname, std::string_view content,
                            const std::optional<User>& user);

// Removes a post with its comments, media rows and likes in one
// transaction and, once it has committed, the files no other post still
// references. A database error leaves the rows as they were and is returned
// (the caller answers 503, never "deleted"); a file that cannot be removed is
// only logged.
Status deletePostCascade(db::Database& db, int64_t postId);

Done PostEdit(Ctx& c);
Done PostEditSave(Ctx& c);
Done PostDelete(Ctx& c);
Done Profile(Ctx& c);

}  // namespace mq::web
