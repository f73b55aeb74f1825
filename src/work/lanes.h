// How a task fans work out over the pool's lanes: one plan of lanes and chunks, one cursor from
// which the lanes claim chunks of work positions, and one start of the lanes. The digests of file
// lists, the tree digest and the cache's check and refresh all cut their work this way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "work/pool.h"

namespace quillfen {

// How a family cuts its work into chunks: about `rounds` chunks per lane, each of `minChunk` to
// `maxChunk` positions. Small chunks even out lanes whose items cost unlike amounts; large ones
// spare the shared counter.
struct ChunkRule {
  uint64_t rounds;
  uint64_t minChunk;
  uint64_t maxChunk;
};

struct LanePlan {
  int32_t lanes;
  uint64_t chunk;
};

// The plan for `items` positions on up to `lanes` lanes: chunks of items / (rounds × lanes)
// positions within the rule's bounds, and no more lanes than chunks (at least one).
inline LanePlan planLanes(int32_t lanes, uint64_t items, const ChunkRule& rule) {
  const uint64_t perRound = rule.rounds * static_cast<uint64_t>(std::max<int32_t>(lanes, 1));
  const uint64_t chunk = std::clamp<uint64_t>(items / perRound, rule.minChunk, rule.maxChunk);
  const uint64_t chunks = (items + chunk - 1) / chunk;
  return LanePlan{std::max<int32_t>(1, static_cast<int32_t>(std::min<uint64_t>(lanes, chunks))),
                  chunk};
}

// Work positions 0 to `total` - 1, claimed a chunk at a time. Set before the lanes start, claimed
// from by every lane; the counter sits on a cache line of its own.
struct ChunkCursor {
  uint64_t chunk = 1;
  uint64_t total = 0;
  alignas(64) std::atomic<uint64_t> next{0};

  void reset(const LanePlan& plan, uint64_t positions) {
    chunk = plan.chunk;
    total = positions;
    next.store(0, std::memory_order_relaxed);
  }

  // Claims the next chunk as [*begin, *end); false when every position is taken.
  bool claim(uint64_t* begin, uint64_t* end) {
    const uint64_t start = next.fetch_add(chunk, std::memory_order_relaxed);
    if (start >= total)
      return false;
    *begin = start;
    *end = std::min(start + chunk, total);
    return true;
  }
};

// Starts `count` lanes of `group` (`jobs` its first `count` lane jobs): counts them into the
// group's `remaining`, points them at the group and queues them. The last lane may finish and
// free the task that embeds them before this returns, so the caller touches nothing of it
// afterwards.
template <typename Job>
void startLanes(WorkPool* pool, LaneGroup* group, Job* jobs, int32_t count) {
  static_assert(sizeof(Job) == sizeof(LaneJob), "lane jobs are plain LaneJobs");
  group->remaining.store(count, std::memory_order_relaxed);
  for (int32_t i = 0; i < count; i++)
    jobs[i].group = group;
  fanOut(pool, jobs, count);
}

}  // namespace quillfen
