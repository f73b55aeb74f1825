#include "work/completion_list.h"

#include <emmintrin.h>

namespace quillfen {

void postFinished(CompletionList* list, PoolItem* item) {
  // A compare-and-swap loop rather than a lock: a worker that finishes never waits for another
  // thread to leave a section, only retries when another push landed between its load and its
  // swap, which costs a few cycles per push that raced. The release publishes the item's results
  // to the owner's acquiring take.
  PoolItem* head = list->head.load(std::memory_order_relaxed);
  item->next = head;
  while (!list->head.compare_exchange_weak(head, item, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    _mm_pause();
    item->next = head;
  }
  list->wake(list->wakeContext);
}

PoolItem* takeFinished(CompletionList* list) {
  return list->head.exchange(nullptr, std::memory_order_acquire);
}

}  // namespace quillfen
