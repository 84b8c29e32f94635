#pragma once
// Work a transaction's statements ask to happen once the transaction has
// committed, and never when it rolls back: an in-memory change counter must
// not move before a concurrent reader can see the change it announces. And
// statements a transaction owes once, at its very end (a shared change
// counter: its row is then locked only for the moment before COMMIT, always
// as the last row of the transaction, so writers never wait on each other in
// opposite orders).
//
// Per thread: a transaction runs on one thread from BEGIN to COMMIT. The
// drivers open a CommitNotes scope around each transaction and call
// committed() after a successful COMMIT; a scope left without it (rollback,
// failed COMMIT) drops what was asked. Nested scopes run the notes with the
// outermost one.
#include <functional>

#include "core/error.h"

namespace mq::db {

class Executor;

// Runs `fn` after the current thread's transaction commits; at once when
// the thread is in no transaction scope.
void afterCommit(std::function<void()> fn);

// Runs `fn` on the transaction's own connection just before its COMMIT,
// once however often it is asked for the same `tag`; a failure rolls the
// transaction back and is its failure. Answers false (and runs nothing) when
// the thread is in no transaction scope.
bool beforeCommit(const void* tag, std::function<Status(Executor&)> fn);

class CommitNotes {
 public:
  CommitNotes();
  ~CommitNotes();
  CommitNotes(const CommitNotes&) = delete;
  CommitNotes& operator=(const CommitNotes&) = delete;
  // The statements owed before COMMIT, on `tx` (outermost scope only).
  Status committing(Executor& tx);
  // The transaction committed: runs the notes (outermost scope only).
  void committed();
};

}  // namespace mq::db
