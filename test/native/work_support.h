// What the tests of the pool and the input copies share: a pool for one test, items that count
// their runs or wait on a gate, and a bounded wait, so that a lost item fails its test instead of
// hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "work/pool.h"

namespace quillfen {

// A pool for one test, stopped (its workers joined) when the test ends.
struct TestPool {
  ~TestPool() { stopPool(&pool); }
  WorkPool pool;
};

// Polls `done` until it holds; false when it still does not after `seconds`.
template <typename Predicate>
bool eventually(Predicate done, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

// Adds one to `runs` each time it runs.
struct CountingItem : PoolItem {
  void run() override { runs.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<int32_t> runs{0};
};

// A worker that runs it stays inside until the gate opens.
struct Gate {
  void open() { isOpen.store(true, std::memory_order_release); }
  void pass() const {
    while (!isOpen.load(std::memory_order_acquire))
      std::this_thread::yield();
  }
  std::atomic<bool> isOpen{false};
};

struct GatedItem : PoolItem {
  explicit GatedItem(const Gate* gate) : gate(gate) {}
  void run() override {
    started.fetch_add(1, std::memory_order_acq_rel);
    gate->pass();
    done.fetch_add(1, std::memory_order_acq_rel);
  }
  const Gate* gate;
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> done{0};
};

// Makes `count` workers busy, each with a gated item in `items`, and waits until all have
// started; false when they did not.
inline bool occupyWorkers(WorkPool* pool, const Gate* gate, int count,
                          std::vector<std::unique_ptr<GatedItem>>* items) {
  for (int i = 0; i < count; i++) {
    items->push_back(std::make_unique<GatedItem>(gate));
    enqueueAndWake(pool, items->back().get());
  }
  return eventually([&] {
    for (auto& item : *items) {
      if (item->started == 0)
        return false;
    }
    return true;
  });
}

}  // namespace quillfen
