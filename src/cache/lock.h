// Cache locks across processes, waiting and cancellation.
//
// Processes sharing a cache file coordinate with BSD flock locks on the file itself: exclusive
// for whoever reads or writes it, shared for a probe. A lock belongs to its open file
// description, so closing the descriptor releases it. Waits poll with LOCK_NB and back off 1, 2,
// 4, 8, 16, then 25 ms between attempts on CLOCK_MONOTONIC, giving up on time-out or as soon as
// their LockWaitNode is cancelled.
#pragma once

#include <napi.h>

#include <cstdint>

#include "module/addon.h"

namespace quillfen {

// Longest path a lock is taken on, in bytes without the NUL.
inline constexpr size_t kMaxLockPathBytes = 4095;
// The wait that a negative time-out stands for, in milliseconds.
inline constexpr int32_t kUnlimitedWaitMs = 2147483647;

// Any thread: true when the node is cancelled or the cancel byte it watches is not 0.
bool isCancelled(const LockWaitNode* node);

// Takes flock(descriptor, mode) within `timeoutMs` milliseconds (0: one attempt), polling with
// the back-off above; `node` (may be null) cancels the wait. 0 when the lock was taken, -1 on
// time-out, cancellation or an unexpected flock error.
int flockWait(int descriptor, int mode, int32_t timeoutMs, const LockWaitNode* node);

// Opens the cache file at `path` (read-write, created with its parent directories when missing)
// and takes its exclusive lock: one attempt for timeout 0, no limit for a negative one. Returns
// the locked descriptor with `held` set, which the caller then owns, or -1 (nothing left open)
// for a null, empty or over-long path, an open failure, a time-out or a cancellation.
LockEntry acquireCacheLock(const char* path, int32_t timeoutMs, const LockWaitNode* node);

// True when nobody holds an exclusive lock on the file at `path` within `timeoutMs`, found by
// taking and dropping a shared lock; also true for a null or empty path or a file that cannot be
// opened.
bool probeUnlocked(const char* path, int32_t timeoutMs, const LockWaitNode* node);

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info);
Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info);
Napi::Value cacheFireCancel(const Napi::CallbackInfo& info);

}  // namespace quillfen
