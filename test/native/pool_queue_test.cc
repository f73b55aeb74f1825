// The pool's queue and wakes with workers that do not retire by themselves (the idle timeout is a
// minute here): items from many producers leave the queue in each producer's order and run once,
// items behind a paused push wait for it, an item queued while other workers search, give up or
// sleep starts without waiting for a busy one (whichever way it is queued), and the count of
// searching workers comes back to zero. A lost wake shows as an item that waits for the busy
// worker, not as one that a timed-out worker picks up later.

#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"
#include "work/pool.h"
#include "work_support.h"

namespace quillfen {
namespace {

const bool kLongIdleTimeout = setenv("QUILLFEN_POOL_IDLE_TIMEOUT_MS", "60000", 1) == 0;

// One worker runs them all and writes each into the log as it runs, so the log holds the order
// in which the items left the queue.
struct LoggedItem : PoolItem {
  void run() override {
    log->entries[log->taken.fetch_add(1, std::memory_order_relaxed)] = this;
    runs.fetch_add(1, std::memory_order_relaxed);
    log->written.fetch_add(1, std::memory_order_release);
  }
  struct Log {
    std::vector<LoggedItem*> entries;
    std::atomic<int64_t> taken{0};
    std::atomic<int64_t> written{0};
  };
  Log* log = nullptr;
  int32_t producer = 0;
  int32_t sequence = 0;
  std::atomic<int32_t> runs{0};
};

TEST(PoolQueueTest, ItemsFromManyProducersLeaveInEachProducersOrderAndRunOnce) {
  ASSERT_TRUE(kLongIdleTimeout);
  constexpr int kProducers = 8;
  constexpr int kItemsPerProducer = 20000;
  TestPool test;
  WorkPool* pool = &test.pool;
  // The pool's one worker: later items are queued with enqueue(), which never adds a thread.
  CountingItem first;
  submit(pool, &first);
  ASSERT_TRUE(eventually([&] { return first.runs.load() == 1; }));

  std::vector<LoggedItem> items(kProducers * kItemsPerProducer);
  LoggedItem::Log log;
  log.entries.resize(items.size());
  std::atomic<int> ready{0};
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; producer++) {
    producers.emplace_back([&, producer] {
      ready.fetch_add(1);
      while (ready.load() < kProducers) {
      }
      for (int i = 0; i < kItemsPerProducer; i++) {
        LoggedItem& item = items[producer * kItemsPerProducer + i];
        item.log = &log;
        item.producer = producer;
        item.sequence = i;
        enqueue(pool, &item);
        wakeIdleWorkers(pool, 1);
      }
    });
  }
  for (std::thread& producer : producers)
    producer.join();
  const auto count = static_cast<int64_t>(items.size());
  ASSERT_TRUE(eventually([&] { return log.written.load(std::memory_order_acquire) == count; }))
      << log.written.load() << " of " << count << " items ran";
  EXPECT_EQ(pool->threadCount.load(), 1);
  std::vector<int32_t> next(kProducers, 0);
  for (LoggedItem* item : log.entries) {
    ASSERT_EQ(item->sequence, next[item->producer])
        << "producer " << item->producer << ": an item left the queue out of order";
    next[item->producer]++;
  }
  for (const LoggedItem& item : items)
    ASSERT_EQ(item.runs.load(), 1);
}

// The worker waits at the cut (the items behind it keep their order), withdraw waits for it, and
// once the producer resumes every item runs once, except the withdrawn one. One worker runs them
// all (enqueue adds no thread), so the order they run in is the order they left the queue.
TEST(PoolQueueTest, ItemsBehindAPausedPushWaitForItThenRunInOrder) {
  ASSERT_TRUE(kLongIdleTimeout);
  TestPool test;
  WorkPool* pool = &test.pool;
  std::atomic<int32_t> order{0};
  struct OrderedItem : PoolItem {
    void run() override { ranAs.store(order->fetch_add(1) + 1); }
    std::atomic<int32_t>* order = nullptr;
    std::atomic<int32_t> ranAs{0};
  };
  OrderedItem before, paused, behind, withdrawn, after;
  for (OrderedItem* item : {&before, &paused, &behind, &withdrawn, &after})
    item->order = &order;
  submit(pool, &before);
  ASSERT_TRUE(eventually([&] { return before.ranAs.load() == 1; }));
  PausedPush push(pool, &paused);
  enqueue(pool, &behind);
  enqueue(pool, &withdrawn);
  enqueue(pool, &after);
  wakeIdleWorkers(pool, 1);
  std::atomic<int> withdrew{-1};
  std::thread withdrawer([&] { withdrew.store(withdraw(pool, &withdrawn) ? 1 : 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.load(), 1) << "an item behind the cut ran before the paused push ended";
  EXPECT_EQ(withdrew.load(), -1) << "withdraw did not wait for the cut";
  push.resume();
  withdrawer.join();
  EXPECT_EQ(withdrew.load(), 1);
  EXPECT_TRUE(eventually([&] { return order.load() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(paused.ranAs.load(), 2);
  EXPECT_EQ(behind.ranAs.load(), 3);
  EXPECT_EQ(after.ranAs.load(), 4);
  EXPECT_EQ(withdrawn.ranAs.load(), 0);
}

// A lane job that counts its runs, for addLane.
struct CountingLane final : LaneJob {
  void run() override { runs.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<int32_t> runs{0};
};

// Once the pool has been quiet for a moment, every worker sleeps and none counts as searching:
// a count that leaked upwards would keep producers from waking anyone.
void expectQuietCounts(WorkPool* pool) {
  EXPECT_TRUE(eventually(
      [&] {
        int pending = -1;
        sem_getvalue(&pool->workSignal, &pending);
        return pool->idleWorkers.load() == pool->threadCount.load() &&
               pool->searchingWorkers.load() == 0 && pending == 0;
      },
      10))
      << "idle " << pool->idleWorkers.load() << " of " << pool->threadCount.load()
      << " workers, searching " << pool->searchingWorkers.load();
}

// Waits `microseconds` without sleeping: a sleep would be stretched by the timer's slack.
void pauseFor(uint32_t microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A lane that counts its runs in its group, for fanOut (which steps through plain LaneJobs).
struct CountedGroup : LaneGroup {
  std::atomic<int32_t> ran{0};
};

struct NoteLane final : LaneJob {
  void run() override { static_cast<CountedGroup*>(group)->ran.fetch_add(1); }
};
static_assert(sizeof(NoteLane) == sizeof(LaneJob), "fanOut steps through LaneJobs");

// Each round gives a worker an item that holds it, then queues the round's item, which another
// worker must run while the first still holds. One producer, so that no other submission makes
// up for a lost wake. Two ways the item follows the holder:
// - with two workers, once the holder runs, after a pause that puts the queueing at every point
//   of the other worker's way to sleep: while it searches, as it gives up (50 us after its last
//   item) and while it sleeps; with more idle workers a lost wake would go unseen, as a producer
//   that finds any worker idle posts;
// - with four workers, right behind the holder, so that the searcher taking the holder must see
//   the item and pass the wake on.
// Between rounds the searchers of the last round give up one after the other.
TEST(PoolQueueTest, AnItemQueuedWhileOtherWorkersSearchOrSleepDoesNotWaitForABusyOne) {
  ASSERT_TRUE(kLongIdleTimeout);
  constexpr int kRounds = 1000 / kRepeatDivisor;
  struct Case {
    int32_t workers;
    bool afterTheHolderRuns;
    uint32_t pauseUpToMicroseconds;
  };
  const Case cases[] = {{2, true, 80}, {4, false, 4}};
  struct Entry {
    const char* name;
    void (*queue)(WorkPool* pool, LaneJob* item);
  };
  const Entry entries[] = {
      {"submit", [](WorkPool* pool, LaneJob* item) { submit(pool, item); }},
      {"enqueueAndWake", [](WorkPool* pool, LaneJob* item) { enqueueAndWake(pool, item); }},
      {"addLane", [](WorkPool* pool, LaneJob* item) { addLane(pool, item, 1); }},
  };
  for (const Case& c : cases) {
    TestPool test;
    WorkPool* pool = &test.pool;
    CountedGroup group;
    NoteLane lanes[4];
    group.remaining.store(c.workers);
    for (NoteLane& lane : lanes)
      lane.group = &group;
    fanOut(pool, lanes, c.workers);
    ASSERT_TRUE(eventually([&] { return group.ran.load() == c.workers; }));
    ASSERT_EQ(pool->threadCount.load(), c.workers);
    std::minstd_rand random(27);
    for (const Entry& entry : entries) {
      for (int round = 0; round < kRounds; round++) {
        Gate held;
        GatedItem holder(&held);
        CountingLane item;
        submit(pool, &holder);
        // Once the holder runs, submit() sees no backlog, and the pool keeps its workers.
        if (c.afterTheHolderRuns) {
          ASSERT_TRUE(eventually([&] { return holder.started.load() == 1; }));
        }
        pauseFor(random() % c.pauseUpToMicroseconds);
        entry.queue(pool, &item);
        const bool ran = eventually([&] { return item.runs.load() == 1; }, 5);
        held.open();
        ASSERT_TRUE(eventually([&] { return holder.done.load() == 1 && item.runs.load() == 1; }));
        ASSERT_TRUE(ran) << c.workers << " workers, " << entry.name << ", round " << round
                         << ": the item waited for the busy worker";
        // Mostly about the search time, so that the next round finds one searcher left, or none.
        pauseFor(random() % 8 == 0 ? random() % 400 : 30 + random() % 40);
      }
    }
    expectQuietCounts(pool);
  }
}

// Bursts, fan-outs, surplus wakes and trims, then quiet: the count of searching workers comes
// back to zero.
TEST(PoolQueueTest, TheCountOfSearchingWorkersReturnsToZeroWhenThePoolIsQuiet) {
  ASSERT_TRUE(kLongIdleTimeout);
  TestPool test;
  WorkPool* pool = &test.pool;
  std::vector<CountingItem> items(20000);
  for (int round = 1; round <= 3; round++) {
    std::thread other([&] {
      for (size_t i = 0; i < items.size(); i += 2)
        submit(pool, &items[i]);
    });
    for (size_t i = 1; i < items.size(); i += 2)
      submit(pool, &items[i]);
    other.join();
    wakeIdleWorkers(pool, kMaxThreads);
    ASSERT_TRUE(eventually([&] {
      for (const CountingItem& item : items) {
        if (item.runs.load() != round)
          return false;
      }
      return true;
    }));
    expectQuietCounts(pool);
    wakeIdleWorkers(pool, kMaxThreads);
    expectQuietCounts(pool);
  }
  trimPool(pool);
  EXPECT_TRUE(eventually([&] { return pool->threadCount.load() == 0; }));
  expectQuietCounts(pool);
}

}  // namespace
}  // namespace quillfen
