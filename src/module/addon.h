// Per-environment state: the one record that lives across calls.
//
// Every environment (the main thread and each worker thread that loads the module) gets its own
// AddonData at registration; it is freed only by the close callback of the environment's teardown.
// The fields fall into six groups, each on its own cache line, so that the words the workers
// hammer (queue lock, semaphore, counters) never share a line with each other or with the
// event-loop side.
#pragma once

#include <node_api.h>
#include <pthread.h>
#include <semaphore.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace quillfen {

struct InputBlock;
struct PoolItem;
struct PoolTask;

// One per asynchronous cache task in progress, embedded in the task. Linked, unlinked and walked
// on the event-loop thread only; workers only read `cancelled`.
struct LockWaitNode {
  std::atomic<uint8_t> cancelled{0};
  // Where the cancel byte of the task's cache state was at the call: only compared, never read,
  // as JavaScript may have detached or shrunk that state since.
  const void* stateKey = nullptr;
  LockWaitNode* prev = nullptr;
  LockWaitNode* next = nullptr;
  LockWaitNode** list = nullptr;  // the list head this node is linked into; null when unlinked
};

// A cache lock descriptor handed to JavaScript; owned by the lock table until given up.
struct LockEntry {
  int32_t fd = -1;
  uint8_t held = 0;
};

inline constexpr int kMaxThreads = 32;

// Slots of AddonData::resultFactories: findProjectRoot's, then findNearestProjectFiles'.
inline constexpr size_t kResultFactoryCount = 2;

struct alignas(64) AddonData {
  // Group 1: the pool queue, guarded by the one-byte spin lock.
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
  // The block the last large input copy gave up, kept for the next one until the pool goes idle.
  std::atomic<InputBlock*> spareInputBlock{nullptr};

  // Group 6: the event-loop side.
  alignas(64) uv_async_t* asyncHandle = nullptr;
  std::atomic<PoolTask*> completionHead{nullptr};
  std::atomic<int32_t> pendingTasks{0};  // the async handle is referenced while above 0
  napi_async_cleanup_hook_handle cleanupHookHandle = nullptr;
  napi_env env = nullptr;
  napi_async_context asyncContext = nullptr;
  napi_ref resourceRef = nullptr;
  uint8_t closing = 0;  // set when teardown begins; no completion is delivered afterwards
  LockWaitNode* waitList = nullptr;
  std::unordered_map<int32_t, LockEntry> lockTable{1};
  // The functions that make the project lookups' result objects from their property values, so
  // that the property names are made once per environment; compiled on first use, kept until
  // teardown, null while not made yet.
  napi_ref resultFactories[kResultFactoryCount] = {};
};

// The environment's record, or null when registration failed.
AddonData* getAddonData(napi_env env);

// Closes every descriptor of the lock table and empties it.
void releaseLockTable(AddonData* addon);

}  // namespace quillfen
