#include "cache/lock_handover.h"

#include <unistd.h>

#include "cache/cache_task.h"

namespace quillfen {

namespace {

// Waits for the lock of the state's cache file on a worker and hands it to JavaScript.
struct CacheLockTask final : CacheTask {
  CacheLockTask(napi_env env, napi_value stateValue, CacheState state)
      : CacheTask(env, "cacheOpenLockOnly", stateValue, state), timeoutMs(state.lockTimeoutMs()) {}

  void execute() override {
    if (!shouldStop())
      lock = acquireCacheLock(path, timeoutMs, &waitNode, &failure);
    postCompletion(this);
  }

  void onOK() override {
    CacheState live = liveState();
    if (!live.isValid())
      return;
    live.setFailure(failure);
    if (lock.fd < 0) {
      live.setStatus(kStatusNotLocked);
      live.setLockFd(-1);
    } else {
      live.setStatus(kStatusNoData);
      registerLock(locks, live, &lock);
    }
    deferred.Resolve(Napi::Env(env).Undefined());
  }

  const int32_t timeoutMs;
};

}  // namespace

void moveLock(LockEntry* target, LockEntry* source) {
  releaseLock(target);
  *target = *source;
  *source = LockEntry();
}

void releaseLock(LockEntry* lock) {
  if (lock->fd >= 0)
    close(lock->fd);
  *lock = LockEntry();
}

int takeLockDescriptor(LockEntry* lock) {
  const int descriptor = lock->fd;
  *lock = LockEntry();
  return descriptor;
}

void registerLock(CacheLocks* locks, CacheState state, LockEntry* lock) {
  const int32_t descriptor = lock->fd;
  // An entry already filed under this number cannot own an open descriptor of that number any
  // more (the kernel has just handed the number out again), so it is overwritten without
  // closing, which would release the new lock.
  locks->table[descriptor] = *lock;
  *lock = LockEntry();
  state.setLockFd(descriptor);
}

void takeHeldLock(CacheLocks* locks, CacheState state, LockEntry* lock) {
  const int32_t descriptor = state.lockFd();
  state.setLockFd(-1);
  if (descriptor == -1)
    return;
  const auto found = locks->table.find(descriptor);
  if (found == locks->table.end())
    return;
  moveLock(lock, &found->second);
  locks->table.erase(found);
}

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const CacheState state = readCacheState(info);
  if (!state.isValid())
    return fulfilledPromise(env, Napi::Env(env).Undefined());
  return submitTask(new CacheLockTask(env, info[0], state));
}

Napi::Value cacheClose(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid() || state.lockFd() == -1)
    return Napi::Boolean::New(env, false);
  CacheLocks* locks = cacheLocks(env);
  LockEntry released;
  if (locks != nullptr) {
    takeHeldLock(locks, state, &released);
  } else {
    state.setLockFd(-1);
  }
  releaseLock(&released);
  return Napi::Boolean::New(env, true);
}

}  // namespace quillfen
