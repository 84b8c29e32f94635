#include "db/commit_notes.h"

#include <vector>

namespace mq::db {
namespace {

struct Pending {
  int depth = 0;
  std::vector<std::function<void()>> notes;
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

CommitNotes::CommitNotes() {
  Pending& p = pending();
  if (p.depth++ == 0) p.notes.clear();
}

CommitNotes::~CommitNotes() {
  Pending& p = pending();
  if (--p.depth == 0) p.notes.clear();
}

void CommitNotes::committed() {
  Pending& p = pending();
  if (p.depth != 1) return;
  auto notes = std::move(p.notes);
  p.notes.clear();
  for (auto& fn : notes) fn();
}

}  // namespace mq::db
