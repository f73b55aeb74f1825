// What the cache tasks that work through entries share (cacheOpen's check, the writers'
// refresh): the byte arguments they hold on to, the lanes that split the entries into chunks, and
// how many lanes a job gets.
#pragma once

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "binding/args.h"
#include "binding/task.h"
#include "work/lanes.h"
#include "work/pool.h"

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

// The cut of a check or refresh: about 8 chunks per lane, of 4 to 64 entries.
inline constexpr ChunkRule kEntryChunks = {8, kMinEntryChunk, kMaxEntryChunk};

// The shared state of a task's lanes: the cursor over its work positions, and `remaining` (the
// base), which counts the lanes still running; the one that brings it to 0 finishes the task.
struct EntryLanes : LaneGroup {
  ChunkCursor cursor;

  bool claim(uint64_t* begin, uint64_t* end) { return cursor.claim(begin, end); }

  // Called by each lane as it ends; true for the last one, which then sees every lane's writes.
  bool finishLane() { return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

template <typename Task>
struct TaskLanes;

// One lane of a task's fan-out: runs the task's lane body. It adds no data to LaneJob, so that an
// array of them can be started as LaneJobs.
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
    task = owner;
    cursor.reset(plan, total);
    // A lane added while the check runs (addLane) is one of these jobs too.
    for (TaskLane<Task>& job : jobs)
      job.group = this;
    startLanes(owner->pool, this, jobs, plan.lanes);
  }
};

template <typename Task>
void TaskLane<Task>::run() {
  static_cast<TaskLanes<Task>*>(group)->task->runLane();
}

}  // namespace quillfen
