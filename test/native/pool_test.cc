// The worker pool under load from several threads: every item runs once, workers that retire
// never strand an item, the pool grows with a backlog up to its cap and no further, teardown runs
// what is queued (and what queued items queue), withdraw, fan-outs, the idle hook and the
// completion list.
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

#include "test_support.h"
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

// Many producers push bursts at once while the workers retire under them, by their idle timeout
// between the bursts and by trims from another thread; each burst must run in full before the
// next, so that no later submission rescues an item stranded by a retiring worker. Half the
// bursts come from submit(), half from enqueueAndWake(), whose wakes and thread creation differ.
TEST(PoolTest, BurstsFromManyProducersWhileWorkersRetireRunEveryItemOnce) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kProducers = 8;
  constexpr int kRounds = 300 / kRepeatDivisor;
  constexpr int kMaxBurst = 64;
  // The items outlive the pool, whose teardown runs any that stayed queued.
  std::vector<CountingItem> items(kProducers * kMaxBurst);
  TestPool test;
  WorkPool* pool = &test.pool;
  std::atomic<bool> trimming{true};
  std::thread trimmer([&] {
    while (trimming.load()) {
      trimPool(pool);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::minstd_rand random(27);
  int stranded = 0;
  int twice = 0;
  for (int round = 1; round <= kRounds; round++) {
    const int burst = 1 + static_cast<int>(random() % kMaxBurst);
    onThreads(kProducers, [&](int producer) {
      CountingItem* mine = &items[producer * kMaxBurst];
      for (int i = 0; i < burst; i++) {
        if ((producer + round) % 2 == 0) {
          submit(pool, &mine[i]);
        } else {
          enqueueAndWake(pool, &mine[i]);
        }
      }
    });
    auto burstRan = [&] {
      for (int producer = 0; producer < kProducers; producer++) {
        for (int i = 0; i < burst; i++) {
          if (items[producer * kMaxBurst + i].runs.load() == 0)
            return false;
        }
      }
      return true;
    };
    if (!eventually(burstRan, 10)) {
      stranded = round;
      break;
    }
    for (int producer = 0; producer < kProducers; producer++) {
      for (int i = 0; i < burst; i++)
        twice += items[producer * kMaxBurst + i].runs.exchange(0) != 1 ? 1 : 0;
    }
    // Now and then long enough for every worker to time out (1 ms) and retire.
    if (random() % 3 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  trimming.store(false);
  trimmer.join();
  EXPECT_EQ(stranded, 0) << "round " << stranded << ": an item stayed queued while workers retired";
  EXPECT_EQ(twice, 0) << "items ran twice";
  EXPECT_LE(pool->threadCount.load(), maxThreads());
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

// Items withdrawn from the tail while other threads push behind them: a withdrawn item never
// runs, every other item runs once, and no push behind a withdrawn tail is lost.
TEST(PoolTest, WithdrawingTheTailWhileOthersPushLosesNoItem) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kPushers = 3;
  constexpr int kWithdrawers = 2;
  constexpr int kRounds = 5000;
  TestPool test;
  WorkPool* pool = &test.pool;
  std::vector<CountingItem> pushed(kPushers * kRounds);
  std::vector<CountingItem> offered(kWithdrawers * kRounds);
  std::vector<uint8_t> withdrawn(offered.size(), 0);
  onThreads(kPushers + kWithdrawers, [&](int thread) {
    if (thread < kPushers) {
      for (int i = 0; i < kRounds; i++)
        submit(pool, &pushed[thread * kRounds + i]);
      return;
    }
    const int first = (thread - kPushers) * kRounds;
    for (int i = first; i < first + kRounds; i++) {
      enqueue(pool, &offered[i]);
      withdrawn[i] = withdraw(pool, &offered[i]) ? 1 : 0;
    }
  });
  // Items that were not withdrawn need a worker that is awake.
  wakeIdleWorkers(pool, kMaxThreads);
  CountingItem last;
  submit(pool, &last);
  // `last` too: it lives on this frame, which must not end while it is queued.
  auto allRan = [&] {
    if (last.runs.load() != 1)
      return false;
    for (const CountingItem& item : pushed) {
      if (item.runs.load() != 1)
        return false;
    }
    for (size_t i = 0; i < offered.size(); i++) {
      if (offered[i].runs.load() != 1 - withdrawn[i])
        return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(allRan)) << "an item was lost or ran twice";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (size_t i = 0; i < offered.size(); i++)
    ASSERT_EQ(offered[i].runs.load(), 1 - withdrawn[i]) << "item " << i;
}

// Teardown with items behind a cut: stopPool waits for the producer to resume and runs them.
TEST(PoolTest, StoppingWaitsForAPausedPushAndRunsTheItemsBehindIt) {
  ASSERT_TRUE(kShortIdleTimeout);
  auto test = std::make_unique<TestPool>();
  WorkPool* pool = &test->pool;
  CountingItem first, paused;
  std::vector<CountingItem> behind(100);
  submit(pool, &first);
  ASSERT_TRUE(eventually([&] { return first.runs.load() == 1; }));
  PausedPush push(pool, &paused);
  for (CountingItem& item : behind)
    submit(pool, &item);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopPool(pool);
    stopped.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stopped.load()) << "stopPool returned with items cut off from the queue";
  push.resume();
  stopper.join();
  EXPECT_EQ(paused.runs.load(), 1);
  for (const CountingItem& item : behind)
    ASSERT_EQ(item.runs.load(), 1);
}

// Teardown while queued items still queue more: each chain's item queues the next one as it runs
// (as a task hands its next step to another worker), and stopPool comes while the chains are under
// way. Every step of every chain runs before stopPool returns, although no worker is woken or made
// for them once the pool stops: the stopping workers run what the queue holds until it is empty.
TEST(PoolTest, StoppingRunsTheItemsThatRunningItemsQueue) {
  ASSERT_TRUE(kShortIdleTimeout);
  constexpr int kChains = 8;
  constexpr int kSteps = 2000;
  struct Step : PoolItem {
    void run() override {
      runs.fetch_add(1, std::memory_order_relaxed);
      if (following != nullptr)
        enqueueAndWake(pool, following);
    }
    WorkPool* pool = nullptr;
    Step* following = nullptr;
    std::atomic<int32_t> runs{0};
  };
  auto test = std::make_unique<TestPool>();
  WorkPool* pool = &test->pool;
  std::vector<Step> steps(kChains * kSteps);
  for (int i = 0; i < kChains * kSteps; i++) {
    steps[i].pool = pool;
    steps[i].following = (i + 1) % kSteps != 0 ? &steps[i + 1] : nullptr;
  }
  for (int chain = 0; chain < kChains; chain++)
    submit(pool, &steps[chain * kSteps]);
  ASSERT_TRUE(eventually([&] { return steps[1].runs.load() == 1; }));
  stopPool(pool);
  EXPECT_EQ(pool->threadCount.load(), 0);
  for (int i = 0; i < kChains * kSteps; i++)
    ASSERT_EQ(steps[i].runs.load(), 1) << "chain " << i / kSteps << ", step " << i % kSteps;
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
  EXPECT_EQ(laneCount(0, 1000, 64, 1), std::max(allowedCpuCount(), 2));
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
