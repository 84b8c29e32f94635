#include "web/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "db/search_index.h"
#include "tmpl/template.h"
#include "web/feed.h"
#include "web/flood.h"
#include "web/render.h"

namespace mq::web {
namespace {

constexpr std::string_view kTooLong = "搜索内容不能超过 100 个字";
constexpr std::string_view kShortNotice = "搜索词少于 3 个字，只在最新的 2000 条帖子中查找";
constexpr std::string_view kNoIndexNotice = "本站未启用全文索引，只在最新的 2000 条帖子中查找";

struct Query {
  std::string text;
  std::string like;  // likeContains(text)
  std::string topic;
  int64_t before = 0;
  int64_t limit = 10;
};

struct Found {
  std::vector<Card> cards;
  std::vector<bool> commentHit;  // per card: its first comment is the match
  bool scanned = false;
  bool indexMissing = false;
};

// The one place every search passes before it costs anything: the
// client's search flood limit (administrators exempt).
Done admitSearch(Ctx& c) { return checkFlood(c, FloodAction::Search); }

// The trimmed query without control characters; refused past the limit.
Outcome<std::string> readQuery(Ctx& c) {
  std::string raw = toValidUTF8(c.req.query("q"));
  std::string q;
  q.reserve(raw.size());
  for (char ch : raw)
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) q += ch;
  q = std::string(trimSpace(q));
  if (runeCount(q) > kMaxQueryRunes) return refuse(400, std::string(kTooLong));
  return q;
}

// A post matches by its own text or by a visible comment's; the LIKE is the
// final word, so index candidates that only share trigrams drop out here.
constexpr std::string_view kConfirm =
    " AND (p.content LIKE ? ESCAPE '!' OR EXISTS (SELECT 1 FROM comments c WHERE c.post_id=p.id AND c.status=1 "
    "AND c.content LIKE ? ESCAPE '!'))";

Outcome<std::vector<int64_t>> idsOf(db::Executor& db, const std::string& sql, std::span<const db::Param> args) {
  auto rows = db.queryParams(sql, args);
  if (!rows) return dbFault(rows.error(), "搜索失败");
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.getInt("id"));
  return ids;
}

// The tail every matcher shares: `sql` selects candidate posts `p` (its
// "WHERE …" open, `args` bound so far); below `before`, confirmed
// (kConfirm), newest first by `key` (the post id as the candidates' source
// orders it, so a page stops early), one batch of q.limit.
Outcome<IdBatch> confirmedPage(db::Executor& db, std::string sql, std::vector<db::Param> args, const Query& q,
                               int64_t before, std::string_view key = "p.id") {
  if (before > 0) {
    sql += fmt::format(" AND {} < ?", key);
    args.emplace_back(before);
  }
  sql += fmt::format("{} ORDER BY {} DESC LIMIT ?", kConfirm, key);
  args.emplace_back(q.like);
  args.emplace_back(q.like);
  args.emplace_back(q.limit);
  auto ids = idsOf(db, sql, args);
  if (!ids) return std::unexpected(ids.error());
  IdBatch b;
  if (static_cast<int64_t>(ids->size()) >= q.limit) b.next = ids->back();
  b.ids = std::move(*ids);
  return b;
}

// Each *Batch function: matching visible posts below `before`, newest
// first, and where the next call goes on (IdBatch::next).

// The bounded scan: the newest kScanWindow visible posts (of the topic),
// whatever the page, each confirmed with LIKE on its text and comments.
Outcome<IdBatch> scanBatch(db::Executor& db, const Query& q, int64_t before) {
  std::string sql = "SELECT p.id AS id FROM (SELECT w.id FROM posts w";
  std::vector<db::Param> args;
  if (!q.topic.empty()) {
    sql += " JOIN topics wt ON wt.id=w.topic_id AND wt.name=?";
    args.emplace_back(q.topic);
  }
  sql += " WHERE w.status=1 ORDER BY w.id DESC LIMIT ?) win JOIN posts p ON p.id=win.id WHERE p.status=1";
  args.emplace_back(kScanWindow);
  return confirmedPage(db, std::move(sql), std::move(args), q, before);
}

