/*
 * Row-level deletion, moderation and ban helpers that run on a caller's Executor, usually inside
 * its transaction. Each content-changing function ends with noteContentChange on the same executor
 * and returns its failure, so a write cannot succeed without it. Deletions hand media paths back
 * to the caller instead of removing files. removeAuthored builds on deletePostRows and
 * recountPost, and authoredWhere supplies the poster-matching condition shared with countAuthored.
 */
#include "db/content.h"

#include "db/generation.h"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace mq::db {

Result<std::vector<std::string>> deletePostRows(Executor& tx, int64_t postId) {
  // Paths are read before the media rows are deleted, since afterwards they are gone.
  auto rows = tx.query("SELECT IFNULL(path,'') AS path FROM medias WHERE post_id=?", postId);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> paths;
  for (const auto& r : *rows)
    if (auto p = r.getText("path"); !p.empty()) paths.push_back(std::move(p));
  // Dependent rows are deleted first and the post row last.
  for (std::string_view sql : {"DELETE FROM comments WHERE post_id=?", "DELETE FROM medias WHERE post_id=?",
                               "DELETE FROM likes WHERE post_id=?", "DELETE FROM posts WHERE id=?"}) {
    if (auto r = tx.exec(sql, postId); !r) return std::unexpected(r.error());
  }
  if (auto st = noteContentChange(tx); !st) return std::unexpected(st.error());
  return paths;
}

std::vector<std::string> unreferencedPaths(Executor& db, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto row = db.queryRow("SELECT COUNT(1) AS n FROM medias WHERE path=?", p);
    // A query error skips the path, so the file is kept; no row or a count of 0 marks it
    // unreferenced.
    if (row && (!*row || (**row).getInt("n") == 0)) out.push_back(p);
  }
  return out;
}

Result<bool> insertBan(Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now) {
  if (bvalue.empty()) return false;
  // The NOT EXISTS guard turns a repeated ban into zero affected rows, so the result is false; the
  // one-row seed subquery gives the SELECT its source row.
  auto r = db.exec(
      "INSERT INTO bans(btype,bvalue,created_at) SELECT ?,?,? FROM (SELECT 1 AS one) AS seed "
      "WHERE NOT EXISTS (SELECT 1 FROM bans WHERE btype=? AND bvalue=?)",
      btype, bvalue, now, btype, bvalue);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected > 0;
}

namespace {

// The condition matching a poster's rows in a table with ip and fingerprint
// columns, and its arguments; "1=0" when both values are empty.
std::pair<std::string, std::vector<Param>> authoredWhere(const Authored& who, bool withIp) {
  std::string cond;
  std::vector<Param> args;
  if (withIp && !who.ip.empty()) {
    cond = "ip=?";
    args.emplace_back(who.ip);
  }
  if (!who.fingerprint.empty()) {
    cond += cond.empty() ? "fingerprint=?" : " OR fingerprint=?";
    args.emplace_back(who.fingerprint);
  }
  if (cond.empty()) cond = "1=0";
  return {"(" + cond + ")", std::move(args)};
}

Result<int64_t> countWhere(Executor& db, std::string_view table, const Authored& who, bool withIp) {
  auto [cond, args] = authoredWhere(who, withIp);
  auto rows = db.queryParams(fmt::format("SELECT COUNT(1) AS n FROM {} WHERE {}", table, cond), args);
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : (*rows)[0].getInt("n");
}

}  // namespace

Status recountPost(Executor& tx, int64_t postId) {
  // The counts are rebuilt from the rows rather than adjusted, so they come out right whatever
  // changed before.
  auto r = tx.exec(
      "UPDATE posts SET like_count=(SELECT COUNT(1) FROM likes WHERE post_id=?), "
      "comment_count=(SELECT COUNT(1) FROM comments WHERE post_id=? AND status=1) WHERE id=?",
      postId, postId, postId);
  if (!r) return std::unexpected(r.error());
  return noteContentChange(tx);
}

