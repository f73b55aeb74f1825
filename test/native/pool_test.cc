// The worker pool under load from several threads: every item runs once, workers that retire
// never strand an item, the pool grows with a backlog up to its cap and no further, teardown runs
// what is queued, withdraw, fan-outs, the idle hook and the completion list.
//
// Workers retire after 1 ms idle here, so that retirement races with submissions all the time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "work/completion_list.h"
#include "work/pool.h"
#include "work_support.h"

namespace quillfen {
namespace {

const bool kShortIdleTimeout = setenv("QUILLFEN_POOL_IDLE_TIMEOUT_MS", "1", 1) == 0;

// Runs `body(index)` on `count` threads at once and joins them.
template <typename Body>
void onThreads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; i++)
    threads.emplace_back(body, i);
  for (std::thread& thread : threads)
    thread.join();
}

TEST(PoolTest, BurstsFromSeveralThreadsRunEveryItemOnce) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kThreads = 6;
  constexpr int kItemsPerThread = 4000;
  constexpr int kRounds = 4;
  TestPool test;
  std::vector<CountingItem> items(kThreads * kItemsPerThread);
  for (int round = 1; round <= kRounds; round++) {
    onThreads(kThreads, [&](int thread) {
      for (int i = 0; i < kItemsPerThread; i++)
        submit(&test.pool, &items[thread * kItemsPerThread + i]);
    });
    ASSERT_TRUE(eventually([&] {
      return std::all_of(items.begin(), items.end(),
                         [&](const CountingItem& item) { return item.runs.load() >= round; });
    })) << "round "
        << round << ": an item never ran";
    // Between rounds the workers go idle and retire, so that the next burst starts from none.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const CountingItem& item : items)
    ASSERT_EQ(item.runs.load(), kRounds);
  EXPECT_LE(test.pool.threadCount.load(), maxThreads());
}

// Every submission races with a retirement: several pools at once, each with one thread that
// submits an item and waits for it, and one that keeps asking the idle workers to retire. An item
// pushed while the last worker leaves the thread table must still run.
TEST(PoolTest, AnItemSubmittedWhileTheLastWorkerRetiresStillRuns) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kPools = 4;
  constexpr int kRounds = 4000;
  // The items outlive the pools: one stranded in a queue stays there, as no worker is left.
  std::vector<CountingItem> items(kPools);
  std::unique_ptr<TestPool[]> pools(new TestPool[kPools]);
  std::atomic<int> stranded{0};
  std::atomic<int> submittersLeft{kPools};
  onThreads(2 * kPools, [&](int index) {
    WorkPool* pool = &pools[index / 2].pool;
    if (index % 2 == 1) {
      while (submittersLeft.load() > 0) {
        trimPool(pool);
        std::this_thread::yield();
      }
      return;
    }
    std::minstd_rand random(index);
    CountingItem& item = items[index / 2];
    for (int round = 1; round <= kRounds && stranded.load() == 0; round++) {
      submit(pool, &item);
      if (!eventually([&] { return item.runs.load() == round; }, 10)) {
        stranded.fetch_add(1);
        break;
      }
      // Now and then a pause long enough for the worker to time out and retire by itself.
      if (random() % 8 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    }
    submittersLeft.fetch_sub(1);
  });
  EXPECT_EQ(stranded.load(), 0) << "an item stayed queued with no worker to run it";
}

TEST(PoolTest, ABacklogGrowsThePoolToItsCapAndNoFurther) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  Gate gate;
  const int cap = maxThreads();
  std::vector<std::unique_ptr<GatedItem>> items;
  for (int i = 0; i < 3 * cap; i++)
    items.push_back(std::make_unique<GatedItem>(&gate));
  for (auto& item : items)
    submit(&test.pool, item.get());
  auto started = [&] {
    int count = 0;
    for (auto& item : items)
      count += item->started.load();
    return count;
  };
  EXPECT_TRUE(eventually([&] { return started() == cap; })) << "started " << started();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started(), cap) << "more workers ran at once than the cap";
  EXPECT_EQ(test.pool.threadCount.load(), cap);
  gate.open();
  EXPECT_TRUE(eventually([&] {
    return std::all_of(items.begin(), items.end(), [](auto& item) { return item->done == 1; });
  }));
}

// A fan-out wider than the cap runs on the cap's threads, the rest of its lanes queued. (fanOut
// steps through the lanes as LaneJobs, so a lane adds no members: it reaches the gate and the
// counts through its group.)
struct GatedLaneGroup : LaneGroup {
  Gate gate;
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> done{0};
};

struct GatedLane final : LaneJob {
  void run() override {
    auto* shared = static_cast<GatedLaneGroup*>(group);
    shared->started.fetch_add(1);
    shared->gate.pass();
    shared->done.fetch_add(1);
  }
};
static_assert(sizeof(GatedLane) == sizeof(LaneJob), "fanOut steps through LaneJobs");