// SQLite: one stream read newest post first straight from the FTS5 table
// (its rowids are post ids, and each row holds the post's text and its
// comments'), stopping after a page of confirmed hits.
Outcome<IdBatch> ftsBatch(db::Executor& db, const Query& q, int64_t before) {
  std::vector<db::Param> args;
  std::string sql = "SELECT p.id AS id FROM search_fts f JOIN posts p ON p.id=f.rowid";
  if (!q.topic.empty()) {
    sql += " JOIN topics t ON t.id=p.topic_id AND t.name=?";
    args.emplace_back(q.topic);
  }
  sql += " WHERE search_fts MATCH ? AND p.status=1";
  args.emplace_back(db::fts5MatchQuery(q.text));
  return confirmedPage(db, std::move(sql), std::move(args), q, before, "f.rowid");
}

// MariaDB/MySQL with Mroonga. MariaDB would re-run an IN (… UNION …) for
// every post; a derived table is matched once.
Outcome<IdBatch> mroongaBatch(db::Executor& db, const Query& q, int64_t before) {
  const std::string match = db::mroongaMatchQuery(q.text);
  std::string sql =
      "SELECT p.id AS id FROM (SELECT id FROM search_posts WHERE MATCH(content) AGAINST(? IN BOOLEAN MODE) UNION "
      "SELECT c.post_id FROM search_comments s JOIN comments c ON c.id=s.id "
      "WHERE MATCH(s.content) AGAINST(? IN BOOLEAN MODE)) m JOIN posts p ON p.id=m.id "
      "LEFT JOIN topics t ON t.id=p.topic_id WHERE p.status=1";
  std::vector<db::Param> args{match, match};
  if (!q.topic.empty()) {
    sql += " AND t.name=?";
    args.emplace_back(q.topic);
  }
  return confirmedPage(db, std::move(sql), std::move(args), q, before);
}

Outcome<IdBatch> matchBatch(db::Executor& db, db::SearchIndex index, const Query& q, int64_t before) {
  if (index == db::SearchIndex::None || runeCount(q.text) < db::kIndexedMinRunes) return scanBatch(db, q, before);
  if (index == db::SearchIndex::Fts5Trigram) return ftsBatch(db, q, before);
  return mroongaBatch(db, q, before);
}

// Puts the newest matching visible comment of each card first.
Status pinMatchingComments(db::Executor& db, const Query& q, Found& f) {
  f.commentHit.assign(f.cards.size(), false);
  if (f.cards.empty()) return {};
  std::vector<db::Param> args;
  std::unordered_map<int64_t, size_t> byId;
  for (size_t i = 0; i < f.cards.size(); ++i) {
    args.emplace_back(f.cards[i].ID);
    byId.emplace(f.cards[i].ID, i);
  }
  args.emplace_back(q.like);
  auto rows = db.queryParams(
      "SELECT post_id, IFNULL(nickname,'匿名') AS nickname, IFNULL(content,'') AS content, "
      "IFNULL(created_at,'') AS created_at FROM comments WHERE status=1 AND post_id IN (" +
          buildIN(f.cards.size()) + ") AND content LIKE ? ESCAPE '!' ORDER BY post_id, id DESC",
      args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto it = byId.find(r.getInt("post_id"));
    if (it == byId.end() || f.commentHit[it->second]) continue;
    Card& card = f.cards[it->second];
    CommentItem hit{r.getText("nickname"), r.getText("content"), r.getText("created_at")};
    std::erase_if(card.Comments, [&](const CommentItem& x) {
      return x.Nickname == hit.Nickname && x.Content == hit.Content && x.CreatedAt == hit.CreatedAt;
    });
    card.Comments.insert(card.Comments.begin(), std::move(hit));
    if (card.Comments.size() > 4) card.Comments.resize(4);
    f.commentHit[it->second] = true;
  }
  return {};
}

