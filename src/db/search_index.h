#pragma once
// The substring index behind the wall's search, per engine.
//
// Chinese is written without spaces, so matching is by substring of code
// points, never by words:
// - SQLite: one contentless FTS5 table (search_fts) with the trigram
//   tokenizer, detail=none and no per-row sizes, one row per post (rowid =
//   post id) holding the post's text and all its comments' texts, so it is
//   read newest post first and a page stops early. A query is asked as an
//   AND of its trigrams; candidates are confirmed with LIKE against the
//   real text (the post's or a visible comment's).
// - MariaDB/MySQL with the Mroonga engine: tables search_posts and
//   search_comments (id, content) with a bigram full-text index that splits
//   Latin, digits and symbols too; candidates are confirmed the same way.
//   Mroonga is not transactional: a row written by a drain whose
//   transaction rolls back may stay in its table, which the confirmation
//   against the real rows makes harmless.
// - Anything else: no index; searches scan a bounded window of the newest
//   posts (search.h decides).
//
// On both engines indexing stays out of the publishing transaction:
// triggers only queue what changed (table search_queue: on SQLite the post,
// with the text it is indexed under when it is, since a contentless index
// can only take out the text it was given; on MariaDB the row), and
// drainSearchQueue indexes it afterwards, kDrainBatch queued entries per
// transaction, so writers never wait long for a drain, even after a bulk
// import. The process drains on a thread of its own (SearchIndexer, twice
// a second); a search drains first when anything is queued, so a post is
// found as soon as it is published. The queue is an ordinary table: what a
// stopped process left queued is indexed after the restart.
//
// Queries shorter than kIndexedMinRunes code points cannot be answered by
// trigrams and always take the bounded scan.
//
// ensureSearchIndex is run by Migrate: it creates what is missing and
// queues every existing row for the indexer (on SQLite an index of an
// earlier layout is replaced the same way). On MariaDB a table
// (search_index_state, left out of dumps like the index and its queue)
// records each completed fill; a start that finds the record, the index
// tables and their triggers does no more than a few catalogue reads, and
// any other start (first one, a fill cut short, triggers gone while the
// engine was away) fills again. It never fails the start: a failure is
// logged and searching falls back to the scan. Thread-safe as the Database.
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

// Queued entries indexed per transaction by drainSearchQueue.
inline constexpr int64_t kDrainBatch = 2000;
// Indexes up to `batch` queued entries (the oldest first) in one
// transaction and takes them out of the queue; returns how many it took.
Result<int64_t> drainSearchBatch(Database& db, int64_t batch);
// Indexes everything queued, `batch` entries per transaction, until a
// batch finds fewer; returns how many entries it took. Safe beside
// publishing and other drains.
Result<int64_t> drainSearchQueue(Database& db, int64_t batch = kDrainBatch);
// Whether nothing waits in the queue. One indexed read.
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
// A LIKE pattern that finds `query` as a substring, escaped with '!'
// (use "LIKE ? ESCAPE '!'": the same text in both dialects).
std::string likeContains(std::string_view query);

}  // namespace mq::db
