#include "work/pool.h"

#include <emmintrin.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "work/input_copy.h"
#include "work/task.h"

namespace quillfen {

namespace {

constexpr size_t kThreadStackBytes = 256 * 1024;
constexpr int kSpinsBeforeSleep = 32;

inline void cpuRelax() {
  _mm_pause();
}

void lockQueue(AddonData* addon) {
  while (addon->queueLock.exchange(1, std::memory_order_acquire) == 1) {
    while (addon->queueLock.load(std::memory_order_relaxed) == 1)
      cpuRelax();
  }
}

void unlockQueue(AddonData* addon) {
  addon->queueLock.store(0, std::memory_order_release);
}

// Appends `item`; true when another item was still waiting in the queue.
bool push(AddonData* addon, PoolItem* item) {
  item->next = nullptr;
  lockQueue(addon);
  const bool waiting = addon->queueTail != nullptr;
  if (waiting) {
    addon->queueTail->next = item;
  } else {
    addon->queueHead = item;
  }
  addon->queueTail = item;
  addon->queueHasWork.store(1, std::memory_order_relaxed);
  unlockQueue(addon);
  return waiting;
}

PoolItem* pop(AddonData* addon) {
  lockQueue(addon);
  PoolItem* item = addon->queueHead;
  if (item != nullptr) {
    addon->queueHead = item->next;
    if (addon->queueHead == nullptr) {
      addon->queueTail = nullptr;
      addon->queueHasWork.store(0, std::memory_order_relaxed);
    }
  } else {
    addon->queueHasWork.store(0, std::memory_order_relaxed);
  }
  unlockQueue(addon);
  return item;
}

// Unlinks `item` if it still waits in the queue; true when it did.
bool unlink(AddonData* addon, PoolItem* item) {
  PoolItem* previous = nullptr;
  for (PoolItem* at = addon->queueHead; at != nullptr; previous = at, at = at->next) {
    if (at != item)
      continue;
    (previous != nullptr ? previous->next : addon->queueHead) = item->next;
    if (addon->queueTail == item)
      addon->queueTail = previous;
    if (addon->queueHead == nullptr)
      addon->queueHasWork.store(0, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool queueIsEmpty(AddonData* addon) {
  lockQueue(addon);
  const bool empty = addon->queueHead == nullptr;
  unlockQueue(addon);
  return empty;
}

void drain(AddonData* addon) {
  while (PoolItem* item = pop(addon))
    item->run();
}

// Runs an item just popped. When more work waits, an idle worker is woken first: a submission
// wakes one only for the first item of a run, so that the event loop does not pay a wake-up for
// each task of a burst, and the workers pass the wake on while the queue lasts. The item may free
// itself inside run(), so it is not touched afterwards.
void runPopped(AddonData* addon, PoolItem* item) {
  if (addon->queueHasWork.load(std::memory_order_relaxed) != 0 && addon->idleWorkers.load() > 0)
    sem_post(&addon->workSignal);
  item->run();
}

// Runs queued items until the queue is empty.
void runQueued(AddonData* addon) {
  while (addon->queueHasWork.load(std::memory_order_relaxed) != 0) {
    PoolItem* item = pop(addon);
    if (item == nullptr)
      break;
    runPopped(addon, item);
  }
}

timespec deadlineAfter(long ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec > 999999999L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// Removes the calling thread from the table and detaches it, unless the pool is stopping (the
// thread must stay joinable) or work is waiting. True means the thread ends now.
bool tryRetire(AddonData* addon) {
  pthread_mutex_lock(&addon->threadsLock);
  if (isStopping(addon) || !queueIsEmpty(addon)) {
    pthread_mutex_unlock(&addon->threadsLock);
    return false;
  }
  const pthread_t self = pthread_self();
  int slot = -1;
  for (int i = 0; i < addon->threadCount; i++) {
    if (pthread_equal(addon->threads[i], self)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    pthread_mutex_unlock(&addon->threadsLock);
    return false;
  }
  const int last = addon->threadCount - 1;
  addon->threads[slot] = addon->threads[last];
  addon->threadCount = last;
  if (!queueIsEmpty(addon)) {
    addon->threads[last] = self;
    addon->threadCount = last + 1;
    pthread_mutex_unlock(&addon->threadsLock);
    return false;
  }
  // A pool that goes idle gives up the memory it kept for input copies. Done before the
  // thread is detached: from then on teardown may free the environment at any moment.
  releaseSpareInputBlock(addon);
  pthread_detach(self);
  pthread_mutex_unlock(&addon->threadsLock);
  return true;
}

// Spins briefly for new work; true when an item was found and run.
bool spinForWork(AddonData* addon) {
  for (int i = 0; i < kSpinsBeforeSleep; i++) {
    cpuRelax();
    if (addon->queueHasWork.load(std::memory_order_relaxed) != 0) {
      if (PoolItem* item = pop(addon)) {
        runPopped(addon, item);
        return true;
      }
    }
  }
  return false;
}

void* workerMain(void* arg) {
  AddonData* addon = static_cast<AddonData*>(arg);
  int seen = addon->trimGeneration.load(std::memory_order_relaxed);
  for (;;) {
    runQueued(addon);
    if (isStopping(addon)) {
      drain(addon);
      return nullptr;
    }
    if (spinForWork(addon))
      continue;

    // Count ourselves idle before the last look at the queue, so that a push racing with us is
    // either popped here or followed by a post that we will see.
    addon->idleWorkers.fetch_add(1);
    if (PoolItem* item = pop(addon)) {
      addon->idleWorkers.fetch_sub(1);
      runPopped(addon, item);
      continue;
    }
    const timespec deadline = deadlineAfter(idleTimeoutMs());
    int waited;
    do {
      waited = sem_timedwait(&addon->workSignal, &deadline);
    } while (waited != 0 && errno == EINTR);
    addon->idleWorkers.fetch_sub(1);

    if (waited != 0) {
      if (tryRetire(addon))
        return nullptr;
      continue;
    }
    if (isStopping(addon)) {
      drain(addon);
      return nullptr;
    }
    const int generation = addon->trimGeneration.load(std::memory_order_relaxed);
    if (generation != seen) {
      if (tryRetire(addon))
        return nullptr;
      seen = generation;
    }
  }
}

}  // namespace

int onlineCpuCount() {
  static const int count = [] {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min(online, 1L << 20)) : 1;
  }();
  return count;
}

int maxThreads() {
  return std::clamp(onlineCpuCount(), 2, kMaxThreads);
}

long idleTimeoutMs() {
  static const long timeout = parseIdleTimeoutMs(std::getenv("QUILLFEN_POOL_IDLE_TIMEOUT_MS"));
  return timeout;
}

void submit(PoolTask* task) {
  AddonData* addon = task->addon;
  if (addon == nullptr) {
    delete task;
    return;
  }
  if (addon->pendingTasks.fetch_add(1) == 0)
    uv_ref(reinterpret_cast<uv_handle_t*>(addon->asyncHandle));
  // A task that queues up behind one still waiting means the workers do not keep up, so one
  // more thread joins (an idle worker counted here may not have woken yet, and is no help in a
  // burst). A lone call, or calls awaited one after another, find the queue drained and leave
  // the pool at one thread. Behind a waiting task no worker is woken here: the worker that takes
  // the waiting one does that (runPopped).
  const bool backlog = push(addon, task);
  const int32_t threads = addon->threadCount.load();
  if (threads < 1 || (backlog && threads < maxThreads()))
    ensureThreads(addon, threads + 1);
  if (!backlog && addon->idleWorkers.load() > 0)
    sem_post(&addon->workSignal);
}

void enqueue(AddonData* addon, PoolItem* item) {
  push(addon, item);
}

bool withdraw(AddonData* addon, PoolItem* item) {
  lockQueue(addon);
  const bool found = unlink(addon, item);
  unlockQueue(addon);
  return found;
}

void enqueueAndWake(AddonData* addon, PoolItem* item) {
  push(addon, item);
  if (addon->idleWorkers.load() > 0) {
    sem_post(&addon->workSignal);
  } else {
    ensureThreads(addon, addon->threadCount.load() + 1);
  }
}

void ensureThreads(AddonData* addon, int want) {
  if (isStopping(addon))
    return;
  pthread_mutex_lock(&addon->threadsLock);
  const int target = std::min(want, maxThreads());
  if (isStopping(addon) || addon->threadCount >= target) {
    pthread_mutex_unlock(&addon->threadsLock);
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  while (addon->threadCount < target &&
         pthread_create(&addon->threads[addon->threadCount], &attributes, workerMain, addon) == 0) {
    addon->threadCount++;
  }
  pthread_attr_destroy(&attributes);
  pthread_mutex_unlock(&addon->threadsLock);
}

int32_t laneCount(int32_t maxLanes, uint64_t items, int32_t cap, uint64_t itemsPerLane) {
  const uint64_t bound = maxLanes > 0 ? static_cast<uint64_t>(maxLanes)
                                      : static_cast<uint64_t>(std::max(onlineCpuCount(), 2));
  uint64_t lanes = (items + itemsPerLane - 1) / itemsPerLane;
  lanes = std::min(lanes, static_cast<uint64_t>(std::max(cap, 0)));
  lanes = std::min(lanes, bound);
  return lanes > 0 ? static_cast<int32_t>(lanes) : 1;
}

void wakeIdleWorkers(AddonData* addon, int32_t wanted) {
  const int32_t idle = addon->idleWorkers.load();
  for (int32_t i = 0; i < std::min(wanted, idle); i++)
    sem_post(&addon->workSignal);
}

void fanOut(AddonData* addon, LaneJob* jobs, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    enqueue(addon, &jobs[i]);
  if (addon->threadCount < count)
    ensureThreads(addon, count);
  wakeIdleWorkers(addon, count);
}

void stopPool(AddonData* addon) {
  int32_t expected = 0;
  if (!addon->stopping.compare_exchange_strong(expected, 1))
    return;
  pthread_t joining[kMaxThreads];
  pthread_mutex_lock(&addon->threadsLock);
  const int count = addon->threadCount;
  for (int i = 0; i < count; i++) {
    sem_post(&addon->workSignal);
    joining[i] = addon->threads[i];
  }
  addon->threadCount = 0;
  pthread_mutex_unlock(&addon->threadsLock);
  for (int i = 0; i < count; i++)
    pthread_join(joining[i], nullptr);
}

Napi::Value poolTrim(const Napi::CallbackInfo& info) {
  AddonData* addon = getAddonData(info.Env());
  if (addon != nullptr && !isStopping(addon)) {
    addon->trimGeneration.fetch_add(1);
    const int32_t idle = addon->idleWorkers.load();
    for (int32_t i = 0; i < idle; i++)
      sem_post(&addon->workSignal);
  }
  return info.Env().Undefined();
}

}  // namespace quillfen
