/*
 * Ties a cache task's lifetime to its environment's wait list and to the JavaScript array that
 * holds its state. The constructor copies the path and links the task's node, workers then poll
 * shouldStop, and the completion fetches the array again through liveState before it writes. The
 * destructor takes the node off the list and gives up the lock and the reference.
 */
#include "cache/cache_task.h"

#include "cache/lock_handover.h"

namespace quillfen {

namespace {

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
  // A node without a predecessor is the head, so the list's own pointer has to move on.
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

Napi::Value fulfilledPromise(napi_env env, napi_value value) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(Napi::Value(env, value));
  return deferred.Promise();
}

// path points into pathCopy, so pathCopy must stay declared before it: members are initialized in
// declaration order.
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
  // The list holds a raw pointer into this object, so the node has to leave before its memory
  // goes.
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

}  // namespace quillfen