Result<bool> approveHeld(Executor& tx, std::string_view target, int64_t id) {
  if (target == "post") {
    auto r = tx.exec("UPDATE posts SET status=1 WHERE id=? AND status=2", id);
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 0) return false;
    if (auto st = noteContentChange(tx); !st) return std::unexpected(st.error());
    return true;
  }
  // Any target other than "post" is taken as a comment; its post_id is read first, while the
  // status 2 condition still matches it.
  auto row = tx.queryRow("SELECT post_id FROM comments WHERE id=? AND status=2", id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  if (auto r = tx.exec("UPDATE comments SET status=1 WHERE id=?", id); !r) return std::unexpected(r.error());
  // Incrementing agrees with recountPost, which counts only status 1 comments, so the held comment
  // was not counted before.
  if (auto r = tx.exec("UPDATE posts SET comment_count=comment_count+1 WHERE id=?", (**row).getInt("post_id")); !r)
    return std::unexpected(r.error());
  if (auto st = noteContentChange(tx); !st) return std::unexpected(st.error());
  return true;
}

Result<std::optional<std::vector<std::string>>> rejectHeld(Executor& tx, std::string_view target, int64_t id) {
  using Out = std::optional<std::vector<std::string>>;
  if (target == "post") {
    auto row = tx.queryRow("SELECT COUNT(1) AS n FROM posts WHERE id=? AND status=2", id);
    if (!row) return std::unexpected(row.error());
    if (!*row || (**row).getInt("n") == 0) return Out();
    auto paths = deletePostRows(tx, id);
    if (!paths) return std::unexpected(paths.error());
    return Out(std::move(*paths));
  }
  // A held comment never counted in comment_count, so deleting it needs no recount.
  auto r = tx.exec("DELETE FROM comments WHERE id=? AND status=2", id);
  if (!r) return std::unexpected(r.error());
  if (r->rowsAffected == 0) return Out();
  // An engaged but empty vector tells a rejected comment, which has no media, apart from nothing
  // held.
  return Out(std::vector<std::string>());
}

Result<AuthoredCounts> countAuthored(Executor& db, const Authored& who) {
  AuthoredCounts n;
  auto posts = countWhere(db, "posts", who, true);
  if (!posts) return std::unexpected(posts.error());
  auto comments = countWhere(db, "comments", who, true);
  if (!comments) return std::unexpected(comments.error());
  auto likes = countWhere(db, "likes", who, false);
  if (!likes) return std::unexpected(likes.error());
  n.posts = *posts;
  n.comments = *comments;
  n.likes = *likes;
  return n;
}

Result<std::vector<std::string>> removeAuthored(Executor& tx, const Authored& who, bool hideOnly) {
  std::vector<std::string> paths;
  std::set<int64_t> touched;  // posts whose counts change
  auto [pc, pargs] = authoredWhere(who, true);
  auto [lc, largs] = authoredWhere(who, false);
  // Own post ids and touched post ids are read before any delete, since the deletes remove the
  // rows they come from.
  auto own = tx.queryParams("SELECT id FROM posts WHERE " + pc, pargs);
  if (!own) return std::unexpected(own.error());
  std::set<int64_t> ownIds;
  for (const auto& r : *own) ownIds.insert(r.getInt("id"));
  for (std::string_view table : {"comments", "likes"}) {
    const auto& [cond, args] = table == "likes" ? std::pair{lc, largs} : std::pair{pc, pargs};
    auto rows = tx.queryParams(fmt::format("SELECT DISTINCT post_id FROM {} WHERE {}", table, cond), args);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) touched.insert(r.getInt("post_id"));
  }
  // Likes are deleted in both modes; only posts and comments can be hidden.
  if (auto r = tx.execParams("DELETE FROM likes WHERE " + lc, largs); !r) return std::unexpected(r.error());
  if (hideOnly) {
    if (auto r = tx.execParams("UPDATE comments SET status=0 WHERE " + pc, pargs); !r) return std::unexpected(r.error());
    if (auto r = tx.execParams("UPDATE posts SET status=0 WHERE " + pc, pargs); !r) return std::unexpected(r.error());
  } else {
    if (auto r = tx.execParams("DELETE FROM comments WHERE " + pc, pargs); !r) return std::unexpected(r.error());
    for (int64_t id : ownIds) {
      auto gone = deletePostRows(tx, id);
      if (!gone) return std::unexpected(gone.error());
      paths.insert(paths.end(), gone->begin(), gone->end());
    }
  }
  for (int64_t id : touched) {
    // Deleted own posts no longer exist and are skipped; hidden ones are still recounted, since
    // their likes were removed.
    if (!hideOnly && ownIds.contains(id)) continue;
    if (auto s = recountPost(tx, id); !s) return std::unexpected(s.error());
  }
  if (auto st = noteContentChange(tx); !st) return std::unexpected(st.error());
  return paths;
}

}  // namespace mq::db
