// The list of finished items on their way back to the thread that owns them (for a task, the
// event loop): any thread pushes, without a lock and without waiting, and wakes the owner through
// a hook; the owner takes the whole list at once.
#pragma once

#include <atomic>

#include "work/pool.h"

namespace quillfen {

struct CompletionList {
  std::atomic<PoolItem*> head{nullptr};  // the most recently finished first, linked by `next`
  // Called after each push with `wakeContext`; it makes the owner take the list soon. Set before
  // the first push.
  void (*wake)(void* context) = nullptr;
  void* wakeContext = nullptr;
};

// Any thread (a pool worker, the last lane of a fan-out, or a thread of its own): pushes `item` and
// calls the wake hook. The item belongs to the owner from then on.
void postFinished(CompletionList* list, PoolItem* item);

// Owner: takes every item pushed so far, the most recently finished first; null when none was.
PoolItem* takeFinished(CompletionList* list);

}  // namespace quillfen
