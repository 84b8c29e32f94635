#pragma once
// The substring index behind the wall's search, per engine.
//
// Chinese is written without spaces, so matching is by substring of code
// points, never by words:
// - SQLite: FTS5 tables with the trigram tokenizer and detail=none (a small
//   index: which rows hold a trigram, not where) that store no text: posts_fts
//   reads the posts' text (rowid = post id); comments_fts is keyed by
//   commentKey (post id in the high 32 bits, comment id in the low), so
//   both are read newest post first and a page stops early. A query is
//   asked as an AND of its trigrams; candidates are confirmed with LIKE
//   against the real text. Comment ids must stay below 2^32 for the key
//   (4 294 967 295 comments).
//   Indexing stays out of the publishing transaction: triggers only queue
//   a new or edited row's id (table search_queue; an edit also takes the
//   old text out of the index, which only the trigger still has), and
//   drainSearchQueue indexes everything queued in one transaction, one
//   FTS5 segment for many publications. The process drains on a thread of
//   its own (SearchIndexer, twice a second); a search drains first when
//   anything is queued, so a post is found as soon as it is published.
// - MariaDB/MySQL with the Mroonga engine: tables search_posts and
//   search_comments (id, content) with a bigram full-text index that splits
//   Latin, digits and symbols too, kept current by triggers; candidates are
//   confirmed the same way. Mroonga is not transactional: a row written
//   inside a rolled-back transaction may stay in its table, which the
//   confirmation against the real rows makes harmless.
// - Anything else: no index; searches scan a bounded window of the newest
//   posts (search.h decides).
//
// Queries shorter than kIndexedMinRunes code points cannot be answered by
// trigrams and always take the bounded scan.
//
// ensureSearchIndex is run by Migrate: it creates what is missing and fills
// it from the existing rows in the same step. On MariaDB a table
// (search_index_state, left out of dumps like the index) records each
// completed fill; a start that finds the record, the index tables and their
// triggers does no more than a few catalogue reads, and any other start
// (first one, a fill cut short, triggers gone while the engine was away)
// fills again. It never fails the start: a failure is logged and searching
// falls back to the scan. Thread-safe as the Database.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "db/database.h"

namespace mq::db {

enum class SearchIndex { None, Fts5Trigram, Mroonga };

inline constexpr size_t kIndexedMinRunes = 3;

// Whether a table is part of the MariaDB index or its fill record: derived
// from posts and comments, so a dump leaves it out and a restore rebuilds
// it through the triggers (or does without it on a server lacking Mroonga).
bool isSearchIndexTable(std::string_view table);

// Creates or completes the index of this database (see above).
void ensureSearchIndex(Database& db);
// The index in effect on this database (one cheap catalogue lookup).
Result<SearchIndex> searchIndexOf(Executor& db);

// Indexes every queued row (SQLite) in one transaction and empties the
// queue; returns how many rows were queued (0 on MariaDB, whose index is
// kept by its triggers). Safe beside publishing and other drains: SQLite
// runs one writer at a time.
Result<int64_t> drainSearchQueue(Database& db);
// Whether nothing waits in the queue (always on MariaDB). One indexed read.
Result<bool> searchQueueEmpty(Executor& db);

// Drains the queue of whatever database `database` answers with (none:
// skipped) every `every`, on a thread of its own, until destroyed (which
// waits for a drain in progress). A failed drain is logged and tried again.
class SearchIndexer {
 public:
  explicit SearchIndexer(std::function<std::shared_ptr<Database>()> database,
                         std::chrono::milliseconds every = std::chrono::milliseconds(500));
  ~SearchIndexer();
  SearchIndexer(const SearchIndexer&) = delete;
  SearchIndexer& operator=(const SearchIndexer&) = delete;

 private:
  void run();
  std::function<std::shared_ptr<Database>()> database_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// The process's indexer over current(): started with the service, stopped
// before the database closes. Both are idempotent and thread-safe.
void startSearchIndexer();
void stopSearchIndexer();

// The MATCH argument for `query` on an FTS5 trigram table: each of a set of
// trigrams that covers the query, quoted as a string, joined by AND; every
// character (quotes, *, NEAR, AND, parentheses) is taken literally.
// `query` must have at least kIndexedMinRunes code points.
std::string fts5MatchQuery(std::string_view query);
// The AGAINST argument (boolean mode) for `query` on a Mroonga index: the
// query as one quoted phrase with " and \ escaped.
std::string mroongaMatchQuery(std::string_view query);
// comments_fts rowid of a comment, and the post and comment ids of a rowid.
inline constexpr int64_t commentKey(int64_t postId, int64_t commentId) { return (postId << 32) | commentId; }
inline constexpr int64_t postOfKey(int64_t key) { return key >> 32; }
// A LIKE pattern that finds `query` as a substring, escaped with '!'
// (use "LIKE ? ESCAPE '!'": the same text in both dialects).
std::string likeContains(std::string_view query);

}  // namespace mq::db
