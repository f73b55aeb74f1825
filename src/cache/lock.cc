/*
 * Opens cache files, takes or probes flock locks on them, and cancels waits in progress. A path is
 * opened, its descriptor is kept only for a regular file, and takeLock then tries once or polls
 * through flockWait. Cancellation crosses threads through the atomic flag of a wait node: the
 * event loop sets it and the polling worker reads it between attempts. Helpers report failures
 * through errno, so the order of calls around a failure matters.
 */
#include "cache/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "binding/args.h"
#include "cache/cache_task.h"
#include "cache/format.h"
#include "cache/state.h"
#include "fileutil/open.h"

namespace quillfen {

namespace {

// Caps the back-off, and with it how long a sleeping wait takes to notice a cancellation or a
// freed lock.
constexpr int32_t kLongestPollSleepMs = 25;

// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 - 800 =
// 1200 ms.
int64_t elapsedMs(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
         (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000000;
}

// A signal ends nanosleep early with the unslept rest in `remaining`; sleeping on with that rest
// keeps the full duration.
void sleepMs(int64_t milliseconds) {
  timespec request = {static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000};
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    request = remaining;
}

int flockRetrying(int descriptor, int operation) {
  int result;
  do {
    result = flock(descriptor, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// There is no O_TRUNC, because the file is opened before its lock is held and another process may
// be using the contents. O_CLOEXEC matters for the lock too: a descriptor inherited by an executed
// program would keep it alive after the close here.
constexpr int kOpenToLockFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int kOpenToQueryFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr mode_t kCacheFileMode = 0666;

int openRetrying(const char* path, int flags) {
  int descriptor;
  do {
    descriptor = open(path, flags, kCacheFileMode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Keeps `descriptor` when it is a regular file, else closes it: -1 with errno EINVAL.
int keepRegularFile(int descriptor, FileError* failure) {
  struct stat info;
  if (!fstatRetrying(descriptor, &info)) {
    // Noted before the close, which may overwrite errno.
    noteFailure(failure, "fstat", errno);
    close(descriptor);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    close(descriptor);
    noteFailure(failure, "open", EINVAL);
    // Set last, so that neither the close nor the note can replace it.
    errno = EINVAL;
    return -1;
  }
  return descriptor;
}

// A missing cache file is created with the directories above it.
int openCreating(const char* path, FileError* failure) {
  const int descriptor = openRetrying(path, kOpenToLockFlags);
  // With O_CREAT, ENOENT points to a missing directory rather than a missing file, so only that
  // error goes on to create directories.
  if (descriptor >= 0 || errno != ENOENT) {
    if (descriptor < 0)
      noteFailure(failure, "open", errno);
    return descriptor;
  }
  const char* slash = std::strrchr(path, '/');
  // A bare name or a file directly under the root has no parent to create. For "/x/y/cache" the
  // length passed is 4, which covers "/x/y".
  if (slash != nullptr && slash != path &&
      makeDirectories(path, static_cast<size_t>(slash - path)) != 0) {
    noteFailure(failure, "mkdir", errno);
    return -1;
  }
  const int created = openRetrying(path, kOpenToLockFlags);
  if (created < 0)
    noteFailure(failure, "open", errno);
  return created;
}

// One attempt for timeout 0, else a polled wait (a negative timeout waiting without limit). A
// failure other than another holder's lock (or a time-out or cancellation of the wait for it) is
// noted in `failure`.
bool takeLock(int descriptor, int mode, int32_t timeoutMs, const LockWaitNode* node,
              FileError* failure = nullptr) {
  // A negative timeout must be replaced before flockWait, whose elapsed time of 0 would already be
  // past a limit of -1. The single attempt does not look at `node`.
  const bool taken =
      timeoutMs == 0
          ? flockRetrying(descriptor, mode | LOCK_NB) == 0
          : flockWait(descriptor, mode, timeoutMs < 0 ? kUnlimitedWaitMs : timeoutMs, node) == 0;
  if (!taken && errno != EWOULDBLOCK && errno != EINTR)
    noteFailure(failure, "flock", errno);
  return taken;
}

// Probes the lock of the state's cache file on a worker.
struct CacheWaitTask final : CacheTask {
  CacheWaitTask(napi_env env, napi_value stateValue, CacheState state, int32_t timeoutMs)
      : CacheTask(env, "cacheWaitUnlocked", stateValue, state), timeoutMs(timeoutMs) {}

  // The worker stores only a bool, since JavaScript values may be made only on the event-loop
  // thread; onOK does that. False covers a stopped task and a missing path as well as a lock still
  // held.
  void execute() override {
    // A state without a terminated path names no file to wait for.
    unlocked = !shouldStop() && path != nullptr && probeUnlocked(path, timeoutMs, &waitNode);
    postCompletion(this);
  }

  void onOK() override { deferred.Resolve(Napi::Boolean::New(env, unlocked)); }

  const int32_t timeoutMs;
  bool unlocked = false;
};

}  // namespace

// Relaxed order is enough because the flag announces no other data.
bool isCancelled(const LockWaitNode* node) {
  return node->cancelled.load(std::memory_order_relaxed) != 0;
}

// Polls because a blocking flock would not notice the node's flag. With a timeout of 10 ms on a
// held lock, the attempts come at about 0, 1, 3, 7 and 10 ms.
int flockWait(int descriptor, int mode, int32_t timeoutMs, const LockWaitNode* node) {
  if (node != nullptr && isCancelled(node))
    return -1;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t step = 1;
  for (;;) {
    // The attempt precedes the deadline check, so a lock freed during the last sleep is still
    // taken.
    if (flock(descriptor, mode | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return -1;
    if (node != nullptr && isCancelled(node))
      return -1;
    const int64_t elapsed = elapsedMs(start);
    if (elapsed >= timeoutMs)
      return -1;
    // The remaining time limits the sleep: with 3 ms left and a step of 8, it sleeps 3.
    sleepMs(std::max<int64_t>(1, std::min(timeoutMs - elapsed, step)));
    if (step != kLongestPollSleepMs)
      step = std::min<int64_t>(step * 2, kLongestPollSleepMs);
  }
}

int openCacheFileToLock(const char* path, FileError* failure) {
  const int descriptor = openCreating(path, failure);
  return descriptor < 0 ? -1 : keepRegularFile(descriptor, failure);
}

int openCacheFileToQuery(const char* path) {
  const int descriptor = openRetrying(path, kOpenToQueryFlags);
  return descriptor < 0 ? -1 : keepRegularFile(descriptor, nullptr);
}

LockEntry acquireCacheLock(const char* path, int32_t timeoutMs, const LockWaitNode* node,
                           FileError* failure) {
  LockEntry lock;
  if (path == nullptr)
    return lock;
  // The scan stops one byte past the limit, so 4095 bytes pass and a result of 4096 means too
  // long, however long the path is.
  const size_t length = strnlen(path, kMaxLockPathBytes + 1);
  if (length == 0 || length > kMaxLockPathBytes)
    return lock;
  const int descriptor = openCacheFileToLock(path, failure);
  if (descriptor < 0)
    return lock;
  // Closing here keeps the descriptor from leaking; a file created by the open stays on disk.
  if (!takeLock(descriptor, LOCK_EX, timeoutMs, node, failure)) {
    close(descriptor);
    return lock;
  }
  lock.fd = descriptor;
  lock.held = 1;
  return lock;
}

// A shared lock lets simultaneous probes succeed together, while an exclusive holder still blocks
// them.
bool probeUnlocked(const char* path, int32_t timeoutMs, const LockWaitNode* node) {
  if (path == nullptr || path[0] == '\0')
    return true;
  const int descriptor = openCacheFileToQuery(path);
  if (descriptor < 0)
    return true;
  const bool unlocked = takeLock(descriptor, LOCK_SH, timeoutMs, node);
  close(descriptor);
  return unlocked;
}

// Only raises the flags: nodes stay linked, and each polling worker returns at its next check.
void cancelLockWaits(CacheLocks* locks) {
  for (LockWaitNode* node = locks->waitList; node != nullptr; node = node->next)
    node->cancelled.store(1);
}

// Entries are cleared after the loop, since erasing inside it would invalidate the iteration.
void releaseLockTable(CacheLocks* locks) {
  for (auto& [fd, entry] : locks->table) {
    entry.held = 0;
    close(entry.fd);
  }
  locks->table.clear();
}

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    return throwError(env, errors::kCachePathExpected, "cacheIsLocked");
  char path[kMaxLockPathBytes + 1];
  size_t length = 0;
  napi_get_value_string_utf8(env, info[0], path, sizeof path, &length);
  if (length == 0)
    return Napi::Boolean::New(env, false);
  const int descriptor = openCacheFileToQuery(path);
  if (descriptor < 0)
    return Napi::Boolean::New(env, false);
  // An exclusive attempt also fails against a shared lock, so a probe running elsewhere can make
  // this report true. It does not wait, as this runs on the event-loop thread.
  const bool locked = flockRetrying(descriptor, LOCK_EX | LOCK_NB) != 0;
  // An explicit unlock frees the lock even if a forked child holds a copy of the descriptor, which
  // closing alone would not.
  if (!locked)
    flockRetrying(descriptor, LOCK_UN);
  close(descriptor);
  return Napi::Boolean::New(env, locked);
}

Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const CacheState state = readCacheState(info);
  if (!state.isValid())
    return fulfilledPromise(env, Napi::Boolean::New(env, false));
  // Without a numeric second argument, the wait has no limit.
  int32_t timeoutMs = -1;
  if (info.Length() >= 2 && info[1].IsNumber()) {
    timeoutMs = readInt32(info[1], env);
  }
  return submitTask(new CacheWaitTask(env, info[0], state, timeoutMs));
}

Napi::Value cacheFireCancel(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  CacheState state = readCacheState(info);
  if (!state.isValid())
    return Napi::Env(env).Undefined();
  state.setCancel(1);
  CacheLocks* locks = cacheLocks(env);
  if (locks != nullptr) {
    for (LockWaitNode* node = locks->waitList; node != nullptr; node = node->next) {
      // The address alone identifies the state, and the walk continues after a match because
      // several tasks may share one state.
      if (node->stateKey == state.cancelByte())
        node->cancelled.store(1);
    }
  }
  return Napi::Env(env).Undefined();
}

}  // namespace quillfen
