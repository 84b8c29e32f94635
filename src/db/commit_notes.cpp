/*
 * Keeps one Pending record per thread. CommitNotes scopes raise and lower its depth, afterCommit
 * and beforeCommit queue work while depth is above zero, and only the outermost scope's
 * committing() and committed() run that work. Opening or closing the outermost scope clears the
 * queues, so anything not run is dropped.
 */
#include "db/commit_notes.h"

#include <utility>
#include <vector>

#include "db/database.h"

namespace mq::db {
namespace {

struct Pending {
  int depth = 0;
  std::vector<std::function<void()>> notes;
  std::vector<std::pair<const void*, std::function<Status(Executor&)>>> owed;
};

Pending& pending() {
  thread_local Pending p;
  return p;
}

}  // namespace

void afterCommit(std::function<void()> fn) {
  Pending& p = pending();
  if (p.depth == 0) {
    fn();
    return;
  }
  p.notes.push_back(std::move(fn));
}

bool beforeCommit(const void* tag, std::function<Status(Executor&)> fn) {
  Pending& p = pending();
  if (p.depth == 0) return false;
  // Tags compare by address; a repeat keeps the first function and still answers true.
  for (const auto& [t, f] : p.owed)
    if (t == tag) return true;
  p.owed.emplace_back(tag, std::move(fn));
  return true;
}

CommitNotes::CommitNotes() {
  Pending& p = pending();
  if (p.depth++ == 0) {
    p.notes.clear();
    p.owed.clear();
  }
}

CommitNotes::~CommitNotes() {
  Pending& p = pending();
  if (--p.depth == 0) {
    p.notes.clear();
    p.owed.clear();
  }
}

Status CommitNotes::committing(Executor& tx) {
  Pending& p = pending();
  if (p.depth != 1) return {};
  // The list is moved out before it runs, so it is empty even after a failure; the first failing
  // status is returned and the rest are skipped.
  auto owed = std::move(p.owed);
  p.owed.clear();
  for (auto& [tag, fn] : owed)
    if (auto st = fn(tx); !st) return st;
  return {};
}

void CommitNotes::committed() {
  Pending& p = pending();
  if (p.depth != 1) return;
  auto notes = std::move(p.notes);
  p.notes.clear();
  for (auto& fn : notes) fn();
}

}  // namespace mq::db
