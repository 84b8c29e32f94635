#pragma once
// After a post exists: likes, comments, editing, deletion with its
// cascade, and profiles.
#include <optional>
#include <string>

#include "db/models.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::web {

// The post whatever its status; nothing when missing.
std::optional<Post> loadPost(int64_t id);

struct LikeResult {
  int64_t count = 0;
  bool liked = false;
};
// Adds or removes the like of `fingerprint`; nothing changes without one.
LikeResult toggleLike(int64_t postId, const std::string& fingerprint);

struct CommentResult {
  int64_t id = 0;
  std::string error;  // empty on success
};
CommentResult addComment(int64_t postId, std::string nickname, const std::string& content,
                         const std::string& fingerprint, const std::optional<User>& user);

// Removes a post with its files, comments, media rows and likes.
void deletePostCascade(int64_t postId);

void PostEdit(http::Request& req, http::Response& res);
void PostEditSave(http::Request& req, http::Response& res);
void PostDelete(http::Request& req, http::Response& res);
void Profile(http::Request& req, http::Response& res);

}  // namespace mq::web
