// Digests of whole file lists, in parallel lanes or in sequence.
//
// A list is an EncodedPathList: paths each followed by a NUL byte, in one byte array. The parallel
// strategy digests every file on its own, spread over up to 10 lanes of the pool, and hashes (or
// feeds) the array of per-file Digest128s in list order; the sequential strategy feeds the files'
// contents one after another into one XXH3-128 computation.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>

#include "binding/task.h"
#include "fileutil/descriptor.h"
#include "work/lanes.h"
#include "work/pool.h"

namespace quillfen {

// The lanes of the list functions: up to a cap of lanes of the pool, one per 4 entries, within
// `concurrency` (0 or less: the CPU count), each claiming chunks of up to 32 entries, so that the
// shared counter is touched once per chunk. A derived task calls startLanes() from its work step;
// every entry is then visited once, by one lane, and the lane that finishes last calls
// lanesFinished(), unless teardown stopped the lanes (the task is then posted unsettled, which the
// environment discards).
class alignas(64) ListLanesTask : public PoolTask {
 public:
  // The parallel list digests' cap, which their callers rely on. The tree digest caps its lanes
  // at kMaxLanes only, one per CPU, as the cache check does: its files are its whole job.
  static constexpr int32_t kMaxListLanes = 10;
  static constexpr int32_t kMaxLanes = kMaxThreads;

  explicit ListLanesTask(napi_env env) : PoolTask(env) {}

  // Run by the lanes (CountedLane).
  void runLane();
  void finishLanes();

 protected:
  // Worker: fans `count` (at least 1) entries out over at most `maxLanes` (up to kMaxLanes)
  // lanes. The last lane may finish and free the task before this returns: the caller touches
  // nothing of the task afterwards.
  void startLanes(uint64_t count, int32_t concurrency, int32_t maxLanes);

  // Worker, in lane `lane` (0 to kMaxLanes - 1, one lane at a time each): the work on entry
  // `index`; a failure is counted for collectFailures(). A lane takes its entries in ascending
  // order.
  virtual FileError visitEntry(uint64_t index, int32_t lane) = 0;
  // Worker, in the last lane, once every entry has been visited.
  virtual void lanesFinished() = 0;

  // Gathers the lanes' failures into errorIndex (the lowest failing entry), errorCause and
  // failedCount; true when any entry failed.
  bool collectFailures();

 private:
  // The entries one lane failed on; written by that lane, read by the last one.
  struct LaneFailures {
    uint64_t count = 0;
    uint64_t first = 0;  // the lowest failing entry, when `count` is above 0
    FileError firstError;
  };

  // The entries the lanes claim, and the counter of lanes; the lane group on its own cache line.
  ChunkCursor cursor_;
  std::atomic<int32_t> nextLane_{0};
  alignas(64) CountedLaneGroup<ListLanesTask> group_;
  CountedLane<ListLanesTask> lanes_[kMaxLanes];
  LaneFailures failures_[kMaxLanes];
};

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info);

}  // namespace quillfen
