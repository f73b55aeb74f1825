// The per-environment worker pool: native threads running PoolItems from one FIFO queue.
//
// Threads are created on demand (by fan-outs, and by submissions that find a backlog) up to
// maxThreads(), retire after an idle time or on trimPool, and are stopped and joined at teardown.
// Lock order: WorkPool::threadsLock first, then the queue's spin lock; no path takes them the
// other way round. Plain C++ without Node-API: the bindings submit their tasks through it, and
// the native tests drive it directly.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "work/idle_timeout.h"

namespace quillfen {

struct PoolItem;

inline constexpr int kMaxThreads = 32;

// The pool's part of the per-environment record. Its words fall into five groups, each on a cache
// line of its own, so that the words the workers hammer (queue lock, semaphore, counters) never
// share a line with each other or with the event-loop side of the record.
struct alignas(64) WorkPool {
  WorkPool() { sem_init(&workSignal, 0, 0); }
  ~WorkPool() { sem_destroy(&workSignal); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Group 1: the queue, guarded by the one-byte spin lock.
  alignas(64) std::atomic<uint8_t> queueLock{0};
  std::atomic<uint8_t> queueHasWork{0};  // read without the lock as a hint
  PoolItem* queueHead = nullptr;
  PoolItem* queueTail = nullptr;

  // Group 2: each post lets one idle worker go on.
  alignas(64) sem_t workSignal;

  // Group 3: guards `threads`, `threadCount`, thread creation and retirement.
  alignas(64) pthread_mutex_t threadsLock = PTHREAD_MUTEX_INITIALIZER;

  // Group 4.
  alignas(64) std::atomic<int32_t> stopping{0};  // set once, by compare-and-swap from 0 to 1
  std::atomic<int32_t> trimGeneration{0};
  // Live entries at the start of `threads`; changed under threadsLock, read anywhere as a hint.
  std::atomic<int32_t> threadCount{0};

  // Group 5.
  alignas(64) std::atomic<int32_t> idleWorkers{0};
  pthread_t threads[kMaxThreads] = {};
  // Called by each worker that retires after its idle time or on trimPool, with `idleContext`:
  // the pool's owner gives back memory kept for the pool's work. Set before the first submission.
  void (*idleHook)(void* context) = nullptr;
  void* idleContext = nullptr;
};

static_assert(offsetof(WorkPool, workSignal) == 1 * 64 &&
                  offsetof(WorkPool, threadsLock) == 2 * 64 &&
                  offsetof(WorkPool, stopping) == 3 * 64 &&
                  offsetof(WorkPool, idleWorkers) == 4 * 64,
              "the first four groups take one cache line each");

// What the queue holds. `next` also links finished tasks in the completion queue.
struct PoolItem {
  PoolItem* next = nullptr;
  virtual void run() = 0;
  virtual ~PoolItem() = default;
};

// Shared state of one fan-out. The family that fans out derives from it with the work to share.
struct LaneGroup {
  std::atomic<int32_t> remaining{0};  // lanes not yet finished
};

// One lane of a fan-out, embedded in its task (never allocated or destroyed on its own).
struct LaneJob : PoolItem {
  LaneGroup* group = nullptr;
};

// The usual fan-out: every lane runs task->runLane(), and the lane that finishes last calls
// task->finishLanes(). The task embeds the group and the lanes.
template <typename Task>
struct CountedLaneGroup : LaneGroup {
  Task* task = nullptr;
};

template <typename Task>
struct CountedLane final : LaneJob {
  void run() override {
    auto* shared = static_cast<CountedLaneGroup<Task>*>(group);
    Task* task = shared->task;
    task->runLane();
    // Once this lane has counted itself out, the task (and this lane in it) may be freed by others.
    if (shared->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
      task->finishLanes();
  }
};

// Online CPU count, taken once per process; at least 1.
int onlineCpuCount();
// Threads one environment may run: the CPU count clamped to 2..32.
int maxThreads();
// Idle time before a worker retires, read once from QUILLFEN_POOL_IDLE_TIMEOUT_MS (1..3600000,
// else 15000).
long idleTimeoutMs();

// Queues `item` as a new piece of work: makes sure one worker exists, adds one more (up to
// maxThreads()) when the item queues up behind another that still waits, and wakes an idle
// worker.
void submit(WorkPool* pool, PoolItem* item);
// Any thread: appends an item without growing the pool or waking a worker.
void enqueue(WorkPool* pool, PoolItem* item);
// Any thread: takes `item` out of the queue if no worker has taken it yet; true when it did (the
// item will then not run).
bool withdraw(WorkPool* pool, PoolItem* item);
// Worker: appends an item that should start at once, for a task that waits on it: wakes an idle
// worker, or adds a thread (up to maxThreads()) when none is idle.
void enqueueAndWake(WorkPool* pool, PoolItem* item);
// Any thread: wakes up to `wanted` idle workers.
void wakeIdleWorkers(WorkPool* pool, int32_t wanted);
// Number of lanes for a fan-out over `items` items, at most `cap` and at most `maxLanes` (0 or
// less: the CPU count, at least 2); at least 1.
int32_t laneCount(int32_t maxLanes, uint64_t items, int32_t cap, uint64_t itemsPerLane);
// Queues `count` lane jobs of one group, grows the pool to run them and wakes idle workers. The
// caller has set the group's `remaining` to `count` and each job's `group`.
void fanOut(WorkPool* pool, LaneJob* jobs, int32_t count);
// Any thread: queues one more lane of a fan-out under way, which then has `lanes` lanes: grows
// the pool to that many threads and wakes an idle worker. The caller has counted the lane into
// the group's `remaining`.
void addLane(WorkPool* pool, LaneJob* job, int32_t lanes);
// True once teardown has told the pool to stop; long work steps poll it and end early.
inline bool isStopping(const WorkPool* pool) {
  return pool->stopping.load(std::memory_order_relaxed) == 1;
}
// Asks idle workers to retire (each calls the idle hook as it does).
void trimPool(WorkPool* pool);
// Owner's thread, idempotent: stops and joins every worker. Items still queued run to their end
// first, on the workers that are stopping.
void stopPool(WorkPool* pool);

}  // namespace quillfen
