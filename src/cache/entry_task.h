// What the cache tasks that work through entries share (cacheOpen's check, the writers'
// refresh): the byte arguments they hold on to, the lanes that split the entries into chunks, and
// how many lanes a job gets.
#pragma once

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "binding/args.h"
#include "work/pool.h"
#include "work/task.h"

namespace quillfen {

// Lanes one task may run at once: as many as the pool has threads.
inline constexpr int32_t kMaxEntryLanes = kMaxThreads;
// Entries a lane claims at a time, at least and at most.
inline constexpr uint64_t kMinEntryChunk = 4;
inline constexpr uint64_t kMaxEntryChunk = 64;

// The name that begins the messages of the cache exports' argument errors.
inline constexpr const char* kCacheClass = "FileHashCache";

// A typed-array argument whose bytes a worker reads after the call, copied at the call into the
// task's memory, since JavaScript may detach or shrink the caller's buffer while the worker
// reads. The path lists and the root are small next to the stats and reads that they drive (a
// list of 20,000 paths is about 1 MB, copied in a tenth of a millisecond).
struct HeldBytes {
  ByteCopy copy;
  ByteView view;

  // False when the memory cannot be had.
  bool hold(napi_env env, napi_value value) {
    if (!copy.copyFrom(readTypedArrayBytes(value, env)))
      return false;
    view = copy.view();
    return true;
  }
};

// The root directory argument: its bytes without the terminating NUL (empty stays empty).
inline bool holdRootPath(napi_env env, napi_value value, HeldBytes* root) {
  if (!root->hold(env, value))
    return false;
  if (root->view.length > 0)
    root->view.length--;
  return true;
}

// How a fan-out over `items` work items is cut: chunks of items / (8 lanes), 4 to 64 items, and
// no more lanes than chunks.
struct LanePlan {
  int32_t lanes;
  uint64_t chunk;
};

inline LanePlan planLanes(int32_t lanes, uint64_t items) {
  const uint64_t chunk = std::clamp<uint64_t>(items / (8 * static_cast<uint64_t>(lanes)),
                                              kMinEntryChunk, kMaxEntryChunk);
  const uint64_t chunks = (items + chunk - 1) / chunk;
  return LanePlan{std::max<int32_t>(1, static_cast<int32_t>(std::min<uint64_t>(lanes, chunks))),
                  chunk};
}

// The shared state of a task's lanes: work positions 0 to `total` - 1, claimed a chunk at a time.
// `remaining` (the base) counts the lanes still running; the one that brings it to 0 finishes the
// task. Each counter sits on its own cache line.
struct EntryLanes : LaneGroup {
  uint64_t chunk = kMinEntryChunk;
  uint64_t total = 0;
  alignas(64) std::atomic<uint64_t> next{0};

  // Claims the next chunk as [*begin, *end); false when every position is taken.
  bool claim(uint64_t* begin, uint64_t* end) {
    const uint64_t start = next.fetch_add(chunk, std::memory_order_relaxed);
    if (start >= total)
      return false;
    *begin = start;
    *end = std::min(start + chunk, total);
    return true;
  }

  // Called by each lane as it ends; true for the last one, which then sees every lane's writes.
  bool finishLane() { return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

template <typename Task>
struct TaskLanes;

// One lane of a task's fan-out: runs the task's lane body. It adds no data to LaneJob, so that an
// array of them can be handed to fanOut as LaneJobs.
template <typename Task>
struct TaskLane final : LaneJob {
  void run() override;
};

// The lanes of one task: the shared counters, the task, and room for every lane job.
template <typename Task>
struct TaskLanes : EntryLanes {
  Task* task = nullptr;
  TaskLane<Task> jobs[kMaxEntryLanes];

  // Starts `plan.lanes` lanes over work positions 0 to `total` - 1. The task may be finished and
  // destroyed by the time this returns, so the caller touches nothing of it afterwards.
  void start(Task* owner, const LanePlan& plan, uint64_t total) {
    static_assert(sizeof(TaskLane<Task>) == sizeof(LaneJob), "lane jobs are plain LaneJobs");
    WorkPool* pool = owner->pool;
    task = owner;
    chunk = plan.chunk;
    this->total = total;
    next.store(0, std::memory_order_relaxed);
    remaining.store(plan.lanes, std::memory_order_relaxed);
    for (TaskLane<Task>& job : jobs)
      job.group = this;
    fanOut(pool, jobs, plan.lanes);
  }
};

template <typename Task>
void TaskLane<Task>::run() {
  static_cast<TaskLanes<Task>*>(group)->task->runLane();
}

}  // namespace quillfen
