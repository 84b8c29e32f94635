#pragma once
// Work a transaction's statements ask to happen once the transaction has
// committed, and never when it rolls back: an in-memory change counter must
// not move before a concurrent reader can see the change it announces.
//
// Per thread: a transaction runs on one thread from BEGIN to COMMIT. The
// drivers open a CommitNotes scope around each transaction and call
// committed() after a successful COMMIT; a scope left without it (rollback,
// failed COMMIT) drops what was asked. Nested scopes run the notes with the
// outermost one.
#include <functional>

namespace mq::db {

// Runs `fn` after the current thread's transaction commits; at once when
// the thread is in no transaction scope.
void afterCommit(std::function<void()> fn);

class CommitNotes {
 public:
  CommitNotes();
  ~CommitNotes();
  CommitNotes(const CommitNotes&) = delete;
  CommitNotes& operator=(const CommitNotes&) = delete;
  // The transaction committed: runs the notes (outermost scope only).
  void committed();
};

}  // namespace mq::db