TEST(PoolTest, AFanOutGrowsThePoolToItsCapAndNoFurther) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  GatedLaneGroup group;
  constexpr int32_t kLanes = kMaxThreads + 4;
  GatedLane lanes[kLanes];
  group.remaining.store(kLanes);
  for (GatedLane& lane : lanes)
    lane.group = &group;
  fanOut(&test.pool, lanes, kLanes);
  EXPECT_TRUE(eventually([&] { return group.started.load() == maxThreads(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(group.started.load(), maxThreads());
  EXPECT_EQ(test.pool.threadCount.load(), maxThreads());
  group.gate.open();
  EXPECT_TRUE(eventually([&] { return group.done.load() == kLanes; }));
}

TEST(PoolTest, CallsAwaitedOneAfterAnotherKeepOneWorker) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  CountingItem item;
  int most = 0;
  for (int round = 1; round <= 2000; round++) {
    submit(&test.pool, &item);
    ASSERT_TRUE(eventually([&] { return item.runs.load() == round; }));
    most = std::max(most, test.pool.threadCount.load());
  }
  EXPECT_EQ(most, 1);
}

// Teardown with work queued behind busy workers: stopPool waits for them, every queued item still
// runs (on the stopping workers), and the workers are joined before it returns.
TEST(PoolTest, StoppingRunsEveryQueuedItemThenJoinsTheWorkers) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kBusy = 3;
  constexpr int kQueued = 2000;
  auto test = std::make_unique<TestPool>();
  WorkPool* pool = &test->pool;
  Gate gate;
  std::vector<std::unique_ptr<GatedItem>> busy;
  ASSERT_TRUE(occupyWorkers(pool, &gate, kBusy, &busy));
  std::vector<CountingItem> queued(kQueued);
  for (CountingItem& item : queued)
    enqueue(pool, &item);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopPool(pool);
    stopped.store(true);
  });
  ASSERT_TRUE(eventually([&] { return isStopping(pool); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(stopped.load()) << "stopPool returned while its workers were still busy";
  gate.open();
  stopper.join();
  EXPECT_EQ(pool->threadCount.load(), 0);
  for (const CountingItem& item : queued)
    ASSERT_EQ(item.runs.load(), 1);
  // Nothing runs after stopPool returned: the workers are gone.
  CountingItem late;
  enqueue(pool, &late);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(late.runs.load(), 0);
  EXPECT_TRUE(withdraw(pool, &late));
}

TEST(PoolTest, WithdrawTakesOutOnlyItemsThatNoWorkerTook) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  WorkPool* pool = &test.pool;
  Gate gate;
  std::vector<std::unique_ptr<GatedItem>> busy;
  ASSERT_TRUE(occupyWorkers(pool, &gate, 1, &busy));
  CountingItem a, b, c, d, e, f, never;
  for (CountingItem* item : {&a, &b, &c, &d, &e})
    enqueue(pool, item);
  EXPECT_TRUE(withdraw(pool, &c));   // from the middle
  EXPECT_TRUE(withdraw(pool, &e));   // the tail
  EXPECT_TRUE(withdraw(pool, &a));   // the head
  EXPECT_FALSE(withdraw(pool, &c));  // no longer queued
  EXPECT_FALSE(withdraw(pool, &never));
  enqueue(pool, &f);  // behind the new tail
  gate.open();
  EXPECT_TRUE(eventually([&] { return b.runs == 1 && d.runs == 1 && f.runs == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(a.runs + c.runs + e.runs, 0);
  EXPECT_FALSE(withdraw(pool, &f));  // a worker took it
}

TEST(PoolTest, WithdrawRacingWithTheWorkersEitherRunsOrWithdrawsEachItem) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  std::atomic<int> failures{0};
  onThreads(4, [&](int) {
    for (int round = 0; round < 3000 && failures.load() == 0; round++) {
      CountingItem item;
      submit(&test.pool, &item);
      const bool withdrawn = withdraw(&test.pool, &item);
      if (!withdrawn && !eventually([&] { return item.runs.load() == 1; }, 10))
        failures.fetch_add(1);
      if (withdrawn && item.runs.load() != 0)
        failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// A fan-out whose lanes count themselves and whose last lane records the count and frees the task.
struct FanOutResult {
  std::atomic<int32_t> finishes{0};
  std::atomic<int32_t> lanesAtFinish{-1};
};

struct FanOutTask {
  static constexpr int32_t kMaxLanes = 12;

  void runLane() {
    const int32_t ran = lanesRun.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The first lanes to run add one more each while the fan-out is under way (they have not
    // counted themselves out yet), up to `extraLanes`.
    if (ran <= extraLanes) {
      const int32_t index = lanesAdded.fetch_add(1) + baseLanes;
      lanes[index].group = &group;
      group.remaining.fetch_add(1, std::memory_order_acq_rel);
      addLane(pool, &lanes[index], index + 1);
    }
  }

  void finishLanes() {
    result->lanesAtFinish.store(lanesRun.load(std::memory_order_acquire));
    result->finishes.fetch_add(1);
    delete this;
  }

  WorkPool* pool = nullptr;
  FanOutResult* result = nullptr;
  int32_t baseLanes = 0;
  int32_t extraLanes = 0;
  std::atomic<int32_t> lanesRun{0};
  std::atomic<int32_t> lanesAdded{0};
  CountedLaneGroup<FanOutTask> group;
  CountedLane<FanOutTask> lanes[kMaxLanes];
};

TEST(PoolTest, TheLastLaneOfEachFanOutFinishesItOnce) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kFanOutsPerThread = 1500;
  TestPool test;
  std::atomic<int> failures{0};
  onThreads(4, [&](int thread) {
    for (int i = 0; i < kFanOutsPerThread; i++) {
      FanOutResult result;
      auto* task = new FanOutTask();
      task->pool = &test.pool;
      task->result = &result;
      task->baseLanes = 1 + (thread + i) % 8;
      task->extraLanes = i % 3 == 0 ? (i / 3) % 5 : 0;
      task->group.task = task;
      task->group.remaining.store(task->baseLanes);
      for (int32_t lane = 0; lane < task->baseLanes; lane++)
        task->lanes[lane].group = &task->group;
      const int32_t expected = task->baseLanes + task->extraLanes;
      fanOut(&test.pool, task->lanes, task->baseLanes);
      if (!eventually([&] { return result.finishes.load() == 1; }, 10) ||
          result.lanesAtFinish.load() != expected) {
        failures.fetch_add(1);
        return;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(PoolTest, LaneCountsStayWithinTheirBounds) {
  struct Case {
    int32_t maxLanes;
    uint64_t items;
    int32_t cap;
    uint64_t itemsPerLane;
    int32_t expected;
  };
  const Case cases[] = {
      {4, 0, 8, 4, 1},  {4, 1, 8, 4, 1},    {4, 100, 8, 4, 4},  {16, 100, 8, 4, 8},
      {16, 9, 8, 4, 3}, {16, 100, 0, 4, 1}, {1, 1000, 8, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(laneCount(c.maxLanes, c.items, c.cap, c.itemsPerLane), c.expected)
        << c.maxLanes << " " << c.items << " " << c.cap << " " << c.itemsPerLane;
  }
  EXPECT_EQ(laneCount(0, 1000, 64, 1), std::max(onlineCpuCount(), 2));
}

TEST(PoolTest, EachRetiringWorkerCallsTheIdleHook) {
  ASSERT_TRUE(kShortIdleTimeout);
  TestPool test;
  std::atomic<int32_t> calls{0};
  test.pool.idleContext = &calls;
  test.pool.idleHook = [](void* context) {
    static_cast<std::atomic<int32_t>*>(context)->fetch_add(1);
  };
  CountingItem item;
  submit(&test.pool, &item);
  EXPECT_TRUE(eventually([&] { return calls.load() == 1 && test.pool.threadCount.load() == 0; }));
  // Asked to trim, idle workers retire at once, each calling the hook.
  Gate gate;
  std::vector<std::unique_ptr<GatedItem>> busy;
  ASSERT_TRUE(occupyWorkers(&test.pool, &gate, 2, &busy));
  const int32_t before = calls.load();
  gate.open();
  trimPool(&test.pool);
  EXPECT_TRUE(eventually([&] { return calls.load() == before + 2; }));
}

// The completion list: many threads push at once while the owner takes; every item arrives once,
// each batch the most recently finished first, and every push wakes the owner.
TEST(CompletionListTest, ConcurrentPushesArriveOnceEachNewestFirst) {
  constexpr int kThreads = 6;
  constexpr int kItemsPerThread = 20000;
  struct Finished : PoolItem {
    void run() override {}
    int32_t thread = 0;
    int32_t sequence = 0;
    int32_t arrivals = 0;
  };
  std::vector<Finished> items(kThreads * kItemsPerThread);
  std::atomic<int64_t> wakes{0};
  CompletionList list;
  list.wake = [](void* context) { static_cast<std::atomic<int64_t>*>(context)->fetch_add(1); };
  list.wakeContext = &wakes;
  std::atomic<int> pushersLeft{kThreads};
  int64_t arrived = 0;
  bool ordered = true;
  std::thread owner([&] {
    while (true) {
      const bool last = pushersLeft.load() == 0;
      std::vector<int32_t> newest(kThreads, INT32_MAX);
      for (PoolItem* at = takeFinished(&list); at != nullptr; at = at->next) {
        auto* item = static_cast<Finished*>(at);
        item->arrivals++;
        arrived++;
        ordered = ordered && item->sequence < newest[item->thread];
        newest[item->thread] = item->sequence;
      }
      if (last)
        return;
    }
  });
  onThreads(kThreads, [&](int thread) {
    for (int i = 0; i < kItemsPerThread; i++) {
      Finished& item = items[thread * kItemsPerThread + i];
      item.thread = thread;
      item.sequence = i;
      postFinished(&list, &item);
    }
    pushersLeft.fetch_sub(1);
  });
  owner.join();
  EXPECT_EQ(arrived, static_cast<int64_t>(items.size()));
  EXPECT_TRUE(ordered) << "a batch did not come newest first";
  EXPECT_EQ(wakes.load(), static_cast<int64_t>(items.size()));
  for (const Finished& item : items)
    ASSERT_EQ(item.arrivals, 1);
}

}  // namespace
}  // namespace quillfen
