#pragma once
// Removing content and banning its authors: the row work shared by the
// back office, the post owner's delete and the AI patrol.
//
// Files are never touched here: a post's media rows go inside the caller's
// transaction, and the caller removes the files that `unreferencedPaths`
// names only after that transaction has committed, so a rolled-back delete
// never leaves a post pointing at a missing file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/database.h"

namespace mq::db {

// Deletes the post's comments, media rows and likes, then the post, on `tx`
// (meant to be a transaction). Returns the media paths the post had (empty
// ones left out). The first failing statement's error is returned; the
// caller's transaction then rolls everything back.
Result<std::vector<std::string>> deletePostRows(Executor& tx, int64_t postId);

// Of `paths`, those that no media row references any more (an older API
// client may have attached one file to two posts). A path whose count
// cannot be read is kept, never removed.
std::vector<std::string> unreferencedPaths(Executor& db, const std::vector<std::string>& paths);

// Adds the ban (btype "ip" or "fingerprint") unless the pair exists; an
// empty value adds nothing. Returns whether a row was added.
Result<bool> insertBan(Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now);

// Sets the post's like_count and comment_count from its rows: every like,
// and only visible (status 1) comments, since hidden and held ones are not
// shown with it.
Status recountPost(Executor& tx, int64_t postId);

// Held content (status 2) waits for a moderator. `target` is "post" or
// "comment". Approving makes it visible (a comment then counts in its
// post's comment_count); rejecting deletes it (a post with its rows, as
// deletePostRows, returning its media paths). Both touch only rows still
// held and return whether one was.
Result<bool> approveHeld(Executor& tx, std::string_view target, int64_t id);
Result<std::optional<std::vector<std::string>>> rejectHeld(Executor& tx, std::string_view target, int64_t id);

// Everything one poster left, found by address and/or fingerprint (an
// empty value matches nothing): posts and comments by either, likes by
// fingerprint (likes keep no address).
struct Authored {
  std::string ip, fingerprint;
};
struct AuthoredCounts {
  int64_t posts = 0, comments = 0, likes = 0;
};
Result<AuthoredCounts> countAuthored(Executor& db, const Authored& who);
// Hides (status 0) or deletes the poster's posts and comments and deletes
// their likes, on `tx`; the like and comment counts of every post that
// keeps living are recomputed. Returns the media paths of deleted posts
// (for unreferencedPaths after the commit).
Result<std::vector<std::string>> removeAuthored(Executor& tx, const Authored& who, bool hideOnly);

}  // namespace mq::db