Outcome<Found> search(db::Database& db, const Query& q) {
  Found f;
  auto index = db::searchIndexOf(db);
  if (!index) return dbFault(index.error(), "搜索失败");
  f.indexMissing = *index == db::SearchIndex::None;
  f.scanned = f.indexMissing || runeCount(q.text) < db::kIndexedMinRunes;
  if (!f.scanned) {
    // What was published since the indexer's last drain is found now.
    auto empty = db::searchQueueEmpty(db);
    if (!empty) return dbFault(empty.error(), "搜索失败");
    if (!*empty) {
      if (auto n = db::drainSearchQueue(db); !n) return dbFault(n.error(), "搜索失败");
    }
  }
  auto shown = shownIds(
      [&](int64_t before, int64_t size) {
        Query batch = q;
        batch.limit = size;
        return matchBatch(db, *index, batch, before);
      },
      q.before, q.limit);
  if (!shown) return std::unexpected(shown.error());
  auto cards = cardsByIds(db, *shown);
  if (!cards) return std::unexpected(cards.error());
  f.cards = std::move(*cards);
  if (auto st = pinMatchingComments(db, q, f); !st) return dbFault(st.error(), "查询评论失败");
  return f;
}

// The text escaped for HTML with every match of `needle` (ASCII letters
// compared case-insensitively, as LIKE does) wrapped in <mark>.
std::string highlight(std::string_view text, std::string_view needle) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  };
  if (needle.empty()) return tmpl::escapeHTML(text);
  const std::string hay = lower(text), pin = lower(needle);
  std::string out;
  size_t at = 0;
  // UTF-8 cannot match in the middle of a character, so byte offsets in the
  // lowered copy are offsets in the text.
  for (size_t hit; (hit = hay.find(pin, at)) != std::string::npos; at = hit + pin.size()) {
    out += tmpl::escapeHTML(text.substr(at, hit - at));
    out += "<mark>";
    out += tmpl::escapeHTML(text.substr(hit, pin.size()));
    out += "</mark>";
  }
  out += tmpl::escapeHTML(text.substr(at));
  return out;
}

Value apiPost(const Card& card, bool commentHit, std::string_view needle) {
  Map m = card.toAPI().asMap();
  m["content_html"] = Value(highlight(card.Content, needle));
  List comments;
  for (size_t i = 0; i < card.Comments.size(); ++i) {
    const CommentItem& x = card.Comments[i];
    Map cm{{"nickname", Value(x.Nickname)},
           {"content", Value(x.Content)},
           {"created_at", Value(x.CreatedAt)},
           {"content_html", Value(highlight(x.Content, needle))}};
    if (i == 0 && commentHit) cm["matched"] = Value(true);
    comments.emplace_back(std::move(cm));
  }
  m["comments"] = Value(std::move(comments));
  return Value(std::move(m));
}

}  // namespace

Done SearchPage(Ctx& c) {
  auto q = readQuery(c);
  if (!q) return std::unexpected(q.error());
  Map data{{"q", Value(*q)}, {"topic", Value(c.req.query("topic"))}, {"pageTitle", Value("搜索")}};
  return Render(c, "layout.html", "pg_search", std::move(data));
}

Done APISearch(Ctx& c) {
  if (auto ok = admitSearch(c); !ok) return ok;
  auto text = readQuery(c);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return refuse(400, "请输入搜索内容");
  Query q;
  q.text = std::move(*text);
  q.like = db::likeContains(q.text);
  q.topic = c.req.query("topic");
  q.before = parseInt64(c.req.query("before")).value_or(0);
  q.limit = parseInt64(c.req.query("limit")).value_or(0);
  if (q.limit <= 0 || q.limit > 30) q.limit = 10;
  auto found = search(c.db(), q);
  if (!found) return std::unexpected(found.error());
  List posts;
  posts.reserve(found->cards.size());
  for (size_t i = 0; i < found->cards.size(); ++i)
    posts.push_back(apiPost(found->cards[i], found->commentHit[i], q.text));
  Map out{{"posts", Value(std::move(posts))}, {"scan", Value(found->scanned)}};
  if (found->scanned) out["notice"] = Value(std::string(found->indexMissing ? kNoIndexNotice : kShortNotice));
  return okJSON(c.res, std::move(out));
}

}  // namespace mq::web
