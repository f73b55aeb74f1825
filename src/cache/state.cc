#include "cache/state.h"

#include <unistd.h>

#include "cache/lock.h"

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

void linkWaitNode(LockWaitNode* node, LockWaitNode** list) {
  node->list = list;
  node->prev = nullptr;
  node->next = *list;
  if (*list != nullptr)
    (*list)->prev = node;
  *list = node;
}

void unlinkWaitNode(LockWaitNode* node) {
  if (node->list == nullptr)
    return;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    *node->list = node->next;
  }
  if (node->next != nullptr)
    node->next->prev = node->prev;
  node->list = nullptr;
  node->prev = nullptr;
  node->next = nullptr;
}

}  // namespace

CacheState::CacheState(ByteView bytes) {
  if (bytes.data != nullptr && bytes.length >= kCacheStateHeaderBytes) {
    bytes_ = bytes.data;
    length_ = bytes.length;
  }
}

const char* CacheState::path() const {
  if (bytes_ == nullptr)
    return nullptr;
  const uint8_t* start = bytes_ + kCacheStateHeaderBytes;
  if (std::memchr(start, 0, length_ - kCacheStateHeaderBytes) == nullptr)
    return nullptr;
  return reinterpret_cast<const char*>(start);
}

CacheState readCacheState(const Napi::CallbackInfo& info, size_t index) {
  if (!isPresent(info, index))
    return CacheState();
  return CacheState(readTypedArrayBytes(info[index], info.Env()));
}

Napi::Value fulfilledPromise(napi_env env, napi_value value) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(Napi::Value(env, value));
  return deferred.Promise();
}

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

CacheTask::CacheTask(napi_env env, const char* function, napi_value stateValue, CacheState state)
    : PoolTask(env),
      function(function),
      locks(cacheLocks(env)),
      stateRef(holdReference(env, stateValue)),
      stateLength(state.length()),
      pathCopy(state.path() != nullptr ? state.path() : ""),
      path(state.path() != nullptr ? pathCopy.c_str() : nullptr) {
  waitNode.stateKey = state.cancelByte();
  waitNode.cancelled.store(*state.cancelByte() != 0 ? 1 : 0, std::memory_order_relaxed);
  if (locks != nullptr)
    linkWaitNode(&waitNode, &locks->waitList);
}

CacheTask::~CacheTask() {
  unlinkWaitNode(&waitNode);
  releaseLock(&lock);
  releaseReference(env, &stateRef);
}

bool CacheTask::shouldStop() const {
  return isCancelled(&waitNode) || isStopping(pool);
}

CacheState CacheTask::liveState() {
  const CacheState live(readReferencedBytes(stateRef, env));
  if (live.length() == stateLength)
    return live;
  rejectChangedBuffer(errors::kStateChanged);
  return CacheState();
}

void CacheTask::rejectChangedBuffer(const ErrorEntry& changed) {
  onError(Napi::Value(env, makeError(env, changed, function)));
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
