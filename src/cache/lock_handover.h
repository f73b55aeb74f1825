// The hand-over of a cache lock between the tasks, JavaScript and the lock table: while JavaScript
// holds a lock, its descriptor number is in the state's `lockFd` and the descriptor is owned by
// the lock table (CacheLocks::table). Also the two exports that only hand a lock over.
#pragma once

#include <napi.h>

#include "cache/lock.h"
#include "cache/state.h"

namespace quillfen {

// Lock handover. A LockEntry owns its descriptor while it is not negative.
//
// Closes the target's descriptor (if any), then moves the source's descriptor and `held` flag
// into it and leaves the source at -1, not held.
void moveLock(LockEntry* target, LockEntry* source);
// Closes the descriptor (if any), which releases the lock, and leaves the entry at -1.
void releaseLock(LockEntry* lock);
// Hands the descriptor to a function that takes it over (storeImage, buildAndStore,
// writeCacheFile) and leaves the entry at -1. Returns -1 when the entry holds none.
int takeLockDescriptor(LockEntry* lock);
// Completion: files the held lock in the lock table under its descriptor, writes the number to
// `lockFd` and leaves `lock` at -1.
void registerLock(CacheLocks* locks, CacheState state, LockEntry* lock);
// Call time: takes the lock whose number is in `lockFd` out of the lock table into `lock` and
// sets `lockFd` to -1. A number the table does not hold gives no lock and is never closed.
void takeHeldLock(CacheLocks* locks, CacheState state, LockEntry* lock);

// cacheOpenLockOnly(state): waits for the lock on a worker and hands it to JavaScript.
Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info);
// cacheClose(state): releases the lock JavaScript holds; true when it held one.
Napi::Value cacheClose(const Napi::CallbackInfo& info);

}  // namespace quillfen
