// The per-environment worker pool: native threads running PoolItems from one FIFO queue.
//
// Threads are created on demand (by fan-outs, and by submissions that find a backlog) up to
// maxThreads(), retire after an idle time or on poolTrim, and are stopped and joined at teardown.
// Lock order: AddonData::threadsLock first, then the queue's spin lock; no path takes them the
// other way round.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>

#include "module/addon.h"
#include "work/idle_timeout.h"

namespace quillfen {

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

struct PoolTask;

// Event loop: counts the task as pending (referencing the async handle), queues it, makes sure
// one worker exists, adds one more (up to maxThreads()) when the task queues up behind another
// that still waits, and wakes an idle worker. A task without AddonData is destroyed.
void submit(PoolTask* task);
// Any thread: appends an item without counting it as pending.
void enqueue(AddonData* addon, PoolItem* item);
// Any thread: takes `item` out of the queue if no worker has taken it yet; true when it did (the
// item will then not run).
bool withdraw(AddonData* addon, PoolItem* item);
// Worker: appends an item that should start at once, for a task that waits on it: wakes an idle
// worker, or adds a thread (up to maxThreads()) when none is idle.
void enqueueAndWake(AddonData* addon, PoolItem* item);
// Any thread: wakes up to `wanted` idle workers.
void wakeIdleWorkers(AddonData* addon, int32_t wanted);
// Any thread: grows the pool to min(want, maxThreads()) threads.
void ensureThreads(AddonData* addon, int want);
// Number of lanes for a fan-out over `items` items, at most `cap` and at most `maxLanes` (0 or
// less: the CPU count, at least 2); at least 1.
int32_t laneCount(int32_t maxLanes, uint64_t items, int32_t cap, uint64_t itemsPerLane);
// Queues `count` lane jobs of one group, grows the pool to run them and wakes idle workers. The
// caller has set the group's `remaining` to `count` and each job's `group`.
void fanOut(AddonData* addon, LaneJob* jobs, int32_t count);
// True once teardown has told the pool to stop; long work steps poll it and end early.
inline bool isStopping(const AddonData* addon) {
  return addon->stopping.load(std::memory_order_relaxed) == 1;
}
// Event loop, idempotent: stops and joins every worker. Queued items still run to their end.
void stopPool(AddonData* addon);

// JavaScript export: asks idle workers to retire. Returns undefined.
Napi::Value poolTrim(const Napi::CallbackInfo& info);

}  // namespace quillfen
