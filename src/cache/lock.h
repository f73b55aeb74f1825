// Cache locks across processes, waiting and cancellation.
//
// Processes sharing a cache file coordinate with BSD flock locks on the file itself: exclusive
// for whoever reads or writes it, shared for a probe. A lock belongs to its open file
// description, so closing the descriptor releases it. Waits poll with LOCK_NB and back off 1, 2,
// 4, 8, 16, then 25 ms between attempts on CLOCK_MONOTONIC, giving up on time-out or as soon as
// their LockWaitNode is cancelled.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "cache/failure.h"

namespace quillfen {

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

// The cache's part of the per-environment record, used on the event-loop thread only: the locks
// JavaScript holds, by descriptor number, and the wait nodes of the cache tasks in progress.
struct CacheLocks {
  LockWaitNode* waitList = nullptr;
  std::unordered_map<int32_t, LockEntry> table{1};
};

// The environment's cache locks, or null when registration failed. Defined by the module, which
// composes the per-environment record.
CacheLocks* cacheLocks(napi_env env);

// Teardown: cancels the wait of every cache task in progress.
void cancelLockWaits(CacheLocks* locks);

// Closes every descriptor of the lock table and empties it.
void releaseLockTable(CacheLocks* locks);

// Longest path a lock is taken on, in bytes without the NUL.
inline constexpr size_t kMaxLockPathBytes = 4095;
// The wait that a negative time-out stands for, in milliseconds.
inline constexpr int32_t kUnlimitedWaitMs = 2147483647;

// Any thread: true when the node is cancelled.
bool isCancelled(const LockWaitNode* node);

// Takes flock(descriptor, mode) within `timeoutMs` milliseconds (0: one attempt), polling with
// the back-off above; `node` (may be null) cancels the wait. 0 when the lock was taken, -1 on
// time-out, cancellation or an unexpected flock error.
int flockWait(int descriptor, int mode, int32_t timeoutMs, const LockWaitNode* node);

// The cache file at `path`, opened never through a symbolic link in its last component (a
// symlinked directory above it is fine) and kept only when it is a regular file: anything else is
// refused with EINVAL before any byte of it is read or written. O_NONBLOCK keeps a FIFO from
// blocking the open. For the lock, read-write and created (with its parent directories) when
// missing; -1 with `failure` (may be null) naming the call that failed.
int openCacheFileToLock(const char* path, FileError* failure);
// For a query of its lock or stat data: read-only, never created; -1 when it cannot be opened.
int openCacheFileToQuery(const char* path);

// Opens the cache file (openCacheFileToLock) and takes its exclusive lock: one attempt for
// timeout 0, no limit for a negative one. Returns the locked descriptor with `held` set, which the
// caller then owns, or -1 (nothing left open) for a null, empty or over-long path, an open
// failure, a time-out or a cancellation. `failure` (may be null) receives the system call that
// failed, if one did: a time-out or a cancellation is none.
LockEntry acquireCacheLock(const char* path, int32_t timeoutMs, const LockWaitNode* node,
                           FileError* failure = nullptr);

// True when nobody holds an exclusive lock on the file at `path` within `timeoutMs`, found by
// taking and dropping a shared lock; also true for a null or empty path or a file that cannot be
// opened (openCacheFileToQuery).
bool probeUnlocked(const char* path, int32_t timeoutMs, const LockWaitNode* node);

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info);
Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info);
Napi::Value cacheFireCancel(const Napi::CallbackInfo& info);

}  // namespace quillfen
