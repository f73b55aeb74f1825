#include "work/pool.h"

#include <emmintrin.h>
#include <errno.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quillfen {

namespace {

constexpr size_t kThreadStackBytes = 256 * 1024;
constexpr int kSpinsBeforeSleep = 32;

inline void cpuRelax() {
  _mm_pause();
}

// The queue's lock is a spin lock, not a mutex. It guards the queue's two pointers and its hint:
// every section holds it for a few loads and stores, never calls out and never blocks. Without
// contention a mutex costs the same; with it (the event loop pushing a burst while the workers pop)
// a mutex parks the waiters in the kernel, and a futex wait and wake each take far longer than the
// section they wait for. The one long section is withdraw(), which walks the queue; it is used only
// for the few helpers of a large input copy, just after they were queued.
void lockQueue(WorkPool* pool) {
  while (pool->queueLock.exchange(1, std::memory_order_acquire) == 1) {
    while (pool->queueLock.load(std::memory_order_relaxed) == 1)
      cpuRelax();
  }
}

void unlockQueue(WorkPool* pool) {
  pool->queueLock.store(0, std::memory_order_release);
}

// Appends `item`; true when another item was still waiting in the queue.
bool push(WorkPool* pool, PoolItem* item) {
  item->next = nullptr;
  lockQueue(pool);
  const bool waiting = pool->queueTail != nullptr;
  if (waiting) {
    pool->queueTail->next = item;
  } else {
    pool->queueHead = item;
  }
  pool->queueTail = item;
  pool->queueHasWork.store(1, std::memory_order_relaxed);
  unlockQueue(pool);
  return waiting;
}

PoolItem* pop(WorkPool* pool) {
  lockQueue(pool);
  PoolItem* item = pool->queueHead;
  if (item != nullptr) {
    pool->queueHead = item->next;
    if (pool->queueHead == nullptr) {
      pool->queueTail = nullptr;
      pool->queueHasWork.store(0, std::memory_order_relaxed);
    }
  } else {
    pool->queueHasWork.store(0, std::memory_order_relaxed);
  }
  unlockQueue(pool);
  return item;
}

// Unlinks `item` if it still waits in the queue; true when it did.
bool unlink(WorkPool* pool, PoolItem* item) {
  PoolItem* previous = nullptr;
  for (PoolItem* at = pool->queueHead; at != nullptr; previous = at, at = at->next) {
    if (at != item)
      continue;
    (previous != nullptr ? previous->next : pool->queueHead) = item->next;
    if (pool->queueTail == item)
      pool->queueTail = previous;
    if (pool->queueHead == nullptr)
      pool->queueHasWork.store(0, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool queueIsEmpty(WorkPool* pool) {
  lockQueue(pool);
  const bool empty = pool->queueHead == nullptr;
  unlockQueue(pool);
  return empty;
}

void drain(WorkPool* pool) {
  while (PoolItem* item = pop(pool))
    item->run();
}

// Runs an item just popped. When more work waits, an idle worker is woken first: a submission
// wakes one only for the first item of a run, so that the event loop does not pay a wake-up for
// each task of a burst, and the workers pass the wake on while the queue lasts. The item may free
// itself inside run(), so it is not touched afterwards.
void runPopped(WorkPool* pool, PoolItem* item) {
  if (pool->queueHasWork.load(std::memory_order_relaxed) != 0 && pool->idleWorkers.load() > 0)
    sem_post(&pool->workSignal);
  item->run();
}

// Runs queued items until the queue is empty.
void runQueued(WorkPool* pool) {
  while (pool->queueHasWork.load(std::memory_order_relaxed) != 0) {
    PoolItem* item = pop(pool);
    if (item == nullptr)
      break;
    runPopped(pool, item);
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
bool tryRetire(WorkPool* pool) {
  pthread_mutex_lock(&pool->threadsLock);
  if (isStopping(pool) || !queueIsEmpty(pool)) {
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  const pthread_t self = pthread_self();
  int slot = -1;
  for (int i = 0; i < pool->threadCount; i++) {
    if (pthread_equal(pool->threads[i], self)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  const int last = pool->threadCount - 1;
  pool->threads[slot] = pool->threads[last];
  pool->threadCount = last;
  // The second look, after leaving the table, closes a race with submit(), which pushes first and
  // then reads threadCount without taking threadsLock to decide whether a thread must be made.
  // A push that came after the first look but before the store above saw this thread still
  // counted, so nobody made a thread for it; and as this thread no longer counts as idle, nobody
  // woke one either. Either the push comes before this look, which then finds the item (the thread
  // stays), or it comes after: the queue lock orders the store above before the push, so submit()
  // reads the lowered count and makes a thread (once this one lets go of threadsLock).
  if (!queueIsEmpty(pool)) {
    pool->threads[last] = self;
    pool->threadCount = last + 1;
    pthread_mutex_unlock(&pool->threadsLock);
    return false;
  }
  // Done before the thread is detached: from then on teardown may free the pool at any moment.
  if (pool->idleHook != nullptr)
    pool->idleHook(pool->idleContext);
  pthread_detach(self);
  pthread_mutex_unlock(&pool->threadsLock);
  return true;
}

// Spins briefly for new work; true when an item was found and run.
bool spinForWork(WorkPool* pool) {
  for (int i = 0; i < kSpinsBeforeSleep; i++) {
    cpuRelax();
    if (pool->queueHasWork.load(std::memory_order_relaxed) != 0) {
      if (PoolItem* item = pop(pool)) {
        runPopped(pool, item);
        return true;
      }
    }
  }
  return false;
}

void* workerMain(void* arg) {
  // A thread takes its creator's name, which may be another subsystem's thread: the workers say
  // what they are.
  prctl(PR_SET_NAME, "quillfen-pool");
  WorkPool* pool = static_cast<WorkPool*>(arg);
  int seen = pool->trimGeneration.load(std::memory_order_relaxed);
  for (;;) {
    runQueued(pool);
    if (isStopping(pool)) {
      drain(pool);
      return nullptr;
    }
    if (spinForWork(pool))
      continue;

    // Count ourselves idle before the last look at the queue, so that a push racing with us is
    // either popped here or followed by a post that we will see.
    pool->idleWorkers.fetch_add(1);
    if (PoolItem* item = pop(pool)) {
      pool->idleWorkers.fetch_sub(1);
      runPopped(pool, item);
      continue;
    }
    // Idle workers sleep on the pool's counting semaphore: a post that comes before the wait is
    // counted, not lost; one post wakes one worker, so a submission wakes only the one it needs;
    // and the timed wait is the idle timeout after which the worker retires.
    const timespec deadline = deadlineAfter(idleTimeoutMs());
    int waited;
    do {
      waited = sem_timedwait(&pool->workSignal, &deadline);
    } while (waited != 0 && errno == EINTR);
    pool->idleWorkers.fetch_sub(1);

    if (waited != 0) {
      if (tryRetire(pool))
        return nullptr;
      continue;
    }
    if (isStopping(pool)) {
      drain(pool);
      return nullptr;
    }
    const int generation = pool->trimGeneration.load(std::memory_order_relaxed);
    if (generation != seen) {
      if (tryRetire(pool))
        return nullptr;
      seen = generation;
    }
  }
}

// Grows the pool to min(want, maxThreads()) threads.
void ensureThreads(WorkPool* pool, int want) {
  if (isStopping(pool))
    return;
  pthread_mutex_lock(&pool->threadsLock);
  const int target = std::min(want, maxThreads());
  if (isStopping(pool) || pool->threadCount >= target) {
    pthread_mutex_unlock(&pool->threadsLock);
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  while (pool->threadCount < target &&
         pthread_create(&pool->threads[pool->threadCount], &attributes, workerMain, pool) == 0) {
    pool->threadCount++;
  }
  pthread_attr_destroy(&attributes);
  pthread_mutex_unlock(&pool->threadsLock);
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

void submit(WorkPool* pool, PoolItem* item) {
  // A task that queues up behind one still waiting means the workers do not keep up, so one
  // more thread joins (an idle worker counted here may not have woken yet, and is no help in a
  // burst). A lone call, or calls awaited one after another, find the queue drained and leave
  // the pool at one thread. Behind a waiting task no worker is woken here: the worker that takes
  // the waiting one does that (runPopped).
  const bool backlog = push(pool, item);
  const int32_t threads = pool->threadCount.load();
  if (threads < 1 || (backlog && threads < maxThreads()))
    ensureThreads(pool, threads + 1);
  if (!backlog && pool->idleWorkers.load() > 0)
    sem_post(&pool->workSignal);
}

void enqueue(WorkPool* pool, PoolItem* item) {
  push(pool, item);
}

bool withdraw(WorkPool* pool, PoolItem* item) {
  lockQueue(pool);
  const bool found = unlink(pool, item);
  unlockQueue(pool);
  return found;
}

void enqueueAndWake(WorkPool* pool, PoolItem* item) {
  push(pool, item);
  if (pool->idleWorkers.load() > 0) {
    sem_post(&pool->workSignal);
  } else {
    ensureThreads(pool, pool->threadCount.load() + 1);
  }
}

int32_t laneCount(int32_t maxLanes, uint64_t items, int32_t cap, uint64_t itemsPerLane) {
  const uint64_t bound = maxLanes > 0 ? static_cast<uint64_t>(maxLanes)
                                      : static_cast<uint64_t>(std::max(onlineCpuCount(), 2));
  uint64_t lanes = (items + itemsPerLane - 1) / itemsPerLane;
  lanes = std::min(lanes, static_cast<uint64_t>(std::max(cap, 0)));
  lanes = std::min(lanes, bound);
  return lanes > 0 ? static_cast<int32_t>(lanes) : 1;
}

void wakeIdleWorkers(WorkPool* pool, int32_t wanted) {
  const int32_t idle = pool->idleWorkers.load();
  for (int32_t i = 0; i < std::min(wanted, idle); i++)
    sem_post(&pool->workSignal);
}

void fanOut(WorkPool* pool, LaneJob* jobs, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    enqueue(pool, &jobs[i]);
  if (pool->threadCount < count)
    ensureThreads(pool, count);
  wakeIdleWorkers(pool, count);
}

void addLane(WorkPool* pool, LaneJob* job, int32_t lanes) {
  enqueue(pool, job);
  if (pool->threadCount < lanes)
    ensureThreads(pool, lanes);
  if (pool->idleWorkers.load() > 0)
    sem_post(&pool->workSignal);
}

void stopPool(WorkPool* pool) {
  int32_t expected = 0;
  if (!pool->stopping.compare_exchange_strong(expected, 1))
    return;
  pthread_t joining[kMaxThreads];
  pthread_mutex_lock(&pool->threadsLock);
  const int count = pool->threadCount;
  for (int i = 0; i < count; i++) {
    sem_post(&pool->workSignal);
    joining[i] = pool->threads[i];
  }
  pool->threadCount = 0;
  pthread_mutex_unlock(&pool->threadsLock);
  for (int i = 0; i < count; i++)
    pthread_join(joining[i], nullptr);
}

void trimPool(WorkPool* pool) {
  if (isStopping(pool))
    return;
  pool->trimGeneration.fetch_add(1);
  const int32_t idle = pool->idleWorkers.load();
  for (int32_t i = 0; i < idle; i++)
    sem_post(&pool->workSignal);
}

}  // namespace quillfen
